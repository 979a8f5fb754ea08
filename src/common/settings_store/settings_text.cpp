#include "settings_store/settings_text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/text.h"

namespace settings_store {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at `s[at]`, or -1.
int code_unit(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_value(s[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The length of the valid UTF-8 sequence that starts with the non-ASCII
// byte at `s[at]`, or 0 (overlong forms, surrogates and code points past
// U+10FFFF are invalid).
std::size_t utf8_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The characters of the string token `raw` (quotes included, already
// checked), each escape decoded; a lone surrogate in its three-byte form,
// so that two spellings of one string give the same key. `lone` (when
// given) is set when the token holds such a surrogate.
std::string decoded_key(std::string_view raw, bool* lone = nullptr) {
  std::string out;
  const std::string_view s = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = static_cast<std::uint32_t>(code_unit(s, i));
        i += 4;
        if (is_high_surrogate(static_cast<int>(cp)) && i + 1 < s.size() &&
            s[i] == '\\' && s[i + 1] == 'u' &&
            is_low_surrogate(code_unit(s, i + 2))) {
          const auto low = static_cast<std::uint32_t>(code_unit(s, i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else if (lone != nullptr && cp >= 0xD800 && cp <= 0xDFFF) {
          *lone = true;
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:  // " \ /
        out += e;
        break;
    }
  }
  return out;
}

// What a rewrite does with one member of an object.
struct MemberAction {
  enum Kind { kKeep, kSkip, kFrom } kind = kKeep;
  std::size_t from = 0;  // for kFrom: where the value to write begins
};

// The members of the objects that hold a name twice: for each such object
// (by the offset of its "{"), what to do with each member in turn.
using DuplicatePlan =
    std::unordered_map<std::size_t, std::vector<MemberAction>>;

// What the reader tells its sink. The sink of a plain check ignores all.
struct NullSink {
  void begin_object(std::size_t) {}
  // Called after a member's name; `value_at` is where its value begins.
  MemberAction member(std::string_view, std::size_t, int) { return {}; }
  void end_object(int) {}
  void begin_array() {}
  void end_array() {}
  void string(std::string_view) {}
  void number(std::string_view) {}
  void literal(std::string_view) {}
};

// A strict reader of JSON text by recursive descent, which hands each
// value's own text to `Sink`. A value the sink skips is still checked.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

  // The whole text: an optional byte-order mark, white space, one object,
  // white space.
  bool document() {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    white();
    if (pos_ >= text_.size() || text_[pos_] != '{') return false;
    if (!value(0)) return false;
    white();
    return pos_ == text_.size();
  }

  // The whole text: white space, one value at nesting `depth` (that of
  // the place it stands in a document), white space.
  bool whole_value(int depth) {
    white();
    if (!value(depth)) return false;
    white();
    return pos_ == text_.size();
  }

  std::optional<Span> sync() const { return sync_; }

  // Reads the value at `at` (checked before) for the sink at nesting
  // `depth`, then goes on where it was.
  bool value_at(std::size_t at, int depth) {
    const std::size_t back = pos_;
    pos_ = at;
    const bool ok = value(depth);
    pos_ = back;
    return ok;
  }

 private:
  void white() {
    while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
  }

  bool value(int depth) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return object(depth + 1);
    if (c == '[') return array(depth + 1);
    if (c == '"') {
      std::string_view raw;
      if (!string_token(raw)) return false;
      if (emitting_) sink_.string(raw);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t begin = pos_;
      if (!number_token()) return false;
      if (emitting_) sink_.number(text_.substr(begin, pos_ - begin));
      return true;
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (emitting_) sink_.literal(word);
        return true;
      }
    }
    return false;
  }

  bool object(int depth) {
    if (depth > kMaxNestingDepth) return false;
    const std::size_t at = pos_++;
    if (emitting_) sink_.begin_object(at);
    white();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      if (emitting_) sink_.end_object(depth);
      return true;
    }
    for (;;) {
      white();
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      std::string_view name;
      if (!string_token(name)) return false;
      white();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      white();
      const std::size_t value_begin = pos_;
      const bool is_sync = depth == 1 && is_sync_name(name);
      MemberAction action;
      if (emitting_) action = sink_.member(name, value_begin, depth);
      if (action.kind == MemberAction::kKeep) {
        if (!value(depth)) return false;
      } else {
        const bool was = emitting_;
        emitting_ = false;
        const bool ok = value(depth);
        emitting_ = was;
        if (!ok) return false;
        if (action.kind == MemberAction::kFrom &&
            !value_at(action.from, depth)) {
          return false;
        }
      }
      if (is_sync) sync_ = Span{value_begin, pos_};
      white();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != '}') return false;
      ++pos_;
      if (emitting_) sink_.end_object(depth);
      return true;
    }
  }

  bool array(int depth) {
    if (depth > kMaxNestingDepth) return false;
    ++pos_;
    if (emitting_) sink_.begin_array();
    white();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      if (emitting_) sink_.end_array();
      return true;
    }
    for (;;) {
      white();
      if (!value(depth)) return false;
      white();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != ']') return false;
      ++pos_;
      if (emitting_) sink_.end_array();
      return true;
    }
  }

