// The program entry: hands the scenario table to the runner, which reads
// the command line itself and gives the exit status.
#include "scenario_runner/scenario_runner.h"
#include "sync_pull_push/scenario_table.h"

int main(int argc, char** argv) {
  return scenario_runner::run_main(sync_pull_push::scenario_table(), argc,
                                   argv);
}
