// The solver built for 512-bit vectors (x86-64 with AVX-512, 16 float or 8 double lanes) writes the
// files of the default 256-bit build byte for byte, in either arithmetic. Compilers have dropped a
// float32 rounding when they packed such code into 512-bit vectors; this runs both builds on one
// machine and compares what they write.
#include <gtest/gtest.h>

#include <string>

#include "test_physics_state.hpp"
#include "testing.hpp"

using namespace physics_state;
using testing_support::run_in;
using testing_support::TempDir;

#ifdef MHD_AVX512_EXE
namespace {

// Whether this CPU runs the instructions of the 512-bit build (x86-64-v4).
bool runs_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}

}  // namespace
#endif

TEST(VectorWidth, Avx512BuildWritesTheFilesOfTheAvx2Build) {
#ifndef MHD_AVX512_EXE
  GTEST_SKIP() << "no 512-bit build of the solver here (it is made for x86-64 with g++, outside the sanitizers)";
#else
  if (!runs_avx512()) GTEST_SKIP() << "this CPU has no AVX-512: the 512-bit build cannot run here";
  const std::string all_terms = "nu3=0.2 nus=0.7 nue=0.5 nub=0.8";
  struct Case {
    Mesh mesh;
    std::string mhd;
    bool initial;  // from the initial state (iread=0) rather than from a random one
  };
  // Rows of 37 points (two vectors of 16 and a tail of 5, four of 8 and a tail of 5) and of 32
  // (whole vectors of either width), an isothermal gas, and the initial state's sines and cosines.
  const Case cases[] = {
      {{37, 20, 17}, all_terms, false},
      {{37, 20, 17}, all_terms + " arithmetic='float32'", false},
      {{32, 9, 12}, "gamma=1", false},
      {{32, 9, 12}, "gamma=1 arithmetic='float32'", false},
      {{24, 24, 24}, "nu0=0.007 nu1=0.05 nu2=1.2 nur=0.1 nue=1.0 nub=1.0", true},
      {{24, 24, 24}, "nu0=0.007 nu1=0.05 nu2=1.2 nur=0.1 nue=1.0 nub=1.0 arithmetic='float32'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mesh.mx) + " x " + std::to_string(c.mesh.my) + " x " + std::to_string(c.mesh.mz) +
                 ": " + c.mhd + (c.initial ? ", from the initial state" : ""));
    std::string input = restart_input(c.mesh, c.mhd, "tsnap=0.01 nsnap=3");
    if (c.initial) input.replace(input.find("iread=1"), 7, "iread=0");
    TempDir narrow, wide;
    for (const TempDir* d : {&narrow, &wide}) {
      if (!c.initial) write_snapshots(d->path(), {lively_state(c.mesh)});
      d->write("input.txt", input);
    }
    const auto r256 = run_in(narrow.path(), MHD_EXE, "OMP_NUM_THREADS=3");
    ASSERT_EQ(r256.status, 0) << r256.err;
    const auto r512 = run_in(wide.path(), MHD_AVX512_EXE, "OMP_NUM_THREADS=3");
    ASSERT_EQ(r512.status, 0) << r512.err;
    const auto a = files_of(narrow.path()), b = files_of(wide.path());
    ASSERT_EQ(snapshots_in(narrow.path(), c.mesh), 4);
    for (const char* f : {"snapshot.dat", "time.dat", "grid.nml"}) {
      ASSERT_TRUE(a.count(f) && b.count(f)) << f;
      EXPECT_TRUE(a.at(f) == b.at(f)) << f << " differs";
    }
  }
#endif
}
