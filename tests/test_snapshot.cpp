// Snapshot files written and read in-process: the byte layout, the snapshot bookkeeping (tnext,
// iwrite), restarts restoring the state bit for bit, and a failed read leaving memory alone.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "layer/layer.hpp"
#include "output/snapshot.hpp"
#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "params/params.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using testing_support::QuietStdout;
using testing_support::InTempDir;
using testing_support::TempDir;

namespace {


std::array<Field*, 8> evolved() {
  using namespace grid_m;
  return {&rho, &px, &py, &pz, &e, &bx, &by, &bz};
}

// The little-endian bytes of a float32, built from its bit pattern (independent of the machine).
std::string le_bytes(float v) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
  std::string s(4, '\0');
  for (int b = 0; b < 4; ++b) s[std::size_t(b)] = char((u >> (8 * b)) & 0xffu);
  return s;
}
std::string le_bytes(const Field& f) {
  std::string s;
  for (std::size_t n = 0; n < f.size(); ++n) s += le_bytes(f[n]);
  return s;
}

std::vector<std::uint32_t> bits(const Field& f) {
  std::vector<std::uint32_t> b(f.size());
  std::memcpy(b.data(), f.data(), f.size() * 4);
  return b;
}

// Distinct values in every field and element, with the awkward ones a restart must keep: signed
// zero, a subnormal, the largest finite magnitudes and an energy of exactly 0.
void fill_state(float seed) {
  auto f = evolved();
  for (int v = 0; v < 8; ++v)
    for (std::size_t n = 0; n < f[v]->size(); ++n) (*f[v])[n] = seed + 100.0f * float(v) + 0.125f * float(n);
  grid_m::px[0] = -0.0f;
  grid_m::py[1] = 1e-42f;
  grid_m::pz[2] = std::numeric_limits<float>::max();
  grid_m::e[3] = 0.0f;
  grid_m::bx[4] = -std::numeric_limits<float>::max();
}

// A snapshot due now: t has reached tnext.
void write_now(float t, float dt) {
  grid_m::t = t;
  grid_m::dt = dt;
  io_m::tnext = t;
  QuietStdout quiet;
  write_snapshot(false);
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    io_m::iwrite = 1;
    io_m::iread = 1;
    io_m::tsnap = 0.1f;
    io_m::tnext = 0;
    io_m::it = 0;
    grid_m::t = 0;
    grid_m::dt = 0.01f;
  }
  InTempDir here;
};

TEST_F(Snapshot, ByteLayoutOfA2x2x2Mesh) {
  testing_support::setup_mesh(2, 2, 2);
  fill_state(1.0f);
  std::string first;
  for (Field* f : evolved()) first += le_bytes(*f);
  write_now(0.0f, 0.01f);
  EXPECT_EQ(fs::file_size("snapshot.dat"), 256u);
  EXPECT_EQ(fs::file_size("time.dat"), 12u);

  fill_state(5000.0f);
  write_now(0.1f, 0.0125f);
  EXPECT_EQ(io_m::iwrite, 3);
  const std::string snap = here.dir().read("snapshot.dat"), times = here.dir().read("time.dat");
  ASSERT_EQ(snap.size(), 512u);
  ASSERT_EQ(times.size(), 24u);
  EXPECT_EQ(snap.substr(0, 256), first);
  // Snapshot 2 starts at byte 256, eight records of L = 32 bytes in the order rho px py pz e bx by bz;
  // its bz is bytes 480 to 511.
  auto f = evolved();
  for (int v = 0; v < 8; ++v) EXPECT_EQ(snap.substr(256 + 32 * std::size_t(v), 32), le_bytes(*f[v])) << "record " << v;
  EXPECT_EQ(snap.substr(480, 32), le_bytes(grid_m::bz));
  EXPECT_EQ(times.substr(12, 12), le_bytes(0.1f) + le_bytes(0.0125f) + std::string(4, '\0'));
  EXPECT_EQ(times.substr(0, 12), le_bytes(0.0f) + le_bytes(0.01f) + std::string(4, '\0'));

  // grid.nml holds group grid, reads back through the parameter reader, and keeps mpi_my = 0 when
  // group grid did not set it; no temporary is left behind.
  int mx = 0, my = 0, mz = 0, mpi_mx = -7, mpi_my = -7, mpi_mz = -7;
  float sx = 0, sy = 0, sz = 0;
  params::read_group_text(here.dir().read("grid.nml"), "grid.nml", "grid",
                          {params::var("mx", mx), params::var("my", my), params::var("mz", mz),
                           params::var("sx", sx), params::var("sy", sy), params::var("sz", sz),
                           params::var("mpi_mx", mpi_mx), params::var("mpi_my", mpi_my),
                           params::var("mpi_mz", mpi_mz)});
  EXPECT_EQ(mx, 2);
  EXPECT_EQ(my, 2);
  EXPECT_EQ(mz, 2);
  EXPECT_EQ(sx, 1.0f);
  EXPECT_EQ(mpi_mx, 1);
  EXPECT_EQ(mpi_my, 0);
  EXPECT_EQ(mpi_mz, 1);
  EXPECT_FALSE(fs::exists("grid.nml.tmp"));
}

