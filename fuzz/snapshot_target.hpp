#pragma once
// The restart reader on arbitrary files. The input chooses a mesh, the snapshot number, the
// snapshot interval and which of the three files are there (or are directories), and its remaining
// bytes become "grid.nml", "time.dat" and "snapshot.dat" in a private directory; then read_snapshot
// runs. It either throws run_error with a one-line message, or loads exactly the bytes of the
// record asked for (a state the run can start from, with the tnext of the snapshot clock); either
// way no file in the directory changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "layer/layer.hpp"
#include "output/snapshot.hpp"
#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "params/params.hpp"

namespace fuzz_targets {

[[noreturn]] inline void snapshot_fault(const std::string& what) {
  std::fprintf(stderr, "fuzz target fault: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace snapshot_detail {

namespace fs = std::filesystem;

// Standard output closed off for the span of one input (the reader prints its snapshot line).
struct Silence {
  int saved;
  Silence() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(saved, 1);
    ::close(saved);
  }
};

// The working directory moved into a private, emptied directory for the span of one input.
struct InDirectory {
  int back;
  explicit InDirectory(const fs::path& dir) {
    back = ::open(".", O_RDONLY | O_DIRECTORY);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    if (::chdir(dir.c_str()) != 0) snapshot_fault("cannot enter " + dir.string());
  }
  ~InDirectory() {
    if (::fchdir(back) != 0) std::abort();
    ::close(back);
  }
};

// Made once per process under the temporary directory, removed when the process ends normally.
inline const fs::path& private_dir() {
  struct Dir {
    fs::path path;
    Dir() {
      std::string templ = (fs::temp_directory_path() / "mhd-fuzz-snapshot-XXXXXX").string();
      if (!::mkdtemp(templ.data())) snapshot_fault("cannot make a directory");
      path = templ;
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

inline std::map<std::string, std::string> directory_contents() {
  std::map<std::string, std::string> r;
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string bytes = "<directory>";
    if (entry.is_regular_file()) {
      std::ifstream f(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      bytes = s.str();
    }
    r[entry.path().filename().string()] = bytes;
  }
  return r;
}

struct MeshChoice {
  int mx, my, mz;
};
constexpr std::array<MeshChoice, 4> meshes{{{5, 1, 1}, {6, 2, 1}, {5, 1, 3}, {8, 4, 2}}};
constexpr std::array<float, 4> intervals{0.1f, 0.25f, 0.0f, 1e-30f};

inline void use_mesh(const MeshChoice& m) {
  using namespace grid_m;
  if (rho.allocated() && mx == m.mx && my == m.my && mz == m.mz) return;
  if (rho.allocated()) deallocate_arrays();
  params::open_text("input.txt", "&grid mx=" + std::to_string(m.mx) + " my=" + std::to_string(m.my) +
                                     " mz=" + std::to_string(m.mz) + " /\n");
  init_grid(0);
}

}  // namespace snapshot_detail

inline int snapshot_files_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace snapshot_detail;
  if (size < 6) return 0;
  const MeshChoice mesh = meshes[data[0] % meshes.size()];
  // Per file two bits: 0 or 1 present, 2 missing, 3 a directory.
  const int kind_grid = (data[0] >> 2) & 3, kind_time = (data[0] >> 4) & 3, kind_snap = (data[0] >> 6) & 3;
  const int s = int(data[1] % 8) - 1;  // -1 ... 6
  const float tsnap = intervals[data[2] % intervals.size()];
  std::size_t grid_len = data[3], time_len = data[4] | (std::size_t(data[5] & 3) << 8);
  data += 6;
  size -= 6;
  grid_len = std::min(grid_len, size);
  time_len = std::min(time_len, size - grid_len);
  const std::string grid_text(reinterpret_cast<const char*>(data), grid_len);
  const std::string time_bytes(reinterpret_cast<const char*>(data + grid_len), time_len);
  const std::string snap_bytes(reinterpret_cast<const char*>(data + grid_len + time_len), size - grid_len - time_len);

  Silence quiet;
  use_mesh(mesh);
  InDirectory in(private_dir());
  auto make = [](const char* name, int kind, const std::string& bytes) {
    if (kind == 2) return;
    if (kind == 3) {
      fs::create_directory(name);
      return;
    }
    std::ofstream(name, std::ios::binary) << bytes;
  };
  make("grid.nml", kind_grid, grid_text);
  make("time.dat", kind_time, time_bytes);
  make("snapshot.dat", kind_snap, snap_bytes);
  const auto before = directory_contents();

  using namespace grid_m;
  io_m::iread = s;
  io_m::tsnap = tsnap;
  Field* fields[8] = {&rho, &px, &py, &pz, &e, &bx, &by, &bz};
  for (Field* f : fields) f->fill(-7.0f);
  bool ok = true;
  try {
    read_snapshot(false);
  } catch (const run_error& err) {
    ok = false;
    const std::string msg = err.what();
    if (msg.empty() || msg.find('\n') != std::string::npos) snapshot_fault("message is not one line: " + msg);
    if (msg.find("snapshot") == std::string::npos) snapshot_fault("message names no snapshot: " + msg);
  }
  if (directory_contents() != before) snapshot_fault("read_snapshot changed the files on disk");
  if (!ok) return 0;

  // Loaded: snapshot s, exactly as stored.
  if (s < 1) snapshot_fault("snapshot " + std::to_string(s) + " was read");
  const std::size_t L = 4 * rho.size();
  const std::size_t start = std::size_t(s - 1) * 8 * L;
  if (kind_snap >= 2 || snap_bytes.size() < start + 8 * L) snapshot_fault("a record beyond the end was read");
  if (kind_time >= 2 || time_bytes.size() < std::size_t(s) * 12) snapshot_fault("a time beyond the end was read");
  for (int n = 0; n < 8; ++n)
    if (std::memcmp(fields[n]->data(), snap_bytes.data() + start + std::size_t(n) * L, L) != 0)
      snapshot_fault("field " + std::to_string(n + 1) + " is not the stored record");
  if (std::memcmp(&t, time_bytes.data() + std::size_t(s - 1) * 12, 4) != 0 ||
      std::memcmp(&dt, time_bytes.data() + std::size_t(s - 1) * 12 + 4, 4) != 0)
    snapshot_fault("t or dt is not the stored one");
  // tnext: the snapshot clock over the stored times of snapshots 1 ... s; with one snapshot, the
  // first multiple of tsnap above t.
  SnapshotClock clock(tsnap);
  for (int k = 0; k < s; ++k) {
    float tk, dtk;
    std::memcpy(&tk, time_bytes.data() + std::size_t(k) * 12, 4);
    std::memcpy(&dtk, time_bytes.data() + std::size_t(k) * 12 + 4, 4);
    clock.add(tk, dtk);
  }
  const float want = clock.tnext();
  const float first = float(double(tsnap) * (std::trunc(double(t) / double(tsnap)) + 1.0));
  auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b)); };
  if (!same(want, io_m::tnext)) snapshot_fault("tnext is not the snapshot clock's");
  if (s == 1 && !same(first, io_m::tnext)) snapshot_fault("tnext after snapshot 1 is not the first multiple of tsnap above t");
  // A restart state is one the run can start from.
  if (!(std::isfinite(t) && t >= 0 && std::isfinite(dt) && dt > 0)) snapshot_fault("a bad t or dt was accepted");
  for (std::size_t n = 0; n < rho.size(); ++n)
    if (!(rho[n] > 0) || !std::isfinite(rho[n])) snapshot_fault("a bad density was accepted");
  return 0;
}

}  // namespace fuzz_targets
