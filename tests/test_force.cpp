// The forcing of group force: its field is solenoidal under the solver's own operators; from rest
// it puts in `power` per unit volume ('white') and the history's injected power is the energy the
// flow gains ('white', 'ou'); the helicity has the sign asked for; the files are the same bits for
// any thread count and for a run restarted from any snapshot, in both kinds and both arithmetics;
// and the bad groups end the run with one line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "force/force.hpp"
#include "mesh/grid.hpp"
#include "ops/stagger.hpp"
#include "params/params.hpp"
#include "test_physics_state.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using namespace physics_state;
using testing_support::run_in;
using testing_support::TempDir;

namespace {

// The input of a run from rest: uniform density 1, no field, an isothermal gas with almost no
// viscosity (the energy put in stays), and dt close to the first Courant step.
std::string rest_input(int n, const std::string& force, const std::string& io, const std::string& arith = "",
                       const char* nu0 = "1e-4") {
  std::ostringstream s;
  s << "&grid mx=" << n << " my=" << n << " mz=" << n << " /\n"
    << "&mhd nu0=" << nu0 << " nu1=0 nu2=0 nur=0 gamma=1 " << arith << " /\n"
    << "&io iread=0 " << io << " /\n&timestp dt=" << 0.4 / n << " /\n&init b0=0 beta=1 /\n&init_model /\n"
    << "&force " << force << " /\n";
  return s.str();
}

// One field of a snapshot as a Field of the mesh set up by setup_mesh.
void load(Field& f, const State& s, int var) { std::memcpy(f.data(), s.f[var].data(), 4 * f.size()); }

double max_abs(const Field& a) {
  double m = 0;
  for (std::size_t n = 0; n < a.size(); ++n) m = std::max(m, std::fabs(double(a[n])));
  return m;
}

// The kinetic energy per unit volume of momenta on the faces in a gas of density about 1: the
// mean of |p|^2 / 2 rho with each component at its own face (the energy that the work f . p of
// the forcing changes).
double face_energy(const State& s) {
  double e = 0;
  for (std::size_t n = 0; n < s.mesh.points(); ++n)
    for (int v : {px, py, pz}) e += double(s.f[v][n]) * double(s.f[v][n]) / (2 * double(s.f[rho][n]));
  return e / double(s.mesh.points());
}

// The discrete divergence and curl of a vector on the faces (u at x-, y-, z-faces), with the
// operators of the solver: max |div| and max |curl|.
struct DivCurl {
  double div, curl;
};
DivCurl div_curl(const Field& ux, const Field& uy, const Field& uz) {
  const int mx = ux.mx(), my = ux.my(), mz = ux.mz();
  Field a(mx, my, mz), b(mx, my, mz), c(mx, my, mz), d(mx, my, mz);
  ddxup(ux, a);
  ddyup(uy, b);
  ddzup(uz, c);
  for (std::size_t n = 0; n < a.size(); ++n) d[n] = float((double(a[n]) + double(b[n])) + double(c[n]));
  const double div = max_abs(d);
  double curl = 0;
  auto component = [&](const Field& f1, void (*op1)(const Field&, Field&), const Field& f2,
                       void (*op2)(const Field&, Field&)) {
    op1(f1, a);
    op2(f2, b);
    for (std::size_t n = 0; n < a.size(); ++n) curl = std::max(curl, std::fabs(double(a[n]) - double(b[n])));
  };
  component(uz, ddydn, uy, ddzdn);
  component(ux, ddzdn, uz, ddxdn);
  component(uy, ddxdn, ux, ddydn);
  return {div, curl};
}

// <u . curl u> / sqrt(<u^2> <|curl u|^2>) at the centres (1 for a flow whose every mode is a
// maximally helical wave of one |k|, below it only by the spread of |k| over the shell).
double relative_helicity(const Field& ux, const Field& uy, const Field& uz) {
  const int mx = ux.mx(), my = ux.my(), mz = ux.mz();
  Field a(mx, my, mz), b(mx, my, mz), w(mx, my, mz), t(mx, my, mz);
  Field uc[3] = {Field(mx, my, mz), Field(mx, my, mz), Field(mx, my, mz)};
  Field wc[3] = {Field(mx, my, mz), Field(mx, my, mz), Field(mx, my, mz)};
  xup(ux, uc[0]);
  yup(uy, uc[1]);
  zup(uz, uc[2]);
  // curl on the edges, then to the centres: x-edge (i, j-1/2, k-1/2) up in y and z, and so on.
  auto edge = [&](const Field& f1, void (*op1)(const Field&, Field&), const Field& f2,
                  void (*op2)(const Field&, Field&), void (*up1)(const Field&, Field&),
                  void (*up2)(const Field&, Field&), Field& out) {
    op1(f1, a);
    op2(f2, b);
    for (std::size_t n = 0; n < a.size(); ++n) w[n] = float(double(a[n]) - double(b[n]));
    up1(w, t);
    up2(t, out);
  };
  edge(uz, ddydn, uy, ddzdn, yup, zup, wc[0]);
  edge(ux, ddzdn, uz, ddxdn, zup, xup, wc[1]);
  edge(uy, ddxdn, ux, ddydn, xup, yup, wc[2]);
  double uw = 0, uu = 0, ww = 0;
  for (std::size_t n = 0; n < a.size(); ++n)
    for (int c = 0; c < 3; ++c) {
      uw += double(uc[c][n]) * double(wc[c][n]);
      uu += double(uc[c][n]) * double(uc[c][n]);
      ww += double(wc[c][n]) * double(wc[c][n]);
    }
  return uw / std::sqrt(uu * ww);
}

// Forms f of one step in process for the mesh of `grid` and the group `force`.
void form_forcing(const std::string& grid, const std::string& force) {
  testing_support::setup_grid(grid);
  params::open_text("input.txt", grid + "&force " + force + " /\n");
  force::read_force();
  {
    testing_support::QuietStdout quiet;
    force::init_force();
  }
  grid_m::rho.fill(1.0f);
  grid_m::t = 0.25f;
  grid_m::dt = 0.01f;
  const layer::Part& p = layer::part();
  Field one(p.mx, p.my, p.mz);
  one.fill(1.0f);
  force::add_to_momentum(one, one, one, false);
}

struct Run {
  TempDir dir;
  testing_support::RunResult r;
};

}  // namespace

