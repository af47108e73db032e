// The Courant diagnostics: stability numbers, the new time step, the remaining-time estimate and
// the progress table, with the fields set by hand.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ops/stagger.hpp"
#include "layer/layer.hpp"
#include "output/snapshot.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "output/clock.hpp"
#include "output/io.hpp"
#include "testing.hpp"
#include "time/courant.hpp"
#include "time/timestep.hpp"

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();
const std::string header =
    "   it    time    dt          <------ Courant numbers ------->   Benergy    Urms   Umax  micros  remains";

// The wall clock, driven by hand: `ticks` milliseconds.
std::int32_t ticks = 0;
io_m::Ticks hand_ticks() { return {ticks, 1000, INT_MAX}; }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The five Courant numbers as printed in columns 27 to 61.
std::vector<double> printed_numbers(const std::string& line) {
  std::vector<double> v;
  for (int n = 0; n < 5; ++n) v.push_back(std::stod(line.substr(26 + 7 * n, 7)));
  return v;
}

class Courant : public ::testing::Test {
 protected:
  // An m^3 unit box, the io and timestp groups read as at start-up, and a wall clock at 0 that the
  // driver has already read once (as it does before the loop).
  void start(int m, const std::string& timestp = "", const std::string& io = "iread=0 tsnap=1 nsnap=2") {
    testing_support::setup_grid("&grid mx=" + std::to_string(m) + " my=" + std::to_string(m) +
                                " mz=" + std::to_string(m) + " /\n&io " + io + " /\n&timestp " + timestp + " /\n");
    {
      testing_support::QuietStdout quiet;
      io_m::init_io();
    }
    restart();
  }
  // The start of a run on the fields as they are: t, dt, it and the diagnostics' own state reset.
  static void restart() {
    {
      testing_support::QuietStdout quiet;
      time_m::init_timestep();
    }
    io_m::set_tick_source(hand_ticks);
    ticks = 5000;
    wallclock();
  }
  void TearDown() override { io_m::set_tick_source(io_m::system_ticks); }

  // A uniform state: speed 0.5, signal speed 1.5, nu 0.01, eta 0.005, drdt / rho = 0.12,
  // |dedt / e| = 0.18, and a unit field along each axis.
  static void uniform_state() {
    using namespace grid_m;
    u.fill(0.5f);
    ca.fill(1.5f);
    nu.fill(0.01f);
    eta.fill(0.005f);
    drdt.fill(0.12f);
    rho.fill(1.0f);
    dedt.fill(-0.36f);
    e.fill(2.0f);
    bx.fill(1.0f);
    by.fill(1.0f);
    bz.fill(1.0f);
  }

