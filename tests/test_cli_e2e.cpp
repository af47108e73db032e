// The command line of the real executables: --help and --version answer on stdout and leave the
// case directory as it was; every other argument is refused with one line on stderr.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing.hpp"

namespace fs = std::filesystem;
using testing_support::input_text;
using testing_support::TempDir;

namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs `exe args...` in `dir`; stdout and stderr go to files outside it, so that the directory
// holds only what the program itself leaves there.
Result run_with_args(const fs::path& dir, const std::string& exe, const std::vector<std::string>& args,
                     const TempDir& outputs) {
  std::string cmd = "cd ";
  cmd += quoted(dir.string());
  cmd += " && ";
  cmd += quoted(exe);
  for (const std::string& a : args) (cmd += ' ') += quoted(a);
  (cmd += " >") += quoted((outputs / "stdout").string());
  (cmd += " 2>") += quoted((outputs / "stderr").string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(outputs / "stdout"), slurp(outputs / "stderr")};
}

// Every entry of the directory with its size and modification time.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto when = e.last_write_time().time_since_epoch().count();
    m[e.path().filename().string()] = std::to_string(e.is_regular_file() ? e.file_size() : 0) + "@" +
                                      std::to_string(when);
  }
  return m;
}

struct Program {
  std::string name, exe;
};
const Program programs[] = {{"mhd", MHD_EXE}, {"stagger_test", STAGGER_TEST_EXE}};

}  // namespace

TEST(CommandLine, HelpAndVersionAnswerWithoutTouchingTheCase) {
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    TempDir dir, outputs;
    // A complete case: the program would run and write its files if it did not stop at the option.
    dir.write("input.txt", input_text(8, 8, 8, "iread=0 nsnap=1"));
    const auto before = listing(dir.path());

    const Result help = run_with_args(dir.path(), p.exe, {"--help"}, outputs);
    // -h is the same as --help.
    EXPECT_EQ(run_with_args(dir.path(), p.exe, {"-h"}, outputs).out, help.out);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + p.name + " [--help | --version]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("input.txt"), std::string::npos);
    const std::smatch manual = [&] {
      std::smatch m;
      std::regex_search(help.out, m, std::regex("\nManual: (\\S+)\n$"));
      return m;
    }();
    ASSERT_FALSE(manual.empty()) << help.out;
    EXPECT_TRUE(fs::is_regular_file(manual[1].str())) << manual[1];

    const Result version = run_with_args(dir.path(), p.exe, {"--version"}, outputs);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_TRUE(std::regex_match(version.out,
                                 std::regex(p.name + " [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]{7,}|unknown)\\)\n")))
        << version.out;

    EXPECT_EQ(listing(dir.path()), before);
    // Without arguments the same directory is a case that runs and leaves its files.
    const Result run = run_with_args(dir.path(), p.exe, {}, outputs);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(listing(dir.path()), before);
  }
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWithOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"}, {"--HELP"}, {"--helpx"}, {"input.txt"}, {""}, {"--help", "--version"}, {"--version", "extra"},
      {"-h", "extra"},
  };
  for (const Program& p : programs) {
    TempDir dir, outputs;
    dir.write("input.txt", input_text(8, 8, 8, "iread=0 nsnap=1"));
    const auto before = listing(dir.path());
    for (const auto& args : cases) {
      SCOPED_TRACE(p.name + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
      const Result r = run_with_args(dir.path(), p.exe, args, outputs);
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
      // One line naming the program and the argument it refuses.
      const std::string refused = args.size() > 1 ? args[1] : args[0];
      EXPECT_EQ(r.err.rfind(p.name + ": unexpected argument '" + refused + "'", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
}
