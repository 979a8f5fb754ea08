#pragma once
// Private to the Windows process facility: what CreateProcessW is given
// for a child (process_start_windows.cpp): the file to start, found as
// this library's rules say rather than as CreateProcessW would look, the
// command line, which the child reads back argument by argument, and the
// environment block.

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace platform::process_start {

// A batch file runs in cmd.exe, which reads the whole command line by its
// own rules: '&', '|' and '%' in an argument would run commands or expand
// variables, and no quoting keeps them safe.
bool is_batch_file(std::wstring_view program);

// The file to start for `program`. Only programs in files named *.exe or
// *.com are started: a name that ends in one of them is taken as it is,
// any other gets ".exe" and then ".com" appended. A file by another name
// (a script without extension, say) is never chosen: CreateProcessW could
// only fail on it with ERROR_BAD_EXE_FORMAT, hiding a program further on.
// A name with a directory part is looked for there alone; a bare name in
// the directories of PATH, in order, skipping relative entries (such as
// "."), which would bring the current directory back, and never in this
// program's directory or the current one, where CreateProcessW would look
// first.
std::optional<std::wstring> find_program(const std::wstring& program);

// One argument in the form that CommandLineToArgvW (and the C runtime)
// read back as exactly that argument: quoted when it is empty or holds
// white space or a quotation mark; inside quotes, backslashes are doubled
// where they come before a quotation mark or the closing quote.
void append_quoted(std::wstring& line, std::wstring_view arg);

// The environment block CreateProcessW takes for the child of `options`:
// the given environment or this process's, without the variables that an
// extra entry replaces (names compared without regard to case), then the
// extra entries; sorted by name without regard to case, as Windows keeps
// it, each entry ended by a NUL and the block by one more. A whole
// environment given without SYSTEMROOT gets this process's. Null when an
// entry given is not Unicode text.
std::optional<std::wstring> environment_block(const SpawnOptions& options);

}  // namespace platform::process_start