  // Runs courant and returns what it wrote.
  static std::string run_courant() {
    ::testing::internal::CaptureStdout();
    try {
      time_m::courant();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // The numbers of the current fields for the dt in force.
  static time_m::Stability numbers_now() {
    return time_m::stability_numbers(time_m::courant_reductions(false), grid_m::dt, grid_m::dx);
  }
};

}  // namespace

TEST_F(Courant, NumbersFromHandValues) {
  // Products and quotients left to right, each number rounded once; 18.6 is the float32 below the
  // nearest one, so a unit viscosity on a unit mesh with a unit step gives 3.0999997, not 3.0999999.
  EXPECT_EQ(std::nextafter(18.6f, 0.0f), 18.599998474121094f);
  time_m::CourantReductions r{2.0f, 1.0f, 0.5f, 0.1f, 0.25f, 0, 0, 0};
  time_m::Stability c = time_m::stability_numbers(r, 1.0f, 1.0f);
  EXPECT_EQ(c.cnu, 3.0999996662139893f);
  EXPECT_EQ(c.ceta, float(0.5 * double(3.0999996662139893f)));
  EXPECT_EQ(c.cu, 2.0f);
  EXPECT_EQ(c.crho, 0.2f);
  EXPECT_EQ(c.ce, 0.5f);
  // Only the x spacing enters, squared for the diffusive numbers.
  c = time_m::stability_numbers(r, 0.01f, 0.125f);
  EXPECT_EQ(c.cu, float(2.0 * double(0.01f) / 0.125));
  EXPECT_EQ(c.cnu, float(18.599998474121094 * 0.5 * double(0.01f) / 0.015625 * double(0.4f) / double(1.2f)));
  // 2 dt is a float32: beyond half the largest float it is infinite, whatever the rate.
  r.rho_rate = 1e-10f;
  EXPECT_EQ(time_m::stability_numbers(r, 3e38f, 1.0f).crho, inf_f);
}

TEST_F(Courant, LargestNumberSkipsValuesThatAreNotANumber) {
  struct Case {
    time_m::Stability c;
    float want;
  } cases[] = {
      {{0.3f, 0.2f, 0.5f, 0.1f, 0.4f}, 0.5f},
      {{0.3f, 0.2f, 0.1f, 0.1f, 0.4f}, 0.4f},
      {{nan_f, 1.0f, 2.0f, nan_f, 0.5f}, 2.0f},
      {{1.0f, nan_f, nan_f, nan_f, nan_f}, 1.0f},
      {{nan_f, nan_f, nan_f, nan_f, 3.0f}, 3.0f},
      {{0.0f, 0.0f, 0.0f, inf_f, 0.0f}, inf_f},
  };
  for (const Case& k : cases) EXPECT_EQ(time_m::largest(k.c), k.want);
  EXPECT_TRUE(std::isnan(time_m::largest({nan_f, nan_f, nan_f, nan_f, nan_f})));
}

namespace {

// The plain form of the reductions: each temporary a float32 field, then fmaxval or faver.
time_m::CourantReductions plain_reductions() {
  using namespace grid_m;
  Field tmp(mx, my, mz), x(mx, my, mz), y(mx, my, mz), z(mx, my, mz);
  auto temp = [&](auto f) -> const Field& {
    for (std::size_t n = 0; n < tmp.size(); ++n) tmp[n] = f(n);
    return tmp;
  };
  time_m::CourantReductions r;
  r.signal = layer::fmaxval(temp([&](std::size_t n) { return float(double(u[n]) + double(ca[n])); }));
  r.nu = layer::fmaxval(nu);
  r.eta = layer::fmaxval(eta);
  r.rho_rate = layer::fmaxval(temp([&](std::size_t n) { return float(std::fabs(double(drdt[n]) / double(rho[n]))); }));
  r.e_rate = layer::fmaxval(temp([&](std::size_t n) { return float(std::fabs(double(dedt[n]) / double(e[n]))); }));
  r.uu = layer::faver(temp([&](std::size_t n) { return float(double(u[n]) * double(u[n])); }));
  r.umax = layer::fmaxval(u);
  xup(bx, x);
  yup(by, y);
  zup(bz, z);
  r.bmag = layer::faver(temp([&](std::size_t n) {
    return float(std::sqrt(double(x[n]) * x[n] + double(y[n]) * y[n] + double(z[n]) * z[n]));
  }));
  return r;
}

void expect_same(const time_m::CourantReductions& a, const time_m::CourantReductions& b, bool columns,
                 const std::string& where) {
  // Bits, with every NaN alike: which operand's NaN an operation passes on (and its sign) follows
  // the compiler's choice of operand order, not the arithmetic.
  auto bits = [](float v) { return v != v ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v); };
  EXPECT_EQ(bits(a.signal), bits(b.signal)) << where;
  EXPECT_EQ(bits(a.nu), bits(b.nu)) << where;
  EXPECT_EQ(bits(a.eta), bits(b.eta)) << where;
  EXPECT_EQ(bits(a.rho_rate), bits(b.rho_rate)) << where;
  EXPECT_EQ(bits(a.e_rate), bits(b.e_rate)) << where;
  if (columns) {
    EXPECT_EQ(bits(a.uu), bits(b.uu)) << where;
    EXPECT_EQ(bits(a.umax), bits(b.umax)) << where;
    EXPECT_EQ(bits(a.bmag), bits(b.bmag)) << where;
  }
}

std::vector<Field*> inputs() {
  using namespace grid_m;
  return {&u, &ca, &nu, &eta, &drdt, &rho, &dedt, &e, &bx, &by, &bz};
}

}  // namespace

