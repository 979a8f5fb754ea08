/*
 * Reads strict JSON text into a Document and writes one back as text, indented by two spaces a
 * level or, when compact_ is set, without whitespace. On reading, the parser drives
 * DocumentBuilder, whose stack of open containers tells where the next value goes, while
 * OpenObjectNames finds repeated names so that a later value replaces the earlier one. On writing,
 * LayoutWriter appends to the caller's string and keeps its own stack to place commas and line
 * starts. Its calls must follow document order: a name before its member's value, and an end for
 * each begin.
 */
#include "settings_store/document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>

#include "text/text.h"

namespace settings_store {
namespace {

// A line end followed by the indentation of the levels up to
// kPreparedLevels, to be cut to size.
constexpr std::size_t kPreparedLevels = kMaxNestingDepth + 8;
// Level n uses the first 1 + 2n characters: level 2 takes five, the newline and four spaces.
constexpr auto kLineStarts = [] {
  std::array<char, 1 + 2 * kPreparedLevels> chars{};
  chars.fill(' ');
  chars[0] = '\n';
  return chars;
}();

// The bytes that a string holds escaped: the quotation mark, the reverse
// solidus and the control characters.
constexpr auto kEscaped = [] {
  // Indexed by the byte as an unsigned value. Bytes from 0x80 up stay false, so UTF-8 sequences
  // are copied unchanged.
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[c] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}();

}  // namespace

// Both cases must be caught before parsing: the JSON parser would skip a leading byte order mark
// and take a NUL for the end of the input, ignoring what follows.
bool passes_byte_checks(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") &&
         text.find('\0') == std::string_view::npos;
}

std::optional<Document> read_document(std::string_view text) {
  if (!passes_byte_checks(text)) return std::nullopt;
  Document document;
  DocumentBuilder builder(document);
  // The result is false for a syntax error or text after the value, and also when a builder
  // callback returns false, as it does for nesting that is too deep. The partly filled document is
  // then dropped.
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

// Names of all open objects lie end to end in names_, with their end offsets in ends_. An object
// owns the entries from `first` on, so a name's place within its object is its entry index minus
// `first`.
void OpenObjectNames::open() {
  objects_.push_back({.first = ends_.size(), .table = {}, .used = 0});
}

void OpenObjectNames::close() {
  // Works for the innermost object alone, whose names are last. ends_ is cut first because its new
  // last element is the length that names_ goes back to.
  ends_.resize(objects_.back().first);
  names_.resize(ends_.empty() ? 0 : ends_.back());
  objects_.pop_back();
}

// Returns the place of an equal name already in the innermost object, or nothing after adding the
// name as the next place. A small object is scanned from its first name; one that outgrows
// kScanned names gets a hash table.
std::optional<std::size_t> OpenObjectNames::add(std::string_view name) {
  Object& object = objects_.back();
  const std::size_t place = ends_.size() - object.first;
  if (object.table.empty()) {
    for (std::size_t e = object.first; e < ends_.size(); ++e) {
      if (name_of(e) == name) return e - object.first;
    }
    names_ += name;
    ends_.push_back(names_.size());
    // The name just added is the first beyond kScanned, so the table starts with all names so far,
    // this one included. From then on the table is not empty and the scan above is skipped.
    if (place + 1 > kScanned) {
      object.table.assign(4 * kScanned, Slot{0, 0});
      for (std::size_t p = 0; p <= place; ++p) {
        insert(object, hash_of(name_of(object.first + p)), p);
      }
    }
    return std::nullopt;
  }
  const std::uint32_t hash = hash_of(name);
  // Masking stands in for a remainder, which needs a power of two as the size: kScanned must be
  // one, and growth by doubling keeps it so. The probe ends because insert leaves a quarter of the
  // slots free.
  const std::size_t mask = object.table.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = object.table[i];
    if (slot.place_plus_one == 0) break;
    // The stored hash spares most string comparisons, but different names can share a hash, so the
    // names decide.
    if (slot.hash == hash &&
        name_of(object.first + slot.place_plus_one - 1) == name) {
      return slot.place_plus_one - 1;
    }
  }
  names_ += name;
  ends_.push_back(names_.size());
  insert(object, hash, place);
  return std::nullopt;
}

std::uint32_t OpenObjectNames::hash_of(std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(name);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// For the names "a" and "bc", names_ is "abc" and ends_ is {1, 3}, so entry 1 is the two bytes
// from offset 1. The view is valid until names_ next changes.
std::string_view OpenObjectNames::name_of(std::size_t entry) const {
  const std::size_t begin = entry == 0 ? 0 : ends_[entry - 1];
  return std::string_view(names_).substr(begin, ends_[entry] - begin);
}

void OpenObjectNames::insert(Object& object, std::uint32_t hash,
                             std::size_t place) {
  // Keeps the table at most three quarters full: with 64 slots, the 49th name doubles it to 128.
  // The nested calls below can't grow it again, since the old entries fill less than half of the
  // new table.
  if (4 * (object.used + 1) > 3 * object.table.size()) {
    std::vector<Slot> old(2 * object.table.size(), Slot{0, 0});
    old.swap(object.table);
    object.used = 0;
    for (const Slot& slot : old) {
      if (slot.place_plus_one != 0) {
        insert(object, slot.hash, slot.place_plus_one - 1);
      }
    }
  }
  const std::size_t mask = object.table.size() - 1;
  std::size_t i = hash & mask;
  while (object.table[i].place_plus_one != 0) i = (i + 1) & mask;
  // The place is stored plus one because zero marks a free slot.
  object.table[i] = Slot{hash, static_cast<std::uint32_t>(place + 1)};
  ++object.used;
}

// Gives the place for the next value: the root, the member that key() chose last, or a new array
// element. In an array the call itself appends, so it must be made once per value.
Document& DocumentBuilder::slot() {
  if (open_.empty()) return root_;
  Document& container = *open_.back();
  if (container.is_object()) return *member_;
  auto& elements = container.get_ref<Document::array_t&>();
  elements.emplace_back();
  return elements.back();
}

bool DocumentBuilder::null() {
  slot() = nullptr;
  return true;
}

bool DocumentBuilder::boolean(bool v) {
  slot() = v;
  return true;
}

bool DocumentBuilder::number_integer(number_integer_t v) {
  slot() = v;
  return true;
}

bool DocumentBuilder::number_unsigned(number_unsigned_t v) {
  slot() = v;
  return true;
}

bool DocumentBuilder::number_float(number_float_t v, const string_t&) {
  slot() = v;
  return true;
}

bool DocumentBuilder::string(string_t& v) {
  slot() = std::move(v);
  return true;
}

bool DocumentBuilder::binary(binary_t&) { return false; }  // not JSON text

bool DocumentBuilder::start_object(std::size_t) {
  // Objects and arrays count together, so kMaxNestingDepth containers may be open at once and one
  // more stops the parse. This also bounds the recursion when the document is written.
  if (open_.size() >= static_cast<std::size_t>(kMaxNestingDepth)) {
    return false;
  }
  Document& value = slot();
  value = Document::object();
  // The members of an object and the elements of an array stay where they
  // are while a value inside them is built: nothing is added to an outer
  // container until the inner one is closed.
  open_.push_back(&value);
  names_.open();
  return true;
}

bool DocumentBuilder::key(string_t& name) {
  auto& members = open_.back()->get_ref<Document::object_t&>();
  // Names and members are appended in step, so a name's place is also its member's index.
  // {"a":1,"b":2,"a":3} gives a = 3, then b = 2: the repeated name keeps its first position.
  if (const auto place = names_.add(name)) {
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(*place))->second;
    *member_ = nullptr;  // the later value replaces the earlier one
  } else {
    members.emplace_back(std::move(name), nullptr);
    // Taken anew for each name, since appending to the members can move the earlier ones in
    // memory.
    member_ = &members.back().second;
  }
  return true;
}

bool DocumentBuilder::end_object() {
  names_.close();
  open_.pop_back();
  return true;
}

bool DocumentBuilder::start_array(std::size_t) {
  if (open_.size() >= static_cast<std::size_t>(kMaxNestingDepth)) {
    return false;
  }
  Document& value = slot();
  value = Document::array();
  open_.push_back(&value);
  return true;
}

// names_ is left alone: arrays have no entry there, and closing one would discard the names of the
// enclosing object.
bool DocumentBuilder::end_array() {
  open_.pop_back();
  return true;
}

void LayoutWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({.is_object = true, .empty = true});
}

