// Cost of one evaluation of the MHD right-hand side, per mesh point, on one thread and on all.
//
//   bench_pde --benchmark_counters_tabular=true --benchmark_repetitions=5
//             --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// pde is the form the solver runs, pde_plain the plain form of the same arithmetic, pde_float32 the
// solver's form in the float32 arithmetic (arithmetic = 'float32'), pde_float32_halves the same with
// the eight-lane exp and ln in two halves of four doubles where the processor would take one 512-bit
// register for them (the form of a processor without AVX-512). Arguments: mesh
// points per direction, threads (0 = all). The counter ns/zone is the wall time of one pde call
// divided by the number of mesh points. On a shared host compare the "min" rows, which the other
// programs on the machine disturb least.
#include <benchmark/benchmark.h>

#include "bench_state.hpp"
#include "mesh/grid.hpp"
#include "arith/mathfn.hpp"
#include "rhs/mhd.hpp"

namespace {

// The benchmarks' smooth state in a unit box of m^3 points.
void setup(int m) {
  bench::smooth_box(m, "", [] { mhd_m::init_mhd(); });
}

void run(benchmark::State& state, bool plain, int arithmetic = mhd_m::exact) {
  const int m = int(state.range(0));
  setup(m);
  mhd_m::arithmetic = arithmetic;
  mhd_m::set_plain_kernels(plain);
  bench::timed(state, m, [] { mhd_m::pde(); });
  mhd_m::set_plain_kernels(false);
}

// The right-hand side as it runs: operators evaluated row by row inside the passes of the formulas.
void pde(benchmark::State& state) { run(state, false); }
// Its plain form: every operator result a whole work field, then one pass per formula.
void pde_plain(benchmark::State& state) { run(state, true); }
// The solver's form in the float32 arithmetic.
void pde_float32(benchmark::State& state) { run(state, false, mhd_m::float32); }
void pde_float32_halves(benchmark::State& state) {
  if (!mathfn::wide_available()) return state.SkipWithError("no AVX-512 on this processor");
  mathfn::wide = false;
  run(state, false, mhd_m::float32);
  mathfn::wide = true;
}

}  // namespace

static double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define MESHES                                                                                \
  ArgNames({"m", "threads"})->Args({64, 1})->Args({64, 7})->Args({64, 0})->Args({128, 1})->Args({128, 7})->Args({128, 0}) \
      ->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", least)
BENCHMARK(pde)->MESHES;
BENCHMARK(pde_plain)->MESHES;
BENCHMARK(pde_float32)->MESHES;
BENCHMARK(pde_float32_halves)->MESHES;

BENCHMARK_MAIN();
