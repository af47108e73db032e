#pragma once
// The initial state: a uniform gas at rest threaded by a three-mode periodic magnetic field.

// Groups `init` and `init_model`: the field strength b0, the ratio beta of gas to field pressure
// scale, and the amplitude and wave number of each mode.
struct InitialModel {
  float b0 = 1.0f, beta = 0.1f;
  float amp[3] = {1.0f, 0.13f, 0.0169f};
  float kv[3] = {1.0f, 4.0f, 16.0f};
};

// Reads and echoes groups `init` and `init_model` (a restart reads them too).
InitialModel init_values();

// Fields of the mesh's shape that initial_state holds while it runs.
inline constexpr int initial_state_work_fields = 1;

// Sets the evolved fields to the initial state of `model` for a gas of ratio of specific heats
// `gamma`, and prints the range lines of rho, e and the field components.
void initial_state(const InitialModel& model, float gamma);
