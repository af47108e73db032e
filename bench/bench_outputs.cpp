// Cost of the outputs between snapshots against the step they follow, per mesh point: one row of
// the history file, and one frame of three slices (x, y and z planes through the middle, the eight
// fields), beside one whole time step of the same state. Ratios measured in one process,
// alternately, so that other programs on the machine disturb both alike:
//
//   bench_outputs --benchmark_counters_tabular=true --benchmark_repetitions=5
//                 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// A history row every step and three slices every 10 steps cost (row + frame / 10) / step of a step.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "courant.hpp"
#include "grid.hpp"
#include "history.hpp"
#include "io.hpp"
#include "mhd.hpp"
#include "params/params.hpp"
#include "slices.hpp"
#include "stagger.hpp"
#include "timestep.hpp"

namespace {

int ready = 0;

// A unit box of m^3 points with the default physics and a smooth state with flow and field, in a
// directory of its own for the files.
void setup(int m) {
  if (ready == m) return;
  if (grid_m::rho.allocated()) grid_m::deallocate_arrays();
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/bench_outputs-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (::chdir(dir.c_str()) != 0) std::abort();
  }
  std::ostringstream input;
  input << "&grid mx=" << m << " my=" << m << " mz=" << m << " /\n&mhd /\n&io iread=0 nhist=1 tslice=1e-3 xslice="
        << m / 2 << " yslice=" << m / 2 << " zslice=" << m / 2 << " /\n&timestp dt=1e-4 /\n";
  params::open_text("input.txt", input.str());
  std::streambuf* out = std::cout.rdbuf(nullptr);  // the echoes of the start-up routines
  grid_m::init_grid(0);
  stagger_m::init_stagger(grid_m::dx, grid_m::dy, grid_m::dz);
  mhd_m::init_mhd();
  io_m::init_io();
  time_m::init_timestep();
  std::cout.rdbuf(out);
  const double k = 2 * 3.14159265358979323846 / m;
  for (int z = 0; z < m; ++z)
    for (int y = 0; y < m; ++y)
      for (int x = 0; x < m; ++x) {
        const std::size_t n = grid_m::rho.index(x, y, z);
        grid_m::rho[n] = float(1 + 0.1 * std::sin(k * x + 2 * k * y) * std::cos(k * z));
        grid_m::e[n] = float(2 + 0.3 * std::cos(k * y - k * z));
        grid_m::px[n] = float(0.2 * std::sin(k * y + 0.3));
        grid_m::py[n] = float(0.2 * std::sin(k * z + 1.1));
        grid_m::pz[n] = float(0.2 * std::sin(k * x + 2.3));
        grid_m::bx[n] = float(0.3 * std::cos(k * z));
        grid_m::by[n] = float(0.3 * std::cos(k * x));
        grid_m::bz[n] = float(0.3 * std::cos(k * y));
      }
  io_m::nprint = 1000000;  // no progress line
  history::init_history();
  slices::init_slices();
  ready = m;
}

template <class Body>
void run(benchmark::State& state, Body&& body) {
  const int m = int(state.range(0));
  const int threads = state.range(1) == 0 ? omp_get_num_procs() : int(state.range(1));
  setup(m);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    body();
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(saved);
  const double zones = double(m) * m * m;
  state.counters["threads"] = threads;
  state.counters["ns/zone"] =
      benchmark::Counter(zones * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One time step: three right-hand sides, the Courant diagnostics and the updates (t reset, so
// that every step starts alike).
void step(benchmark::State& state) {
  run(state, [] {
    time_m::timestep();
    grid_m::t = 0;
  });
}
// One row of the history: the reductions and the line written.
void history_row(benchmark::State& state) {
  run(state, [] {
    ++io_m::it;  // due at every step (nhist = 1)
    history::record_step();
  });
}
// One frame of the three slices, written to their files.
void slice_frame(benchmark::State& state) {
  run(state, [] {
    grid_m::t = float(double(grid_m::t) + double(io_m::tslice));
    slices::record_step();
  });
}

}  // namespace

#define MESHES ArgNames({"m", "threads"})->Args({128, 1})->Args({128, 7})->Unit(benchmark::kMillisecond)
BENCHMARK(step)->MESHES;
BENCHMARK(history_row)->MESHES;
BENCHMARK(slice_frame)->MESHES->Iterations(20);  // 1.5 MB a frame: the files stay small
BENCHMARK_MAIN();
