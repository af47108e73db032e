// Cost of the outputs between snapshots against the step they follow, per mesh point: the Courant
// diagnostics of a step with the columns of a progress line, one row of the history file, and one
// frame of three slices (x, y and z planes through the middle, the eight fields), beside one whole
// time step of the same state. Ratios measured in one process, alternately, so that other programs
// on the machine disturb both alike:
//
//   bench_outputs --benchmark_counters_tabular=true --benchmark_repetitions=5
//                 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// A history row every step and three slices every 10 steps cost (row + frame / 10) / step of a step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "bench_state.hpp"
#include "time/courant.hpp"
#include "mesh/grid.hpp"
#include "output/history.hpp"
#include "output/io.hpp"
#include "rhs/mhd.hpp"
#include "output/slices.hpp"
#include "ops/stagger.hpp"
#include "time/timestep.hpp"

namespace {

int ready = 0;

// The benchmarks' smooth state in a unit box of m^3 points, in a directory of its own for the files.
void setup(int m) {
  if (ready == m) return;
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/bench_outputs-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (::chdir(dir.c_str()) != 0) std::abort();
  }
  std::ostringstream io;
  io << "&io iread=0 nhist=1 tslice=1e-3 xslice=" << m / 2 << " yslice=" << m / 2 << " zslice=" << m / 2
     << " /\n&timestp dt=1e-4 /\n";
  bench::smooth_box(m, io.str(), [] {
    stagger_m::init_stagger(grid_m::dx, grid_m::dy, grid_m::dz);
    mhd_m::init_mhd();
    io_m::init_io();
    time_m::init_timestep();
  });
  io_m::nprint = 1000000;  // no progress line
  history::init_history();
  slices::init_slices();
  ready = m;
}

template <class Body>
void run(benchmark::State& state, Body&& body) {
  const int m = int(state.range(0));
  setup(m);
  bench::timed(state, m, body);
}

// One time step: three right-hand sides, the Courant diagnostics and the updates (t reset, so
// that every step starts alike).
void step(benchmark::State& state) {
  run(state, [] {
    time_m::timestep();
    grid_m::t = 0;
  });
}
// The Courant diagnostics of one step with the columns of a progress line: the maxima and the
// exact sums over the box (no line written).
void courant_row(benchmark::State& state) {
  run(state, [] { benchmark::DoNotOptimize(time_m::courant_reductions(true)); });
}
// One row of the history: the reductions and the line written.
void history_row(benchmark::State& state) {
  run(state, [] {
    ++io_m::it;  // due at every step (nhist = 1)
    history::record_step(0);
  });
}
// One frame of the three slices, written to their files (the time of its own, which the steps
// of the other benchmarks, interleaved, do not set back).
void slice_frame(benchmark::State& state) {
  run(state, [] {
    static double t = 0;
    t += double(io_m::tslice);
    grid_m::t = float(t);
    slices::record_step(0);
  });
}

}  // namespace

#define MESHES ArgNames({"m", "threads"})->Args({128, 1})->Args({128, 7})->Unit(benchmark::kMillisecond)
BENCHMARK(step)->MESHES;
BENCHMARK(courant_row)->MESHES;
BENCHMARK(history_row)->MESHES;
BENCHMARK(slice_frame)->MESHES->Iterations(20);  // 1.5 MB a frame: the files stay small
BENCHMARK_MAIN();
