#include "output/state_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"

namespace {

constexpr std::size_t none = SIZE_MAX;

// The first element of f, in storage order, for which good() is false; `none` if there is none.
// The planes are searched in parallel and the smallest index wins, so the answer does not depend
// on the thread count.
template <class Good>
std::size_t first_bad(const Field& f, Good good) {
  const std::size_t plane = f.plane();
  const int mz = f.size() ? f.mz() : 0;
  const float* d = f.data();
  std::size_t first = none;
  on_threads(f.size() > parallel_points ? omp_get_max_threads() : 1, [&](int thread, int team) {
    std::size_t mine = none;
    for (int k = int(std::int64_t(mz) * thread / team); k < int(std::int64_t(mz) * (thread + 1) / team) && mine == none; ++k) {
      const float* p = d + std::size_t(k) * plane;
      for (std::size_t n = 0; n < plane; ++n)
        if (!good(p[n])) {
          mine = std::size_t(k) * plane + n;
          break;
        }
    }
#pragma omp critical(first_bad)
    first = std::min(first, mine);
  });
  return first;
}

// "rho = -1 at (3, 1, 2)": the value and its point on the whole mesh.
std::string bad_point(const char* name, const Field& f, std::size_t n) {
  const layer::Part& p = layer::part();
  const std::size_t mx = std::size_t(f.mx()), my = std::size_t(f.my());
  const long long i = (long long)(n % mx) + p.ox + 1, j = (long long)(n / mx % my) + p.oy + 1,
                  k = (long long)(n / (mx * my)) + p.oz + 1;
  return std::string(name) + " = " + text::real(f[n]) + " at (" + std::to_string(i) + ", " + std::to_string(j) +
         ", " + std::to_string(k) + ")";
}

// The first point of the state, field by field in the order of the records, that the equations
// cannot advance, with what they need there; "" when there is none on this process.
std::string first_unfit_point(bool isothermal) {
  for (const grid_m::Evolved& v : grid_m::evolved()) {
    const bool is_rho = v.f == &grid_m::rho, is_e = v.f == &grid_m::e;
    if (is_e && isothermal) continue;
    std::size_t n;
    const char* need;
    if (is_rho) {
      n = first_bad(*v.f, [](float x) { return x > 0 && std::isfinite(x); });
      need = "a positive finite rho";
    } else if (is_e) {
      n = first_bad(*v.f, [](float x) { return x >= 0 && std::isfinite(x); });
      need = "a finite e of at least 0";
    } else {
      n = first_bad(*v.f, [](float x) { return std::isfinite(x); });
      need = "finite momenta and magnetic field";
    }
    if (n != none) return bad_point(v.name, *v.f, n) + "; a state the equations can advance needs " + need;
  }
  return "";
}

}  // namespace

void check_starting_state(const std::string& source, bool isothermal) {
  std::string found = first_unfit_point(isothermal);
  const std::string advance = "a state the equations can advance needs";
  if (const std::size_t at = found.find(advance); at != std::string::npos)
    found.replace(at, advance.size(), "a starting state needs");
  if (!found.empty()) found = source + ": " + found;
  if (!layer::all(found.empty()))
    throw run_error(found.empty() ? source + ": the starting state of another process is not one the equations can advance"
                                  : found);
}

std::string unfit_state_point(bool isothermal) {
  const std::string found = first_unfit_point(isothermal);
  if (layer::all(found.empty())) return "";
  return found.empty() ? "the state of another process can no longer be advanced" : found;
}

void check_finite_state(int s, bool isothermal) {
  std::string found;
  for (const grid_m::Evolved& v : grid_m::evolved()) {
    if (v.f == &grid_m::e && isothermal) continue;
    const std::size_t n = first_bad(*v.f, [](float x) { return std::isfinite(x); });
    if (n != none) {
      found = bad_point(v.name, *v.f, n);
      break;
    }
  }
  if (!layer::all(found.empty()))
    throw run_error("write_snapshot: the state is no longer finite at step " + std::to_string(io_m::it) +
                    ", t = " + text::real(grid_m::t) + ": " + (found.empty() ? "on another process" : found) +
                    "; snapshot " + std::to_string(s) + " is not written");
}
