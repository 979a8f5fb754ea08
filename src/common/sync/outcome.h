#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/run_git.h"

// The bookkeeping of sync outcomes in the persisted sync settings.
namespace zun::sync {

// Delays before the next attempt after 1, 2, 3, 4 and 5 failures in a row.
inline constexpr std::array<std::uint64_t, 5> RETRY_DELAYS_SECS = {60, 300, 900,
                                                                   3600, 21600};
// The delay after 6 or more failures in a row.
inline constexpr std::uint64_t RETRY_DELAY_CAP_SECS = 86400;

// Texts whose presence in git's standard error shows that the remote
// repository does not exist, in the order they are looked for.
inline constexpr std::array<std::string_view, 4> MISSING_REMOTE_MARKERS = {
    "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};

// True when `stderr_text` contains one of MISSING_REMOTE_MARKERS (plain,
// case-sensitive substring test).
bool is_missing_remote(std::string_view stderr_text);

// The delay before the next attempt after `consecutive_failures` failures
// in a row: RETRY_DELAYS_SECS for 1 to 5, RETRY_DELAY_CAP_SECS above. A
// count of 0 does not occur in the bookkeeping; it gets the first delay.
std::uint64_t retry_delay_secs(std::uint32_t consecutive_failures);

// The current UTC time as timestamp text: "YYYY-MM-DDTHH:MM:SSZ", whole
// seconds, 20 characters.
std::string now_ts();

// Reads `ts` as an RFC 3339 date-time (T or t; optional fraction of a
// second; Z, z or a numeric offset +HH:MM / -HH:MM), adds `delay_secs`
// and returns the sum in UTC as timestamp text, the fraction dropped.
// A text that is not such a date-time (an impossible date such as
// 2023-02-29 included) comes back unchanged. A second of 60 counts as the
// first second of the next minute. Raises the fatal error when the sum
// lies outside the years 0000 to 9999.
std::string retry_after_ts(std::string_view ts, std::uint64_t delay_secs);

// `text` with the user information of every URL (`scheme://user:token@host`)
// replaced by "***" (`scheme://***@host`); everything else unchanged.
std::string redact_url_credentials(std::string_view text);

// The reason text stored for a failure: "remote-404" for a Nonzero whose
// standard error shows a missing remote, "spawn-failed", "timeout",
// "nonzero: " + the trimmed standard error with URL credentials redacted,
// "io: " + the I/O error's message, "invalid-branch", "invalid-path" (the
// engine records neither of the last two: it refuses those before any
// process starts).
std::string failure_reason(const GitRunError& error);

// Records the outcome of one git command in the stored sync settings: a
// success clears the failure bookkeeping; a failure showing a missing
// remote sets the state "failing"; any other failure counts one more
// failure in a row (at most 4294967295), with its time, reason and the time
// of the next attempt. Other fields are kept. The record is read, changed
// and saved under the settings lock (update_sync_settings), so recordings
// made at the same time by other processes and threads all count. When the
// stored settings can't be read (an I/O error, a file over the size limit,
// rather than a missing or unusable file) or the lock stays held, nothing
// is recorded, so no stored field is ever reset; a failure to save is
// dropped as well. No exception leaves it but the fatal errors of the
// product home, which are not caught.
void record_sync_outcome(
    const std::expected<GitRunOutput, GitRunError>& result);

}  // namespace zun::sync
