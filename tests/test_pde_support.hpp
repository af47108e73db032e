#pragma once
// Shared set-up of the right-hand-side tests: a mesh with the pde work fields, smooth random
// states, and bit-for-bit comparisons of fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mesh/grid.hpp"
#include "rhs/mhd.hpp"
#include "params/params.hpp"
#include "testing.hpp"

namespace pde_test {

constexpr double pi = 3.14159265358979323846;

// The arithmetic the physics tests run pde in: MHD_TEST_ARITHMETIC=float32 in the environment of
// the test binary runs them again in the float32 arithmetic (a ctest of its own).
inline std::string test_arithmetic() {
  const char* a = std::getenv("MHD_TEST_ARITHMETIC");
  return a ? std::string(" arithmetic=") + a : std::string();
}

// A unit box of mx x my x mz points with the default physics parameters and the work fields of
// pde.
inline void setup_pde(int mx, int my, int mz) {
  testing_support::setup_mesh(mx, my, mz);
  params::open_text("input.txt", "&mhd" + test_arithmetic() + " /\n");
  testing_support::QuietStdout quiet;
  mhd_m::init_mhd();
}

// f(i, j, k) = value(x, y, z) with x = i / mx ... (index units scaled to the unit box).
template <class Value>
void set(Field& f, Value value) {
  for (int k = 0; k < f.mz(); ++k)
    for (int j = 0; j < f.my(); ++j)
      for (int i = 0; i < f.mx(); ++i)
        f.at(i, j, k) = float(value(double(i) / f.mx(), double(j) / f.my(), double(k) / f.mz()));
}

// A smooth periodic field: mean plus a few long-wave modes of random direction and phase.
class SmoothRandom {
 public:
  explicit SmoothRandom(unsigned seed) : rng_(seed) {}
  void operator()(Field& f, double mean, double amplitude) {
    std::uniform_int_distribution<int> wave(-2, 2);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Mode {
      int kx, ky, kz;
      double a, phase;
    } modes[3];
    for (Mode& m : modes) {
      m = {wave(rng_), wave(rng_), wave(rng_), amplitude * (0.4 + 0.6 * unit(rng_)), 2 * pi * unit(rng_)};
      if (m.kx == 0 && m.ky == 0 && m.kz == 0) m.kx = 1;
    }
    set(f, [&](double x, double y, double z) {
      double v = mean;
      for (const Mode& m : modes) v += m.a * std::sin(2 * pi * (m.kx * x + m.ky * y + m.kz * z) + m.phase);
      return v;
    });
  }
  // Uncorrelated values in [-1, 1), as a caller's scaled derivative arrays may hold.
  void noise(Field& f) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t n = 0; n < f.size(); ++n) f[n] = d(rng_);
  }

 private:
  std::mt19937 rng_;
};

inline std::vector<Field*> derivative_arrays() {
  std::vector<Field*> r;
  for (const grid_m::Evolved& v : grid_m::evolved()) r.push_back(v.dfdt);
  return r;
}

// A temporary of pde while it holds its storage (between the section that forms it and the start of
// the first section after its span).
inline const Field& temp(const char* name) { return mhd_m::temporary(name); }

// A copy of f, to be read after f's storage has been lent on.
inline Field copy_of(const Field& f) {
  Field c(f.mx(), f.my(), f.mz());
  c.copy_from(f);
  return c;
}

// The sections of pde in the order in which it runs them.
inline std::vector<void (*)()> pde_sections() {
  using namespace mhd_m;
  return {derived_variables, viscosity, mass_flux,      continuity, current,          electric_field,
          induction,         viscous_stress, energy,    momentum_flux, magnetic_diffusivity};
}

// Runs the sections of pde from the first up to and including `last`.
inline void run_sections_through(void (*last)()) {
  for (void (*section)() : pde_sections()) {
    section();
    if (section == last) return;
  }
}

// pde section by section: the values of every temporary that each section leaves for the later
// ones ("ux after section 3"), then of every field of the mesh, each with its name.
struct NamedValues {
  std::string name;
  std::vector<float> v;
};
inline std::vector<NamedValues> pde_by_sections() {
  std::vector<NamedValues> r;
  int s = 0;
  for (void (*section)() : pde_sections()) {
    section();
    ++s;
    for (const mhd_m::Temporary& t : mhd_m::held_temporaries())
      r.push_back({t.name + std::string(" after section ") + std::to_string(s),
                   std::vector<float>(t.field->data(), t.field->data() + t.field->size())});
  }
  for (const grid_m::NamedField& f : grid_m::all_fields())
    r.push_back({f.name, std::vector<float>(f.field->data(), f.field->data() + f.field->size())});
  return r;
}

// A smooth state with positive density and energy, flow and field of order one, and noise in the
// derivative arrays.
inline void random_state(unsigned seed) {
  using namespace grid_m;
  SmoothRandom r(seed);
  r(rho, 1.0, 0.15);
  r(e, 2.0, 0.5);
  r(px, 0.0, 0.3);
  r(py, 0.0, 0.3);
  r(pz, 0.0, 0.3);
  r(bx, 0.0, 0.5);
  r(by, 0.0, 0.5);
  r(bz, 0.0, 0.5);
  for (Field* d : derivative_arrays()) r.noise(*d);
}

inline std::vector<float> values(const Field& f) { return std::vector<float>(f.data(), f.data() + f.size()); }

inline bool same_bits(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// Empty when a and b agree bit for bit, else the first differing element.
inline std::string first_difference(const std::vector<float>& a, const Field& b) {
  for (std::size_t n = 0; n < a.size(); ++n)
    if (std::memcmp(&a[n], b.data() + n, sizeof(float)) != 0)
      return "element " + std::to_string(n) + ": " + std::to_string(a[n]) + " vs " + std::to_string(b[n]);
  return "";
}

// Fills the derivative arrays with noise (as a caller's scaled registers), runs pde and lists the
// arrays it changed in any bit: empty when the right-hand side is an exact zero everywhere.
inline std::string derivatives_changed_by_pde(unsigned seed) {
  SmoothRandom noise(seed);
  for (Field* d : derivative_arrays()) noise.noise(*d);
  std::vector<std::vector<float>> before;
  for (Field* d : derivative_arrays()) before.push_back(values(*d));
  mhd_m::pde();
  std::string changed;
  for (std::size_t v = 0; v < before.size(); ++v) {
    const std::string d = first_difference(before[v], *derivative_arrays()[v]);
    if (!d.empty()) changed += "array " + std::to_string(v) + " " + d + "; ";
  }
  return changed;
}

inline double max_abs(const Field& f) {
  double m = 0;
  for (std::size_t n = 0; n < f.size(); ++n) m = std::max(m, std::fabs(double(f[n])));
  return m;
}

}  // namespace pde_test
