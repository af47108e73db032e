// Bad input: the inputs kept by the fuzzers replayed, and hand-made bad parameter files and damaged
// snapshot files run through the real solver. Each ends with a one-line message that names what is
// wrong and a non-zero status, and leaves every file in the run directory as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fuzz/params_target.hpp"
#include "../fuzz/snapshot_target.hpp"
#include "test_physics_state.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using namespace physics_state;
using testing_support::run_in;
using testing_support::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every input the fuzzers keep (found faults and seeds), for the target named `name`.
std::vector<fs::path> fuzz_inputs(const std::string& name) {
  std::vector<fs::path> r;
  for (const char* kind : {"regressions", "seeds"}) {
    const fs::path dir = fs::path(MHD_SOURCE_DIR) / "fuzz" / kind / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) r.push_back(entry.path());
  }
  return r;
}

// The files of an earlier run of a small mesh: two snapshots of a state in motion.
const Mesh small{8, 6, 5};
void previous_run(const fs::path& dir) {
  std::vector<State> states;
  for (int n = 0; n < 2; ++n) {
    State s(small);
    s.t = 0.1f * float(n);
    set(s, rho, [&](double x, double y, double) { return 1 + 0.1 * std::sin(2 * pi * (x + y)) + 0.01 * n; });
    set(s, px, [](double, double y, double z) { return 0.2 * std::cos(2 * pi * (y - z)); });
    set(s, e, [](double x, double, double) { return 1.5 + 0.1 * std::cos(2 * pi * x); });
    set(s, by, [](double x, double, double) { return std::sin(2 * pi * x); });
    states.push_back(std::move(s));
  }
  write_snapshots(dir, states);
}

struct Case {
  const char* name;
  std::string input;                         // "input.txt"
  std::vector<const char*> want;             // pieces of the message, in any order
  std::function<void(const fs::path&)> harm = {};  // damage done to the files of the earlier run
};

// Runs every case in a directory holding the files of an earlier run (and the case's damage):
// the run must fail with one line naming the fault and change no file.
void expect_clean_failures(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    previous_run(dir.path());
    if (c.harm) c.harm(dir.path());
    dir.write("input.txt", c.input);
    const auto before = files_of(dir.path());
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* piece : c.want)
      EXPECT_NE(r.err.find(piece), std::string::npos) << "want '" << piece << "' in: " << r.err;
    EXPECT_TRUE(files_of(dir.path()) == before) << "a file of the run directory was changed or created";
  }
}

std::string input_with(const std::string& grid, const std::string& mhd, const std::string& io,
                       const std::string& timestp, const std::string& init, const std::string& model) {
  return "&grid " + grid + " /\n&mhd " + mhd + " /\n&io " + io + " /\n&timestp " + timestp + " /\n&init " + init +
         " /\n&init_model " + model + " /\n";
}
const std::string grid = "mx=8 my=6 mz=5";

}  // namespace

// The inputs that once broke the reader (a repeat count that overflowed the element index, one
// that spun through two billion empty entries) and the seeds still read cleanly.
TEST(Robustness, FuzzedParameterFilesReplay) {
  const auto inputs = fuzz_inputs("params");
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.string());
    const std::string bytes = slurp(p);
    fuzz_targets::parameter_file_one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

// The seeds of the restart reader (good snapshots and bad ones) and any input it once failed on.
TEST(Robustness, FuzzedSnapshotFilesReplay) {
  const auto inputs = fuzz_inputs("snapshot");
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.string());
    const std::string bytes = slurp(p);
    fuzz_targets::snapshot_files_one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  testing_support::free_grid();
}

// A repeat count of empty entries skips elements and goes no further than the end of the array.
TEST(Robustness, RepeatedEmptyEntriesStopAtTheEndOfTheArray) {
  float kv[3] = {1, 4, 16};
  params::read_group_text("&m kv = 2147483647* /", "input.txt", "m", {params::var("kv", kv)});
  EXPECT_EQ(kv[0], 1);
  EXPECT_EQ(kv[2], 16);
  params::read_group_text("&m kv = 2*, 5. /", "input.txt", "m", {params::var("kv", kv)});
  EXPECT_EQ(kv[2], 5);
  EXPECT_THROW(params::read_group_text("&m kv = 1, 2147483647*, 3. /", "input.txt", "m", {params::var("kv", kv)}),
               run_error);
}

