// The parameter-group reader: syntax, groups, defaults, derivations and failures.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "rhs/mhd.hpp"
#include "params/params.hpp"
#include "testing.hpp"
#include "time/timestep.hpp"

using params::read_group_text;

namespace {

// A stand-alone group of four variables, covering the kinds the reader handles here: an integer, a
// real, a real array and a choice among words. The defaults are all set, so a test can tell a
// variable the text assigned from one it left alone. The group refers to the members, and reading
// it changes this object, so the Sample must outlive the group made from it.
struct Sample {
  int n = 7;
  float r = 0.5f;
  float kv[3] = {1, 4, 16};
  int mode = 0;
  // The order of the variables is the order in which the unknown-variable message lists them. A
  // choice is stored as the position of its word: 'exact' gives 0 and 'float32' gives 1.
  params::Group group() {
    return {params::var("n", n), params::var("r", r), params::var("kv", kv),
            params::var("mode", mode, {"exact", "float32"})};
  }
};

// Reads the text into a fresh Sample and returns the message of the run_error it stops with. Any
// other exception passes through and fails the calling test.
std::string error_of(const std::string& text, const std::string& group) {
  Sample s;
  try {
    read_group_text(text, "input.txt", group, s.group());
  } catch (const run_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Each row gives a text and the full state expected after it. Variables the text does not name
// keep the defaults 7, 0.5, (1, 4, 16) and 0, so a stray assignment shows up too.
TEST(Params, Syntax) {
  struct Case {
    const char* text;
    int n;
    float r, k1, k2, k3;
    int mode = 0;
  } cases[] = {
      {"&s n=3, r=2.5 /", 3, 2.5f, 1, 4, 16},
      {"&S N = -3\n R=1.5E2 /", -3, 150.0f, 1, 4, 16},          // capitals, exponent E
      {"&s r=1.5d-1 /", 7, 0.15f, 1, 4, 16},                   // exponent D
      {"&s r=2 /", 7, 2.0f, 1, 4, 16},                         // an integer written for a real
      {"&s r=+.5 kv=2. /", 7, 0.5f, 2, 4, 16},                 // short list changes the first only
      {"&s kv(2) = 8. /", 7, 0.5f, 1, 8, 16},                  // one element
      {"&s kv = 1., , 3. /", 7, 0.5f, 1, 4, 3},                // an empty entry skips an element
      {"&s kv = 3*2.5 /", 7, 0.5f, 2.5f, 2.5f, 2.5f},          // repeat count
      {"&s ! comment n=1\n n=2 ! n=3\n/", 2, 0.5f, 1, 4, 16},  // comments
      {"text before\n&other n=1 /\n&s n=5/ &s n=6 /", 5, 0.5f, 1, 4, 16},  // first group wins
      {"&s_more n=1 /\n&s n=4 /", 4, 0.5f, 1, 4, 16},          // &s does not open &s_more
      {"&s\n/", 7, 0.5f, 1, 4, 16},                            // empty group
      {"&s kv(3)=5, n=1,r=3e0,/", 1, 3.0f, 1, 4, 5},
      {"&s mode = 'float32' /", 7, 0.5f, 1, 4, 16, 1},           // a choice, quoted
      {"&s mode=\"FLOAT32\", n=2/", 2, 0.5f, 1, 4, 16, 1},       // in other quotes and case
      {"&s mode = float32 mode='exact' /", 7, 0.5f, 1, 4, 16, 0}, // bare; the last assignment holds
  };
  // A new Sample for each row keeps the values of one text from reaching the next. The reals are
  // compared exactly: 1.5d-1 must give the very float32 of 0.15f.
  for (const Case& c : cases) {
    Sample s;
    read_group_text(c.text, "input.txt", "s", s.group());
    EXPECT_EQ(s.n, c.n) << c.text;
    EXPECT_EQ(s.r, c.r) << c.text;
    EXPECT_EQ(s.kv[0], c.k1) << c.text;
    EXPECT_EQ(s.kv[1], c.k2) << c.text;
    EXPECT_EQ(s.kv[2], c.k3) << c.text;
    EXPECT_EQ(s.mode, c.mode) << c.text;
  }
}

TEST(Params, FailuresNameFileLineGroupAndVariable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"&other /", "input.txt: group &s not found"},
      {"&s_more n=1 /", "input.txt: group &s not found"},
      {"&s\n n=1\n tsnp=3 /", "input.txt:3: group &s: unknown variable 'tsnp' (known: n, r, kv, mode)"},
      {"&s n=1.5 /", "input.txt:1: group &s: bad value '1.5' for integer 'n'"},
      {"&s\n\n r=abc /", "input.txt:3: group &s: bad value 'abc' for real 'r'"},
      {"&s r=1e39 /", "bad value '1e39' for real 'r'"},
      {"&s n=99999999999 /", "bad value '99999999999' for integer 'n'"},
      {"&s kv(4)=1 /", "input.txt:1: group &s: index 4 of 'kv' outside 1 to 3"},
      {"&s kv(0)=1 /", "index 0 of 'kv' outside 1 to 3"},
      {"&s n=1, 2 /", "too many values for 'n'"},
      {"&s n=1", "group &s is not closed by '/'"},
      {"&s n 1 /", "expected '=' after 'n'"},
      {"&s\n mode = 'fast' /", "input.txt:2: group &s: bad value 'fast' for 'mode' (one of 'exact', 'float32')"},
      {"&s mode = 1 /", "bad value '1' for 'mode'"},
  };
  for (const Case& c : cases) {
    const std::string err = error_of(c.text, "s");
    EXPECT_NE(err.find(c.want), std::string::npos) << c.text << " gave: " << err;
    // The message stays on one line even where the text it quotes from has several.
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
  }
}

// A missing group names the opening nearest to it, when one is a near miss of its name and no
// group of input.txt; a group left open is named where the next one begins; a quoted word is
// reported as written.
TEST(Params, MistakesAreNamedAsWritten) {
  struct Case {
    const char* text;
    const char* group;
    const char* want;
  } cases[] = {
      {"&grid /\n&timestep dt=1 /", "timestp", "input.txt: group &timestp not found (line 2 opens &timestep; the group is named &timestp)"},
      {"&TimeStep /", "timestp", "input.txt: group &timestp not found (line 1 opens &TimeStep; the group is named &timestp)"},
      {"&gird mx=1 /", "grid", "input.txt: group &grid not found (line 1 opens &gird; the group is named &grid)"},
      {"&init /\n\n&initmodel /", "init_model", "input.txt: group &init_model not found (line 3 opens &initmodel; the group is named &init_model)"},
      {"&init kv=1 /", "init_model", "input.txt: group &init_model not found"},   // another group: no hint
      {"! &timestep\n&tim /", "timestp", "input.txt: group &timestp not found"},  // in a comment; too far
      {"&iox /\n&i /", "io", "input.txt: group &io not found (line 1 opens &iox; the group is named &io)"},
      {"&s n=1\n&t n=2 /", "s", "input.txt:2: group &s is not closed by '/' before &t (put a '/' at its end)"},
      {"&s kv = 1., 2.\n  &init_model /", "s", "input.txt:2: group &s is not closed by '/' before &init_model (put a '/' at its end)"},
      {"&s\n&t /", "s", "input.txt:2: group &s is not closed by '/' before &t (put a '/' at its end)"},
      {"&s mode = 'exact'\n&t /", "s", "input.txt:2: group &s is not closed by '/' before &t (put a '/' at its end)"},
      {"&s mode = 'float 32' /", "s", "input.txt:1: group &s: bad value 'float 32' for 'mode' (one of 'exact', 'float32')"},
      {"&s mode = \"float32 \" /", "s", "input.txt:1: group &s: bad value 'float32 ' for 'mode' (one of 'exact', 'float32')"},
      {"&s mode = 'float32 /", "s", "input.txt:1: group &s: unclosed quote in the value of 'mode'"},
  };
  // The whole message is compared, not a part of it, so the rows without a hint also prove that
  // none is added.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text, c.group), c.want) << c.text;
}

// 1/3 has no finite decimal form, and 1e-7 and 3e20 lie far from 1, so the echo must print enough
// digits for each float32 to return bit for bit.
TEST(Params, EchoReadsBackAsTheSameGroup) {
  Sample s;
  s.n = -12;
  s.r = 1.0f / 3.0f;
  s.kv[1] = 1e-7f;
  s.kv[2] = 3e20f;
  s.mode = 1;
  const std::string echo = params::format_group("s", s.group());
  Sample back;
  // The values are moved off those of s, so a variable missing from the echo fails the comparison
  // instead of passing on an equal default.
  back.n = 0;
  back.r = back.kv[0] = back.kv[1] = back.kv[2] = 0;
  read_group_text(echo, "echo", "s", back.group());
  EXPECT_EQ(back.n, s.n);
  EXPECT_EQ(back.r, s.r);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back.kv[i], s.kv[i]);
  EXPECT_EQ(back.mode, 1);
  EXPECT_NE(echo.find(" mode = 'float32'\n"), std::string::npos) << echo;
}

