#pragma once
// States for the end-to-end checks, written and read in the solver's own snapshot format, so that a
// run can start from any state (iread = 1) and its results can be read back:
//   "snapshot.dat"  records of 4*mx*my*mz bytes, eight per snapshot (rho px py pz e bx by bz),
//                   little-endian float32, x fastest;
//   "time.dat"      12 bytes per snapshot: t, dt (float32) and four zero bytes;
//   "grid.nml"      group &grid with the mesh.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace physics_state {

static_assert(std::endian::native == std::endian::little, "the snapshot files are little-endian");

constexpr double pi = 3.14159265358979323846;
enum Var { rho, px, py, pz, e, bx, by, bz };
constexpr int nvar = 8;

struct Mesh {
  int mx = 1, my = 1, mz = 1;
  float sx = 1, sy = 1, sz = 1;
  std::size_t points() const { return std::size_t(mx) * std::size_t(my) * std::size_t(mz); }
  // The spacings as the solver forms them (float32 of the double quotient).
  double dx() const { return float(double(sx) / mx); }
  double dy() const { return float(double(sy) / my); }
  double dz() const { return float(double(sz) / mz); }
  std::size_t index(int i, int j, int k) const {
    return std::size_t(i) + std::size_t(mx) * (std::size_t(j) + std::size_t(my) * std::size_t(k));
  }
};

struct State {
  Mesh mesh;
  float t = 0, dt = 0.01f;
  std::vector<float> f[nvar];
  explicit State(const Mesh& m = {}) : mesh(m) {
    for (auto& v : f) v.assign(m.points(), 0.0f);
  }
  float& at(int var, int i, int j, int k) { return f[var][mesh.index(i, j, k)]; }
  float at(int var, int i, int j, int k) const { return f[var][mesh.index(i, j, k)]; }
};

// Where field `var` sits, in index units (0-based): the centre of cell (i, j, k) is (i, j, k); a
// vector component sits on the face half a cell below along its own direction.
inline void position(int var, int i, int j, int k, double& x, double& y, double& z) {
  x = i - (var == px || var == bx ? 0.5 : 0.0);
  y = j - (var == py || var == by ? 0.5 : 0.0);
  z = k - (var == pz || var == bz ? 0.5 : 0.0);
}

// field = value(x, y, z) at the field's own positions, in box units.
inline void set(State& s, int var, const std::function<double(double, double, double)>& value) {
  const Mesh& m = s.mesh;
  for (int k = 0; k < m.mz; ++k)
    for (int j = 0; j < m.my; ++j)
      for (int i = 0; i < m.mx; ++i) {
        double x, y, z;
        position(var, i, j, k, x, y, z);
        s.at(var, i, j, k) = float(value(x * m.dx(), y * m.dy(), z * m.dz()));
      }
}

inline std::string grid_nml(const Mesh& m) {
  std::ostringstream s;
  s.precision(9);
  s << "&grid mx=" << m.mx << " my=" << m.my << " mz=" << m.mz << " sx=" << m.sx << " sy=" << m.sy
    << " sz=" << m.sz << " mpi_mx=1 mpi_my=0 mpi_mz=1 /\n";
  return s.str();
}

// Writes `states` as snapshots 1, 2, ... of a new set of files in `dir`.
inline void write_snapshots(const std::filesystem::path& dir, const std::vector<State>& states) {
  std::ofstream snap(dir / "snapshot.dat", std::ios::binary | std::ios::trunc);
  std::ofstream time(dir / "time.dat", std::ios::binary | std::ios::trunc);
  for (const State& s : states) {
    for (const auto& v : s.f) snap.write(reinterpret_cast<const char*>(v.data()), std::streamsize(4 * v.size()));
    const float td[3] = {s.t, s.dt, 0.0f};
    time.write(reinterpret_cast<const char*>(td), 12);
  }
  std::ofstream(dir / "grid.nml") << grid_nml(states.at(0).mesh);
  ASSERT_TRUE(snap.good() && time.good());
}

inline std::size_t bytes_in(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : std::size_t(n);
}

// Number of complete snapshots of mesh `m` in `dir` (both files hold the whole record).
inline int snapshots_in(const std::filesystem::path& dir, const Mesh& m) {
  const std::size_t by_time = bytes_in(dir / "time.dat") / 12;
  const std::size_t by_fields = bytes_in(dir / "snapshot.dat") / (4 * nvar * m.points());
  return int(std::min(by_time, by_fields));
}

