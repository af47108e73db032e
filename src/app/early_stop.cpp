#include "app/early_stop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>

#include "base/format.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"

namespace early_stop {

namespace {

volatile std::sig_atomic_t caught = 0;

extern "C" void note_signal(int signo) { caught = signo; }

using clock = std::chrono::steady_clock;
clock::time_point origin = clock::now();
double last = -1;          // seconds from origin at the previous safe point; -1 before the first
double longest_pass = 0;   // longest time between two safe points (a step and its snapshot)
double start_up = 0;       // time to the first safe point (start-up and one snapshot read or written)

double seconds() { return std::chrono::duration<double>(clock::now() - origin).count(); }

std::string signal_name(int s) {
  switch (s) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGUSR1: return "SIGUSR1";
    default: return "signal " + std::to_string(s);
  }
}

// Above every signal number: a signal outranks the wall clock when both ask at once.
constexpr int signal_base = 1000;

}  // namespace

void catch_signals() {
  origin = clock::now();
  struct sigaction sa = {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls go on (a write of a snapshot is not cut short), and the handler is
  // used once: a second signal of the same kind ends the process at once.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaction(s, &sa, nullptr);
}

int reason() {
  const double now = seconds();
  if (last < 0) start_up = now;
  else longest_pass = std::max(longest_pass, now - last);
  last = now;
  int mine = caught ? signal_base + caught : 0;
  if (!mine && io_m::walltime > 0) {
    // Half as much again as the longest pass and the final snapshot have taken, so that a pass a
    // little slower than the ones before still ends inside the limit.
    const double final = io_m::stopsnap ? std::max(longest_pass, start_up) : 0;
    if (now + 1.5 * (longest_pass + final) >= double(io_m::walltime)) mine = 1;
  }
  const int agreed = layer::largest(mine);
  return agreed >= signal_base ? agreed - signal_base : agreed == 1 ? wall_clock : 0;
}

std::string message(int why, int step, float t, int snapshot, float snapshot_t, bool final) {
  const std::string by = why == wall_clock ? "the wall-clock limit (walltime = " + text::real(io_m::walltime) + " s)"
                                           : signal_name(why);
  std::string m = "stopped by " + by + " after step " + std::to_string(step) + " (t = " + text::real(t) + "): ";
  const std::string n = std::to_string(snapshot);
  if (final)
    return m + "final snapshot " + n + " written; restart with iread = " + n + ", iwrite = " + n +
           " (the next regular snapshot replaces it)";
  return m + "the last complete snapshot is " + n + " (t = " + text::real(snapshot_t) + "); restart with iread = " + n;
}

}  // namespace early_stop
