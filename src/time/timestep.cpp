#include "time/timestep.hpp"

#include <climits>
#include <cmath>
#include <iostream>

#include "time/courant.hpp"
#include "base/error.hpp"
#include "base/field.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "rhs/mhd.hpp"

namespace time_m {

std::vector<params::Var> timestp_group() {
  return {params::var("cdt", cdt), params::var("dt", grid_m::dt), params::var("nprint", io_m::nprint)};
}

int default_nprint(int mx, int my, int mz) {
  const double x = 1.0 / (double(mx) * double(8e-6f) * double(my) * double(mz));
  const double n = std::ceil(x);
  if (!(n >= 1.0)) return 1;
  if (n >= double(INT_MAX)) return INT_MAX;
  return int(n);
}

void init_timestep() {
  init_courant();
  grid_m::t = 0;
  io_m::it = 0;
  cdt = 0.4f;
  grid_m::dt = 0.01f;
  io_m::nprint = default_nprint(grid_m::mx, grid_m::my, grid_m::mz);
  params::read_group("timestp", timestp_group());
  if (layer::master) std::cout << params::format_group("timestp", timestp_group()) << std::flush;
  // A run from the initial state starts with this dt (a restart takes the one stored with its
  // snapshot): the first step divides by it.
  if (io_m::iread == 0 && !(grid_m::dt > 0 && std::isfinite(grid_m::dt)))
    throw run_error("input.txt: group &timestp: bad value dt = " + text::real(grid_m::dt) +
                    ": the starting time step must be positive and finite");
}

namespace {

// body(p, r) for each evolved field p and each thread's run r of its points, on one team: each
// thread takes the same run of every field.
template <class Body>
void each_evolved(Body body) {
  const auto& all = grid_m::evolved();
  const std::size_t n = all[0].f->size();
  on_threads(n > parallel_points ? omp_get_max_threads() : 1, [&](int thread, int team) {
    const PointRange r = point_range(std::ptrdiff_t(n), thread, team);
    for (const grid_m::Evolved& p : all) body(p, r);
  });
}

}  // namespace

// Low-storage scheme with one register per variable: q = alpha q + F(u), then u = u + beta dt q.
// The scaling of q for the second and third substeps is done in the pass that updates u with it.
void timestep(Hook rhs, Hook cour) {
  each_evolved([a = double(alpha[0])](const grid_m::Evolved& p, PointRange r) {
    float* q = p.dfdt->data();
    for (std::ptrdiff_t n = r.begin; n < r.end; ++n) q[n] = float(a * double(q[n]));
  });
  for (isubstep = 1; isubstep <= 3; ++isubstep) {
    rhs();
    if (isubstep == 1) cour();
    // beta dt is formed once from the dt that courant has just set, and kept in double.
    const double bdt = double(beta[isubstep - 1]) * double(grid_m::dt);
    if (isubstep < 3) {
      each_evolved([bdt, a = double(alpha[isubstep])](const grid_m::Evolved& p, PointRange r) {
        float* u = p.f->data();
        float* q = p.dfdt->data();
        for (std::ptrdiff_t n = r.begin; n < r.end; ++n) {
          u[n] = float(double(u[n]) + bdt * double(q[n]));
          q[n] = float(a * double(q[n]));
        }
      });
    } else {
      each_evolved([bdt](const grid_m::Evolved& p, PointRange r) {
        float* u = p.f->data();
        const float* q = p.dfdt->data();
        for (std::ptrdiff_t n = r.begin; n < r.end; ++n) u[n] = float(double(u[n]) + bdt * double(q[n]));
      });
    }
  }
  isubstep = 3;
  grid_m::t = float(double(grid_m::t) + double(grid_m::dt));
  io_m::it = io_m::it + 1;
}

void timestep() { timestep(mhd_m::pde, courant); }

}  // namespace time_m
