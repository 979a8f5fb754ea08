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

// The member names of the objects open while a text is read, innermost
// last: finds the earlier place of a name given twice in one object in
// constant time per name, whatever the size of the object. The caller opens
// and closes objects in the order of the text.
class OpenObjectNames {
 public:
  void open();
  // Closes the innermost open object; expects one to be open.
  void close();
  // Adds `name` as the next member of the innermost open object. Returns
  // none when it is new there, or the place (from 0) of the member that has
  // it already, which then stays the only one of that name.
  std::optional<std::size_t> add(std::string_view name);

 private:
  // Objects of up to this many names are searched one name after another;
  // larger ones get a hash table of their own.
  static constexpr std::size_t kScanned = 16;

  // A slot of an object's table: the name's hash and its place plus one
  // (0 for an empty slot; a text can't hold 2^32 members in memory). Open
  // addressing with linear probing, at most three quarters full, so that a
  // lookup mostly touches one slot and compares a name only when the hashes
  // agree.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t place_plus_one;
  };
  struct Object {
    std::size_t first;        // its first name's entry
    std::vector<Slot> table;  // empty while its names are scanned
    std::size_t used = 0;     // filled slots of `table`
  };

  static std::uint32_t hash_of(std::string_view name);
  std::string_view name_of(std::size_t entry) const;
  // Puts a place into the object's table, growing it when three quarters full.
  static void insert(Object& object, std::uint32_t hash, std::size_t place);

  std::string names_;              // the names, one after another
  std::vector<std::size_t> ends_;  // entry -> where its name ends
  std::vector<Object> objects_;    // the open objects, innermost last
};

// A SAX consumer of the JSON library that builds a Document in time linear
// in the text: a name given twice in one object keeps the place of its first
// occurrence and takes the value of its last. Refuses nesting deeper than
// kMaxNestingDepth, counted from the value it builds.
class DocumentBuilder {
 public:
  using number_integer_t = Document::number_integer_t;
  using number_unsigned_t = Document::number_unsigned_t;
  using number_float_t = Document::number_float_t;
  using string_t = Document::string_t;
  using binary_t = Document::binary_t;

  // Builds into `root`, which must outlive the builder.
  explicit DocumentBuilder(Document& root) : root_(root) {}

  bool null();
  bool boolean(bool v);
  bool number_integer(number_integer_t v);
  bool number_unsigned(number_unsigned_t v);
  bool number_float(number_float_t v, const string_t& text);
  bool string(string_t& v);
  bool binary(binary_t& v);
  bool start_object(std::size_t size);
  bool key(string_t& name);
  bool end_object();
  bool start_array(std::size_t size);
  bool end_array();
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Where the next value goes: the root, the member whose name came last,
  // or a new element of the innermost array.
  Document& slot();

  Document& root_;
  std::vector<Document*> open_;  // the open arrays and objects
  Document* member_ = nullptr;   // the value of the member named last
  OpenObjectNames names_;
};

// Writes a document in the layout of write_document piece by piece, in the
// order of its text: a value is opened, its members or elements follow, and
// it is closed. Writing a whole document through it gives exactly the text
// of write_document. Expects the pieces in a valid order (a name before
// each member value, every opened value closed).
class LayoutWriter {
 public:
  // Appends to `out`. A compact writer writes the same values on one line,
  // without white space between tokens.
  explicit LayoutWriter(std::string& out, bool compact = false)
      : out_(out), compact_(compact) {}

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
  // A number or literal given as its text, written as it is.
  void number_text(std::string_view text);
  // A string given as a JSON string token (quotes included, already
  // checked), written in the layout's escaping: an escape of a character
  // that UTF-8 can hold is replaced by the character (escaped again where
  // the layout escapes it), an escape of a lone surrogate is kept as it is.
  void string_token(std::string_view token);
  // The name of the next member, given as a string token as above.
  void name_token(std::string_view token);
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
  void escaped_body(std::string_view s);
  void transcoded(std::string_view token);
  void close(char bracket);

  std::string& out_;
  bool compact_;
  std::vector<Open> open_;
};

}  // namespace settings_store
