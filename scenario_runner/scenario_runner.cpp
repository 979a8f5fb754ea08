#include "scenario_runner/scenario_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <source_location>
#include <system_error>
#include <thread>
#include <vector>

#include "fatal/fatal.h"
#include "platform/backtrace.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "scenario_runner/capture.h"
#include "scenario_runner/formats.h"
#include "scenario_runner/options.h"
#include "scenario_runner/output.h"
#include "scenario_runner/report_text.h"
#include "scenario_runner/shuffle.h"
#include "scenario_runner/skip.h"
#include "scenario_runner/time_limits.h"
#include "text/text.h"

namespace scenario_runner {
namespace {

constexpr int kFailureStatus = 101;

// Set once the first failure report of the process has been written; only
// that one carries the hint on backtraces.
std::atomic<bool> hint_written{false};
// Whether failure reports carry a stack trace (SCENARIO_BACKTRACE).
std::atomic<bool> show_backtrace{false};

int report_option_error(std::string_view message) {
  std::string line = "error: ";
  line += message;
  line += '\n';
  (void)platform::write_standard(platform::StandardStream::kError, line);
  return kFailureStatus;
}

int report_io_error(const Output& out) {
  return report_option_error("io error when listing tests: " +
                             out.error().debug());
}

bool env_present(std::string_view name) {
  auto value = platform::get_env(name);
  return value.has_value() ||
         value.error().kind == platform::EnvLookupError::Kind::kNotUnicode;
}

// A setting that is on when present with any value other than "0".
bool env_switch(std::string_view name) {
  auto value = platform::get_env(name);
  if (value) return *value != "0";
  return value.error().kind == platform::EnvLookupError::Kind::kNotUnicode;
}

// A source position's file as the report names it: relative to the project
// root (the build maps the root away), with the platform's separator.
std::string with_platform_separators(std::string_view file) {
  constexpr char kSeparator =
      static_cast<char>(std::filesystem::path::preferred_separator);
  std::string out(file);
  std::replace(out.begin(), out.end(), '/', kSeparator);
  return out;
}

// Writes the failure report of the calling thread to std::cerr (so into its
// capture while one is chosen): the thread's name and id, the position, the
// message, then either the stack trace (when backtraces are on) or, for the
// first failure of the process, the hint on how to get one. Returns the
// report as written.
std::string write_failure_report(std::string_view thread_name,
                                 std::string_view file,
                                 std::uint_least32_t line,
                                 std::uint_least32_t column,
                                 std::string_view message,
                                 std::string_view backtrace) {
  std::string report = "\nthread '";
  report += thread_name;
  report += "' (";
  report += std::to_string(platform::current_thread_id());
  report += ") panicked at ";
  report += with_platform_separators(file);
  report += ':';
  report += std::to_string(line);
  report += ':';
  report += std::to_string(column);
  report += ":\n";
  report += message;
  report += '\n';
  if (show_backtrace.load()) {
    report += "stack backtrace:\n";
    report += backtrace;
  } else if (!hint_written.exchange(true)) {
    report +=
        "note: run with `SCENARIO_BACKTRACE=1` environment variable to "
        "display a backtrace\n";
  }
  std::cerr << report;
  std::cerr.flush();
  return report;
}

std::string write_failure_report(std::string_view thread_name,
                                 std::string_view message,
                                 const std::source_location& where) {
  return write_failure_report(
      thread_name, where.file_name(), where.line(), where.column(), message,
      show_backtrace.load() ? platform::capture_backtrace(1) : std::string());
}

// How one scenario's entry ended.
struct EntryOutcome {
  bool passed = false;
  std::string message;  // why it failed; empty when it passed
  std::string report;   // what the failure path wrote, without the blank
                        // line before it
};

// The report as the result keeps it: without the line feed that sets it
// apart in the output.
std::string kept_report(std::string report) {
  if (report.starts_with('\n')) report.erase(0, 1);
  return report;
}

// Runs one scenario's entry on the calling thread. A failure has written
// its report by the time this returns.
EntryOutcome run_entry(const Descriptor& d) {
  std::optional<std::string> failure;
  std::string report;
  try {
    if (d.entry == nullptr) {
      failure = "scenario has no entry";
      report = write_failure_report(d.name, *failure,
                                    std::source_location::current());
    } else if (EntryResult result = d.entry(); !result) {
      failure = result.error();
      report = write_failure_report(d.name, *failure,
                                    std::source_location::current());
    }
  } catch (const fatal::Error& e) {
    failure = e.message();
    report =
        write_failure_report(d.name, e.where().file_name(), e.where().line(),
                             e.where().column(), *failure, e.backtrace());
  } catch (const std::exception& e) {
    failure = e.what();
    report =
        write_failure_report(d.name, *failure, std::source_location::current());
  } catch (...) {
    failure = "scenario failed with an exception of unknown type";
    report =
        write_failure_report(d.name, *failure, std::source_location::current());
  }
  switch (d.expected_failure.mode) {
    case ExpectedFailure::Mode::kNone:
      if (!failure) return {true, {}, {}};
      return {false, *failure, kept_report(std::move(report))};
    case ExpectedFailure::Mode::kAny:
      if (failure) return {true, {}, {}};
      break;
    case ExpectedFailure::Mode::kContaining:
      if (failure &&
          failure->find(d.expected_failure.containing) != std::string::npos) {
        return {true, {}, {}};
      }
      break;
  }
  std::string why = "scenario did not fail as expected";
  if (d.expected_failure.mode == ExpectedFailure::Mode::kContaining) {
    why += " (with a message containing ";
    why += text::debug_quoted(d.expected_failure.containing);
    why += ')';
  }
  const std::string note = "note: " + why + '\n';
  std::cerr << note;
  std::cerr.flush();
  return {false, std::move(why), kept_report(std::move(report) + note)};
}

bool name_matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

std::vector<const Descriptor*> select(std::span<const Descriptor> table,
                                      const Config& config) {
  std::vector<const Descriptor*> selected;
  for (const Descriptor& d : table) {
    const bool wanted =
        config.filters.empty() ||
        std::any_of(config.filters.begin(), config.filters.end(),
                    [&](const std::string& f) {
                      return name_matches(d.name, f, config.exact);
                    });
    const bool skipped = std::any_of(
        config.skip.begin(), config.skip.end(), [&](const std::string& f) {
          return name_matches(d.name, f, config.exact);
        });
    if (!wanted || skipped) continue;
    if (config.ignored && !d.ignored) continue;
    if (config.exclude_should_panic &&
        d.expected_failure.mode != ExpectedFailure::Mode::kNone) {
      continue;
    }
    selected.push_back(&d);
  }
  return selected;
}

std::unique_ptr<Formatter> make_formatter(Format format, Output& out,
                                          const FormatSettings& settings) {
  switch (format) {
    case Format::kTerse:
      return make_terse_formatter(out, settings);
    case Format::kJson:
      return make_json_formatter(out, settings);
    case Format::kJunit:
      return make_junit_formatter(out, settings);
    case Format::kPretty:
      break;
  }
  return make_pretty_formatter(out, settings);
}

// An environment setting's value as text, or nothing when it is not set; a
// value that is not Unicode comes back decoded with replacements and
// `unicode` false.
std::optional<SettingValue> read_setting(std::string_view name) {
  auto value = platform::get_env(name);
  if (value) return SettingValue{*value, true};
  if (value.error().kind == platform::EnvLookupError::Kind::kNotPresent) {
    return std::nullopt;
  }
  return SettingValue{text::decode_utf8_lossy(value.error().raw), false};
}

// Whether failure reports carry a stack trace, from SCENARIO_BACKTRACE.
void read_backtrace_setting() {
  show_backtrace.store(env_switch("SCENARIO_BACKTRACE"));
  fatal::set_capture_backtrace(show_backtrace.load());
}

// Reports an invalid environment setting as a failure of the main thread.
void report_bad_setting(std::string_view name, std::string_view value,
                        std::string_view should_be) {
  std::string message(name);
  message += " is `";
  message += value;
  message += "`, should be ";
  message += should_be;
  message += '.';
  write_failure_report("main", message, std::source_location::current());
}

// The runner's thread count from SCENARIO_TEST_THREADS or the processor
// count. An invalid setting is reported as a failure of the main thread;
// then nothing is returned.
std::optional<std::uint64_t> default_thread_count() {
  auto value = read_setting("SCENARIO_TEST_THREADS");
  if (!value) {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
  if (value->unicode) {
    auto number = parse_u64(value->text);
    if (number && *number > 0) return *number;
  }
  report_bad_setting("SCENARIO_TEST_THREADS", value->text,
                     "a positive integer");
  return std::nullopt;
}

std::string_view log_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPassed:
      return "ok";
    case Outcome::kIgnored:
      return "ignored";
    case Outcome::kFailed:
    case Outcome::kTimeLimitExceeded:
      break;
  }
  return "failed";
}

using Clock = std::chrono::steady_clock;

// "time limit exceeded: ran {time}s, over the critical time of {limit}s",
// each with three decimals.
std::string time_limit_message(std::chrono::nanoseconds time,
                               std::chrono::milliseconds critical) {
  char text[96];
  std::snprintf(text, sizeof text,
                "time limit exceeded: ran %.3fs, over the critical time of "
                "%.3fs",
                std::chrono::duration<double>(time).count(),
                std::chrono::duration<double>(critical).count());
  return text;
}

// Runs the selected scenarios and reports them through `formatter`.
class Run {
 public:
  Run(const Config& config, const RunnerSettings& settings,
      std::uint64_t threads, bool capture, const TimeThresholds& thresholds,
      Formatter& formatter, Output* log)
      : config_(config),
        settings_(settings),
        threads_(threads),
        capture_(capture),
        thresholds_(thresholds),
        formatter_(formatter),
        log_(log) {}