  static bool is_sync_name(std::string_view raw) {
    if (raw == "\"sync\"") return true;
    if (raw.find('\\') == std::string_view::npos) return false;
    return decoded_key(raw) == "sync";
  }

  // A string token at pos_ (its opening quote); sets `raw` to it, quotes
  // included.
  bool string_token(std::string_view& raw) {
    const std::size_t begin = pos_++;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        const char e = text_[pos_ + 1];
        if (e == 'u') {
          if (code_unit(text_, pos_ + 2) < 0) return false;
          pos_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' ||
                   e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t length = utf8_length(text_, pos_);
      if (length == 0) return false;
      pos_ += length;
    }
    ++pos_;
    raw = text_.substr(begin, pos_ - begin);
    return true;
  }

  bool digits() {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
    }
    return pos_ > begin;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number_token() {
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  Sink& sink_;
  std::size_t pos_ = 0;
  bool emitting_ = true;
  std::optional<Span> sync_;
};

// Builds a Document of what it is told (see read_settings_value).
class BuildingSink {
 public:
  explicit BuildingSink(Document& root) : builder_(root) {}

  bool ok() const { return ok_; }

  void begin_object(std::size_t) { ok_ = builder_.start_object(0) && ok_; }
  MemberAction member(std::string_view name, std::size_t, int) {
    std::string key = decoded_key(name);
    builder_.key(key);
    return {};
  }
  void end_object(int) { builder_.end_object(); }
  void begin_array() { ok_ = builder_.start_array(0) && ok_; }
  void end_array() { builder_.end_array(); }
  void string(std::string_view raw) {
    bool lone = false;
    std::string text = decoded_key(raw, &lone);
    if (lone) {
      builder_.number_float(std::numeric_limits<double>::quiet_NaN(), {});
    } else {
      builder_.string(text);
    }
  }
  void number(std::string_view raw) {
    const char* const first = raw.data();
    const char* const last = raw.data() + raw.size();
    if (raw.find_first_of(".eE") == std::string_view::npos) {
      if (raw.front() == '-') {
        std::int64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc{}) {
          builder_.number_integer(n);
          return;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc{}) {
          builder_.number_unsigned(n);
          return;
        }
      }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec != std::errc{}) {
      d = raw.front() == '-' ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
    }
    builder_.number_float(d, {});
  }
  void literal(std::string_view word) {
    if (word == "null") {
      builder_.null();
    } else {
      builder_.boolean(word == "true");
    }
  }

 private:
  DocumentBuilder builder_;
  bool ok_ = true;
};

// Finds the objects that hold a name twice and plans their rewrite.
class PlanningSink : public NullSink {
 public:
  void begin_object(std::size_t at) { open_.push_back({at, {}}); }
  MemberAction member(std::string_view name, std::size_t value_at, int) {
    open_.back().members.push_back({decoded_key(name), value_at});
    return {};
  }
  void end_object(int) {
    Open& object = open_.back();
    std::unordered_map<std::string_view, std::size_t> last;  // key -> index
    bool twice = false;
    for (std::size_t i = 0; i < object.members.size(); ++i) {
      auto [it, fresh] = last.try_emplace(object.members[i].key, i);
      if (!fresh) {
        it->second = i;
        twice = true;
      }
    }
    if (twice) {
      std::vector<MemberAction> actions(object.members.size());
      std::unordered_map<std::string_view, bool> seen;
      for (std::size_t i = 0; i < object.members.size(); ++i) {
        const std::string_view key = object.members[i].key;
        if (!seen.try_emplace(key, true).second) {
          actions[i].kind = MemberAction::kSkip;
          continue;
        }
        const std::size_t final_index = last[key];
        if (final_index != i) {
          actions[i] = {MemberAction::kFrom,
                        object.members[final_index].value_at};
        }
      }
      plan_.emplace(object.at, std::move(actions));
    }
    open_.pop_back();
  }

