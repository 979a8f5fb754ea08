#include "settings_store/document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace settings_store {
namespace {

// The library's document builder with the nesting limit checked as arrays
// and objects open.
class DepthLimitedBuilder
    : public nlohmann::detail::json_sax_dom_parser<Document> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;

  bool start_object(std::size_t n) {
    return ++depth_ <= kMaxNestingDepth && json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) {
    return ++depth_ <= kMaxNestingDepth && json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  int depth_ = 0;
};

// A line end followed by the indentation of the levels up to
// kPreparedLevels, to be cut to size.
constexpr std::size_t kPreparedLevels = kMaxNestingDepth + 8;
constexpr auto kLineStarts = [] {
  std::array<char, 1 + 2 * kPreparedLevels> chars{};
  chars.fill(' ');
  chars[0] = '\n';
  return chars;
}();

// The bytes that a string holds escaped: the quotation mark, the reverse
// solidus and the control characters.
constexpr auto kEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[c] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}();

}  // namespace

bool passes_byte_checks(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") &&
         text.find('\0') == std::string_view::npos;
}

std::optional<Document> read_document(std::string_view text) {
  if (!passes_byte_checks(text)) return std::nullopt;
  Document document;
  DepthLimitedBuilder builder(document, /*allow_exceptions_=*/false);
  if (!Document::sax_parse(text.begin(), text.end(), &builder,
                           Document::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return document;
}

std::string write_document(const Document& document) {
  std::string out;
  LayoutWriter(out).value(document);
  return out;
}

void LayoutWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({.is_object = true, .empty = true});
}

void LayoutWriter::name(std::string_view name) {
  Open& object = open_.back();
  if (!object.empty) out_ += ',';
  object.empty = false;
  line_start(open_.size());
  escaped(name);
  out_ += ": ";
}

void LayoutWriter::end_object() { close('}'); }

void LayoutWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back({.is_object = false, .empty = true});
}

void LayoutWriter::end_array() { close(']'); }

void LayoutWriter::null() {
  before_value();
  out_ += "null";
}

void LayoutWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void LayoutWriter::string(std::string_view s) {
  before_value();
  escaped(s);
}

void LayoutWriter::integer(std::int64_t n) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, result.ptr);
}

void LayoutWriter::integer(std::uint64_t n) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, result.ptr);
}

// The shortest digits that read back as `d`, with the exponent written
// without "+" and leading zeros, and ".0" added when the digits alone would
// read back as an integer.
void LayoutWriter::floating(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";  // never read from a document; JSON has no such number
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  const std::string_view digits(buffer,
                                static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = digits.find('e');
  if (e == std::string_view::npos) {
    out_ += digits;
    if (digits.find('.') == std::string_view::npos) out_ += ".0";
    return;
  }
  out_ += digits.substr(0, e + 1);
  std::string_view exponent = digits.substr(e + 1);
  if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  } else if (exponent.front() == '-') {
    out_ += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') {
    exponent.remove_prefix(1);
  }
  out_ += exponent;
}

void LayoutWriter::value(const Document& v) {
  switch (v.type()) {
    case Document::value_t::object:
      begin_object();
      for (const auto& [name, member] :
           v.get_ref<const Document::object_t&>()) {
        this->name(name);
        value(member);
      }
      end_object();
      break;
    case Document::value_t::array:
      begin_array();
      for (const Document& element : v.get_ref<const Document::array_t&>()) {
        value(element);
      }
      end_array();
      break;
    case Document::value_t::string:
      string(v.get_ref<const Document::string_t&>());
      break;
    case Document::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Document::value_t::number_integer:
      integer(v.get<std::int64_t>());
      break;
    case Document::value_t::number_unsigned:
      integer(v.get<std::uint64_t>());
      break;
    case Document::value_t::number_float:
      floating(v.get<double>());
      break;
    case Document::value_t::null:
    case Document::value_t::binary:
    case Document::value_t::discarded:
      null();
      break;
  }
}

void LayoutWriter::before_value() {
  if (open_.empty() || open_.back().is_object) return;
  Open& array = open_.back();
  if (!array.empty) out_ += ',';
  array.empty = false;
  line_start(open_.size());
}

void LayoutWriter::line_start(std::size_t level) {
  if (level <= kPreparedLevels) {
    out_.append(kLineStarts.data(), 1 + 2 * level);
    return;
  }
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void LayoutWriter::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out_.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u',          '0',
                               '0',  kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, sizeof escape);
        break;
      }
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
}

void LayoutWriter::close(char bracket) {
  const bool empty = open_.back().empty;
  open_.pop_back();
  if (!empty) line_start(open_.size());
  out_ += bracket;
}

}  // namespace settings_store
