// Runs of the real executables through mpirun in temporary directories: every grid of processes
// writes the files of the single-process run byte for byte and prints its progress table; a run
// written on 4 processes continues on 3 and on 1; the failures of a bad process grid or a failed
// file end every process with one line, a non-zero status and no file changed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "../test_physics_state.hpp"
#include "../testing.hpp"

namespace fs = std::filesystem;
using namespace physics_state;
using testing_support::run_in;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

const Mesh mesh{24, 18, 12, 1.3f, 0.9f, 1.1f};
// Every viscosity term in use, an adiabatic and an isothermal gas.
const std::string all_terms = "nu0=0.01 nu1=0.06 nu2=1.3 nu3=0.2 nur=0.15 nue=0.9 nub=1.1 nus=0.7 gamma=1.6666666";
const std::string isothermal = "nu0=0.01 nu1=0.06 nu2=1.3 nu3=0.2 nur=0.15 nue=0.9 nub=1.1 nus=0.7 gamma=1";

State random_state(unsigned seed) {
  State s(mesh);
  s.dt = 1e-4f;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> n(0, 1);
  for (std::size_t p = 0; p < mesh.points(); ++p) {
    s.f[rho][p] = float(1 + 0.2 * u(gen));
    s.f[e][p] = float(1 + 0.2 * u(gen));
    for (int v : {px, py, pz}) s.f[v][p] = float(0.3 * n(gen));
    for (int v : {bx, by, bz}) s.f[v][p] = float(0.5 * n(gen));
  }
  return s;
}

std::string input(const std::string& mhd, int gx, int gy, int gz, const std::string& io = "iread=1") {
  std::ostringstream s;
  s << "&grid mx=24 my=18 mz=12 sx=1.3 sy=0.9 sz=1.1 mpi_mx=" << gx << " mpi_my=" << gy << " mpi_mz=" << gz
    << " /\n&mhd " << mhd << " /\n&io " << io << " tsnap=0.002 nsnap=4 /\n&timestp cdt=0.3 nprint=1 /\n"
    << "&init /\n&init_model /\n";
  return s.str();
}

// A limit for one mpirun that only a hung run reaches, also on a loaded machine (the MPI tests
// run one at a time, under a resource lock).
constexpr int mpi_time_limit = 600;

// mpirun as root, with more processes than cores, its own messages off, and a time limit. Under
// the address sanitizer the MPI library's own allocations at exit are not counted as leaks.
std::string mpirun(int np, const std::string& extra = "", int threads = 1) {
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 OMP_NUM_THREADS=" + std::to_string(threads) +
         " OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout " + std::to_string(mpi_time_limit) +
         " " MPIEXEC
         " -q --oversubscribe -x OMP_NUM_THREADS " +
         extra + " -np " + std::to_string(np);
}

// run_in for a command under the time limit of mpirun(): a run that reaches it says so.
RunResult run_timed(const fs::path& dir, const std::string& exe, const std::string& env) {
  RunResult r = run_in(dir, exe, env);
  if (r.status == 124) r.err = "timed out after " + std::to_string(mpi_time_limit) + " s\n" + r.err;
  return r;
}

