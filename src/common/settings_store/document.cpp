#include "settings_store/document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>

namespace settings_store {
namespace {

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
  DocumentBuilder builder(document);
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

void OpenObjectNames::open() {
  objects_.push_back({.first = ends_.size(), .indexed = false});
}

void OpenObjectNames::close() {
  const Object object = objects_.back();
  if (object.indexed) {
    for (std::size_t e = object.first; e < ends_.size(); ++e) index_.erase(e);
  }
  ends_.resize(object.first);
  depth_.resize(object.first);
  names_.resize(ends_.empty() ? 0 : ends_.back());
  objects_.pop_back();
}

std::optional<std::size_t> OpenObjectNames::add(std::string_view name) {
  Object& object = objects_.back();
  // The name goes in as the newest entry first, so that the index can
  // compare it with the others; it is taken out again when it is known.
  names_ += name;
  ends_.push_back(names_.size());
  depth_.push_back(static_cast<std::uint32_t>(objects_.size()));
  const std::size_t entry = ends_.size() - 1;
  if (object.indexed) {
    const auto [place, added] = index_.insert(entry);
    if (added) return std::nullopt;
    const std::size_t found = *place;
    drop_last();
    return found - object.first;
  }
  for (std::size_t e = object.first; e < entry; ++e) {
    if (name_of(e) == name) {
      drop_last();
      return e - object.first;
    }
  }
  if (entry + 1 - object.first > kScanned) {
    for (std::size_t e = object.first; e <= entry; ++e) index_.insert(e);
    object.indexed = true;
  }
  return std::nullopt;
}

std::string_view OpenObjectNames::name_of(std::size_t entry) const {
  const std::size_t begin = entry == 0 ? 0 : ends_[entry - 1];
  return std::string_view(names_).substr(begin, ends_[entry] - begin);
}

void OpenObjectNames::drop_last() {
  ends_.pop_back();
  depth_.pop_back();
  names_.resize(ends_.empty() ? 0 : ends_.back());
}

std::size_t OpenObjectNames::EntryHash::operator()(std::size_t entry) const {
  return std::hash<std::string_view>{}(names->name_of(entry)) ^
         (static_cast<std::size_t>(names->depth_[entry]) *
          0x9E3779B97F4A7C15ull);
}

bool OpenObjectNames::EntryEqual::operator()(std::size_t a,
                                             std::size_t b) const {
  return names->depth_[a] == names->depth_[b] &&
         names->name_of(a) == names->name_of(b);
}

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
  if (const auto place = names_.add(name)) {
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(*place))->second;
    *member_ = nullptr;  // the later value replaces the earlier one
  } else {
    members.emplace_back(std::move(name), nullptr);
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

bool DocumentBuilder::end_array() {
  open_.pop_back();
  return true;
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