  // Runs `order` (the selected scenarios in run order); stops starting
  // scenarios when `out` or the log fails or, under fail-fast, after a
  // failure. Once `out` or the log has failed nothing more is written to
  // either: the scenarios still running are waited for, unreported. The
  // results the returned value points to live as long as this Run.
  RunEnd run(const std::vector<const Descriptor*>& order, const Output& out) {
    out_ = &out;
    const bool benchmarks_only = config_.bench && !config_.test;
    slots_ = std::vector<Slot>(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      slots_[i].result.descriptor = order[i];
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (output_failed() || stop_) break;
      // With one thread every line is finished before the next begins.
      if (threads_ == 1) {
        while (running_ > 0) collect_one();
      }
      while (running_ >= threads_) collect_one();
      if (output_failed() || stop_) break;
      Slot& slot = slots_[i];
      const Descriptor& d = *slot.result.descriptor;
      formatter_.scenario_started(d);
      if (benchmarks_only ||
          (d.ignored && !config_.ignored && !config_.include_ignored)) {
        slot.result.outcome = Outcome::kIgnored;
        report(slot);
        continue;
      }
      start(i);
    }
    while (running_ > 0) collect_one();
    return std::move(end_);
  }

 private:
  struct Slot {
    ScenarioResult result;
    bool passed = false;
    std::thread thread;
    Clock::time_point started;
    bool running = false;
    bool noticed = false;
  };

