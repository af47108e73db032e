#pragma once
// The wall clock of the progress table and of the wall-clock limit: a float32 reading of the
// platform's tick counter that stays correct across its wraps.
#include <cstdint>

namespace io_m {

// A reading of the platform tick counter: the count, and on request its rate and largest value.
struct Ticks {
  std::int32_t count, rate, max;
};
using TickSource = Ticks (*)();
// The platform counter: milliseconds of a monotonic clock, wrapping after 2^31 - 1.
Ticks system_ticks();
// Replaces the tick source and restarts the clock (for tests that drive it through a wrap).
void set_tick_source(TickSource source);

}  // namespace io_m

// Seconds of wall-clock time since an origin fixed by the first call, as a float32. Differences of
// two readings stay correct across wraps of the tick counter.
float wallclock();
