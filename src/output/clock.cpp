#include "output/clock.hpp"

#include <chrono>

namespace io_m {

// Milliseconds of a monotonic clock counted from the first reading, so that the first reading is
// an exact zero and the clock's origin carries no rounding error. The counter runs 0 ... 2^31 - 1
// (24.8 days) and then wraps.
Ticks system_ticks() {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  const long long ms = duration_cast<milliseconds>(steady_clock::now() - origin).count();
  return {std::int32_t(ms % 2147483648LL), 1000, 2147483647};
}

namespace {
TickSource tick_source = system_ticks;
// The clock's private state, zero at program start.
std::int32_t count = 0, count_rate = 0, count_max = 0;
float offset = 0;
// The previous reading is kept unrounded: compared after rounding to float32, a second reading
// within the same tick (or within the float spacing of the reading) would look like a step back
// in time and add a wrap period that never happened.
double previous = 0;
}  // namespace

void set_tick_source(TickSource source) {
  tick_source = source;
  count = count_rate = count_max = 0;
  offset = previous = 0;
}

}  // namespace io_m

float wallclock() {
  using namespace io_m;
  const Ticks now = tick_source();
  count = now.count;
  if (count_rate == 0) {
    count_rate = now.rate;
    count_max = now.max;
    offset = float(-(double(count) / double(count_rate)));
  }
  const double q = double(count) / double(count_rate);
  double r = q + double(offset);
  if (previous > r) {
    // The counter has wrapped: move the origin by one period.
    const double wrapped = double(offset) + double(count_max) / double(count_rate);
    offset = float(wrapped);
    r = q + wrapped;
  }
  previous = r;
  return float(r);
}