  void start(std::size_t i) {
    Slot& slot = slots_[i];
    slot.started = Clock::now();
    slot.running = true;
    ++running_;
    slot.thread = std::thread([this, &slot, i] {
      const Descriptor& d = *slot.result.descriptor;
      platform::set_current_thread_name(d.name);
      if (capture_) set_thread_capture(&slot.result.captured);
      set_thread_skip_slot(&slot.result.skip_reason);
      const auto began = Clock::now();
      EntryOutcome outcome = run_entry(d);
      slot.result.time = Clock::now() - began;
      set_thread_skip_slot(nullptr);
      slot.passed = outcome.passed;
      slot.result.failure_message = std::move(outcome.message);
      slot.result.failure_report = std::move(outcome.report);
      set_thread_capture(nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(i);
      ended_.notify_one();
    });
  }

  // Waits for a scenario to end and reports it. With several threads,
  // writes the timeout notices that fall due meanwhile.
  void collect_one() {
    std::size_t index = 0;
    while (true) {
      std::optional<Clock::time_point> deadline;
      if (threads_ > 1) {
        for (const Slot& slot : slots_) {
          if (!slot.running || slot.noticed) continue;
          const auto due = slot.started + settings_.notice_after;
          if (!deadline || due < *deadline) deadline = due;
        }
      }
      std::unique_lock<std::mutex> lock(mutex_);
      const auto any_finished = [&] { return !finished_.empty(); };
      if (deadline) {
        ended_.wait_until(lock, *deadline, any_finished);
      } else {
        ended_.wait(lock, any_finished);
      }
      if (!finished_.empty()) {
        index = finished_.front();
        finished_.pop_front();
        break;
      }
      lock.unlock();
      write_due_notices();
    }
    Slot& slot = slots_[index];
    slot.thread.join();
    slot.running = false;
    --running_;
    const Descriptor& d = *slot.result.descriptor;
    slot.result.outcome = slot.passed ? Outcome::kPassed : Outcome::kFailed;
    const std::optional<TimeThreshold> threshold = thresholds_.for_kind(d.kind);
    if (slot.passed && config_.ensure_time &&
        time_level(slot.result.time, threshold) == TimeLevel::kCritical) {
      slot.result.outcome = Outcome::kTimeLimitExceeded;
      slot.result.failure_message =
          time_limit_message(slot.result.time, threshold->critical);
    }
    // Only a pass can have checked nothing.
    if (slot.result.outcome != Outcome::kPassed)
      slot.result.skip_reason.reset();
    report(slot);
  }

  bool output_failed() const {
    return out_->failed() || (log_ != nullptr && log_->failed());
  }

  void write_due_notices() {
    if (output_failed()) return;
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (!slot.running || slot.noticed ||
          now < slot.started + settings_.notice_after) {
        continue;
      }
      slot.noticed = true;
      formatter_.scenario_running_long(*slot.result.descriptor);
      if (settings_.after_notice != nullptr) {
        settings_.after_notice(slot.result.descriptor->name);
      }
    }
  }

