// The same bits every time: a run restarted from any of its snapshots, a run killed in the middle
// of a step and restarted from its last complete snapshot, and runs on different numbers of threads
// all leave files identical to those of one uninterrupted run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "test_physics_state.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using namespace physics_state;
using testing_support::run_in;
using testing_support::TempDir;

namespace {

// Every branch of the right-hand side in use: the density-gradient viscosity, part of the
// viscosity on the divergence, energy diffusion weaker than the viscosity.
const std::string all_terms = "nu3=0.2 nus=0.7 nue=0.5 nub=0.8";

void copy_files(const fs::path& from, const fs::path& to) {
  for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"})
    fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing);
}

std::string with_iread(std::string input, int n) {
  const std::size_t at = input.find("iread=1");
  input.replace(at, 7, "iread=" + std::to_string(n));
  return input;
}

// The uninterrupted run from lively_state on `m`.
void reference_run(const TempDir& dir, const Mesh& m, const std::string& input) {
  write_snapshots(dir.path(), {lively_state(m)});
  dir.write("input.txt", input);
  const auto r = run_in(dir.path(), MHD_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
}

void expect_same_files(const fs::path& a, const fs::path& b) {
  for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"}) {
    const auto fa = files_of(a), fb = files_of(b);
    ASSERT_TRUE(fa.count(f) && fb.count(f)) << f;
    EXPECT_TRUE(fa.at(f) == fb.at(f)) << f << " differs";
  }
}

}  // namespace

// The eight fields with t and dt are the whole state: a restart from snapshot n writes snapshots
// n+1 ... bit for bit as the run that went through, for an adiabatic gas with every viscosity term
// (in both arithmetics) and for an isothermal one.
TEST(Reproducibility, RestartFromAnySnapshotRewritesTheRestBitForBit) {
  const Mesh m{12, 10, 8};
  for (const std::string& mhd : {all_terms, std::string("gamma=1"), all_terms + " arithmetic='float32'"}) {
    SCOPED_TRACE(mhd);
    const std::string input = restart_input(m, mhd, "tsnap=0.02 nsnap=6");
    TempDir ref;
    reference_run(ref, m, input);
    ASSERT_EQ(snapshots_in(ref.path(), m), 7);
    for (int n : {2, 4, 6}) {
      SCOPED_TRACE("restart from snapshot " + std::to_string(n));
      TempDir dir;
      copy_files(ref.path(), dir.path());
      dir.write("input.txt", with_iread(input, n));
      const auto r = run_in(dir.path(), MHD_EXE);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("write_snapshot:    " + std::to_string(n + 1)), std::string::npos) << r.out;
      expect_same_files(ref.path(), dir.path());
    }
  }
}

// The files hold float32 fields in either arithmetic, so a restart may change it: restarted from
// snapshot 3 in the other arithmetic, a run keeps snapshots 1 to 3 and their times byte for byte and
// goes on with the state it read, its later snapshots close to those of the run that kept its
// arithmetic but not the same.
TEST(Reproducibility, ARestartMayChangeTheArithmetic) {
  const Mesh m{12, 10, 8};
  for (const auto& [first, then] : {std::pair{std::string(""), std::string(" arithmetic='float32'")},
                                    std::pair{std::string(" arithmetic='float32'"), std::string(" arithmetic='exact'")}}) {
    SCOPED_TRACE(first + " then" + then);
    const std::string input = restart_input(m, all_terms + first, "tsnap=0.02 nsnap=6");
    TempDir ref;
    reference_run(ref, m, input);
    TempDir dir;
    copy_files(ref.path(), dir.path());
    dir.write("input.txt", with_iread(restart_input(m, all_terms + then, "tsnap=0.02 nsnap=6"), 3));
    const auto r = run_in(dir.path(), MHD_EXE);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("arithmetic = " + (then.empty() ? std::string("'exact'") : then.substr(12))),
              std::string::npos) << r.out;
    ASSERT_EQ(snapshots_in(dir.path(), m), 7);
    for (int n = 1; n <= 7; ++n) {
      SCOPED_TRACE("snapshot " + std::to_string(n));
      const State a = read_snapshot(ref.path(), m, n), b = read_snapshot(dir.path(), m, n);
      if (n <= 3) EXPECT_EQ(a.t, b.t);
      else EXPECT_NEAR(a.t, b.t, 1e-6);
      bool same = true;
      double worst = 0;
      for (int v = 0; v < 8; ++v) {
        double top = 0;
        for (float x : a.f[v]) top = std::max(top, double(std::fabs(x)));
        for (std::size_t p = 0; p < a.f[v].size(); ++p) {
          same = same && std::memcmp(&a.f[v][p], &b.f[v][p], sizeof(float)) == 0;
          worst = std::max(worst, std::fabs(double(a.f[v][p]) - double(b.f[v][p])) / top);
        }
      }
      if (n <= 3) EXPECT_TRUE(same);
      else EXPECT_FALSE(same);
      EXPECT_LT(worst, 1e-4);  // a few steps of float32 rounding, relative to each field's largest value
    }
  }
}