// Each mode is polarised across the modified wave vector of the sixth-order derivatives: the
// divergence that ddxup + ddyup + ddzup take of f is rounding against its curl, on cubes, on a mesh
// and box of three different sides, near the mesh's resolution and on a mesh of one plane.
TEST(Force, FieldIsSolenoidalUnderTheSolversOperators) {
  struct Case {
    const char* grid;
    const char* force;
  } cases[] = {
      {"&grid mx=16 my=16 mz=16 /\n", "kind='white' kmin=1 kmax=2 power=1"},
      {"&grid mx=16 my=16 mz=16 /\n", "kind='white' kmin=4 kmax=5 power=1 helicity=0.3"},
      {"&grid mx=20 my=14 mz=18 sx=1.5 sy=1 sz=1.2 /\n", "kind='ou' kmin=2 kmax=4.5 power=1 tcorr=0.1 helicity=-1"},
      {"&grid mx=32 my=24 mz=1 /\n", "kind='white' kmin=3 kmax=6 power=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grid) + c.force);
    form_forcing(c.grid, c.force);
    ASSERT_GT(force::modes(), 0);
    const DivCurl dc = div_curl(force::fx(), force::fy(), force::fz());
    EXPECT_GT(dc.curl, 0.0);
    EXPECT_LT(dc.div, 1e-6 * dc.curl) << "div " << dc.div << " curl " << dc.curl;
    // Polarised across the exact wave vector instead, a mode of this shell would keep a divergence
    // of the order of the relative error of k~: 1.5e-4 of the curl at kmax = 2 on 16 points, 2.5e-2
    // at kmax = 5.
  }
  force::reset();
  testing_support::free_grid();
}

// The forcing of a step is a function of the seed and the step's time alone: the same t gives the
// same f, another seed or another t another one; both arithmetic modes force alike.
TEST(Force, FieldOfAStepDependsOnSeedAndTimeOnly) {
  const std::string grid = "&grid mx=12 my=10 mz=8 /\n";
  auto fx_of = [&](const std::string& force, float t) {
    form_forcing(grid, force);
    grid_m::t = t;
    Field one(12, 10, 8);
    one.fill(1.0f);
    force::add_to_momentum(one, one, one, true);
    return std::vector<float>(force::fx().data(), force::fx().data() + force::fx().size());
  };
  const auto a = fx_of("kind='white' power=1 seed=5", 0.5f);
  EXPECT_EQ(a, fx_of("kind='white' power=1 seed=5", 0.5f));
  EXPECT_NE(a, fx_of("kind='white' power=1 seed=6", 0.5f));
  EXPECT_NE(a, fx_of("kind='white' power=1 seed=5", 0.5000001f));
  force::reset();
  testing_support::free_grid();
}

// From rest, 'white' puts in power t: the kinetic energy (of the face momenta, the energy the work
// f . p changes) over power t, averaged over independent seeds (one run's energy scatters by
// sqrt(1 / (2 N)) about it for N modes: 18 % at kmax = 2), within 10 %, for the shells 1-2 and 4-5.
// The flow driven from rest stays solenoidal to rounding.
TEST(Force, WhiteForcingFromRestPutsInPowerTimesTime) {
  struct Case {
    const char* shell;
    int mesh, seeds;
  } cases[] = {{"kmin=1 kmax=2", 16, 12}, {"kmin=4 kmax=5", 16, 4}};
  const double power = 1e-3, tend = 0.6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    const Mesh m{c.mesh, c.mesh, c.mesh};
    double ratio = 0;
    for (int seed = 1; seed <= c.seeds; ++seed) {
      TempDir dir;
      std::ostringstream force;
      force << "kind='white' " << c.shell << " power=" << power << " seed=" << seed;
      std::ostringstream io;
      io << "tsnap=" << tend << " nsnap=1";
      dir.write("input.txt", rest_input(c.mesh, force.str(), io.str()));
      const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2");
      ASSERT_EQ(r.status, 0) << r.err;
      const State s = read_snapshot(dir.path(), m, 2);
      ratio += face_energy(s) / (power * double(s.t)) / c.seeds;
    }
    EXPECT_NEAR(ratio, 1.0, 0.1);
  }
}

