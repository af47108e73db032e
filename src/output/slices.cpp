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
#include "rhs/diagnostics.hpp"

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

// Derived quantity q (babs ... jz) of this process's part of plane p into `out`, in the layout of
// the frame. Every process calls it (the evaluator's exchanges are collective); one that holds
// nothing of the plane reduces an empty box.
void derived(const Plane& p, int q, float* out) {
  using namespace grid_m;
  using namespace diagnostics;
  const int nx = rho.mx(), ny = rho.my();
  Box box;
  if (p.local < 0) {
    box.j1 = 0;
  } else if (p.axis == 2) {
    box.k0 = p.local;
    box.k1 = p.local + 1;
  } else if (p.axis == 1) {
    box.j0 = p.local;
    box.j1 = p.local + 1;
  }
  // The quantity of each row that meets the plane as value(in, i), point i of the row of terms
  // `in`: the whole row for a z or y plane, point `local` of every row for an x plane.
  auto rows_of = [&](auto value) {
    return [&, value](int k, auto& rows) {
      for (int j = rows.j0; j < rows.j1; ++j) {
        const auto in = rows(j);
        if (p.axis == 0) {
          out[std::size_t(k) * std::size_t(ny) + std::size_t(j)] = value(in, p.local);
          continue;
        }
        float* row = out + std::size_t(p.axis == 2 ? j : k) * std::size_t(nx);
        for (int i = 0; i < nx; ++i) row[i] = value(in, i);
      }
    };
  };
  // j = curl B on the edges: jx = ddydn(bz) - ddzdn(by), and cyclically.
  auto difference = rows_of([](const auto& in, int i) {
    return float(double(std::get<0>(in)[i]) - double(std::get<1>(in)[i]));
  });
  switch (q) {
    case uabs:
      // The momenta averaged from the two faces of the cell, as in the history.
      reduce("slices: uabs", rows_of([](const auto& in, int i) {
               const auto& [r, x, y, z] = in;
               const double p2 = square(double(x[i]), double(y[i]), double(z[i]));
               return float(std::sqrt(speed_square(p2, double(r[i]))));
             }),
             std::tuple_cat(std::tuple{at(rho)}, face_mean_momentum()), box);
      break;
    case babs:
      reduce("slices: babs", rows_of([](const auto& in, int i) {
               const auto& [x, y, z] = in;
               return float(magnitude(double(x[i]), double(y[i]), double(z[i])));
             }),
             centred_field(), box);
      break;
    case divb:
      reduce("slices: divb", rows_of([](const auto& in, int i) {
               const auto& [x, y, z] = in;
               return divergence(double(x[i]), double(y[i]), double(z[i]));
             }),
             field_derivatives(), box);
      break;
    case jx:
      reduce("slices: jx", difference, std::tuple{op::ddydn(bz), op::ddzdn(by)}, box);
      break;
    case jy:
      reduce("slices: jy", difference, std::tuple{op::ddzdn(bx), op::ddxdn(bz)}, box);
      break;
    default:
      reduce("slices: jz", difference, std::tuple{op::ddxdn(by), op::ddydn(bx)}, box);
      break;
  }
}

// This process's part of every plane of one frame, quantity by quantity.
void fill(Plane& p) {
  const Field* fields[8] = {&grid_m::rho, &grid_m::px, &grid_m::py, &grid_m::pz,
                            &grid_m::e,   &grid_m::bx, &grid_m::by, &grid_m::bz};
  const int nx = grid_m::rho.mx(), ny = grid_m::rho.my(), nz = grid_m::rho.mz();
  const std::size_t per = std::size_t(p.m1) * std::size_t(p.m2);
  for (std::size_t f = 0; f < quantities.size(); ++f) {
    const int q = quantities[f];
    float* out = p.values.data() + f * per;
    if (q >= 8) {
      derived(p, q, out);
      continue;
    }
    if (p.local < 0) continue;
    const Field& src = *fields[q];
    if (p.axis == 2) {
      for (int j = 0; j < ny; ++j)
        std::memcpy(out + std::size_t(j) * std::size_t(nx), src.data() + src.index(0, j, p.local), sizeof(float) * std::size_t(nx));
    } else if (p.axis == 1) {
      for (int k = 0; k < nz; ++k)
        std::memcpy(out + std::size_t(k) * std::size_t(nx), src.data() + src.index(0, p.local, k), sizeof(float) * std::size_t(nx));
    } else {
      for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j) out[std::size_t(k) * std::size_t(ny) + std::size_t(j)] = src.at(p.local, j, k);
    }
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
      // The frame's part.
      p.values.assign(quantities.size() * std::size_t(p.m1) * std::size_t(p.m2), 0.0f);
      planes.push_back(std::move(p));
    }
  if (planes.empty()) return;
  active = true;
  mhd_m::fused::fit(part.mx, part.my);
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
