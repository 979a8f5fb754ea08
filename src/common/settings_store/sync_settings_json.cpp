#include "settings_store/sync_settings_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "text/text.h"

namespace settings_store {
namespace {

Document optional_text_to_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  if (text::is_valid_utf8(*text)) return *text;
  return text::decode_utf8_lossy(*text);
}

bool read_state(const Document& v, SyncState& out) {
  if (v.is_string()) {
    const auto state =
        sync_state_from_text(v.get_ref<const Document::string_t&>());
    if (!state) return false;
    out = *state;
    return true;
  }
  // The one-member object form: {"failing": null}.
  if (v.is_object() && v.size() == 1) {
    const auto only = v.begin();
    const auto state = sync_state_from_text(only.key());
    if (!state || !only.value().is_null()) return false;
    out = *state;
    return true;
  }
  return false;
}

bool read_optional_text(const Document& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The parser holds plain digits as unsigned integers; "-0" and other signed
// forms come out as signed integers and floats, which are refused here.
bool read_counter(const Document& v, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_field(std::size_t index, const Document& v, SyncSettings& s) {
  switch (index) {
    case 0:
      return read_state(v, s.state);
    case 1:
      return read_optional_text(v, s.remote_url);
    case 2:
      return read_optional_text(v, s.last_prompted_ts);
    case 3:
      return read_optional_text(v, s.remind_after_ts);
    case 4:
      return read_optional_text(v, s.acked_ts);
    case 5:
      return read_counter(v, s.consecutive_failures);
    case 6:
      return read_counter(v, s.recovered_aborts);
    case 7:
      return read_optional_text(v, s.last_failure_ts);
    case 8:
      return read_optional_text(v, s.last_failure_reason);
    case 9:
      return read_optional_text(v, s.next_retry_after_ts);
    default:
      return false;
  }
}

std::optional<std::size_t> field_index(std::string_view name) {
  for (std::size_t i = 0; i < kSyncSettingsFieldNames.size(); ++i) {
    if (kSyncSettingsFieldNames[i] == name) return i;
  }
  return std::nullopt;
}

// Checks the whole text against the reading rules while building only the
// value of the top-level member "sync" (the last one, when there are
// several): the other members are not needed for a load.
class SyncMemberReader {
 public:
  using number_integer_t = Document::number_integer_t;
  using number_unsigned_t = Document::number_unsigned_t;
  using number_float_t = Document::number_float_t;
  using string_t = Document::string_t;
  using binary_t = Document::binary_t;

  const std::optional<Document>& sync() const { return sync_; }

  bool null() {
    return scalar([](auto& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return scalar([v](auto& b) { return b.boolean(v); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([v](auto& b) { return b.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([v](auto& b) { return b.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& s) {
    return scalar([&](auto& b) { return b.number_float(v, s); });
  }
  bool string(string_t& v) {
    return scalar([&](auto& b) { return b.string(v); });
  }
  bool binary(binary_t&) { return false; }  // not part of JSON text
  bool start_object(std::size_t n) {
    if (depth_ == 0) top_is_object_ = true;
    if (!open()) return false;
    return !builder_ || builder_->start_object(n);
  }
  bool key(string_t& name) {
    if (depth_ == 1) {
      // The value of a new "sync" member replaces an earlier one.
      if (name == "sync") {
        sync_.emplace();
        builder_.emplace(*sync_);
        builder_depth_ = depth_;
      }
      return true;
    }
    return !builder_ || builder_->key(name);
  }
  bool end_object() {
    return close([](auto& b) { return b.end_object(); });
  }
  bool start_array(std::size_t n) {
    if (!open()) return false;
    return !builder_ || builder_->start_array(n);
  }
  bool end_array() {
    return close([](auto& b) { return b.end_array(); });
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool open() { return ++depth_ <= kMaxNestingDepth && top_is_object_; }

  template <typename Event>
  bool scalar(Event event) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (!builder_) return true;
    const bool ok = event(*builder_);
    if (depth_ == builder_depth_) builder_.reset();  // "sync" was a scalar
    return ok;
  }

  template <typename Event>
  bool close(Event event) {
    --depth_;
    if (!builder_) return true;
    const bool ok = event(*builder_);
    if (depth_ == builder_depth_) builder_.reset();  // "sync" is complete
    return ok;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  std::optional<Document> sync_;
  std::optional<DocumentBuilder> builder_;
  int builder_depth_ = 0;
};

// Writes a settings text in the written layout as it is read, with the
// value of the top-level member "sync" replaced by `sync` at the place of
// the first "sync" (later ones are dropped), or `sync` added as the last
// member. Stops when the text breaks a reading rule, when its top level is
// not an object, or when an object holds another name twice, whose place
// and value the text read so far can't tell (found_duplicate() is then
// true).
class SyncReplacingCopier {
 public:
  using number_integer_t = Document::number_integer_t;
  using number_unsigned_t = Document::number_unsigned_t;
  using number_float_t = Document::number_float_t;
  using string_t = Document::string_t;
  using binary_t = Document::binary_t;

  SyncReplacingCopier(std::string& out, const Document& sync)
      : writer_(out), sync_(sync) {}

  bool found_duplicate() const { return found_duplicate_; }

  bool null() {
    return scalar([](LayoutWriter& w) { w.null(); });
  }
  bool boolean(bool v) {
    return scalar([v](LayoutWriter& w) { w.boolean(v); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([v](LayoutWriter& w) { w.integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([v](LayoutWriter& w) { w.integer(v); });
  }
  bool number_float(number_float_t v, const string_t&) {
    return scalar([v](LayoutWriter& w) { w.floating(v); });
  }
  bool string(string_t& v) {
    return scalar([&v](LayoutWriter& w) { w.string(v); });
  }
  bool binary(binary_t&) { return false; }  // not part of JSON text
  bool start_object(std::size_t) {
    if (++depth_ > kMaxNestingDepth) return false;
    if (skipping()) return true;
    writer_.begin_object();
    names_.open();
    return true;
  }
  bool key(string_t& name) {
    if (skipping()) return true;
    if (depth_ == 1 && name == "sync") {
      if (!sync_written_) write_sync();
      skip_depth_ = depth_;
      return true;
    }
    if (names_.add(name)) {
      found_duplicate_ = true;
      return false;
    }
    writer_.name(name);
    return true;
  }
  bool end_object() {
    if (close()) return true;
    if (depth_ == 0 && !sync_written_) write_sync();
    names_.close();
    writer_.end_object();
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (++depth_ > kMaxNestingDepth) return false;
    if (!skipping()) writer_.begin_array();
    return true;
  }
  bool end_array() {
    if (!close()) writer_.end_array();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // True while the value of a "sync" member is read.
  bool skipping() const { return skip_depth_ != 0; }

  template <typename Write>
  bool scalar(Write write) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (!skipping()) {
      write(writer_);
    } else if (depth_ == skip_depth_) {
      skip_depth_ = 0;  // a scalar "sync" ends here
    }
    return true;
  }

  // Leaves an array or object. Returns true when it belongs to a skipped
  // value and is not written.
  bool close() {
    --depth_;
    if (!skipping()) return false;
    if (depth_ == skip_depth_) skip_depth_ = 0;
    return true;
  }

  void write_sync() {
    writer_.name("sync");
    writer_.value(sync_);
    sync_written_ = true;
  }

  LayoutWriter writer_;
  const Document& sync_;
  OpenObjectNames names_;
  int depth_ = 0;
  int skip_depth_ = 0;  // depth of the "sync" member being skipped, or 0
  bool sync_written_ = false;
  bool found_duplicate_ = false;
};

}  // namespace

Document sync_settings_to_json(const SyncSettings& s) {
  std::array<Document, kSyncSettingsFieldNames.size()> values = {
      std::string(to_text(s.state)),
      optional_text_to_json(s.remote_url),
      optional_text_to_json(s.last_prompted_ts),
      optional_text_to_json(s.remind_after_ts),
      optional_text_to_json(s.acked_ts),
      static_cast<std::uint64_t>(s.consecutive_failures),
      static_cast<std::uint64_t>(s.recovered_aborts),
      optional_text_to_json(s.last_failure_ts),
      optional_text_to_json(s.last_failure_reason),
      optional_text_to_json(s.next_retry_after_ts)};
  // The names are distinct: the members go straight to the end.
  Document object = Document::object();
  auto& members = object.get_ref<Document::object_t&>();
  members.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    members.emplace_back(std::string(kSyncSettingsFieldNames[i]),
                         std::move(values[i]));
  }
  return object;
}

std::optional<SyncSettings> sync_settings_from_json(const Document& value) {
  SyncSettings settings;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      const auto index = field_index(name);
      if (index && !read_field(*index, member, settings)) return std::nullopt;
    }
    return settings;
  }
  if (value.is_array()) {
    if (value.size() > kSyncSettingsFieldNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_field(i, value[i], settings)) return std::nullopt;
    }
    return settings;
  }
  return std::nullopt;
}

SyncSettings sync_settings_from_text(std::string_view text) {
  if (!passes_byte_checks(text)) return SyncSettings{};
  SyncMemberReader reader;
  if (!Document::sax_parse(text.begin(), text.end(), &reader,
                           nlohmann::json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false)) {
    return SyncSettings{};
  }
  const auto& sync = reader.sync();
  if (!sync) return SyncSettings{};
  return sync_settings_from_json(*sync).value_or(SyncSettings{});
}

std::optional<std::string> settings_text_with_sync(
    std::optional<std::string_view> text, const SyncSettings& settings) {
  const Document sync = sync_settings_to_json(settings);
  if (!text) {
    Document document = Document::object();
    document["sync"] = sync;
    return write_document(document);
  }
  if (!passes_byte_checks(*text)) return std::nullopt;
  std::string out;
  out.reserve(text->size() + 1024);
  SyncReplacingCopier copier(out, sync);
  if (Document::sax_parse(text->begin(), text->end(), &copier,
                          Document::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false)) {
    return out;
  }
  if (!copier.found_duplicate()) return std::nullopt;
  // A name given twice keeps the place of its first occurrence and the
  // value of its last: only the whole document shows both.
  auto document = read_document(*text);
  if (!document || !document->is_object()) return std::nullopt;
  (*document)["sync"] = sync;
  return write_document(*document);
}

}  // namespace settings_store