// A flow driven from rest stays solenoidal to rounding while it is weak (the advection and the
// pressure it makes are second order in the velocity), in both arithmetics and kinds. The
// viscosity is negligible here: at these amplitudes the viscous diagonal flux is lost in the
// rounding of the pressure (1) it is added to, while the off-diagonal one is kept, and their
// divergence would no longer cancel (5e-5 of the curl at kmax = 5 with nu0 = 1e-4).
TEST(Force, FlowDrivenFromRestIsSolenoidal) {
  const int n = 16;
  for (const char* kind : {"kind='white' kmin=1 kmax=2", "kind='ou' kmin=4 kmax=5 tcorr=0.1", "kind='white' kmin=4 kmax=5", "kind='ou' kmin=1 kmax=2 tcorr=0.1"})
    for (const char* arith : {"", "arithmetic='float32'"}) {
      SCOPED_TRACE(std::string(kind) + " " + arith);
      TempDir dir;
      dir.write("input.txt", rest_input(n, std::string(kind) + " power=1e-12 helicity=0.5", "tsnap=0.1 nsnap=1", arith, "1e-12"));
      const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2");
      ASSERT_EQ(r.status, 0) << r.err;
      const State s = read_snapshot(dir.path(), Mesh{n, n, n}, 2);
      testing_support::setup_mesh(n, n, n);
      load(grid_m::px, s, px);
      load(grid_m::py, s, py);
      load(grid_m::pz, s, pz);
      const DivCurl dc = div_curl(grid_m::px, grid_m::py, grid_m::pz);
      EXPECT_GT(dc.curl, 0.0);
      EXPECT_LT(dc.div, 1e-5 * dc.curl) << "div " << dc.div << " curl " << dc.curl;
    }
  testing_support::free_grid();
}