// Snapshot n (from 1) of the files in `dir`.
inline State read_snapshot(const std::filesystem::path& dir, const Mesh& m, int n) {
  State s(m);
  std::ifstream snap(dir / "snapshot.dat", std::ios::binary);
  snap.seekg(std::streamoff(n - 1) * nvar * std::streamoff(4 * m.points()));
  for (auto& v : s.f) snap.read(reinterpret_cast<char*>(v.data()), std::streamsize(4 * v.size()));
  std::ifstream time(dir / "time.dat", std::ios::binary);
  time.seekg(std::streamoff(n - 1) * 12);
  float td[2] = {0, 0};
  time.read(reinterpret_cast<char*>(td), 8);
  EXPECT_TRUE(snap.good() && time.good()) << "snapshot " << n << " in " << dir;
  s.t = td[0];
  s.dt = td[1];
  return s;
}

// A compressible, magnetised flow on mesh `m` in the unit box: density and energy vary by 10-30%,
// the flow runs at about a third of the fast speed in all directions, and each field component is
// constant along its own direction, so the discrete divergence of B is an exact zero.
inline State lively_state(const Mesh& m) {
  State s(m);
  const double k = 2 * pi;
  set(s, rho, [=](double x, double y, double z) {
    return 1 + 0.2 * std::sin(k * x) * std::cos(k * y) + 0.1 * std::sin(k * (z + 0.3));
  });
  set(s, px, [=](double, double y, double z) { return 0.3 * std::sin(k * y) + 0.1 * std::cos(2 * k * z); });
  set(s, py, [=](double x, double, double z) { return 0.3 * std::sin(k * (z + 0.1)) + 0.1 * std::cos(k * x); });
  set(s, pz, [=](double x, double y, double) { return 0.3 * std::cos(k * (x + y)); });
  set(s, e, [=](double x, double, double) { return 0.15 * (1 + 0.1 * std::cos(k * x)); });
  set(s, bx, [=](double, double y, double z) { return std::sin(k * y) + 0.5 * std::cos(2 * k * z); });
  set(s, by, [=](double x, double, double z) { return std::cos(k * z) - 0.5 * std::sin(2 * k * x); });
  set(s, bz, [=](double x, double y, double) { return std::sin(k * (x + y)); });
  return s;
}

// The input of a run of `m` that starts from snapshot 1 of the files in its directory.
inline std::string restart_input(const Mesh& m, const std::string& mhd, const std::string& io,
                                 const std::string& timestp = "") {
  std::ostringstream s;
  s.precision(9);
  s << "&grid mx=" << m.mx << " my=" << m.my << " mz=" << m.mz << " sx=" << m.sx << " sy=" << m.sy
    << " sz=" << m.sz << " /\n&mhd " << mhd << " /\n&io iread=1 " << io << " /\n&timestp " << timestp
    << " /\n&init /\n&init_model /\n";
  return s.str();
}

// Every regular file of `dir` with its bytes.
inline std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> r;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    r[entry.path().filename().string()] = s.str();
  }
  return r;
}

// The complex amplitude of mode (kx, ky, kz) (whole waves per box) of `field` minus its mean,
// sampled at the field's own positions: sum of f exp(-i k.x) * 2 / N.
struct Mode {
  double re = 0, im = 0;
  double amplitude() const { return std::hypot(re, im); }
  double phase() const { return std::atan2(im, re); }
};
inline Mode mode(const State& s, int var, int kx, int ky, int kz) {
  const Mesh& m = s.mesh;
  Mode r;
  for (int k = 0; k < m.mz; ++k)
    for (int j = 0; j < m.my; ++j)
      for (int i = 0; i < m.mx; ++i) {
        double x, y, z;
        position(var, i, j, k, x, y, z);
        const double th = 2 * pi * (kx * x / m.mx + ky * y / m.my + kz * z / m.mz);
        const double v = s.at(var, i, j, k);
        r.re += v * std::cos(th);
        r.im -= v * std::sin(th);
      }
  r.re *= 2.0 / double(m.points());
  r.im *= 2.0 / double(m.points());
  return r;
}

// Phase difference b - a wrapped into (-pi, pi].
inline double phase_diff(double a, double b) {
  double d = std::remainder(b - a, 2 * pi);
  return d;
}

}  // namespace physics_state
