#include "output/history.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "arith/exact_sum.hpp"
#include "base/fileio.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"
#include "rhs/mhd.hpp"
#include "ops/stencil.hpp"

namespace history {

namespace {

constexpr const char* file = "history.txt";

// Column widths: float32 values with 9 significant digits, doubles with 17 (both read back to the
// same bits), the step count as an integer.
enum class Col { f32, f64, integer };
constexpr Col kinds[] = {Col::f32, Col::integer, Col::f32, Col::f64, Col::f64, Col::f64, Col::f64, Col::f64, Col::f64,
                         Col::f64, Col::f64, Col::f64, Col::f64, Col::f32, Col::f32, Col::f32, Col::f32};
constexpr int ncol = int(std::size(columns));
static_assert(std::size(kinds) == std::size(columns));
constexpr int width(Col c) { return c == Col::f32 ? 16 : c == Col::f64 ? 25 : 12; }
constexpr int row_length() {
  int n = 1;  // the line end
  for (Col c : kinds) n += width(c);
  return n;
}
constexpr std::int64_t L = row_length();

bool active = false;
long long it0 = 0;             // steps before the start of this run (on a restart)
int last_iwrite = 0;           // io_m::iwrite after the previous step
float thnext = 0;              // the next multiple of thist that makes a row due
std::int64_t next_off = 0;     // where the next row goes
bool pending_truncate = false;  // rows of an earlier run beyond next_off are still in the file
long long last_row = -1;        // the step of the last row written

// The partial results of each z plane, and each thread's rows with ghost points.
struct Planes {
  std::vector<exact::Sum> rho, px, py, pz, e, ekin, u2, b2;
  std::vector<float> bmax, divbmax, mach, alfven;
} planes;
std::vector<float> rows;
std::size_t row_stride = 0;
int row_threads = 0;

void pad(std::string& out, const char* s, std::size_t n, int w) {
  for (int q = int(n); q < w; ++q) out += ' ';
  out.append(s, n);
}

void put_f32(std::string& out, float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 8);
  pad(out, buf, std::size_t(r.ptr - buf), width(Col::f32));
}
void put_f64(std::string& out, double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
  pad(out, buf, std::size_t(r.ptr - buf), width(Col::f64));
}
void put_int(std::string& out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  pad(out, buf, std::size_t(r.ptr - buf), width(Col::integer));
}

[[noreturn]] void fail(const std::string& what) { throw run_error(std::string(file) + ": " + what); }

// Opens the file for writing on the master, creating it; only a regular file is taken.
void open_for_writing(fileio::Fd& f) {
  f.fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (f.fd < 0) fail("cannot create or open the history: " + fileio::reason());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) fail("cannot open the history: " + fileio::reason());
  if (!S_ISREG(st.st_mode)) fail("cannot write the history: it is " + fileio::kind(st.st_mode) + ", not a regular file");
}

// Writes `text` at `off` and cuts the file after it when asked, on the master; every process
// learns whether that worked.
// The message is formed only on a failure, so that a row costs no allocation.
void write_at(const std::string& text, std::int64_t off, bool cut, long long step) {
  std::string failure;
  auto what = [step] { return step < 0 ? std::string("the history") : "the row of step " + std::to_string(step); };
  if (layer::master) {
    try {
      fileio::Fd f;
      open_for_writing(f);
      if (!fileio::write_all(f.fd, text.data(), std::int64_t(text.size()), off) ||
          (cut && ::ftruncate(f.fd, off_t(off + std::int64_t(text.size()))) != 0) || !f.close())
        fail("cannot write " + what() + ": " + fileio::reason());
    } catch (const run_error& e) {
      failure = e.what();
    }
  }
  if (!layer::all(failure.empty()))
    throw run_error(failure.empty() ? std::string(file) + ": cannot write " + what() + " on the master process" : failure);
}

// Per thread: bx with 3 ghost points each side, px with 1, and the rows of ekin, u2 and b2.
struct RowWork {
  float *xb, *xp, *ekin, *u2, *b2;
};
RowWork row_work(int thread, int nx) {
  float* base = rows.data() + std::size_t(thread) * row_stride;
  const std::size_t m = std::size_t(nx);
  return {base + 3, base + m + 6 + 1, base + 2 * m + 8, base + 3 * m + 8, base + 4 * m + 8};
}

