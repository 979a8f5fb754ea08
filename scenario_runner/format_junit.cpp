// The junit report: one JUnit XML document on one line, written when the
// run ends. Ignored scenarios have no testcase. Each testcase and the suite
// carry their time in seconds with three decimals (the most that Jenkins'
// schema allows); a failure element carries the reason in its message
// attribute and the failure report as its text, where the readers of CI
// dashboards show them. A scenario that passed having checked nothing
// (mark_skipped) has a skipped element with its reason, and counts among
// the suite's skipped ones with the ignored scenarios.
#include <cinttypes>
#include <cstdio>

#include "scenario_runner/formats.h"
#include "scenario_runner/report_text.h"
#include "text/text.h"

namespace scenario_runner {
namespace {

// The UTF-8 character starting at `s[i]` is one XML 1.0 does not allow: a
// control character other than tab, LF and CR, or U+FFFE / U+FFFF. Sets
// `length` to the bytes it takes.
bool xml_forbidden_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(s[i]);
  length = 1;
  if (byte < 0x20) return byte != '\t' && byte != '\n' && byte != '\r';
  if (byte == 0xEF && i + 2 < s.size() &&
      static_cast<unsigned char>(s[i + 1]) == 0xBF &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
    length = 3;
    return true;
  }
  return false;
}

// Text with the characters XML does not allow replaced by U+FFFD.
std::string xml_allowed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 1;
    if (xml_forbidden_at(s, i, length)) {
      out += "\xEF\xBF\xBD";
    } else {
      out += s[i];
    }
    i += length;
  }
  return out;
}

// An attribute value: '&', '<', '>' and '"' as entities, and tab, line
// feed and carriage return as character references, which a reader's
// normalisation of attribute values keeps (it turns the characters
// themselves into spaces).
std::string xml_attribute(std::string_view s) {
  std::string out;
  for (char c : xml_allowed(s)) {
    switch (c) {
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view class_name(Kind kind) {
  switch (kind) {
    case Kind::kUnit:
      return "unit";
    case Kind::kIntegration:
      return "integration";
    case Kind::kDocumentation:
      return "doc";
    case Kind::kUnknown:
      break;
  }
  return "unknown";
}

// <failure type="assert" message="{why}">{report}</failure>: the report as
// character data, or the message when there is no report (a time-limit
// failure).
std::string failure_element(const ScenarioResult& r) {
  std::string s = R"(<failure type="assert" message=")";
  s += xml_attribute(text::decode_utf8_lossy(r.failure_message));
  s += R"(">)";
  const std::string& body =
      r.failure_report.empty() ? r.failure_message : r.failure_report;
  if (!body.empty()) s += xml_cdata(text::decode_utf8_lossy(body));
  s += "</failure>";
  return s;
}

// Seconds rounded to the millisecond, with three decimals: "0.414".
std::string junit_seconds(std::chrono::nanoseconds time) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(time).count();
  const auto whole = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, whole / 1000,
                whole % 1000);
  return text;
}

class JunitFormatter : public Formatter {
 public:
  JunitFormatter(Output& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}

  void run_started(const RunStart& start) override { total_ = start.count; }
  void scenario_started(const Descriptor&) override {}
  void scenario_running_long(const Descriptor&) override {}
  void scenario_finished(const ScenarioResult&) override {}

  void run_finished(const RunEnd& end) override {
    std::string s =
        R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
        R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
    s += std::to_string(end.failed);
    s += R"(" tests=")" + std::to_string(total_);
    std::size_t skipped = end.ignored;
    for (const ScenarioResult* r : end.results) {
      if (r->outcome == Outcome::kPassed && r->skip_reason) ++skipped;
    }
    s += R"(" skipped=")" + std::to_string(skipped);
    s += R"(" time=")" + junit_seconds(end.elapsed);
    s += R"(">)";
    for (const ScenarioResult* r : end.results) {
      if (r->outcome == Outcome::kIgnored) continue;
      const Descriptor& d = *r->descriptor;
      s += R"(<testcase classname=")";
      s += class_name(d.kind);
      s += R"(" name=")";
      s += xml_attribute(d.name);
      s += R"(" time=")";
      s += junit_seconds(r->time);
      s += '"';
      const bool failed = r->outcome != Outcome::kPassed;
      const bool skipped = !failed && r->skip_reason.has_value();
      const bool with_output =
          !r->captured.empty() && (failed || settings_.show_output);
      if (!failed && !skipped && !with_output) {
        s += "/>";
        continue;
      }
      s += '>';
      if (failed) s += failure_element(*r);
      if (skipped) {
        s += R"(<skipped message=")";
        s += xml_attribute(text::decode_utf8_lossy(*r->skip_reason));
        s += R"("/>)";
      }
      if (with_output) {
        s += "<system-out>";
        s += xml_cdata(text::decode_utf8_lossy(r->captured));
        s += "</system-out>";
      }
      s += "</testcase>";
    }
    s += "<system-out/><system-err/></testsuite></testsuites>\n";
    out_.write(s);
  }

  // A listing is the pretty one.
  void listing_started() override {}

  void scenario_listed(const Descriptor& scenario) override {
    out_.write(listed_line(scenario));
  }

  void listing_finished(std::span<const Descriptor* const> listed) override {
    out_.write(pretty_listing_tail(listed));
  }

 private:
  Output& out_;
  FormatSettings settings_;
  std::size_t total_ = 0;
};

}  // namespace

std::string xml_cdata(std::string_view s) {
  const std::string allowed = xml_allowed(s);
  const std::string_view text = allowed;
  std::string out;
  std::size_t begin = 0;
  bool first = true;
  while (true) {
    const std::size_t feed = text.find('\n', begin);
    const bool last = feed == std::string_view::npos;
    const std::string_view line =
        text.substr(begin, last ? std::string_view::npos : feed - begin);
    if (!first) out += "&#xA;";
    // A section between two line feeds is left out when empty.
    if (first || last || !line.empty()) {
      out += "<![CDATA[";
      std::size_t from = 0;
      for (std::size_t at = line.find("]]>"); at != std::string_view::npos;
           at = line.find("]]>", from)) {
        out += line.substr(from, at - from);
        out += "]]]]><![CDATA[>";
        from = at + 3;
      }
      out += line.substr(from);
      out += "]]>";
    }
    if (last) break;
    first = false;
    begin = feed + 1;
  }
  return out;
}

std::unique_ptr<Formatter> make_junit_formatter(Output& out,
                                                const FormatSettings& s) {
  return std::make_unique<JunitFormatter>(out, s);
}

}  // namespace scenario_runner
