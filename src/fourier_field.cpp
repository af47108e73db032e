/*
 * Sets defaults for groups `init` and `init_model`, passes each to the parameter reader and then
 * echoes it from the master process alone.
 */
#include "fourier_field.hpp"

#include <iostream>

#include "grid.hpp"
#include "params/params.hpp"

void init_values() {
  float b0 = 1.0f, beta = 0.1f;
  // By default each mode has 0.13 times the amplitude of the one before (0.13 * 0.13 = 0.0169) at
  // 4 times its `kv`.
  float amp[3] = {1.0f, 0.13f, 0.0169f};
  float kv[3] = {1.0f, 4.0f, 16.0f};
  const params::Group init = {params::var("b0", b0), params::var("beta", beta)};
  params::read_group("init", init);
  if (grid_m::master) std::cout << params::format_group("init", init) << std::flush;
  const params::Group init_model = {params::var("amp", amp), params::var("kv", kv)};
  params::read_group("init_model", init_model);
  if (grid_m::master) std::cout << params::format_group("init_model", init_model) << std::flush;
}