// The nonempty meshes fit 1 + 125000 / points, rounded down: 16^3 = 4096 points give 1 + 30 = 31,
// and 64^3 give 1 + 0 = 1. An empty mesh gives the largest int.
TEST(Params, NprintDefaultsFromTheMesh) {
  struct Case {
    int m, want;
  } cases[] = {{16, 31}, {32, 4}, {64, 1}, {10, 126}, {50, 2}, {0, 2147483647}, {1000, 1}};
  for (const Case& c : cases) EXPECT_EQ(time_m::default_nprint(c.m, c.m, c.m), c.want) << c.m;
}

TEST(Params, GroupsInAnyOrderAndDerivations) {
  using testing_support::QuietStdout;
  // The groups are found by name, in any case, wherever they stand in the text.
  const std::string reversed =
      "&init_model /\n&init /\n&timestp /\n&IO IREAD=5 /\n&mhd gamma=1.4 /\n&GRID MX = 32 my=16 mz=8 /\n";
  params::open_text("input.txt", reversed);
  {
    QuietStdout quiet;
    // The time is global and outlives a test, so a value left by an earlier one must not reach the
    // initialisation.
    grid_m::t = 0;
    mhd_m::init_mhd();
    io_m::init_io();
  }
  EXPECT_EQ(mhd_m::gamma, 1.4f);
  EXPECT_EQ(mhd_m::nu0, 0.007f);
  EXPECT_EQ(io_m::iread, 5);
  // The text does not set iwrite, which then follows iread: 5 + 1 = 6.
  EXPECT_EQ(io_m::iwrite, 6);

  // An iwrite given in the text stands. The end time is nsnap times tsnap: 3 * 0.25 = 0.75, and 10
  // * 0.1 = 1 with the defaults.
  struct Case {
    const char* io;
    int iwrite;
    float tsnap;
    int nsnap;
    float tend;
  } cases[] = {
      {"&io iread=0 /", 1, 0.1f, 10, 1.0f},
      {"&io iread=5, iwrite=3 /", 3, 0.1f, 10, 1.0f},
      {"&io iread=0 tsnap=0.25 nsnap=3 /", 1, 0.25f, 3, 0.75f},
      {"&io iread=0 nsnap=0 /", 1, 0.1f, 0, 0.0f},
  };
  // The rows share the globals of io_m, so init_io must restore the defaults each time: the last
  // row expects tsnap 0.1 after the row before it set 0.25.
  for (const Case& c : cases) {
    params::open_text("input.txt", c.io);
    testing::internal::CaptureStdout();
    io_m::init_io();
    const std::string echo = testing::internal::GetCapturedStdout();
    EXPECT_EQ(io_m::iwrite, c.iwrite) << c.io;
    EXPECT_EQ(io_m::tsnap, c.tsnap) << c.io;
    EXPECT_EQ(io_m::nsnap, c.nsnap) << c.io;
    EXPECT_EQ(io_m::tnext, 0.0f) << c.io;
    EXPECT_EQ(grid_m::tend, c.tend) << c.io;
    // The echo shows the value in use, even where the text left iwrite out.
    EXPECT_NE(echo.find("iwrite = " + std::to_string(c.iwrite) + "\n"), std::string::npos) << echo;
  }
}
