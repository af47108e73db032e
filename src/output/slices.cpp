#include "output/slices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fileio.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"
#include "ops/stencil.hpp"

namespace slices {

namespace {

constexpr std::int64_t frame_head = 16;
constexpr int n_quantities = int(std::size(io_m::slice_names));
constexpr int babs = 8, divb = 9, uabs = 10, jx = 11, jy = 12, jz = 13;

struct Plane {
  int axis = 0;   // 0 x, 1 y, 2 z
  int index = 0;  // 1 .. m along the axis
  std::string file;
  int n1 = 0, n2 = 0;         // the whole plane
  int m1 = 0, m2 = 0;         // this process's part of it (0 when it holds none)
  int o1 = 0, o2 = 0;         // where that part starts
  int local = -1;             // the plane's index within this process's part
  std::string header;
  std::int64_t frame = 0;     // bytes of a frame
  std::int64_t next = 0;      // frames kept so far
  bool need_header = false;   // the file is to be (re)made from its header
  bool pending_truncate = false;
  std::vector<float> values;  // this process's part of the planes of one frame
};

std::vector<Plane> planes;
std::vector<int> quantities;  // indices into io_m::slice_names
float tnext = 0;
bool active = false;
std::vector<double> row_x;         // one row with ghost points: work storage of the derived quantities
std::vector<double> row_a, row_b;  // two derivatives of one row

void put32(std::string& h, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) h += char((v >> (8 * b)) & 0xffu);
}

std::string make_header(const Plane& p) {
  std::string h = "MHDSLICE";
  const std::size_t size = (40 + 8 * quantities.size() + 15) & ~std::size_t(15);
  put32(h, std::uint32_t(size));
  put32(h, std::uint32_t(p.frame));
  h += char("xyz"[p.axis]);
  h += std::string(3, '\0');
  put32(h, std::uint32_t(p.index));
  put32(h, std::uint32_t(grid_m::mx));
  put32(h, std::uint32_t(grid_m::my));
  put32(h, std::uint32_t(grid_m::mz));
  put32(h, std::uint32_t(quantities.size()));
  for (int q : quantities) {
    std::string name = io_m::slice_names[q];
    name.resize(8, '\0');
    h += name;
  }
  h.resize(size, '\0');
  return h;
}

[[noreturn]] void fail(const Plane& p, const std::string& what) { throw run_error(p.file + ": " + what); }

// `body` on the master; every process learns whether it threw, and all throw its message.
template <class Body>
void on_master(const Plane& p, Body&& body) {
  std::string failure;
  if (layer::master) {
    try {
      body();
    } catch (const run_error& e) {
      failure = e.what();
    }
  }
  if (!layer::all(failure.empty()))
    throw run_error(failure.empty() ? p.file + ": cannot be written on the master process" : failure);
}

void open_regular(fileio::Fd& f, const Plane& p, int mode) {
  f.fd = ::open(p.file.c_str(), mode | O_CLOEXEC | O_NONBLOCK, 0666);
  if (f.fd < 0) fail(p, "cannot open the slices: " + fileio::reason());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) fail(p, "cannot open the slices: " + fileio::reason());
  if (!S_ISREG(st.st_mode)) fail(p, "cannot write the slices: it is " + fileio::kind(st.st_mode) + ", not a regular file");
}

// On a restart: the frames up to time t stay; a file of other planes or fields stops the run.
void find_restart_frame(Plane& p, float t) {
  fileio::Fd f(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno != ENOENT) fail(p, "cannot read the slices to continue them: " + fileio::reason());
    p.need_header = true;
    return;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
    fail(p, "cannot read the slices to continue them: it is not a regular file");
  const std::int64_t size = std::int64_t(st.st_size), h = std::int64_t(p.header.size());
  std::string have(p.header.size(), '\0');
  if (size < h || !fileio::read_all(f.fd, have.data(), h, 0) || have != p.header)
    fail(p, "holds other slices than this run writes (its header differs: another mesh, plane or fields); move it "
            "away to start new ones");
  const std::int64_t n = (size - h) / p.frame;
  p.next = 0;
  for (std::int64_t q = 0; q < n; ++q) {
    unsigned char b[4];
    if (!fileio::read_all(f.fd, b, 4, h + q * p.frame)) fail(p, "cannot read the slices: " + fileio::reason());
    const float tq = std::bit_cast<float>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                          std::uint32_t(b[3]) << 24);
    if (!(tq <= t)) break;
    p.next = q + 1;
  }
  p.pending_truncate = true;
}