// The injected power of the history, summed over the steps (power dt of each row), is the energy
// the flow gained from rest, for both kinds (the trapezoidal work f . (p0 + p1)/2 of a step is
// exact for a flow that only the forcing changes).
TEST(Force, InjectedPowerOfTheHistoryIsTheEnergyGained) {
  for (const char* kind : {"kind='white'", "kind='ou' tcorr=0.2"}) {
    SCOPED_TRACE(kind);
    const int n = 16;
    TempDir dir;
    dir.write("input.txt", rest_input(n, std::string(kind) + " kmin=1 kmax=2.5 power=2e-3 seed=9",
                                      "tsnap=0.5 nsnap=1 nhist=1"));
    const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream h(dir / "history.txt");
    std::string line;
    std::getline(h, line);
    ASSERT_NE(line.find(" power"), std::string::npos) << line;
    // Up to the row of snapshot 2 (the run goes on for a step beyond it).
    const State s = read_snapshot(dir.path(), Mesh{n, n, n}, 2);
    double work = 0;
    int rows = 0;
    while (std::getline(h, line)) {
      std::istringstream in(line);
      std::vector<double> v;
      std::string word;
      while (in >> word) v.push_back(std::strtod(word.c_str(), nullptr));
      ASSERT_EQ(v.size(), 18u) << line;
      if (float(v[0]) > s.t) break;
      if (rows++ > 0) work += v[17] * v[2];  // power dt of the step before the row
    }
    ASSERT_GT(rows, 10);
    const double gained = face_energy(s);
    ASSERT_GT(gained, 0.0);
    EXPECT_NEAR(work / gained, 1.0, 0.01) << "work " << work << " energy " << gained;
  }
}

// With helicity +-1 the flow driven from rest has kinetic helicity of that sign and at least 0.8
// of the largest a flow of its energy and enstrophy can have (Cauchy-Schwarz).
TEST(Force, HelicityOfADrivenFlowHasTheSignAsked) {
  for (double h : {1.0, -1.0}) {
    for (const char* kind : {"kind='white'", "kind='ou' tcorr=0.1"}) {
      SCOPED_TRACE(std::string(kind) + " helicity " + std::to_string(h));
      const int n = 16;
      TempDir dir;
      std::ostringstream force;
      force << kind << " kmin=2 kmax=3 power=1e-3 seed=4 helicity=" << h;
      dir.write("input.txt", rest_input(n, force.str(), "tsnap=0.2 nsnap=1"));
      const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2");
      ASSERT_EQ(r.status, 0) << r.err;
      const State s = read_snapshot(dir.path(), Mesh{n, n, n}, 2);
      testing_support::setup_mesh(n, n, n);
      load(grid_m::px, s, px);
      load(grid_m::py, s, py);
      load(grid_m::pz, s, pz);
      EXPECT_GE(h * relative_helicity(grid_m::px, grid_m::py, grid_m::pz), 0.8);
    }
  }
  testing_support::free_grid();
}

