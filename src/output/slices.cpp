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
#include "output/records.hpp"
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
  std::int64_t frame = 0;     // bytes of a frame
  records::File rec;          // the file, its header and frames (records.hpp)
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

// On a restart: the frames up to time t stay; a file of other planes or fields stops the run.
void continue_slices(Plane& p, float t) {
  records::continue_at(
      p.rec, t, 4, "frame",
      [](const char* b, float& tq) {
        tq = std::bit_cast<float>(std::uint32_t((unsigned char)b[0]) | std::uint32_t((unsigned char)b[1]) << 8 |
                                  std::uint32_t((unsigned char)b[2]) << 16 | std::uint32_t((unsigned char)b[3]) << 24);
        return true;
      },
      "holds other slices than this run writes (its header differs: another mesh, plane or fields); move it away to "
      "start new ones");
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

// The t and dt of a frame, written after its planes: while they are written the frame holds t and dt
// not a number, so that a frame cut short never reads as one of the run.
void frame_head_bytes(unsigned char* head, float t, float dt) {
  const std::uint32_t tb = std::bit_cast<std::uint32_t>(t), db = std::bit_cast<std::uint32_t>(dt);
  for (int b = 0; b < 4; ++b) {
    head[b] = (unsigned char)(tb >> (8 * b));
    head[4 + b] = (unsigned char)(db >> (8 * b));
  }
  for (int b = 8; b < frame_head; ++b) head[b] = 0;
}

void write_frame(Plane& p) {
  using grid_m::t, grid_m::dt;
  const std::int64_t off = p.rec.offset(p.rec.next);
  fileio::Fd f;
  const std::string elsewhere = "cannot write the slices on the master process";
  records::on_master(p.rec.name, [&] {
    p.rec.open_next(f, "the slices");
    unsigned char head[frame_head];
    frame_head_bytes(head, NAN, NAN);
    if (!fileio::write_all(f.fd, head, frame_head, off))
      throw run_error(p.rec.name + ": cannot write the slices: " + fileio::reason());
  }, elsewhere);
  fill(p);
  const bool written = layer::write_plane_parts(f.fd, p.rec.name.c_str(), p.values.data(), int(quantities.size()),
                                                p.n1, p.n2, p.m1, p.m2, p.o1, p.o2, off + frame_head);
  const int err = errno;
  if (!layer::all(written)) {
    errno = err;
    throw run_error(p.rec.name + ": cannot write the slices at t = " + std::to_string(t) + ": " + fileio::reason());
  }
  records::on_master(p.rec.name, [&] {
    unsigned char head[frame_head];
    frame_head_bytes(head, t, dt);
    if (!fileio::write_all(f.fd, head, frame_head, off) || !f.close())
      throw run_error(p.rec.name + ": cannot write the slices: " + fileio::reason());
  }, elsewhere);
  p.rec.advance();
}

// A frame of every plane, or of those that have no file yet.
void write_frames(bool new_files_only = false) {
  for (Plane& p : planes)
    if (!new_files_only || p.rec.fresh) write_frame(p);
}

}  // namespace

void init_slices() {
  using namespace io_m;
  planes.clear();
  quantities.clear();
  active = false;
  if (!(tslice > 0)) return;
  // A field named twice is written once, where it was first named (as a plane named twice).
  for (const std::string& f : slice_fields)
    if (!f.empty()) {
      const int q = int(std::find(std::begin(slice_names), std::end(slice_names), f) - std::begin(slice_names));
      if (std::find(quantities.begin(), quantities.end(), q) == quantities.end()) quantities.push_back(q);
    }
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
      p.rec.name = prefix[a] + std::to_string(n) + ".dat";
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
      p.rec.header = make_header(p);
      p.rec.record = p.frame;
      // The frame's part.
      p.values.assign(quantities.size() * std::size_t(p.m1) * std::size_t(p.m2), 0.0f);
      planes.push_back(std::move(p));
    }
  if (planes.empty()) return;
  active = true;
  mhd_m::fused::fit(part.mx, part.my, part.mz);
  tnext = next_multiple(grid_m::t, tslice);
  if (iread == 0) {
    for (Plane& p : planes) p.rec.fresh = true;
    write_frames();
    return;
  }
  // Every process reads the files (a shared directory), so that all know where the frames go.
  for (Plane& p : planes) continue_slices(p, grid_m::t);
  // A plane without a file yet (slices switched on at the restart) starts with the restart state.
  if (std::any_of(planes.begin(), planes.end(), [](const Plane& p) { return p.rec.fresh; })) write_frames(true);
}

void record_step(int snapshot) {
  if (!active) return;
  if (grid_m::t >= tnext) {
    write_frames();
    tnext = io_m::next_multiple(grid_m::t, io_m::tslice);
  }
  // Every process wrote its part of the planes.
  if (snapshot != 0)
    for (const Plane& p : planes) records::sync(p.rec, true);
}

void end_slices() {
  if (!active) return;
  for (Plane& p : planes) records::end(p.rec, "the slices");
}

}  // namespace slices
