#include "sync/outcome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fatal/fatal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "settings_store/settings_store.h"
#include "sync/sync.h"
#include "test_support.h"

namespace sync_test {
namespace {

using settings_store::SyncSettings;
using settings_store::SyncState;
using zun::sync::GitRunError;
using zun::sync::GitRunOutput;
using Result = std::expected<GitRunOutput, GitRunError>;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(IsMissingRemote, MarkersAreCaseSensitiveSubstrings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"remote: Repository not found.\nfatal: repository 'x' not found\n",
       true},
      {"ERROR: Repository not found", true},
      {"remote: Repository is disabled", true},
      {"fatal: unable to access: The requested URL returned error: HTTP 404",
       true},
      {"<h1>404 Not Found</h1>", true},
      {"remote: repository not found", false},
      {"http 404", false},
      {"404 not found", false},
      {"fatal: could not read from remote repository", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(zun::sync::is_missing_remote(text), expected) << text;
  }
}

TEST(RetryDelay, FollowsTheScheduleThenTheCap) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {1, 60},    {2, 300},   {3, 900},      {4, 3600},    {5, 21600},
      {6, 86400}, {7, 86400}, {1000, 86400}, {kMax, 86400}};
  for (const auto& [count, delay] : cases) {
    EXPECT_EQ(zun::sync::retry_delay_secs(count), delay) << count;
  }
}

TEST(RetryAfterTs, AddsTheDelayInUtc) {
  struct Case {
    const char* ts;
    std::uint64_t delay;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T14:30:02Z", 60, "2024-03-01T14:31:02Z"},
      {"2024-03-01t14:30:02z", 0, "2024-03-01T14:30:02Z"},
      {"2024-03-01T14:30:02.999999Z", 1, "2024-03-01T14:30:03Z"},
      {"2024-03-01T01:30:00+02:00", 0, "2024-02-29T23:30:00Z"},
      {"2023-12-31T20:00:00-05:30", 3600, "2024-01-01T02:30:00Z"},
      {"2024-03-01T00:00:00+00:00", 86400, "2024-03-02T00:00:00Z"},
      {"2024-02-28T23:59:59Z", 1, "2024-02-29T00:00:00Z"},
      {"2100-02-28T23:59:59Z", 1, "2100-03-01T00:00:00Z"},
      {"2016-12-31T23:59:60Z", 0, "2017-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:58Z", 1, "9999-12-31T23:59:59Z"},
      {"2024-03-01T14:30:02Z", 4294967295ULL, "2160-04-07T20:58:17Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zun::sync::retry_after_ts(c.ts, c.delay), c.expected) << c.ts;
  }
}

TEST(RetryAfterTs, UnreadableTextComesBackUnchanged) {
  const std::vector<std::string> cases = {
      "",
      "never",
      "2023-02-29T00:00:00Z",  // no such day
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:00:61Z",
      "2024-03-01 14:30:02Z",   // space for T
      "2024-03-01T14:30:02",    // no offset
      "2024-03-01T14:30:02.Z",  // empty fraction
      "2024-03-01T14:30:02+0200",
      "2024-03-01T14:30:02+24:00",
      "2024-03-01T14:30:02+02:60",
      "2024-03-01T14:30:02Zx",
      "2024-03-01T14:30:02z ",
      "24-03-01T14:30:02Z",
      "2024-3-01T14:30:02Z",
      "+2024-03-01T14:30:02Z",
      "2024-03-01",
  };
  for (const std::string& ts : cases) {
    EXPECT_EQ(zun::sync::retry_after_ts(ts, 60), ts) << ts;
  }
}

TEST(RetryAfterTs, LeavingTheYearRangeIsFatal) {
  EXPECT_THROW(zun::sync::retry_after_ts("9999-12-31T23:59:59Z", 1),
               fatal::Error);
  EXPECT_THROW(zun::sync::retry_after_ts("0000-01-01T00:30:00+01:00", 0),
               fatal::Error);
  EXPECT_THROW(
      zun::sync::retry_after_ts("2024-03-01T14:30:02Z",
                                std::numeric_limits<std::uint64_t>::max()),
      fatal::Error);
}

TEST(NowTs, IsAWholeSecondUtcTimestamp) {
  const auto before = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now());
  const std::string now = zun::sync::now_ts();
  const auto after = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now());
  ASSERT_EQ(now.size(), 20u) << now;
  const auto parsed = parse_ts(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);
}

