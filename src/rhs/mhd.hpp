#pragma once
// Physics parameters and the right-hand side of the MHD equations.
#include <cstddef>
#include <string>
#include <vector>

#include "base/field.hpp"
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
// Reads group `mhd` and obtains the storage of pde for the current mesh (so it runs after
// init_grid).
void init_mhd();

// Fields of the mesh's shape that init_mhd obtains: the blocks of pde's temporaries and the work
// fields of its formulas in the form pde runs (the plain form takes more); and planes of its x-y
// extent for a part of part_mz planes: the z operator blocks of every thread (both counted by
// init_grid in the memory a mesh needs).
int work_fields_needed();
int work_planes_needed(int part_mz);

// Adds the right-hand side of the eight evolution equations at the current fields to the
// derivative arrays drdt ... dbzdt, and leaves u, ca, nu and eta (grid_m) as computed. Every other
// result of a section (lnr, the face densities, ux ... uz, pp, divu, the mass flux, the current,
// the electric field, the strain rates and the stress, ee) is a temporary of pde (mhd.cpp), alive
// from the section that forms it to the last section that reads it, in storage lent to other
// temporaries before and after.
// Throws run_error when the storage does not match the mesh (init_mhd has not run for it).
void pde();

// With true, every operator of pde is evaluated into a whole work field before the pass of its
// formula; with false (the default, the fused form) the x and y operators are evaluated row by row
// into per-thread row buffers inside that pass, and the z operators four planes at a time into
// per-thread blocks just before the pass reads them. Both give the same bits: the first is the
// plain form that the second is tested against.
void set_plain_kernels(bool plain);

// The work fields set aside for pde's formulas, and the most of them out at one time so far: pde
// in either form uses exactly the fields it sets aside.
std::size_t work_fields_reserved();
std::size_t work_fields_used();

// The sections of pde, in the order in which it runs them; each leaves its results as pde does.
// Public so that the results can be examined between sections through temporary(). A section that
// reads a temporary whose span has ended, or that is not yet formed, or that writes one over a
// temporary still to be read, stops the run with a message naming both and the section.
void derived_variables();     // lnr, xdnrho..zdnrho, ux..uz, u, pp, ca, divu
void viscosity();             // nu, eta
void mass_flux();             // qx..qz, vx..vz
void continuity();            // drdt
void current();               // jx..jz
void electric_field();        // ex..ez; dedt (Joule heating); dpxdt..dpzdt (Lorentz force)
void induction();             // dbxdt..dbzdt
void viscous_stress();        // sxx..szz, sxy, syz, szx, lnu, txy, tyz, tzx
void energy();                // ee; dedt
void momentum_flux();         // txx..tzz, txy..tzx completed; dpxdt..dpzdt
void magnetic_diffusivity();  // eta again (lnu has used its storage)

// A temporary of pde by name, while it holds its storage (from the section that forms it to the
// last one that reads it): for tests that examine the sections. Otherwise throws run_error naming
// the temporary, what holds its storage, and the section.
const Field& temporary(const char* name);
struct Temporary {
  const char* name;
  const Field* field;
};
// The temporaries that hold their storage now, in the order of the lending table.
std::vector<Temporary> held_temporaries();

// Tests' switches: false gives every temporary storage of its own (the reference that the lending
// is tested against); true fills every block of storage with NaN at the end of the last section
// that reads it and at the start of pde (the default in the sanitizer build, so that every test
// checks the lending table). Both take effect at the next init_mhd.
void set_shared_storage(bool shared);
void set_poisoning(bool poison);

// With the environment variable MHD_PROFILE set (not to 0) at init_mhd, pde sums the wall-clock time
// of each section; section_profile gives the table of the sums (calls, seconds, share). Off, a
// section costs one test more.
bool profiling_sections();
std::string section_profile();

// The viscous diagonal stress t_ii = -rho nu (nus s_ii + (1 - nus) div u) of one point, rounded to
// float32 as the energy and momentum-flux passes form it.
float viscous_diagonal_stress(float rho, float nu, float sii, float divu);

}  // namespace mhd_m