// Writes the comma and line start for the whole member, which is why before_value() does nothing
// for the value that follows inside an object.
void LayoutWriter::name(std::string_view name) {
  Open& object = open_.back();
  if (!object.empty) out_ += ',';
  object.empty = false;
  line_start(open_.size());
  escaped(name);
  out_ += compact_ ? ":" : ": ";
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
  // Enough for either 64-bit type: the longest values take 20 characters, sign included.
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
  // 5.0 comes out as "5" and gets ".0". With an exponent no ".0" is needed: 100000.0 comes as
  // "1e+05" and is written "1e5".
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
  // Stops at the last digit, so the exponent is never left empty.
  while (exponent.size() > 1 && exponent.front() == '0') {
    exponent.remove_prefix(1);
  }
  out_ += exponent;
}

// Copied without a check: the caller must pass a complete JSON number.
void LayoutWriter::number_text(std::string_view text) {
  before_value();
  out_ += text;
}

// The token is a JSON string as it stands in the source, quotation marks included, and must be
// well formed, as transcoded() relies on that.
void LayoutWriter::string_token(std::string_view token) {
  before_value();
  transcoded(token);
}

void LayoutWriter::name_token(std::string_view token) {
  Open& object = open_.back();
  if (!object.empty) out_ += ',';
  object.empty = false;
  line_start(open_.size());
  transcoded(token);
  out_ += compact_ ? ":" : ": ";
}

