// Loads or saves the settings in the product home named by ZUN_HOME, for
// tests that run it as another user:
//   settings_probe noop     prints "ok"
//   settings_probe load     prints "<state> <consecutive_failures>"
//   settings_probe save N   saves saver_record(N) and prints "saved", or
//                           "error <code> <message>"
//   settings_probe stop-after-1177 AT N
//                           saves saver_record(N) with file call AT (a
//                           ReplaceFileW) stopped half-way with 1177, and
//                           ends at once (status 9) when the save comes to
//                           its next MoveFileExW: as if killed there
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/file_faults.h"
#include "settings_saver_records.h"
#include "settings_store/settings_store.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "noop" && argc == 2) {
    std::cout << "ok";
    return 0;
  }
  if (command == "load" && argc == 2) {
    const auto record = settings_store::load_sync_settings();
    std::cout << settings_store::to_text(record.state) << ' '
              << record.consecutive_failures;
    return 0;
  }
  if (command == "save" && argc == 3) {
    const auto n =
        static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto saved = settings_store::save_sync_settings(
        settings_store_test::saver_record(n));
    if (saved) {
      std::cout << "saved";
    } else {
      std::cout << "error " << saved.error().code << ' '
                << saved.error().message();
    }
    return 0;
  }
  if (command == "stop-after-1177" && argc == 4) {
    const int at = std::atoi(argv[2]);
    const auto n =
        static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    platform::file_faults::Armed armed(platform::file_faults::Plan{
        .fail_at = at,
        .error = 1177,  // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
        .before_call = [at](std::string_view name, int number) {
          if (number > at && name == "MoveFileExW") std::_Exit(9);
        }});
    (void)settings_store::save_sync_settings(
        settings_store_test::saver_record(n));
    std::cout << "not stopped";
    return 1;
  }
  std::cerr << "usage: settings_probe noop | load | save N | "
               "stop-after-1177 AT N\n";
  return 2;
}