// Snapshots, history, slices and the 'ou' state: the same bytes on 1, 3 and 7 threads, and after a
// restart from snapshot 2 and from snapshot 3 of the run, for both kinds and both arithmetics,
// from a compressible magnetised flow.
TEST(Force, FilesAreTheSameForAnyThreadCountAndAfterARestart) {
  const Mesh m{18, 14, 16};
  const std::string io = "tsnap=0.004 nsnap=4 nhist=2 tslice=0.002 slice_fields='rho','px','bz' zslice=3";
  for (const char* kind : {"kind='white' kmin=1 kmax=3 power=0.5 helicity=0.5 seed=11",
                           "kind='ou' kmin=1.5 kmax=2.5 power=0.5 tcorr=0.003 seed=12"})
    for (const char* arith : {"", " arithmetic='float32'"}) {
      SCOPED_TRACE(std::string(kind) + arith);
      const std::string input =
          restart_input(m, std::string("nu3=0.2 nus=0.7 nue=0.5 nub=0.8") + arith, io) + "&force " + kind + " /\n";
      TempDir one;
      write_snapshots(one.path(), {lively_state(m)});
      one.write("input.txt", input);
      const auto r1 = run_in(one.path(), MHD_EXE, "OMP_WAIT_POLICY=passive OMP_NUM_THREADS=1");
      ASSERT_EQ(r1.status, 0) << r1.err;
      ASSERT_EQ(snapshots_in(one.path(), m), 5);
      const auto reference = files_of(one.path());
      ASSERT_TRUE(reference.count("history.txt"));
      if (std::string(kind).find("ou") != std::string::npos) {
        ASSERT_TRUE(reference.count("force.dat"));
      }
      auto expect_same = [&](const fs::path& dir) {
        const auto got = files_of(dir);
        for (const auto& [name, bytes] : reference) {
          if (name == "input.txt") continue;
          ASSERT_TRUE(got.count(name)) << name;
          EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
        }
      };
      for (int threads : {3, 7}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TempDir dir;
        write_snapshots(dir.path(), {lively_state(m)});
        dir.write("input.txt", input);
        const auto r = run_in(dir.path(), MHD_EXE, "OMP_WAIT_POLICY=passive OMP_NUM_THREADS=" + std::to_string(threads));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(dir.path());
      }
      for (int from : {2, 3}) {
        SCOPED_TRACE("restart from snapshot " + std::to_string(from));
        TempDir dir;
        for (const auto& [name, bytes] : reference) dir.write(name, bytes);
        std::string again = input;
        again.replace(again.find("iread=1"), 7, "iread=" + std::to_string(from));
        dir.write("input.txt", again);
        const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(dir.path());
      }
    }
}

// Every bad group: one line on stderr naming the group and the variable, status 1, no file made.
TEST(Force, BadGroupsEndTheRunWithOneLine) {
  struct Case {
    const char* force;
    const char* names;
  } cases[] = {
      {"kind='gentle'", "kind"},
      {"kind='white' kmin=3 kmax=2", "kmin = 3 is above kmax = 2"},
      {"kind='white' kmin=-1", "kmin = -1"},
      {"kind='white' kmax=-1 kmin=-2", "kmin = -2"},
      {"kind='white' kmin=0.2 kmax=0.6", "holds no wave vector"},
      {"kind='white' kmin=6 kmax=9", "kmax = 9"},
      {"kind='white' power=-1", "power = -1"},
      {"kind='white' power=1e39", "'power'"},
      {"kind='ou' tcorr=0", "tcorr = 0"},
      {"kind='ou' tcorr=-1", "tcorr = -1"},
      {"kind='white' helicity=1.5", "helicity = 1.5"},
      {"kind='white' helicity=-1.01", "helicity = -1.01"},
      {"kind='white' strength=1", "strength"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force);
    TempDir dir;
    dir.write("input.txt", rest_input(16, c.force, "tsnap=0.1 nsnap=1"));
    const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("&force"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "snapshot.dat"));
    EXPECT_FALSE(fs::exists(dir / "time.dat"));
  }
}

// A run without group force writes the history of today: its columns, no power.
TEST(Force, WithoutTheGroupTheHistoryKeepsItsColumns) {
  TempDir dir;
  std::string input = rest_input(8, "", "tsnap=0.1 nsnap=1 nhist=1");
  input = input.substr(0, input.find("&force"));
  dir.write("input.txt", input);
  const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=1");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream h(dir / "history.txt");
  std::string head;
  std::getline(h, head);
  EXPECT_EQ(head.find("power"), std::string::npos);
  EXPECT_NE(head.find("alfvenmax"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "force.dat"));
  EXPECT_EQ(r.out.find("&force"), std::string::npos);
}
