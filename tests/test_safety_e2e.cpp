// The real solver in directories and situations a careless or unlucky user makes: long runs
// restarted from late snapshots, two runs in one directory, a fresh run among another mesh's
// snapshots, impossible starting states and time steps, a run that blows up, meshes that cannot be
// or cannot fit, extreme snapshot numbers, files that are not regular files, and an output that
// cannot be written. Each refusal is one line on stderr with status 1, and leaves every file of the
// directory as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "test_physics_state.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using namespace physics_state;
using testing_support::input_text;
using testing_support::listing;
using testing_support::run_in;
using testing_support::TempDir;

namespace {

// The sanitizer's shadow memory takes terabytes of address space: no address-space limit can be
// set under it.
using testing_support::under_address_sanitizer;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void copy_run_files(const fs::path& from, const fs::path& to) {
  for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"})
    fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing);
}

// Snapshots 1 ... n of lively_state(m) at t = 0, 0.001, ... with dt = 0.001, as an earlier run on
// mesh m left them.
void earlier_run(const fs::path& dir, const Mesh& m, int n) {
  std::vector<State> states;
  for (int k = 0; k < n; ++k) {
    states.push_back(lively_state(m));
    states.back().t = 0.001f * float(k);
    states.back().dt = 0.001f;
  }
  write_snapshots(dir, states);
}

const Mesh small{8, 6, 5};

// Replaces the float32 at byte `at` of `file` in `dir`.
void poke(const fs::path& dir, const char* file, std::size_t at, float v) {
  std::fstream f(dir / file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(at));
  f.write(reinterpret_cast<const char*>(&v), 4);
  ASSERT_TRUE(f.good());
}
// Byte of field `var` at 0-based point (i, j, k) of snapshot s of mesh `m` in "snapshot.dat".
std::size_t field_byte(const Mesh& m, int s, int var, int i, int j, int k) {
  return ((std::size_t(s) - 1) * nvar + std::size_t(var)) * 4 * m.points() + 4 * m.index(i, j, k);
}

struct Case {
  const char* name;
  std::string input;                          // "input.txt"
  std::vector<std::string> want;              // pieces of the one line on stderr
  std::function<void(const fs::path&)> harm = {};  // done to the earlier run's files before the run
  std::string env = "";                       // put before the executable in the shell command
};

// Each case in a directory holding two snapshots of an earlier run on `small` and the case's
// harm: the run stops with status 1 and one line holding every piece, and the directory is
// exactly as it was (no file changed, none created, none left behind).
void expect_refusals(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    earlier_run(dir.path(), small, 2);
    dir.write("input.txt", c.input);
    if (c.harm) c.harm(dir.path());
    const auto before = listing(dir.path());
    const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2 timeout 60 " + c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const std::string& piece : c.want)
      EXPECT_NE(r.err.find(piece), std::string::npos) << "want '" << piece << "' in: " << r.err;
    EXPECT_TRUE(listing(dir.path()) == before) << "the directory changed";
  }
}

std::string small_input(const std::string& io, const std::string& extra_groups = "",
                        const std::string& timestp = "", const std::string& mhd = "",
                        const std::string& grid = "mx=8 my=6 mz=5") {
  return "&grid " + grid + " /\n&mhd " + mhd + " /\n&io " + io + " /\n&timestp " + timestp + " /\n" +
         (extra_groups.empty() ? "&init /\n&init_model /\n" : extra_groups);
}

}  // namespace

// A run from the initial state times its snapshots by a float32 running sum of tsnap, which drifts
// away from the multiples of tsnap; a restart from a late snapshot continues that sum, so every
// later snapshot is written at the same step as in the uninterrupted run and the three files come
// out byte for byte the same. Also when each step is longer than tsnap, so that the run writes a
// snapshot at every step and the sum lags ever further behind t.
// (Thousands of snapshots, each synced: the runs go to a directory on memory where there is one.)
TEST(SafetyE2E, RestartsFromLateSnapshotsOfALongRunGiveTheUninterruptedFiles) {
  struct LongRun {
    const char* name;
    std::string io;
    std::vector<int> from;
  } runs[] = {
      {"snapshots about 7 steps apart", "tsnap=0.01 nsnap=1200", {200, 500, 1000}},
      {"steps longer than tsnap", "tsnap=0.0005 nsnap=2000", {100, 300, 500}},
  };
  for (const LongRun& run : runs) {
    SCOPED_TRACE(run.name);
    TempDir whole(testing_support::memory_temp_directory());
    whole.write("input.txt", input_text(64, 1, 1, "iread=0 " + run.io));
    const auto r = run_in(whole.path(), MHD_EXE, "OMP_NUM_THREADS=1");
    ASSERT_EQ(r.status, 0) << r.err;
    const Mesh m{64, 1, 1};
    const int written = snapshots_in(whole.path(), m);
    ASSERT_GT(written, run.from.back() + 50);
    for (int n : run.from) {
      SCOPED_TRACE("restart from snapshot " + std::to_string(n));
      TempDir dir(testing_support::memory_temp_directory());
      copy_run_files(whole.path(), dir.path());
      dir.write("input.txt", input_text(64, 1, 1, "iread=" + std::to_string(n) + " " + run.io));
      const auto r2 = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=1");
      ASSERT_EQ(r2.status, 0) << r2.err;
      for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"})
        EXPECT_TRUE(slurp(dir / f) == slurp(whole / f)) << f << " differs from the uninterrupted run's";
    }
  }
}

