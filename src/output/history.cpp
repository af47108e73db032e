#include "output/history.hpp"

#include <fcntl.h>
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
#include "rhs/diagnostics.hpp"
#include "rhs/mhd.hpp"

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

// The partial results of each z plane.
struct Planes {
  layer::PlaneSums rho, px, py, pz, e, ekin, u2, b2;
  layer::PlaneExtrema bmax, divbmax, mach, alfven;
} planes;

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

void ensure_work() {
  const int nz = grid_m::rho.size() ? grid_m::rho.mz() : 0;
  for (auto* v : {&planes.rho, &planes.px, &planes.py, &planes.pz, &planes.e, &planes.ekin, &planes.u2, &planes.b2})
    v->reserve(nz);
  for (auto* v : {&planes.bmax, &planes.divbmax, &planes.mach, &planes.alfven}) v->reserve(nz);
  mhd_m::fused::fit(grid_m::rho.mx(), grid_m::rho.my());
}

// The maxima compare doubles through their keys (exact::order_key).
using exact::from_key;
using exact::order_key;
// The maxima of the squares whose roots are kept: the root of the largest square is the largest
// root, rounding to float32 included (both are monotonic), so one root per plane does. Below 0
// (no value yet, or none that has a root): -FLT_MAX.
inline float root(double m) { return m < 0 ? -FLT_MAX : float(std::sqrt(m)); }

// Rows are taken in pieces of this many points, whose kinetic energy, u^2 and B^2 are formed into
// buffers on the stack before the exact sums take them.
constexpr int piece = 256;
struct Piece {
  alignas(64) float ekin[piece], u2[piece], b2[piece];
};

// Points i0 ... i0 + len - 1 of one row of the terms below: their maxima into the keys, their
// kinetic energy, u^2 and B^2 into `out`. Centred values are the means of the two faces of a cell
// (xup1 ...), the divergence is the sixth-order one of the solver's operators; each is a float32
// as a stored temporary would be. One loop for each equation of state, so that the loop has no
// branch; the compiler vectorizes it.
template <bool Isothermal, class Terms>
void form_piece(const Terms& in, int i0, int len, double g, Piece& out, std::int64_t& bmax, std::int64_t& divbmax,
                std::int64_t& mach, std::int64_t& alfven) {
  using diagnostics::square;
  const auto *__restrict r = std::get<0>(in) + i0, *__restrict er = std::get<4>(in) + i0;
  const auto *__restrict bf = std::get<5>(in) + i0, *__restrict bg = std::get<6>(in) + i0,
             *__restrict bh = std::get<7>(in) + i0;
  const auto *__restrict pxc = std::get<8>(in) + i0, *__restrict pyc = std::get<9>(in) + i0,
             *__restrict pzc = std::get<10>(in) + i0;
  const auto *__restrict bxc = std::get<11>(in) + i0, *__restrict byc = std::get<12>(in) + i0,
             *__restrict bzc = std::get<13>(in) + i0;
  const auto *__restrict ddx = std::get<14>(in) + i0, *__restrict ddy = std::get<15>(in) + i0,
             *__restrict ddz = std::get<16>(in) + i0;
  std::int64_t mb = bmax, md = divbmax, mm = mach, ma = alfven;
  for (int i = 0; i < len; ++i) {
    const double rr = r[i];
    const double p2 = square(double(pxc[i]), double(pyc[i]), double(pzc[i]));
    out.ekin[i] = float(0.5 * p2 / rr);
    const double u2 = diagnostics::speed_square(p2, rr);
    out.u2[i] = float(u2);
    const double b2c = square(double(bxc[i]), double(byc[i]), double(bzc[i]));
    out.b2[i] = float(square(double(bf[i]), double(bg[i]), double(bh[i])));
    const float divb = diagnostics::divergence(ddx[i], ddy[i], ddz[i]);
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
}

// The plane sums and maxima of the current state, planes in parallel; the exact sums take each
// piece once it is formed.
void reduce_planes() {
  using namespace grid_m;
  using diagnostics::at;
  if (rho.size() == 0) return;
  const double g = double(mhd_m::gamma);
  const bool isothermal = mhd_m::isothermal();
  auto plane = [&, nx = rho.mx()](int k, auto& rows) {
    Piece out;
    exact::Bins s_rho, s_px, s_py, s_pz, s_e, s_ekin, s_u2, s_b2;
    // Squares start below every square (-1: no value yet); the divergence is kept as it is.
    std::int64_t bmax = order_key(-1.0), mach = order_key(-1.0), alfven = order_key(-1.0),
                 divbmax = order_key(double(-FLT_MAX));
    for (int j = rows.j0; j < rows.j1; ++j) {
      const auto in = rows(j);
      for (int i0 = 0; i0 < nx; i0 += piece) {
        const int len = nx - i0 < piece ? nx - i0 : piece;
        if (isothermal) form_piece<true>(in, i0, len, g, out, bmax, divbmax, mach, alfven);
        else form_piece<false>(in, i0, len, g, out, bmax, divbmax, mach, alfven);
        const std::size_t n = std::size_t(len);
        s_rho.add_row(std::get<0>(in) + i0, n);
        s_px.add_row(std::get<1>(in) + i0, n);
        s_py.add_row(std::get<2>(in) + i0, n);
        s_pz.add_row(std::get<3>(in) + i0, n);
        s_e.add_row(std::get<4>(in) + i0, n);
        s_ekin.add_row(out.ekin, n);
        s_u2.add_row(out.u2, n);
        s_b2.add_row(out.b2, n);
      }
    }
    planes.rho.set(k, s_rho);
    planes.px.set(k, s_px);
    planes.py.set(k, s_py);
    planes.pz.set(k, s_pz);
    planes.e.set(k, s_e);
    planes.ekin.set(k, s_ekin);
    planes.u2.set(k, s_u2);
    planes.b2.set(k, s_b2);
    planes.bmax[k] = root(from_key(bmax));
    planes.divbmax[k] = float(from_key(divbmax));
    planes.mach[k] = root(from_key(mach));
    planes.alfven[k] = root(from_key(alfven));
  };
  diagnostics::reduce("history", plane,
                      std::tuple_cat(std::tuple{at(rho), at(px), at(py), at(pz), at(e), at(bx), at(by), at(bz)},
                                     diagnostics::face_mean_momentum(), diagnostics::face_mean_field(),
                                     diagnostics::field_derivatives()));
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
  ensure_work();
  reduce_planes();
  auto sum = [](const layer::PlaneSums& v) { return v.total(); };
  auto max = [](const layer::PlaneExtrema& v) { return v.largest(); };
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
