// The real solver in a temporary directory: start-up output, the cost line, and the failures of
// the parameter file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing.hpp"

using testing_support::input_text;
using testing_support::run_in;
using testing_support::TempDir;

// Only &grid and &io carry values here. The empty groups still have to be written out, because a
// group that is absent from the file stops the run.
TEST(DriverE2E, StartUpLinesAndCostLine) {
  TempDir dir;
  dir.write("input.txt", "&grid mx=64 my=64 mz=64 /\n&mhd /\n&io iread=0 nsnap=0 /\n"
                         "&timestp /\n&init /\n&init_model /\n");
  const auto r = run_in(dir.path(), MHD_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 64 points over a length of 1 give the spacing 1/64 = 0.015625, and half of that is the 0.0078
  // shown here. Each -0.0078 is seven characters wide, so the numbers run together without a
  // blank.
  EXPECT_NE(r.out.find("\ninit_grid:   0    0   0   0-0.0078-0.0078-0.0078\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n stagger: 0.015625 0.015625 0.015625\n"), std::string::npos);
  // Every group is echoed, in reading order, in a form that reads back.
  std::size_t at = 0;
  // Each search starts where the previous group was found, so a group echoed too early is missed
  // and fails. The newline in "&init\n" keeps it from matching "&init_model".
  for (const char* g : {"&grid\n", "&mhd\n", "&io\n", "&timestp\n", "&init\n", "&init_model\n"}) {
    const std::size_t p = r.out.find(g, at);
    ASSERT_NE(p, std::string::npos) << g;
    at = p;
  }
  // The input sets none of these three names, so the echo has to show the values in force and not
  // just those that were read.
  EXPECT_NE(r.out.find(" mpi_my = 0\n"), std::string::npos);
  EXPECT_NE(r.out.find(" iwrite = 1\n"), std::string::npos);
  EXPECT_NE(r.out.find(" nprint = 1\n"), std::string::npos);
  // The cost varies with the machine, so only its five-character field is checked. Stars are
  // accepted for a number too wide for it.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndone:[ 0-9.*]{5} CPU-musec/zone-update\n$"))) << r.out;
}

// The line before the cost line gives the cost to four significant digits with what it is made
// of: the steps (one progress line each with nprint = 1), the mesh, the seconds of the loop and the
// threads; the cost line is the same figure to two decimals.
TEST(DriverE2E, TimeLoopLineGivesTheCostPrecisely) {
  TempDir dir;
  dir.write("input.txt", "&grid mx=16 my=12 mz=8 /\n&mhd /\n&io iread=0 tsnap=0.01 nsnap=1 /\n"
                         "&timestp nprint=1 /\n&init /\n&init_model /\n");
  const auto r = run_in(dir.path(), MHD_EXE, "OMP_NUM_THREADS=3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\ntime loop: ([0-9]+\\.([0-9]+)) musec of wall-clock time per zone "
                                                     "update \\(([0-9]+) steps of 16 x 12 x 8 points in ([0-9]+\\.[0-9]{6}) "
                                                     "s, 3 threads\\)\ndone:([ 0-9.]{5}) CPU-musec/zone-update\n$")))
      << r.out;
  const double cost = std::stod(m[1]), seconds = std::stod(m[4]), line = std::stod(m[5]);
  const int steps = std::stoi(m[3]);
  // Four significant digits: as many decimals as the leading digit leaves (one more when the
  // rounding carried into the next power of ten).
  const int decimals = std::max(0, 3 - int(std::floor(std::log10(cost))));
  EXPECT_TRUE(int(m[2].length()) == decimals || int(m[2].length()) == decimals + 1) << m[1];
  int progress = 0;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    if (std::regex_match(l, std::regex(" *[0-9]+ +[0-9]+\\.[0-9]{4} .{87}"))) ++progress;
  EXPECT_EQ(steps, progress);
  const double zones = double(steps) * 16 * 12 * 8;
  EXPECT_NEAR(cost, seconds * 1e6 / zones, 0.5e-3 * cost);
  // The cost line's clock counts milliseconds: the two agree to that and to its two decimals.
  EXPECT_NEAR(line * zones * 1e-6, seconds, 0.005 * zones * 1e-6 + 0.002);
}

// With MHD_PROFILE set the run ends with the time of every section of the right-hand side on
// stderr, and writes the same files and progress as without.
TEST(DriverE2E, ProfileNamesEverySectionOfTheRightHandSide) {
  // Separate directories keep the second run from overwriting the files of the first, which are
  // compared at the end.
  TempDir plain, profiled;
  for (const TempDir* d : {&plain, &profiled})
    d->write("input.txt", "&grid mx=16 my=16 mz=16 /\n&mhd /\n&io iread=0 tsnap=0.01 nsnap=1 /\n"
                          "&timestp /\n&init /\n&init_model /\n");
  const auto a = run_in(plain.path(), MHD_EXE), b = run_in(profiled.path(), MHD_EXE, "MHD_PROFILE=1");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.err, "");
  // The newline before and the blank after tie each name to the start of a line, so a name inside
  // another line does not count.
  for (const char* section : {"derived variables", "viscosity", "mass flux", "continuity", "current",
                              "resistive electric field", "advective electric field", "induction", "viscous stress",
                              "energy", "momentum flux", "magnetic diffusivity", "all sections"})
    EXPECT_NE(b.err.find(std::string("\n").append(section).append(" ")), std::string::npos)
        << section << "\n" << b.err;
  EXPECT_EQ(plain.read("snapshot.dat"), profiled.read("snapshot.dat"));
  EXPECT_EQ(plain.read("time.dat"), profiled.read("time.dat"));
}