// A line of the MPI library's own on stderr: the event library's warnings, and the notices of the
// MPI-IO layer about a write that failed (which the solver reports in its own line).
bool library_line(const std::string& line) {
  for (const char* prefix : {"[warn] ", "mca_fbtl_", "vulcan_", "dynamic_gen2_", "two_phase_", "individual_"})
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// The run's standard error without the warnings that the MPI runtime's event library prints now and
// then while processes abort ("[warn] Epoll MOD(1) on fd 31 failed ...") and without the MPI-IO
// layer's notices: the solver's own lines are what the tests compare.
// `wrap` stands before the executable in every process.
RunResult run_mpi(const TempDir& dir, int np, const std::string& extra = "", int threads = 1,
                  const std::string& wrap = "") {
  RunResult r = run_timed(dir.path(), MHD_MPI_EXE, mpirun(np, extra, threads) + " " + wrap);
  std::string kept;
  std::size_t start = 0;
  while (start < r.err.size()) {
    std::size_t end = r.err.find('\n', start);
    end = end == std::string::npos ? r.err.size() : end + 1;
    if (!library_line(r.err.substr(start, end - start))) kept.append(r.err, start, end - start);
    start = end;
  }
  r.err = kept;
  return r;
}

// The output without what depends on the clock (the micros and remains columns, the cost lines) and
// without the "init_grid:" lines, which the caller checks.
std::string untimed(const std::string& out) {
  static const std::regex table(R"(^ *[0-9]+ +[0-9.*-]+ +[0-9.*-]+ )");
  std::istringstream in(out);
  std::string line, r;
  while (std::getline(in, line)) {
    if (line.rfind("init_grid:", 0) == 0) continue;
    if (line.rfind("done:", 0) == 0) line = "done:";
    else if (line.rfind("time loop: ", 0) == 0) line = "time loop:";
    else if (std::regex_search(line, table)) line = line.substr(0, 86);
    r += line + '\n';
  }
  return r;
}

std::vector<std::string> init_grid_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> r;
  while (std::getline(in, line))
    if (line.rfind("init_grid:", 0) == 0) r.push_back(line);
  return r;
}

void expect_same_files(const fs::path& a, const fs::path& b) {
  const auto fa = files_of(a), fb = files_of(b);
  for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"}) {
    ASSERT_TRUE(fa.count(f) && fb.count(f)) << f;
    EXPECT_TRUE(fa.at(f) == fb.at(f)) << f << " differs";
  }
}

struct Grid {
  int np, gx, gy, gz;
  int threads = 1;  // OpenMP threads in each process
};

// The run from random_state(7) with `mhd` on grid `g` of processes gives the bytes and the progress
// table of the single-process run, with one "init_grid:" line per process in rank order.
void expect_files_of_one_process(const std::string& mhd, const Grid& g) {
  SCOPED_TRACE(mhd + ", " + std::to_string(g.np) + " processes, grid " + std::to_string(g.gx) + "x" +
               std::to_string(g.gy) + "x" + std::to_string(g.gz) + ", " + std::to_string(g.threads) +
               " threads each");
  TempDir one, many;
  for (const TempDir* d : {&one, &many}) {
    write_snapshots(d->path(), {random_state(7)});
    d->write("input.txt", input(mhd, g.gx, g.gy, g.gz));
  }
  const RunResult r1 = run_in(one.path(), MHD_EXE, "OMP_NUM_THREADS=2");
  ASSERT_EQ(r1.status, 0) << r1.err;
  const RunResult rn = run_mpi(many, g.np, "", g.threads);
  ASSERT_EQ(rn.status, 0) << rn.err;
  EXPECT_EQ(rn.err, "");
  expect_same_files(one.path(), many.path());
  EXPECT_EQ(untimed(rn.out), untimed(r1.out));
  const auto lines = init_grid_lines(rn.out);
  ASSERT_EQ(int(lines.size()), g.np) << rn.out;
  for (int r = 0; r < g.np; ++r) EXPECT_EQ(std::stoi(lines[std::size_t(r)].substr(10, 4)), r) << lines[std::size_t(r)];
}

}  // namespace

// Every grid of processes, also the chosen ones (0) and parts of 3 points (the stencil's reach),
// gives the bytes and the progress table of the single-process run.
TEST(Mpi, EveryProcessGridWritesTheFilesOfOneProcess) {
  const Grid grids[] = {{1, 1, 1, 1}, {2, 2, 1, 1}, {2, 1, 2, 1}, {2, 1, 1, 2}, {3, 3, 1, 1}, {4, 2, 2, 1},
                        {4, 1, 1, 4}, {6, 3, 2, 1}, {6, 0, 0, 0}, {8, 2, 2, 2}, {8, 0, 0, 0}, {8, 8, 1, 1},
                        {2, 1, 2, 1, 3}, {3, 1, 1, 3, 4}};
  for (const std::string& mhd : {all_terms, isothermal})
    for (const Grid& g : grids) expect_files_of_one_process(mhd, g);
}