void ensure_work() {
  const layer::Part& p = layer::part();
  const std::size_t nz = std::size_t(p.mz);
  for (auto* v : {&planes.rho, &planes.px, &planes.py, &planes.pz, &planes.e, &planes.ekin, &planes.u2, &planes.b2})
    v->assign(nz, exact::Sum());
  for (auto* v : {&planes.bmax, &planes.divbmax, &planes.mach, &planes.alfven}) v->assign(nz, -FLT_MAX);
  row_threads = std::max(omp_get_max_threads(), omp_get_num_procs());
  row_stride = (5 * std::size_t(p.mx) + 8 + 15) & ~std::size_t(15);
  rows.assign(row_stride * std::size_t(row_threads), 0.0f);
}

// The maxima compare doubles through their keys (exact::order_key).
using exact::from_key;
using exact::order_key;
// The maxima of the squares whose roots are kept: the root of the largest square is the largest
// root, rounding to float32 included (both are monotonic), so one root per plane does. Below 0
// (no value yet, or none that has a root): -FLT_MAX.
inline float root(double m) { return m < 0 ? -FLT_MAX : float(std::sqrt(m)); }

// The plane sums and maxima of the current state, planes in parallel. Centred values are
// second-order averages of the two faces of a cell (xup1 ...), the divergence is the sixth-order
// one of the solver's operators; each is rounded to float32 as a stored temporary would be.
// Each row is formed in one loop the compiler vectorizes; the exact sums then take its rows.
void reduce_planes() {
  using namespace grid_m;
  using namespace stagger_m;
  const int nx = rho.mx(), ny = rho.my(), nz = rho.size() ? rho.mz() : 0;
  if (nz == 0) return;
  const layer::Exchange list[] = {{&bx, Axis::x, 3}, {&by, Axis::y, 3}, {&bz, Axis::z, 3},
                                  {&px, Axis::x, 1}, {&py, Axis::y, 1}, {&pz, Axis::z, 1}};
  layer::exchange(list, 6);
  const Weights wx = weights<Axis::x, Kind::deriv, 6>(), wy = weights<Axis::y, Kind::deriv, 6>(),
                wz = weights<Axis::z, Kind::deriv, 6>();
  const double g = double(mhd_m::gamma);
  const bool isothermal = mhd_m::gamma == 1.0f;
  const int nth = std::min(omp_get_max_threads(), row_threads);
#pragma omp parallel num_threads(nth) if (rho.size() > 32768 && nth > 1)
  {
    exact::Bins s_rho, s_px, s_py, s_pz, s_e, s_ekin, s_u2, s_b2;
    const RowWork w = row_work(omp_get_thread_num(), nx);
#pragma omp for schedule(static)
    for (int k = 0; k < nz; ++k) {
      for (auto* b : {&s_rho, &s_px, &s_py, &s_pz, &s_e, &s_ekin, &s_u2, &s_b2}) b->clear();
      // Squares start below every square (-1: no value yet); the divergence is kept as it is.
      std::int64_t bmax = order_key(-1.0), mach = order_key(-1.0), alfven = order_key(-1.0),
                   divbmax = order_key(double(-FLT_MAX));
      for (int j = 0; j < ny; ++j) {
        const std::size_t row = rho.index(0, j, k), yrow = rho.index(0, j, 0);
        std::memcpy(w.xb, bx.data() + row, sizeof(float) * std::size_t(nx));
        layer::x_ghosts(bx, j, k, w.xb, 3);
        std::memcpy(w.xp, px.data() + row, sizeof(float) * std::size_t(nx));
        layer::x_ghosts(px, j, k, w.xp, 1);
        const float* __restrict xb = w.xb;
        const float* __restrict xp = w.xp;
        const float* __restrict y0 = layer::y_row(by, j - 2, k);
        const float* __restrict y1 = layer::y_row(by, j - 1, k);
        const float* __restrict y2 = layer::y_row(by, j, k);
        const float* __restrict y3 = layer::y_row(by, j + 1, k);
        const float* __restrict y4 = layer::y_row(by, j + 2, k);
        const float* __restrict y5 = layer::y_row(by, j + 3, k);
        const float* __restrict z0 = layer::z_plane(bz, k - 2) + yrow;
        const float* __restrict z1 = layer::z_plane(bz, k - 1) + yrow;
        const float* __restrict z2 = layer::z_plane(bz, k) + yrow;
        const float* __restrict z3 = layer::z_plane(bz, k + 1) + yrow;
        const float* __restrict z4 = layer::z_plane(bz, k + 2) + yrow;
        const float* __restrict z5 = layer::z_plane(bz, k + 3) + yrow;
        const float* __restrict py1 = layer::y_row(py, j + 1, k);
        const float* __restrict pz1 = layer::z_plane(pz, k + 1) + yrow;
        const float *__restrict r = rho.data() + row, *__restrict pyr = py.data() + row,
                    *__restrict pzr = pz.data() + row, *__restrict er = e.data() + row;
        float *__restrict ekin_row = w.ekin, *__restrict u2_row = w.u2, *__restrict b2_row = w.b2;
        // One loop for each equation of state, so that the loop has no branch.
        auto form_row = [&]<bool Isothermal>() {
        std::int64_t mb = bmax, md = divbmax, mm = mach, ma = alfven;
        // (the three rows it writes overlap none it reads)
#pragma GCC ivdep
        for (int i = 0; i < nx; ++i) {
          const double rr = r[i];
          const float pxc = float(0.5 * (double(xp[i]) + double(xp[i + 1])));
          const float pyc = float(0.5 * (double(pyr[i]) + double(py1[i])));
          const float pzc = float(0.5 * (double(pzr[i]) + double(pz1[i])));
          const double p2 = double(pxc) * double(pxc) + double(pyc) * double(pyc) + double(pzc) * double(pzc);
          ekin_row[i] = float(0.5 * p2 / rr);
          const double u2 = p2 / (rr * rr);
          u2_row[i] = float(u2);
          const float bxc = float(0.5 * (double(xb[i]) + double(xb[i + 1])));
          const float byc = float(0.5 * (double(y2[i]) + double(y3[i])));
          const float bzc = float(0.5 * (double(z2[i]) + double(z3[i])));
          const double b2c = double(bxc) * double(bxc) + double(byc) * double(byc) + double(bzc) * double(bzc);
          const double bf = xb[i], bg = y2[i], bh = z2[i];
          b2_row[i] = float(bf * bf + bg * bg + bh * bh);
          // The sixth-order derivatives as point6 forms them.
          const float ddx = float((wx.w0 * (double(xb[i + 1]) - double(xb[i])) +
                                   wx.w1 * (double(xb[i + 2]) - double(xb[i - 1]))) +
                                  wx.w2 * (double(xb[i + 3]) - double(xb[i - 2])));
          const float ddy = float((wy.w0 * (double(y3[i]) - double(y2[i])) + wy.w1 * (double(y4[i]) - double(y1[i]))) +
                                  wy.w2 * (double(y5[i]) - double(y0[i])));
          const float ddz = float((wz.w0 * (double(z3[i]) - double(z2[i])) + wz.w1 * (double(z4[i]) - double(z1[i]))) +
                                  wz.w2 * (double(z5[i]) - double(z0[i])));
          const float divb = float((double(ddx) + double(ddy)) + double(ddz));
          const double cs2 = Isothermal ? 1.0 : g * (g - 1.0) * double(er[i]) / rr;
          const std::int64_t kb = order_key(b2c), kd = order_key(double(std::fabs(divb))), km = order_key(u2 / cs2),
                             ka = order_key(u2 * rr / b2c);
          mb = std::max(mb, kb);
          md = std::max(md, kd);
          mm = std::max(mm, km);
          ma = std::max(ma, ka);
        }
        bmax = mb;
        divbmax = md;
        mach = mm;
        alfven = ma;
        };
        if (isothermal) form_row.template operator()<true>();
        else form_row.template operator()<false>();
        const std::size_t n = std::size_t(nx);
        s_rho.add_row(r, n);
        s_px.add_row(xp, n);
        s_py.add_row(pyr, n);
        s_pz.add_row(pzr, n);
        s_e.add_row(er, n);
        s_ekin.add_row(ekin_row, n);
        s_u2.add_row(u2_row, n);
        s_b2.add_row(b2_row, n);
      }
      auto store = [k](std::vector<exact::Sum>& v, const exact::Bins& b) {
        v[std::size_t(k)] = exact::Sum();
        v[std::size_t(k)].add(b);
      };
      store(planes.rho, s_rho);
      store(planes.px, s_px);
      store(planes.py, s_py);
      store(planes.pz, s_pz);
      store(planes.e, s_e);
      store(planes.ekin, s_ekin);
      store(planes.u2, s_u2);
      store(planes.b2, s_b2);
      planes.bmax[std::size_t(k)] = root(from_key(bmax));
      planes.divbmax[std::size_t(k)] = float(from_key(divbmax));
      planes.mach[std::size_t(k)] = root(from_key(mach));
      planes.alfven[std::size_t(k)] = root(from_key(alfven));
    }
  }
}

