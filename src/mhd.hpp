#pragma once
// Physics parameters and the right-hand side of the MHD equations.
#include <cstddef>
#include <vector>

#include "params/params.hpp"

namespace mhd_m {

inline float nu0 = 0.007f, nu1 = 0.05f, nu2 = 1.2f, nu3 = 0.0f;
inline float nur = 0.1f, nue = 1.0f, nub = 1.0f, nus = 1.0f;
inline float gamma = 5.0f / 3.0f;
// The arithmetic of pde: exact (each element's intermediates in double, rounded to float32 where
// stored) or float32 (every operation in float32, in the same order).
enum Arithmetic : int { exact = 0, float32 = 1 };
inline int arithmetic = exact;

// gamma exactly 1: the isothermal gas with unit sound speed, whose pressure is rho and whose energy
// is never read (a gamma that is not a number counts as adiabatic).
inline bool isothermal() { return gamma == 1.0f; }

std::vector<params::Var> mhd_group();
// Reads group `mhd` and obtains the work fields of pde for the current mesh (so it runs after
// init_grid).
void init_mhd();

// Adds the right-hand side of the eight evolution equations at the current fields to the
// derivative arrays drdt ... dbzdt, and leaves u, ca, nu and eta as computed. The other derived
// fields hold their values from the section that forms them to the last section that reads them;
// fields whose spans do not overlap share storage (grid.cpp), so afterwards only ux ... uz,
// vx ... vz and ee are still as their sections leave them, and txx ... tyz hold the total momentum
// flux.
// Throws run_error when the work fields do not match the mesh (init_mhd has not run for it).
void pde();

// With true, every operator of pde is evaluated into a whole work field before the pass of its
// formula; with false (the default) operators are evaluated row by row inside that pass. Both give
// the same bits: the first is the plain form that the second is tested against.
void set_plain_kernels(bool plain);

// The work fields set aside for pde, and the most of them out at one time so far: pde in either
// form uses exactly the fields it sets aside.
std::size_t work_fields_reserved();
std::size_t work_fields_used();

// The sections of pde, in the order in which it runs them; each leaves its named arrays as pde
// does. Public so that the arrays can be examined between sections (the off-diagonal stress arrays,
// for one, hold the viscous stress only until momentum_flux completes the flux; the diagonal viscous
// stress is formed where it is read, by viscous_diagonal_stress). Called in another order
// they may find an input overwritten by a field that shares its storage.
void derived_variables();          // lnr, xdnrho..zdnrho, ux..uz, u, pp, ca, divu
void viscosity();                  // nu, eta
void mass_flux();                  // qx..qz, vx..vz
void continuity();                 // drdt
void current();                    // jx..jz
void electric_field();             // ex..ez; dedt (Joule heating); dpxdt..dpzdt (Lorentz force)
void induction();                  // dbxdt..dbzdt
void viscous_stress();             // sxx..szz, sxy, syz, szx, lnu, txy, tyz, tzx
void energy();                     // ee; dedt (sxy and syz then hold its heating terms)
void momentum_flux();              // txx..tzz (in the storage of sxx..szz), txy..tzx completed; dpxdt..dpzdt
void magnetic_diffusivity();       // eta again (lnu has used its storage)

// The viscous diagonal stress t_ii = -rho nu (nus s_ii + (1 - nus) div u) of one point, rounded to
// float32 as the energy and momentum-flux passes form it.
float viscous_diagonal_stress(float rho, float nu, float sii, float divu);

}  // namespace mhd_m
