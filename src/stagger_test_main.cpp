// The operator self-test: the normal start-up up to init_grid from "input.txt", then the test.
#include <cstdio>
#include <exception>
#include <iostream>

#include "NoMpi/stagger.hpp"
#include "NoMpi/support.hpp"
#include "cli.hpp"
#include "error.hpp"
#include "grid.hpp"
#include "params/params.hpp"

namespace {
constexpr const char* about =
    "Checks the staggered interpolation and derivative operators against sine waves. Run it without\n"
    "arguments in a directory with an \"input.txt\": it reads group grid (use a unit box), prints one\n"
    "line per operator group (errors in x, y, z, the tolerance and a running pass flag) and a verdict.\n"
    "It opens \"stagger.fe\" (created empty if missing) and writes no other file.\n";
}  // namespace

int main(int argc, char** argv) {
  // A status of zero or more ends the program here with that exit code, before input.txt is
  // opened; a negative one means carry on with the test.
  if (const int status = cli::handle_arguments(argc, argv, "stagger_test", about); status >= 0) return status;
  try {
    // The input file has to be open before init_grid, which takes the mesh from its group grid.
    params::open_file("input.txt");
    init_mpi();
    grid_m::init_grid();
    stagger_m::stagger_test();  // ends the process
  } catch (const run_error& e) {
    // Pushes out result lines still buffered in cout, so that they come before the error text on
    // stderr.
    std::cout << std::flush;
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    // Unlike the run_error text above, which is printed as it stands, this message gets the
    // program's name in front.
    std::fprintf(stderr, "stagger_test: %s\n", e.what());
    return 1;
  }
  return 0;
}