// The t column of a row (its first field), exactly as written.
bool row_time(const char* row, float& t) {
  const char* p = row;
  const char* end = row + width(Col::f32);
  while (p < end && (*p == ' ' || *p == '#')) ++p;
  return std::from_chars(p, end, t, std::chars_format::scientific).ec == std::errc();
}

bool row_step(const char* row, long long& it) {
  const char* p = row + width(Col::f32);
  const char* end = p + width(Col::integer);
  while (p < end && *p == ' ') ++p;
  return std::from_chars(p, end, it).ec == std::errc();
}

// On a restart: where the rows of the run that wrote the file end at the restart time, and the step
// count there. True when the file holds the row of the restart snapshot.
bool find_restart_row(float t) {
  const std::string head = header();
  next_off = std::int64_t(head.size());
  fileio::Fd f(::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    fail("cannot read the history to continue it: " + fileio::reason());
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) fail("cannot read the history to continue it: " + fileio::reason());
  if (!S_ISREG(st.st_mode)) fail("cannot read the history: it is " + fileio::kind(st.st_mode) + ", not a regular file");
  const std::int64_t size = std::int64_t(st.st_size);
  if (size == 0) return false;
  std::string first(head.size(), '\0');
  if (size < std::int64_t(head.size()) || !fileio::read_all(f.fd, first.data(), std::int64_t(first.size()), 0) ||
      first != head)
    fail("its first line is not the header of a history of this solver; move the file away to start a new one");
  // Rows cut short by a run that was stopped while writing one are left out.
  const std::int64_t n = (size - std::int64_t(head.size())) / L;
  constexpr std::int64_t chunk = 4096;
  std::vector<char> buf(std::size_t(chunk * L));
  for (std::int64_t r0 = 0; r0 < n; r0 += chunk) {
    const std::int64_t m = std::min(chunk, n - r0);
    if (!fileio::read_all(f.fd, buf.data(), m * L, std::int64_t(head.size()) + r0 * L))
      fail("cannot read the history to continue it: " + fileio::reason());
    for (std::int64_t r = 0; r < m; ++r) {
      const char* row = buf.data() + r * L;
      float tr = 0;
      if (!row_time(row, tr) || row[L - 1] != '\n')
        fail("row " + std::to_string(r0 + r + 1) + " cannot be read; move the file away to start a new one");
      const std::int64_t off = std::int64_t(head.size()) + (r0 + r) * L;
      if (std::bit_cast<std::uint32_t>(tr) == std::bit_cast<std::uint32_t>(t)) {
        long long it = 0;
        if (!row_step(row, it)) fail("row " + std::to_string(r0 + r + 1) + " cannot be read");
        it0 = it;
        next_off = off + L;
        return true;
      }
      if (!(tr < t)) {  // the rows from here on lie after the restart time
        next_off = off;
        return false;
      }
      next_off = off + L;
    }
  }
  return false;
}

}  // namespace

