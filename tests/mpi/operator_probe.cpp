// Applies every staggered operator and filter, and a fused formula of each axis, to fields with
// values that depend only on the global index, and writes the results as records of "probe.dat"
// in the snapshot layout. Built with either process layer: a run on any grid of processes must
// write the bytes of the run on one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "layer/layer.hpp"
#include "arith/mathfn.hpp"
#include "rhs/mhd.hpp"
#include "rhs/evaluator.hpp"
#include "params/params.hpp"
#include "ops/stagger.hpp"

namespace {

// A value of the global point (i, j, k) and a seed, in [-1, 1), with some exact zeros.
float value(int i, int j, int k, int seed) {
  // The products are taken in unsigned 32-bit arithmetic, where overflow wraps and is well
  // defined, so the hash of a point is the same on every process.
  std::uint32_t h = std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u ^ std::uint32_t(k) * 83492791u ^
                    std::uint32_t(seed) * 2654435761u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  if (h % 17 == 0) return 0.0f;
  // The low 24 bits, divided by 2^23, lie in [0, 2), and subtracting 1 gives [-1, 1). For example
  // 0xC00000 gives 1.5 - 1 = 0.5. Each result is a multiple of 2^-23, so the conversion to float
  // is exact.
  return float(double(h & 0xffffff) / double(1 << 23) - 1.0);
}

// Adds the part's offsets to the local indices, so a point gets the same value whichever process
// holds it.
void fill(Field& f, int seed) {
  const layer::Part& p = layer::part();
  for (int k = 0; k < f.mz(); ++k)
    for (int j = 0; j < f.my(); ++j)
      for (int i = 0; i < f.mx(); ++i) f.at(i, j, k) = value(i + p.ox, j + p.oy, k + p.oz, seed);
}

void run() {
  params::open_file("input.txt");
  layer::init_mpi();
  grid_m::init_grid(0);
  stagger_m::init_stagger(grid_m::dx, grid_m::dy, grid_m::dz);
  mhd_m::init_mhd();
  const layer::Part& p = layer::part();
  Field f(p.mx, p.my, p.mz), g(p.mx, p.my, p.mz), h(p.mx, p.my, p.mz), out(p.mx, p.my, p.mz);
  fill(f, 1);
  fill(g, 2);
  fill(h, 3);
  // The macro expands to each operator's name followed by a comma, so the filters can follow it
  // directly in the list.
  std::vector<void (*)(const Field&, Field&)> ops = {
#define PROBE_OP(name, axis, dir, kind, order) name,
      STAGGER_OPERATORS(PROBE_OP)
#undef PROBE_OP
          smooth3, max3, max5, smooth3w};
  const int fd = layer::master ? ::open("probe.dat", O_WRONLY | O_CREAT | O_TRUNC, 0666) : -1;
  // Processes other than the master contribute true, so the master's result decides for all and
  // they throw together.
  if (!layer::all(!layer::master || fd >= 0)) throw run_error("probe.dat: cannot be created");
  // Bytes of one record, the whole mesh and not the part: 24 x 18 x 12 points give 20736. The
  // 64-bit factor comes early so that the product is not formed in int.
  const std::int64_t L = 4 * std::int64_t(grid_m::mx) * grid_m::my * grid_m::mz;
  std::int64_t off = 0;
  // Every process must call this equally often and in the same order: each advances its own copy
  // of the offset, and the copies agree only then.
  auto put = [&](const Field& r) {
    if (!layer::all(layer::write_part(fd, "probe.dat", r, off))) throw run_error("probe.dat: cannot be written");
    off += L;
  };
  for (auto op : ops) {
    op(f, out);
    put(out);
  }
  namespace op = mhd_m::fused::op;
  auto three = [](auto a, auto b, auto c) { return (a * b - c) * 0.5; };
  // The first three formulas each stay on one axis, and the fourth mixes all three. Both settings
  // of the switch write their own four records.
  for (bool plain : {false, true}) {
    mhd_m::fused::set_plain(plain);
    mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: three terms", out, three, op::ddxup(f), op::xdn(g), op::xup1(h));
    put(out);
    mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: three terms", out, three, op::ddydn(f), op::yup(g), op::ddyup1(h));
    put(out);
    mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: three terms", out, three, op::zdn(f), op::ddzup(g), op::zdn1(h));
    put(out);
    mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: three terms", out, three, op::xdn(f), op::ydn(g), op::ddzdn(h));
    put(out);
  }
  using mhd_m::fused::at;
  // The right-hand side of a lively state section by section, every temporary that a section leaves
  // for later ones, and every field at the end.
  {
    using namespace grid_m;
    int seed = 10;
    for (Field* v : {&px, &py, &pz, &bx, &by, &bz}) fill(*v, seed++);
    fill(rho, seed++);
    fill(e, seed++);
    // Maps [-1, 1) to about 0.8 to 1.2, which keeps density and energy positive.
    for (Field* v : {&rho, &e})
      for (std::size_t n = 0; n < v->size(); ++n) (*v)[n] = 1.0f + 0.2f * (*v)[n];
    for (bool plain : {false, true}) {
      mhd_m::fused::set_plain(plain);
      mhd_m::set_plain_kernels(plain);
      // Clears everything but the eight input fields, so the second pass does not start from
      // results of the first.
      for (const NamedField& n : all_fields())
        if (n.field != &rho && n.field != &e && n.field != &px && n.field != &py && n.field != &pz &&
            n.field != &bx && n.field != &by && n.field != &bz)
          n.field->fill(0.0f);
      for (void (*section)() : {mhd_m::derived_variables, mhd_m::viscosity, mhd_m::mass_flux, mhd_m::continuity,
                                mhd_m::current, mhd_m::electric_field, mhd_m::induction, mhd_m::viscous_stress,
                                mhd_m::energy, mhd_m::momentum_flux, mhd_m::magnetic_diffusivity}) {
        section();
        // The list is asked for again after each section, so a temporary that stays held is
        // written once per section.
        for (const mhd_m::Temporary& t : mhd_m::held_temporaries()) put(*t.field);
      }
      for (const NamedField& n : all_fields()) put(*n.field);
    }
  }
  {
    namespace op = mhd_m::fused::op;
    for (bool plain : {false, true}) {
      mhd_m::fused::set_plain(plain);
      Field t1(p.mx, p.my, p.mz);
      auto square = [](auto g) { return g * g; };
      mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: squared x derivative", t1, square, op::ddxdn(f));
      put(t1);
      mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: three second-order terms", out, [](auto x, auto y, auto z, auto n) { return mathfn::round_to_float((x + y) + z) * 0.3 + n; },
                             op::xup1(t1), op::yup1(g), op::zup1(h), at(f));
      put(out);
      mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: two second-order terms", out, [](auto x, auto y, auto n) { return (x + y) * 0.3 + n; },
                             op::xup1(t1), op::yup1(g), at(f));
      put(out);
      mhd_m::fused::evaluate(stagger_m::Arith::exact, "probe: one second-order term", out, [](auto x, auto n) { return x * 0.3 + n; }, op::xup1(t1), at(f));
      put(out);
    }
  }
  // A braced list is evaluated left to right, so all processes enter the reductions in the same
  // order. The last argument is 1 on rank 0 and 0 elsewhere, which makes its sum independent of
  // the process count.
  const float r[4] = {layer::fmaxval(f), layer::fminval(g), layer::faver(h), layer::fsum(float(layer::mpi_rank == 0))};
  if (layer::master) std::cout << r[0] << ' ' << r[1] << ' ' << r[2] << ' ' << r[3] << '\n';
  if (fd >= 0) ::close(fd);
  layer::end_mpi();
}

}  // namespace

int main() {
  try {
    run();
  } catch (const std::exception& e) {
    // An exception skips the close and end_mpi calls in run, so ending the processes is left to
    // stop, whose result becomes the exit status.
    return layer::stop(e.what());
  }
  return 0;
}
