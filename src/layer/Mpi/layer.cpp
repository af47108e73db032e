// The process layer for many processes. The box is cut into equal parts over a grid of
// px x py x pz processes (rank = x + px (y + py z), x fastest); every field holds one part. The
// periodic closure is an exchange of the planes next to the part's faces with the two neighbours
// along an axis, kept in halo slots that the reads beyond the edges then find; along an axis of
// one process it stays the periodic wrap of the part itself. Reductions combine exact per-plane
// results over all processes, so that every grid of processes gives the bits of one process.
//
// MPI is called from the master thread only, outside OpenMP regions (MPI_THREAD_FUNNELED).
#include <fcntl.h>
#include <mpi.h>
#include <omp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "layer/layer.hpp"

namespace {

// The deepest reach of any stencil beyond the part's edges (the sixth-order operators).
constexpr int max_depth = 3;
// Fields whose halos along one axis are held at the same time (the operator terms of one formula
// at most, and a few more).
constexpr int slots = 8;
// A process that stops alone waits this long for the others to stop with it before it ends them.
constexpr double stop_wait_seconds = 5.0;

bool running = false;  // between MPI_Init_thread and MPI_Finalize
// The process that started this one when a launcher did (mpirun, its daemon, the batch system's
// step daemon), else 0.
pid_t launcher = 0;
MPI_Comm stop_comm = MPI_COMM_NULL;
bool failed_here = false;  // this process found a failure that layer::all reported to the others

layer::Part the_part;
int procs[3] = {1, 1, 1};  // processes along x, y, z
int global[3] = {0, 0, 0};  // extents of the whole box
int lower[3] = {0, 0, 0}, upper[3] = {0, 0, 0};  // ranks of the neighbours below and above

// The planes of one field beyond the part's lower and upper faces along one axis, `depth` deep:
//   x: per row (j, k), depth values: lo[(k my + j) depth + depth + i] for i = -depth .. -1;
//   y: per plane k, depth rows of mx: lo[(k depth + depth + j) mx + i] for j = -depth .. -1;
//   z: depth planes: lo[(depth + k) mx my + ...] for k = -depth .. -1;
// and hi likewise for the points mx, my or mz onwards.
// Along x and y, send_lo and send_hi hold our planes packed for the neighbours below and above.
// A halo belongs to a field, not to its storage: fields that take turns in one block of storage
// never find each other's planes.
struct Halo {
  const Field* key = nullptr;
  int depth = 0;
  std::vector<float> lo, hi, send_lo, send_hi;
};
std::array<std::array<Halo, slots>, 3> halos;
int next_slot[3] = {0, 0, 0};

inline int wrap(int n, int m) {
  const int r = n % m;
  return r < 0 ? r + m : r;
}

int axis_index(Axis a) { return a == Axis::x ? 0 : a == Axis::y ? 1 : 2; }

std::size_t cross_section(int a) {
  const std::size_t mx = std::size_t(the_part.mx), my = std::size_t(the_part.my), mz = std::size_t(the_part.mz);
  return a == 0 ? my * mz : a == 1 ? mx * mz : mx * my;
}

bool is_part(const Field& f) {
  return f.mx() == the_part.mx && f.my() == the_part.my && f.mz() == the_part.mz;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::fflush(stderr);
  if (running) MPI_Abort(MPI_COMM_WORLD, 1);
  std::abort();
}

const Halo& halo_of(const Field& f, int a) {
  for (const Halo& h : halos[a])
    if (h.key == &f) return h;
  broken("a field is read beyond its part without an exchange");
}

template <class T>
void ghosts_of_row(const Field& f, int j, int k, T* s, int g) {
  const int mx = f.mx();
  const Halo& h = halo_of(f, 0);
  if (g > h.depth) broken("a row is read deeper than its exchange");
  const std::size_t row = (std::size_t(k) * std::size_t(f.my()) + std::size_t(j)) * std::size_t(h.depth);
  for (int q = 1; q <= g; ++q) {
    s[-q] = h.lo[row + std::size_t(h.depth - q)];
    s[mx - 1 + q] = h.hi[row + std::size_t(q - 1)];
  }
}

std::string num(long long v) { return std::to_string(v); }

// The grid of processes for a box of n[0] x n[1] x n[2] points on `size` processes, where asked[a]
// is the count along axis a from group grid (0: free). Of the grids that divide every extent into
// parts of at least max_depth points along each divided axis, the one that exchanges the fewest
// points per field; x planes (strided) count double; among equals, z is divided first, then y.
void choose_grid(const int n[3], const int asked[3], int size, int p[3]) {
  static const char* const count_name[3] = {"mpi_mx", "mpi_my", "mpi_mz"};
  static const char* const extent_name[3] = {"mx", "my", "mz"};
  static const char* const axis_name[3] = {"x", "y", "z"};
  const std::string group = "input.txt: group &grid: ";
  for (int a = 0; a < 3; ++a)
    if (asked[a] < 0)
      throw run_error(group + count_name[a] + " = " + num(asked[a]) +
                      " is not a number of processes (0 lets the run choose)");
  const bool all_given = asked[0] > 0 && asked[1] > 0 && asked[2] > 0;
  if (all_given) {
    const long long product = 1LL * asked[0] * asked[1] * asked[2];
    if (product != size)
      throw run_error(group + "mpi_mx*mpi_my*mpi_mz = " + num(asked[0]) + "*" + num(asked[1]) + "*" + num(asked[2]) +
                      " = " + num(product) + " processes, but the run has " + num(size));
    for (int a = 0; a < 3; ++a)
      if (n[a] % asked[a] != 0)
        throw run_error(group + extent_name[a] + " = " + num(n[a]) + " is not divisible by " + count_name[a] + " = " +
                        num(asked[a]));
    for (int a = 0; a < 3; ++a)
      if (asked[a] > 1 && n[a] / asked[a] < max_depth)
        throw run_error(group + extent_name[a] + "/" + count_name[a] + " = " + num(n[a]) + "/" + num(asked[a]) +
                        " gives parts of " + num(n[a] / asked[a]) + " points along " + axis_name[a] +
                        ", thinner than the " + num(max_depth) + " points that the sixth-order operators reach");
    for (int a = 0; a < 3; ++a) p[a] = asked[a];
    return;
  }
  long long fixed = 1;
  for (int a = 0; a < 3; ++a)
    if (asked[a] > 0) fixed *= asked[a];
  if (size % fixed != 0)
    throw run_error(group + "mpi_mx*mpi_my*mpi_mz (0 counted as free) = " + num(asked[0]) + "*" + num(asked[1]) +
                    "*" + num(asked[2]) + " cannot be completed to the " + num(size) + " processes of the run");
  double best = -1;
  // The first of equal costs wins: the most processes along z, then along y.
  for (int pz = size; pz >= 1; --pz) {
    if (size % pz || (asked[2] && pz != asked[2])) continue;
    for (int py = size / pz; py >= 1; --py) {
      if ((size / pz) % py || (asked[1] && py != asked[1])) continue;
      const int px = size / pz / py;
      if (asked[0] && px != asked[0]) continue;
      const int c[3] = {px, py, pz};
      bool ok = true;
      for (int a = 0; a < 3; ++a)
        ok = ok && n[a] % c[a] == 0 && (c[a] == 1 || n[a] / c[a] >= max_depth);
      if (!ok) continue;
      const double l[3] = {double(n[0] / px), double(n[1] / py), double(n[2] / pz)};
      const double cost = (px > 1 ? 2 * l[1] * l[2] : 0) + (py > 1 ? l[0] * l[2] : 0) + (pz > 1 ? l[0] * l[1] : 0);
      if (best < 0 || cost < best) {
        best = cost;
        for (int a = 0; a < 3; ++a) p[a] = c[a];
      }
    }
  }
  if (best < 0)
    throw run_error(group + "no grid of " + num(size) + " processes with mpi_mx = " + num(asked[0]) +
                    ", mpi_my = " + num(asked[1]) + ", mpi_mz = " + num(asked[2]) + " divides the " + num(n[0]) +
                    " x " + num(n[1]) + " x " + num(n[2]) + " mesh (mx, my, mz) into equal parts of at least " +
                    num(max_depth) + " points along each divided axis");
}

// The order-free extrema as reductions over processes (commutative: exact::above and exact::below
// order every value that is not a number, and a process's result never is one).
void max_op(void* in, void* inout, int* len, MPI_Datatype*) {
  const float* a = static_cast<const float*>(in);
  float* r = static_cast<float*>(inout);
  for (int i = 0; i < *len; ++i)
    if (exact::above(a[i], r[i])) r[i] = a[i];
}
void min_op(void* in, void* inout, int* len, MPI_Datatype*) {
  const float* a = static_cast<const float*>(in);
  float* r = static_cast<float*>(inout);
  for (int i = 0; i < *len; ++i)
    if (exact::below(a[i], r[i])) r[i] = a[i];
}
MPI_Op max_reduction = MPI_OP_NULL, min_reduction = MPI_OP_NULL;

template <class Extremum>
float combine(const float* partial, int planes, float start, Extremum extremum, MPI_Op op) {
  const float r = extremum(partial, std::size_t(planes > 0 ? planes : 0), start);
  float all = r;
  MPI_Allreduce(&r, &all, 1, MPI_FLOAT, op, MPI_COMM_WORLD);
  return all;
}

exact::Sum all_sum(exact::Sum s) {
  exact::Sum total;
  MPI_Allreduce(s.w, total.w, exact::Sum::words, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

// errno for an MPI error code, so that the caller words every file failure alike.
int errno_of(int code) {
  int cls = MPI_ERR_OTHER;
  MPI_Error_class(code, &cls);
  switch (cls) {
    case MPI_ERR_NO_SPACE: return ENOSPC;
    case MPI_ERR_ACCESS: return EACCES;
    case MPI_ERR_NO_SUCH_FILE: return ENOENT;
    case MPI_ERR_QUOTA: return EDQUOT;
    case MPI_ERR_READ_ONLY: return EROFS;
    case MPI_ERR_FILE_EXISTS: return EEXIST;
    case MPI_ERR_BAD_FILE: return EINVAL;
    default: return EIO;
  }
}

// This process's part of one record, moved by all processes together: the file is opened by all
// of them, each sees it through a view of its part of the whole box (rows of mx points at their
// places), and the collective transfer lets the library merge the pieces into large requests.
bool transfer_part(const char* name, float* data, std::int64_t offset, bool write) {
  MPI_File fh;
  int rc = MPI_File_open(MPI_COMM_WORLD, name, write ? MPI_MODE_WRONLY : MPI_MODE_RDONLY, MPI_INFO_NULL, &fh);
  if (rc != MPI_SUCCESS) {
    errno = errno_of(rc);
    return false;
  }
  const int sizes[3] = {global[2], global[1], global[0]};
  const int sub[3] = {the_part.mz, the_part.my, the_part.mx};
  const int starts[3] = {the_part.oz, the_part.oy, the_part.ox};
  MPI_Datatype view, row;
  MPI_Type_create_subarray(3, sizes, sub, starts, MPI_ORDER_C, MPI_FLOAT, &view);
  MPI_Type_commit(&view);
  MPI_Type_contiguous(the_part.mx, MPI_FLOAT, &row);
  MPI_Type_commit(&row);
  const int rows = the_part.my * the_part.mz;
  rc = MPI_File_set_view(fh, MPI_Offset(offset), MPI_FLOAT, view, "native", MPI_INFO_NULL);
  MPI_Status st;
  int moved = rows;
  if (rc == MPI_SUCCESS) {
    rc = write ? MPI_File_write_all(fh, data, rows, row, &st) : MPI_File_read_all(fh, data, rows, row, &st);
    if (rc == MPI_SUCCESS) MPI_Get_count(&st, row, &moved);
  }
  const int rc_close = MPI_File_close(&fh);
  MPI_Type_free(&row);
  MPI_Type_free(&view);
  if (rc == MPI_SUCCESS) rc = rc_close;
  if (rc != MPI_SUCCESS) {
    errno = errno_of(rc);
    return false;
  }
  if (moved != rows) {
    errno = write ? EIO : 0;
    return false;
  }
  return true;
}

// A process that OpenMPI's launcher started (mpirun here, its daemon orted on another host) ends
// with that launcher. After kill -9 of one process the launcher ends the job; a process left
// waiting in a collective for the lost one would otherwise outlive it by seconds, the master still
// holding the lock of the run directory, so that a restart started at once is refused. Only for
// these launchers, which start their processes from their main thread (the signal comes when the
// thread that started the process ends, not the process).
bool launcher_is_mpirun = false;  // mpirun itself, whose standard output is the run's
void end_with_launcher() {
  std::ifstream in("/proc/" + std::to_string(launcher) + "/comm");
  std::string name;
  std::getline(in, name);
  for (const char* l : {"mpirun", "mpiexec", "orterun", "prterun", "orted", "prted", "prte"})
    if (name == l) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      launcher_is_mpirun = name[0] != 'o' && name != "prted" && name != "prte";
      return;
    }
}

}  // namespace

namespace layer {

void init_mpi() {
  int provided = 0;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS)
    throw run_error("init_mpi: MPI cannot be started");
  running = true;
  for (const char* v : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"})
    if (std::getenv(v)) launcher = ::getppid();
  if (launcher != 0) end_with_launcher();
  MPI_Comm_size(MPI_COMM_WORLD, &layer::mpi_size);
  MPI_Comm_rank(MPI_COMM_WORLD, &layer::mpi_rank);
  layer::master = layer::mpi_rank == 0;
  MPI_Comm_dup(MPI_COMM_WORLD, &stop_comm);
  MPI_Op_create(max_op, 1, &max_reduction);
  MPI_Op_create(min_op, 1, &min_reduction);
  if (provided < MPI_THREAD_FUNNELED) throw run_error("init_mpi: the MPI library does not support threads");
}

void end_mpi() {
  if (!running) return;
  MPI_Op_free(&max_reduction);
  MPI_Op_free(&min_reduction);
  MPI_Comm_free(&stop_comm);
  MPI_Finalize();
  running = false;
}

void init_mpi_grid(int mx, int my, int mz, int mpi_mx, int mpi_my, int mpi_mz) {
  const int n[3] = {mx, my, mz}, asked[3] = {mpi_mx, mpi_my, mpi_mz};
  choose_grid(n, asked, layer::mpi_size, procs);
  const int r = layer::mpi_rank;
  const int pos[3] = {r % procs[0], (r / procs[0]) % procs[1], r / (procs[0] * procs[1])};
  layer::mpi_x = pos[0];
  layer::mpi_y = pos[1];
  layer::mpi_z = pos[2];
  for (int a = 0; a < 3; ++a) {
    global[a] = n[a];
    int lo[3] = {pos[0], pos[1], pos[2]}, hi[3] = {pos[0], pos[1], pos[2]};
    lo[a] = wrap(pos[a] - 1, procs[a]);
    hi[a] = wrap(pos[a] + 1, procs[a]);
    lower[a] = lo[0] + procs[0] * (lo[1] + procs[1] * lo[2]);
    upper[a] = hi[0] + procs[0] * (hi[1] + procs[1] * hi[2]);
  }
  const int lm[3] = {mx / procs[0], my / procs[1], mz / procs[2]};
  the_part = {lm[0], lm[1], lm[2], pos[0] * lm[0], pos[1] * lm[1], pos[2] * lm[2]};
  whole_rows = procs[0] == 1;
  // The halo storage, once for the run.
  try {
    for (int a = 0; a < 3; ++a) {
      if (procs[a] == 1) continue;
      const std::size_t n_halo = std::size_t(max_depth) * cross_section(a);
      for (Halo& h : halos[a]) {
        h.key = nullptr;
        h.lo.assign(n_halo, 0.0f);
        h.hi.assign(n_halo, 0.0f);
        if (a != 2) {
          h.send_lo.assign(n_halo, 0.0f);
          h.send_hi.assign(n_halo, 0.0f);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    throw run_error("out of memory: cannot allocate the planes exchanged with the neighbouring processes");
  }
}

float fsum(float s) {
  exact::Bins b;
  b.add(s);
  exact::Sum one;
  one.add(b);
  // Rounded once, to float32.
  return float(all_sum(one).value(24));
}

const Part& part() { return the_part; }

int global_extent(const Field& f, Axis a) {
  const int i = axis_index(a);
  if (is_part(f)) return global[i];
  return i == 0 ? f.mx() : i == 1 ? f.my() : f.mz();
}

void exchange(const Field& f, Axis axis, int depth) {
  const Exchange one{&f, axis, depth};
  exchange(&one, 1);
}

void exchange(const Exchange* list, int n) {
  if (omp_in_parallel()) broken("an exchange inside a parallel region");
  // Four requests per field and axis: the planes from the neighbours below and above, and ours to
  // them.
  MPI_Request req[4 * 3 * slots];
  int nreq = 0, per_axis[3] = {0, 0, 0};
  bool taken[3][slots] = {};
  for (int e = 0; e < n; ++e) {
    const Field& f = *list[e].f;
    const int a = axis_index(list[e].axis);
    if (procs[a] == 1 || f.size() == 0) continue;
    int depth = list[e].depth;
    bool seen = false;
    for (int q = 0; q < n; ++q)
      if (list[q].f == &f && list[q].axis == list[e].axis) {
        if (q < e) seen = true;
        depth = std::max(depth, list[q].depth);
      }
    if (seen) continue;
    if (!is_part(f)) broken("a field of another shape than the part is exchanged");
    if (depth < 1 || depth > max_depth) broken("an exchange deeper than the halo storage");
    if (++per_axis[a] > slots) broken("more fields in one exchange than halo slots");
    // The slot that already holds this field's halo, or the next one in turn that no other field
    // of this exchange holds.
    Halo* h = nullptr;
    for (Halo& s : halos[a])
      if (s.key == &f) h = &s;
    if (!h) {
      while (taken[a][next_slot[a]]) next_slot[a] = (next_slot[a] + 1) % slots;
      h = &halos[a][std::size_t(next_slot[a])];
      next_slot[a] = (next_slot[a] + 1) % slots;
    }
    taken[a][h - halos[a].data()] = true;
    h->key = &f;
    h->depth = depth;

    const int mx = f.mx(), my = f.my(), mz = f.mz();
    const std::size_t count = std::size_t(depth) * cross_section(a), plane = f.plane();
    const float* d = f.data();
    const float* below;  // the planes next to the lower face, for the neighbour below
    const float* above;  // those next to the upper face, for the neighbour above
    if (a == 2) {
      below = d;
      above = d + std::size_t(mz - depth) * plane;
    } else {
      float* sl = h->send_lo.data();
      float* sh = h->send_hi.data();
      // Copied by a team only when the planes are large.
      const int team = count > 65536 ? omp_get_max_threads() : 1;
      if (a == 1) {
        const std::size_t block = std::size_t(depth) * std::size_t(mx);
        team_for(team, mz, [&](int k) {
          const float* p = d + std::size_t(k) * plane;
          std::memcpy(sl + std::size_t(k) * block, p, sizeof(float) * block);
          std::memcpy(sh + std::size_t(k) * block, p + std::size_t(my - depth) * std::size_t(mx),
                      sizeof(float) * block);
        });
      } else {
        const std::ptrdiff_t rows = std::ptrdiff_t(my) * mz;
        team_for(team, rows, [&](std::ptrdiff_t r) {
          const float* p = d + r * mx;
          for (int q = 0; q < depth; ++q) {
            sl[r * depth + q] = p[q];
            sh[r * depth + q] = p[mx - depth + q];
          }
        });
      }
      below = sl;
      above = sh;
    }
    // Tags tell the planes that travel up from those that travel down (the two neighbours are one
    // process when there are two along the axis) and the fields of one exchange apart; messages
    // between two processes with one tag arrive in the order they were sent.
    const int up = 2 * (slots * a + per_axis[a]), down = up + 1, c = int(count);
    MPI_Irecv(h->lo.data(), c, MPI_FLOAT, lower[a], up, MPI_COMM_WORLD, &req[nreq++]);
    MPI_Irecv(h->hi.data(), c, MPI_FLOAT, upper[a], down, MPI_COMM_WORLD, &req[nreq++]);
    MPI_Isend(below, c, MPI_FLOAT, lower[a], down, MPI_COMM_WORLD, &req[nreq++]);
    MPI_Isend(above, c, MPI_FLOAT, upper[a], up, MPI_COMM_WORLD, &req[nreq++]);
  }
  if (nreq > 0) MPI_Waitall(nreq, req, MPI_STATUSES_IGNORE);
}

void x_ghosts_beyond(const Field& f, int j, int k, double* s, int g) { ghosts_of_row(f, j, k, s, g); }
void x_ghosts_beyond(const Field& f, int j, int k, float* s, int g) { ghosts_of_row(f, j, k, s, g); }

const float* y_row_beyond(const Field& f, int j, int k) {
  const int my = f.my();
  if (procs[1] == 1) return f.data() + f.index(0, wrap(j, my), k);
  const Halo& h = halo_of(f, 1);
  const int jj = j < 0 ? j + h.depth : j - my;
  if (jj < 0 || jj >= h.depth) broken("a row is read deeper than its exchange");
  const std::vector<float>& side = j < 0 ? h.lo : h.hi;
  return side.data() + (std::size_t(k) * std::size_t(h.depth) + std::size_t(jj)) * std::size_t(f.mx());
}

const float* z_plane_beyond(const Field& f, int k) {
  const int mz = f.mz();
  if (procs[2] == 1) return f.data() + std::size_t(wrap(k, mz)) * f.plane();
  const Halo& h = halo_of(f, 2);
  const int kk = k < 0 ? k + h.depth : k - mz;
  if (kk < 0 || kk >= h.depth) broken("a plane is read deeper than its exchange");
  const std::vector<float>& side = k < 0 ? h.lo : h.hi;
  return side.data() + std::size_t(kk) * f.plane();
}

float max_of_planes(const float* partial, int planes, float start) {
  return combine(partial, planes, start, exact::max_of, max_reduction);
}

float min_of_planes(const float* partial, int planes, float start) {
  return combine(partial, planes, start, exact::min_of, min_reduction);
}

double sum_of_planes(const exact::Sum* partial, int planes) {
  exact::Sum total;
  for (int k = 0; k < planes; ++k) total.add(partial[k]);
  return all_sum(total).value();
}

void ordered_output(const std::string& text) {
  const int size = layer::mpi_size;
  const int len = int(text.size());
  std::vector<int> lens(static_cast<std::size_t>(size)), at(static_cast<std::size_t>(size));
  MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::string all;
  if (layer::master) {
    int total = 0;
    for (int r = 0; r < size; ++r) {
      at[std::size_t(r)] = total;
      total += lens[std::size_t(r)];
    }
    all.resize(std::size_t(total));
  }
  MPI_Gatherv(text.data(), len, MPI_CHAR, all.data(), lens.data(), at.data(), MPI_CHAR, 0, MPI_COMM_WORLD);
  if (layer::master) std::cout << all << std::flush;
}

bool write_part(int, const char* name, const Field& f, std::int64_t offset) {
  return transfer_part(name, const_cast<float*>(f.data()), offset, true);
}

bool write_plane_parts(int, const char* name, const float* values, int count, int n1, int n2, int m1, int m2,
                       int o1, int o2, std::int64_t offset) {
  MPI_File fh;
  int rc = MPI_File_open(MPI_COMM_WORLD, name, MPI_MODE_WRONLY, MPI_INFO_NULL, &fh);
  if (rc != MPI_SUCCESS) {
    errno = errno_of(rc);
    return false;
  }
  const bool holds = m1 > 0 && m2 > 0 && count > 0;
  MPI_Datatype view = MPI_FLOAT;
  if (holds) {
    const int sizes[3] = {count, n2, n1}, sub[3] = {count, m2, m1}, starts[3] = {0, o2, o1};
    MPI_Type_create_subarray(3, sizes, sub, starts, MPI_ORDER_C, MPI_FLOAT, &view);
    MPI_Type_commit(&view);
  }
  rc = MPI_File_set_view(fh, MPI_Offset(offset), MPI_FLOAT, view, "native", MPI_INFO_NULL);
  const int n = holds ? count * m1 * m2 : 0;
  MPI_Status st;
  int moved = n;
  if (rc == MPI_SUCCESS) {
    rc = MPI_File_write_all(fh, values, n, MPI_FLOAT, &st);
    if (rc == MPI_SUCCESS) MPI_Get_count(&st, MPI_FLOAT, &moved);
  }
  const int rc_close = MPI_File_close(&fh);
  if (holds) MPI_Type_free(&view);
  if (rc == MPI_SUCCESS) rc = rc_close;
  if (rc != MPI_SUCCESS) {
    errno = errno_of(rc);
    return false;
  }
  if (moved != n) {
    errno = EIO;
    return false;
  }
  return true;
}

bool read_part(int, const char* name, Field& f, std::int64_t offset) {
  return transfer_part(name, f.data(), offset, false);
}

// Each process puts its own writes on disk with a plain fdatasync of the file: the collective
// MPI_File_sync deadlocks in the MPI-IO layer when it fails on some processes only (a file-size
// limit), the others waiting for them in the barrier of MPI_File_close.
bool sync_file(int, const char* name) {
  const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

int largest(int v) {
  int r = v;
  MPI_Allreduce(&v, &r, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return r;
}

std::string launcher_gone() {
  if (launcher == 0 || ::getppid() == launcher) return "";
  return "the launcher of process " + std::to_string(layer::mpi_rank) + " (process " + std::to_string(launcher) +
         ", mpirun or its daemon) has ended; the run stops";
}

std::string launcher_output() {
  if (!launcher_is_mpirun) return "";
  const std::string fd = "/proc/" + std::to_string(launcher) + "/fd/1";
  struct stat st;
  if (::stat(fd.c_str(), &st) != 0) return errno == ENOENT ? "mpirun's standard output is closed" : "";
  // A closed standard output of mpirun is taken over by the next file it opens (a pipe, for
  // reading): what matters is whether the descriptor is open for writing.
  std::ifstream info("/proc/" + std::to_string(launcher) + "/fdinfo/1");
  std::string key;
  unsigned long flags = 0;
  while (info >> key)
    if (key == "flags:" && (info >> std::oct >> flags)) break;
  if ((flags & O_ACCMODE) == O_RDONLY) return "mpirun's standard output is closed";
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 7)) return "mpirun's standard output is /dev/full";
  struct statvfs v;
  if (S_ISREG(st.st_mode) && ::statvfs(fd.c_str(), &v) == 0 && (::geteuid() == 0 ? v.f_bfree : v.f_bavail) == 0)
    return "mpirun's standard output is on a full disk";
  return "";
}

bool all(bool ok) {
  if (!ok) failed_here = true;
  int mine = ok ? 1 : 0, every = 0;
  MPI_Allreduce(&mine, &every, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
  return every != 0;
}

// Every process that stops comes here. When all of them do (a failure that every process sees, or
// one that layer::all has made known), one line is written, by the lowest process that found the
// failure itself (or the master), and they end together. A process that stops alone writes its
// line and ends the others.
int stop(const std::string& message) {
  // A failure before the layer was started (the parameter file) is seen by every process alike.
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!running && !finalized) {
    try {
      init_mpi();
    } catch (const run_error&) {
      std::fprintf(stderr, "%s\n", message.c_str());
      return 1;
    }
  }
  if (!running) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  MPI_Request req;
  MPI_Ibarrier(stop_comm, &req);
  int done = 0;
  const double t0 = MPI_Wtime();
  while (!done && MPI_Wtime() - t0 < stop_wait_seconds) MPI_Test(&req, &done, MPI_STATUS_IGNORE);
  if (!done) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
    return 1;
  }
  const int mine = failed_here ? layer::mpi_rank : layer::mpi_size;
  int first = 0;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, stop_comm);
  if (first == layer::mpi_size) first = 0;
  if (layer::mpi_rank == first) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
  end_mpi();
  return 1;
}

}  // namespace layer
