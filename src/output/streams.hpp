#pragma once
// The run's standard streams: open before anything else is, and checked after every write.

namespace io_m {

// Standard input, output and the error stream are open: a closed one is opened on /dev/null, so
// that no file of the run can take its place and receive what is written there. A closed
// standard output stops the run.
void open_standard_streams();
// Throws run_error when something written to standard output could not be written (a closed
// pipe, a full disk), or when the launcher of a process has gone (layer::launcher_gone). Every
// process calls it.
void check_standard_output();

}  // namespace io_m
