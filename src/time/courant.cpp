#include "time/courant.hpp"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "arith/exact_sum.hpp"
#include "base/field.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"
#include "arith/mathfn.hpp"
#include "rhs/mhd.hpp"
#include "output/state_check.hpp"
#include "ops/stencil.hpp"

namespace time_m {

namespace {

// Work storage of the diagnostics, obtained at start-up and again only if the mesh changes: the
// rows of the magnetic field interpolated to the centres, formed by each thread for the row it
// reduces (so that no field is set aside for them), and the partial results of each z plane of
// this process's part, combined by the process layer.
struct PlanePartials {
  std::vector<float> signal, nu, eta, rho_rate, e_rate, umax;
  std::vector<exact::Sum> uu, bmag;
};
PlanePartials planes;
// The row buffers of xup(bx), yup(by) and zup(bz), the stencil core's terms 0, 1 and 2.
stagger_m::RowStorage rows;
int work_mx = -1, work_my = -1, work_mz = -1;

// State that courant keeps across calls, zero at program start.
int iprint = 0;  // progress lines written so far
float wc0 = 0;   // wall clock at the first call; 0 while not yet set
float t0 = 0;    // simulated time at the first call
float wc2 = 0;   // wall clock at the previous call
std::string line;  // the progress line, reused so that writing it does not allocate

constexpr const char* header =
    "   it    time    dt          <------ Courant numbers ------->   Benergy    Urms   Umax  micros  remains";

void ensure_work() {
  const int mx = grid_m::u.mx(), my = grid_m::u.my(), mz = grid_m::u.mz();
  if (work_mx == mx && work_my == my && work_mz == mz) return;
  const std::size_t n = std::size_t(mz > 0 ? mz : 0);
  for (auto* v : {&planes.signal, &planes.nu, &planes.eta, &planes.rho_rate, &planes.e_rate, &planes.umax})
    v->assign(n, 0.0f);
  for (auto* v : {&planes.uu, &planes.bmag}) v->assign(n, exact::Sum());
  rows.reserve(mx, 3, std::max(omp_get_max_threads(), omp_get_num_procs()));
  line.reserve(128);
  work_mx = mx;
  work_my = my;
  work_mz = mz;
}


// Rows are taken in pieces of this many points: each piece's per-element temporaries are formed in
// a vectorisable pass into buffers on the stack, then reduced in storage order.
constexpr int piece = 256;

// The temporaries of one piece, exactly as the plain form stores them in float32 fields. A lone
// sum, quotient or product of two float32 values has the same bits computed in float as computed
// in double and rounded. bx ... bz are the piece's centre values of the magnetic field (float32
// results held as doubles).
template <bool Columns>
void form_piece(std::size_t n0, int len, const double* bx, const double* by, const double* bz, float* signal,
                float* rho_rate, float* e_rate, float* uu, float* bmag) {
  using namespace grid_m;
  const float *pu = u.data() + n0, *pca = ca.data() + n0;
  const float *pdrdt = drdt.data() + n0, *prho = rho.data() + n0, *pdedt = dedt.data() + n0, *pe = e.data() + n0;
  for (int i = 0; i < len; ++i) {
    signal[i] = pu[i] + pca[i];
    rho_rate[i] = std::fabs(pdrdt[i] / prho[i]);
    e_rate[i] = std::fabs(pdedt[i] / pe[i]);
  }
  if constexpr (Columns) {
    for (int i = 0; i < len; ++i) uu[i] = pu[i] * pu[i];
    // |B| four at a time (the square root of each lane is the one of the scalar form).
    auto magnitude = [](auto x, auto y, auto z) { return mathfn::sqrt((x * x + y * y) + z * z); };
    int i = 0;
    for (; i + 4 <= len; i += 4)
      mathfn::store4(bmag + i, magnitude(mathfn::load4(bx + i), mathfn::load4(by + i), mathfn::load4(bz + i)));
    for (; i < len; ++i) bmag[i] = float(magnitude(bx[i], by[i], bz[i]));
  }
}

// Every per-element quantity of the diagnostics in one pass, planes in parallel. Each plane's
// maxima and exact sums are formed as fmaxval and faver form them and combined by the process
// layer, so the results depend neither on the number of threads nor on the grid of processes.
// With the columns, each thread forms the centre values xup(bx), yup(by), zup(bz) of the row it
// reduces by the stencil core, with the bits of the whole-field operators.
template <bool Columns>
void reduce_planes() {
  using namespace grid_m;
  using namespace stagger_m;
  const int nx = u.mx(), ny = u.my(), nz = u.size() ? u.mz() : 0;
  const float *pu = u.data(), *pnu = nu.data(), *peta = eta.data();
  if constexpr (Columns) {
    if (nz > 0) {
      constexpr int g = reach<6>;
      const layer::Exchange list[] = {{&bx, Axis::x, g}, {&by, Axis::y, g}, {&bz, Axis::z, g}};
      layer::exchange(list, 3);
    }
  }
  const Weights wx = weights<Axis::x, Kind::interp, 6>(), wy = weights<Axis::y, Kind::interp, 6>(),
                wz = weights<Axis::z, Kind::interp, 6>();
  const bool y_single = single_point<Axis::y>(by);
  const int nth = std::min(omp_get_max_threads(), rows.threads());
#pragma omp parallel num_threads(nth) if (u.size() > parallel_points && nth > 1)
  {
    exact::Bins uu_bins, b_bins;
    const int thread = omp_get_thread_num();
    const RowBuffers cx = rows.buffers(thread, 0), cy = rows.buffers(thread, 1), cz = rows.buffers(thread, 2);
#pragma omp for schedule(static)
    for (int k = 0; k < nz; ++k) {
      alignas(64) float signal[piece], rho_rate[piece], e_rate[piece], uu[piece], bmag[piece];
      struct {
        float signal, nu, eta, rho_rate, e_rate, umax;
      } p{-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
      YRing<Dir::up, Kind::interp, 6, double> ring(by, k, cy.ring);
      if constexpr (Columns) {
        uu_bins.clear();
        b_bins.clear();
        if (!y_single) ring.start(0);
      }
      for (int j = 0; j < ny; ++j) {
        const std::size_t row = (std::size_t(k) * std::size_t(ny) + std::size_t(j)) * std::size_t(nx);
        if constexpr (Columns) {
          x_row<Dir::up, Kind::interp, 6>(bx, j, k, cx.line, cx.row, wx);
          if (y_single) single_point_row<Kind::interp>(cy.row, by.data() + row, std::size_t(nx));
          else ring.row(j, cy.row, wy);
          z_row<Dir::up, Kind::interp, 6, double>(bz, j, k, cz.row, wz);
        }
        for (int i0 = 0; i0 < nx; i0 += piece) {
          const int len = nx - i0 < piece ? nx - i0 : piece;
          const std::size_t n0 = row + std::size_t(i0);
          form_piece<Columns>(n0, len, cx.row + i0, cy.row + i0, cz.row + i0, signal, rho_rate, e_rate, uu, bmag);
          // The maxima of fmaxval (which depend on no order) and the exact sums of faver.
          const std::size_t n = std::size_t(len);
          p.signal = exact::max_of(signal, n, p.signal);
          p.nu = exact::max_of(pnu + n0, n, p.nu);
          p.eta = exact::max_of(peta + n0, n, p.eta);
          p.rho_rate = exact::max_of(rho_rate, n, p.rho_rate);
          p.e_rate = exact::max_of(e_rate, n, p.e_rate);
          if constexpr (Columns) {
            p.umax = exact::max_of(pu + n0, n, p.umax);
            uu_bins.add_row(uu, n);
            b_bins.add_row(bmag, n);
          }
        }
      }
      planes.signal[k] = p.signal;
      planes.nu[k] = p.nu;
      planes.eta[k] = p.eta;
      planes.rho_rate[k] = p.rho_rate;
      planes.e_rate[k] = p.e_rate;
      planes.umax[k] = p.umax;
      if constexpr (Columns) {
        planes.uu[k] = exact::Sum();
        planes.uu[k].add(uu_bins);
        planes.bmag[k] = exact::Sum();
        planes.bmag[k].add(b_bins);
      }
    }
  }
}

// Why the run cannot advance: the new dt with the numbers (and the cdt or entry dt) behind it.
std::string no_time_step(const Stability& c, float big, float entry_dt, float new_dt) {
  using text::real;
  std::string why;
  if (!(cdt > 0)) why += "cdt = " + real(cdt) + "; ";
  if (!(entry_dt > 0 && std::isfinite(entry_dt))) why += "dt on entry = " + real(entry_dt) + "; ";
  why += "largest stability number " + real(big) + ": Cu = " + real(c.cu) + ", Cnu = " + real(c.cnu) +
         ", Ceta = " + real(c.ceta) + ", Crho = " + real(c.crho) + ", Ce = " + real(c.ce);
  return "courant: step " + std::to_string(io_m::it) + " at t = " + real(grid_m::t) + ": new dt = " +
         real(new_dt) + " is not a positive finite time step (" + why + ")";
}

// A line every nprint steps; an nprint of 0 counts as 1 and a negative one as its magnitude.
long long print_interval() {
  const long long n = std::llabs(static_cast<long long>(io_m::nprint));
  return n == 0 ? 1 : n;
}

}  // namespace

void init_courant() {
  iprint = 0;
  wc0 = t0 = wc2 = 0;
  ensure_work();
}

CourantReductions courant_reductions(bool columns) {
  using namespace grid_m;
  ensure_work();
  if (columns) reduce_planes<true>();
  else reduce_planes<false>();
  const int nz = u.size() ? u.mz() : 0;
  auto max_of = [nz](const std::vector<float>& p) { return layer::max_of_planes(p.data(), nz, -FLT_MAX); };
  CourantReductions r{max_of(planes.signal), max_of(planes.nu),  max_of(planes.eta), max_of(planes.rho_rate),
                      max_of(planes.e_rate), 0,                  0,                  0};
  if (columns) {
    // Means over the whole box.
    const double zones = double(mx) * double(my) * double(mz);
    r.uu = float(layer::sum_of_planes(planes.uu.data(), nz) / zones);
    r.umax = max_of(planes.umax);
    r.bmag = float(layer::sum_of_planes(planes.bmag.data(), nz) / zones);
  }
  return r;
}

Stability stability_numbers(const CourantReductions& r, float dt, float dx) {
  // 18.6 is the float32 just below the one nearest to 18.6; with 0.5, 0.4 and 1.2 the diffusive
  // numbers carry a factor of 3.1.
  constexpr double c186 = 18.599998474121094, half = 0.5, c04 = double(0.4f), c12 = double(1.2f);
  const double ddt = dt, ddx = dx;
  const double two_dt = float(2.0 * ddt);
  Stability c;
  c.cu = float(double(r.signal) * ddt / ddx);
  c.cnu = float(double(r.nu) * c186 * half * ddt / (ddx * ddx) * c04 / c12);
  c.ceta = float(double(r.eta) * c186 * half * ddt / (ddx * ddx) * c04 / c12);
  c.crho = float(double(r.rho_rate) * two_dt);
  c.ce = float(double(r.e_rate) * two_dt);
  return c;
}

float largest(const Stability& c) {
  float big = c.cu;
  for (float v : {c.cnu, c.ceta, c.crho, c.ce})
    if (v > big || std::isnan(big)) big = v;
  return big;
}

// Sets dt so that the largest stability number becomes cdt, estimates the wall-clock time the run
// still needs, and every nprint steps writes a line of the progress table.
void courant() {
  using grid_m::dt, grid_m::t;
  const bool line_due = io_m::it % print_interval() == 0;
  const CourantReductions r = courant_reductions(line_due);
  const Stability c = stability_numbers(r, dt, grid_m::dx);
  const float big = largest(c);
  const float new_dt = float(double(dt) * double(cdt) / double(big));
  if (!(new_dt > 0 && std::isfinite(new_dt))) {
    // A run gone unstable: the point where it shows says more than the stability numbers.
    const std::string unfit = unfit_state_point(mhd_m::isothermal());
    throw run_error(no_time_step(c, big, dt, new_dt) + (unfit.empty() ? "" : "; the run went unstable: " + unfit));
  }
  // A step below half the float32 spacing of t would leave t where it is, and the run would never
  // reach its end.
  if (float(double(t) + double(new_dt)) == t)
    throw run_error("courant: step " + std::to_string(io_m::it) + " at t = " + text::real(t) + ": new dt = " +
                    text::real(new_dt) + " no longer advances the time (largest stability number " +
                    text::real(big) + ")");
  dt = new_dt;

  const float wc = wallclock();
  if (wc0 == 0) {
    t0 = t;
    wc0 = wc;
    wc2 = wc;
  }
  // Remaining wall-clock time from the pace since the first call.
  float s = float(double(t) - double(t0));
  if (dt > s || std::isnan(s)) s = dt;
  const double t_end = double(io_m::nsnap) * double(io_m::tsnap);
  float remains = float((double(wc) - double(wc0)) * (t_end - double(t)) / double(s));
  char unit = 's';
  if (remains > 100) {
    remains = float(double(remains) / 60.0);
    unit = 'm';
    if (remains > 100) {
      remains = float(double(remains) / 60.0);
      unit = 'h';
      if (remains > 48) {
        remains = float(double(remains) / 24.0);
        unit = 'd';
      }
    }
  }

  if (line_due) {
    const float urms = float(std::sqrt(double(r.uu)));
    const float benergy = float(0.5 * double(r.bmag));
    if (layer::master) {
      if (iprint % 25 == 0) std::cout << '\n' << header << '\n';
      ++iprint;
      // Wall-clock microseconds per zone for the last step.
      const double zones = double(grid_m::my) * double(grid_m::mx) * double(grid_m::mz);
      const float cost = float((double(wc) - double(wc2)) * 1000000.0 / zones);
      line.clear();
      line += text::int_field(io_m::it, 6);
      line += text::fixed(t, 9, 4);
      line += text::fixed(dt, 10, 6);
      line += ' ';
      for (float v : {c.cu, c.cnu, c.ceta, c.crho, c.ce}) line += text::fixed(v, 7, 2);
      line += "  ";
      line += text::fixed(benergy, 8, 4);
      line += text::fixed(urms, 8, 2);
      line += text::fixed(r.umax, 7, 2);
      line += text::fixed(cost, 7, 2);
      line += text::fixed(remains, 7, 2);
      line += "  ";
      line += unit;
      line += '\n';
      std::cout << line << std::flush;
    }
  }
  wc2 = wc;
}

}  // namespace time_m