namespace {

// A run of the solver in the background, started in `dir` with its errors in a file there and its
// standard output into a pipe of one page that nobody reads until drain(): once the run has
// written more than the pipe holds it waits, holding its directory, and it cannot end before the
// pipe is drained.
struct Background {
  pid_t pid = -1;
  int out = -1;            // the pipe's end to read
  long pipe_capacity = 0;  // bytes the pipe holds
  explicit Background(const fs::path& dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    pipe_capacity = fcntl(fds[1], F_GETPIPE_SZ);
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int err = open("first.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fds[1], 1);
      dup2(err, 2);
      setenv("OMP_NUM_THREADS", "1", 1);
      execl(MHD_EXE, MHD_EXE, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  // Everything the run writes to its standard output, up to its end.
  std::string drain() {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
    close(out);
    out = -1;
    return s;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Whether some process holds the lock on `file` (a lock that this process can take is released
// again at once).
bool locked(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

// Two runs started in one directory would both write snapshot 1 and mix their records. The first
// holds the directory's lock for its whole run; the second stops at once, before it writes or
// prints anything, and the first ends with exactly the files it makes alone. The first waits on
// its standard output while the second tries, so that it is still running whatever the machine's
// load.
TEST(SafetyE2E, ASecondRunInTheSameDirectoryStopsAtOnce) {
  const std::string input = input_text(64, 1, 1, "iread=0 tsnap=0.01 nsnap=150");
  TempDir alone(testing_support::memory_temp_directory()), shared(testing_support::memory_temp_directory());
  alone.write("input.txt", input);
  ASSERT_EQ(run_in(alone.path(), MHD_EXE, "OMP_NUM_THREADS=1").status, 0);

  shared.write("input.txt", input);
  Background first(shared.path());
  ASSERT_GT(first.pid, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!locked(shared / "mhd.lock") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto second = run_in(shared.path(), MHD_EXE, "OMP_NUM_THREADS=1");
  const bool first_still_running = locked(shared / "mhd.lock");
  const std::string first_out = first.drain();
  EXPECT_EQ(first.wait(), 0) << slurp(shared / "first.err");
  ASSERT_GT(long(first_out.size()), first.pipe_capacity) << "the first run could end without waiting: the case shows nothing";
  ASSERT_TRUE(first_still_running) << "the first run ended before the second one tried: the case shows nothing";

  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(std::regex_match(second.err, std::regex("mhd\\.lock: another run \\(process " + std::to_string(first.pid) +
                                                      "\\) holds this directory; two runs in one directory would mix "
                                                      "their snapshots, so this one stops\n")))
      << second.err;
  EXPECT_EQ(second.out, "");
  for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"})
    EXPECT_TRUE(slurp(shared / f) == slurp(alone / f)) << f << " is not what the first run makes alone";
  EXPECT_FALSE(fs::exists(shared / "mhd.lock"));
  EXPECT_FALSE(fs::exists(shared / "grid.nml.tmp"));
}

// The lock and the temporary of grid.nml in the states other runs and other people leave them.
TEST(SafetyE2E, LockFileAndTemporaryAreNeverFollowedOrTrusted) {
  // Held by another process that wrote its number into it: refused, and nothing changes.
  {
    TempDir dir;
    earlier_run(dir.path(), small, 2);
    dir.write("input.txt", small_input("iread=2"));
    dir.write("mhd.lock", "4242\n");
    const int fd = open((dir / "mhd.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto before = listing(dir.path());
    const auto r = run_in(dir.path(), MHD_EXE);
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mhd.lock: another run (process 4242) holds this directory; two runs in one directory would mix "
                     "their snapshots, so this one stops\n");
    EXPECT_TRUE(listing(dir.path()) == before);
  }
  // Left behind, unlocked, by a run that was killed: the run goes ahead and removes it at its end.
  {
    TempDir dir;
    dir.write("input.txt", input_text(8, 6, 5, "iread=0 nsnap=0"));
    dir.write("mhd.lock", "999999\n");
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "mhd.lock"));
  }
  // A symbolic link as the lock file: refused, the link and its target left alone.
  {
    TempDir dir, elsewhere;
    elsewhere.write("precious", "keep me");
    earlier_run(dir.path(), small, 2);
    dir.write("input.txt", small_input("iread=2"));
    fs::create_symlink(elsewhere / "precious", dir / "mhd.lock");
    const auto before = listing(dir.path());
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mhd.lock: cannot lock the run directory: mhd.lock is a symbolic link, not a regular file; "
                     "remove it\n");
    EXPECT_TRUE(listing(dir.path()) == before);
    EXPECT_EQ(elsewhere.read("precious"), "keep me");
  }
  // A symbolic link planted as grid.nml.tmp is removed, never written through.
  {
    TempDir dir, elsewhere;
    elsewhere.write("precious", "keep me");
    dir.write("input.txt", input_text(8, 6, 5, "iread=0 nsnap=0"));
    fs::create_symlink(elsewhere / "precious", dir / "grid.nml.tmp");
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(elsewhere.read("precious"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "grid.nml.tmp")));
    EXPECT_NE(dir.read("grid.nml").find("mx = 8"), std::string::npos) << dir.read("grid.nml");
  }
}

// A run from the initial state overwrites snapshots 1, 2, ... and keeps the later ones; among the
// snapshots of another mesh that mixture reads back as garbage, so it stops before writing. On the
// same mesh it goes ahead as before.
TEST(SafetyE2E, AFreshRunAmongSnapshotsOfAnotherMeshStops) {
  expect_refusals({
      {"another mesh", input_text(8, 8, 8, "iread=0"),
       {"grid.nml: this directory holds snapshots of a 8 x 6 x 5 mesh, but this run from the initial state (iread = 0) "
        "has 8 x 8 x 8 and would leave the old run's later snapshots in place; remove snapshot.dat, time.dat and "
        "grid.nml, or run in another directory"}},
  });
  TempDir dir;
  earlier_run(dir.path(), small, 3);
  const std::string third = slurp(dir / "snapshot.dat").substr(2 * 8 * 4 * small.points());
  dir.write("input.txt", small_input("iread=0 tsnap=1 nsnap=0"));
  const auto r = run_in(dir.path(), MHD_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "snapshot.dat").substr(2 * 8 * 4 * small.points()), third);
  EXPECT_EQ(read_snapshot(dir.path(), small, 1).f[rho][0], 1.0f);
}

// A run that ends before the snapshots of an earlier run in its directory (a run from the
// initial state, a restart that ends sooner) leaves the later ones behind, where readers take them
// for its continuation: it says so on stderr and names the sizes that cut the files back to its
// own, which then are the files of the same run in an empty directory. A run from the initial
// state also says first what it writes over. The complete snapshots count, those before a record
// marked as being written.
TEST(SafetyE2E, SnapshotsLeftBehindByAnEarlierRunAreNamed) {
  struct LeftBehind {
    const char* name;
    int earlier;      // snapshots of the earlier run (t = 0, 0.001, ...)
    int marked;       // a record of time.dat marked as being written, or 0
    const char* io;
    int last, held;   // the last snapshot of this run, the complete ones the files hold
  } cases[] = {
      {"fresh among five", 5, 0, "iread=0 tsnap=1 nsnap=0", 1, 5},
      {"fresh among two: one stays", 2, 0, "iread=0 tsnap=1 nsnap=0", 1, 2},
      {"fresh, snapshot 4 incomplete", 5, 4, "iread=0 tsnap=1 nsnap=0", 1, 3},
      {"fresh, writing them all over", 2, 0, "iread=0 tsnap=1e-6 nsnap=1", 2, 2},
      {"a restart that ends before its next snapshot", 5, 0, "iread=2 tsnap=1 nsnap=0", 2, 5},
      {"a restart from the last one", 5, 0, "iread=5 tsnap=1 nsnap=0", 5, 5},
  };
  const std::size_t S = 8 * 4 * small.points();
  auto t_of = [](int n) { return text::real(0.001f * float(n - 1)); };
  for (const LeftBehind& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, clean;
    earlier_run(dir.path(), small, c.earlier);
    if (c.marked) {
      std::fstream f(dir / "time.dat", std::ios::binary | std::ios::in | std::ios::out);
      const float nan2[2] = {nan_value, nan_value};
      f.seekp(12 * (c.marked - 1));
      f.write(reinterpret_cast<const char*>(nan2), 8);
      f.write("part", 4);
    }
    const bool fresh = std::string(c.io).find("iread=0") == 0;
    for (const TempDir* d : {&dir, &clean}) d->write("input.txt", small_input(c.io));
    const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    if (fresh)
      want = "warning: snapshot.dat: holds " + std::to_string(c.held) + " snapshots of an earlier run of this mesh (t = " +
             t_of(1) + " to " + t_of(c.held) +
             "); this run from the initial state (iread = 0) writes over them from snapshot 1 on\n";
    const int left = c.held - c.last;
    const std::string them = left == 1 ? "it" : "them";
    if (left == 1)
      want += "warning: snapshot.dat: snapshot " + std::to_string(c.held) + " (t = " + t_of(c.held) + ") of an earlier run stays";
    else if (left > 1)
      want += "warning: snapshot.dat: snapshots " + std::to_string(c.last + 1) + " to " + std::to_string(c.held) + " (t = " +
              t_of(c.last + 1) + " to " + t_of(c.held) + ") of an earlier run stay";
    if (left > 0)
      want += " after this run's last snapshot " + std::to_string(c.last) + ", and readers take " + them +
              " for this run's continuation; truncate -s " + std::to_string(c.last * S) + " snapshot.dat and truncate -s " +
              std::to_string(12 * c.last) + " time.dat remove " + them + "\n";
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(fs::file_size(dir / "snapshot.dat"), std::max(c.earlier * S, c.last * S));
    if (!fresh) continue;
    fs::resize_file(dir / "snapshot.dat", c.last * S);
    fs::resize_file(dir / "time.dat", 12 * std::size_t(c.last));
    const auto alone = run_in(clean.path(), MHD_EXE, "OMP_NUM_THREADS=2");
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "");
    for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"}) EXPECT_TRUE(slurp(dir / f) == slurp(clean / f)) << f;
  }
}

// grid.nml is what tells the mesh and box of the snapshots beside it. Damaged (random bytes, a
// group that gives no mesh) it stops a fresh run among them and a restart, instead of being taken
// for the run's own mesh; another box is refused like another mesh (the old snapshots would get
// the new coordinates). Without snapshots beside it, a damaged grid.nml is simply replaced.
TEST(SafetyE2E, ADamagedGridNmlOrAnotherBoxStopsTheRun) {
  auto grid_nml = [](const std::string& text) {
    return [text](const fs::path& d) { std::ofstream(d / "grid.nml", std::ios::binary | std::ios::trunc) << text; };
  };
  const std::string noise("\x8f\x12\xc3(\x07 mx\xfe\x01\x9a=\x00\x7f/\xd1\n\x02", 18);
  const std::string cannot_tell = "grid.nml: cannot tell the mesh of the snapshots in this directory (";
  const std::string mix = "); this run from the initial state (iread = 0) could mix its snapshots with theirs; remove "
                          "snapshot.dat, time.dat and grid.nml, or run in another directory";
  const std::string gives_nothing = "grid.nml: group &grid does not give mx, my, mz, sx, sy, sz (a run writes mx, my, "
                                    "mz, sx, sy and sz there): the file is damaged and cannot tell the mesh of the "
                                    "snapshots";
  const std::string same_points = "mx=4 my=12 mz=5";  // 240 points, as on the 8 x 6 x 5 mesh
  expect_refusals({
      {"random bytes, fresh run on another mesh", small_input("iread=0", "", "", "", "mx=8 my=8 mz=8"),
       {cannot_tell + "grid.nml: group &grid not found" + mix}, grid_nml(noise)},
      {"random bytes, restart", small_input("iread=2"), {"read_snapshot: snapshot 2: grid.nml: group &grid not found"},
       grid_nml(noise)},
      {"an empty group, fresh run", small_input("iread=0"), {cannot_tell + gives_nothing + mix}, grid_nml("&grid /\n")},
      {"an empty group, restart on a mesh of as many points", small_input("iread=2", "", "", "", same_points),
       {"read_snapshot: snapshot 2: " + gives_nothing}, grid_nml("&grid /\n")},
      {"sz left out, restart", small_input("iread=2"),
       {"read_snapshot: snapshot 2: grid.nml: group &grid does not give sz (a run writes"},
       grid_nml("&grid mx=8 my=6 mz=5 sx=1 sy=1 /\n")},
      {"restart in another box", small_input("iread=2", "", "", "", "mx=8 my=6 mz=5 sx=2 sz=0.5"),
       {"read_snapshot: grid.nml holds a box of 1 x 1 x 1 but the run has 2 x 1 x 0.5 (sx, sy, sz); snapshot 2 of "
        "snapshot.dat would go on in a box it was not made in"}},
      {"fresh run in another box", small_input("iread=0", "", "", "", "mx=8 my=6 mz=5 sy=3"),
       {"grid.nml: this directory holds snapshots in a box of 1 x 1 x 1, but this run from the initial state (iread = "
        "0) has 1 x 3 x 1 (sx, sy, sz) and would leave the old run's later snapshots in place; remove snapshot.dat, "
        "time.dat and grid.nml, or run in another directory"}},
  });
  TempDir dir;
  dir.write("input.txt", input_text(8, 6, 5, "iread=0 nsnap=0"));
  dir.write("grid.nml", noise);
  const auto r = run_in(dir.path(), MHD_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(dir.read("grid.nml").find("mx = 8"), std::string::npos) << dir.read("grid.nml");
}

// A starting time step or state the equations cannot advance stops the run before any file is
// touched, naming where it came from, the field and the first bad point (indices from 1).
TEST(SafetyE2E, BadStartingTimeStepsAndStatesAreRefused) {
  const Mesh& m = small;
  auto set_time = [](int record, float t, float dt) {
    return [=](const fs::path& d) {
      poke(d, "time.dat", 12 * std::size_t(record - 1), t);
      poke(d, "time.dat", 12 * std::size_t(record - 1) + 4, dt);
    };
  };
  auto set_field = [&](int var, int i, int j, int k, float v) {
    return [=](const fs::path& d) { poke(d, "snapshot.dat", field_byte(m, 2, var, i - 1, j - 1, k - 1), v); };
  };
  const std::string restart = small_input("iread=2");
  const std::string bad_rho = "; a starting state needs a positive finite rho";
  expect_refusals({
      {"dt = -1 in input.txt", small_input("iread=0", "", "dt=-1"),
       {"input.txt: group &timestp: bad value dt = -1: the starting time step must be positive and finite"}},
      {"dt = 0 in input.txt", small_input("iread=0", "", "dt=0"), {"input.txt: group &timestp: bad value dt = 0:"}},
      {"dt NaN in time.dat", restart, {"read_snapshot: snapshot 2 of time.dat has dt = nan, not a positive finite time step"},
       set_time(2, 0.001f, nan_value)},
      {"dt -1 in time.dat", restart, {"read_snapshot: snapshot 2 of time.dat has dt = -1, not a positive finite time step"},
       set_time(2, 0.001f, -1.0f)},
      {"dt 0 in time.dat", restart, {"read_snapshot: snapshot 2 of time.dat has dt = 0, not a positive"},
       set_time(2, 0.001f, 0.0f)},
      {"t NaN in time.dat", restart,
       {"read_snapshot: snapshot 2 of time.dat has t = nan; a restart needs a finite time of at least 0"},
       set_time(2, nan_value, 0.001f)},
      {"t -1 in time.dat", restart, {"read_snapshot: snapshot 2 of time.dat has t = -1; a restart needs a finite time"},
       set_time(2, -1.0f, 0.001f)},
      {"t infinite in time.dat", restart, {"read_snapshot: snapshot 2 of time.dat has t = inf;"},
       set_time(2, inf_value, 0.001f)},
      {"rho = 0 in one cell", restart, {"read_snapshot: snapshot 2 of snapshot.dat: rho = 0 at (3, 2, 4)" + bad_rho},
       set_field(rho, 3, 2, 4, 0.0f)},
      {"rho < 0 in one cell", restart, {"read_snapshot: snapshot 2 of snapshot.dat: rho = -1 at (8, 6, 5)" + bad_rho},
       set_field(rho, 8, 6, 5, -1.0f)},
      {"rho NaN in one cell", restart, {"read_snapshot: snapshot 2 of snapshot.dat: rho = nan at (1, 1, 1)" + bad_rho},
       set_field(rho, 1, 1, 1, nan_value)},
      {"two bad cells: the first in storage order", restart, {"rho = -2 at (2, 1, 1)" + bad_rho},
       [&](const fs::path& d) {
         set_field(rho, 1, 2, 1, -1.0f)(d);
         set_field(rho, 2, 1, 1, -2.0f)(d);
       }},
      {"e < 0", restart,
       {"read_snapshot: snapshot 2 of snapshot.dat: e = -0.5 at (4, 3, 2); a starting state needs a finite e of at least 0"},
       set_field(e, 4, 3, 2, -0.5f)},
      {"px infinite", restart,
       {"read_snapshot: snapshot 2 of snapshot.dat: px = inf at (5, 1, 3); a starting state needs finite momenta and "
        "magnetic field"},
       set_field(px, 5, 1, 3, inf_value)},
      {"bz NaN", restart, {"read_snapshot: snapshot 2 of snapshot.dat: bz = nan at (7, 6, 1)"},
       set_field(bz, 7, 6, 1, nan_value)},
      {"negative energy from beta < 0", small_input("iread=0", "&init beta=-0.1 /\n&init_model /\n"),
       {"init_values: the initial state (groups init, init_model and gamma in group mhd): e = -0.15 at (1, 1, 1); a "
        "starting state needs a finite e of at least 0"}},
  });
  // With gamma = 1 the pressure is the density and e is never read: a negative e is no obstacle.
  TempDir dir;
  earlier_run(dir.path(), small, 2);
  set_field(e, 4, 3, 2, -0.5f)(dir.path());
  dir.write("input.txt", small_input("iread=2 tsnap=0.001 nsnap=3", "", "", "gamma=1"));
  const auto r = run_in(dir.path(), MHD_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A run whose state turns non-finite (here a time step a hundred times the stable one) stops at
// the first snapshot after it, without writing it: the files keep the run's last good snapshot.
TEST(SafetyE2E, ARunThatTurnsNonFiniteStopsWithoutWritingThatSnapshot) {
  TempDir dir;
  earlier_run(dir.path(), small, 2);
  dir.write("input.txt", small_input("iread=2 tsnap=1e-9 nsnap=1000000000", "", "cdt=100"));
  const auto before = listing(dir.path());
  const auto r = run_in(dir.path(), MHD_EXE, "timeout 60");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("write_snapshot: the state is no longer finite at step 1, t = [0-9.e-]+: (rho|px|py|pz|e|bx|by|bz) "
                        "= -?(nan|inf) at \\([1-8], [1-6], [1-5]\\); snapshot 3 is not written\n")))
      << r.err;
  EXPECT_TRUE(listing(dir.path()) == before) << "the directory changed";
}

// A mesh needs at least one point along each axis (zero points used to write an empty
// snapshot.dat, negative counts ran on without end).
TEST(SafetyE2E, MeshesWithoutPointsAreABadValueOfGroupGrid) {
  const std::string groups = "&mhd /\n&io iread=0 /\n&timestp /\n&init /\n&init_model /\n";
  expect_refusals({
      {"mx = 0", "&grid mx=0 my=6 mz=5 /\n" + groups,
       {"input.txt: group &grid: bad value mx = 0: a mesh needs at least 1 point along each axis"}},
      {"all -4", "&grid mx=-4 my=-4 mz=-4 /\n" + groups, {"input.txt: group &grid: bad value mx = -4:"}},
      {"mz = -1", "&grid mx=8 my=6 mz=-1 /\n" + groups, {"input.txt: group &grid: bad value mz = -1:"}},
      {"my left out", "&grid mx=8 mz=5 /\n" + groups, {"input.txt: group &grid: bad value my = 0:"}},
  });
}

// A mesh that cannot fit in the memory the process may take is refused before anything is
// allocated, with both figures, instead of being killed by the kernel once the fields are touched.
// The limits here are the address-space and data-size limits the test sets (not under the address
// sanitizer), and the machine's own memory; a mesh that fits runs.
TEST(SafetyE2E, AMeshTooBigForTheMemoryIsRefusedWithBothFigures) {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // Twice the physical memory, in planes of 2048 x 2048 points (39 fields of 4 bytes).
  const double physical = double(pages) * double(page);
  const int planes = int(std::ceil(2 * physical / (39.0 * 4 * 2048 * 2048)));
  const std::string big = small_input("iread=0", "", "", "", "mx=256 my=256 mz=96");
  std::vector<Case> cases;
  if (!under_address_sanitizer) cases = {
      // On one thread the z operator blocks of pde are 12 planes.
      {"beyond ulimit -v", big,
       {"init_grid: out of memory: a 256 x 256 x 96 mesh needs 985 MB (39 fields of 25.2 MB and 12 planes of 262 kB) but ",
        " are available (the address-space limit (ulimit -v) beyond what the program holds)"},
       {}, "env OMP_NUM_THREADS=1 sh -c 'ulimit -v 800000 && exec \"$0\"'"},
      {"beyond ulimit -d", big,
       {"init_grid: out of memory: a 256 x 256 x 96 mesh needs 985 MB", "(the data-size limit (ulimit -d)"},
       {}, "env OMP_NUM_THREADS=1 sh -c 'ulimit -d 800000 && exec \"$0\"'"},
      // A single plane: a block holds one plane per z operator term, 3 planes on one thread.
      {"one plane beyond ulimit -v", small_input("iread=0", "", "", "", "mx=8192 my=8192 mz=1"),
       {"init_grid: out of memory: a 8192 x 8192 x 1 mesh needs 11.3 GB (39 fields of 268 MB and 3 planes of 268 MB) but "},
       {}, "env OMP_NUM_THREADS=1 sh -c 'ulimit -v 800000 && exec \"$0\"'"},
  };
  if (planes < 2000)
    cases.push_back({"beyond the machine", small_input("iread=0", "", "", "", "mx=2048 my=2048 mz=" + std::to_string(planes)),
                     {"init_grid: out of memory: a 2048 x 2048 x " + std::to_string(planes) + " mesh needs ",
                      " are available ("}});
  expect_refusals(cases);
  if (under_address_sanitizer) return;
  TempDir dir;
  dir.write("input.txt", input_text(16, 16, 16, "iread=0 nsnap=0"));
  const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=2 sh -c 'ulimit -v 800000 && exec \"$0\"'");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Snapshot numbers at the ends of the 32-bit range: no arithmetic wraps, and no snapshot is
// written beyond the end of the files (a hole of zeros that would read back as a state, and for a
// number near 2^31 a sparse file of terabytes).
TEST(SafetyE2E, ExtremeSnapshotNumbersAreRefusedWithoutTouchingTheFiles) {
  expect_refusals({
      {"iread = 2^31 - 1", small_input("iread=2147483647"),
       {"input.txt: group &io: iread = 2147483647 leaves no number for the next snapshot (iwrite = iread + 1)"}},
      {"iread = 2^31 - 2", small_input("iread=2147483646"),
       {"read_snapshot: snapshot 2147483646 lies beyond the end of time.dat (2 records)"}},
      {"iwrite = 2^31 - 1", small_input("iread=2 iwrite=2147483647 tsnap=1e-9 nsnap=1000000000"),
       {"write_snapshot: snapshot 2147483647 would leave a hole in snapshot.dat, which holds 2 snapshots: snapshots are "
        "written one after another (iwrite in group io)"}},
      {"iwrite two beyond the end", small_input("iread=2 iwrite=4 tsnap=1e-9 nsnap=1000000000"),
       {"write_snapshot: snapshot 4 would leave a hole in snapshot.dat, which holds 2 snapshots"}},
      {"time.dat shorter than snapshot.dat", small_input("iread=1 iwrite=3 tsnap=1e-9 nsnap=1000000000"),
       {"write_snapshot: snapshot 3 would leave a hole in time.dat, which holds 1 snapshot"},
       [](const fs::path& d) { fs::resize_file(d / "time.dat", 12); }},
      {"iread = -2^31", small_input("iread=-2147483648"),
       {"read_snapshot: snapshot -2147483648 cannot be read from snapshot.dat: snapshot numbers start at 1"}},
      {"iwrite = -2^31", small_input("iread=2 iwrite=-2147483648 tsnap=1e-9 nsnap=1000000000"),
       {"write_snapshot: snapshot -2147483648 cannot be written to snapshot.dat: snapshot numbers start at 1"}},
  });
}

// A FIFO in place of a snapshot file used to block the run for ever, a directory as the parameter
// file read as an empty one. Neither is opened in a way that can wait; each is named for what it is.
TEST(SafetyE2E, FilesThatAreNotRegularFilesAreRefusedForWhatTheyAre) {
  auto fifo = [](const char* name) {
    return [name](const fs::path& d) {
      fs::remove(d / name);
      ASSERT_EQ(mkfifo((d / name).c_str(), 0644), 0);
    };
  };
  auto directory = [](const char* name) {
    return [name](const fs::path& d) {
      fs::remove(d / name);
      fs::create_directory(d / name);
    };
  };
  const std::string fresh = small_input("iread=0"), restart = small_input("iread=2");
  const std::string fifo_text = "it is a FIFO, not a regular file";
  expect_refusals({
      {"snapshot.dat a FIFO, fresh run", fresh,
       {"write_snapshot: cannot create or open snapshot.dat for snapshot 1: " + fifo_text}, fifo("snapshot.dat")},
      {"time.dat a FIFO, fresh run", fresh, {"write_snapshot: cannot create or open time.dat for snapshot 1: " + fifo_text},
       fifo("time.dat")},
      {"time.dat a FIFO, restart", restart, {"read_snapshot: cannot open time.dat to read snapshot 2: " + fifo_text},
       fifo("time.dat")},
      {"snapshot.dat a FIFO, restart", restart,
       {"read_snapshot: cannot open snapshot.dat to read snapshot 2: " + fifo_text}, fifo("snapshot.dat")},
      {"grid.nml a FIFO, restart", restart,
       {"read_snapshot: cannot read grid.nml to check the mesh of snapshot 2: " + fifo_text}, fifo("grid.nml")},
      {"input.txt a directory", fresh,
       {"input.txt: cannot open the parameter file: it is a directory, not a regular file"}, directory("input.txt")},
      {"input.txt a FIFO", fresh, {"input.txt: cannot open the parameter file: " + fifo_text}, fifo("input.txt")},
  });
}

// Progress that cannot be written (standard output closed, or on a full disk) is a failure, not a
// silent success: the run stops before its first snapshot and says so on stderr.
TEST(SafetyE2E, AnOutputThatCannotBeWrittenStopsTheRun) {
  std::vector<Case> cases = {
      {"standard output closed", small_input("iread=0"),
       {"standard output is closed: the run's progress could not be written"}, {}, "sh -c 'exec \"$0\" >&-'"},
      {"standard output closed, restart", small_input("iread=2"),
       {"standard output is closed: the run's progress could not be written"}, {}, "sh -c 'exec \"$0\" >&-'"},
  };
  // A pipe whose reader has gone: the write fails (it does not kill the run half-way through a
  // snapshot) and the run says so.
  const std::string no_reader =
      "/usr/bin/python3 -c 'import os, signal, sys; signal.signal(signal.SIGPIPE, signal.SIG_DFL); "
      "r, w = os.pipe(); os.close(r); os.dup2(w, 1); os.execv(sys.argv[1], sys.argv[1:])'";
  const std::string broken = "standard output: the run's progress cannot be written (Broken pipe); the run stops";
  cases.push_back({"standard output into a pipe without a reader", small_input("iread=0"), {broken}, {}, no_reader});
  cases.push_back({"the same, restart", small_input("iread=2"), {broken}, {}, no_reader});
  if (fs::exists("/dev/full")) {
    cases.push_back({"standard output on a full device", small_input("iread=0"),
                     {"standard output: the run's progress cannot be written (No space left on device); the run stops"},
                     {}, "sh -c 'exec \"$0\" >/dev/full'"});
    cases.push_back({"standard output on a full device, restart", small_input("iread=2"),
                     {"standard output: the run's progress cannot be written (No space left on device)"},
                     {}, "sh -c 'exec \"$0\" >/dev/full'"});
  }
  expect_refusals(cases);
}

// A disk that fills while a snapshot is written (the file-size limit of the shell stands in for it,
// with SIGXFSZ ignored so that the write fails with EFBIG): the run stops and both files are put
// back as they were, the one written first included.
TEST(SafetyE2E, AFullDiskDuringASnapshotLeavesBothFilesAsTheyWere) {
  const Mesh m{5, 1, 1};
  // time.dat and snapshot.dat end below or beyond 64 kB: the write that crosses it fails.
  // The shell's trap keeps the limit's signal away; without it the solver itself ignores SIGXFSZ,
  // which would otherwise end it inside the snapshot.
  const char* trapped = "sh -c 'trap \"\" XFSZ; ulimit -f 128 && exec \"$0\"'";
  struct Full {
    const char* name;
    int snapshots;
    const char* want;
    const char* prefix;
  } cases[] = {
      {"snapshot.dat full", 500, "write_snapshot: cannot write snapshot 501 to snapshot.dat: File too large", trapped},
      {"time.dat full", 5600, "write_snapshot: cannot write snapshot 5601 to time.dat: File too large", trapped},
      {"snapshot.dat full, SIGXFSZ not ignored by the shell", 500,
       "write_snapshot: cannot write snapshot 501 to snapshot.dat: File too large", "sh -c 'ulimit -f 128 && exec \"$0\"'"},
  };
  for (const Full& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    earlier_run(dir.path(), m, c.snapshots);
    dir.write("input.txt", "&grid mx=5 my=1 mz=1 /\n&mhd /\n&io iread=" + std::to_string(c.snapshots) +
                               " tsnap=1e-6 nsnap=2000000000 /\n&timestp /\n&init /\n&init_model /\n");
    const auto before = listing(dir.path());
    const auto r = run_in(dir.path(), MHD_EXE, c.prefix);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string(c.want) + "\n");
    EXPECT_TRUE(listing(dir.path()) == before) << "the directory changed";
  }
}

// Values that pass one by one but not together, and the fraction a physicist types: each is
// refused before any file is touched, or (a run gone unstable) named by the field and point where
// it shows instead of by stability numbers alone.
TEST(SafetyE2E, ValuesThatPassOneByOneButNotTogetherAreRefused) {
  const std::string fresh = "iread=0", restart = "iread=2";
  const std::string no_length = "the box needs a positive finite length along each axis";
  const std::string fraction = "input.txt:2: group &mhd: the '/' right after gamma = 5 ends the group there, and '3 /' "
                               "after it would be skipped; write the value as one number (no fractions)";
  expect_refusals({
      {"end time beyond the 32-bit reals", small_input("iread=2 tsnap=3e38 nsnap=10"),
       {"input.txt: group &io: bad values tsnap = 3e+38, nsnap = 10: the end time nsnap*tsnap = 3e+39 lies beyond the "
        "largest 32-bit real, so the run would never end"}},
      {"the same, fresh", small_input("iread=0 tsnap=3e38 nsnap=10"), {"the end time nsnap*tsnap = 3e+39"}},
      {"sx = 0", small_input(fresh, "", "", "", "mx=8 my=6 mz=5 sx=0"),
       {"input.txt: group &grid: bad value sx = 0: " + no_length}},
      {"sy = -1", small_input(restart, "", "", "", "mx=8 my=6 mz=5 sy=-1"),
       {"input.txt: group &grid: bad value sy = -1: " + no_length}},
      {"sx = 1e-46 reads as 0", small_input(fresh, "", "", "", "mx=8 my=6 mz=5 sx=1e-46"),
       {"input.txt: group &grid: bad value sx = 0: " + no_length}},
      {"a spacing below the 32-bit reals", small_input(fresh, "", "", "", "mx=8 my=6 mz=5 sz=1e-40"),
       {"input.txt: group &grid: bad value sz = 1e-40: the spacing sz/mz = 2e-41 is too small for 32-bit reals (the "
        "derivatives divide by it)"}},
      {"gamma = 5/3", small_input(fresh, "", "", "gamma = 5/3"), {fraction}},
      {"gamma = 5/3, restart", small_input(restart, "", "", "gamma = 5/3"), {fraction}},
      {"tsnap = 1/20", small_input("iread=2 tsnap = 1/20"),
       {"input.txt:3: group &io: the '/' right after tsnap = 1 ends the group there, and '20 /' after it would be skipped"}},
      // The right-hand side takes the logarithm of nu, so no part of it may be negative.
      {"nu0 < 0", small_input(fresh, "", "", "nu0=-0.007"),
       {"input.txt: group &mhd: bad value nu0 = -0.007: the viscosity dx nu0 + dx nu1 (u + ca) + dx^2 nu2 (compression) "
        "needs nu0, nu1 and nu2 of at least 0 (the right-hand side takes its logarithm)"}},
      {"nu1 < 0, restart", small_input(restart, "", "", "nu1=-1e-3"), {"input.txt: group &mhd: bad value nu1 = -0.001: "}},
      {"nu2 < 0", small_input(fresh, "", "", "nu2 = -1.2, nu0 = 0.01"), {"input.txt: group &mhd: bad value nu2 = -1.2: "}},
      {"-0 is 0, a negative nu1 still refused", small_input(fresh, "", "", "nu0=-0. nu1=-0.05"),
       {"input.txt: group &mhd: bad value nu1 = -0.05: "}},
      {"no viscosity at all: unstable before the next snapshot",
       small_input("iread=2 tsnap=1 nsnap=1", "", "", "nu0=0 nu1=0 nu2=0"),
       {"courant: step ", " is not a positive finite time step (", "); the run went unstable: ",
        " at (", "; a state the equations can advance needs "}},
  });
  // A '/' with a blank or the next group after it ends the group as always.
  for (const char* grid : {"mx=8 my=6 mz=5/ &mhd /", "mx=8 my=6 mz=5 /&mhd /", "mx=8 my=6 mz=5/ ! the mesh"}) {
    SCOPED_TRACE(grid);
    TempDir dir;
    dir.write("input.txt", std::string("&grid ") + grid + "\n&mhd /\n&io iread=0 nsnap=0 /\n&timestp /\n&init /\n&init_model /\n");
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // 1 x 1 x 6 with every default goes unstable after snapshot 1, which stays as it was written.
  TempDir dir;
  dir.write("input.txt", input_text(1, 1, 6));
  const auto r = run_in(dir.path(), MHD_EXE, "timeout 120");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("courant: step [0-9]+ at t = [0-9.e-]+: new dt = [-0-9.e+a-z]+ is not a "
                                                 "positive finite time step \\(.*\\); the run went unstable: "
                                                 "[a-z]+ = -?(nan|inf|[-0-9.e]+) at \\(1, 1, [1-6]\\); a state the "
                                                 "equations can advance needs [a-z ]+\n")))
      << r.err;
  EXPECT_EQ(snapshots_in(dir.path(), Mesh{1, 1, 6}), 1);
}
