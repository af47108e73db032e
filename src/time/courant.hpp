#pragma once
// The Courant diagnostics: the stability numbers, the new time step, the remaining time and the
// progress table.

namespace time_m {

// The Courant factor (group timestp): courant sets dt so that the largest stability number is cdt.
inline float cdt = 0.4f;

// Forgets what earlier calls of courant kept (progress lines, clock readings) and obtains its work
// storage for the current mesh.
void init_courant();

// Sets a new dt from the stability numbers and prints the progress line every nprint steps.
// Throws run_error when the new dt is not a positive finite number (the run cannot advance).
void courant();

// The field maxima and means behind the diagnostics, reduced in one pass over the mesh with the
// results of fmaxval and faver on the corresponding temporaries. The last three are formed only
// when `columns` is true (lines of the progress table); otherwise they are 0.
struct CourantReductions {
  float signal;    // fmaxval(u + ca)
  float nu, eta;   // fmaxval(nu), fmaxval(eta)
  float rho_rate;  // fmaxval(|drdt / rho|)
  float e_rate;    // fmaxval(|dedt / e|)
  float uu;        // faver(u u)
  float umax;      // fmaxval(u)
  float bmag;      // faver(sqrt(xup(bx)^2 + yup(by)^2 + zup(bz)^2))
};
CourantReductions courant_reductions(bool columns);

// Advective, viscous, resistive, density-rate and energy-rate stability numbers.
struct Stability {
  float cu, cnu, ceta, crho, ce;
};
// The numbers of the current fields for the time step dt on a mesh of spacing dx.
Stability stability_numbers(const CourantReductions& r, float dt, float dx);
// The largest number: Cu, then each later one that is greater than the running value or that
// replaces a running value that is not a number (so a number that is not a number is passed over).
float largest(const Stability& c);

}  // namespace time_m
