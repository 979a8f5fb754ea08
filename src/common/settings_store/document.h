#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON document model of settings.json: strict reading and the fixed
// written layout. Kept free of <expected> (see sync_settings.h).
namespace settings_store {

// A JSON value whose objects keep their members in insertion order.
using Document = nlohmann::ordered_json;

// Arrays and objects nest at most this deep; the top level counts as 1.
inline constexpr int kMaxNestingDepth = 127;

// Reads `text` as exactly one JSON value under strict RFC 8259 rules: UTF-8
// without a byte-order mark, no comments or trailing commas, only space,
// tab, LF and CR as white space (also after the value), at most
// kMaxNestingDepth levels of arrays and objects. A name given twice in one
// object keeps the place of its first occurrence and the value of its last.
// Integers that fit a signed or unsigned 64-bit value are held exactly,
// other numbers as doubles. On success returns the value; for any text that
// breaks a rule returns none.
std::optional<Document> read_document(std::string_view text);

// The checks of read_document made on the bytes before any parsing: no
// byte-order mark (the parser would skip one silently) and no NUL byte (the
// parser would take one for the end of the text). The rest of the encoding
// is the parser's: it accepts only valid UTF-8 inside strings and only ASCII
// outside them.
bool passes_byte_checks(std::string_view text);

// The text of `document` in the settings layout: members and elements on
// lines of their own, indented two spaces per level, ": " after a name, no
// line end after the last character; "{}" and "[]" when empty. Strings are
// escaped minimally (quotation mark, reverse solidus, control characters);
// other characters are written as their UTF-8 bytes. Integers are written in
// plain decimal digits; other numbers in their shortest round-trip form,
// which always holds a fraction or an exponent so that they read back as
// doubles. Expects valid UTF-8 in every string and name and nesting no
// deeper than a document read by read_document plus a few levels.
std::string write_document(const Document& document);

// Writes a document in the layout of write_document piece by piece, in the
// order of its text: a value is opened, its members or elements follow, and
// it is closed. Writing a whole document through it gives exactly the text
// of write_document. Expects the pieces in a valid order (a name before
// each member value, every opened value closed).
class LayoutWriter {
 public:
  // Appends to `out`.
  explicit LayoutWriter(std::string& out) : out_(out) {}

  void begin_object();
  // The name of the next member of the innermost object.
  void name(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void integer(std::int64_t n);
  void integer(std::uint64_t n);
  void floating(double d);
  // A whole value.
  void value(const Document& v);

 private:
  struct Open {
    bool is_object;
    bool empty;
  };

  // Starts an element on a line of its own when the innermost open value is
  // an array; a member value follows its name on the same line.
  void before_value();
  void line_start(std::size_t level);
  void escaped(std::string_view s);
  void close(char bracket);

  std::string& out_;
  std::vector<Open> open_;
};

}  // namespace settings_store
