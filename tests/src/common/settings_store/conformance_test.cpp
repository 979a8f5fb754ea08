#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "settings_store/document.h"
#include "settings_store/settings_text.h"
#include "settings_store/sync_settings_json.h"

namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;

// Every file of the shared JSON parsing suite through the document reader
// and the settings store's own reader: y_ files must be accepted by both, n_
// files rejected by both, i_ files may go either way but must be handled.
// The store's reader accepts what the document reader accepts and more (a
// lone surrogate escape, a number past the range of a double, a byte-order
// mark): what other programs write.
TEST(Conformance, JsonParsingSuite) {
  const fs::path dir = fs::path(JSON_CONFORMANCE_DIR) / "test_parsing";
  if (!fs::is_directory(dir)) {
    // The suite is not part of the repository: say what is missing, where
    // it was looked for and how to point the build at it.
    GTEST_SKIP() << "needs the JSON parsing conformance suite (a folder "
                    "test_parsing/ of y_, n_ and i_ *.json files), which is "
                    "not in the repository; there is no "
                 << dir
                 << "; configure with -DJSON_CONFORMANCE_DIR=FOLDER (the "
                    "folder that holds test_parsing/)";
  }
  SyncSettings enabled;
  enabled.state = settings_store::SyncState::kEnabled;
  int counted = 0;
  std::vector<std::string> wrong;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    auto text = platform::read_file(entry.path());
    ASSERT_TRUE(text.has_value()) << name;
    const auto doc = settings_store::read_document(*text);
    if (doc) {
      // Whatever is accepted can be written and read back unchanged, and
      // tried as a record without harm.
      const auto again =
          settings_store::read_document(settings_store::write_document(*doc));
      if (!again || *again != *doc) wrong.push_back(name + " (rewrite)");
    }
    // The load's reader agrees with the document reader where that one
    // accepts, and finds the record after any value it accepts.
    SyncSettings expected;
    if (doc && doc->is_object() && doc->contains("sync")) {
      expected = settings_store::sync_settings_from_json((*doc)["sync"])
                     .value_or(SyncSettings{});
    }
    const std::string wrapped = R"({"sync": ["enabled"], "x": )" + *text + "}";
    const bool value_usable =
        settings_store::scan_settings_text(wrapped).usable;
    if (settings_store::sync_settings_from_text(*text) != expected ||
        settings_store::sync_settings_from_text(wrapped) !=
            (value_usable ? enabled : SyncSettings{}) ||
        (doc && !value_usable)) {
      wrong.push_back(name + " (record from text)");
    }
    // Storing a record keeps the values of the whole document, for the file
    // as the document and as a member of one; a stored text is stored again
    // unchanged.
    for (const std::string& stored : {*text, R"({"x": )" + *text + "}"}) {
      const auto rewritten =
          settings_store::settings_text_with_sync(stored, enabled);
      const bool usable = settings_store::scan_settings_text(stored).usable;
      if (rewritten.has_value() != usable) {
        wrong.push_back(name + " (store: usable)");
        continue;
      }
      if (!rewritten) continue;
      if (auto d = settings_store::read_document(stored); d && d->is_object()) {
        (*d)["sync"] = settings_store::sync_settings_to_json(enabled);
        if (settings_store::read_document(*rewritten) != *d) {
          wrong.push_back(name + " (store: values)");
        }
      }
      if (settings_store::settings_text_with_sync(*rewritten, enabled) !=
          rewritten) {
        wrong.push_back(name + " (store: again)");
      }
    }
    if (name.starts_with("y_") && (!doc || !value_usable)) {
      wrong.push_back(name + " rejected");
    }
    if (name.starts_with("n_") && (doc || value_usable)) {
      wrong.push_back(name + " accepted");
    }
    ++counted;
  }
  EXPECT_GT(counted, 0);
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

}  // namespace
