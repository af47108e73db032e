#include "time/courant.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "arith/exact_sum.hpp"
#include "arith/mathfn.hpp"
#include "base/error.hpp"
#include "base/field.hpp"
#include "base/format.hpp"
#include "layer/layer.hpp"
#include "mesh/grid.hpp"
#include "output/clock.hpp"
#include "output/io.hpp"
#include "output/state_check.hpp"
#include "rhs/diagnostics.hpp"
#include "rhs/mhd.hpp"

namespace time_m {

namespace {

// The partial results of each z plane of this process's part (or of each band of rows of each
// plane, when there are fewer planes than threads), combined by the process layer.
struct PlanePartials {
  layer::PlaneExtrema signal, nu, eta, rho_rate, e_rate, umax;
  layer::PlaneSums uu, bmag;
};
PlanePartials planes;

// State that courant keeps across calls, zero at program start.
int iprint = 0;  // progress lines written so far
float wc0 = 0;   // wall clock at the first call; 0 while not yet set
float t0 = 0;    // simulated time at the first call
float wc2 = 0;   // wall clock at the previous call
std::string line;  // the progress line, reused so that writing it does not allocate

constexpr const char* header =
    "   it    time    dt          <------ Courant numbers ------->   Benergy    Urms   Umax  micros  remains";

// The partials to combine: storage for as many is held from start-up (so a reduction does not
// allocate), and the count is set after each reduction.
void reserve_partials(int count) {
  for (auto* v : {&planes.signal, &planes.nu, &planes.eta, &planes.rho_rate, &planes.e_rate, &planes.umax})
    v->reserve(count);
  for (auto* v : {&planes.uu, &planes.bmag}) v->reserve(count);
}

// The planes of the current mesh, and the row buffers of the centred field (obtained at start-up
// and again only if the mesh changes).
void ensure_work() {
  using grid_m::u;
  const int mz = u.size() ? u.mz() : 0;
  mhd_m::fused::fit(u.mx(), u.my(), u.mz());
  reserve_partials(mz * std::max(1, mhd_m::fused::threads()));
  line.reserve(128);
}

// Rows are taken in pieces of this many points: each piece's per-element temporaries are formed in
// a vectorisable pass into buffers on the stack, then reduced in storage order.
constexpr int piece = 256;

// One row of the fields the diagnostics read at the point.
struct Row {
  const float *u, *ca, *nu, *eta, *drdt, *rho, *dedt, *e;
};

// The temporaries of one piece from point i0, exactly as the plain form stores them in float32
// fields. A lone sum, quotient or product of two float32 values has the same bits computed in
// float as computed in double and rounded. bx ... bz are the piece's centre values of the magnetic
// field (float32 results, held as doubles or floats).
template <bool Columns, class X, class Y, class Z>
void form_piece(const Row& r, int i0, int len, const X* bx, const Y* by, const Z* bz, float* signal,
                float* rho_rate, float* e_rate, float* uu, float* bmag) {
  const float *pu = r.u + i0, *pca = r.ca + i0, *pdrdt = r.drdt + i0, *prho = r.rho + i0, *pdedt = r.dedt + i0,
              *pe = r.e + i0;
  for (int i = 0; i < len; ++i) {
    signal[i] = pu[i] + pca[i];
    rho_rate[i] = std::fabs(pdrdt[i] / prho[i]);
    e_rate[i] = std::fabs(pdedt[i] / pe[i]);
  }
  if constexpr (Columns) {
    for (int i = 0; i < len; ++i) uu[i] = pu[i] * pu[i];
    // |B| four at a time (the square root of each lane is the one of the scalar form).
    using diagnostics::magnitude;
    int i = 0;
    for (; i + 4 <= len; i += 4)
      mathfn::store4(bmag + i, magnitude(mathfn::load4(bx + i0 + i), mathfn::load4(by + i0 + i), mathfn::load4(bz + i0 + i)));
    for (; i < len; ++i) bmag[i] = float(magnitude(double(bx[i0 + i]), double(by[i0 + i]), double(bz[i0 + i])));
  }
}

// Every per-element quantity of the diagnostics in one pass, planes in parallel. Each plane's
// maxima and exact sums are formed as fmaxval and faver form them and combined by the process
// layer, so the results depend neither on the number of threads nor on the grid of processes.
// With the columns, the evaluator forms the centred field xup(bx), yup(by), zup(bz) of each row,
// with the bits of the whole-field operators.
template <bool Columns>
void reduce_planes() {
  using namespace grid_m;
  using diagnostics::at;
  auto plane = [nx = u.mx()](int k, auto& rows) {
    alignas(64) float signal[piece], rho_rate[piece], e_rate[piece], uu[piece], bmag[piece];
    exact::Bins uu_bins, b_bins;
    struct {
      float signal, nu, eta, rho_rate, e_rate, umax;
    } p{-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int j = rows.j0; j < rows.j1; ++j) {
      const auto in = rows(j);
      const Row r{std::get<0>(in), std::get<1>(in), std::get<2>(in), std::get<3>(in),
                  std::get<4>(in), std::get<5>(in), std::get<6>(in), std::get<7>(in)};
      for (int i0 = 0; i0 < nx; i0 += piece) {
        const int len = nx - i0 < piece ? nx - i0 : piece;
        if constexpr (Columns) {
          form_piece<true>(r, i0, len, std::get<8>(in), std::get<9>(in), std::get<10>(in), signal, rho_rate, e_rate,
                           uu, bmag);
        } else {
          form_piece<false>(r, i0, len, r.u, r.u, r.u, signal, rho_rate, e_rate, uu, bmag);
        }
        // The maxima of fmaxval (which depend on no order) and the exact sums of faver.
        const std::size_t n = std::size_t(len);
        p.signal = exact::max_of(signal, n, p.signal);
        p.nu = exact::max_of(r.nu + i0, n, p.nu);
        p.eta = exact::max_of(r.eta + i0, n, p.eta);
        p.rho_rate = exact::max_of(rho_rate, n, p.rho_rate);
        p.e_rate = exact::max_of(e_rate, n, p.e_rate);
        if constexpr (Columns) {
          p.umax = exact::max_of(r.u + i0, n, p.umax);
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
      planes.uu.set(k, uu_bins);
      planes.bmag.set(k, b_bins);
    }
  };
  const std::tuple fields{at(u), at(ca), at(nu), at(eta), at(drdt), at(rho), at(dedt), at(e)};
  diagnostics::Box bands;
  bands.bands = true;
  if constexpr (Columns)
    reserve_partials(diagnostics::reduce("courant: the columns of a progress line", plane,
                                         std::tuple_cat(fields, diagnostics::centred_field()), bands));
  else
    reserve_partials(diagnostics::reduce("courant: the stability numbers", plane, fields, bands));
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
  CourantReductions r{planes.signal.largest(), planes.nu.largest(), planes.eta.largest(), planes.rho_rate.largest(),
                      planes.e_rate.largest(), 0,                   0,                    0};
  if (columns) {
    // Means over the whole box.
    const double zones = double(mx) * double(my) * double(mz);
    r.uu = float(planes.uu.total() / zones);
    r.umax = planes.umax.largest();
    r.bmag = float(planes.bmag.total() / zones);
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
