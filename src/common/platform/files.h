#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// What a path names once every symbolic link in front of it is followed.
enum class FileKind {
  kMissing,    // nothing (also the target of a dangling link)
  kRegular,    // a regular file
  kDirectory,  // a directory
  kOther,      // a named pipe, a socket, a device or another special file
};

// Reads the whole file, following symbolic links. The file is opened
// without blocking and its kind is checked on the open descriptor, so a
// named pipe, socket or device is never waited on. Interrupted calls are
// retried; on Windows so is, for up to about two seconds, a file that
// another program (a virus scanner, an indexer, a backup tool) holds open
// without sharing. On failure (missing, a directory, a special file,
// unreadable) returns the system's error; is_not_found tells a missing
// file; for a directory the code is the system's "is a directory" error,
// and for a special file the context names the path and says it is not a
// regular file.
std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path);

// The file that a write through `path` would change: the chain of symbolic
// links at `path` is followed (a relative link target counts from the
// link's own directory) to the first entry that is no link, or to where a
// dangling link points.
struct ReplaceTarget {
  std::filesystem::path path;  // `path` itself when it is no link
  FileKind kind;               // kMissing or kRegular
};

// Where replace_file_atomically(path, ...) would put its content, checked
// the way it checks before writing. Returns the system's error, changing
// nothing, when the lookup fails (a directory on the way can't be searched,
// a component is no directory, a loop of links), when the target is a
// directory (the "is a directory" error), a special file (an error whose
// context names the path and says it is not a regular file), or a regular
// file that this process may not write (the access-denied error).
//
// May not write: on POSIX, a file that the system's access check for the
// effective user refuses to write, and also a file with no write permission
// bit at all. The second rule matters to the superuser, whom the access
// check always lets through: a file that nobody may write is left alone by
// every user, as a write into it would be by an ordinary one.
std::expected<ReplaceTarget, SystemError> replace_target(
    const std::filesystem::path& path);

// Opens `path` for writing as a stream of bytes, written as they are (no
// line-end translation on any platform): the file is created when missing
// and truncated when present. The caller closes the stream with fclose. On
// failure returns the system's error.
std::expected<std::FILE*, SystemError> open_for_writing(
    const std::filesystem::path& path);

// Makes `contents` the whole content of `path`, byte for byte: the file is
// created when missing and truncated when present; missing parent
// directories are not created. Unlike replace_file_atomically it writes in
// place and does not flush to the device. On failure returns the system's
// error; the file may then hold part of `contents`.
std::expected<void, SystemError> write_file(const std::filesystem::path& path,
                                            std::string_view contents);

// Called by replace_file_atomically once the new content is on the device
// beside `target` and just before it takes the target's place; an error it
// returns ends the replace with the target unchanged.
using BeforeReplace = std::function<std::expected<void, SystemError>(
    const std::filesystem::path& target)>;

// Makes `contents` the whole content of the file that `path` names, so that
// at every moment, a crash or kill included, the path holds either the old
// complete file or the new one. The target is found and checked as by
// replace_target: symbolic links are written through (the links stay links;
// a dangling link gets its target created), and a directory, a special file
// or a file this process may not write is refused with replace_target's
// error.
//
// The text goes to a new file in the target's directory, created for its
// owner only; it is flushed to the device, `before_replace` (when given)
// runs, the new file replaces the target by rename, and the directory is
// synced. Over an existing file the new one gets the old one's permission
// bits, owner and group before it replaces it; where they can't be set the
// replace fails, so a save never widens who may read the settings. A file
// that did not exist gets the mode of any newly created file (the umask
// decides).
//
// Interrupted system calls are retried. On failure the target is unchanged,
// and no temporary file is left behind unless the system refused to remove
// it. A failure of the final directory sync is returned as the error
// although the new content is then in place: only its durability across a
// power cut is in doubt.
std::expected<void, SystemError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents,
    const BeforeReplace& before_replace = {});

// What a replace_file_atomically of `target` (a path as replace_target
// gives it) that could not finish left beside it, found again. On Windows
// a replace goes through a backup name (.<name>.bak-XXXXXX beside the
// target) and a temporary one (.<name>.tmp-XXXXXX); a replace stopped
// half-way (both moves refused after ReplaceFileW's 1177, or the process
// ended between them) leaves the old document under the backup name and no
// file at the target. On POSIX the rename leaves nothing of the kind, and
// these find nothing.
//
// The backup that holds the last document that was complete, when no file
// is at `target` and one is beside it (the newest, if several); none
// otherwise. Changes nothing, for a reader that takes no lock.
std::optional<std::filesystem::path> interrupted_replace_backup(
    const std::filesystem::path& target);

// For a writer that holds the target's lock, before it reads the target:
// moves the backup of interrupted_replace_backup back to `target`, so that
// the next document starts from the last complete one, and removes the
// backups and temporary files that an earlier replace left (a backup that
// could not be removed after a good replace, the new content of one that
// never took its place). A backup that can't be moved back is the error,
// and nothing has changed; a file that can't be removed is left for the
// next time.
std::expected<void, SystemError> finish_interrupted_replace(
    const std::filesystem::path& target);

// Gives the regular file `from` the further name `to`, unless an entry
// exists at `to`; `from` stays in place throughout. Where the file system
// has hard links the two names show one file; elsewhere `to` is a new file
// holding a copy of the bytes, flushed to the device. Returns true when `to`
// was made and false, changing nothing, when it is taken; on another
// failure returns the system's error and leaves nothing at `to`.
std::expected<bool, SystemError> keep_copy_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` unless an entry exists at `to`, atomically: an
// existing `to` is never replaced. Links are not followed. Returns true when
// renamed and false, changing nothing, when `to` is taken; on another
// failure returns the system's error.
std::expected<bool, SystemError> rename_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a fresh, empty directory with an unpredictable name beginning
// with `prefix` in the platform's temporary directory, for its owner only,
// and returns its absolute path.
//
// The temporary directory: on POSIX the one TMPDIR names, else /tmp; on
// Windows the one the first of TMP, TEMP and USERPROFILE names, else the
// Windows directory, in its long form (no 8.3 short names). A variable set
// to the empty string counts as unset; a relative value counts from the
// current directory.
//
// For its owner only: on POSIX mode 0700. On Windows the directory's owner
// is the user of the process's token, and its access list holds one entry,
// which allows that user everything and is passed on to what is made inside
// it; nothing is inherited from the parent. When that descriptor can't be
// built, no directory is made and the error says so.
//
// On failure returns the system's error, whose context names the
// temporary directory and the variable it came from (or that it is the
// default).
std::expected<std::filesystem::path, SystemError> create_private_temp_directory(
    std::string_view prefix);

}  // namespace platform