TEST_F(Snapshot, WriteFollowsTnextAndGrowsTheFilesBySnapshot) {
  testing_support::setup_mesh(3, 2, 2);
  const std::uintmax_t L = 4 * 12;
  fill_state(2.0f);

  // Not yet due: nothing at all happens.
  grid_m::t = 0.05f;
  io_m::tnext = 0.1f;
  write_snapshot(false);
  EXPECT_FALSE(fs::exists("snapshot.dat"));
  EXPECT_FALSE(fs::exists("time.dat"));
  EXPECT_FALSE(fs::exists("grid.nml"));
  EXPECT_EQ(io_m::iwrite, 1);

  // One step from 0.05 to 0.3: one snapshot now, and tnext only one tsnap on, so the call after
  // the next step writes again.
  grid_m::t = 0.3f;
  testing::internal::CaptureStdout();
  write_snapshot(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " write_snapshot:    1 time = 0.300000   snapshot.dat\n");
  EXPECT_EQ(io_m::tnext, 0.2f);
  EXPECT_EQ(io_m::iwrite, 2);
  EXPECT_EQ(fs::file_size("time.dat"), 12u);
  EXPECT_EQ(fs::file_size("snapshot.dat"), 8 * L);

  grid_m::t = 0.31f;
  {
    QuietStdout quiet;
    write_snapshot(false);
  }
  EXPECT_EQ(io_m::tnext, float(double(0.2f) + double(0.1f)));
  EXPECT_EQ(fs::file_size("time.dat"), 24u);
  EXPECT_EQ(fs::file_size("snapshot.dat"), 16 * L);

  // An ordered comparison: a NaN time writes.
  grid_m::t = std::numeric_limits<float>::quiet_NaN();
  {
    QuietStdout quiet;
    write_snapshot(false);
  }
  EXPECT_EQ(io_m::iwrite, 4);
  EXPECT_EQ(fs::file_size("time.dat"), 36u);
  EXPECT_EQ(fs::file_size("snapshot.dat"), 24 * L);
}

TEST_F(Snapshot, RestartRestoresTheStateBitForBit) {
  testing_support::setup_mesh(7, 5, 3);
  std::array<std::vector<std::uint32_t>, 8> second;
  for (int s = 1; s <= 3; ++s) {
    fill_state(float(s) * 1000.0f);
    if (s == 2) {
      auto f = evolved();
      for (int v = 0; v < 8; ++v) second[std::size_t(v)] = bits(*f[v]);
    }
    write_now(s == 2 ? 0.35f : 0.1f * float(s), s == 2 ? 0.0078125f : 0.01f);
  }
  fill_state(-1.0f);
  io_m::iread = 2;
  io_m::iwrite = 17;
  io_m::it = 5;
  grid_m::tend = 9.0f;
  testing::internal::CaptureStdout();
  read_snapshot(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " read_snapshot:    2 time = 0.350000   snapshot.dat\n");
  auto f = evolved();
  for (int v = 0; v < 8; ++v) EXPECT_EQ(bits(*f[v]), second[std::size_t(v)]) << "record " << v;
  EXPECT_EQ(grid_m::t, 0.35f);
  EXPECT_EQ(grid_m::dt, 0.0078125f);
  EXPECT_EQ(io_m::tnext, 0.4f);
  EXPECT_EQ(io_m::iwrite, 17);
  EXPECT_EQ(io_m::it, 5);
  EXPECT_EQ(grid_m::tend, 9.0f);
}

