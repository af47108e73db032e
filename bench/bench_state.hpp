#pragma once
// The state the benchmarks of whole passes run on: a unit box of m^3 points with the default
// physics and a smooth state with flow and field; and their timing loop.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>

#include "mesh/grid.hpp"
#include "params/params.hpp"

namespace bench {

// Reads groups grid and mhd (and `more`, further groups of input.txt), runs init_grid and then
// `start` (the other start-up routines the benchmark needs) with their echoes silenced, and fills
// the fields.
template <class Start>
void smooth_box(int m, const std::string& more, Start&& start) {
  if (grid_m::rho.allocated()) grid_m::deallocate_arrays();
  std::ostringstream input;
  input << "&grid mx=" << m << " my=" << m << " mz=" << m << " /\n&mhd /\n" << more;
  params::open_text("input.txt", input.str());
  std::streambuf* out = std::cout.rdbuf(nullptr);
  grid_m::init_grid(0);
  start();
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

// `body` once per iteration on state.range(1) threads (0: all), and the counters: the threads and
// ns/zone, the wall time of one body divided by the m^3 mesh points.
template <class Body>
void timed(benchmark::State& state, int m, Body&& body) {
  const int threads = state.range(1) == 0 ? omp_get_num_procs() : int(state.range(1));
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

}  // namespace bench
