/*
 * Builds meshes for tests inside one process and runs executables in scratch directories. Mesh
 * set-up turns sizes into parameter text, frees the fields of the previous mesh, then initialises
 * the grid and the stagger coefficients from it. That state is global, so a new mesh replaces the
 * last one. The run helpers go through the shell and hand back exit status and captured output.
 */
#include "testing.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "mesh/grid.hpp"
#include "ops/stagger.hpp"
#include "params/params.hpp"

namespace testing_support {

// Both the C++ and C buffers are flushed first, or text printed earlier would end up in /dev/null.
// Redirecting descriptor 1 itself silences printf as well as std::cout.
QuietStdout::QuietStdout() {
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

// Flushing before descriptor 1 is restored sends text still buffered to /dev/null instead of the
// real stdout.
QuietStdout::~QuietStdout() {
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
}

void free_grid() {
  if (grid_m::rho.allocated()) grid_m::deallocate_arrays();
}

void setup_grid(const std::string& input) {
  free_grid();
  params::open_text("input.txt", input);
  QuietStdout quiet;
  grid_m::init_grid(0);
  stagger_m::init_stagger(grid_m::dx, grid_m::dy, grid_m::dz);
  // init_stagger sets the coefficients at its first call only; later meshes of the same process
  // (tests run one after another) need their own spacings.
  stagger_m::set_coefficients(grid_m::dx, grid_m::dy, grid_m::dz);
}

void setup_mesh(int mx, int my, int mz, float sx, float sy, float sz) {
  std::ostringstream s;
  // Nine significant digits bring any float32 back exactly; the default six would turn 0.1234567
  // into 0.123457.
  s.precision(9);
  s << "&grid mx=" << mx << " my=" << my << " mz=" << mz << " sx=" << sx << " sy=" << sy << " sz=" << sz
    << " /\n";
  setup_grid(s.str());
}

std::filesystem::path memory_temp_directory() {
  const std::filesystem::path shm = "/dev/shm";
  std::error_code ec;
  if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
  return std::filesystem::temp_directory_path();
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  static std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    path_ = base / ("mhd-test-" + std::to_string(rng()));
    // create_directory returns false if the name already exists, so a collision draws another
    // number.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(path_ / name, std::ios::binary);
  f << content;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(path_ / name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

RunResult run_in(const std::filesystem::path& dir, const std::string& exe, const std::string& env) {
  // `dir` must be absolute, since the shell opens these paths after the cd. Both files are removed
  // before returning, so a later listing of `dir` does not show them.
  const std::string out = (dir / ".stdout").string(), err = (dir / ".stderr").string();
  const std::string cmd = "cd '" + dir.string() + "' && " + env + " '" + exe + "' >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

std::map<std::string, std::string> listing(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> m;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Links are tested first because the directory and regular-file checks follow them. The "file
    // " prefix keeps a file containing "directory" distinct from a real directory.
    if (e.is_symlink()) m[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) m[name] = "directory";
    else if (e.is_fifo()) m[name] = "fifo";
    else if (!e.is_regular_file()) m[name] = "other";
    else {
      std::ifstream f(e.path(), std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      m[name] = "file " + s.str();
    }
  }
  return m;
}

std::string input_text(int mx, int my, int mz, const std::string& io, const std::string& extra) {
  std::ostringstream s;
  s << "&grid mx=" << mx << " my=" << my << " mz=" << mz << " /\n"
    << "&mhd /\n&io " << io << " /\n&timestp /\n&init /\n&init_model /\n"
    << extra;
  return s.str();
}

}  // namespace testing_support
