#pragma once
// Checks of the eight evolved fields. A starting state must be one the equations can advance:
// density positive and finite, momenta and magnetic field finite, and the energy finite and at
// least 0 where the equations read it (not in an isothermal gas). A state about to be written as a snapshot
// must still be finite everywhere. A failure throws run_error naming the field, its value and the
// first bad point in storage order, as indices (i, j, k) from 1 over the whole mesh.
#include <string>

// `source` opens the message: where the state comes from ("read_snapshot: snapshot 3 of
// snapshot.dat").
// `isothermal`: the energy is never read, and not checked.
void check_starting_state(const std::string& source, bool isothermal);

// Before snapshot s is written: the step count and time go into the message.
void check_finite_state(int s, bool isothermal);

// After a step that leaves no usable time step: the first point of the state that the equations
// cannot advance ("rho = -0.3 at (2, 5, 1); a state the equations can advance needs a positive
// finite rho"), or "" when every point could be advanced. Every process calls it.
std::string unfit_state_point(bool isothermal);
