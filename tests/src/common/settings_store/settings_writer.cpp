// Changes the settings in the product home named by ZUN_HOME through the
// product's calls, for the tests that run several processes at once:
//   settings_writer update N      N updates, each raising consecutive_failures
//                                 by one; prints how long each took, in
//                                 microseconds, separated by spaces
//   settings_writer slow MARK MS  one such update whose change creates MARK
//                                 and then takes MS milliseconds
//   settings_writer read STOP     reads settings.json until the file STOP
//                                 exists; prints "<reads> <torn>", torn
//                                 being reads that failed (other than for a
//                                 missing file) or found no settings document
// Exits 0 when every step did what it should, else 1 with the error on
// standard error. Ends itself with status 3 after two minutes, so that a
// wait that never ends fails its test instead of holding it up.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/files.h"
#include "settings_store/settings_store.h"
#include "settings_store/settings_text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::minutes kSelfLimit{2};

int update(int times) {
  int failed = 0;
  std::string waits;
  for (int i = 0; i < times; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto done = settings_store::update_sync_settings(
        [](settings_store::SyncSettings& s) { ++s.consecutive_failures; });
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    if (!waits.empty()) waits += ' ';
    waits += std::to_string(took.count());
    if (!done) {
      ++failed;
      std::cerr << done.error().message() << '\n';
    }
  }
  std::cout << waits;
  return failed == 0 ? 0 : 1;
}

int slow(const fs::path& mark, int milliseconds) {
  std::string error;
  auto done = settings_store::update_sync_settings(
      [&](settings_store::SyncSettings& s) {
        if (auto made = platform::write_file(mark, "held"); !made) {
          error = made.error().message();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        ++s.consecutive_failures;
      });
  if (!error.empty()) {
    std::cerr << "mark: " << error << '\n';
    return 1;
  }
  if (!done) {
    std::cerr << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

int read_until(const fs::path& stop) {
  const fs::path file = settings_store::zun_home_dir() / "settings.json";
  long reads = 0, torn = 0;
  while (!fs::exists(stop)) {
    auto text = platform::read_file(file);
    if (!text) {
      if (!platform::is_not_found(text.error())) ++torn;
      continue;
    }
    ++reads;
    if (!settings_store::scan_settings_text(*text).usable) ++torn;
  }
  std::cout << reads << ' ' << torn;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  std::thread([] {
    std::this_thread::sleep_for(kSelfLimit);
    std::_Exit(3);
  }).detach();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "update" && argc == 3) return update(std::atoi(argv[2]));
  if (command == "slow" && argc == 4) return slow(argv[2], std::atoi(argv[3]));
  if (command == "read" && argc == 3) return read_until(argv[2]);
  std::cerr << "usage: settings_writer update N | slow MARK MS | read STOP\n";
  return 2;
}