// The same in the float32 arithmetic of the right-hand side: grids split along each axis (along z
// into parts of 3 points), along all three, and processes with threads of their own.
TEST(Mpi, ProcessGridsWriteTheFilesOfOneProcessInTheFloat32Arithmetic) {
  const Grid grids[] = {{3, 3, 1, 1}, {2, 1, 2, 1}, {4, 1, 1, 4}, {8, 2, 2, 2}, {2, 1, 1, 2, 3}};
  for (const std::string& mhd : {all_terms + " arithmetic='float32'", isothermal + " arithmetic='float32'"})
    for (const Grid& g : grids) expect_files_of_one_process(mhd, g);
}

// A forced run (group force, both kinds, both arithmetics) on 2 and 4 processes writes every file of
// the single-process run byte for byte: snapshots, history with its power column, and the state
// of 'ou' in force.dat.
TEST(Mpi, ForcedRunsWriteTheFilesOfOneProcess) {
  const Grid grids[] = {{2, 2, 1, 1}, {4, 1, 2, 2}};
  for (const char* force : {"kind='white' kmin=1 kmax=3 power=0.5 helicity=0.5 seed=11",
                            "kind='ou' kmin=1.5 kmax=2.5 power=0.5 tcorr=0.003 seed=12"})
    for (const std::string& mhd : {all_terms, isothermal + " arithmetic='float32'"}) {
      const std::string group = std::string("&force ") + force + " /\n";
      TempDir one;
      write_snapshots(one.path(), {random_state(7)});
      one.write("input.txt", input(mhd, 1, 1, 1, "iread=1 nhist=1") + group);
      const RunResult r1 = run_in(one.path(), MHD_EXE, "OMP_NUM_THREADS=2");
      ASSERT_EQ(r1.status, 0) << r1.err;
      const auto reference = files_of(one.path());
      ASSERT_TRUE(reference.count("history.txt"));
      ASSERT_EQ(reference.count("force.dat"), std::string(force).find("'ou'") != std::string::npos ? 1u : 0u);
      for (const Grid& g : grids) {
        SCOPED_TRACE(std::string(force) + ", " + mhd + ", " + std::to_string(g.np) + " processes");
        TempDir many;
        write_snapshots(many.path(), {random_state(7)});
        many.write("input.txt", input(mhd, g.gx, g.gy, g.gz, "iread=1 nhist=1") + group);
        const RunResult rn = run_mpi(many, g.np, "", g.threads);
        ASSERT_EQ(rn.status, 0) << rn.err;
        const auto got = files_of(many.path());
        for (const auto& [name, bytes] : reference) {
          if (name == "input.txt" || name == "grid.nml") continue;  // grid.nml records the process grid
          ASSERT_TRUE(got.count(name)) << name;
          EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
        }
      }
    }
}