  // Counts a result and reports it: its line in the log first, then the
  // report's; nothing once the report or the log has failed.
  void report(Slot& slot) {
    if (output_failed()) return;
    const ScenarioResult& r = slot.result;
    if (log_ != nullptr && !log_->write(log_line(r))) return;
    switch (r.outcome) {
      case Outcome::kPassed:
        ++end_.passed;
        break;
      case Outcome::kFailed:
      case Outcome::kTimeLimitExceeded:
        ++end_.failed;
        if (config_.fail_fast) stop_ = true;
        break;
      case Outcome::kIgnored:
        ++end_.ignored;
        break;
    }
    end_.results.push_back(&r);
    formatter_.scenario_finished(r);
  }

  // "{word} {name}\n", under report-time or ensure-time with the run time
  // as the report shows it (" <{seconds}s>", three decimals) before the
  // line end; an ignored scenario has no time.
  std::string log_line(const ScenarioResult& r) const {
    std::string line(log_word(r.outcome));
    line += ' ';
    line += r.descriptor->name;
    if ((config_.report_time || config_.ensure_time) &&
        r.outcome != Outcome::kIgnored) {
      line += time_text(r.time, std::nullopt, false);
    }
    line += '\n';
    return line;
  }

  const Config& config_;
  const RunnerSettings& settings_;
  const std::uint64_t threads_;
  const bool capture_;
  const TimeThresholds& thresholds_;
  Formatter& formatter_;
  Output* log_;
  const Output* out_ = nullptr;

  std::vector<Slot> slots_;
  std::size_t running_ = 0;
  bool stop_ = false;
  RunEnd end_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<std::size_t> finished_;
};

// Closes the log file when the run is over.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// Creates (or empties) the log file `name` (UTF-8, as given) into `file`.
// When it can't, reports the path as given and the system's error, and
// returns false.
bool open_log(const std::string& name, LogFile& file) {
  auto opened = platform::open_for_writing(platform::path_from_utf8(name));
  if (!opened) {
    report_option_error(
        "io error when listing tests: can't create the log "
        "file " +
        text::debug_bytes(name) + ": " + opened.error().debug());
    return false;
  }
  file.reset(*opened);
  return true;
}

// Lists `selected` through `formatter`; with `log`, each scenario's log
// line, "{kind} {name}\n" (the kind as the listing names it), follows its
// listing line. Stops at the first failed write to `out` or `log`.
void write_listing(Formatter& formatter,
                   std::span<const Descriptor* const> selected,
                   const Output& out, Output* log) {
  formatter.listing_started();
  for (const Descriptor* d : selected) {
    if (out.failed()) return;
    formatter.scenario_listed(*d);
    if (out.failed()) return;
    if (log != nullptr) {
      std::string line = "test ";
      line += d->name;
      line += '\n';
      if (!log->write(line)) return;
    }
  }
  if (out.failed()) return;
  formatter.listing_finished(selected);
}

int run_scenarios(const std::vector<const Descriptor*>& selected,
                  std::size_t filtered_out, const Config& config,
                  const RunnerSettings& runner_settings, Output& out) {
  read_backtrace_setting();

  std::uint64_t threads = 0;
  if (config.test_threads) {
    threads = *config.test_threads;
  } else if (auto n = default_thread_count()) {
    threads = *n;
  } else {
    return kFailureStatus;
  }
  // Shuffling without a seed takes the clock's, which the run start shows.
  std::optional<std::uint64_t> seed = config.shuffle_seed;
  if (config.shuffle && !seed) {
    seed = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
  }
  const TimeThresholds& thresholds = config.thresholds;
  const bool capture = !config.no_capture && !env_switch("SCENARIO_NOCAPTURE");

  LogFile log_file;
  std::optional<Output> log;
  if (config.logfile) {
    if (!open_log(*config.logfile, log_file)) return kFailureStatus;
    log.emplace(log_file.get());
  }

  FormatSettings format_settings;
  {
    auto no_color = read_setting("NO_COLOR");
    format_settings.color = decide_color(
        config.color,
        platform::colour_support(platform::StandardStream::kOutput), capture,
        no_color && !no_color->text.empty());
  }
  format_settings.show_output = config.show_output;
  // Under ensure-time the times are shown too: what was measured against
  // the limits.
  format_settings.report_time = config.report_time || config.ensure_time;
  format_settings.one_thread = threads == 1;
  format_settings.thresholds = thresholds;
  format_settings.notice_limit = runner_settings.notice_after;
  const std::unique_ptr<Formatter> formatter =
      make_formatter(config.format, out, format_settings);

  std::vector<const Descriptor*> order = selected;
  if (seed) {
    const std::vector<std::size_t> positions =
        shuffled_order(selected.size(), *seed);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      order[k] = selected[positions[k]];
    }
  }

