// Feeds arbitrary bytes to the settings document reader and the record
// conversion, and checks what holds for every accepted text: the written
// layout reads back as the same document and is written again byte for
// byte, a record read from any value survives its own JSON form, the load's
// reader finds the same record as the document reader where that one
// accepts the text, and the save's rewrite keeps the values of the whole
// document and is stable when stored again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings_store/document.h"
#include "settings_store/settings_text.h"
#include "settings_store/sync_settings_json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_record(const settings_store::Document& value) {
  const auto record = settings_store::sync_settings_from_json(value);
  if (!record) return;
  const settings_store::Document json =
      settings_store::sync_settings_to_json(*record);
  check(settings_store::sync_settings_from_json(json) == record);
  const auto reread =
      settings_store::read_document(settings_store::write_document(json));
  check(reread.has_value() &&
        settings_store::sync_settings_from_json(*reread) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = settings_store::read_document(text);
  const bool usable = settings_store::scan_settings_text(text).usable;
  // The store's reader accepts every object the document reader accepts.
  if (document && document->is_object()) check(usable);
  // The load's own reader agrees with the document reader.
  settings_store::SyncSettings stored;
  if (document && document->is_object() && document->contains("sync")) {
    stored = settings_store::sync_settings_from_json((*document)["sync"])
                 .value_or(settings_store::SyncSettings{});
    check(settings_store::sync_settings_from_text(text) == stored);
  }
  if (!usable) {
    check(settings_store::sync_settings_from_text(text) ==
          settings_store::SyncSettings{});
  }

  // The save's rewrite, with a record that differs from the default one:
  // the values of the whole document, and the same text when stored again.
  settings_store::SyncSettings record = stored;
  record.consecutive_failures += 1;
  const auto rewritten = settings_store::settings_text_with_sync(text, record);
  check(rewritten.has_value() == usable);
  if (rewritten) {
    check(settings_store::scan_settings_text(*rewritten).usable);
    check(settings_store::sync_settings_from_text(*rewritten) == record);
    check(settings_store::settings_text_with_sync(*rewritten, record) ==
          rewritten);
    if (document) {
      settings_store::Document expected = *document;
      expected["sync"] = settings_store::sync_settings_to_json(record);
      check(settings_store::read_document(*rewritten) == expected);
    }
  }
  if (!document) return 0;

  const std::string written = settings_store::write_document(*document);
  const auto again = settings_store::read_document(written);
  check(again.has_value());
  check(*again == *document);
  check(settings_store::write_document(*again) == written);

  check_record(*document);
  if (document->is_object()) {
    const auto sync = document->find("sync");
    if (sync != document->end()) check_record(*sync);
  }
  return 0;
}