void LayoutWriter::value(const Document& v) {
  switch (v.type()) {
    case Document::value_t::object:
      begin_object();
      for (const auto& [name, member] :
           v.get_ref<const Document::object_t&>()) {
        // `this->` is needed because the loop's own `name` hides the method.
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

// At the top level nothing precedes a value, and in an object name() has already written the
// separator. That leaves array elements, which get a comma from the second one on.
void LayoutWriter::before_value() {
  if (open_.empty() || open_.back().is_object) return;
  Open& array = open_.back();
  if (!array.empty) out_ += ',';
  array.empty = false;
  line_start(open_.size());
}

void LayoutWriter::line_start(std::size_t level) {
  if (compact_) return;
  if (level <= kPreparedLevels) {
    out_.append(kLineStarts.data(), 1 + 2 * level);
    return;
  }
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void LayoutWriter::escaped(std::string_view s) {
  out_ += '"';
  escaped_body(s);
  out_ += '"';
}

// Copies unescaped stretches in one piece, from `run` up to the next byte that needs an escape.
void LayoutWriter::escaped_body(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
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
}

void LayoutWriter::transcoded(std::string_view token) {
  const std::string_view s = token.substr(1, token.size() - 2);
  if (s.find('\\') == std::string_view::npos) {
    // No escape: the bytes are valid UTF-8 without control characters or
    // quotation marks, as the layout writes them.
    out_ += token;
    return;
  }
  // Reads four hex digits, upper or lower case, as one UTF-16 unit: "00e9" gives 233. It does not
  // check that they are hex digits.
  const auto unit_at = [&](std::size_t at) {
    int unit = 0;
    for (std::size_t i = at; i < at + 4 && i < s.size(); ++i) {
      const char c = s[i];
      const int digit = c <= '9'   ? c - '0'
                        : c <= 'F' ? c - 'A' + 10
                                   : c - 'a' + 10;
      unit = unit * 16 + digit;
    }
    return unit;
  };
  std::string decoded;  // what is written through escaped()
  out_ += '"';
  auto flush = [&] {
    escaped_body(decoded);
    decoded.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      decoded += s[i++];
      continue;
    }
    const char e = s[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          decoded += '\b';
          break;
        case 'f':
          decoded += '\f';
          break;
        case 'n':
          decoded += '\n';
          break;
        case 'r':
          decoded += '\r';
          break;
        case 't':
          decoded += '\t';
          break;
        default:  // " \ /
          decoded += e;
          break;
      }
      i += 2;
      continue;
    }
    std::uint32_t cp = static_cast<std::uint32_t>(unit_at(i + 2));
    // The length test comes first, so that the second escape is read only when all twelve
    // characters are there.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= s.size() &&
        s[i + 6] == '\\' && s[i + 7] == 'u' && unit_at(i + 8) >= 0xDC00 &&
        unit_at(i + 8) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) +
           (static_cast<std::uint32_t>(unit_at(i + 8)) - 0xDC00);
      i += 12;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate: UTF-8 can't hold it, so its escape stays.
      flush();
      // Goes straight to out_, since escaped_body() would double the backslash. The flush before
      // it keeps the earlier text in front.
      out_.append(s.data() + i, 6);
      i += 6;
      continue;
    } else {
      i += 6;
    }
    text::append_utf8(decoded, static_cast<char32_t>(cp));
  }
  flush();
  out_ += '"';
}

void LayoutWriter::close(char bracket) {
  const bool empty = open_.back().empty;
  // Popped before the line start, so that the bracket is indented like the line that opened it. An
  // empty container stays on one line, as {} or [].
  open_.pop_back();
  if (!empty) line_start(open_.size());
  out_ += bracket;
}

}  // namespace settings_store