TEST_F(Courant, FusedReductionsEqualThePlainFormOnAnyThreadCount) {
  using namespace grid_m;
  const int threads = omp_get_max_threads();
  std::mt19937 rng;
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  // Enough points for the passes to run in parallel: planes shared among the threads, and meshes of
  // fewer planes than threads, whose planes the threads share in bands of rows (the last mesh is the
  // one of the signed zeros below).
  for (const auto& [mx, my, mz] : {std::array{200, 180, 1}, std::array{96, 100, 4}, std::array{40, 40, 24}}) {
    SCOPED_TRACE(testing::Message() << mx << " x " << my << " x " << mz);
    testing_support::setup_mesh(mx, my, mz);
    rng.seed(7);
    for (Field* f : inputs())
      for (std::size_t n = 0; n < f->size(); ++n) f->data()[n] = dist(rng);
    // Undefined quotients, zero divisors, a NaN and an infinity in the inputs, signed zeros.
    for (std::size_t n = 0; n < rho.size(); n += 97) rho[n] = drdt[n] = 0.0f;
    rho[1000] = 0.0f;
    for (std::size_t n = 5; n < e.size(); n += 89) e[n] = 0.0f;
    e[123] = -0.0f;
    nu[4000] = nan_f;
    eta[777] = inf_f;
    ca[31] = nan_f;
    const time_m::CourantReductions plain = plain_reductions();
    EXPECT_EQ(plain.eta, inf_f);
    EXPECT_EQ(plain.rho_rate, inf_f);  // a zero density under a non-zero rate
    for (int n : {threads, 1, 3, 7}) {
      omp_set_num_threads(n);
      expect_same(time_m::courant_reductions(true), plain, true, std::to_string(n) + " threads");
      expect_same(time_m::courant_reductions(false), plain, false, std::to_string(n) + " threads");
    }
    omp_set_num_threads(threads);
  }

  // A zero maximum is +0 when there is a +0 anywhere, wherever the -0 lies: the result does not
  // depend on the order of the visit (threads, planes, processes).
  for (Field* f : {&u, &nu, &eta}) f->fill(-1.0f);
  ca.fill(0.0f);
  for (Field* f : {&u, &ca, &nu, &eta}) {
    f->at(1, 2, 3) = -0.0f;
    f->at(5, 5, 7) = 0.0f;
  }
  const time_m::CourantReductions zeros = plain_reductions();
  EXPECT_TRUE(zeros.nu == 0 && !std::signbit(zeros.nu) && zeros.umax == 0 && !std::signbit(zeros.umax));
  u.at(5, 5, 7) = -0.0f;
  EXPECT_TRUE(std::signbit(plain_reductions().umax));
  u.at(5, 5, 7) = 0.0f;
  for (int n : {threads, 1, 3}) {
    omp_set_num_threads(n);
    expect_same(time_m::courant_reductions(true), zeros, true, "signed zeros, " + std::to_string(n) + " threads");
  }
  omp_set_num_threads(threads);

  // Many draws on a 2 x 3 x 2 mesh, where the rounding of each stored element shows in the means
  // and ties, signed zeros and values that are not a number decide the maxima.
  testing_support::setup_mesh(2, 3, 2);
  const float few[] = {-2.0f, -1.0f, -0.0f, 0.0f, 0.0f, 0.5f, 1.0f, 3.0f, nan_f, inf_f, -inf_f};
  std::uniform_int_distribution<int> pick(0, int(std::size(few)) - 1), mode(0, 1);
  for (int draw = 0; draw < 400; ++draw) {
    for (Field* f : inputs()) {
      const bool discrete = mode(rng) == 0;
      for (std::size_t n = 0; n < f->size(); ++n) f->data()[n] = discrete ? few[pick(rng)] : dist(rng);
    }
    expect_same(time_m::courant_reductions(true), plain_reductions(), true, "draw " + std::to_string(draw));
    if (HasFailure()) break;
  }
}

TEST_F(Courant, LargestNumberBecomesCdtWhicheverNumberLeads) {
  // Each of the five numbers made the largest in turn; recomputed with the new dt it is cdt.
  struct Case {
    const char* name;
    void (*lead)();
    float time_m::Stability::*number;
  } cases[] = {
      {"Cu", [] { grid_m::ca.at(3, 1, 2) = 90.0f; }, &time_m::Stability::cu},
      {"Cnu", [] { grid_m::nu.at(0, 7, 5) = 3.0f; }, &time_m::Stability::cnu},
      {"Ceta", [] { grid_m::eta.at(6, 6, 0) = 4.0f; }, &time_m::Stability::ceta},
      {"Crho", [] { grid_m::drdt.at(1, 2, 3) = -7000.0f; }, &time_m::Stability::crho},
      {"Ce", [] { grid_m::e.at(4, 4, 4) = 1e-5f; }, &time_m::Stability::ce},
  };
  for (float cdt : {0.4f, 0.7f}) {
    for (const Case& k : cases) {
      start(8, "cdt=" + std::to_string(cdt) + " dt=0.003");
      ASSERT_EQ(time_m::cdt, cdt);
      uniform_state();
      k.lead();
      const std::string out = run_courant();
      ASSERT_FALSE(out.empty());
      const time_m::Stability c = numbers_now();
      EXPECT_EQ(time_m::largest(c), c.*k.number) << k.name;
      EXPECT_NEAR(time_m::largest(c), cdt, 2e-7 * cdt) << k.name << " cdt " << cdt;
    }
  }
}

