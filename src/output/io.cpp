/*
 * Sets up a run's output settings from the group io of input.txt and computes the next time at
 * which periodic output falls due. init_io gives the shared settings their defaults, lets the
 * input override them, rejects bad values, then derives the next snapshot number and the end time.
 * One variable list serves both reading and echoing; the echo is a trimmed copy. next_multiple
 * keeps no state, and the history calls it to schedule its rows.
 */
#include "output/io.hpp"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/error.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "layer/layer.hpp"

namespace io_m {

// A setting added here is both read and echoed; it also needs a default in init_io and, if
// optional, a condition in io_echo.
std::vector<params::Var> io_group() {
  return {params::var("iread", iread),     params::var("iwrite", iwrite),         params::var("tsnap", tsnap),
          params::var("nsnap", nsnap),     params::duration("walltime", walltime), params::var("stopsnap", stopsnap),
          params::var("nhist", nhist),     params::var("thist", thist),           params::var("tslice", tslice),
          params::var("xslice", xslice),   params::var("yslice", yslice),         params::var("zslice", zslice),
          params::var("slice_fields", slice_fields)};
}

// Smallest multiple of `interval`, counted from 1, that exceeds `t` once rounded to float32.
// `interval` must be positive. The quotient gives only a first guess, which the loops correct: for
// t = 0.7f and interval 0.1f it is 7, but 7 * 0.1f rounds back to t, so m becomes 8. Without that
// step the same time would come due again. The test m + 1.0 != m ends the search where doubles no
// longer resolve single steps.
float next_multiple(float t, float interval) {
  const double h = interval;
  double m = std::floor(double(t) / h) + 1.0;
  if (!std::isfinite(m) || m < 1) m = 1;
  while (m > 1 && float(h * (m - 1.0)) > t) m -= 1.0;
  while (float(h * m) <= t && m + 1.0 != m) m += 1.0;
  return float(h * m);
}

namespace {
// The planes lie in the mesh and the fields are known ones: checked before anything is written.
void check_slices() {
  const std::string where = "input.txt: group &io: ";
  const char* axes[3] = {"xslice", "yslice", "zslice"};
  const int* planes[3] = {xslice, yslice, zslice};
  const int extent[3] = {grid_m::mx, grid_m::my, grid_m::mz};
  for (int a = 0; a < 3; ++a)
    for (int q = 0; q < max_slice_planes; ++q) {
      const int n = planes[a][q];
      // Planes count from 1, so an extent of 64 admits 1 to 64; 0 marks an unused entry and
      // negative numbers are refused.
      if (n != 0 && (n < 1 || n > extent[a]))
        throw run_error(where + axes[a] + "(" + std::to_string(q + 1) + ") = " + std::to_string(n) +
                        " is not a plane of the mesh (1 to " + std::to_string(extent[a]) + "; 0 for none)");
    }
  for (const std::string& f : slice_fields) {
    if (f.empty() || std::find(std::begin(slice_names), std::end(slice_names), f) != std::end(slice_names)) continue;
    std::string known;
    for (const char* n : slice_names) known += (known.empty() ? "" : ", ") + std::string(n);
    throw run_error(where + "slice_fields: unknown field '" + f + "' (known: " + known + ")");
  }
}
}  // namespace

// The echo: the optional variables (the early stop, the history, the slices) only when the run
// asks for them, so that the output of a run without them is what it always was.
std::vector<params::Var> io_echo() {
  std::vector<params::Var> g = io_group();
  std::erase_if(g, [](const params::Var& v) {
    if (v.name == "walltime") return walltime == 0;
    if (v.name == "stopsnap") return stopsnap == 0;
    if (v.name == "nhist") return nhist == 0;
    if (v.name == "thist") return thist == 0;
    // The slice settings are echoed or dropped together: one nonzero plane, a named field or a
    // nonzero tslice keeps all five.
    const bool no_slices = tslice == 0 && std::all_of(std::begin(slice_fields), std::end(slice_fields),
                                                      [](const std::string& f) { return f.empty(); });
    const bool no_planes = [] {
      for (int q = 0; q < max_slice_planes; ++q)
        if (xslice[q] || yslice[q] || zslice[q]) return false;
      return true;
    }();
    if (v.name == "tslice" || v.name == "slice_fields" || v.name == "xslice" || v.name == "yslice" ||
        v.name == "zslice")
      return no_slices && no_planes;
    return false;
  });
  return g;
}

// Needs the mesh extents and the current time in grid_m, which the slice check and the end time
// use.
void init_io() {
  iread = -1;
  iwrite = -1;
  tsnap = 0.1f;
  nsnap = 10;
  walltime = 0;
  stopsnap = 0;
  nhist = 0;
  thist = 0;
  tslice = 0;
  for (int q = 0; q < max_slice_planes; ++q) xslice[q] = yslice[q] = zslice[q] = 0;
  for (std::string& f : slice_fields) f.clear();
  params::read_group("io", io_group());
  if (stopsnap != 0 && stopsnap != 1)
    throw run_error("input.txt: group &io: stopsnap = " + std::to_string(stopsnap) +
                    " is neither 0 (a run stopped early ends at its last snapshot) nor 1 (it writes a final one)");
  check_slices();
  // Here -1 means that no number was chosen: iread = 4 then gives iwrite = 5. The INT_MAX test
  // comes first because the addition would overflow.
  if (iwrite == -1) {
    if (iread == INT_MAX)
      throw run_error("input.txt: group &io: iread = " + std::to_string(iread) +
                      " leaves no number for the next snapshot (iwrite = iread + 1)");
    iwrite = iread + 1;
  }
  if (layer::master) std::cout << params::format_group("io", io_echo()) << std::flush;
  tnext = grid_m::t;
  // Counted from the current time, so a restart runs nsnap further intervals. Double arithmetic
  // leaves a single rounding to float32, at the end.
  grid_m::tend = float(double(grid_m::t) + double(nsnap) * double(tsnap));
  // An end time beyond the 32-bit reals would never be reached.
  if (!std::isfinite(grid_m::tend)) {
    char end[32];
    std::snprintf(end, sizeof end, "%.8g", double(nsnap) * double(tsnap));
    throw run_error("input.txt: group &io: bad values tsnap = " + text::real(tsnap) + ", nsnap = " +
                    std::to_string(nsnap) + ": the end time nsnap*tsnap = " + end +
                    " lies beyond the largest 32-bit real, so the run would never end");
  }
}

}  // namespace io_m
