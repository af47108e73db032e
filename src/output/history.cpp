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
#include "force/force.hpp"
#include "arith/exact_sum.hpp"
#include "base/fileio.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"
#include "rhs/diagnostics.hpp"
#include "rhs/mhd.hpp"
#include "output/records.hpp"
#include "output/snapshot.hpp"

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
// With forcing the row ends with one more column, the injected power (a double).
std::int64_t L = row_length();
bool forced() { return force::on(); }

bool active = false;
long long it0 = 0;             // steps before the start of this run (on a restart)
float thnext = 0;              // the next multiple of thist that makes a row due
records::File rows_file;        // the file, its header and rows (records.hpp)
long long last_row = -1;        // the step of the last row written
// A restart from the final snapshot of a stop whose row no nhist or thist made due: that row
// (index stop_row) is the snapshot's and goes when a snapshot replaces it (number stop_snapshot or
// below), so that the file ends as that of a run that went through.
std::int64_t stop_row = -1;
int stop_snapshot = 0;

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

// Writes `row` as the next row of the file, on the master; every process learns whether that worked.
// The message is formed only on a failure, so that a row costs no allocation.
void write_row(const std::string& row, long long step) {
  auto what = [step] { return "the row of step " + std::to_string(step); };
  records::on_master(file, [&] {
    fileio::Fd f;
    rows_file.open_next(f, what());
    if (!fileio::write_all(f.fd, row.data(), std::int64_t(row.size()), rows_file.offset(rows_file.next)) || !f.close())
      fail("cannot write " + what() + ": " + fileio::reason());
  }, "cannot write " + what() + " on the master process");
  rows_file.advance();
}

// The row of a stop's final snapshot goes: the rows after it move up by one, on the master.
void drop_stop_row() {
  const std::int64_t from = rows_file.offset(stop_row + 1), to = rows_file.offset(stop_row),
                     end = rows_file.offset(std::max(rows_file.next, stop_row + 1));
  records::on_master(file, [&] {
    std::string why;
    fileio::Fd f(fileio::open_regular(file, O_RDWR, why));
    if (f.fd < 0) fail("cannot replace the row of the final snapshot of a stop: " + why);
    std::string moved(std::size_t(end - from), '\0');
    if (!fileio::read_all(f.fd, moved.data(), end - from, from) ||
        !fileio::write_all(f.fd, moved.data(), end - from, to) || ::ftruncate(f.fd, off_t(end - L)) != 0 || !f.close())
      fail("cannot replace the row of the final snapshot of a stop: " + fileio::reason());
  }, "cannot be written on the master process");
  rows_file.next = std::max(rows_file.next, stop_row + 1) - 1;
  rows_file.cut = false;
  stop_row = -1;
}

void ensure_work() {
  const int nz = grid_m::rho.size() ? grid_m::rho.mz() : 0;
  for (auto* v : {&planes.rho, &planes.px, &planes.py, &planes.pz, &planes.e, &planes.ekin, &planes.u2, &planes.b2})
    v->reserve(nz);
  for (auto* v : {&planes.bmax, &planes.divbmax, &planes.mach, &planes.alfven}) v->reserve(nz);
  mhd_m::fused::fit(grid_m::rho.mx(), grid_m::rho.my(), grid_m::rho.mz());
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
  // The terms' rows need not share a type (a widened term gives double rows): one declaration each.
  const auto* __restrict pxc = std::get<8>(in) + i0;
  const auto* __restrict pyc = std::get<9>(in) + i0;
  const auto* __restrict pzc = std::get<10>(in) + i0;
  const auto* __restrict bxc = std::get<11>(in) + i0;
  const auto* __restrict byc = std::get<12>(in) + i0;
  const auto* __restrict bzc = std::get<13>(in) + i0;
  const auto* __restrict ddx = std::get<14>(in) + i0;
  const auto* __restrict ddy = std::get<15>(in) + i0;
  const auto* __restrict ddz = std::get<16>(in) + i0;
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
    // A point at rest has Mach numbers 0, also where the gas is cold or the field vanishes (moving
    // there, they are infinite).
    const std::int64_t kb = order_key(b2c), kd = order_key(double(std::fabs(divb))),
                       km = order_key(u2 == 0 ? 0.0 : u2 / cs2), ka = order_key(u2 == 0 ? 0.0 : u2 * rr / b2c);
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

// On a restart at time t: the rows up to t stay; true when the file holds the row of the restart
// snapshot, whose step count the run goes on from (it0).
bool continue_history(float t) {
  bool found = false;
  const records::Kept k = records::continue_at(
      rows_file, t, L, "row",
      [&](const char* row, float& tr) {
        if (!row_time(row, tr) || row[L - 1] != '\n') return false;
        if (tr == t && !found) {
          found = true;
          return row_step(row, it0);
        }
        return true;
      },
      "its first line is not the header of a history of this solver; move the file away to start a new one");
  if (k.at < 0) {
    it0 = 0;
    return false;
  }
  // The final snapshot of a stop, written before its time: its row stays only where the run that
  // went through writes one too (nhist, thist; a regular snapshot would have left no final one).
  const SavedState& s = saved_state();
  const bool due = (io_m::nhist > 0 && it0 % io_m::nhist == 0) ||
                   (io_m::thist > 0 && !std::isnan(k.before) && t >= io_m::next_multiple(k.before, io_m::thist));
  if (s.early && !due) {
    stop_row = k.at;
    stop_snapshot = s.number;
  }
  return true;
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
  if (forced()) pad(h, power_column, std::strlen(power_column), width(Col::f64));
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
  r.power = forced() ? force::injected_power() : 0.0;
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
  if (forced()) put_f64(s, r.power);
  s += '\n';
  return s;
}

void init_history() {
  active = io_m::nhist > 0 || io_m::thist > 0;
  if (!active) return;
  L = row_length() + (forced() ? width(Col::f64) : 0);
  ensure_work();
  it0 = 0;
  last_row = -1;
  stop_row = -1;
  rows_file = records::File{file, header(), L};
  const float t = grid_m::t;
  // Every process reads the file: all need the step count to know when a row is due.
  const bool found = io_m::iread != 0 && continue_history(t);
  if (io_m::thist > 0) thnext = io_m::next_multiple(t, io_m::thist);
  if (found) return;
  // A start from the initial state (the row of snapshot 1), or a restart without its row in the
  // file: a row of the starting state, after the rows before it.
  if (io_m::iread == 0) rows_file.fresh = true;
  write_row(format_row(measure(it0)), it0);
  last_row = it0;
}

void record_step(int snapshot) {
  if (!active) return;
  if (snapshot != 0 && stop_row >= 0 && snapshot <= stop_snapshot) drop_stop_row();
  const long long it = it0 + io_m::it;
  // A row of this step is there already when a stop's final snapshot follows the step's row.
  const bool due = it != last_row && (snapshot != 0 || (io_m::nhist > 0 && it % io_m::nhist == 0) ||
                                      (io_m::thist > 0 && grid_m::t >= thnext));
  if (due) {
    write_row(format_row(measure(it)), it);
    last_row = it;
    if (io_m::thist > 0) thnext = io_m::next_multiple(grid_m::t, io_m::thist);
  }
  if (snapshot != 0) records::sync(rows_file, false);
}

void end_history() {
  if (active) records::end(rows_file, "the rows");
}

}  // namespace history