TEST(DriverE2E, ParameterFailuresStopWithOneLineOnStderr) {
  struct Case {
    const char* name;
    std::string input;  // empty: no input.txt at all
    // A part of the message is enough, so a list of known names may go on past the text given
    // here.
    const char* want;
  } cases[] = {
      {"no input", "", "input.txt: cannot open the parameter file"},
      {"missing group", "&grid mx=8 my=8 mz=8 /\n&io iread=0 /\n&timestp /\n&init /\n&init_model /\n",
       "input.txt: group &mhd not found"},
      {"unknown name", input_text(8, 8, 8, "iread=0 tsnp=0.1"),
       "input.txt:3: group &io: unknown variable 'tsnp' (known: iread, iwrite, tsnap, nsnap, walltime, stopsnap, nhist, thist"},
      {"bad value", input_text(8, 8, 8, "iread=0 nsnap=ten"), "input.txt:3: group &io: bad value 'ten' for integer 'nsnap'"},
      {"index", "&grid mx=8 my=8 mz=8 /\n&mhd /\n&io iread=0 /\n&timestp /\n&init /\n&init_model kv(4)=2. /\n",
       "input.txt:6: group &init_model: index 4 of 'kv' outside 1 to 3"},
      {"unknown choice", "&grid mx=8 my=8 mz=8 /\n&mhd arithmetic = 'fast' /\n&io iread=0 /\n&timestp /\n&init /\n&init_model /\n",
       "input.txt:2: group &mhd: bad value 'fast' for 'arithmetic' (one of 'exact'"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.input.empty()) dir.write("input.txt", c.input);
    const auto r = run_in(dir.path(), MHD_EXE);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    // Nothing is written before the parameters are all read.
    EXPECT_FALSE(std::filesystem::exists(dir / "snapshot.dat")) << c.name;
  }
}

// The mesh has 1e15 points, far beyond a 32-bit count, and one float32 field would take 4e15
// bytes.
TEST(DriverE2E, UnallocatableMeshIsAnOutOfMemoryMessage) {
  TempDir dir;
  dir.write("input.txt", input_text(100000, 100000, 100000));
  const auto r = run_in(dir.path(), MHD_EXE);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("100000 x 100000 x 100000"), std::string::npos) << r.err;
}

// The shipped example (on a 16^3 mesh to keep the test short) runs to its end time: the progress
// table with its header, every snapshot finite, and the same files with one thread as with all.
TEST(DriverE2E, ExampleCaseRunsToItsEndWithAFiniteState) {
  std::ifstream in(std::filesystem::path(MHD_SOURCE_DIR) / "example" / "input.txt");
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mesh = "mx = 32, my = 32, mz = 32";
  ASSERT_NE(input.find(mesh), std::string::npos);
  input.replace(input.find(mesh), mesh.size(), "mx = 16, my = 16, mz = 16");
  TempDir all, one;
  all.write("input.txt", input);
  one.write("input.txt", input);
  const auto r = run_in(all.path(), MHD_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_in(one.path(), MHD_EXE, "OMP_NUM_THREADS=1").status, 0);

  const std::string header =
      "\n\n   it    time    dt          <------ Courant numbers ------->   Benergy    Urms   Umax  micros  remains\n";
  EXPECT_EQ(r.out.find(header), r.out.find("\n\n   it "));
  ASSERT_NE(r.out.find(header), std::string::npos) << r.out;
  std::istringstream lines(r.out.substr(r.out.find(header) + header.size()));
  int progress = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(" write_snapshot:", 0) == 0 || line.empty() || line.rfind("   it ", 0) == 0) continue;
    if (line.rfind("time loop: ", 0) == 0 || line.rfind("done:", 0) == 0) break;
    ++progress;
    EXPECT_EQ(line.size(), 103u) << line;
    EXPECT_EQ(line.find('*'), std::string::npos) << line;
    EXPECT_EQ(line.find("NaN"), std::string::npos) << line;
  }
  EXPECT_GE(progress, 2);  // nprint is 31 on 16^3

  const std::string snap = all.read("snapshot.dat");
  ASSERT_EQ(snap.size() % (8 * 4 * 16 * 16 * 16), 0u);
  ASSERT_GE(snap.size() / (8 * 4 * 16 * 16 * 16), 4u);
  for (std::size_t p = 0; p < snap.size(); p += 4) {
    float v;
    std::memcpy(&v, snap.data() + p, 4);
    ASSERT_TRUE(std::isfinite(v)) << "byte " << p;
  }
  EXPECT_TRUE(snap == one.read("snapshot.dat"));
  EXPECT_TRUE(all.read("time.dat") == one.read("time.dat"));
}
