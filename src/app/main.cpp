// The solver: start-up, the time loop with a snapshot check after every step, and the cost line.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "app/cli.hpp"
#include "app/early_stop.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "force/force.hpp"
#include "rhs/initial_state.hpp"
#include "mesh/grid.hpp"
#include "output/history.hpp"
#include "output/clock.hpp"
#include "output/io.hpp"
#include "output/streams.hpp"
#include "layer/layer.hpp"
#include "rhs/mhd.hpp"
#include "params/params.hpp"
#include "app/rundir.hpp"
#include "output/slices.hpp"
#include "output/snapshot.hpp"
#include "ops/stagger.hpp"
#include "output/state_check.hpp"
#include "time/timestep.hpp"

namespace {

// The records of a step beside the snapshots: the history row and the slice frames when due. With
// `snapshot` (its number, 0 for none) they belong to the snapshot of the step's state, and are on
// disk before it counts.
void record_step(int snapshot) {
  history::record_step(snapshot);
  slices::record_step(snapshot);
}

// Snapshot iread of the run directory, or the initial state written as snapshot 1; then the
// record files, continued at the restart time or made anew with snapshot 1.
void start_state() {
  const InitialModel model = init_values();
  const bool isothermal = mhd_m::isothermal();
  if (io_m::iread != 0) {
    read_snapshot(isothermal);
    history::init_history();
    slices::init_slices();
    return;
  }
  check_fresh_directory();
  initial_state(model, mhd_m::gamma);
  check_starting_state("init_values: the initial state (groups init, init_model and gamma in group mhd)", isothermal);
  const HeldSnapshots earlier = held_snapshots(1);
  io_m::iwrite = 1;
  write_snapshot(isothermal, [](int s) {
    history::init_history();
    slices::init_slices();
    record_step(s);
  });
  warn_overwritten_run(earlier);
}

// The end of a run stopped before its end time (a signal, the wall-clock limit), at a safe point:
// the state is written as a final snapshot if asked and not on disk already, and one line says
// what to restart from.
int stop_early(int why) {
  using namespace grid_m;
  SavedState last = saved_state();
  const bool final = io_m::stopsnap == 1 && last.step != io_m::it;
  // The final snapshot's row, so that a restart from it continues the history.
  if (final) last = {write_final_snapshot(mhd_m::isothermal(), record_step), t, io_m::it, false};
  history::end_history();
  slices::end_slices();
  remove_stale_grid_temp();
  deallocate_arrays();
  std::cout << std::flush;
  if (layer::master)
    std::fprintf(stderr, "%s\n", early_stop::message(why, io_m::it, t, last.number, last.t, final).c_str());
  io_m::check_standard_output();
  release_run_directory();
  layer::end_mpi();
  return early_stop::status;
}

// The cost of the time loop to four significant digits, from a clock of double resolution, with
// what it is made of: the cost line rounds it to two decimals.
std::string time_loop_line(double seconds, double zones) {
  const double cost = seconds * 1000000.0 / zones;
  const int digits = cost > 0 && std::isfinite(cost) ? std::clamp(3 - int(std::floor(std::log10(cost))), 0, 12) : 4;
  const int threads = omp_get_max_threads();
  std::string on = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
  if (layer::mpi_size > 1) on = std::to_string(layer::mpi_size) + " processes of " + on;
  char line[256];
  std::snprintf(line, sizeof line, "time loop: %.*f musec of wall-clock time per zone update (%d %s of %s points in %.6f s, %s)\n",
                digits, cost, io_m::it, io_m::it == 1 ? "step" : "steps", mesh_text(grid_m::mx, grid_m::my, grid_m::mz).c_str(),
                seconds, on.c_str());
  return line;
}

int run() {
  using namespace grid_m;
  io_m::open_standard_streams();
  params::open_file("input.txt");
  layer::init_mpi();
  early_stop::catch_signals();
  // Before anything is written in the directory, and held to the end.
  lock_run_directory();
  force::read_force();
  init_grid(mhd_m::work_fields_needed() + initial_state_work_fields + force::fields_needed(),
            mhd_m::work_planes_needed);
  stagger_m::init_stagger(dx, dy, dz);
  mhd_m::init_mhd();
  io_m::init_io();
  time_m::init_timestep();
  force::init_force();
  // A progress that cannot be written stops the run before its first snapshot.
  io_m::check_standard_output();
  start_state();
  io_m::check_standard_output();
  if (const int why = early_stop::reason()) return stop_early(why);

  const float w0 = wallclock();
  const auto c0 = std::chrono::steady_clock::now();
  // Half a step of slack beyond tend; the sum is not rounded to float32, and a NaN ends the loop.
  while (double(t) < double(tend) + 0.5 * double(dt)) {
    time_m::timestep();
    if (!write_snapshot(mhd_m::isothermal(), record_step)) record_step(0);
    io_m::check_standard_output();
    if (const int why = early_stop::reason()) return stop_early(why);
  }
  const float w1 = wallclock();
  const std::chrono::duration<double> loop = std::chrono::steady_clock::now() - c0;
  history::end_history();
  slices::end_slices();
  remove_stale_grid_temp();
  deallocate_arrays();
  if (layer::master) {
    // A run of no step (a restart at its end time) has no cost per zone update to give.
    if (io_m::it == 0) {
      std::cout << "done: no step, no cost per zone update\n" << std::flush;
    } else {
      const double zones = double(io_m::it) * double(mx) * double(my) * double(mz);
      const float cost = float((double(w1) - double(w0)) * 1000000.0 / zones);
      std::cout << time_loop_line(loop.count(), zones);
      std::cout << "done:" << text::fixed(cost, 5, 2) << " CPU-musec/zone-update\n" << std::flush;
    }
    // The time of each section of the right-hand side, on request (MHD_PROFILE), beside the output.
    if (mhd_m::profiling_sections()) std::cerr << mhd_m::section_profile() << std::flush;
  }
  io_m::check_standard_output();
  warn_snapshots_left_behind();
  release_run_directory();
  layer::end_mpi();
  return 0;
}

constexpr const char* about =
    "Evolves compressible, viscous, resistive MHD in a periodic box. Run it without arguments in a\n"
    "case directory: it reads its parameters from \"input.txt\" there, prints the progress table on\n"
    "stdout, and writes the snapshots to \"snapshot.dat\", \"time.dat\" and \"grid.nml\" beside it\n"
    "(a restart reads them back). Threads: OMP_NUM_THREADS. Errors: one line on stderr, status 1.\n"
    "SIGTERM, SIGINT, SIGUSR1 or walltime in group io: stop after the current step, status 3.\n";

}  // namespace

int main(int argc, char** argv) {
  // Output into a closed pipe fails like any other write (and ends the run with its message)
  // instead of killing the process half-way through a snapshot.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) makes the write that passes it fail with "File too large", and
  // the snapshot is rolled back, instead of the kernel ending the process inside the snapshot.
  std::signal(SIGXFSZ, SIG_IGN);
  if (const int status = cli::handle_arguments(argc, argv, "mhd", about); status >= 0) return status;
  try {
    return run();
  } catch (const run_error& e) {
    std::cout << std::flush;
    release_run_directory();
    return layer::stop(e.what());
  } catch (const std::bad_alloc&) {
    std::cout << std::flush;
    release_run_directory();
    return layer::stop("out of memory");
  } catch (const std::exception& e) {
    std::cout << std::flush;
    release_run_directory();
    return layer::stop(std::string("mhd: ") + e.what());
  }
  return 0;
}
