// Saves records into the product home named by ZUN_HOME, one after the
// other, until it is killed: saver_record(n), saver_record(n + 1), ...
// where n is the first argument.
#include <cstdint>
#include <cstdlib>

#include "platform/console.h"
#include "settings_saver_records.h"
#include "settings_store/settings_store.h"

int main(int argc, char** argv) {
  platform::prepare_standard_streams();  // output bytes as written
  if (argc != 2) return 2;
  auto n = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  for (;; ++n) {
    (void)settings_store::save_sync_settings(
        settings_store_test::saver_record(n));
  }
}
