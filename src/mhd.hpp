#pragma once
// Physics parameters and the right-hand side of the MHD equations.
#include <vector>

#include "params/params.hpp"

namespace mhd_m {

inline float nu0 = 0.007f, nu1 = 0.05f, nu2 = 1.2f, nu3 = 0.0f;
inline float nur = 0.1f, nue = 1.0f, nub = 1.0f, nus = 1.0f;
inline float gamma = 5.0f / 3.0f;

std::vector<params::Var> mhd_group();
// Reads group `mhd`.
void init_mhd();

// Adds the right-hand side of the eight evolution equations at the current fields to the
// derivative arrays drdt ... dbzdt.
void pde();

}  // namespace mhd_m