// Row (j, k) of f with g ghost points (at most 3) on either side into row_x, widened.
double* x_line(const Field& f, int j, int k, int g = 3) {
  double* x = row_x.data() + 3;
  const float* s = f.data() + f.index(0, j, k);
  for (int i = 0; i < f.mx(); ++i) x[i] = s[i];
  layer::x_ghosts(f, j, k, x, g);
  return x;
}

// The sixth-order derivative down along an axis of row (j, k) of f into d[0 .. mx), by the stencil
// core: the solver's ddxdn, ddydn, ddzdn (zero along an axis of one point).
template <Axis A>
void derivative_dn(const Field& f, int j, int k, double* d) {
  using namespace stagger_m;
  const Weights w = weights<A, Kind::deriv, 6>();
  if constexpr (A == Axis::x) {
    x_row<Dir::dn, Kind::deriv, 6>(f, j, k, row_x.data(), d, w);
  } else if constexpr (A == Axis::z) {
    z_row<Dir::dn, Kind::deriv, 6, double>(f, j, k, d, w);
  } else if (single_point<A>(f)) {
    single_point_row<Kind::deriv>(d, f.data() + f.index(0, j, k), std::size_t(f.mx()));
  } else {
    const float* l[6];
    for (int r = 0; r < 6; ++r) l[r] = layer::y_row(f, j + first_offset<Dir::dn, 6> + r, k);
    stencil_row<Kind::deriv, 6, double>(d, l, std::size_t(f.mx()), w);
  }
}

// Value n (along the row) of the quantity at row (j, k) of this process's part into out[0 .. mx).
void derived_row(int q, int j, int k, float* out) {
  using namespace grid_m;
  using namespace stagger_m;
  const int nx = bx.mx();
  if (q == uabs) {
    // The momenta averaged from the two faces of the cell, rounded to float32, as in the history.
    const double* x = x_line(px, j, k, 1);
    const std::size_t row = rho.index(0, j, k);
    const float *r = rho.data() + row, *py0 = py.data() + row, *pz0 = pz.data() + row;
    const float* py1 = layer::y_row(py, j + 1, k);
    const float* pz1 = layer::z_plane(pz, k + 1) + rho.index(0, j, 0);
    for (int i = 0; i < nx; ++i) {
      const double rr = r[i];
      const float pxc = float(0.5 * (x[i] + x[i + 1]));
      const float pyc = float(0.5 * (double(py0[i]) + double(py1[i])));
      const float pzc = float(0.5 * (double(pz0[i]) + double(pz1[i])));
      const double p2 = double(pxc) * double(pxc) + double(pyc) * double(pyc) + double(pzc) * double(pzc);
      out[i] = float(std::sqrt(p2 / (rr * rr)));
    }
    return;
  }
  if (q >= jx) {
    // j = curl B on the edges: jx = ddydn(bz) - ddzdn(by), and cyclically.
    double* a = row_a.data();
    double* b = row_b.data();
    if (q == jx) {
      derivative_dn<Axis::y>(bz, j, k, a);
      derivative_dn<Axis::z>(by, j, k, b);
    } else if (q == jy) {
      derivative_dn<Axis::z>(bx, j, k, a);
      derivative_dn<Axis::x>(bz, j, k, b);
    } else {
      derivative_dn<Axis::x>(by, j, k, a);
      derivative_dn<Axis::y>(bx, j, k, b);
    }
    for (int i = 0; i < nx; ++i) out[i] = float(a[i] - b[i]);
    return;
  }
  const double* x = x_line(bx, j, k);
  const float* y[6];
  const float* z[6];
  const std::size_t yrow = bx.index(0, j, 0);
  for (int r = 0; r < 6; ++r) {
    y[r] = layer::y_row(by, j - 2 + r, k);
    z[r] = layer::z_plane(bz, k - 2 + r) + yrow;
  }
  const bool y1 = single_point<Axis::y>(by), z1 = single_point<Axis::z>(bz);
  const Weights w = weights<Axis::x, Kind::interp, 6>();
  const Weights wx = weights<Axis::x, Kind::deriv, 6>(), wy = weights<Axis::y, Kind::deriv, 6>(),
                wz = weights<Axis::z, Kind::deriv, 6>();
  for (int i = 0; i < nx; ++i) {
    double vx[6], vy[6], vz[6];
    for (int r = 0; r < 6; ++r) {
      vx[r] = x[i - 2 + r];
      vy[r] = y[r][i];
      vz[r] = z[r][i];
    }
    if (q == babs) {
      // |B| of the centred field: xup(bx), yup(by), zup(bz); along an axis of one point a copy.
      const double cx = point6<Kind::interp>(w, vx);
      const double cy = y1 ? double(y[2][i]) : double(point6<Kind::interp>(w, vy));
      const double cz = z1 ? double(z[2][i]) : double(point6<Kind::interp>(w, vz));
      out[i] = float(std::sqrt(cx * cx + cy * cy + cz * cz));
    } else {
      // ddxup(bx) + ddyup(by) + ddzup(bz); along an axis of one point no derivative.
      const double dx = point6<Kind::deriv>(wx, vx);
      const double dy = y1 ? 0.0 : double(point6<Kind::deriv>(wy, vy));
      const double dz = z1 ? 0.0 : double(point6<Kind::deriv>(wz, vz));
      out[i] = float((dx + dy) + dz);
    }
  }
}

