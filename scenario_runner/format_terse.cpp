// The terse report: a mark per passed or ignored scenario, 87 marks to a
// line, and a line of its own for each failure.
#include "scenario_runner/formats.h"
#include "scenario_runner/report_text.h"

namespace scenario_runner {
namespace {

// Three counters carry the state between events: the total from run_started, the scenarios
// reported so far, and the marks on the line still open.
class TerseFormatter : public Formatter {
 public:
  TerseFormatter(Output& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}

  void run_started(const RunStart& start) override {
    // Must be set before the first result, since progress() prints it as the second number.
    total_ = start.count;
    out_.write(run_start_text(start));
  }

  void scenario_started(const Descriptor&) override {}

  void scenario_running_long(const Descriptor& scenario) override {
    out_.write(notice_text(scenario.name, settings_.notice_limit));
  }

  void scenario_finished(const ScenarioResult& result) override {
    const bool color = settings_.color;
    std::string s;
    if (result.outcome == Outcome::kFailed ||
        result.outcome == Outcome::kTimeLimitExceeded) {
      // The progress counts what was reported before this failure.
      if (marks_ > 0) s = progress();
      // The failure has a line of its own, so the next mark begins a fresh row of 87. The progress
      // text was built before done_ goes up: a failure after 10 passes out of 50 closes the row
      // with " 10/50".
      marks_ = 0;
      ++done_;
      s += result.descriptor->name;
      s += " --- ";
      s += paint("FAILED", Paint::kRed, color);
      s += '\n';
    } else {
      // Both failing outcomes were handled above, so whatever is not a pass here is ignored.
      s = result.outcome == Outcome::kPassed
              ? paint(".", Paint::kGreen, color)
              : paint("i", Paint::kYellow, color);
      ++done_;
      // Here done_ goes up first, so the count includes the mark that fills the row: the 87th pass
      // of 200 ends it with " 87/200". With marks_ back at 0, a failure right after prints no
      // second progress.
      if (++marks_ == kMarksPerLine) {
        s += progress();
        marks_ = 0;
      }
    }
    out_.write(s);
  }

  void run_finished(const RunEnd& end) override {
    write_sections_and_summary(out_, end, settings_.show_output,
                               settings_.color);
  }

  // Only the lines of the listed scenarios.
  void listing_started() override {}

  void scenario_listed(const Descriptor& scenario) override {
    out_.write(listed_line(scenario));
  }

  void listing_finished(std::span<const Descriptor* const>) override {}

 private:
  static constexpr std::size_t kMarksPerLine = 87;

  std::string progress() const {
    return " " + std::to_string(done_) + "/" + std::to_string(total_) + "\n";
  }

  Output& out_;
  FormatSettings settings_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::size_t marks_ = 0;
};

}  // namespace

std::unique_ptr<Formatter> make_terse_formatter(Output& out,
                                                const FormatSettings& s) {
  return std::make_unique<TerseFormatter>(out, s);
}

}  // namespace scenario_runner
