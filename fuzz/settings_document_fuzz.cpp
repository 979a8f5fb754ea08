// Feeds arbitrary bytes to the settings store as settings.json and checks
// the store's promises, not only that nothing crashes.
//
// On the text: the written layout reads back as the same document and is
// written again byte for byte, a record read from any value survives its
// own JSON form, the load's reader finds the same record as the document
// reader where that one accepts the text, and the save's rewrite keeps the
// values of the whole document and is stable when stored again.
//
// On the file, through the shipped calls (load, save, update) in a home of
// its own: after a save or an update the file is within kMaxSettingsBytes
// and is a settings document; a load gives back the record saved; every
// member other than "sync" keeps its value, or the bytes read are kept in
// settings.json.bad; and the load, the save and the bookkeeping agree on
// the record stored: the update is handed the record the load returned,
// and the bytes are kept aside exactly when that record is the default one
// for want of a usable document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/files.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "settings_store/settings_text.h"
#include "settings_store/sync_settings_json.h"

namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;

constexpr std::size_t kAsideSample = 16;

void check(bool condition, const char* what) {
  if (!condition) {
    std::cerr << "broken promise: " << what << '\n';
    std::abort();
  }
}

void check_record(const settings_store::Document& value) {
  const auto record = settings_store::sync_settings_from_json(value);
  if (!record) return;
  const settings_store::Document json =
      settings_store::sync_settings_to_json(*record);
  check(settings_store::sync_settings_from_json(json) == record,
        "a record survives its JSON form");
  const auto reread =
      settings_store::read_document(settings_store::write_document(json));
  check(reread.has_value() &&
            settings_store::sync_settings_from_json(*reread) == record,
        "a record survives its written JSON form");
}

void check_text(std::string_view text) {
  const auto document = settings_store::read_document(text);
  const bool usable = settings_store::scan_settings_text(text).usable;
  // The store's reader accepts every object the document reader accepts.
  if (document && document->is_object()) {
    check(usable, "the store's reader accepts what the document reader does");
  }
  // The load's own reader agrees with the document reader.
  SyncSettings stored;
  if (document && document->is_object() && document->contains("sync")) {
    stored = settings_store::sync_settings_from_json((*document)["sync"])
                 .value_or(SyncSettings{});
    check(settings_store::sync_settings_from_text(text) == stored,
          "the load's reader agrees with the document reader");
  }
  if (!usable) {
    check(settings_store::sync_settings_from_text(text) == SyncSettings{},
          "an unusable text gives the default record");
  }

  // The save's rewrite, with a record that differs from the default one.
  SyncSettings record = stored;
  record.consecutive_failures += 1;
  const auto rewritten = settings_store::settings_text_with_sync(text, record);
  check(rewritten.has_value() == usable, "a usable text is rewritten");
  if (rewritten) {
    check(settings_store::scan_settings_text(*rewritten).usable,
          "the rewrite is usable");
    check(settings_store::sync_settings_from_text(*rewritten) == record,
          "the rewrite holds the record");
    check(settings_store::settings_text_with_sync(*rewritten, record) ==
              rewritten,
          "the rewrite is stable");
    const auto compact =
        settings_store::settings_text_with_sync(text, record, true);
    check(
        compact && settings_store::sync_settings_from_text(*compact) == record,
        "the compact rewrite holds the record");
    check(
        settings_store::settings_text_with_sync(*compact, record) == rewritten,
        "the compact rewrite holds the same document");
    if (document) {
      settings_store::Document expected = *document;
      expected["sync"] = settings_store::sync_settings_to_json(record);
      check(settings_store::read_document(*rewritten) == expected,
            "the rewrite keeps every value");
    }
  }
  if (!document) return;

  const std::string written = settings_store::write_document(*document);
  const auto again = settings_store::read_document(written);
  check(again.has_value() && *again == *document,
        "the layout reads back as the same document");
  check(settings_store::write_document(*again) == written,
        "the layout is written again byte for byte");
  check_record(*document);
  if (document->is_object()) {
    const auto sync = document->find("sync");
    if (sync != document->end()) check_record(*sync);
  }
}

// The home of this process's runs, in the temporary directory (scripts/fuzz
// puts it on a memory file system, as a save syncs every file it writes).
const fs::path& home() {
  static const fs::path dir = [] {
    auto made = platform::create_private_temp_directory("settings-fuzz-");
    check(made.has_value(), "a home can be made");
    check(platform::set_env("ZUN_HOME", made->string()).has_value(),
          "ZUN_HOME can be set");
    return *made;
  }();
  return dir;
}

void clear_home() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(home(), ignored)) {
    fs::remove(entry.path(), ignored);
  }
}

// The document without its "sync", in the form the store's rewrite gives
// every text (numbers with their own text, lone surrogate escapes kept):
// two texts give the same form exactly when every other member is the
// same. None when the text is no settings document.
std::optional<std::string> others(std::string_view text) {
  return settings_store::settings_text_with_sync(text, SyncSettings{});
}

void check_store(std::string_view text, std::uint8_t how) {
  clear_home();
  const fs::path file = home() / "settings.json";
  const fs::path bad = home() / "settings.json.bad";
  check(platform::write_file(file, text).has_value(), "the file is written");

  const auto loaded = settings_store::read_sync_settings();
  check(loaded.has_value(), "a small regular file is read");

  // The record to store: the update changes the one it is handed, the save
  // stores one made from the input.
  std::optional<SyncSettings> handed;
  SyncSettings saved;
  if ((how & 1) == 0) {
    const auto done =
        settings_store::update_sync_settings([&](SyncSettings& record) {
          handed = record;
          ++record.consecutive_failures;
          record.last_failure_reason = std::string(text.substr(0, 8));
          saved = record;
        });
    check(done.has_value(), "an update of a readable file succeeds");
    check(handed == *loaded, "the update is handed the record the load gave");
  } else {
    saved.state = static_cast<settings_store::SyncState>(how % 5);
    saved.remote_url = std::string(text.substr(text.size() / 2));
    saved.recovered_aborts = how;
    check(settings_store::save_sync_settings(saved).has_value(),
          "a save over a readable file succeeds");
  }

  const auto after = platform::read_file(file);
  check(after.has_value(), "the file is there after the save");
  check(after->size() <= settings_store::kMaxSettingsBytes,
        "the file is within the limit");
  check(settings_store::scan_settings_text(*after).usable,
        "the file is a settings document");
  const auto reloaded = settings_store::read_sync_settings();
  check(reloaded.has_value() &&
            *reloaded == settings_store::sync_settings_from_json(
                             settings_store::sync_settings_to_json(saved)),
        "a load gives back the record saved");

  const bool kept_aside = fs::exists(bad);
  if (kept_aside) {
    check(platform::read_file(bad).value_or("") == text,
          "the kept copy holds the bytes read");
    check(*loaded == SyncSettings{},
          "a document kept aside is one the load could not use");
  } else {
    check(others(text) == others(*after), "every other member is kept");
  }
  // A document the load took its record from is never kept aside.
  if (*loaded != SyncSettings{}) check(!kept_aside, "a usable document stays");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text(text);
  // A document that a save would keep aside is read again a few times, a
  // moment apart, in case another program is rewriting it (75 ms): only
  // one such input in kAsideSample goes through the store.
  const auto found = settings_store::read_settings_text(text);
  const bool aside = !found.usable || found.sync_unreadable;
  const std::uint8_t last = size == 0 ? 0 : data[size - 1];
  if (!aside || std::hash<std::string_view>{}(text) % kAsideSample == 0) {
    check_store(text, last);
  }
  return 0;
}