// tnext after a restart from the only snapshot of a run is the first whole multiple of tsnap above
// t; when t / tsnap comes out just below a whole number, that multiple is t itself.
TEST_F(Snapshot, TnextAfterARestart) {
  testing_support::setup_mesh(2, 1, 1);
  struct Case {
    float t, tsnap, tnext;
  } cases[] = {
      {0.35f, 0.1f, 0.4f}, {0.3f, 0.1f, 0.4f},  {0.7f, 0.1f, 0.7f},
      {0.25f, 0.1f, 0.3f}, {0.0f, 0.05f, 0.05f}, {0.2f, 0.05f, 0.25f},
  };
  fill_state(1.0f);
  for (const Case& c : cases) {
    fs::remove("snapshot.dat");
    fs::remove("time.dat");
    io_m::iwrite = 1;
    write_now(c.t, 0.01f);
    io_m::iread = 1;
    io_m::tsnap = c.tsnap;
    QuietStdout quiet;
    read_snapshot(false);
    EXPECT_EQ(io_m::tnext, c.tnext) << "t = " << c.t << ", tsnap = " << c.tsnap;
  }
}

// The clock of a restart, from the stored times of snapshots 1 ... n. A run from the initial state
// forms tnext as a float32 running sum of tsnap, which drifts away from tsnap (n + 1): at tsnap =
// 0.01 the sum after 100 snapshots is 1.0000007, the product 1.01. Snapshots that the running sum
// explains (each written at the first step that reached its time, or right after the one before
// when steps are longer than tsnap) continue the sum; any other snapshot starts it afresh at the
// first multiple of tsnap above its time.
TEST_F(Snapshot, SnapshotClockContinuesTheRunningSumOfTheRunItRestarts) {
  const float tsnap = 0.01f;
  // A run with steps of 0.0013: snapshot k + 1 at the first step at or after the sum S_k.
  std::vector<float> times{0.0f}, sums{tsnap};
  float t = 0;
  while (times.size() < 400) {
    t = float(double(t) + double(0.0013f));
    if (t >= sums.back()) {
      times.push_back(t);
      sums.push_back(float(double(sums.back()) + double(tsnap)));
    }
  }
  SnapshotClock clock(tsnap);
  int differ = 0;
  // The same run stopped early after every snapshot from the 300th on, one step after it, with a
  // final snapshot there that its restart then replaced (so the files hold it only at the end):
  // the final snapshot, written before its time, leaves the sum as it was.
  SnapshotClock stopped(tsnap);
  for (std::size_t k = 0; k < times.size(); ++k) {
    clock.add(times[k], k ? 0.0013f : 0.01f);
    ASSERT_EQ(clock.tnext(), sums[k]) << "snapshot " << k + 1;
    const float product = float(double(tsnap) * (std::trunc(double(times[k]) / double(tsnap)) + 1.0));
    differ += product != sums[k];
    stopped.add(times[k], k ? 0.0013f : 0.01f);
    if (k >= 300) {
      SnapshotClock with_final = stopped;
      with_final.add(float(double(times[k]) + double(0.0013f)), 0.0013f);
      ASSERT_EQ(with_final.tnext(), sums[k]) << "final snapshot after snapshot " << k + 1;
    }
  }
  EXPECT_GT(differ, 0) << "the running sum and the product never differ: the case shows nothing";

  // Steps of 0.025, longer than tsnap: after the first step the run writes a snapshot at every
  // step, the sum lagging behind t, and the clock follows it.
  SnapshotClock slow(tsnap);
  float tn = 0, ts = 0;
  slow.add(0.0f, 0.01f);
  tn = tsnap;
  for (int k = 0; k < 50; ++k) {
    ts = float(double(ts) + double(0.025f));
    ASSERT_GE(ts, tn);
    slow.add(ts, 0.025f);
    tn = float(double(tn) + double(tsnap));
    ASSERT_EQ(slow.tnext(), tn) << "step " << k + 1;
  }
  EXPECT_LT(slow.tnext(), ts);

  // A snapshot the sum cannot explain (from a run with tsnap = 0.01, restarted now with 0.1) starts
  // the sum afresh: tnext = 1.1, not the sum 0.2 far behind t.
  SnapshotClock changed(0.1f);
  changed.add(0.0f, 0.01f);
  changed.add(1.05f, 0.001f);
  EXPECT_EQ(changed.tnext(), float(double(0.1f) * 11.0));
}