std::string header() {
  std::string h;
  for (int c = 0; c < ncol; ++c) {
    // The line starts with the comment sign, so that readers of numeric tables pass over it.
    const std::string name = c == 0 ? std::string("#") + std::string(width(kinds[c]) - 1 - std::strlen(columns[c]), ' ') + columns[c]
                                    : std::string(columns[c]);
    pad(h, name.data(), name.size(), width(kinds[c]));
  }
  h += '\n';
  return h;
}

Row measure(long long it) {
  using namespace grid_m;
  reduce_planes();
  const int nz = rho.size() ? rho.mz() : 0;
  auto sum = [nz](const std::vector<exact::Sum>& v) { return layer::sum_of_planes(v.data(), nz); };
  auto max = [nz](const std::vector<float>& v) { return layer::max_of_planes(v.data(), nz, -FLT_MAX); };
  const double dv = double(dx) * double(dy) * double(dz);
  const double zones = double(mx) * double(my) * double(mz);
  Row r{};
  r.t = t;
  r.dt = dt;
  r.it = it;
  r.mass = sum(planes.rho) * dv;
  r.px = sum(planes.px) * dv;
  r.py = sum(planes.py) * dv;
  r.pz = sum(planes.pz) * dv;
  r.ekin = sum(planes.ekin) * dv;
  const double b2 = sum(planes.b2);
  r.emag = 0.5 * b2 * dv;
  r.eint = sum(planes.e) * dv;
  r.etot = (r.ekin + r.emag) + r.eint;
  r.urms = std::sqrt(sum(planes.u2) / zones);
  r.brms = std::sqrt(b2 / zones);
  r.bmax = max(planes.bmax);
  r.divbmax = max(planes.divbmax);
  r.machmax = max(planes.mach);
  r.alfvenmax = max(planes.alfven);
  return r;
}