TEST_F(Courant, EntryTimeStepOnlyScalesThePrintedNumbers) {
  start(8);
  using namespace grid_m;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.5f, 1.5f);
  uniform_state();
  for (Field* f : {&u, &ca, &nu, &eta, &drdt, &dedt})
    for (std::size_t n = 0; n < f->size(); ++n) f->data()[n] *= dist(rng);
  auto first_step = [&](float entry_dt) {
    restart();
    dt = entry_dt;
    const std::vector<std::string> out = lines_of(run_courant());
    EXPECT_EQ(out.size(), 3u);
    return std::make_pair(dt, out.back());
  };
  const float dt0 = 0.05f;
  const auto [new0, line0] = first_step(dt0);
  const std::vector<double> p0 = printed_numbers(line0);
  EXPECT_GT(p0[0], 1.0);
  for (float factor : {4.0f, 3.0f, 0.37f, 100.0f}) {
    dt = dt0;
    const time_m::Stability c0 = numbers_now();
    dt = dt0 * factor;
    const time_m::Stability c1 = numbers_now();
    const auto [new1, line1] = first_step(dt0 * factor);
    if (factor == 4.0f) {
      EXPECT_EQ(new1, new0);  // a power of two scales every number exactly
    }
    EXPECT_NEAR(new1, new0, 4e-7 * new0) << factor;
    const std::vector<double> p1 = printed_numbers(line1);
    const float* n0 = &c0.cu;
    const float* n1 = &c1.cu;
    for (int n = 0; n < 5; ++n) {
      EXPECT_NEAR(n1[n], factor * n0[n], 3e-7 * factor * n0[n]) << factor << " number " << n;
      EXPECT_NEAR(p1[n], factor * n0[n], 0.005 + 1e-6 * factor * n0[n]) << factor << " number " << n;
    }
    // The rest of the line after the numbers does not depend on the entry dt.
    EXPECT_EQ(line1.substr(0, 25), line0.substr(0, 25));
    EXPECT_EQ(line1.substr(61), line0.substr(61));
  }
}

TEST_F(Courant, ExactLineLayout) {
  start(8, "dt=0.1 nprint=2");
  uniform_state();
  ticks = 6000;  // the first call, one second after the driver's reading
  const std::vector<std::string> first = lines_of(run_courant());
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "");
  EXPECT_EQ(first[1], header);
  // Benergy is half of |(1, 1, 1)|; the first line's cost and remaining time are zero.
  EXPECT_EQ(first[2], std::string("     0") + "   0.0000" + "  0.025000" + " " +
                          "   1.60" + "   0.20" + "   0.10" + "   0.02" + "   0.04" + "  " +
                          "  0.8660" + "    0.50" + "   0.50" + "   0.00" + "   0.00" + "  s");
  EXPECT_EQ(first[2].size(), 103u);
  EXPECT_EQ(header.size(), 103u);

  // A step without a line one millisecond later; two more, on 512 zones, a step number and a speed
  // too wide for their columns.
  io_m::it = 1;
  ticks = 6001;
  EXPECT_EQ(run_courant(), "");
  grid_m::u.at(2, 3, 4) = 60000.0f;
  io_m::it = 1234568;
  grid_m::t = 1.5f;
  ticks = 6003;
  const float entry_dt = grid_m::dt, cu = numbers_now().cu;
  const std::vector<std::string> second = lines_of(run_courant());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], std::string("******") + "   1.5000" + "  0.000001" + " " +
                           "*******" + "   0.05" + "   0.02" + "   0.01" + "   0.01" + "  " +
                           "  0.8660" + " 2651.65" + "*******" + "   3.91" + "   0.00" + "  s");
  // (dt cdt) / largest, in that order.
  EXPECT_EQ(grid_m::dt, float(double(entry_dt) * double(0.4f) / double(cu)));
}

