/*
 * Turns group `grid` of the input into the mesh of the run. init_grid reads the group into the
 * namespace's variables, derives spacings and bounds, lets the process layer place this process's
 * part, checks the memory, allocates, and fills the coordinates last. The order matters:
 * layer::part() has its extents and offsets only after the layer's init_mpi_grid, and the
 * coordinate arrays have their length only after allocate_arrays. One table of pointers to the
 * global fields drives the memory count, the allocation and the release alike.
 */
#include "mesh/grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"
#include "layer/layer.hpp"
#include "base/memory.hpp"
#include "params/params.hpp"

namespace grid_m {

// The entries must number field_count: with fewer, the last pointers would be null and
// allocate_arrays would dereference them.
const std::array<NamedField, field_count>& all_fields() {
  static const std::array<NamedField, field_count> list{{
      {"rho", &rho},     {"u", &u},         {"ca", &ca},       {"nu", &nu},       {"e", &e},
      {"px", &px},       {"py", &py},       {"pz", &pz},       {"bx", &bx},       {"by", &by},
      {"bz", &bz},       {"drdt", &drdt},   {"dedt", &dedt},   {"dpxdt", &dpxdt}, {"dpydt", &dpydt},
      {"dpzdt", &dpzdt}, {"dbxdt", &dbxdt}, {"dbydt", &dbydt}, {"dbzdt", &dbzdt}, {"eta", &eta},
  }};
  return list;
}

// The order differs from all_fields, with e after pz, and it is the order of the snapshot records,
// so moving an entry changes the file layout.
const std::array<Evolved, mvar>& evolved() {
  static const std::array<Evolved, mvar> list{{{"rho", &rho, &drdt},
                                               {"px", &px, &dpxdt},
                                               {"py", &py, &dpydt},
                                               {"pz", &pz, &dpzdt},
                                               {"e", &e, &dedt},
                                               {"bx", &bx, &dbxdt},
                                               {"by", &by, &dbydt},
                                               {"bz", &bz, &dbzdt}}};
  return list;
}

std::vector<params::Var> grid_group(const GridVariables& v) {
  return {params::var("mx", v.mx),         params::var("my", v.my),         params::var("mz", v.mz),
          params::var("sx", v.sx),         params::var("sy", v.sy),         params::var("sz", v.sz),
          params::var("mpi_mx", v.mpi_mx), params::var("mpi_my", v.mpi_my), params::var("mpi_mz", v.mpi_mz)};
}

// The temporary GridVariables holds only references, so the entries are bound to the namespace's
// own variables and not to the temporary.
std::vector<params::Var> grid_group() { return grid_group({mx, my, mz, sx, sy, sz, mpi_mx, mpi_my, mpi_mz}); }

void init_grid(int work_fields, int (*work_planes)(int mz)) {
  // Values in force before the group is read. An extent still 0 afterwards fails the check below,
  // so the mesh has no default size, while the box defaults to length 1.
  mx = my = mz = 0;
  sx = sy = sz = 1.0f;
  mpi_mx = 1;
  mpi_my = 0;
  mpi_mz = 1;
  params::read_group("grid", grid_group());
  for (const auto& [name, n] : {std::pair{"mx", mx}, std::pair{"my", my}, std::pair{"mz", mz}})
    if (n < 1)
      throw run_error("input.txt: group &grid: bad value " + std::string(name) + " = " + std::to_string(n) +
                      ": a mesh needs at least 1 point along each axis");

  // Divided in double and rounded once: sx = 1 with mx = 4 gives dx = 0.25.
  dx = float(double(sx) / double(mx));
  dy = float(double(sy) / double(my));
  dz = float(double(sz) / double(mz));
  // The derivatives divide by the spacing: a box of no length (or one whose spacing vanishes in
  // 32 bits) gives infinite derivatives after the first snapshot.
  for (const auto& [name, length, n, d] : {std::tuple{"sx", sx, mx, dx}, std::tuple{"sy", sy, my, dy},
                                           std::tuple{"sz", sz, mz, dz}}) {
    // Written as a negated condition so that NaN, which fails every comparison, is refused too.
    if (!(length > 0 && std::isfinite(length)))
      throw run_error("input.txt: group &grid: bad value " + std::string(name) + " = " + text::real(length) +
                      ": the box needs a positive finite length along each axis");
    // A positive spacing can still have an infinite reciprocal: 1e-39 gives 1e39, beyond the
    // largest float. In the message, name + 1 drops the leading s, so "sx" yields "sx/mx".
    if (!(d > 0 && std::isfinite(1.0f / d)))
      throw run_error("input.txt: group &grid: bad value " + std::string(name) + " = " + text::real(length) + ": the spacing " +
                      std::string(name) + "/m" + (name + 1) + " = " + text::real(d) + " is too small for 32-bit reals (the derivatives divide by it)");
  }
  // Points are cell centres and the first lies at 0, so the box starts half a spacing below it: sx
  // = 1 and mx = 4 give -0.125 to 0.875.
  xmin = float(-(double(dx) * 0.5));
  xmax = float(double(sx) - double(dx) * 0.5);
  ymin = float(-(double(dy) * 0.5));
  ymax = float(double(sy) - double(dy) * 0.5);
  zmin = float(-(double(dz) * 0.5));
  zmax = float(double(sz) - double(dz) * 0.5);
  xmin_mpi = xmin;
  ymin_mpi = ymin;
  zmin_mpi = zmin;
  xmax_mpi = xmax;
  ymax_mpi = ymax;
  zmax_mpi = zmax;
  layer::init_mpi_grid(mx, my, mz, mpi_mx, mpi_my, mpi_mz);
  if (layer::master) std::cout << params::format_group("grid", grid_group()) << std::flush;

  // The kernel grants far more than it can back and kills the run, without a word, once the
  // fields are touched: a mesh that cannot fit is refused before anything is allocated.
  {
    const layer::Part& p = layer::part();
    // In double because the byte count overflows int: 2048 points along each axis take about
    // 3.4e10 bytes per field.
    const double plane = 4.0 * double(p.mx) * double(p.my), field = plane * double(p.mz);
    const std::size_t blocks = all_fields().size() + std::size_t(work_fields > 0 ? work_fields : 0);
    const int planes = work_planes ? std::max(0, work_planes(p.mz)) : 0;
    // A part of 100 x 100 x 100 with 5 work fields and 10 work planes needs 25 x 4,000,000 + 10 x
    // 40,000 = 100,400,000 bytes.
    const double needed = field * double(blocks) + plane * double(planes);
    const MemoryRoom room = memory_room();
    const bool fits = needed <= double(room.bytes);
    // Every process must reach this call, and all of them throw if one lacks room; `fits` then
    // selects which reason this process reports.
    if (!layer::all(fits))
      throw run_error("init_grid: out of memory: a " + std::to_string(mx) + " x " + std::to_string(my) + " x " + std::to_string(mz) +
                      " mesh needs " + bytes_text(needed) + (layer::mpi_size > 1 ? " per process" : "") + " (" +
                      std::to_string(blocks) + " fields of " + bytes_text(field) +
                      (planes > 0 ? " and " + std::to_string(planes) + " planes of " + bytes_text(plane) : std::string()) +
                      ") but " + (fits ? "another process has less room" : bytes_text(double(room.bytes)) + " are available (" + room.limit + ")"));
  }

  allocate_arrays();

  // Coordinates and bounds of this process's part, from its global offsets.
  const layer::Part& p = layer::part();
  // Multiplied from the global index rather than summed step by step, so rounding does not build
  // up and a point has the same coordinate whatever part holds it.
  for (int i = 0; i < p.mx; ++i) x[i] = float(double(dx) * double(i + p.ox));
  for (int j = 0; j < p.my; ++j) y[j] = float(double(dy) * double(j + p.oy));
  for (int k = 0; k < p.mz; ++k) z[k] = float(double(dz) * double(k + p.oz));
  // A part's upper bound uses the same expression as the lower bound of the part that starts at ox
  // + mx, so the two agree exactly. With dx = 0.25, ox = 4 and mx = 4 the bounds are 0.875 and
  // 1.875.
  xmin_mpi = float((double(p.ox) - 0.5) * double(dx));
  xmax_mpi = float((double(p.ox + p.mx) - 0.5) * double(dx));
  ymin_mpi = float((double(p.oy) - 0.5) * double(dy));
  ymax_mpi = float((double(p.oy + p.my) - 0.5) * double(dy));
  zmin_mpi = float((double(p.oz) - 0.5) * double(dz));
  zmax_mpi = float((double(p.oz + p.mz) - 0.5) * double(dz));

  // One line from every process, in the order of the ranks. Over several processes every number
  // stands after a blank (a negative bound or a wide rank would run into the number before it in
  // the fixed columns of the one-process line).
  if (layer::mpi_size > 1) {
    char line[160];
    std::snprintf(line, sizeof line, "init_grid:%4d %4d %3d %3d %7.4f %7.4f %7.4f\n", layer::mpi_rank, layer::mpi_x,
                  layer::mpi_y, layer::mpi_z, double(xmin_mpi), double(ymin_mpi), double(zmin_mpi));
    // Not limited to the master, since each process contributes its own line.
    layer::ordered_output(line);
  } else {
    layer::ordered_output("init_grid:" + text::int_field(layer::mpi_rank, 4) + ' ' + text::int_field(layer::mpi_x, 4) +
                          text::int_field(layer::mpi_y, 4) + text::int_field(layer::mpi_z, 4) + text::fixed(xmin_mpi, 7, 4) +
                          text::fixed(ymin_mpi, 7, 4) + text::fixed(zmin_mpi, 7, 4) + '\n');
  }
}

void allocate_arrays() {
  const layer::Part& p = layer::part();
  // All fields are tested before any is created, so a second call without a release throws and
  // leaves the existing data untouched.
  for (const NamedField& f : all_fields())
    if (f.field->allocated()) throw run_error("allocate_arrays: fields are already allocated");
  for (const NamedField& f : all_fields()) *f.field = Field(p.mx, p.my, p.mz, f.name);
  try {
    // A negative extent cast to size_t would become a huge length, hence the clamp to 0.
    x.assign(std::size_t(p.mx > 0 ? p.mx : 0), 0.0f);
    y.assign(std::size_t(p.my > 0 ? p.my : 0), 0.0f);
    z.assign(std::size_t(p.mz > 0 ? p.mz : 0), 0.0f);
  } catch (const std::bad_alloc&) {
    throw run_error("out of memory: cannot allocate the coordinates of a " + std::to_string(mx) + " x " +
                    std::to_string(my) + " x " + std::to_string(mz) + " mesh");
  }
}

// Testing and releasing share one pass, so when a field is not allocated those listed before it
// have already been released.
void deallocate_arrays() {
  for (const NamedField& f : all_fields()) {
    if (!f.field->allocated()) throw run_error(std::string("deallocate_arrays: field '") + f.name + "' is not allocated");
    f.field->release();
  }
  x = {};
  y = {};
  z = {};
}

}  // namespace grid_m
