// The operator self-test: the normal start-up up to init_grid from "input.txt", then the test.
#include <cstdio>
#include <exception>
#include <iostream>

#include "NoMpi/stagger.hpp"
#include "NoMpi/support.hpp"
#include "error.hpp"
#include "grid.hpp"
#include "params/params.hpp"

int main() {
  try {
    params::open_file("input.txt");
    init_mpi();
    grid_m::init_grid();
    stagger_m::stagger_test();  // ends the process
  } catch (const run_error& e) {
    std::cout << std::flush;
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::fprintf(stderr, "stagger_test: %s\n", e.what());
    return 1;
  }
  return 0;
}