// SIGKILL half-way between two snapshots, that is in the middle of the time stepping; the restart
// from the last snapshot that is complete in both files ends with the files of the uninterrupted
// run.
TEST(Reproducibility, RunKilledMidStepAndRestartedEndsBitForBit) {
  const Mesh m{24, 24, 24};
  const std::string input = restart_input(m, all_terms, "tsnap=0.02 nsnap=8");
  TempDir ref;
  reference_run(ref, m, input);
  const int total = snapshots_in(ref.path(), m);
  ASSERT_EQ(total, 9);

  TempDir dir;
  write_snapshots(dir.path(), {lively_state(m)});
  dir.write("input.txt", input);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execl(MHD_EXE, MHD_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for snapshots 3 and 4 to be complete, then kill half the interval between them later.
  using clock = std::chrono::steady_clock;
  int status = 0;
  bool ended = false;
  auto wait_for = [&](int count) {
    while (!ended && snapshots_in(dir.path(), m) < count) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return clock::now();
  };
  const auto t3 = wait_for(3);
  const auto t4 = wait_for(4);
  std::this_thread::sleep_for((t4 - t3) / 2);
  kill(pid, SIGKILL);
  if (!ended) waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run ended before it was killed";
  const int last = snapshots_in(dir.path(), m);
  ASSERT_GE(last, 4);
  ASSERT_LT(last, total);
  // What the killed run completed is already the uninterrupted run's.
  const std::size_t bytes = std::size_t(last) * 8 * 4 * m.points();
  EXPECT_TRUE(files_of(dir.path()).at("snapshot.dat").substr(0, bytes) ==
              files_of(ref.path()).at("snapshot.dat").substr(0, bytes));

  dir.write("input.txt", with_iread(input, last));
  const auto r = run_in(dir.path(), MHD_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_files(ref.path(), dir.path());
}

// Loops over whole fields are split over z planes between threads; every element is computed by
// one thread in the same way, so one thread, an odd number of them and all of them give the same
// files, in either arithmetic. The mesh is above the size from which the loops go parallel, with a
// plane count that the threads do not divide evenly. Idle threads sleep rather than spin
// (OMP_WAIT_POLICY), which changes nothing in the results and keeps the runs quick on a machine busy
// with other tests.
TEST(Reproducibility, AnyThreadCountGivesTheSameFiles) {
  const Mesh m{36, 32, 37};
  const unsigned all = std::max(2u, std::thread::hardware_concurrency());
  for (const std::string& mhd : {all_terms, all_terms + " arithmetic='float32'"}) {
    SCOPED_TRACE(mhd);
    const std::string input = restart_input(m, mhd, "tsnap=0.004 nsnap=3");
    TempDir one;
    write_snapshots(one.path(), {lively_state(m)});
    one.write("input.txt", input);
    const auto r1 = run_in(one.path(), MHD_EXE, "OMP_WAIT_POLICY=passive OMP_NUM_THREADS=1");
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(snapshots_in(one.path(), m), 4);
    for (unsigned threads : {3u, all}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      TempDir dir;
      write_snapshots(dir.path(), {lively_state(m)});
      dir.write("input.txt", input);
      const auto r = run_in(dir.path(), MHD_EXE, "OMP_WAIT_POLICY=passive OMP_NUM_THREADS=" + std::to_string(threads));
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same_files(one.path(), dir.path());
    }
  }
}