// Faults in every group, found before and after the mesh is allocated, with a restart or a fresh
// start asked for: none may touch the snapshots already on disk.
TEST(Robustness, BadParameterFilesChangeNoFile) {
  const std::string fresh = "iread=0", restart = "iread=1";
  expect_clean_failures({
      {"real written for an integer", input_with(grid, "", restart, "nprint=2.5", "", ""),
       {"input.txt:4:", "&timestp", "'2.5'", "'nprint'"}},
      {"two decimal points", input_with(grid, "", fresh, "", "b0=1..0", ""), {"input.txt:5:", "&init", "'1..0'", "'b0'"}},
      {"real beyond float32", input_with(grid + " sx=1e39", "", fresh, "", "", ""), {"input.txt:1:", "&grid", "'sx'"}},
      {"integer beyond 32 bits", input_with("mx=3000000000 my=6 mz=5", "", fresh, "", "", ""),
       {"input.txt:1:", "&grid", "'mx'"}},
      {"integer with exponent", input_with(grid, "", "iread=1 nsnap=1e3", "", "", ""), {"input.txt:3:", "&io", "'nsnap'"}},
      {"index on a scalar", input_with(grid, "nu0(2)=0.1", fresh, "", "", ""), {"input.txt:2:", "&mhd", "'nu0'"}},
      {"index zero", input_with(grid, "", fresh, "", "", "amp(0)=1."), {"input.txt:6:", "&init_model", "'amp'"}},
      {"too many values", input_with(grid, "", fresh, "", "", "kv=1.,2.,3.,4."), {"&init_model", "'kv'"}},
      {"misspelt name, last group", input_with(grid, "", fresh, "", "", "kw=1."), {"&init_model", "'kw'"}},
      {"last group missing", "&grid " + grid + " /\n&mhd /\n&io iread=0 /\n&timestp /\n&init /\n",
       {"input.txt", "&init_model", "not found"}},
      {"group not closed", "&grid " + grid + " /\n&mhd /\n&io iread=0 /\n&timestp /\n&init /\n&init_model amp=1.\n",
       {"input.txt", "&init_model", "not closed"}},
      {"group closed by a backslash", input_with(grid, "", fresh, "", "b0=2. \\", ""), {"input.txt:5:", "&init"}},
  });
}

// Damage that a crash, a full disk or a hand edit leaves in the files of a run, beyond the cases of
// the snapshot tests: a restart from them stops and leaves them as they are.
TEST(Robustness, DamagedSnapshotFilesChangeNoFile) {
  auto replace_by_directory = [](const char* name) {
    return [name](const fs::path& d) {
      fs::remove(d / name);
      fs::create_directory(d / name);
    };
  };
  expect_clean_failures({
      {"time record cut short", input_with(grid, "", "iread=2", "", "", ""), {"snapshot 2", "time.dat"},
       [](const fs::path& d) { fs::resize_file(d / "time.dat", 12 + 5); }},
      {"last byte of the fields missing", input_with(grid, "", "iread=2", "", "", ""), {"snapshot 2", "snapshot.dat"},
       [](const fs::path& d) { fs::resize_file(d / "snapshot.dat", fs::file_size(d / "snapshot.dat") - 1); }},
      {"grid.nml garbled", input_with(grid, "", "iread=1", "", "", ""), {"snapshot 1", "grid.nml", "'my'"},
       [](const fs::path& d) { std::ofstream(d / "grid.nml") << "&grid mx=8 my=six mz=5 /\n"; }},
      {"time.dat a directory", input_with(grid, "", "iread=1", "", "", ""), {"snapshot 1", "time.dat"},
       replace_by_directory("time.dat")},
      {"snapshot.dat a directory", input_with(grid, "", "iread=1", "", "", ""), {"snapshot 1", "snapshot.dat"},
       replace_by_directory("snapshot.dat")},
  });
}

// Meshes the operators do not support (fewer than 5 points along x, 2 to 4 along y) or boxes that
// make no sense (a length of zero or less) are not rejected at start-up, meshes without points are;
// the run must never touch memory outside a field (the sanitizer build checks that) and end either
// normally or with one line on stderr.
TEST(Robustness, DegenerateMeshesEndCleanly) {
  for (const char* mesh : {"mx=4 my=8 mz=8", "mx=1 my=1 mz=1", "mx=5 my=3 mz=2", "mx=5 my=2 mz=4",
                           "mx=0 my=8 mz=8", "mx=-3 my=8 mz=8", "mx=8 my=8 mz=8 sx=0", "mx=8 my=8 mz=8 sy=-1"}) {
    SCOPED_TRACE(mesh);
    TempDir dir;
    dir.write("input.txt", input_with(mesh, "", "iread=0 tsnap=0.01 nsnap=2", "", "", ""));
    const auto r = run_in(dir.path(), MHD_EXE);
    if (r.status != 0) {
      EXPECT_GT(r.status, 0) << "killed by a signal";
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}