TEST_F(Courant, RemainingTimeUnits) {
  // First call at t = 0, second at t = 1 of an end time 2: the remaining time equals the wall-clock
  // seconds between the two calls.
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {99, "  99.00  s"},      {100, " 100.00  s"},     {150, "   2.50  m"},  {6000, " 100.00  m"},
      {6001, "   1.67  h"},    {48 * 3600, "  48.00  h"}, {49 * 3600, "   2.04  d"},
      {20 * 86400, "  20.00  d"},
  };
  for (const Case& k : cases) {
    start(8, "nprint=1");
    uniform_state();
    ticks = 7000;
    run_courant();
    grid_m::t = 1.0f;
    io_m::it = 1;
    ticks = 7000 + std::int32_t(k.seconds * 1000);
    const std::vector<std::string> out = lines_of(run_courant());
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 103u);
    EXPECT_EQ(out[0].substr(93), k.want) << k.seconds << " s";
  }

  // Before any simulated time has passed, the elapsed time is taken as one new dt: 10 s for
  // 2 - 0 over 0.025 gives 800 s.
  start(8, "nprint=1 dt=0.1");
  uniform_state();
  ticks = 7000;
  run_courant();
  ticks = 17000;
  EXPECT_EQ(lines_of(run_courant())[0].substr(93), "  13.33  m");

  // A clock that still reads 0 at the first call sets the origin again at the next call.
  start(8, "nprint=1");
  ticks = 5000;
  io_m::set_tick_source(hand_ticks);  // the first reading, origin 0, is the first call's
  uniform_state();
  run_courant();
  grid_m::t = 1.0f;
  ticks = 5000 + 150000;
  EXPECT_EQ(lines_of(run_courant())[0].substr(86), "   0.00   0.00  s");
  grid_m::t = 1.5f;
  ticks = 5000 + 300000;  // 150 s after the new origin, half the remaining simulated time done
  EXPECT_EQ(lines_of(run_courant())[0].substr(93), "   2.50  m");
}

TEST_F(Courant, HeaderEvery25WrittenLines) {
  start(8, "nprint=5");
  uniform_state();
  std::string out;
  for (int it = 0; it <= 250; ++it) {
    io_m::it = it;
    out += run_courant();
    grid_m::t = float(double(grid_m::t) + double(grid_m::dt));
  }
  const std::vector<std::string> lines = lines_of(out);
  std::vector<std::string> want_its;
  std::size_t at = 0;
  for (int written = 0; written < 51; ++written) {
    if (written % 25 == 0) {
      ASSERT_LT(at + 1, lines.size());
      EXPECT_EQ(lines[at], "") << "before line " << written + 1;
      EXPECT_EQ(lines[at + 1], header) << "before line " << written + 1;
      at += 2;
    }
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at].size(), 103u);
    EXPECT_EQ(lines[at].substr(0, 6), text::int_field(5 * written, 6)) << "line " << written + 1;
    ++at;
  }
  EXPECT_EQ(at, lines.size());
}


