#include "scenario_runner/scenario_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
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
#include "platform/process.h"
#include "platform/thread.h"
#include "scenario_runner/capture.h"
#include "scenario_runner/options.h"
#include "text/text.h"

namespace scenario_runner {
namespace {

constexpr int kFailureStatus = 101;

// Set once the first failure report of the process has been written; only
// that one carries the hint on backtraces.
std::atomic<bool> hint_written{false};
// Whether failure reports carry a stack trace (SCENARIO_BACKTRACE).
std::atomic<bool> show_backtrace{false};

// Writes the report to standard output, each piece flushed at once. After
// the first failed write it writes nothing more and keeps the error.
class Output {
 public:
  bool write(std::string_view s) {
    if (failed_) return false;
    errno = 0;
    const std::size_t n = std::fwrite(s.data(), 1, s.size(), stdout);
    if (n != s.size() || std::fflush(stdout) != 0) {
      const int code = errno;
      error_ = platform::from_error_code(
          "", std::error_code(code, std::generic_category()));
      failed_ = true;
    }
    return !failed_;
  }
  bool failed() const { return failed_; }
  const platform::SystemError& error() const { return error_; }

 private:
  bool failed_ = false;
  platform::SystemError error_;
};

int report_option_error(std::string_view message) {
  std::string line = "error: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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

// Writes the failure report of the calling thread to std::cerr (so into its
// capture while one is chosen): the thread's name and id, the position, the
// message, then either the stack trace (when backtraces are on) or, for the
// first failure of the process, the hint on how to get one.
void write_failure_report(std::string_view thread_name, std::string_view file,
                          std::uint_least32_t line, std::uint_least32_t column,
                          std::string_view message,
                          std::string_view backtrace) {
  std::string report = "\nthread '";
  report += thread_name;
  report += "' (";
  report += std::to_string(platform::current_thread_id());
  report += ") panicked at ";
  report += file;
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
}

void write_failure_report(std::string_view thread_name,
                          std::string_view message,
                          const std::source_location& where) {
  write_failure_report(
      thread_name, where.file_name(), where.line(), where.column(), message,
      show_backtrace.load() ? platform::capture_backtrace(1) : std::string());
}

// Runs one scenario's entry on the calling thread. Returns whether it
// passed; a failure has written its report by then.
bool run_entry(const Descriptor& d) {
  std::optional<std::string> failure;
  try {
    if (d.entry == nullptr) {
      failure = "scenario has no entry";
      write_failure_report(d.name, *failure, std::source_location::current());
    } else if (EntryResult result = d.entry(); !result) {
      failure = result.error();
      write_failure_report(d.name, *failure, std::source_location::current());
    }
  } catch (const fatal::Error& e) {
    failure = e.message();
    write_failure_report(d.name, e.where().file_name(), e.where().line(),
                         e.where().column(), *failure, e.backtrace());
  } catch (const std::exception& e) {
    failure = e.what();
    write_failure_report(d.name, *failure, std::source_location::current());
  } catch (...) {
    failure = "scenario failed with an exception of unknown type";
    write_failure_report(d.name, *failure, std::source_location::current());
  }
  switch (d.expected_failure.mode) {
    case ExpectedFailure::Mode::kNone:
      return !failure;
    case ExpectedFailure::Mode::kAny:
      if (failure) return true;
      break;
    case ExpectedFailure::Mode::kContaining:
      if (failure &&
          failure->find(d.expected_failure.containing) != std::string::npos) {
        return true;
      }
      break;
  }
  std::string note = "note: scenario did not fail as expected";
  if (d.expected_failure.mode == ExpectedFailure::Mode::kContaining) {
    note += " (with a message containing ";
    note += text::debug_quoted(d.expected_failure.containing);
    note += ')';
  }
  std::cerr << note << '\n';
  std::cerr.flush();
  return false;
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
    selected.push_back(&d);
  }
  return selected;
}

std::string count_text(std::size_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

int list(const std::vector<const Descriptor*>& selected, const Config& config,
         Output& out) {
  for (const Descriptor* d : selected) {
    std::string line(d->name);
    line += ": test\n";
    if (!out.write(line)) return report_io_error(out);
  }
  if (config.format != Format::kTerse) {
    std::string tail = selected.empty() ? "" : "\n";
    tail += count_text(selected.size(), "test");
    tail += ", ";
    tail += count_text(0, "benchmark");
    tail += '\n';
    if (!out.write(tail)) return report_io_error(out);
  }
  return 0;
}

enum class Result { kPassed, kFailed, kIgnored };

// Writes result lines in the pretty or terse form.
class ResultWriter {
 public:
  ResultWriter(Output& out, bool terse, std::size_t total)
      : out_(out), terse_(terse), total_(total) {}

  // Pretty form with one thread: the line's start before the scenario runs.
  void start(std::string_view name) {
    if (terse_) return;
    std::string s = "test ";
    s += name;
    s += " ... ";
    out_.write(s);
  }

  void result(std::string_view name, Result result, bool started,
              std::optional<std::string_view> ignore_message) {
    if (terse_) {
      terse_result(name, result);
      return;
    }
    std::string s;
    if (!started) {
      s = "test ";
      s += name;
      s += " ... ";
    }
    switch (result) {
      case Result::kPassed:
        s += "ok";
        break;
      case Result::kFailed:
        s += "FAILED";
        break;
      case Result::kIgnored:
        s += "ignored";
        if (ignore_message) {
          s += ", ";
          s += *ignore_message;
        }
        break;
    }
    s += '\n';
    out_.write(s);
  }

 private:
  static constexpr std::size_t kMarksPerLine = 87;

  std::string progress() const {
    return " " + std::to_string(done_) + "/" + std::to_string(total_) + "\n";
  }

  void terse_result(std::string_view name, Result result) {
    if (result == Result::kFailed) {
      std::string s;
      if (marks_ > 0) s = progress();
      marks_ = 0;
      s += name;
      s += " --- FAILED\n";
      ++done_;
      out_.write(s);
      return;
    }
    std::string s = result == Result::kPassed ? "." : "i";
    ++done_;
    if (++marks_ == kMarksPerLine) {
      s += progress();
      marks_ = 0;
    }
    out_.write(s);
  }

  Output& out_;
  bool terse_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t marks_ = 0;
};

// One selected scenario while the run lasts.
struct Slot {
  const Descriptor* descriptor = nullptr;
  std::string captured;
  bool passed = false;
  std::thread thread;
};

void write_section(Output& out, std::string_view word,
                   std::vector<const Slot*> slots) {
  std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) {
    return a->descriptor->name < b->descriptor->name;
  });
  std::string s = "\n";
  s += word;
  s += ":\n";
  bool any_output = false;
  for (const Slot* slot : slots) {
    if (slot->captured.empty()) continue;
    if (!any_output) s += '\n';
    any_output = true;
    s += "---- ";
    s += slot->descriptor->name;
    s += " stdout ----\n";
    s += text::decode_utf8_lossy(slot->captured);
    s += '\n';
  }
  s += "\n";
  s += word;
  s += ":\n";
  for (const Slot* slot : slots) {
    s += "    ";
    s += slot->descriptor->name;
    s += '\n';
  }
  out.write(s);
}

// The runner's thread count from SCENARIO_TEST_THREADS or the processor
// count. An invalid setting is reported as a failure of the main thread;
// then nothing is returned.
std::optional<std::uint64_t> default_thread_count() {
  auto value = platform::get_env("SCENARIO_TEST_THREADS");
  if (!value &&
      value.error().kind == platform::EnvLookupError::Kind::kNotPresent) {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
  const std::string shown =
      value ? *value : text::decode_utf8_lossy(value.error().raw);
  if (value) {
    auto number = parse_u64(*value);
    if (number && *number > 0) return *number;
  }
  write_failure_report(
      "main",
      "SCENARIO_TEST_THREADS is `" + shown + "`, should be a positive integer.",
      std::source_location::current());
  return std::nullopt;
}

int run_scenarios(const std::vector<const Descriptor*>& selected,
                  std::size_t filtered_out, const Config& config, Output& out) {
  show_backtrace.store(env_switch("SCENARIO_BACKTRACE"));
  fatal::set_capture_backtrace(show_backtrace.load());

  std::uint64_t threads = 0;
  if (config.test_threads) {
    threads = *config.test_threads;
  } else if (auto n = default_thread_count()) {
    threads = *n;
  } else {
    return kFailureStatus;
  }
  const bool capture = !config.no_capture && !env_switch("SCENARIO_NOCAPTURE");
  const bool terse = config.format == Format::kTerse;
  const bool benchmarks_only = config.bench && !config.test;

  const auto started = std::chrono::steady_clock::now();
  std::string head = "\nrunning ";
  head += count_text(selected.size(), "test");
  head += '\n';
  if (!out.write(head)) return report_io_error(out);

  ResultWriter writer(out, terse, selected.size());
  std::vector<Slot> slots(selected.size());
  std::vector<const Slot*> passed;
  std::vector<const Slot*> failed;
  std::size_t ignored = 0;
  {
    std::optional<CaptureScope> capture_scope;
    if (capture) capture_scope.emplace();

    std::mutex mutex;
    std::condition_variable ended;
    std::deque<std::size_t> finished;
    std::size_t running = 0;

    auto collect_one = [&] {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return !finished.empty(); });
        index = finished.front();
        finished.pop_front();
      }
      Slot& slot = slots[index];
      slot.thread.join();
      --running;
      (slot.passed ? passed : failed).push_back(&slot);
      writer.result(slot.descriptor->name,
                    slot.passed ? Result::kPassed : Result::kFailed,
                    threads == 1, std::nullopt);
    };