  const auto started = Clock::now();
  formatter->run_started(RunStart{selected.size(), seed});
  if (out.failed()) return report_io_error(out);

  // The run keeps the results that `end` points to.
  Run run(config, runner_settings, threads, capture, thresholds, *formatter,
          log ? &*log : nullptr);
  RunEnd end;
  {
    std::optional<CaptureScope> capture_scope;
    if (capture) capture_scope.emplace();
    end = run.run(order, out);
  }
  if (out.failed()) return report_io_error(out);
  if (log && log->failed()) return report_io_error(*log);

  end.filtered_out = filtered_out;
  end.elapsed = Clock::now() - started;
  formatter->run_finished(end);
  if (out.failed()) return report_io_error(out);
  return end.failed == 0 ? 0 : kFailureStatus;
}

// The runner; with `stop_handling`, the stop handling is installed once it
// is clear that scenarios will run.
int run_runner(std::span<const Descriptor> table,
               std::span<const std::string> args,
               const RunnerSettings& settings, bool stop_handling) {
  platform::ignore_broken_pipe();
  platform::prepare_standard_streams();
  const std::string program = args.empty() ? std::string() : args.front();
  auto parsed = parse_args(args.empty() ? args : args.subspan(1));
  if (!parsed) return report_option_error(parsed.error());
  auto config =
      make_config(*parsed, env_present("SCENARIO_UNSTABLE"), read_setting);
  if (!config) {
    if (const auto* message = std::get_if<std::string>(&config.error())) {
      return report_option_error(*message);
    }
    const BadSetting& bad = std::get<BadSetting>(config.error());
    read_backtrace_setting();
    report_bad_setting(bad.name, bad.value, bad.should_be);
    return kFailureStatus;
  }

  Output out(platform::StandardStream::kOutput);
  if (config->help) {
    if (!out.write(usage_text(program, settings.about, settings.settings))) {
      return report_io_error(out);
    }
    return 0;
  }
  if (config->logfile) {
    static constexpr std::string_view kWarning =
        "warning: `--logfile` is deprecated\n";
    (void)platform::write_standard(platform::StandardStream::kError, kWarning);
  }

  const std::vector<const Descriptor*> selected = select(table, *config);
  if (config->list) {
    LogFile log_file;
    if (config->logfile && !open_log(*config->logfile, log_file)) {
      return kFailureStatus;
    }
    std::optional<Output> log;
    if (log_file) log.emplace(log_file.get());
    write_listing(*make_formatter(config->format, out, FormatSettings{}),
                  selected, out, log ? &*log : nullptr);
    if (out.failed()) return report_io_error(out);
    if (log && log->failed()) return report_io_error(*log);
    return 0;
  }
  // A stop (Ctrl-C, a termination request, a hang-up) ends the children of
  // every running scenario and removes their temporary directories before
  // the program ends. Installed here, before any scenario thread starts,
  // and only here: the usage text, the listing and a bad option start
  // nothing that a stop would have to end, and pay nothing for it. Where
  // it can't be installed, a stop ends the program as it would without it.
  if (stop_handling) (void)platform::install_stop_handler();
  return run_scenarios(selected, table.size() - selected.size(), *config,
                       settings, out);
}

}  // namespace

int run(std::span<const Descriptor> table, std::span<const std::string> args,
        const RunnerSettings& settings) {
  return run_runner(table, args, settings, false);
}

int run_main(std::span<const Descriptor> table, int argc, char** argv,
             const RunnerSettings& settings) {
  return run_runner(table, platform::program_arguments(argc, argv), settings,
                    true);
}

}  // namespace scenario_runner
