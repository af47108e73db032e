// The initial state built by init_values: the uniform gas, the three-mode magnetic field with its
// rounding, the range lines and snapshot 1; and the restart branch.
#include <gtest/gtest.h>

#include <omp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ops/stagger.hpp"
#include "layer/layer.hpp"
#include "output/snapshot.hpp"
#include "output/state_check.hpp"
#include "base/format.hpp"
#include "rhs/initial_state.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "arith/mathfn.hpp"
#include "rhs/mhd.hpp"
#include "testing.hpp"
#include "time/timestep.hpp"

namespace fs = std::filesystem;
using testing_support::input_text;
using testing_support::QuietStdout;
using testing_support::InTempDir;
using testing_support::TempDir;

namespace {

// Start-up up to the first step on `input`, the state chosen as the driver chooses it (snapshot
// iread, or the initial state written as snapshot 1); returns what that choice printed.
std::string start(const std::string& input) {
  testing_support::setup_grid(input);
  grid_m::t = 0;  // as at program start, before init_io derives tnext from it
  {
    QuietStdout quiet;
    mhd_m::init_mhd();
    io_m::init_io();
    time_m::init_timestep();
  }
  testing::internal::CaptureStdout();
  const InitialModel model = init_values();
  const bool isothermal = mhd_m::isothermal();
  if (io_m::iread != 0) {
    read_snapshot(isothermal);
  } else {
    initial_state(model, mhd_m::gamma);
    check_starting_state("init_values: the initial state", isothermal);
    io_m::iwrite = 1;
    write_snapshot(isothermal);
  }
  return testing::internal::GetCapturedStdout();
}

std::vector<std::uint32_t> bits(const Field& f) {
  std::vector<std::uint32_t> b(f.size());
  std::memcpy(b.data(), f.data(), f.size() * 4);
  return b;
}

float max_abs(const Field& f) {
  float m = 0;
  for (std::size_t n = 0; n < f.size(); ++n) m = std::max(m, std::fabs(f[n]));
  return m;
}

class InitialState : public ::testing::Test {
 protected:
  InTempDir here;
};

TEST_F(InitialState, DefaultsOn32Cube) {
  const std::string out = start(input_text(32, 32, 32));
  using namespace grid_m;
  for (std::size_t n = 0; n < rho.size(); ++n) {
    ASSERT_EQ(rho[n], 1.0f) << n;
    ASSERT_EQ(e[n], 0.15f) << n;
    ASSERT_EQ(px[n], 0.0f) << n;
    ASSERT_EQ(py[n], 0.0f) << n;
    ASSERT_EQ(pz[n], 0.0f) << n;
  }
  // Against the closed form kv amp b0 (cos KZ - sin KZ - sin KY - cos KY) and its cyclic twins,
  // K = 2 pi kv; the faces lie half a cell below the centres only along each component's own axis,
  // on which it does not depend.
  const double kv[3] = {1, 4, 16}, amp[3] = {1, 0.13, 0.0169};
  auto mode_sum = [&](double a, double b) {  // a: coordinate under sin(-K a) + cos(K a), b: under the rest
    double s = 0;
    for (int n = 0; n < 3; ++n) {
      const double K = 2 * M_PI * kv[n];
      s += kv[n] * amp[n] * (std::cos(K * a) - std::sin(K * a) - std::sin(K * b) - std::cos(K * b));
    }
    return s;
  };
  double worst = 0;
  for (int k = 0; k < 32; ++k)
    for (int j = 0; j < 32; ++j)
      for (int i = 0; i < 32; ++i) {
        worst = std::max(worst, std::fabs(bx.at(i, j, k) - mode_sum(z[k], y[j])));
        worst = std::max(worst, std::fabs(by.at(i, j, k) - mode_sum(x[i], z[k])));
        worst = std::max(worst, std::fabs(bz.at(i, j, k) - mode_sum(y[j], x[i])));
      }
  EXPECT_LT(worst, 2e-5);

  // Zero discrete divergence: each component is constant along its own axis.
  Field dbx(32, 32, 32), dby(32, 32, 32), dbz(32, 32, 32);
  ddxup(bx, dbx);
  ddyup(by, dby);
  ddzup(bz, dbz);
  double div = 0;
  for (std::size_t n = 0; n < dbx.size(); ++n)
    div = std::max(div, std::fabs(double(dbx[n]) + double(dby[n]) + double(dbz[n])));
  // Against derivatives of order K |B| ~ 2 pi 16 x 4.5.
  EXPECT_LE(div, 1e-6 * 2 * M_PI * 16 * double(max_abs(bx)));

  // The five range lines, then snapshot 1 at t = 0.
  const std::string want = std::string(" maxval(rho),minval(rho) : 1 1\n") +
                           " maxval(e),minval(e)     : 0.15 0.15\n" +
                           " maxval(bx),minval(bx)   : " + text::real(layer::fmaxval(bx)) + " " + text::real(layer::fminval(bx)) +
                           "\n maxval(by),minval(by)   : " + text::real(layer::fmaxval(by)) + " " +
                           text::real(layer::fminval(by)) + "\n maxval(bz),minval(bz)   : " + text::real(layer::fmaxval(bz)) +
                           " " + text::real(layer::fminval(bz)) + "\n";
  EXPECT_EQ(out.substr(out.size() - want.size() - 53), want + " write_snapshot:    1 time = 0.000000   snapshot.dat\n")
      << out;
  EXPECT_GT(layer::fmaxval(bx), 4.0f);
  EXPECT_EQ(io_m::iwrite, 2);
  EXPECT_EQ(io_m::tnext, 0.1f);
  EXPECT_EQ(fs::file_size("time.dat"), 12u);
  EXPECT_EQ(fs::file_size("snapshot.dat"), 8u * 4 * 32 * 32 * 32);

  // The same bits with one thread.
  std::array<std::vector<std::uint32_t>, 3> many = {bits(bx), bits(by), bits(bz)};
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  start(input_text(32, 32, 32));
  omp_set_num_threads(threads);
  EXPECT_EQ(bits(bx), many[0]);
  EXPECT_EQ(bits(by), many[1]);
  EXPECT_EQ(bits(bz), many[2]);
}

TEST_F(InitialState, SingleModePointValues) {
  // One mode of kv = 1 on an 8^3 unit box: y(2) = z(2) = 0.25.
  const std::string input = "&grid mx=8 my=8 mz=8 /\n&mhd /\n&io iread=0 /\n&timestp /\n&init b0=1.5 /\n"
                            "&init_model amp=1., 0., 0. kv=1. /\n";
  start(input);
  using grid_m::bx, grid_m::by, grid_m::bz;
  for (int i : {0, 3, 7}) {
    // At X = Y = Z = 0: (0 + (0 - 1) + 1) b0 = 0.
    EXPECT_EQ(bx.at(i, 0, 0), 0.0f);
    EXPECT_EQ(by.at(0, i, 0), 0.0f);
    EXPECT_EQ(bz.at(0, 0, i), 0.0f);
    // bx at Y = 0.25, Z = 0: (0 + (-1 - 0) + 1) b0, zero to rounding; at Y = 0, Z = 0.25: -2 b0.
    EXPECT_NEAR(bx.at(i, 2, 0), 0.0f, 1e-6);
    EXPECT_NEAR(bx.at(i, 0, 2), -3.0f, 1e-6);
    // The cyclic twins: by at X = 0.25, Z = 0 and bz at Y = 0.25, X = 0.
    EXPECT_NEAR(by.at(2, i, 0), -3.0f, 1e-6);
    EXPECT_NEAR(by.at(0, i, 2), 0.0f, 1e-6);
    EXPECT_NEAR(bz.at(0, 2, i), -3.0f, 1e-6);
    EXPECT_NEAR(bz.at(2, 0, i), 0.0f, 1e-6);
  }
}

// The exact rounding: K = 2 (pi kv) with pi kv rounded to float32, each product inside sin and cos
// rounded to float32 and the functions taken in double, ((kv amp) bracket) b0 + old value stored
// as float32 after every mode; then the shift to the faces. Wave numbers that are not whole and a
// box that is not a cube make every rounding count.
TEST_F(InitialState, ModesRoundExactlyAsSpelledOut) {
  const std::string input =
      "&grid mx=12 my=10 mz=6 sx=1.3 sy=0.7 sz=2.1 /\n&mhd gamma=1.4 /\n&io iread=0 /\n&timestp /\n"
      "&init b0=1.7 beta=0.3 /\n&init_model amp=0.9, 0.21, 0.05 kv=1.1, 3.3, 7.7 /\n";
  start(input);
  using namespace grid_m;
  const float kv[3] = {1.1f, 3.3f, 7.7f}, amp[3] = {0.9f, 0.21f, 0.05f}, b0 = 1.7f;
  Field ox(mx, my, mz), oy(mx, my, mz), oz(mx, my, mz), shifted(mx, my, mz);
  for (int i = 0; i < mx; ++i)
    for (int j = 0; j < my; ++j)
      for (int k = 0; k < mz; ++k)
        for (int n = 0; n < 3; ++n) {
          const float K = 2.0f * float(double(3.1415927f) * double(kv[n]));
          auto s = [&](float c) { return mathfn::sin(float(double(-K) * double(c))); };
          auto co = [&](float c) { return mathfn::cos(float(double(K) * double(c))); };
          const double w = double(kv[n]) * double(amp[n]);
          const float X = x[i], Y = y[j], Z = z[k];
          ox.at(i, j, k) = float((w * (s(Z) + ((s(Y) - co(Y)) + co(Z)))) * double(b0) + double(ox.at(i, j, k)));
          oy.at(i, j, k) = float((w * (s(X) + ((s(Z) - co(Z)) + co(X)))) * double(b0) + double(oy.at(i, j, k)));
          oz.at(i, j, k) = float((w * (s(Y) + ((s(X) - co(X)) + co(Y)))) * double(b0) + double(oz.at(i, j, k)));
        }
  xdn(ox, shifted);
  EXPECT_EQ(bits(bx), bits(shifted));
  ydn(oy, shifted);
  EXPECT_EQ(bits(by), bits(shifted));
  zdn(oz, shifted);
  EXPECT_EQ(bits(bz), bits(shifted));
  EXPECT_EQ(e[5], float(double(0.3f) / (double(1.4f) - 1.0)));
}

TEST_F(InitialState, NoAmplitudeOrNoB0GivesAZeroField) {
  for (const char* init : {"&init /\n&init_model amp = 0., 0., 0. /\n", "&init b0 = 0. /\n&init_model /\n"}) {
    start(std::string("&grid mx=8 my=6 mz=4 /\n&mhd /\n&io iread=0 /\n&timestp /\n") + init);
    EXPECT_EQ(max_abs(grid_m::bx), 0.0f) << init;
    EXPECT_EQ(max_abs(grid_m::by), 0.0f) << init;
    EXPECT_EQ(max_abs(grid_m::bz), 0.0f) << init;
    EXPECT_EQ(grid_m::e[0], 0.15f) << init;
  }
}

// With iread != 0 the groups are still read and echoed, then snapshot iread is loaded; no range
// lines, no snapshot written.
TEST_F(InitialState, RestartLoadsTheSnapshotInstead) {
  start(input_text(4, 4, 4, "iread=0 tsnap=0.25"));
  for (int s = 2; s <= 3; ++s) {
    grid_m::rho.fill(float(s));
    grid_m::t = 0.25f * float(s - 1);
    QuietStdout quiet;
    write_snapshot(mhd_m::isothermal());
  }
  const std::string snap = here.dir().read("snapshot.dat"), times = here.dir().read("time.dat");
  const std::string out = start(input_text(4, 4, 4, "iread=3 tsnap=0.25"));
  EXPECT_NE(out.find("&init\n"), std::string::npos);
  EXPECT_NE(out.find("&init_model\n"), std::string::npos);
  EXPECT_EQ(out.find("maxval"), std::string::npos);
  EXPECT_EQ(out.find("write_snapshot"), std::string::npos);
  EXPECT_NE(out.find(" read_snapshot:    3 time = 0.500000   snapshot.dat\n"), std::string::npos) << out;
  EXPECT_EQ(grid_m::rho[17], 3.0f);
  EXPECT_EQ(grid_m::t, 0.5f);
  EXPECT_EQ(io_m::iwrite, 4);
  EXPECT_EQ(here.dir().read("snapshot.dat"), snap);
  EXPECT_EQ(here.dir().read("time.dat"), times);
}

}  // namespace
