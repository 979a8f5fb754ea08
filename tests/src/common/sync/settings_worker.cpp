// Drives the settings through the product's public calls, in the product
// home named by ZUN_HOME, for the tests that run several processes in one
// home:
//   settings_worker record N      records N ordinary failures
//   settings_worker abort N       counts N rebase aborts
//   settings_worker foreign N     raises the top-level member "foreign" N
//                                 times, as another program would: under the
//                                 settings lock, written by write and rename
//   settings_worker read STOP     reads and parses settings.json until the
//                                 file STOP exists; prints the reads and the
//                                 torn ones ("<reads> <torn>")
//   settings_worker hold MARK S   holds the settings lock, creates MARK and
//                                 sleeps S seconds
// Exits 0 when every step did what it should, else 1 with a message.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "sync/outcome.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;
using settings_store::Document;

int fail(const std::string& message) {
  std::cerr << message << '\n';
  return 1;
}

fs::path settings_file() {
  return settings_store::zun_home_dir() / "settings.json";
}

int raise_foreign(int times) {
  for (int i = 0; i < times; ++i) {
    auto lock = platform::FileLock::acquire(settings_file().string() + ".lock",
                                            std::chrono::seconds(60));
    if (!lock) return fail("lock: " + lock.error().message());
    Document doc = Document::object();
    if (auto text = platform::read_file(settings_file())) {
      auto read = settings_store::read_document(*text);
      if (!read || !read->is_object()) return fail("unusable document");
      doc = std::move(*read);
    }
    const std::uint64_t n =
        doc.contains("foreign") ? doc["foreign"].get<std::uint64_t>() : 0;
    doc["foreign"] = n + 1;
    if (auto saved = platform::replace_file_atomically(
            settings_file(), settings_store::write_document(doc));
        !saved) {
      return fail("save: " + saved.error().message());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (command == "record" && argc == 3) {
    const zun::sync::GitRunError failure = zun::sync::GitRunError::Timeout{};
    for (int i = 0; i < std::atoi(arg.c_str()); ++i) {
      zun::sync::record_sync_outcome(std::unexpected(failure));
    }
    return 0;
  }
  if (command == "update" && argc == 3) {
    int failed = 0;
    for (int i = 0; i < std::atoi(arg.c_str()); ++i) {
      auto done = settings_store::update_sync_settings(
          [](settings_store::SyncSettings& s) { ++s.consecutive_failures; });
      if (!done) {
        ++failed;
        std::cerr << done.error().message() << '\n';
      }
    }
    return failed == 0 ? 0 : 1;
  }
  if (command == "abort" && argc == 3) {
    for (int i = 0; i < std::atoi(arg.c_str()); ++i) {
      zun::sync::count_rebase_abort();
    }
    return 0;
  }
  if (command == "foreign" && argc == 3)
    return raise_foreign(std::atoi(arg.c_str()));
  if (command == "read" && argc == 3) {
    long reads = 0, torn = 0;
    const fs::path file = settings_file();
    while (!fs::exists(arg)) {
      auto text = platform::read_file(file);
      if (!text) {
        if (!platform::is_not_found(text.error())) ++torn;
        continue;
      }
      ++reads;
      auto doc = settings_store::read_document(*text);
      if (!doc || !doc->is_object()) ++torn;
    }
    std::cout << reads << ' ' << torn;
    return 0;
  }
  if (command == "hold" && argc == 4) {
    auto lock = platform::FileLock::acquire(settings_file().string() + ".lock",
                                            std::chrono::seconds(10));
    if (!lock) return fail("lock: " + lock.error().message());
    if (auto made = platform::write_file(arg, "held"); !made) {
      return fail("mark: " + made.error().message());
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
    return 0;
  }
  return fail(
      "usage: settings_worker record|abort|foreign N | read STOP | "
      "hold MARK SECONDS");
}