  DuplicatePlan take_plan() { return std::move(plan_); }

 private:
  struct Member {
    std::string key;
    std::size_t value_at;
  };
  struct Open {
    std::size_t at;
    std::vector<Member> members;
  };
  std::vector<Open> open_;
  DuplicatePlan plan_;
};

// Writes what it is told in the settings layout, "sync" at the top level
// replaced. Without a plan it gives up at the first name given twice in
// one object.
class RewritingSink {
 public:
  RewritingSink(std::string& out, const Document& sync,
                const DuplicatePlan* plan, bool compact)
      : writer_(out, compact), sync_(sync), plan_(plan) {}

  bool found_duplicate() const { return found_duplicate_; }

  void begin_object(std::size_t at) {
    writer_.begin_object();
    const std::vector<MemberAction>* actions = nullptr;
    if (plan_ != nullptr) {
      if (auto it = plan_->find(at); it != plan_->end()) {
        actions = &it->second;
      }
    } else {
      names_.open();
    }
    open_.push_back({actions, 0});
  }

  MemberAction member(std::string_view name, std::size_t, int depth) {
    Open& object = open_.back();
    const std::size_t index = object.next++;
    if (depth == 1 && decoded_key_if_needed(name) == "sync") {
      if (sync_written_) return {MemberAction::kSkip, 0};
      write_sync();
      return {MemberAction::kSkip, 0};
    }
    MemberAction action;
    if (object.actions != nullptr) {
      action = (*object.actions)[index];
    } else if (plan_ == nullptr &&
               names_.add(decoded_key_if_needed(name)).has_value()) {
      found_duplicate_ = true;
      action.kind = MemberAction::kSkip;  // the output is dropped anyway
    }
    if (action.kind != MemberAction::kSkip) writer_.name_token(name);
    return action;
  }

  void end_object(int depth) {
    if (depth == 1 && !sync_written_) write_sync();
    if (plan_ == nullptr) names_.close();
    open_.pop_back();
    writer_.end_object();
  }
  void begin_array() { writer_.begin_array(); }
  void end_array() { writer_.end_array(); }
  void string(std::string_view raw) { writer_.string_token(raw); }
  void number(std::string_view raw) { writer_.number_text(raw); }
  void literal(std::string_view word) { writer_.number_text(word); }

 private:
  struct Open {
    const std::vector<MemberAction>* actions;
    std::size_t next;
  };

  // The key of a name token; most names hold no escape and are their own.
  std::string_view decoded_key_if_needed(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) {
      return raw.substr(1, raw.size() - 2);
    }
    key_ = decoded_key(raw);
    return key_;
  }

  void write_sync() {
    writer_.name("sync");
    writer_.value(sync_);
    sync_written_ = true;
  }

  LayoutWriter writer_;
  const Document& sync_;
  const DuplicatePlan* plan_;
  OpenObjectNames names_;
  std::vector<Open> open_;
  std::string key_;
  bool sync_written_ = false;
  bool found_duplicate_ = false;
};

}  // namespace

ScannedSettings scan_settings_text(std::string_view text) {
  NullSink sink;
  Reader<NullSink> reader(text, sink);
  if (!reader.document()) return {};
  return {.usable = true, .sync = reader.sync()};
}

std::optional<Document> read_settings_value(std::string_view text) {
  Document value;
  BuildingSink sink(value);
  Reader<BuildingSink> reader(text, sink);
  if (!reader.whole_value(1) || !sink.ok()) return std::nullopt;
  return value;
}

std::optional<std::string> rewrite_settings_text(std::string_view text,
                                                 const Document& sync,
                                                 bool compact) {
  std::string out;
  out.reserve(text.size() + 1024);
  {
    RewritingSink sink(out, sync, nullptr, compact);
    Reader<RewritingSink> reader(text, sink);
    const bool read = reader.document();
    if (read && !sink.found_duplicate()) return out;
    if (!read && !sink.found_duplicate()) return std::nullopt;
  }
  // A name given twice keeps the place of its first occurrence and the value
  // of its last, which lies further on: plan every such object first.
  PlanningSink planner;
  Reader<PlanningSink> planning(text, planner);
  if (!planning.document()) return std::nullopt;
  const DuplicatePlan plan = planner.take_plan();
  out.clear();
  RewritingSink sink(out, sync, &plan, compact);
  Reader<RewritingSink> reader(text, sink);
  if (!reader.document()) return std::nullopt;
  return out;
}

}  // namespace settings_store
