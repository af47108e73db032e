#pragma once
// The operator self-test.

namespace stagger_m {

// Checks the operators against sine waves on the current mesh, with the spacing 1/mx, 1/my, 1/mz
// of a unit box for the expected values and tolerances (the operators keep the coefficients of the
// run's mesh). The fields px, py, pz, bx, by, bz, dbxdt, dbydt, dbzdt are overwritten. Prints seven
// result lines and a verdict and returns whether every line passed. "stagger.fe" is opened
// (created if missing) and closed without being written.
bool stagger_test();

}  // namespace stagger_m