// The initial state (three magnetic modes at the part's coordinates), its range lines and its
// snapshot: the same on a grid that divides every axis.
TEST(Mpi, InitialStateIsTheSameOnEveryGrid) {
  for (const Grid& g : {Grid{8, 2, 2, 2}, Grid{6, 0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(g.np) + " processes");
    TempDir one, many;
    for (const TempDir* d : {&one, &many}) d->write("input.txt", input(all_terms, g.gx, g.gy, g.gz, "iread=0"));
    const RunResult r1 = run_in(one.path(), MHD_EXE, "OMP_NUM_THREADS=2");
    ASSERT_EQ(r1.status, 0) << r1.err;
    const RunResult rn = run_mpi(many, g.np);
    ASSERT_EQ(rn.status, 0) << rn.err;
    expect_same_files(one.path(), many.path());
    EXPECT_EQ(untimed(rn.out), untimed(r1.out));
    EXPECT_NE(rn.out.find(" maxval(bx),minval(bx)   :"), std::string::npos) << rn.out;
  }
}

// The bounds of each part: rank 5 of a 2 x 3 x 1 grid starts at x index 12 and y index 12.
TEST(Mpi, InitGridLinesGiveEachPartsPositionAndBounds) {
  TempDir dir;
  write_snapshots(dir.path(), {random_state(3)});
  dir.write("input.txt", input(all_terms, 2, 3, 1, "iread=1 iwrite=2"));
  const RunResult r = run_mpi(dir, 6);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = init_grid_lines(r.out);
  ASSERT_EQ(lines.size(), 6u);
  // Every number after a blank, negative bounds too.
  EXPECT_EQ(lines[0], "init_grid:   0    0   0   0 -0.0271 -0.0250 -0.0458");
  EXPECT_EQ(lines[5], "init_grid:   5    1   2   0  0.6229  0.5750 -0.0458");
}

// A run written on 4 processes continues on 3 and on 1 as the uninterrupted run; one of them
// talks over TCP only, as between machines.
TEST(Mpi, RestartOnAnotherProcessCount) {
  TempDir whole;
  write_snapshots(whole.path(), {random_state(11)});
  whole.write("input.txt", input(all_terms, 0, 0, 0));
  const RunResult r = run_mpi(whole, 4);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(snapshots_in(whole.path(), mesh), 5);
  struct Continue {
    int np;
    std::string extra;
  };
  for (const Continue& c : {Continue{3, ""}, Continue{1, ""}, Continue{3, "--mca btl self,tcp"}}) {
    SCOPED_TRACE(std::to_string(c.np) + " processes " + c.extra);
    TempDir dir;
    for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"}) fs::copy_file(whole / f, dir / f);
    // Snapshot 3 of the run on 4 processes, and the rest written again.
    dir.write("input.txt", input(all_terms, 0, 0, 0, "iread=3"));
    const RunResult rc = run_mpi(dir, c.np, c.extra);
    ASSERT_EQ(rc.status, 0) << rc.err;
    EXPECT_NE(rc.out.find("read_snapshot:    3"), std::string::npos) << rc.out;
    expect_same_files(whole.path(), dir.path());
  }
}

// A grid that the run cannot have ends every process before any file is touched, with one line
// that names group grid and the variables.
TEST(Mpi, BadProcessGridsEndTheRunWithOneLine) {
  const struct {
    Grid g;
    std::string message;
  } cases[] = {
      {{4, 2, 1, 1}, "input.txt: group &grid: mpi_mx*mpi_my*mpi_mz = 2*1*1 = 2 processes, but the run has 4\n"},
      {{5, 5, 1, 1}, "input.txt: group &grid: mx = 24 is not divisible by mpi_mx = 5\n"},
      {{12, 12, 1, 1},
       "input.txt: group &grid: mx/mpi_mx = 24/12 gives parts of 2 points along x, thinner than the 3 points "
       "that the sixth-order operators reach\n"},
      {{2, 1, -1, 2}, "input.txt: group &grid: mpi_my = -1 is not a number of processes (0 lets the run choose)\n"},
      {{4, 3, 0, 1},
       "input.txt: group &grid: mpi_mx*mpi_my*mpi_mz (0 counted as free) = 3*0*1 cannot be completed to the 4 "
       "processes of the run\n"},
      {{5, 0, 0, 0},
       "input.txt: group &grid: no grid of 5 processes with mpi_mx = 0, mpi_my = 0, mpi_mz = 0 divides the 24 x 18 "
       "x 12 mesh (mx, my, mz) into equal parts of at least 3 points along each divided axis\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", input(all_terms, c.g.gx, c.g.gy, c.g.gz));
    const auto before = files_of(dir.path());
    const RunResult r = run_mpi(dir, c.g.np);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
}

// A file that fails on the master (grid.nml cannot be prepared) or everywhere (a snapshot beyond
// the end of snapshot.dat) ends every process with the one line of the process that found it, and
// leaves the files as they were.
TEST(Mpi, FileFailuresEndEveryProcessWithOneLine) {
  {
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", input(all_terms, 2, 2, 1, "iread=0"));
    fs::create_directory(dir / "grid.nml.tmp");
    const auto before = files_of(dir.path());
    const RunResult r = run_mpi(dir, 4);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write_snapshot: cannot create grid.nml.tmp to write grid.nml for snapshot 1: it is a directory\n");
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
  {
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", input(all_terms, 2, 2, 1, "iread=2"));
    const auto before = files_of(dir.path());
    const RunResult r = run_mpi(dir, 4);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "read_snapshot: snapshot 2 lies beyond the end of time.dat (1 records)\n");
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
}

// A collective write that does not reach the file (a full disk, or a file-size limit of the
// processes) may be reported as a success by the MPI-IO layer: the master's look at the file after
// the write finds it, and every process ends with the one line of a single-process run; both files
// are as they were. The disk is a small tmpfs where one can be mounted.
TEST(Mpi, ACollectiveWriteThatDoesNotReachTheFileEndsTheRunWithTheFilesAsTheyWere) {
  std::vector<State> earlier;
  for (int k = 0; k < 5; ++k) {
    earlier.push_back(random_state(5));
    earlier.back().t = 0.001f * float(k);
  }
  const std::size_t snapshot_bytes = 5 * 8 * 4 * mesh.points();
  struct Full {
    const char* name;
    std::string limit;  // put before the executable in every process
    bool tmpfs;
    const char* cause;
  } cases[] = {
      {"file-size limit", "sh -c 'trap \"\" XFSZ; ulimit -f 900 && exec \"$0\"'", false, "File too large"},
      {"full disk", "", true, "No space left on device"},
  };
  for (const Full& c : cases) {
    for (const std::string& io : {std::string(), std::string("--mca io romio321")}) {
      SCOPED_TRACE(std::string(c.name) + " " + io);
      TempDir dir;
      if (c.tmpfs) {
        const std::string mount = "mount -t tmpfs -o size=" + std::to_string(snapshot_bytes / 1024 + 40) + "k tmpfs '" +
                                  dir.path().string() + "' 2>/dev/null";
        if (std::system(mount.c_str()) != 0) {
          std::cout << "[ SKIPPED  ] " << c.name << ": no tmpfs can be mounted here" << std::endl;
          continue;
        }
      }
      write_snapshots(dir.path(), earlier);
      dir.write("input.txt", input(all_terms, 2, 2, 1, "iread=5"));
      const auto before = files_of(dir.path());
      const RunResult r = run_mpi(dir, 4, io, 1, c.limit);
      const auto after = files_of(dir.path());
      if (c.tmpfs) {
        EXPECT_EQ(std::system(("umount '" + dir.path().string() + "'").c_str()), 0);
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "write_snapshot: cannot write snapshot 6 to snapshot.dat: " + std::string(c.cause) + "\n");
      EXPECT_TRUE(after == before) << "the files changed";
    }
  }
}

// The master's standard output: mhd-mpi without mpirun sees a full device and a closed output as
// mhd does (under mpirun they are mpirun's to write, and documented as unseen). A run whose
// mpirun ends (a reader that closes the pipe) leaves no process running, and a process whose
// launcher has gone (here a shell that stands in for mpirun and exits after the first snapshot)
// stops after its next step with one line.
TEST(Mpi, StandardOutputFailuresAndALauncherThatEndsStopTheRun) {
  // Without mpirun too, the MPI library's own allocations at exit are not the solver's leaks.
  const std::string env = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 OMPI_ALLOW_RUN_AS_ROOT=1 "
                          "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_NUM_THREADS=1 timeout " +
                          std::to_string(mpi_time_limit);
  const struct {
    const char* name;
    std::string wrap;
    std::string message;
  } outputs[] = {
      {"a full device", "sh -c 'exec \"$0\" >/dev/full'",
       "standard output: the run's progress cannot be written (No space left on device); the run stops\n"},
      {"a closed output", "sh -c 'exec \"$0\" >&-'", "standard output is closed: the run's progress could not be written\n"},
  };
  for (const auto& c : outputs) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", input(all_terms, 1, 1, 1, "iread=1"));
    const auto before = files_of(dir.path());
    const RunResult r = run_timed(dir.path(), MHD_MPI_EXE, env + " " + c.wrap);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
  // The processes' output goes on through mpirun's own standard output: that one closed or full is
  // the same failure, on every process.
  const struct {
    const char* name;
    const char* redirect;
    std::string message;
  } mpirun_outputs[] = {
      {"mpirun's output a full device", ">/dev/full",
       "standard output: the run's progress cannot be written (mpirun's standard output is /dev/full); the run stops\n"},
      {"mpirun's output closed", ">&-",
       "standard output: the run's progress cannot be written (mpirun's standard output is closed); the run stops\n"},
  };
  for (const auto& c : mpirun_outputs) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", input(all_terms, 2, 1, 1, "iread=1"));
    dir.write("out.sh", std::string("#!/bin/sh\nexec ") + c.redirect + "\n" + mpirun(2) + " '" MHD_MPI_EXE "'\n");
    fs::permissions(dir / "out.sh", fs::perms::owner_all);
    const auto before = files_of(dir.path());
    const RunResult r = run_timed(dir.path(), (dir / "out.sh").string(), "");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
  // A run far longer than the test: a snapshot every step or so, to t = 10.
  auto long_run = [](int gx, int gy) {
    return std::regex_replace(input(all_terms, gx, gy, 1), std::regex("tsnap=0.002 nsnap=4"), "tsnap=0.0001 nsnap=100000");
  };
  {
    SCOPED_TRACE("mpirun ... | head -1");
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", long_run(2, 2));
    dir.write("pipe.sh", "#!/bin/sh\n" + mpirun(4) + " '" MHD_MPI_EXE "' | head -1\n");
    fs::permissions(dir / "pipe.sh", fs::perms::owner_all);
    const RunResult r = run_timed(dir.path(), (dir / "pipe.sh").string(), "");
    EXPECT_EQ(r.out, "&grid\n");
    // No process of the run goes on writing snapshots.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto size = bytes_in(dir / "time.dat");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(bytes_in(dir / "time.dat"), size);
    EXPECT_FALSE(fs::exists(dir / "running"));
  }
  {
    // kill -9 of one process: mpirun ends the job, and no process outlives it holding the
    // directory, so that a restart started at once takes it.
    SCOPED_TRACE("kill -9 of one process");
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", long_run(2, 2));
    dir.write("kill.sh", "#!/bin/sh\n" + mpirun(4) + " '" MHD_MPI_EXE "' >out 2>err &\nlauncher=$!\n"
                         "while [ ! -s time.dat ] || [ $(wc -c <time.dat) -lt 24 ]; do sleep 0.05; done\n"
                         "mpirun=$(ps -o pid= --ppid $launcher | head -1)\n"
                         "kill -9 $(ps -o pid= --ppid $mpirun | tail -1)\nwait $launcher\nexit 0\n");
    fs::permissions(dir / "kill.sh", fs::perms::owner_all);
    const RunResult killed = run_in(dir.path(), (dir / "kill.sh").string());
    ASSERT_EQ(killed.status, 0) << killed.err;
    dir.write("input.txt", input(all_terms, 1, 1, 1, "iread=1"));
    const RunResult r = run_timed(dir.path(), MHD_MPI_EXE, mpirun(1));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("mhd.lock"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("the launcher ends");
    TempDir dir;
    write_snapshots(dir.path(), {random_state(5)});
    dir.write("input.txt", long_run(1, 1));
    // The stand-in launcher: starts the process (which takes it for mpirun by PMI_RANK), waits for
    // its second snapshot and ends.
    dir.write("launch.sh", "#!/bin/sh\nASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 PMI_RANK=0 OMP_NUM_THREADS=1 '" MHD_MPI_EXE
                           "' >out 2>err &\necho $! >pid\n"
                           "while [ ! -s time.dat ] || [ $(wc -c <time.dat) -lt 24 ]; do sleep 0.05; done\n"
                           "wc -c <time.dat >at_exit\n");
    fs::permissions(dir / "launch.sh", fs::perms::owner_all);
    const RunResult r = run_in(dir.path(), (dir / "launch.sh").string());
    ASSERT_EQ(r.status, 0) << r.err;
    const pid_t pid = std::stoi(dir.read("pid"));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(mpi_time_limit);
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(kill(pid, 0), 0) << "the process goes on without its launcher";
    // A few snapshots at most after the launcher's end: the steps are short, so the count at its
    // end, not a fixed number, is what bounds them on a loaded machine.
    const int at_exit = std::stoi(dir.read("at_exit")) / 12;
    EXPECT_LE(snapshots_in(dir.path(), mesh), at_exit + 3);
    EXPECT_TRUE(std::regex_match(dir.read("err"), std::regex("the launcher of process 0 \\(process [0-9]+, mpirun or its "
                                                             "daemon\\) has ended; the run stops\n")))
        << dir.read("err");
  }
}

// Every operator, filter, fused formula, reduction and field of the right-hand side on every grid
// of processes, in either arithmetic of the right-hand side: the bytes of one process.
TEST(Mpi, OperatorsAndRightHandSideAreTheSameOnEveryGrid) {
  const Grid grids[] = {{2, 2, 1, 1}, {2, 1, 2, 1}, {2, 1, 1, 2}, {4, 1, 1, 4}, {6, 1, 6, 1}, {8, 8, 1, 1}, {8, 2, 2, 2}};
  for (const std::string& mhd : {all_terms, all_terms + " arithmetic='float32'"})
  for (const Grid& g : grids) {
    SCOPED_TRACE(mhd + ", " + std::to_string(g.gx) + "x" + std::to_string(g.gy) + "x" + std::to_string(g.gz));
    auto probe_input = [&](const Grid& g) {
      return "&grid mx=24 my=18 mz=12 sx=1.3 sy=0.9 sz=1.1 mpi_mx=" + std::to_string(g.gx) + " mpi_my=" +
             std::to_string(g.gy) + " mpi_mz=" + std::to_string(g.gz) + " /\n&mhd " + mhd + " /\n";
    };
    TempDir ref;
    ref.write("input.txt", probe_input({1, 1, 1, 1}));
    const RunResult r1 = run_in(ref.path(), OPERATOR_PROBE_EXE, "OMP_NUM_THREADS=2");
    ASSERT_EQ(r1.status, 0) << r1.err;
    TempDir dir;
    dir.write("input.txt", probe_input(g));
    const RunResult r = run_timed(dir.path(), OPERATOR_PROBE_MPI_EXE, mpirun(g.np));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ref.read("probe.dat") == dir.read("probe.dat"));
    // The last line: fmaxval, fminval, faver and fsum.
    auto last = [](const std::string& out) { return out.substr(out.rfind('\n', out.size() - 2) + 1); };
    EXPECT_EQ(last(r.out), last(r1.out));
  }
}

// A failure on one process alone (here its working directory has no "input.txt") ends the others
// too, promptly, with that process's one line and a non-zero status, and changes no file.
TEST(Mpi, AFailureOnOneProcessEndsThemAll) {
  TempDir good, bad;
  write_snapshots(good.path(), {random_state(5)});
  good.write("input.txt", input(all_terms, 2, 1, 1));
  // Two application contexts of one run, each in its own directory.
  good.write("mpmd.sh", "#!/bin/sh\n" + mpirun(1) + " --wdir '" + good.path().string() + "' '" MHD_MPI_EXE
                            "' : -np 1 --wdir '" + bad.path().string() + "' '" MHD_MPI_EXE "'\n");
  fs::permissions(good / "mpmd.sh", fs::perms::owner_all);
  const auto before = files_of(good.path());
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = run_timed(good.path(), (good / "mpmd.sh").string(), "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "input.txt: cannot open the parameter file: No such file or directory\n");
  EXPECT_LT(seconds, 60);
  // The others are ended from outside, like a killed run: the master's lock file stays (a lock
  // file that no process holds locked does not keep the next run out).
  auto after = files_of(good.path());
  after.erase("mhd.lock");
  EXPECT_TRUE(after == before);
}

// The operator self-test fills its waves by global index: on 8 processes it prints what it prints
// on one.
TEST(Mpi, OperatorSelfTestIsTheSameOnEveryGrid) {
  TempDir one, many;
  for (const TempDir* d : {&one, &many}) d->write("input.txt", "&grid mx=32 my=32 mz=32 mpi_mx=0 mpi_my=0 mpi_mz=0 /\n");
  const RunResult r1 = run_in(one.path(), STAGGER_TEST_EXE, "OMP_NUM_THREADS=2");
  ASSERT_EQ(r1.status, 0) << r1.err;
  const RunResult rn = run_timed(many.path(), STAGGER_TEST_MPI_EXE, mpirun(8));
  ASSERT_EQ(rn.status, 0) << rn.err;
  EXPECT_EQ(untimed(rn.out), untimed(r1.out));
  EXPECT_NE(rn.out.find("the stagger routines appear to be working correctly"), std::string::npos) << rn.out;
}

// The history and slice files: the same bytes on grids that cut each axis (planes on a part's edge
// and inside it), with several threads in a process, and on one process with 1 or 7 threads.
TEST(Mpi, HistoryAndSlicesAreTheSameOnEveryGrid) {
  const std::string io = "iread=1 nhist=1 thist=0.0007 tslice=0.0009 xslice=1,13,24 yslice=7 zslice=12,5 "
                         "slice_fields='rho','bz','babs','divb','px','uabs','jx','jy','jz'";
  const char* outputs[] = {"history.txt", "slice_x1.dat", "slice_x13.dat", "slice_x24.dat", "slice_y7.dat",
                           "slice_z5.dat", "slice_z12.dat", "snapshot.dat"};
  TempDir ref;
  write_snapshots(ref.path(), {random_state(11)});
  ref.write("input.txt", input(all_terms, 1, 1, 1, io));
  const RunResult r1 = run_in(ref.path(), MHD_EXE, "OMP_NUM_THREADS=1");
  ASSERT_EQ(r1.status, 0) << r1.err;
  const auto want = files_of(ref.path());
  for (const char* f : outputs) ASSERT_TRUE(want.count(f)) << f;
  ASSERT_GT(want.at("history.txt").size(), 1000u);
  auto same = [&](const fs::path& dir) {
    const auto got = files_of(dir);
    for (const char* f : outputs) EXPECT_TRUE(got.count(f) && got.at(f) == want.at(f)) << f << " differs";
  };
  {
    SCOPED_TRACE("one process, 7 threads");
    TempDir seven;
    write_snapshots(seven.path(), {random_state(11)});
    seven.write("input.txt", input(all_terms, 1, 1, 1, io));
    const RunResult r7 = run_in(seven.path(), MHD_EXE, "OMP_NUM_THREADS=7");
    ASSERT_EQ(r7.status, 0) << r7.err;
    same(seven.path());
  }
  // Three processes cut each axis in turn (a 2 x 2 x 2 grid adds nothing the cuts do not show and
  // is slow on a loaded machine).
  for (const Grid& g : {Grid{3, 3, 1, 1}, Grid{3, 1, 3, 1}, Grid{3, 1, 1, 3, 2}}) {
    SCOPED_TRACE(std::to_string(g.gx) + "x" + std::to_string(g.gy) + "x" + std::to_string(g.gz));
    TempDir many;
    write_snapshots(many.path(), {random_state(11)});
    many.write("input.txt", input(all_terms, g.gx, g.gy, g.gz, io));
    const RunResult rn = run_mpi(many, g.np, "", g.threads);
    ASSERT_EQ(rn.status, 0) << rn.err;
    same(many.path());
  }
}