    for (std::size_t i = 0; i < selected.size() && !out.failed(); ++i) {
      // With one thread every line is finished before the next begins.
      if (threads == 1) {
        while (running > 0) collect_one();
      }
      Slot& slot = slots[i];
      slot.descriptor = selected[i];
      const Descriptor& d = *slot.descriptor;
      if (benchmarks_only ||
          (d.ignored && !config.ignored && !config.include_ignored)) {
        ++ignored;
        writer.result(d.name, Result::kIgnored, false,
                      benchmarks_only ? std::nullopt : d.ignore_message);
        continue;
      }
      while (running >= threads) collect_one();
      if (out.failed()) break;
      if (threads == 1) {
        writer.start(d.name);
        if (out.failed()) break;
      }
      slot.thread = std::thread([&slot, &mutex, &ended, &finished, i, capture] {
        platform::set_current_thread_name(slot.descriptor->name);
        if (capture) set_thread_capture(&slot.captured);
        slot.passed = run_entry(*slot.descriptor);
        set_thread_capture(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(i);
        ended.notify_one();
      });
      ++running;
    }
    while (running > 0) collect_one();
  }
  if (out.failed()) return report_io_error(out);

  if (config.show_output && !passed.empty()) {
    write_section(out, "successes", passed);
  }
  if (!failed.empty()) write_section(out, "failures", failed);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  std::string summary = "\ntest result: ";
  summary += failed.empty() ? "ok" : "FAILED";
  summary += ". " + std::to_string(passed.size()) + " passed; " +
             std::to_string(failed.size()) + " failed; " +
             std::to_string(ignored) + " ignored; 0 measured; " +
             std::to_string(filtered_out) + " filtered out; finished in " +
             elapsed + "s\n\n";
  if (!out.write(summary)) return report_io_error(out);
  return failed.empty() ? 0 : kFailureStatus;
}

}  // namespace

int run(std::span<const Descriptor> table, std::span<const std::string> args) {
  platform::ignore_broken_pipe();
  platform::prepare_standard_streams();
  const std::string program = args.empty() ? std::string() : args.front();
  auto parsed = parse_args(args.empty() ? args : args.subspan(1));
  if (!parsed) return report_option_error(parsed.error());
  auto config = make_config(*parsed, env_present("SCENARIO_UNSTABLE"));
  if (!config) return report_option_error(config.error());

  Output out;
  if (config->help) {
    if (!out.write(usage_text(program))) return report_io_error(out);
    return 0;
  }
  if (config->logfile) {
    static constexpr std::string_view kWarning =
        "warning: `--logfile` is deprecated\n";
    std::fwrite(kWarning.data(), 1, kWarning.size(), stderr);
    std::fflush(stderr);
  }

  const std::vector<const Descriptor*> selected = select(table, *config);
  if (config->list) return list(selected, *config, out);
  return run_scenarios(selected, table.size() - selected.size(), *config, out);
}

int run_main(std::span<const Descriptor> table, int argc, char** argv) {
  return run(table, platform::program_arguments(argc, argv));
}

}  // namespace scenario_runner
