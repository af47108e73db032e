#include "mhd.hpp"

#include <iostream>

#include "grid.hpp"

namespace mhd_m {

std::vector<params::Var> mhd_group() {
  return {params::var("nu0", nu0), params::var("nu1", nu1), params::var("nu2", nu2),
          params::var("nu3", nu3), params::var("nur", nur), params::var("nue", nue),
          params::var("nub", nub), params::var("nus", nus), params::var("gamma", gamma)};
}

void init_mhd() {
  nu0 = 0.007f;
  nu1 = 0.05f;
  nu2 = 1.2f;
  nu3 = 0.0f;
  nur = 0.1f;
  nue = 1.0f;
  nub = 1.0f;
  nus = 1.0f;
  gamma = 5.0f / 3.0f;
  params::read_group("mhd", mhd_group());
  if (grid_m::master) std::cout << params::format_group("mhd", mhd_group()) << std::flush;
}

void pde() {}

}  // namespace mhd_m