TEST_F(Courant, NprintOfZeroIsOneAndANegativeOneItsMagnitude) {
  struct Case {
    int nprint;
    std::vector<int> its;
  } cases[] = {
      {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {5, {0, 5, 10}},
      {-5, {0, 5, 10}},
      {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {INT_MIN, {0}},
  };
  for (const Case& k : cases) {
    start(8);
    io_m::nprint = k.nprint;
    uniform_state();
    std::vector<int> its;
    for (int it = 0; it <= 12; ++it) {
      io_m::it = it;
      for (const std::string& l : lines_of(run_courant()))
        if (l.size() == 103 && l != header) its.push_back(std::stoi(l.substr(0, 6)));
    }
    EXPECT_EQ(its, k.its) << "nprint " << k.nprint;
  }
}

TEST_F(Courant, UndefinedRatesArePassedOver) {
  // gamma = 1: dedt stays zero, and cells without energy give 0/0, which fmaxval skips; an empty
  // cell of density with no rate likewise.
  start(8);
  uniform_state();
  grid_m::dedt.fill(0.0f);
  grid_m::e.fill(1.0f);
  const time_m::Stability with_energy = numbers_now();
  for (std::size_t n = 0; n < grid_m::e.size(); n += 2) grid_m::e[n] = 0.0f;
  grid_m::rho.at(1, 1, 1) = 0.0f;
  grid_m::drdt.at(1, 1, 1) = 0.0f;
  const time_m::Stability c = numbers_now();
  EXPECT_EQ(c.ce, 0.0f);
  EXPECT_EQ(c.crho, with_energy.crho);
  const std::string line = lines_of(run_courant()).back();
  EXPECT_EQ(line.substr(54, 7), "   0.00");
  EXPECT_EQ(grid_m::dt, float(0.01 * double(0.4f) / double(c.cu)));

  // No cell with energy at all: the maximum is the most negative float, which never leads.
  grid_m::e.fill(0.0f);
  restart();
  const time_m::Stability none = numbers_now();
  EXPECT_EQ(none.ce, float(-double(FLT_MAX) * double(0.02f)));
  run_courant();
  EXPECT_EQ(grid_m::dt, float(0.01 * double(0.4f) / double(c.cu)));
}

TEST_F(Courant, TimeStepThatIsNotPositiveAndFiniteStopsTheRun) {
  struct Case {
    const char* name;
    const char* timestp;
    void (*state)();
    float entry_dt;
    std::vector<std::string> want;
  } cases[] = {
      {"at rest, no signal speed", "",
       [] {
         grid_m::rho.fill(1.0f);
         grid_m::e.fill(1.0f);
       },
       0.01f, {"new dt = inf ", "(largest stability number 0: Cu = 0, Cnu = 0, Ceta = 0, Crho = 0, Ce = 0)"}},
      {"empty cell with a rate", "", [] { uniform_state(); grid_m::rho.at(2, 2, 2) = 0.0f; }, 0.01f,
       {"new dt = 0 ", "largest stability number inf: ", "Crho = inf",
        "); the run went unstable: rho = 0 at (3, 3, 3); a state the equations can advance needs a positive finite rho"}},
      {"zero safety factor", "cdt=0", uniform_state, 0.01f,
       {"new dt = 0 ", "(cdt = 0; largest stability number 0.16: Cu = 0.16, "}},
      {"negative safety factor", "cdt=-0.4", uniform_state, 0.01f, {"new dt = -0.025 ", "(cdt = -0.4; "}},
      {"undefined entry dt", "", uniform_state, nan_f,
       {"new dt = nan ", "dt on entry = nan; largest stability number nan: Cu = nan, "}},
      {"infinite signal speed", "", [] { uniform_state(); grid_m::ca.at(0, 0, 0) = inf_f; }, 0.01f,
       {"new dt = 0 ", "largest stability number inf: Cu = inf, "}},
  };
  for (const Case& k : cases) {
    start(8, k.timestp);
    k.state();
    io_m::it = 12;
    grid_m::t = 0.0312f;
    grid_m::dt = k.entry_dt;
    std::string message;
    ::testing::internal::CaptureStdout();
    try {
      time_m::courant();
    } catch (const run_error& e) {
      message = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << k.name;
    EXPECT_EQ(message.rfind("courant: step 12 at t = 0.0312: new dt = ", 0), 0u) << k.name << ": " << message;
    EXPECT_NE(message.find(" is not a positive finite time step ("), std::string::npos) << message;
    for (const std::string& w : k.want) EXPECT_NE(message.find(w), std::string::npos) << k.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
    // The time step in force stays as it was.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(grid_m::dt), std::bit_cast<std::uint32_t>(k.entry_dt)) << k.name;
  }
}

TEST_F(Courant, TimeStepBelowTheResolutionOfTheTimeStopsTheRun) {
  start(8, "");
  uniform_state();
  io_m::it = 3;
  grid_m::t = 1e9f;  // float32 spacing 64 here: no step of this run can move t
  grid_m::dt = 0.01f;
  std::string message;
  try {
    time_m::courant();
  } catch (const run_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind("courant: step 3 at t = 1e+09: new dt = ", 0), 0u) << message;
  EXPECT_NE(message.find(" no longer advances the time"), std::string::npos) << message;
}

TEST(CourantE2E, ZeroSafetyFactorEndsTheRunWithAMessage) {
  testing_support::TempDir dir;
  dir.write("input.txt", "&grid mx=8 my=8 mz=8 /\n&mhd /\n&io iread=0 /\n&timestp cdt=0 /\n&init /\n&init_model /\n");
  const testing_support::RunResult r = testing_support::run_in(dir.path(), MHD_EXE);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind("courant: step 0 at t = 0: new dt = ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("(cdt = 0; largest stability number "), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // What was written before the stop is all there; no cost line follows.
  EXPECT_NE(r.out.find("&timestp\n cdt = 0.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("done:"), std::string::npos) << r.out;
}
