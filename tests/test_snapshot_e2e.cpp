// The real solver in a temporary directory: the example case writes its snapshots and restarts
// from them; every snapshot failure stops the run with one line on stderr and leaves the files as
// they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "layer/layer.hpp"
#include "output/snapshot.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "params/params.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using testing_support::input_text;
using testing_support::listing;
using testing_support::QuietStdout;
using testing_support::run_in;
using testing_support::TempDir;

namespace {

// Builds the word from the byte at off + 3 down to the one at off, so the result does not depend
// on the machine's byte order. 1.0f is stored as 00 00 80 3f, and u grows 3f, 3f80, 3f8000,
// 3f800000. The cast to uint8_t keeps a byte such as 80 from being sign-extended where char is
// signed, which would set the upper bits of u. There is no bounds check: callers make sure that
// off + 4 lies within s.
float le_float(const std::string& s, std::size_t off) {
  std::uint32_t u = 0;
  for (int b = 3; b >= 0; --b) u = (u << 8) | std::uint8_t(s[off + std::size_t(b)]);
  return std::bit_cast<float>(u);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
// rather than an error, so a caller has to check the content.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The time stays as the nine printed characters, padding included, so that it can be compared
// exactly with text::fixed(t, 9, 6).
struct Written {
  int number;
  std::string time;
};
std::vector<Written> write_lines(const std::string& out) {
  std::vector<Written> w;
  // The look-ahead leaves the closing newline unread because the next match needs it as its own
  // leading newline; were it consumed, every second one of several consecutive lines would be
  // missed. Group 2 is the padded number, whose blanks std::stoi skips, and group 3 the time.
  const std::regex line("(^|\n) write_snapshot: ([ 0-9]{4}) time =([ 0-9.]{9})   snapshot\\.dat(?=\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    w.push_back({std::stoi((*it)[2]), (*it)[3]});
  return w;
}

TEST(SnapshotE2E, ExampleCaseWritesItsSnapshotsAndRestartsFromThem) {
  TempDir dir;
  std::string input = slurp(fs::path(MHD_SOURCE_DIR) / "example" / "input.txt");
  const std::string mesh = "mx = 32, my = 32, mz = 32";
  // Asserted before the replacement, since replace() at npos would throw instead of giving a
  // readable failure.
  ASSERT_NE(input.find(mesh), std::string::npos);
  input.replace(input.find(mesh), mesh.size(), "mx = 16, my = 16, mz = 16");
  dir.write("input.txt", input);
  const auto r = run_in(dir.path(), MHD_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Snapshot 1 at t = 0, then one each time t passes the next multiple of tsnap = 0.05, to 0.2.
  const std::vector<Written> w = write_lines(r.out);
  const std::size_t n = w.size();
  // Both counts pass, so the test does not depend on whether a snapshot falls right at the end of
  // the run.
  ASSERT_GE(n, 4u) << r.out;
  ASSERT_LE(n, 5u) << r.out;
  const std::size_t L = 4 * 16 * 16 * 16, S = 8 * L;
  const std::string snap = dir.read("snapshot.dat"), times = dir.read("time.dat");
  // These sizes must hold before going on, because le_float indexes the strings unchecked. With
  // 16^3 cells a record is L = 16384 bytes and a snapshot S = 131072.
  ASSERT_EQ(times.size(), 12 * n);
  ASSERT_EQ(snap.size(), S * n);
  float tnext = 0;
  for (std::size_t s = 0; s < n; ++s) {
    EXPECT_EQ(w[s].number, int(s + 1));
    const float t = le_float(times, 12 * s), dt = le_float(times, 12 * s + 4);
    EXPECT_EQ(w[s].time, text::fixed(t, 9, 6)) << "snapshot " << s + 1;
    EXPECT_GE(t, tnext) << "snapshot " << s + 1;
    EXPECT_GT(dt, 0.0f) << "snapshot " << s + 1;
    EXPECT_EQ(times.substr(12 * s + 8, 4), std::string(4, '\0'));
    // Repeats the solver's float32 running sum, rounding after each addition; a product 0.05 * s
    // could differ in the last bit and make the comparison with t fail.
    tnext = float(double(tnext) + double(0.05f));
  }
  EXPECT_EQ(le_float(times, 0), 0.0f);
  EXPECT_EQ(le_float(times, 4), 0.01f);
  // Snapshot 1 is the initial state: rho = 1, momenta 0, e = 0.15, a non-zero field.
  for (std::size_t p = 0; p < L; p += 4) {
    // Offsets follow the record order rho px py pz e bx by bz: 0 is rho, L is px, 4 L is e, and 5
    // L below is bx.
    ASSERT_EQ(le_float(snap, p), 1.0f) << p;
    ASSERT_EQ(le_float(snap, L + p), 0.0f) << p;
    ASSERT_EQ(le_float(snap, 4 * L + p), 0.15f) << p;
  }
  EXPECT_NE(snap.substr(5 * L, L), std::string(L, '\0'));
  // The decomposition values start at 9, so the 0 expected in mpi_my can only come from the file.
  int mx = 0, my = 0, mz = 0, mpi_mx = 9, mpi_my = 9, mpi_mz = 9;
  float sx = 0, sy = 0, sz = 0;
  params::read_group_text(dir.read("grid.nml"), "grid.nml", "grid",
                          {params::var("mx", mx), params::var("my", my), params::var("mz", mz),
                           params::var("sx", sx), params::var("sy", sy), params::var("sz", sz),
                           params::var("mpi_mx", mpi_mx), params::var("mpi_my", mpi_my),
                           params::var("mpi_mz", mpi_mz)});
  // Checks three sizes at once: 160000 + 1600 + 16 = 161616.
  EXPECT_EQ(mx * 10000 + my * 100 + mz, 161616);
  EXPECT_EQ(mpi_my, 0);

  // Restart from snapshot 2: snapshots 1 and 2 stay as they are, writing resumes at 3.
  const std::string from = "iread = 0";
  ASSERT_NE(input.find(from), std::string::npos);
  input.replace(input.find(from), from.size(), "iread = 2");
  dir.write("input.txt", input);
  const auto r2 = run_in(dir.path(), MHD_EXE);
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_NE(r2.out.find("\n read_snapshot:    2 time =" + text::fixed(le_float(times, 12), 9, 6) + "   snapshot.dat\n"),
            std::string::npos)
      << r2.out;
  EXPECT_EQ(r2.out.find("maxval"), std::string::npos);
  const std::vector<Written> w2 = write_lines(r2.out);
  ASSERT_FALSE(w2.empty()) << r2.out;
  EXPECT_EQ(w2.front().number, 3);
  const std::string snap2 = dir.read("snapshot.dat"), times2 = dir.read("time.dat");
  // A restart overwrites records in place and does not shorten the files, so this equality also
  // requires the second run to get at least as far as the first: leftover records would make the
  // file longer.
  ASSERT_EQ(times2.size(), 12 * (2 + w2.size()));
  ASSERT_EQ(snap2.size(), S * (2 + w2.size()));
  EXPECT_EQ(snap2.substr(0, 2 * S), snap.substr(0, 2 * S));
  EXPECT_EQ(times2.substr(0, 24), times.substr(0, 24));
  // The first pass compares snapshot 3 with snapshot 2, the seam between the two runs.
  for (std::size_t s = 2; s < 2 + w2.size(); ++s) EXPECT_GT(le_float(times2, 12 * s), le_float(times2, 12 * (s - 1)));
  // The eight fields are the whole state: a snapshot that the restarted run writes at the same time
  // as the first run holds the same bits.
  int same_time = 0;
  for (std::size_t s = 2; s < std::min(n, 2 + w2.size()); ++s)
    if (le_float(times2, 12 * s) == le_float(times, 12 * s)) {
      ++same_time;
      EXPECT_EQ(snap2.substr(s * S, S), snap.substr(s * S, S)) << "snapshot " << s + 1;
    }
  // Without a shared time the loop above would compare nothing and still pass.
  EXPECT_GT(same_time, 0);
}

// Writes two snapshots of an 8^3 mesh into `dir` (at t = 0 and 0.01) as an earlier run would.
void prepare(const fs::path& dir) {
  // write_snapshot uses paths relative to the working directory, so the process moves into dir and
  // back again.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  testing_support::setup_mesh(8, 8, 8);
  for (std::size_t n = 0; n < grid_m::rho.size(); ++n) {
    grid_m::rho[n] = 1.0f + 1e-3f * float(n);
    grid_m::e[n] = 0.15f;
    grid_m::bz[n] = float(n % 7);
  }
  // These globals outlive a call: the previous one left iwrite at 3, which in a new, empty
  // directory would lie beyond the end and be refused.
  io_m::iwrite = 1;
  io_m::tsnap = 0.01f;
  for (float t : {0.0f, 0.01f}) {
    // Setting tnext to t makes the snapshot due at once.
    grid_m::t = io_m::tnext = t;
    grid_m::dt = 0.0625f;  // unlike the dt of a fresh run, so that an overwritten record shows
    QuietStdout quiet;
    write_snapshot(false);
  }
  fs::current_path(old);
}

TEST(SnapshotE2E, FailuresStopTheRunAndLeaveTheFilesAsTheyWere) {
  // A constant expression, so the lambdas below can use S without capturing it; a capture would
  // stop them converting to the plain function pointer in Case. S + S / 2 = 24576 bytes keeps
  // snapshot 1 whole and half of snapshot 2.
  const std::size_t S = 8 * 4 * 512;
  const bool have_dev_full = fs::exists("/dev/full");
  struct Case {
    const char* name;
    std::string input;
    // Applied after prepare() and before the run, to damage the directory in one particular way.
    void (*change)(const fs::path&);
    std::vector<std::string> want;  // fragments of the one line on stderr
    bool needs_dev_full = false;
  };
  auto nothing = [](const fs::path&) {};
  // Cases with iread=0 fail while writing snapshot 1, the others while reading, except iwrite=0,
  // where the restart succeeds and the first write is refused. The 4 x 4 x 8 mesh needs only 4096
  // bytes per snapshot, so file sizes alone would not reveal the mismatch; grid.nml does.
  const std::vector<Case> cases = {
      {"iread left at its default", input_text(8, 8, 8, "tsnap=0.01"), nothing,
       {"read_snapshot: snapshot -1 ", "snapshot.dat", "start at 1"}},
      {"snapshot.dat missing", input_text(8, 8, 8, "iread=2"),
       [](const fs::path& d) { fs::remove(d / "snapshot.dat"); }, {"read_snapshot: snapshot.dat is missing", "snapshot 2"}},
      {"beyond the end of time.dat", input_text(8, 8, 8, "iread=3"), nothing,
       {"read_snapshot: snapshot 3 lies beyond the end of time.dat"}},
      {"time.dat missing (and not created)", input_text(8, 8, 8, "iread=1"),
       [](const fs::path& d) { fs::remove(d / "time.dat"); },
       {"read_snapshot: snapshot 1 lies beyond the end of time.dat", "does not exist"}},
      {"beyond the end of snapshot.dat", input_text(8, 8, 8, "iread=2"),
       [](const fs::path& d) { fs::resize_file(d / "snapshot.dat", S + S / 2); },
       {"read_snapshot: snapshot 2 lies beyond the end of snapshot.dat"}},
      {"stored mesh differs", input_text(4, 4, 8, "iread=1"), nothing,
       {"read_snapshot: grid.nml holds a 8 x 8 x 8 mesh but the run has 4 x 4 x 8", "snapshot 1"}},
      {"writing snapshot 0 after a restart", input_text(8, 8, 8, "iread=2 iwrite=0 tsnap=1e-6 nsnap=100000"), nothing,
       {"write_snapshot: snapshot 0 ", "snapshot.dat", "start at 1"}},
      {"snapshot.dat cannot be opened", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) {
         fs::remove(d / "snapshot.dat");
         // A directory cannot be opened for writing even by root, whereas removed permissions
         // would not stop root.
         fs::create_directory(d / "snapshot.dat");
       },
       {"write_snapshot: cannot create or open snapshot.dat for snapshot 1"}},
      {"time.dat cannot be opened", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) {
         fs::remove(d / "time.dat");
         fs::create_directory(d / "time.dat");
       },
       {"write_snapshot: cannot create or open time.dat for snapshot 1"}},
      {"grid.nml cannot be replaced", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) {
         fs::remove(d / "grid.nml");
         // A file cannot be renamed over a directory. The unchanged listing also demands that no
         // grid.nml.tmp stays behind.
         fs::create_directory(d / "grid.nml");
       },
       {"write_snapshot: cannot replace grid.nml for snapshot 1"}},
      {"temporary of grid.nml cannot be created", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) { fs::create_directory(d / "grid.nml.tmp"); },
       {"write_snapshot: cannot create grid.nml.tmp", "grid.nml", "snapshot 1"}},
      {"snapshot.dat cannot be created", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) {
         for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"}) fs::remove(d / f);
         // A dangling link: creating the file through it fails because its parent directory does
         // not exist. With the other two files gone, the listing also shows whether the failed run
         // created either of them.
         fs::create_symlink("no/such/directory/snapshot.dat", d / "snapshot.dat");
       },
       {"write_snapshot: cannot create or open snapshot.dat for snapshot 1"}},
      {"snapshot.dat a device", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) {
         fs::remove(d / "snapshot.dat");
         fs::create_symlink("/dev/full", d / "snapshot.dat");
       },
       {"write_snapshot: cannot create or open snapshot.dat for snapshot 1: it is a character device, not a regular file"},
       true},
      {"time.dat a device", input_text(8, 8, 8, "iread=0"),
       [](const fs::path& d) {
         fs::remove(d / "time.dat");
         fs::create_symlink("/dev/full", d / "time.dat");
       },
       {"write_snapshot: cannot create or open time.dat for snapshot 1: it is a character device, not a regular file"},
       true},
  };
  for (const Case& c : cases) {
    if (c.needs_dev_full && !have_dev_full) continue;
    TempDir dir;
    prepare(dir.path());
    c.change(dir.path());
    dir.write("input.txt", c.input);
    // Taken after the damage and input.txt are in place, so that only what the solver does can
    // make a difference.
    const auto before = listing(dir.path());
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    for (const std::string& w : c.want) EXPECT_NE(r.err.find(w), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(listing(dir.path()) == before) << c.name << ": the directory changed";
  }
}

}  // namespace
