#pragma once
// The initial state: a uniform gas at rest threaded by a three-mode periodic magnetic field, or the
// restart from a stored snapshot.

// Reads groups `init` and `init_model`, then restarts from snapshot iread (iread != 0) or builds the
// initial state and writes it as snapshot 1.
void init_values();