const std::string& format_row(const Row& r) {
  // One buffer for the run: a row costs no allocation.
  static std::string s;
  s.clear();
  s.reserve(std::size_t(L));
  put_f32(s, r.t);
  put_int(s, r.it);
  put_f32(s, r.dt);
  for (double v : {r.mass, r.px, r.py, r.pz, r.ekin, r.emag, r.eint, r.etot, r.urms, r.brms}) put_f64(s, v);
  for (float v : {r.bmax, r.divbmax, r.machmax, r.alfvenmax}) put_f32(s, v);
  s += '\n';
  return s;
}

void init_history() {
  active = io_m::nhist > 0 || io_m::thist > 0;
  if (!active) return;
  ensure_work();
  last_iwrite = io_m::iwrite;
  it0 = 0;
  last_row = -1;
  pending_truncate = false;
  const float t = grid_m::t;
  bool found = false;
  if (io_m::iread != 0) {
    // Every process reads the file: all need the step count to know when a row is due.
    std::string failure;
    try {
      found = find_restart_row(t);
    } catch (const run_error& e) {
      failure = e.what();
    }
    if (!layer::all(failure.empty())) throw run_error(failure.empty() ? std::string(file) + ": cannot be read" : failure);
  }
  if (io_m::thist > 0) thnext = io_m::next_multiple(t, io_m::thist);
  if (found) {
    pending_truncate = true;
    return;
  }
  // A start from the initial state (the row of snapshot 1), or a restart without its row in the
  // file: a row of the starting state, with the rows after it cut.
  const std::string head = header();
  if (io_m::iread == 0) next_off = std::int64_t(head.size());
  const std::string row = format_row(measure(it0));
  write_at(next_off == std::int64_t(head.size()) ? head + row : row,
           next_off == std::int64_t(head.size()) ? 0 : next_off, true, it0);
  last_row = it0;
  next_off += L;
}

void record_step() {
  if (!active) return;
  const bool snapshot = io_m::iwrite != last_iwrite;
  last_iwrite = io_m::iwrite;
  const long long it = it0 + io_m::it;
  if (it == last_row) return;  // a snapshot written after its step's row (a run stopped early)
  const bool due = snapshot || (io_m::nhist > 0 && it % io_m::nhist == 0) ||
                   (io_m::thist > 0 && grid_m::t >= thnext);
  if (!due) return;
  write_at(format_row(measure(it)), next_off, pending_truncate, it);
  last_row = it;
  pending_truncate = false;
  next_off += L;
  if (io_m::thist > 0) thnext = io_m::next_multiple(grid_m::t, io_m::thist);
}

void end_history() {
  if (!active || !pending_truncate) return;
  write_at(std::string(), next_off, true, -1);
  pending_truncate = false;
}

}  // namespace history
