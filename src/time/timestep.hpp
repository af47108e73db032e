#pragma once
// The three-stage low-storage Runge-Kutta step.
#include <vector>

#include "params/params.hpp"

namespace time_m {

inline constexpr float alpha[3] = {0.0f, -0.641874f, -1.31021f};
inline constexpr float beta[3] = {0.46173f, 0.924087f, 0.390614f};
inline int isubstep = 0;

std::vector<params::Var> timestp_group();
// Resets t, dt and it, resets the diagnostics and reads group `timestp` (nprint defaults from the
// mesh size). A run from the initial state (iread = 0) needs a positive finite dt.
void init_timestep();
// The default of nprint for an mx x my x mz mesh.
int default_nprint(int mx, int my, int mz);

using Hook = void (*)();
// One time step of the whole state; `rhs` adds the right-hand side to the derivative arrays and
// `cour` sets dt in the first substep.
void timestep(Hook rhs, Hook cour);
void timestep();

}  // namespace time_m
