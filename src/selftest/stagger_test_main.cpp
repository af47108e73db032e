// The operator self-test: the normal start-up up to the mesh from "input.txt", then the test.
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/cli.hpp"
#include "base/error.hpp"
#include "rhs/initial_state.hpp"
#include "mesh/grid.hpp"
#include "rhs/mhd.hpp"
#include "layer/layer.hpp"
#include "params/params.hpp"
#include "ops/stagger.hpp"
#include "selftest/stagger_test.hpp"

namespace {
constexpr const char* about =
    "Checks the staggered interpolation and derivative operators against sine waves. Run it without\n"
    "arguments in a directory with an \"input.txt\": it reads group grid (use a unit box), prints one\n"
    "line per operator group (errors in x, y, z, the tolerance and a running pass flag) and a verdict.\n"
    "It opens \"stagger.fe\" (created empty if missing) and writes no other file.\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int status = cli::handle_arguments(argc, argv, "stagger_test", about); status >= 0) return status;
  try {
    params::open_file("input.txt");
    layer::init_mpi();
    // The memory a mesh needs counted as for the solver, which the self-test stands in for.
    grid_m::init_grid(mhd_m::work_fields_needed() + initial_state_work_fields, mhd_m::work_planes_needed);
    stagger_m::init_stagger(grid_m::dx, grid_m::dy, grid_m::dz);
    stagger_m::stagger_test();
    layer::end_mpi();
  } catch (const run_error& e) {
    std::cout << std::flush;
    return layer::stop(e.what());
  } catch (const std::exception& e) {
    std::cout << std::flush;
    return layer::stop(std::string("stagger_test: ") + e.what());
  }
  return 0;
}
