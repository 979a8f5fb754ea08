// The pretty report: one line per scenario, "test {name} ... {result}".
#include "scenario_runner/formats.h"
#include "scenario_runner/report_text.h"

namespace scenario_runner {
namespace {

// Keeps no record of past events: each event becomes text from its own arguments and the settings.
// The two halves of a result line, the name and the outcome, may therefore come from different
// calls.
class PrettyFormatter : public Formatter {
 public:
  PrettyFormatter(Output& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}

  void run_started(const RunStart& start) override {
    out_.write(run_start_text(start));
  }

  void scenario_started(const Descriptor& scenario) override {
    // With one thread nothing else prints a result between start and finish, so the name can show
    // while the scenario runs. With several, other results would land in the middle of the line,
    // so it is left to scenario_finished.
    if (settings_.one_thread) out_.write(line_start(scenario));
  }

  void scenario_running_long(const Descriptor& scenario) override {
    out_.write(notice_text(scenario.name, settings_.notice_limit));
  }

  void scenario_finished(const ScenarioResult& result) override {
    const Descriptor& d = *result.descriptor;
    // Must test the same flag as scenario_started, or the name would appear twice or not at all.
    std::string s = settings_.one_thread ? "" : line_start(d);
    const bool color = settings_.color;
    switch (result.outcome) {
      case Outcome::kPassed:
        s += paint("ok", Paint::kGreen, color);
        break;
      case Outcome::kFailed:
        s += paint("FAILED", Paint::kRed, color);
        break;
      case Outcome::kTimeLimitExceeded:
        s += paint("FAILED (time limit exceeded)", Paint::kRed, color);
        break;
      case Outcome::kIgnored:
        s += paint("ignored", Paint::kYellow, color);
        // The message is optional: with "needs disk" the line ends "ignored, needs disk", without
        // one just "ignored".
        if (d.ignore_message) {
          s += ", ";
          s += *d.ignore_message;
        }
        break;
    }
    // An ignored scenario never ran and its time is 0, so no time is shown.
    if (settings_.report_time && result.outcome != Outcome::kIgnored) {
      s += time_text(result.time, settings_.thresholds.for_kind(d.kind), color);
    }
    s += '\n';
    out_.write(s);
  }

  void run_finished(const RunEnd& end) override {
    write_sections_and_summary(out_, end, settings_.show_output,
                               settings_.color);
  }

  void listing_started() override {}

  void scenario_listed(const Descriptor& scenario) override {
    out_.write(listed_line(scenario));
  }

  void listing_finished(std::span<const Descriptor* const> listed) override {
    out_.write(pretty_listing_tail(listed));
  }

 private:
  static std::string line_start(const Descriptor& d) {
    std::string s = "test ";
    s += d.name;
    s += " ... ";
    return s;
  }

  Output& out_;
  FormatSettings settings_;
};

}  // namespace

std::unique_ptr<Formatter> make_pretty_formatter(Output& out,
                                                 const FormatSettings& s) {
  return std::make_unique<PrettyFormatter>(out, s);
}

}  // namespace scenario_runner