// This process's part of every plane of one frame, quantity by quantity.
void fill(Plane& p) {
  if (p.local < 0) return;
  const Field* fields[8] = {&grid_m::rho, &grid_m::px, &grid_m::py, &grid_m::pz,
                            &grid_m::e,   &grid_m::bx, &grid_m::by, &grid_m::bz};
  const int nx = grid_m::rho.mx(), ny = grid_m::rho.my(), nz = grid_m::rho.mz();
  const std::size_t per = std::size_t(p.m1) * std::size_t(p.m2);
  for (std::size_t f = 0; f < quantities.size(); ++f) {
    const int q = quantities[f];
    float* out = p.values.data() + f * per;
    float* tmp = p.values.data() + quantities.size() * per;
    // Each (j, k) row of the part that meets the plane.
    auto each_row = [&](auto&& take) {
      if (p.axis == 2) {
        for (int j = 0; j < ny; ++j) take(j, p.local, out + std::size_t(j) * std::size_t(nx), true);
      } else if (p.axis == 1) {
        for (int k = 0; k < nz; ++k) take(p.local, k, out + std::size_t(k) * std::size_t(nx), true);
      } else {
        for (int k = 0; k < nz; ++k)
          for (int j = 0; j < ny; ++j) take(j, k, out + std::size_t(k) * std::size_t(ny) + std::size_t(j), false);
      }
    };
    each_row([&](int j, int k, float* dst, bool whole_row) {
      const float* src;
      if (q < 8) {
        src = fields[q]->data() + fields[q]->index(0, j, k);
      } else {
        derived_row(q, j, k, tmp);
        src = tmp;
      }
      if (whole_row) std::memcpy(dst, src, sizeof(float) * std::size_t(nx));
      else *dst = src[p.local];
    });
  }
}

void write_frame(Plane& p) {
  using grid_m::t, grid_m::dt;
  const std::int64_t off = std::int64_t(p.header.size()) + p.next * p.frame;
  fileio::Fd f;
  on_master(p, [&] {
    const int mode = O_RDWR | (p.need_header ? O_CREAT : 0);
    open_regular(f, p, mode);
    if (p.need_header || p.pending_truncate) {
      if (::ftruncate(f.fd, off_t(p.need_header ? 0 : off)) != 0) fail(p, "cannot write the slices: " + fileio::reason());
    }
    if (p.need_header && !fileio::write_all(f.fd, p.header.data(), std::int64_t(p.header.size()), 0))
      fail(p, "cannot write the slices: " + fileio::reason());
  });
  fill(p);
  const bool written = layer::write_plane_parts(f.fd, p.file.c_str(), p.values.data(), int(quantities.size()), p.n1,
                                                p.n2, p.m1, p.m2, p.o1, p.o2, off + frame_head);
  const int err = errno;
  if (!layer::all(written)) {
    errno = err;
    throw run_error(p.file + ": cannot write the slices at t = " + std::to_string(t) + ": " + fileio::reason());
  }
  on_master(p, [&] {
    unsigned char head[frame_head] = {};
    const std::uint32_t tb = std::bit_cast<std::uint32_t>(t), db = std::bit_cast<std::uint32_t>(dt);
    for (int b = 0; b < 4; ++b) {
      head[b] = (unsigned char)(tb >> (8 * b));
      head[4 + b] = (unsigned char)(db >> (8 * b));
    }
    if (!fileio::write_all(f.fd, head, frame_head, off) || !f.close())
      fail(p, "cannot write the slices: " + fileio::reason());
  });
  p.need_header = p.pending_truncate = false;
  ++p.next;
}