TEST(RedactUrlCredentials, HidesOnlyTheUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fatal: unable to access 'https://user:tok3n@example.com/x.git/': 403",
       "fatal: unable to access 'https://***@example.com/x.git/': 403"},
      {"https://ghp_abc@github.com", "https://***@github.com"},
      {"ssh://git@host:22/repo", "ssh://***@host:22/repo"},
      {"a http://a:b@c/ and git+https://d%40x:e@f?q#h end",
       "a http://***@c/ and git+https://***@f?q#h end"},
      {"https://u:p@w@host/p", "https://***@host/p"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"://user@host", "://user@host"},
      {"https://@host", "https://@host"},
      {"no url here", "no url here"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(zun::sync::redact_url_credentials(text), expected) << text;
  }
}

TEST(FailureReason, ByVariant) {
  const platform::SystemError io{"poll child output", 9, "Bad file descriptor"};
  const std::vector<std::pair<GitRunError, std::string>> cases = {
      {GitRunError::SpawnFailed{}, "spawn-failed"},
      {GitRunError::Timeout{}, "timeout"},
      {GitRunError::Nonzero{" \n\xE2\x80\x83"
                            "fatal: bad\n  more \r\n"},
       "nonzero: fatal: bad\n  more"},
      {GitRunError::Nonzero{""}, "nonzero: "},
      {GitRunError::Nonzero{"remote: repository not found\n"},
       "nonzero: remote: repository not found"},
      {GitRunError::Nonzero{"x\nremote: Repository not found.\n"},
       "remote-404"},
      {GitRunError::Nonzero{"fatal: 'https://me:secret@h/r' failed\n"},
       "nonzero: fatal: 'https://***@h/r' failed"},
      {GitRunError::Io{io}, "io: " + io.message()},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(zun::sync::failure_reason(error), expected)
        << zun::sync::debug_string(error);
  }
}

// Tests of the stored bookkeeping, with the product home in a temporary
// directory.
class Recording : public ::testing::Test {
 protected:
  TempDir temp_;
  ScopedHome home_{temp_.path()};

  // A record with every field that the recording must keep.
  static SyncSettings kept_fields() {
    SyncSettings s;
    s.state = SyncState::kEnabled;
    s.remote_url = "https://example.com/r.git";
    s.last_prompted_ts = "2020-01-01T00:00:00Z";
    s.remind_after_ts = "later";
    s.acked_ts = "";
    s.recovered_aborts = 7;
    return s;
  }
  static void store(const SyncSettings& s) {
    ASSERT_TRUE(settings_store::save_sync_settings(s).has_value());
  }
  static void expect_kept(const SyncSettings& s, SyncState state) {
    const SyncSettings k = kept_fields();
    EXPECT_EQ(s.state, state);
    EXPECT_EQ(s.remote_url, k.remote_url);
    EXPECT_EQ(s.last_prompted_ts, k.last_prompted_ts);
    EXPECT_EQ(s.remind_after_ts, k.remind_after_ts);
    EXPECT_EQ(s.acked_ts, k.acked_ts);
    EXPECT_EQ(s.recovered_aborts, k.recovered_aborts);
  }
};

TEST_F(Recording, OrdinaryFailuresFollowTheRetrySchedule) {
  struct Case {
    std::uint32_t before;
    std::uint32_t after;
    std::uint64_t delay;
  };
  const std::vector<Case> cases = {
      {0, 1, 60},          {1, 2, 300},
      {2, 3, 900},         {3, 4, 3600},
      {4, 5, 21600},       {5, 6, 86400},
      {6, 7, 86400},       {kMax - 1, kMax, 86400},
      {kMax, kMax, 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    SyncSettings preset = kept_fields();
    preset.consecutive_failures = c.before;
    store(preset);
    zun::sync::record_sync_outcome(
        Result(std::unexpect, GitRunError::Timeout{}));
    const SyncSettings s = settings_store::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, c.after);
    EXPECT_EQ(s.last_failure_reason, "timeout");
    ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
    const auto last = parse_ts(*s.last_failure_ts);
    const auto next = parse_ts(*s.next_retry_after_ts);
    ASSERT_TRUE(last && next)
        << *s.last_failure_ts << " " << *s.next_retry_after_ts;
    EXPECT_EQ((*next - *last).count(), static_cast<std::int64_t>(c.delay));
    expect_kept(s, SyncState::kEnabled);
  }
}

TEST_F(Recording, EachVariantStoresItsReason) {
  const std::vector<std::pair<GitRunError, std::string>> cases = {
      {GitRunError::SpawnFailed{}, "spawn-failed"},
      {GitRunError::Timeout{}, "timeout"},
      {GitRunError::Nonzero{""}, "nonzero: "},
      {GitRunError::Nonzero{"Remote: repository NOT FOUND\n"},
       "nonzero: Remote: repository NOT FOUND"},
      {GitRunError::Nonzero{"fatal: unable to access "
                            "'https://bob:hunter2@example.com/r.git/'\n"},
       "nonzero: fatal: unable to access 'https://***@example.com/r.git/'"},
  };
  for (const auto& [error, reason] : cases) {
    SCOPED_TRACE(reason);
    store(kept_fields());
    zun::sync::record_sync_outcome(Result(std::unexpect, error));
    const SyncSettings s = settings_store::load_sync_settings();
    EXPECT_EQ(s.last_failure_reason, reason);
    EXPECT_EQ(s.consecutive_failures, 1u);
    expect_kept(s, SyncState::kEnabled);
  }
}

