// The program entry: hands the scenario table to the runner, which reads
// the command line itself and gives the exit status.
#include <array>

#include "platform/system.h"
#include "scenario_runner/scenario_runner.h"
#include "sync_pull_push/scenario_table.h"

namespace {

// What the usage text says of this program.
constexpr std::string_view kAbout =
    "sync_pull_push checks, with the real git, that the sync engine pushes a\n"
    "commit from one clone to a bare remote and pulls another clone's commit\n"
    "back, and that the round trip records no failure in settings.json. It\n"
    "works in a private temporary directory, removed afterwards, and leaves\n"
    "the user's settings and git configuration alone. Without git it says\n"
    "so and passes.\n";

constexpr std::string_view kTemporary =
    platform::kWindows ? "TMP, TEMP" : "TMPDIR";

constexpr std::array<scenario_runner::SettingNote, 5> kSettings{{
    {"SCENARIO_KEEP_TEMP",
     "anything but 0: a failed run keeps its temporary directory"},
    {"PATH", "where git is looked for"},
    {kTemporary, "where the temporary directory is made"},
    {"ZUN_HOME", "set to the temporary directory for the run, then restored"},
    {"GIT_*", "set aside for the run, except GIT_TRACE and the like"},
}};

}  // namespace

int main(int argc, char** argv) {
  scenario_runner::RunnerSettings settings;
  settings.about = kAbout;
  settings.settings = kSettings;
  return scenario_runner::run_main(sync_pull_push::scenario_table(), argc, argv,
                                   settings);
}
