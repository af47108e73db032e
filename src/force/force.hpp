#pragma once
// A random forcing of the flow (group `force`): an acceleration f, added to the momentum equation
// as rho f on the momentum's faces, made of the Fourier modes of a shell of wave vectors.
//
//   f(x) = Re sum_m F_m exp(i k_m . x),   k_m = 2 pi (nx/sx, ny/sy, nz/sz),
//
// over one wave vector of every pair +-k with kmin <= |k|/2pi <= kmax. Each F_m lies in the plane
// normal to the modified wave vector of the sixth-order derivatives (the wave vector that ddxup,
// ddyup, ddzup see), so that their divergence of f vanishes to rounding; it is a mix of the two
// circular polarisations of that plane with the weights (1 +- helicity)/2 of their energy.
//
//   'white': new random amplitudes every step, held for its three substeps, of mean square
//            4 power / (N <rho> dt) over the N modes, dt the previous step's (the one known when the
//            first substep forms the right-hand side): the mean power put in is `power`.
//   'ou':    amplitudes z_m of an Ornstein-Uhlenbeck process of correlation time tcorr and unit
//            variance, advanced at the start of every step over the previous step's dt, times
//            sqrt(2 power / (N <rho> tcorr)): the power put into a flow at rest is `power` after a
//            time long against tcorr. Its state goes with every snapshot into "force.dat".
//
// The random numbers are a function of the seed, the bits of t at the start of the step, the mode
// and the draw (counter-based, no sequence carried along): the forcing of a step is the same for
// any thread count, process grid or restart. The forcing's own arithmetic (random numbers, the
// amplitudes, the tables exp(i k x) of each axis and the sums over the modes) is in double in both
// arithmetic modes, with the solver's own sin, cos, ln and sqrt; f is stored in float32 fields once
// a step; only the addition rho f to dp/dt follows the arithmetic of the run.
#include <cstdint>
#include <string>
#include <vector>

#include "base/field.hpp"
#include "params/params.hpp"

namespace force {

enum Kind : int { none = 0, white = 1, ou = 2 };
inline int kind = none;
inline float kmin = 1.0f, kmax = 2.0f, power = 0.0f, tcorr = 0.0f, helicity = 0.0f;
inline int seed = 1;

std::vector<params::Var> force_group();
inline bool on() { return kind != none; }

// Reads group `force` when the parameter file has one (absent: no forcing) and checks what needs no
// mesh; before init_grid, which counts the fields of the forcing (fields_needed) in the memory of
// the mesh. Throws run_error with one line naming the group and the variable.
void read_force();
int fields_needed();
// After init_grid and init_stagger: echoes the group (when present), finds the modes of the shell
// (an error when it holds none, or wave vectors the mesh cannot represent), and obtains the tables,
// the fields of f and the work storage of every thread.
void init_force();

// The number of modes of the shell (one of each pair +-k).
int modes();

// The hook of the right-hand side: dp/dt += rho f with rho the face densities of pde. At the first
// call of a step (a new t) it forms f of the step first. `float32`: the addition in float32,
// otherwise in double rounded once.
void add_to_momentum(const Field& xdnrho, const Field& ydnrho, const Field& zdnrho, bool float32);

// f of the current step on the x-, y- and z-faces (zero before the first step).
const Field& fx();
const Field& fy();
const Field& fz();

// The box mean of the work the forcing did per unit time and volume over the last step: the
// mean of f . (p at its start + p now) / 2 (exact sums; 0 before the first step). Collective.
double injected_power();

// The state of 'ou' that a snapshot keeps (in "force.dat", one record per snapshot).
bool keeps_state();
inline constexpr const char* state_file = "force.dat";
// Writes the record of snapshot s (on the master) and syncs it; false with the reason on failure.
bool write_state(int s, float t, std::string& why);
// Reads the record of snapshot s of time t on every process; throws run_error naming the file.
// Without the file the process starts afresh from its stationary distribution.
void read_state(int s, float t);

// For tests: the modified wave vector of mode m, its integer wave numbers, and its amplitude
// vectors (the real and imaginary parts of F_m, 3 each) of the current step.
struct Mode {
  int n[3];
  double kt[3];
};
const std::vector<Mode>& mode_list();
// Forgets the step formed last, the 'ou' state, and the storage (tests that start afresh).
void reset();

}  // namespace force
