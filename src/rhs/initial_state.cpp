#include "rhs/initial_state.hpp"

#include <cmath>
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "layer/layer.hpp"
#include "arith/mathfn.hpp"
#include "params/params.hpp"
#include "ops/stagger.hpp"

namespace {

constexpr int modes = 3;

// sin(-K c) and cos(K c) of every coordinate c of one axis, for each mode: the products K c are
// rounded to float32 and the functions taken in double of that float. Every point of a line
// shares them, so they are formed once per coordinate instead of once per point.
struct ModeTable {
  std::vector<double> sin_m[modes], cos_p[modes];
  ModeTable(const std::vector<float>& c, const float (&k)[modes]) {
    for (int n = 0; n < modes; ++n) {
      sin_m[n].resize(c.size());
      cos_p[n].resize(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) {
        const float minus_kc = float(-double(k[n]) * double(c[i]));
        const float kc = float(double(k[n]) * double(c[i]));
        sin_m[n][i] = mathfn::sin(minus_kc);
        cos_p[n][i] = mathfn::cos(kc);
      }
    }
  }
};

// The extrema are over the whole box, the same on every process: the master writes them.
void range_line(const char* label, const Field& f) {
  const float hi = layer::fmaxval(f), lo = layer::fminval(f);
  if (layer::master) std::cout << ' ' << label << ' ' << text::real(hi) << ' ' << text::real(lo) << '\n';
}

}  // namespace

InitialModel init_values() {
  InitialModel m;
  const params::Group init = {params::var("b0", m.b0), params::var("beta", m.beta)};
  params::read_group("init", init);
  if (layer::master) std::cout << params::format_group("init", init) << std::flush;
  const params::Group init_model = {params::var("amp", m.amp), params::var("kv", m.kv)};
  params::read_group("init_model", init_model);
  if (layer::master) std::cout << params::format_group("init_model", init_model) << std::flush;
  return m;
}

void initial_state(const InitialModel& model, float gamma) {
  using namespace grid_m;
  const float b0 = model.b0, beta = model.beta;
  const float(&amp)[3] = model.amp;
  const float(&kv)[3] = model.kv;
  // A uniform gas at rest; the pressure (gamma - 1) e equals beta rho.
  rho.fill(1.0f);
  px.fill(0.0f);
  py.fill(0.0f);
  pz.fill(0.0f);
  {
    const double e_per_rho = double(beta) / (double(gamma) - 1.0);
    float* ep = e.data();
    const float* r = rho.data();
    pointwise(e, [=](std::ptrdiff_t n) { ep[n] = float(e_per_rho * double(r[n])); });
  }
  bx.fill(0.0f);
  by.fill(0.0f);
  bz.fill(0.0f);

  // Three periodic modes, each component independent of its own coordinate, so div B = 0:
  //   bx += kv amp (sin(-KZ) + ((sin(-KY) - cos(KY)) + cos(KZ))) b0, by and bz cyclically,
  // with K = 2 (pi kv), pi kv rounded to float32.
  float k[modes];
  double weight[modes];
  for (int n = 0; n < modes; ++n) {
    k[n] = float(2.0 * double(float(double(3.1415927f) * double(kv[n]))));
    weight[n] = double(kv[n]) * double(amp[n]);
  }
  const ModeTable tx(x, k), ty(y, k), tz(z, k);
  const double b0d = b0;
  const int nx = bx.mx(), ny = bx.my(), nz = bx.size() ? bx.mz() : 0;
  float* bxp = bx.data();
  float* byp = by.data();
  float* bzp = bz.data();
  parallel_for(bx.size(), nz, [&](int kk) {
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const std::size_t p = bx.index(i, j, kk);
        for (int n = 0; n < modes; ++n) {
          const double sx_ = tx.sin_m[n][i], cx_ = tx.cos_p[n][i];
          const double sy_ = ty.sin_m[n][j], cy_ = ty.cos_p[n][j];
          const double sz_ = tz.sin_m[n][kk], cz_ = tz.cos_p[n][kk];
          bxp[p] = float((weight[n] * (sz_ + ((sy_ - cy_) + cz_))) * b0d + double(bxp[p]));
          byp[p] = float((weight[n] * (sx_ + ((sz_ - cz_) + cx_))) * b0d + double(byp[p]));
          bzp[p] = float((weight[n] * (sy_ + ((sx_ - cx_) + cy_))) * b0d + double(bzp[p]));
        }
      }
    }
  });

  // From the centres, where the modes were evaluated, to the faces. Each component is constant
  // along its own axis, so only rounding changes.
  {
    Field work(bx.mx(), bx.my(), bx.mz(), "init_values work");
    xdn(bx, work);
    bx.copy_from(work);
    ydn(by, work);
    by.copy_from(work);
    zdn(bz, work);
    bz.copy_from(work);
  }

  range_line("maxval(rho),minval(rho) :", rho);
  range_line("maxval(e),minval(e)     :", e);
  range_line("maxval(bx),minval(bx)   :", bx);
  range_line("maxval(by),minval(by)   :", by);
  range_line("maxval(bz),minval(bz)   :", bz);
  std::cout << std::flush;
}
