#pragma once
// Helpers shared by the tests: a mesh set up from a parameter text, and the real executables run in
// temporary directories.
#include <filesystem>
#include <map>
#include <string>

#include "base/field.hpp"

namespace testing_support {

// Whether the tests are built with the address sanitizer, which makes them several times slower and
// takes terabytes of address space for its shadow memory.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

// Silences stdout for its lifetime (start-up routines print echoes).
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();

 private:
  int saved_ = -1;
};

// Frees any fields, makes `input` the parameter file and runs init_grid quietly.
void setup_grid(const std::string& input);
// A mesh of mx x my x mz points in a box of sx x sy x sz, set up through init_grid.
void setup_mesh(int mx, int my, int mz, float sx = 1, float sy = 1, float sz = 1);
// Frees every field if they are allocated.
void free_grid();

// A fresh empty directory under the system's temporary directory, removed on destruction.
// A directory on memory (/dev/shm) where the machine has one, else the system's temporary
// directory: for runs that write and sync many snapshots, which cost nothing there.
std::filesystem::path memory_temp_directory();

class TempDir {
 public:
  TempDir();
  // A fresh directory under `base` instead of the system's temporary directory.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Makes a fresh temporary directory the working directory for its lifetime (the snapshot files
// are read and written there).
class InTempDir {
 public:
  InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InTempDir() { std::filesystem::current_path(old_); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

struct RunResult {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out, err;
};
// Runs `exe` with `dir` as working directory and optional environment assignments
// (e.g. "OMP_NUM_THREADS=1"); captures stdout and stderr.
RunResult run_in(const std::filesystem::path& dir, const std::string& exe, const std::string& env = "");

// Everything in a directory by name: file contents, symlink targets, subdirectories and other
// kinds of file, so that two listings are equal only when nothing in it changed.
std::map<std::string, std::string> listing(const std::filesystem::path& dir);

// The input of a small complete run.
std::string input_text(int mx, int my, int mz, const std::string& io = "iread=0",
                       const std::string& extra = "");

}  // namespace testing_support
