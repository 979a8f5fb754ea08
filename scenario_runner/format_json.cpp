// The json report: one JSON object per line for each event, members in a
// fixed order, written "{ "key": value, ... }". The failed event of a
// time-limit failure ends with "reason": "time limit exceeded".
#include <charconv>

#include "scenario_runner/formats.h"
#include "text/text.h"

namespace scenario_runner {
namespace {

// Writes each event as one complete line in a single write, so a line is never handed over in
// pieces. Nothing is carried from one event to the next. Each optional member brings its own
// leading comma, so leaving one out keeps the object valid. Text that comes from a descriptor or a
// capture must pass through json_string.
class JsonFormatter : public Formatter {
 public:
  JsonFormatter(Output& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}

  void run_started(const RunStart& start) override {
    std::string s = R"({ "type": "suite", "event": "started", "test_count": )";
    s += std::to_string(start.count);
    // Without a seed the member is left out, not written as null.
    if (start.shuffle_seed) {
      s += R"(, "shuffle_seed": )";
      s += std::to_string(*start.shuffle_seed);
    }
    s += " }\n";
    out_.write(s);
  }

  void scenario_started(const Descriptor& scenario) override {
    out_.write(R"({ "type": "test", "event": "started", "name": )" +
               json_string(scenario.name) + " }\n");
  }

  // This "timeout" event carries no result. Exceeding the time limit is reported by
  // scenario_finished, as "failed" with a reason.
  void scenario_running_long(const Descriptor& scenario) override {
    out_.write(R"({ "type": "test", "event": "timeout", "name": )" +
               json_string(scenario.name) + " }\n");
  }

  void scenario_finished(const ScenarioResult& result) override {
    std::string s = R"({ "type": "test", "name": )";
    s += json_string(result.descriptor->name);
    s += R"(, "event": )";
    // Output is attached to both kinds of failure, to a pass only under show_output, and never to
    // an ignored scenario.
    bool with_output = false;
    switch (result.outcome) {
      case Outcome::kPassed:
        s += R"("ok")";
        with_output = settings_.show_output;
        break;
      case Outcome::kFailed:
      case Outcome::kTimeLimitExceeded:
        s += R"("failed")";
        with_output = true;
        break;
      case Outcome::kIgnored:
        s += R"("ignored")";
        break;
    }
    if (settings_.report_time && result.outcome != Outcome::kIgnored) {
      s += R"(, "exec_time": )";
      s += seconds_text(result.time);
    }
    // Captured bytes may be invalid UTF-8, and json_string copies bytes from 0x80 up unchanged, so
    // they are decoded first to keep the line valid JSON.
    if (with_output && !result.captured.empty()) {
      s += R"(, "stdout": )";
      s += json_string(text::decode_utf8_lossy(result.captured));
    }
    // A reader of the stream tells a time-limit failure from a failed check.
    if (result.outcome == Outcome::kTimeLimitExceeded) {
      s += R"(, "reason": "time limit exceeded")";
    }
    s += " }\n";
    out_.write(s);
  }

  void run_finished(const RunEnd& end) override {
    std::string s = R"({ "type": "suite", "event": )";
    // Only the failed count decides: a run in which nothing ran still reports "ok".
    s += end.failed == 0 ? R"("ok")" : R"("failed")";
    s += R"(, "passed": )" + std::to_string(end.passed);
    s += R"(, "failed": )" + std::to_string(end.failed);
    s += R"(, "ignored": )" + std::to_string(end.ignored);
    s += R"(, "measured": 0, "filtered_out": )" +
         std::to_string(end.filtered_out);
    // Written whether or not report_time is set, unlike the time of a single scenario.
    s += R"(, "exec_time": )" + seconds_text(end.elapsed);
    s += " }\n";
    out_.write(s);
  }

  void listing_started() override {
    out_.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
  }

  void scenario_listed(const Descriptor& d) override {
    std::string s = R"({ "type": "test", "event": "discovered", "name": )";
    s += json_string(d.name);
    s += R"(, "ignore": )";
    s += d.ignored ? "true" : "false";
    s += R"(, "ignore_message": )";
    // A missing message becomes "", so a reader can't tell it from an empty one.
    s += json_string(d.ignore_message.value_or(""));
    s += R"(, "source_path": )";
    s += json_string(d.source_path);
    s += R"(, "start_line": )" + std::to_string(d.start_line);
    s += R"(, "start_col": )" + std::to_string(d.start_column);
    s += R"(, "end_line": )" + std::to_string(d.end_line);
    s += R"(, "end_col": )" + std::to_string(d.end_column);
    s += " }\n";
    out_.write(s);
  }

  void listing_finished(std::span<const Descriptor* const> listed) override {
    std::size_t ignored = 0;
    for (const Descriptor* d : listed) {
      if (d->ignored) ++ignored;
    }
    std::string s = R"({ "type": "suite", "event": "completed", "tests": )";
    s += std::to_string(listed.size());
    // With benchmarks fixed at 0, the total equals the number of tests.
    s += R"(, "benchmarks": 0, "total": )" + std::to_string(listed.size());
    s += R"(, "ignored": )" + std::to_string(ignored);
    s += " }\n";
    out_.write(s);
  }

 private:
  // Held by reference: the output must outlive the formatter.
  Output& out_;
  FormatSettings settings_;
};

}  // namespace

std::string json_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the < 0x20 test and
    // be escaped wrongly.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Gives the shortest decimal text that reads back as the same double, without exponent or locale:
// 1500 ms gives "1.5", 2 s gives "2".
std::string seconds_text(std::chrono::nanoseconds time) {
  const double seconds = std::chrono::duration<double>(time).count();
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds,
                                 std::chars_format::fixed);
  // The fallback is still a valid JSON number, so the member stays readable.
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::unique_ptr<Formatter> make_json_formatter(Output& out,
                                               const FormatSettings& s) {
  return std::make_unique<JsonFormatter>(out, s);
}

}  // namespace scenario_runner
