// Cost of one evaluation of the MHD right-hand side, per mesh point, on one thread and on all.
//
//   bench_pde --benchmark_counters_tabular=true --benchmark_repetitions=5
//             --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// pde is the form the solver runs, pde_plain the plain form of the same arithmetic, pde_float32 the
// solver's form in the float32 arithmetic (arithmetic = 'float32'). Arguments: mesh
// points per direction, threads (0 = all). The counter ns/zone is the wall time of one pde call
// divided by the number of mesh points. On a shared host compare the "min" rows, which the other
// programs on the machine disturb least.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <iostream>
#include <sstream>

#include "grid.hpp"
#include "mhd.hpp"
#include "params/params.hpp"

namespace {

// A unit box of m^3 points with the default physics and a smooth state with flow and field.
void setup(int m) {
  if (grid_m::rho.allocated()) grid_m::deallocate_arrays();
  std::ostringstream input;
  input << "&grid mx=" << m << " my=" << m << " mz=" << m << " /\n&mhd /\n";
  params::open_text("input.txt", input.str());
  std::streambuf* out = std::cout.rdbuf(nullptr);  // the echoes of the start-up routines
  grid_m::init_grid(0);
  mhd_m::init_mhd();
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
}

void run(benchmark::State& state, bool plain, int arithmetic = mhd_m::exact) {
  const int m = int(state.range(0));
  const int threads = state.range(1) == 0 ? omp_get_num_procs() : int(state.range(1));
  setup(m);
  mhd_m::arithmetic = arithmetic;
  mhd_m::set_plain_kernels(plain);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    mhd_m::pde();
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(saved);
  const double zones = double(m) * m * m;
  state.counters["threads"] = threads;
  state.counters["ns/zone"] =
      benchmark::Counter(zones * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  mhd_m::set_plain_kernels(false);
}

// The right-hand side as it runs: operators evaluated row by row inside the passes of the formulas.
void pde(benchmark::State& state) { run(state, false); }
// Its plain form: every operator result a whole work field, then one pass per formula.
void pde_plain(benchmark::State& state) { run(state, true); }
// The solver's form in the float32 arithmetic.
void pde_float32(benchmark::State& state) { run(state, false, mhd_m::float32); }

}  // namespace

static double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define MESHES                                                                                \
  ArgNames({"m", "threads"})->Args({64, 1})->Args({64, 7})->Args({64, 0})->Args({128, 1})->Args({128, 7})->Args({128, 0}) \
      ->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", least)
BENCHMARK(pde)->MESHES;
BENCHMARK(pde_plain)->MESHES;
BENCHMARK(pde_float32)->MESHES;

BENCHMARK_MAIN();
