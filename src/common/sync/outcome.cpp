#include "sync/outcome.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "fatal/fatal.h"
#include "settings_store/settings_store.h"
#include "text/text.h"

namespace zun::sync {
namespace {

using std::chrono::sys_seconds;

constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t raised(std::uint32_t count) {
  return count == kCountMax ? count : count + 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the `count` decimal digits at `s[at]`; none when one of them
// is missing or not a digit.
std::optional<int> digits(std::string_view s, std::size_t at,
                          std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    if (!is_digit(s[k])) return std::nullopt;
    value = value * 10 + (s[k] - '0');
  }
  return value;
}

bool char_at(std::string_view s, std::size_t at, char c) {
  return at < s.size() && s[at] == c;
}

// Reads a strict RFC 3339 date-time; none when `s` is not one.
std::optional<sys_seconds> parse_rfc3339(std::string_view s) {
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  if (!char_at(s, 4, '-') || !char_at(s, 7, '-') ||
      !(char_at(s, 10, 'T') || char_at(s, 10, 't')) || !char_at(s, 13, ':') ||
      !char_at(s, 16, ':')) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year{*year},
      std::chrono::month{static_cast<unsigned>(*month)},
      std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (char_at(s, at, '.')) {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && is_digit(s[at])) ++at;
    if (at == first) return std::nullopt;
  }
  std::chrono::seconds offset{0};
  if (char_at(s, at, 'Z') || char_at(s, at, 'z')) {
    ++at;
  } else if (char_at(s, at, '+') || char_at(s, at, '-')) {
    const auto off_hour = digits(s, at + 1, 2);
    const auto off_minute = digits(s, at + 4, 2);
    if (!off_hour || !off_minute || !char_at(s, at + 3, ':') ||
        *off_hour > 23 || *off_minute > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours{*off_hour} + std::chrono::minutes{*off_minute};
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const sys_seconds local =
      std::chrono::sys_days{date} + std::chrono::hours{*hour} +
      std::chrono::minutes{*minute} + std::chrono::seconds{*second};
  return local - offset;
}

// The timestamp text of `t`; none outside the years 0000 to 9999.
std::optional<std::string> format_ts(sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return std::nullopt;
  const std::chrono::hh_mm_ss time{t - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year,
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(buffer);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         c == '+' || c == '-' || c == '.';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True for the characters that end the authority part of a URL inside a
// message: the path, query and fragment delimiters, white space, and the
// quotes and brackets that messages put around URLs.
bool ends_authority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\'':
    case '"':
    case '<':
    case '>':
    case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_missing_remote(std::string_view stderr_text) {
  for (std::string_view marker : MISSING_REMOTE_MARKERS) {
    if (stderr_text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::uint64_t retry_delay_secs(std::uint32_t consecutive_failures) {
  if (consecutive_failures > RETRY_DELAYS_SECS.size()) {
    return RETRY_DELAY_CAP_SECS;
  }
  return RETRY_DELAYS_SECS[consecutive_failures == 0
                               ? 0
                               : consecutive_failures - 1];
}

std::string now_ts() {
  const auto now = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now());
  auto text = format_ts(now);
  if (!text) fatal::raise("the system clock is outside the years 0000 to 9999");
  return *std::move(text);
}

std::string retry_after_ts(std::string_view ts, std::uint64_t delay_secs) {
  const auto start = parse_rfc3339(ts);
  if (!start) return std::string(ts);
  // Any delay beyond this leaves the range whatever the start.
  constexpr std::uint64_t kBeyondRange = 400'000ULL * 366 * 86400;
  std::optional<std::string> text;
  if (delay_secs < kBeyondRange) {
    text = format_ts(
        *start + std::chrono::seconds{static_cast<std::int64_t>(delay_secs)});
  }
  if (!text) {
    fatal::raise("the time " + std::string(ts) + " plus " +
                 std::to_string(delay_secs) +
                 " seconds lies outside the years 0000 to 9999");
  }
  return *std::move(text);
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out` already
  std::size_t search = 0;
  for (;;) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    search = sep + 3;
    std::size_t scheme = sep;
    while (scheme > copied && is_scheme_char(text[scheme - 1])) --scheme;
    while (scheme < sep && !is_letter(text[scheme])) ++scheme;
    if (scheme == sep) continue;  // no scheme: not a URL
    const std::size_t authority = sep + 3;
    std::size_t end = authority;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(copied, authority - copied));
    out += "***";
    copied = authority + at;  // the '@' and the host follow
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string failure_reason(const GitRunError& error) {
  struct Visitor {
    std::string operator()(const GitRunError::SpawnFailed&) const {
      return "spawn-failed";
    }
    std::string operator()(const GitRunError::Timeout&) const {
      return "timeout";
    }
    std::string operator()(const GitRunError::Nonzero& e) const {
      if (is_missing_remote(e.stderr_text)) return "remote-404";
      return "nonzero: " + redact_url_credentials(
                               text::trim_unicode_whitespace(e.stderr_text));
    }
    std::string operator()(const GitRunError::Io& e) const {
      return "io: " + e.error.message();
    }
    std::string operator()(const GitRunError::InvalidBranch&) const {
      return "invalid-branch";
    }
    std::string operator()(const GitRunError::InvalidPath&) const {
      return "invalid-path";
    }
  };
  return std::visit(Visitor{}, error.variant());
}

void record_sync_outcome(
    const std::expected<GitRunOutput, GitRunError>& result) {
  // Read, changed and saved under the settings lock, so that recordings and
  // counts of other processes at the same time are not lost. A record that
  // could not be read is left as it is: saving over it would put defaults in
  // place of what is stored. A failed save is dropped.
  (void)settings_store::update_sync_settings(
      [&result](settings_store::SyncSettings& settings) {
        const std::string now = now_ts();
        if (result) {
          settings.consecutive_failures = 0;
          settings.last_failure_reason.reset();
          settings.last_failure_ts.reset();
          settings.next_retry_after_ts.reset();
        } else if (const auto* nonzero =
                       result.error().get_if<GitRunError::Nonzero>();
                   nonzero != nullptr &&
                   is_missing_remote(nonzero->stderr_text)) {
          settings.state = settings_store::SyncState::kFailing;
          settings.last_failure_reason = "remote-404";
          settings.last_failure_ts = now;
        } else {
          settings.consecutive_failures = raised(settings.consecutive_failures);
          settings.last_failure_ts = now;
          settings.last_failure_reason = failure_reason(result.error());
          settings.next_retry_after_ts = retry_after_ts(
              now, retry_delay_secs(settings.consecutive_failures));
        }
      });
}

}  // namespace zun::sync
