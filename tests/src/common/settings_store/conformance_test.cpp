#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "settings_store/document.h"
#include "settings_store/sync_settings_json.h"

namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;

// Every file of the shared JSON parsing suite through the document reader:
// y_ files must be accepted, n_ files rejected, i_ files may go either way
// but must be handled (read, and written again when accepted).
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
    // The load's own reader agrees with the document reader.
    SyncSettings expected;
    if (doc && doc->is_object() && doc->contains("sync")) {
      expected = settings_store::sync_settings_from_json((*doc)["sync"])
                     .value_or(SyncSettings{});
    }
    if (settings_store::sync_settings_from_text(*text) != expected ||
        settings_store::sync_settings_from_text(
            R"({"sync": ["enabled"], "x": )" + *text + "}") !=
            (doc ? enabled : SyncSettings{})) {
      wrong.push_back(name + " (record from text)");
    }
    // Storing a record gives the text of the whole document rewritten, for
    // the file as the document and as a member of one.
    for (const std::string& stored : {*text, R"({"x": )" + *text + "}"}) {
      std::optional<std::string> whole;
      if (auto d = settings_store::read_document(stored); d && d->is_object()) {
        (*d)["sync"] = settings_store::sync_settings_to_json(enabled);
        whole = settings_store::write_document(*d);
      }
      if (settings_store::settings_text_with_sync(stored, enabled) != whole) {
        wrong.push_back(name + " (store)");
      }
    }
    if (name.starts_with("y_") && !doc) wrong.push_back(name + " rejected");
    if (name.starts_with("n_") && doc) wrong.push_back(name + " accepted");
    ++counted;
  }
  EXPECT_GT(counted, 0);
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

}  // namespace