TEST_F(Recording, MissingRemoteSetsFailingAndKeepsTheSchedule) {
  SyncSettings preset = kept_fields();
  preset.consecutive_failures = 2;
  preset.next_retry_after_ts = "2030-01-01T00:00:00Z";
  store(preset);
  zun::sync::record_sync_outcome(Result(
      std::unexpect,
      GitRunError::Nonzero{"remote: Repository not found.\nfatal: "
                           "repository 'https://example.com/r/' not found\n"}));
  SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.last_failure_reason, "remote-404");
  EXPECT_EQ(s.consecutive_failures, 2u);
  EXPECT_EQ(s.next_retry_after_ts, "2030-01-01T00:00:00Z");
  ASSERT_TRUE(s.last_failure_ts.has_value());
  EXPECT_TRUE(parse_ts(*s.last_failure_ts).has_value());
  expect_kept(s, SyncState::kFailing);

  // A success afterwards clears the bookkeeping but not the state.
  zun::sync::record_sync_outcome(Result("ok"));
  s = settings_store::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.last_failure_reason, std::nullopt);
  EXPECT_EQ(s.last_failure_ts, std::nullopt);
  EXPECT_EQ(s.next_retry_after_ts, std::nullopt);
  expect_kept(s, SyncState::kFailing);
}

TEST_F(Recording, WithoutAStoredRecordTheDefaultsTakeTheOutcome) {
  ASSERT_FALSE(fs::exists(home_.settings_file()));
  zun::sync::record_sync_outcome(
      Result(std::unexpect, GitRunError::SpawnFailed{}));
  ASSERT_TRUE(fs::exists(home_.settings_file()));
  SyncSettings expected;
  const SyncSettings s = settings_store::load_sync_settings();
  expected.consecutive_failures = 1;
  expected.last_failure_reason = "spawn-failed";
  expected.last_failure_ts = s.last_failure_ts;
  expected.next_retry_after_ts = s.next_retry_after_ts;
  EXPECT_EQ(s, expected);
}

TEST_F(Recording, CountRebaseAbortStopsAtTheMaximum) {
  SyncSettings preset = kept_fields();
  preset.recovered_aborts = kMax - 1;
  store(preset);
  zun::sync::count_rebase_abort();
  EXPECT_EQ(settings_store::load_sync_settings().recovered_aborts, kMax);
  zun::sync::count_rebase_abort();
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.recovered_aborts, kMax);
  EXPECT_EQ(s.remote_url, preset.remote_url);
  EXPECT_EQ(s.consecutive_failures, 0u);
}

// Each file-system call of one recording made to fail in turn: the stored
// file holds the old document or one where only the bookkeeping of the
// outcome changed. A record that could not be read is never saved over.
TEST_F(Recording, AFailedCallNeverResetsAStoredField) {
#ifdef _WIN32
  GTEST_SKIP() << "the fault seam covers the POSIX file calls only";
#endif
  using platform::file_faults::Armed;
  using platform::file_faults::Plan;
  SyncSettings stored = kept_fields();
  stored.consecutive_failures = 3;
  stored.last_failure_reason = "timeout";
  const std::filesystem::path file = temp_.path() / "settings.json";
  const Result failure(std::unexpect, GitRunError::Timeout{});

  std::size_t call_count = 0;
  store(stored);
  {
    Armed counting(Plan{});
    zun::sync::record_sync_outcome(failure);
    call_count = counting.calls().size();
  }
  ASSERT_GT(call_count, 0u);
  for (const int error : {EIO, EACCES, ENOSPC, EINTR}) {
    for (std::size_t n = 1; n <= call_count; ++n) {
      store(stored);
      const std::string old_bytes = platform::read_file(file).value();
      {
        Armed armed(Plan{.fail_at = static_cast<int>(n), .error = error});
        zun::sync::record_sync_outcome(failure);
      }
      const std::string where =
          "error " + std::to_string(error) + " at call " + std::to_string(n);
      const std::string now = platform::read_file(file).value();
      if (now == old_bytes) {
        EXPECT_NE(error, EINTR) << where << ": an interruption was not retried";
        continue;
      }
      const SyncSettings s = settings_store::load_sync_settings();
      expect_kept(s, SyncState::kEnabled);
      EXPECT_EQ(s.consecutive_failures, 4u) << where;
      EXPECT_EQ(s.last_failure_reason, "timeout") << where;
    }
  }
}

}  // namespace
}  // namespace sync_test