// A frame of every plane, or of those that have no file yet.
void write_frames(bool new_files_only = false) {
  using namespace grid_m;
  auto asked = [](std::initializer_list<int> qs) {
    return std::any_of(quantities.begin(), quantities.end(),
                       [&](int q) { return std::find(qs.begin(), qs.end(), q) != qs.end(); });
  };
  if (asked({babs, divb, jx, jy, jz})) {
    // The current needs each component of B along both other axes.
    const bool current = asked({jx, jy, jz});
    const layer::Exchange all[] = {{&bx, Axis::x, 3}, {&by, Axis::y, 3}, {&bz, Axis::z, 3},
                                   {&bx, Axis::y, 3}, {&bx, Axis::z, 3}, {&by, Axis::x, 3},
                                   {&by, Axis::z, 3}, {&bz, Axis::x, 3}, {&bz, Axis::y, 3}};
    layer::exchange(all, current ? 9 : 3);
  }
  if (asked({uabs})) {
    const layer::Exchange list[] = {{&px, Axis::x, 1}, {&py, Axis::y, 1}, {&pz, Axis::z, 1}};
    layer::exchange(list, 3);
  }
  for (Plane& p : planes)
    if (!new_files_only || p.need_header) write_frame(p);
}

}  // namespace

void init_slices() {
  using namespace io_m;
  planes.clear();
  quantities.clear();
  active = false;
  if (!(tslice > 0)) return;
  for (const std::string& f : slice_fields)
    if (!f.empty())
      quantities.push_back(int(std::find(std::begin(slice_names), std::end(slice_names), f) - std::begin(slice_names)));
  if (quantities.empty())
    for (int q = 0; q < 8; ++q) quantities.push_back(q);
  const layer::Part& part = layer::part();
  const int global[3] = {grid_m::mx, grid_m::my, grid_m::mz};
  const int local[3] = {part.mx, part.my, part.mz}, origin[3] = {part.ox, part.oy, part.oz};
  const int* asked[3] = {xslice, yslice, zslice};
  for (int a = 0; a < 3; ++a)
    for (int q = 0; q < max_slice_planes; ++q) {
      const int n = asked[a][q];
      if (n == 0) continue;
      bool seen = false;
      for (const Plane& p : planes) seen = seen || (p.axis == a && p.index == n);
      if (seen) continue;
      Plane p;
      p.axis = a;
      p.index = n;
      static const char* const prefix[3] = {"slice_x", "slice_y", "slice_z"};
      p.file = prefix[a] + std::to_string(n) + ".dat";
      const int u = a == 0 ? 1 : 0, v = a == 2 ? 1 : 2;  // the in-plane axes
      p.n1 = global[u];
      p.n2 = global[v];
      const int l = n - 1 - origin[a];
      if (l >= 0 && l < local[a]) {
        p.local = l;
        p.m1 = local[u];
        p.m2 = local[v];
        p.o1 = origin[u];
        p.o2 = origin[v];
      }
      p.frame = frame_head + 4 * std::int64_t(quantities.size()) * p.n1 * p.n2;
      p.header = make_header(p);
      // The frame's part, and one row of a derived quantity after it.
      p.values.assign(quantities.size() * std::size_t(p.m1) * std::size_t(p.m2) + std::size_t(part.mx), 0.0f);
      planes.push_back(std::move(p));
    }
  if (planes.empty()) return;
  active = true;
  row_x.assign(std::size_t(part.mx) + 6, 0.0);
  row_a.assign(std::size_t(part.mx), 0.0);
  row_b.assign(std::size_t(part.mx), 0.0);
  tnext = next_multiple(grid_m::t, tslice);
  if (iread == 0) {
    for (Plane& p : planes) p.need_header = true;
    write_frames();
    return;
  }
  // Every process reads the files (a shared directory), so that all know where the frames go.
  std::string failure;
  try {
    for (Plane& p : planes) find_restart_frame(p, grid_m::t);
  } catch (const run_error& e) {
    failure = e.what();
  }
  if (!layer::all(failure.empty())) throw run_error(failure.empty() ? "slices: cannot be read" : failure);
  // A plane without a file yet (slices switched on at the restart) starts with the restart state.
  if (std::any_of(planes.begin(), planes.end(), [](const Plane& p) { return p.need_header; })) write_frames(true);
}

void record_step() {
  if (!active || !(grid_m::t >= tnext)) return;
  write_frames();
  tnext = io_m::next_multiple(grid_m::t, io_m::tslice);
}

void end_slices() {
  if (!active) return;
  for (Plane& p : planes) {
    if (!p.pending_truncate) continue;
    on_master(p, [&] {
      fileio::Fd f;
      open_regular(f, p, O_RDWR);
      if (::ftruncate(f.fd, off_t(std::int64_t(p.header.size()) + p.next * p.frame)) != 0 || !f.close())
        fail(p, "cannot cut the slices after the restart: " + fileio::reason());
    });
    p.pending_truncate = false;
  }
}

}  // namespace slices
