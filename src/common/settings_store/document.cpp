#include "settings_store/document.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "text/text.h"

namespace settings_store {
namespace {

// True when the arrays and objects of `text` nest deeper than `limit`.
// Brackets inside strings are skipped. For valid JSON this is the exact
// nesting depth; for invalid text the answer does not matter, as the parser
// rejects it anyway.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character can't end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const Document& v, int level) {
    switch (v.type()) {
      case Document::value_t::object:
        object(v, level);
        break;
      case Document::value_t::array:
        array(v, level);
        break;
      case Document::value_t::string:
        string(v.get_ref<const Document::string_t&>());
        break;
      case Document::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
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
        out_ += "null";
        break;
    }
  }

 private:
  void line_start(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  void object(const Document& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [name, member] : v.items()) {
      if (!first) out_ += ',';
      first = false;
      line_start(level + 1);
      string(name);
      out_ += ": ";
      value(member, level + 1);
    }
    line_start(level);
    out_ += '}';
  }

  void array(const Document& v, int level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Document& element : v) {
      if (!first) out_ += ',';
      first = false;
      line_start(level + 1);
      value(element, level + 1);
    }
    line_start(level);
    out_ += ']';
  }

  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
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

  template <typename Int>
  void integer(Int n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, result.ptr);
  }

  // The shortest digits that read back as `d`, with the exponent written
  // without "+" and leading zeros, and ".0" added when the digits alone would
  // read back as an integer.
  void floating(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";  // never read from a document; JSON has no such number
      return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    const std::string_view digits(
        buffer, static_cast<std::size_t>(result.ptr - buffer));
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

  std::string& out_;
};

}  // namespace

bool passes_byte_checks(std::string_view text) {
  // The parser would skip a byte-order mark silently, and would end the
  // text at a NUL byte, which JSON allows nowhere unescaped.
  return !text.starts_with("\xEF\xBB\xBF") &&
         text.find('\0') == std::string_view::npos && text::is_valid_utf8(text);
}

std::optional<Document> read_document(std::string_view text) {
  if (!passes_byte_checks(text)) return std::nullopt;
  if (nests_deeper_than(text, kMaxNestingDepth)) return std::nullopt;
  Document document =
      Document::parse(text.begin(), text.end(), nullptr,
                      /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::string write_document(const Document& document) {
  std::string out;
  Writer(out).value(document, 0);
  return out;
}

}  // namespace settings_store