TEST_F(Snapshot, ARestartedRunOverwritesFromIwriteOnAndKeepsTheOthers) {
  testing_support::setup_mesh(4, 3, 2);
  for (int s = 1; s <= 4; ++s) {
    fill_state(float(s));
    write_now(0.1f * float(s - 1), 0.01f);
  }
  const std::string snap = here.dir().read("snapshot.dat"), times = here.dir().read("time.dat");
  const std::size_t S = 8 * 4 * 24;  // bytes per snapshot

  io_m::iwrite = 2;
  fill_state(77.0f);
  write_now(0.125f, 0.02f);
  const std::string snap2 = here.dir().read("snapshot.dat"), times2 = here.dir().read("time.dat");
  ASSERT_EQ(snap2.size(), snap.size());
  ASSERT_EQ(times2.size(), times.size());
  EXPECT_EQ(snap2.substr(0, S), snap.substr(0, S));
  EXPECT_EQ(snap2.substr(2 * S), snap.substr(2 * S));
  EXPECT_NE(snap2.substr(S, S), snap.substr(S, S));
  EXPECT_EQ(times2.substr(0, 12), times.substr(0, 12));
  EXPECT_EQ(times2.substr(12, 12), le_bytes(0.125f) + le_bytes(0.02f) + std::string(4, '\0'));
  EXPECT_EQ(times2.substr(24), times.substr(24));

  // A snapshot beyond the end would leave a hole of zero bytes that reads back as a state of
  // zeros (and for a large number a sparse file of any size): it is refused, and nothing changes.
  // The one right after the end is written.
  io_m::iwrite = 6;
  EXPECT_THROW(write_now(0.7f, 0.01f), run_error);
  EXPECT_EQ(here.dir().read("snapshot.dat"), snap2);
  EXPECT_EQ(here.dir().read("time.dat"), times2);
  EXPECT_EQ(io_m::iwrite, 6);
  io_m::iwrite = 5;
  write_now(0.7f, 0.01f);
  EXPECT_EQ(fs::file_size("snapshot.dat"), 5 * S);
  EXPECT_EQ(fs::file_size("time.dat"), 5 * 12u);
}

// Every check is made before anything is read: a failing restart leaves the fields, t, dt and
// tnext as they were, and creates no file.
TEST_F(Snapshot, AFailedReadChangesNothingInMemory) {
  testing_support::setup_mesh(3, 3, 3);
  fill_state(1.0f);
  write_now(0.0f, 0.01f);
  write_now(0.1f, 0.01f);
  // Snapshot 2 is only half in snapshot.dat.
  fs::resize_file("snapshot.dat", 8 * 4 * 27 + 4 * 4 * 27);
  fill_state(-9.0f);
  std::array<std::vector<std::uint32_t>, 8> before;
  for (int v = 0; v < 8; ++v) before[std::size_t(v)] = bits(*evolved()[v]);
  grid_m::t = 4.0f;
  grid_m::dt = 0.5f;
  io_m::tnext = 4.5f;
  io_m::iread = 2;
  try {
    read_snapshot(false);
    FAIL() << "read a snapshot that is not all there";
  } catch (const run_error& e) {
    EXPECT_NE(std::string(e.what()).find("snapshot 2 lies beyond the end of snapshot.dat"), std::string::npos)
        << e.what();
  }
  for (int v = 0; v < 8; ++v) EXPECT_EQ(bits(*evolved()[v]), before[std::size_t(v)]) << "record " << v;
  EXPECT_EQ(grid_m::t, 4.0f);
  EXPECT_EQ(grid_m::dt, 0.5f);
  EXPECT_EQ(io_m::tnext, 4.5f);

  fs::remove("time.dat");
  EXPECT_THROW(read_snapshot(false), run_error);
  EXPECT_FALSE(fs::exists("time.dat"));
}

}  // namespace
