#include "force/force.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "arith/exact_sum.hpp"
#include "arith/mathfn.hpp"
#include "base/error.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "layer/layer.hpp"
#include "mesh/grid.hpp"
#include "ops/stencil.hpp"

namespace force {

std::vector<params::Var> force_group() {
  return {params::var("kind", kind, {"none", "white", "ou"}), params::var("kmin", kmin), params::var("kmax", kmax),
          params::var("power", power),  params::var("tcorr", tcorr), params::var("helicity", helicity),
          params::var("seed", seed)};
}

namespace {

constexpr double two_pi = 6.283185307179586476925286766559;

bool present = false;  // the parameter file has group force

struct Complex {
  double re, im;
};
inline Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Complex conj(Complex a) { return {a.re, -a.im}; }

// A mode: its wave numbers and modified wave vector (Mode), the unit vectors e1, e2 of the plane
// normal to it (e1 x e2 along the modified wave vector), and the amplitude F of the current step.
struct Amplitude {
  Complex f[3];
};
std::vector<Mode> list;
std::vector<std::array<double, 3>> e1, e2;
std::vector<Amplitude> amp;
// The 'ou' process: z of both polarisations of every mode, as kept (float32 re, im).
std::vector<float> zstate;
bool ou_started = false;
// The record of "force.dat" written with every snapshot, made once (a snapshot allocates nothing).
std::vector<std::uint32_t> record_buffer;

// (nx, ny) pairs of the modes (sorted by nx, ny, nz): modes [first, last) share one.
struct Pair {
  int nx, ny, first, last;
};
std::vector<Pair> pairs;
int nmax[3] = {0, 0, 0};  // the largest |n| along each axis

// Tables exp(i 2 pi n q / m) of each axis for n = 0 .. nmax, at the centres (q = index) and at the
// faces (q = index - 1/2) of this process's part: table[n * len + local index].
struct Table {
  // Real and imaginary parts apart, so that the sums along x run in whole vectors.
  std::vector<double> cre, cim, fre, fim;
  int len = 0;
  Complex at(bool on_face, int n, int q) const {
    const std::size_t p = std::size_t(std::abs(n)) * std::size_t(len) + std::size_t(q);
    const Complex c = on_face ? Complex{fre[p], fim[p]} : Complex{cre[p], cim[p]};
    return n < 0 ? conj(c) : c;
  }
};
Table tab[3];

Field ffield[3];
bool formed = false;
std::uint32_t formed_t = 0;
std::vector<exact::Sum> power_start;  // per plane: sum of f . p at the start of the step
std::vector<exact::Sum> plane_sums;

// Per-thread work: B (3 x pairs), C (3 x (2 nmax_x + 1)), D (3 x (nmax_x + 1)) and a row of the
// work density.
struct ThreadWork {
  std::vector<Complex> b, c, d, y;
  std::vector<float> w;
};
std::vector<ThreadWork> threads;

[[noreturn]] void bad(const std::string& what) { throw run_error("input.txt: group &force: " + what); }

// ---- Random numbers: a function of (seed, t bits, mode, draw) -----------------------------------

inline std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
inline std::uint64_t draw(std::uint32_t tbits, int m, int d) {
  return mix(mix(mix(std::uint64_t(std::uint32_t(seed))) ^ std::uint64_t(tbits)) ^
             ((std::uint64_t(std::uint32_t(m)) << 8) | std::uint64_t(d)));
}
// A complex normal variate of unit mean square: sqrt(-ln u1) exp(i 2 pi u2).
Complex normal(std::uint32_t tbits, int m, int polarisation) {
  const std::uint64_t h1 = draw(tbits, m, 2 * polarisation), h2 = draw(tbits, m, 2 * polarisation + 1);
  const double u1 = double((h1 >> 11) + 1) * 0x1p-53;  // (0, 1]
  const double u2 = double(h2 >> 11) * 0x1p-53;        // [0, 1)
  const double r = mathfn::sqrt(-mathfn::ln(u1));
  const float angle = float(two_pi * u2 - two_pi / 2);
  return {r * mathfn::cos(angle), r * mathfn::sin(angle)};
}

// ---- The shell -----------------------------------------------------------------------------------

// The modified wave number of the sixth-order staggered derivative for theta = k dx.
double modified(double a3, double b3, double c3, int n, int m) {
  if (n == 0) return 0.0;
  auto s = [&](int odd) {
    // sin(odd * pi n / m), the argument reduced exactly to [-pi, pi) in units of pi / m.
    long long q = (long long)odd * n % (2LL * m);
    if (q < 0) q += 2LL * m;
    if (q >= m) q -= 2LL * m;
    return mathfn::sin(float(two_pi / 2 * double(q) / double(m)));
  };
  return 2.0 * ((a3 * s(1) + b3 * s(3)) + c3 * s(5));
}

void find_modes() {
  list.clear();
  const int m[3] = {grid_m::mx, grid_m::my, grid_m::mz};
  const double s[3] = {grid_m::sx, grid_m::sy, grid_m::sz};
  const double lo = kmin, hi = kmax;
  int reach[3];
  for (int a = 0; a < 3; ++a) reach[a] = int(std::floor(hi * std::fabs(s[a]) + 1e-9));
  const char* along[3] = {" along x (", " along y (", " along z ("};
  const int mm[3] = {grid_m::mx, grid_m::my, grid_m::mz};
  for (int nz = 0; nz <= reach[2]; ++nz)
    for (int ny = (nz == 0 ? 0 : -reach[1]); ny <= reach[1]; ++ny)
      for (int nx = (nz == 0 && ny == 0 ? 1 : -reach[0]); nx <= reach[0]; ++nx) {
        const double q = mathfn::sqrt((double(nx) / s[0]) * (double(nx) / s[0]) + (double(ny) / s[1]) * (double(ny) / s[1]) +
                                      (double(nz) / s[2]) * (double(nz) / s[2]));
        if (!(q >= lo && q <= hi)) continue;
        const int n[3] = {nx, ny, nz};
        bool fits = true;
        for (int a = 0; a < 3; ++a) {
          if (n[a] == 0) continue;
          if (mm[a] == 1) {
            fits = false;  // an axis of one point holds only n = 0
            continue;
          }
          if (2 * std::abs(n[a]) >= m[a])
            bad("kmax = " + text::real(kmax) + ": the shell holds wave vectors the mesh cannot represent" + along[a] +
                std::to_string(m[a]) + " points hold fewer than " + std::to_string((m[a] + 1) / 2) +
                " wavelengths per box length)");
        }
        if (fits) list.push_back(Mode{{nx, ny, nz}, {0, 0, 0}});
      }
  if (list.empty())
    bad("the shell kmin = " + text::real(kmin) + ", kmax = " + text::real(kmax) + " holds no wave vector of the box " +
        text::real(grid_m::sx) + " x " + text::real(grid_m::sy) + " x " + text::real(grid_m::sz));
  std::sort(list.begin(), list.end(), [](const Mode& a, const Mode& b) {
    return std::lexicographical_compare(a.n, a.n + 3, b.n, b.n + 3);
  });
  using namespace stagger_m;
  e1.assign(list.size(), {});
  e2.assign(list.size(), {});
  for (std::size_t q = 0; q < list.size(); ++q) {
    Mode& md = list[q];
    md.kt[0] = modified(ax3, bx3, cx3, md.n[0], grid_m::mx);
    md.kt[1] = modified(ay3, by3, cy3, md.n[1], grid_m::my);
    md.kt[2] = modified(az3, bz3, cz3, md.n[2], grid_m::mz);
    const double* k = md.kt;
    const double kk = mathfn::sqrt((k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]);
    const double u[3] = {k[0] / kk, k[1] / kk, k[2] / kk};
    // e1 = unit(u x a), a the axis along which u has its smallest component.
    int a = 0;
    for (int c = 1; c < 3; ++c)
      if (std::fabs(u[c]) < std::fabs(u[a])) a = c;
    double ax[3] = {0, 0, 0};
    ax[a] = 1;
    double v[3] = {u[1] * ax[2] - u[2] * ax[1], u[2] * ax[0] - u[0] * ax[2], u[0] * ax[1] - u[1] * ax[0]};
    const double vv = mathfn::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    for (double& x : v) x /= vv;
    e1[q] = {v[0], v[1], v[2]};
    e2[q] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  }
  pairs.clear();
  for (int q = 0; q < int(list.size()); ++q) {
    if (pairs.empty() || pairs.back().nx != list[q].n[0] || pairs.back().ny != list[q].n[1])
      pairs.push_back(Pair{list[q].n[0], list[q].n[1], q, q});
    pairs.back().last = q + 1;
  }
  for (int a = 0; a < 3; ++a) {
    nmax[a] = 0;
    for (const Mode& md : list) nmax[a] = std::max(nmax[a], std::abs(md.n[a]));
  }
}

void make_tables() {
  const layer::Part& p = layer::part();
  const int len[3] = {p.mx, p.my, p.mz}, off[3] = {p.ox, p.oy, p.oz};
  const int m[3] = {grid_m::mx, grid_m::my, grid_m::mz};
  for (int a = 0; a < 3; ++a) {
    Table& t = tab[a];
    t.len = len[a];
    const std::size_t size = std::size_t(nmax[a] + 1) * std::size_t(len[a]);
    for (auto* v : {&t.cre, &t.cim, &t.fre, &t.fim}) v->assign(size, 0.0);
    for (int n = 0; n <= nmax[a]; ++n)
      for (int q = 0; q < len[a]; ++q) {
        // Phase 2 pi n x / s in units of pi / m: x = (index) dx at centres, (index - 1/2) dx at faces.
        for (int face = 0; face < 2; ++face) {
          long long h = (long long)n * (2LL * (q + off[a]) - face) % (2LL * m[a]);
          if (h >= m[a]) h -= 2LL * m[a];
          const float angle = float(two_pi / 2 * double(h) / double(m[a]));
          const std::size_t p = std::size_t(n) * std::size_t(len[a]) + std::size_t(q);
          (face ? t.fre : t.cre)[p] = mathfn::cos(angle);
          (face ? t.fim : t.cim)[p] = mathfn::sin(angle);
        }
      }
  }
}

// ---- Forming f of a step --------------------------------------------------------------------------

double mean_density() {
  using grid_m::rho;
  const int mz = rho.mz();
  const std::size_t plane = rho.plane();
#pragma omp parallel for schedule(static)
  for (int k = 0; k < mz; ++k) {
    exact::Bins b;
    b.add_row(rho.data() + std::size_t(k) * plane, plane);
    plane_sums[std::size_t(k)] = exact::Sum();
    plane_sums[std::size_t(k)].add(b);
  }
  const double zones = double(grid_m::mx) * double(grid_m::my) * double(grid_m::mz);
  return layer::sum_of_planes(plane_sums.data(), mz) / zones;
}

// The amplitudes F_m of the step that starts at t (bits tb), after the previous step of length dt.
void amplitudes(std::uint32_t tb, double dt, double rho_mean) {
  const int nm = int(list.size());
  double scale2 = 0;
  if (kind == white) scale2 = 4.0 * double(power) / (double(nm) * rho_mean * dt);
  else scale2 = 2.0 * double(power) / (double(nm) * rho_mean * double(tcorr));
  const double scale = scale2 > 0 && std::isfinite(scale2) ? mathfn::sqrt(scale2) : 0.0;
  double decay = 0, kick = 0;
  if (kind == ou && ou_started) {
    decay = mathfn::exp(-dt / double(tcorr));
    kick = mathfn::sqrt(1.0 - decay * decay);
  }
  const double cp = mathfn::sqrt((1.0 + double(helicity)) / 2), cm = mathfn::sqrt((1.0 - double(helicity)) / 2);
  const double r2 = 0.70710678118654752440;
  for (int q = 0; q < nm; ++q) {
    Complex z[2];
    for (int pol = 0; pol < 2; ++pol) {
      const Complex xi = normal(tb, q, pol);
      if (kind == ou) {
        float* s = zstate.data() + 4 * q + 2 * pol;
        if (ou_started) {
          s[0] = float(decay * double(s[0]) + kick * xi.re);
          s[1] = float(decay * double(s[1]) + kick * xi.im);
        } else {
          s[0] = float(xi.re);
          s[1] = float(xi.im);
        }
        z[pol] = {double(s[0]), double(s[1])};
      } else {
        z[pol] = xi;
      }
    }
    // F = scale (cp z+ h+ + cm z- h-), h+- = (e1 +- i e2)/sqrt 2.
    const Complex a = {scale * cp * r2 * z[0].re, scale * cp * r2 * z[0].im};
    const Complex b = {scale * cm * r2 * z[1].re, scale * cm * r2 * z[1].im};
    for (int c = 0; c < 3; ++c) {
      const double x = e1[std::size_t(q)][std::size_t(c)], y = e2[std::size_t(q)][std::size_t(c)];
      // a (x + i y) + b (x - i y)
      amp[std::size_t(q)].f[c] = {(a.re * x - a.im * y) + (b.re * x + b.im * y),
                                  (a.im * x + a.re * y) + (b.im * x - b.re * y)};
    }
  }
  if (kind == ou) ou_started = true;
}

// The work of the forcing at the points of row (j, k): p . f, summed px fx + py fy, then + pz fz.
void work_row(int j, int k, int mx, float* w) {
  const std::size_t n0 = grid_m::px.index(0, j, k);
  const float *px = grid_m::px.data() + n0, *py = grid_m::py.data() + n0, *pz = grid_m::pz.data() + n0;
  const float *fx = ffield[0].data() + n0, *fy = ffield[1].data() + n0, *fz = ffield[2].data() + n0;
  for (int i = 0; i < mx; ++i)
    w[i] = float((double(px[i]) * double(fx[i]) + double(py[i]) * double(fy[i])) + double(pz[i]) * double(fz[i]));
}

// f on the faces from the amplitudes, plane by plane (B), row by row (C, D), point by point; with
// the sum of the work density f . p at the start of the step for each plane.
void evaluate() {
  const layer::Part& p = layer::part();
  const int mx = p.mx, my = p.my, mz = p.mz;
  const int np = int(pairs.size()), nx = nmax[0], ncx = 2 * nx + 1;
#pragma omp parallel for schedule(static)
  for (int k = 0; k < mz; ++k) {
    ThreadWork& tw = threads[std::size_t(omp_get_thread_num())];
    Complex* B = tw.b.data();
    Complex* C = tw.c.data();
    Complex* D = tw.d.data();
    float* w = tw.w.data();
    for (int c = 0; c < 3; ++c)
      for (int pp = 0; pp < np; ++pp) {
        Complex s{0, 0};
        for (int q = pairs[std::size_t(pp)].first; q < pairs[std::size_t(pp)].last; ++q) {
          const Complex t = mul(amp[std::size_t(q)].f[c], tab[2].at(c == 2, list[std::size_t(q)].n[2], k));
          s = {s.re + t.re, s.im + t.im};
        }
        B[c * np + pp] = s;
      }
    exact::Bins bins;
    for (int j = 0; j < my; ++j) {
      // exp(i ky y) of the row at the centres and at the y-faces, for ny = -nmax .. nmax.
      const int ny = nmax[1];
      Complex* Y = tw.y.data();
      for (int n = -ny; n <= ny; ++n) {
        Y[n + ny] = tab[1].at(false, n, j);
        Y[3 * ny + 1 + n] = tab[1].at(true, n, j);
      }
      for (int c = 0; c < 3; ++c) {
        Complex* Cc = C + c * ncx;
        for (int n = 0; n < ncx; ++n) Cc[n] = {0, 0};
        const Complex* Yc = Y + (c == 1 ? 2 * ny + 1 : 0) + ny;
        const Complex* Bc = B + c * np;
        // The pairs of one nx follow one another: their sum is formed in registers.
        for (int pp = 0; pp < np;) {
          const int x = pairs[std::size_t(pp)].nx;
          Complex d{0, 0};
          for (; pp < np && pairs[std::size_t(pp)].nx == x; ++pp) {
            const Complex t = mul(Bc[pp], Yc[pairs[std::size_t(pp)].ny]);
            d = {d.re + t.re, d.im + t.im};
          }
          Cc[x + nx] = d;
        }
        Complex* Dc = D + c * (nx + 1);
        Dc[0] = Cc[nx];
        for (int n = 1; n <= nx; ++n) {
          const Complex a = Cc[nx + n], b = Cc[nx - n];
          Dc[n] = {a.re + b.re, a.im - b.im};
        }
        float* out = ffield[c].data() + ffield[c].index(0, j, k);
        const Table& t = tab[0];
        const double* Xr = (c == 0 ? t.fre : t.cre).data();
        const double* Xi = (c == 0 ? t.fim : t.cim).data();
        double row[512];
        for (int i0 = 0; i0 < mx; i0 += 512) {
          const int len = std::min(512, mx - i0);
          {
            const double dr = Dc[0].re, di = Dc[0].im;
            const double *__restrict xr = Xr + i0, *__restrict xi = Xi + i0;
#pragma omp simd
            for (int i = 0; i < len; ++i) row[i] = dr * xr[i] - di * xi[i];
          }
          for (int n = 1; n <= nx; ++n) {
            const double dr = Dc[n].re, di = Dc[n].im;
            const double *__restrict xr = Xr + std::size_t(n) * std::size_t(mx) + std::size_t(i0);
            const double *__restrict xi = Xi + std::size_t(n) * std::size_t(mx) + std::size_t(i0);
#pragma omp simd
            for (int i = 0; i < len; ++i) row[i] = row[i] + (dr * xr[i] - di * xi[i]);
          }
#pragma omp simd
          for (int i = 0; i < len; ++i) out[i0 + i] = float(row[i]);
        }
      }
      work_row(j, k, mx, w);
      bins.add_row(w, std::size_t(mx));
    }
    power_start[std::size_t(k)] = exact::Sum();
    power_start[std::size_t(k)].add(bins);
  }
}

void form_step() {
  const std::uint32_t tb = std::bit_cast<std::uint32_t>(grid_m::t);
  amplitudes(tb, double(grid_m::dt), mean_density());
  evaluate();
  formed = true;
  formed_t = tb;
}

}  // namespace

void read_force() {
  kind = none;
  kmin = 1.0f;
  kmax = 2.0f;
  power = 0.0f;
  tcorr = 0.0f;
  helicity = 0.0f;
  seed = 1;
  present = params::has_group("force");
  if (!present) return;
  params::read_group("force", force_group());
  if (!(std::isfinite(kmin) && kmin >= 0)) bad("kmin = " + text::real(kmin) + " must be finite and not negative");
  if (!(std::isfinite(kmax) && kmax >= 0)) bad("kmax = " + text::real(kmax) + " must be finite and not negative");
  if (kmin > kmax) bad("kmin = " + text::real(kmin) + " is above kmax = " + text::real(kmax));
  if (!(std::isfinite(power) && power >= 0)) bad("power = " + text::real(power) + " must be finite and not negative");
  if (kind == ou && !(tcorr > 0 && std::isfinite(tcorr)))
    bad("tcorr = " + text::real(tcorr) + ": kind = 'ou' needs a positive, finite correlation time");
  if (!(helicity >= -1 && helicity <= 1)) bad("helicity = " + text::real(helicity) + " lies outside -1 to 1");
}

int fields_needed() { return on() ? 3 : 0; }

void init_force() {
  if (present && layer::master) std::cout << params::format_group("force", force_group()) << std::flush;
  formed = false;
  ou_started = false;
  if (!on()) return;
  find_modes();
  make_tables();
  const layer::Part& p = layer::part();
  const char* names[3] = {"fx", "fy", "fz"};
  for (int c = 0; c < 3; ++c) ffield[c] = Field(p.mx, p.my, p.mz, names[c]);
  amp.assign(list.size(), Amplitude{});
  zstate.assign(4 * list.size(), 0.0f);
  power_start.assign(std::size_t(std::max(p.mz, 0)), exact::Sum());
  plane_sums.assign(std::size_t(std::max(p.mz, 0)), exact::Sum());
  const int nt = std::max(omp_get_max_threads(), omp_get_num_procs());
  threads.assign(std::size_t(nt), ThreadWork{});
  record_buffer.reserve(std::size_t(16 + 16 * list.size()) / 4);
  for (ThreadWork& tw : threads) {
    tw.b.assign(3 * pairs.size(), Complex{0, 0});
    tw.c.assign(3 * std::size_t(2 * nmax[0] + 1), Complex{0, 0});
    tw.d.assign(3 * std::size_t(nmax[0] + 1), Complex{0, 0});
    tw.y.assign(2 * std::size_t(2 * nmax[1] + 1), Complex{0, 0});
    tw.w.assign(std::size_t(std::max(p.mx, 1)), 0.0f);
  }
}

int modes() { return int(list.size()); }
const std::vector<Mode>& mode_list() { return list; }

void reset() {
  formed = false;
  ou_started = false;
  for (Field& f : ffield) f.release();
  list.clear();
}

const Field& fx() { return ffield[0]; }
const Field& fy() { return ffield[1]; }
const Field& fz() { return ffield[2]; }

void add_to_momentum(const Field& xdnrho, const Field& ydnrho, const Field& zdnrho, bool float32) {
  if (!on()) return;
  if (!formed || std::bit_cast<std::uint32_t>(grid_m::t) != formed_t) form_step();
  Field* dp[3] = {&grid_m::dpxdt, &grid_m::dpydt, &grid_m::dpzdt};
  const Field* r[3] = {&xdnrho, &ydnrho, &zdnrho};
  for (int c = 0; c < 3; ++c) {
    float* d = dp[c]->data();
    const float* rho = r[c]->data();
    const float* f = ffield[c].data();
    if (float32)
      pointwise(*dp[c], [=](std::ptrdiff_t n) { d[n] = d[n] + rho[n] * f[n]; });
    else
      pointwise(*dp[c], [=](std::ptrdiff_t n) { d[n] = float(double(d[n]) + double(rho[n]) * double(f[n])); });
  }
}

double injected_power() {
  if (!on() || !formed) return 0.0;
  const layer::Part& p = layer::part();
  const int mx = p.mx, my = p.my, mz = p.mz;
#pragma omp parallel for schedule(static)
  for (int k = 0; k < mz; ++k) {
    float* w = threads[std::size_t(omp_get_thread_num())].w.data();
    exact::Bins bins;
    for (int j = 0; j < my; ++j) {
      work_row(j, k, mx, w);
      bins.add_row(w, std::size_t(mx));
    }
    exact::Sum s = power_start[std::size_t(k)];
    s.add(bins);
    plane_sums[std::size_t(k)] = s;
  }
  const double zones = double(grid_m::mx) * double(grid_m::my) * double(grid_m::mz);
  return layer::sum_of_planes(plane_sums.data(), mz) / (2.0 * zones);
}

// ---- The state of 'ou' in "force.dat" --------------------------------------------------------------
// Record s (one per snapshot, fixed length): "ouz1", the number of modes (0: the process had not
// started, it starts afresh), the bits of the snapshot's t, 4 reserved bytes, then z (re, im) of
// both polarisations of every mode, little-endian float32.

namespace {
constexpr std::int64_t header_bytes = 16;
std::int64_t record_bytes() { return header_bytes + 16 * std::int64_t(list.size()); }
constexpr std::uint32_t magic = 0x317a756fu;  // "ouz1" little-endian

void little_endian(void* p, std::size_t words) {
  if constexpr (std::endian::native == std::endian::little) return;
  auto* w = static_cast<std::uint32_t*>(p);
  for (std::size_t q = 0; q < words; ++q) w[q] = __builtin_bswap32(w[q]);
}
}  // namespace

bool keeps_state() { return kind == ou; }

bool write_state(int s, float t, std::string& why) {
  if (!keeps_state() || !layer::master) return true;
  const std::int64_t R = record_bytes();
  std::vector<std::uint32_t>& rec = record_buffer;
  rec.assign(std::size_t(R / 4), 0u);
  rec[0] = magic;
  rec[1] = ou_started ? std::uint32_t(list.size()) : 0u;
  rec[2] = std::bit_cast<std::uint32_t>(t);
  if (ou_started) std::memcpy(rec.data() + 4, zstate.data(), 4 * zstate.size());
  little_endian(rec.data(), rec.size());
  fileio::Fd f(::open(state_file, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    why = fileio::reason();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is " + fileio::kind(st.st_mode) + ", not a regular file";
    return false;
  }
  if (!fileio::write_all(f.fd, rec.data(), R, (std::int64_t(s) - 1) * R) || ::fdatasync(f.fd) != 0 || !f.close()) {
    why = fileio::reason();
    return false;
  }
  return true;
}

void read_state(int s, float t) {
  ou_started = false;
  formed = false;
  if (!keeps_state()) return;
  const std::string which = std::string(state_file) + ": snapshot " + std::to_string(s);
  fileio::Fd f(::open(state_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno == ENOENT) return;  // a run that kept no state: the process starts afresh
    throw run_error(which + ": cannot read the state of the 'ou' forcing: " + fileio::reason());
  }
  const std::int64_t R = record_bytes();
  std::vector<std::uint32_t> rec(std::size_t(R / 4), 0u);
  if (!fileio::read_all(f.fd, rec.data(), header_bytes, (std::int64_t(s) - 1) * R))
    throw run_error(which + ": no state of the 'ou' forcing for this snapshot (the file ends before it)");
  little_endian(rec.data(), 4);
  if (rec[0] != magic || (rec[1] != 0 && rec[1] != list.size()) || rec[2] != std::bit_cast<std::uint32_t>(t))
    throw run_error(which + ": the record is not the state of this snapshot's 'ou' forcing of " +
                    std::to_string(list.size()) + " modes");
  if (rec[1] == 0) return;
  if (!fileio::read_all(f.fd, rec.data(), R, (std::int64_t(s) - 1) * R))
    throw run_error(which + ": the state of the 'ou' forcing is cut short");
  little_endian(rec.data(), rec.size());
  std::memcpy(zstate.data(), rec.data() + 4, 4 * zstate.size());
  ou_started = true;
}

}  // namespace force
