// The operator self-test: the normal start-up up to the mesh from "input.txt", then the test.
#include <cstdio>
#include <exception>
#include <iostream>

#include "error.hpp"
#include "grid.hpp"
#include "layer.hpp"
#include "params/params.hpp"
#include "stagger.hpp"
#include "stagger_test.hpp"

int main() {
  try {
    params::open_file("input.txt");
    init_mpi();
    grid_m::init_grid();
    stagger_m::init_stagger();
    stagger_m::stagger_test();
    end_mpi();
  } catch (const run_error& e) {
    std::cout << std::flush;
    return layer::stop(e.what());
  } catch (const std::exception& e) {
    std::cout << std::flush;
    return layer::stop(std::string("stagger_test: ") + e.what());
  }
  return 0;
}
