#pragma once
// Private to the fixtures: the pieces that git_in and the init and clone
// fixtures share.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "sync_fixtures/sync_fixtures.h"

namespace sync_fixtures::detail {

// `path` as text for git's command line. Raises, before anything starts,
// when it is not valid Unicode.
std::string path_text(const std::filesystem::path& path);

// Starts git with `args` (no -C), reads both outputs to their end and waits
// for it. On failure to start returns the start error with no context, so
// that its message is "{description} (os error {code})". Raises when the
// outputs can't be read or the child can't be waited for.
std::expected<GitOutput, platform::SystemError> run_git(
    const std::vector<std::string>& args);

// The message for an I/O failure nothing can be done about:
// "unexpected I/O error: {error's message}".
std::string unexpected_io_error(const platform::SystemError& error);

}  // namespace sync_fixtures::detail
