// The diagnostics' reductions through the formula evaluator (the Courant numbers with the columns
// of a progress line, the history row): the fused form against its plain twin, on one thread and on
// several, on meshes of every kind the row buffers, the z blocks and the one-point rules meet.
#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "mesh/grid.hpp"
#include "output/history.hpp"
#include "rhs/mhd.hpp"
#include "test_pde_support.hpp"
#include "time/courant.hpp"

namespace {

// A state whose every field differs from point to point, with a few values that are not finite
// and zeros of both signs among them when `special` is set (the extrema pass them over, the sums
// count them).
void varied_state(unsigned seed, bool special) {
  using namespace grid_m;
  pde_test::SmoothRandom smooth(seed);
  smooth(rho, 1.0, 0.4);
  smooth(e, 1.5, 0.5);
  for (Field* f : {&px, &py, &pz, &bx, &by, &bz}) smooth(*f, 0.0, 1.0);
  for (Field* f : {&u, &ca, &nu, &eta}) smooth(*f, 1.0, 0.5);
  smooth.noise(drdt);
  smooth.noise(dedt);
  if (!special) return;
  std::mt19937 rng(seed);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                       1e-40f};
  for (Field* f : {&rho, &e, &px, &bx, &by, &bz, &u, &nu, &drdt})
    for (float v : odd) (*f)[rng() % f->size()] = v;
}

// The bits of every reduction: the eight Courant values and the history row as the file holds it.
std::string reductions() {
  const time_m::CourantReductions c = time_m::courant_reductions(true);
  std::ostringstream s;
  s << std::hex;
  for (float v : {c.signal, c.nu, c.eta, c.rho_rate, c.e_rate, c.uu, c.umax, c.bmag}) s << std::bit_cast<std::uint32_t>(v) << ' ';
  return s.str() + history::format_row(history::measure(1));
}

}  // namespace

TEST(Diagnostics, FusedReductionsHaveTheBitsOfThePlainOnesOnAnyThreads) {
  struct Mesh {
    int mx, my, mz;
  } meshes[] = {
      {16, 16, 16},  // on the calling thread
      {40, 36, 32},  // beyond parallel_points: planes in parallel
      {24, 20, 1},   // one point along z
      {12, 1, 10},   // along y
      {1, 8, 8},     // along x
      {7, 5, 3},     // fewer planes than a group of four, rows shorter than a vector
      {300, 6, 5},   // rows longer than a piece
  };
  const int threads = omp_get_max_threads();
  for (const Mesh& m : meshes)
    for (bool special : {false, true})
      for (float gamma : {5.0f / 3.0f, 1.0f}) {
        SCOPED_TRACE(std::to_string(m.mx) + "x" + std::to_string(m.my) + "x" + std::to_string(m.mz) +
                     (special ? " with values that are not finite" : "") + (gamma == 1.0f ? ", isothermal" : ""));
        pde_test::setup_pde(m.mx, m.my, m.mz);
        mhd_m::gamma = gamma;
        varied_state(unsigned(m.mx * 7919 + m.my * 31 + m.mz), special);
        omp_set_num_threads(1);
        const std::string oracle = [] {
          mhd_m::set_plain_kernels(true);
          const std::string r = reductions();
          mhd_m::set_plain_kernels(false);
          return r;
        }();
        EXPECT_EQ(reductions(), oracle) << "fused, one thread";
        omp_set_num_threads(4);
        EXPECT_EQ(reductions(), oracle) << "fused, four threads";
        mhd_m::set_plain_kernels(true);
        EXPECT_EQ(reductions(), oracle) << "plain, four threads";
        mhd_m::set_plain_kernels(false);
        omp_set_num_threads(threads);
      }
}
