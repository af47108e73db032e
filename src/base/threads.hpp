#pragma once
// The threads of the solver: when work is worth a team, the teams that run it, and the threads that
// per-thread work storage is obtained for. Every loop parallel over z planes gives each plane to
// one thread, so no result depends on the number of threads.
#include <omp.h>

#include <algorithm>
#include <cstddef>

// Work over fewer points than this runs on the calling thread alone, without starting an OpenMP
// region: below it, starting a team (even one of a single thread) costs more than the work.
inline constexpr std::size_t parallel_points = 32768;

// The threads that per-thread work storage is obtained for at start-up: as many as the run may
// use (every processor, or more threads when OMP_NUM_THREADS asks for more).
inline int storage_threads() { return std::max(omp_get_max_threads(), omp_get_num_procs()); }

// Runs body(k) for k = 0 ... n - 1 on a team of `threads`, each taking an equal run of consecutive
// k (schedule static); on the calling thread, without a region, when that is one.
template <class Index, class Body>
inline void team_for(int threads, Index n, Body&& body) {
  if (threads <= 1) {
    for (Index k = 0; k < n; ++k) body(k);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(threads)
  for (Index k = 0; k < n; ++k) body(k);
}

// The same over all threads when the work covers more than parallel_points points.
template <class Body>
inline void parallel_for(std::size_t points, int n, Body&& body) {
  team_for(points > parallel_points ? omp_get_max_threads() : 1, n, body);
}

// Runs body(thread, team) on a team of `threads`: in an OpenMP region when that is more than one,
// on the calling thread (thread 0 of a team of 1) otherwise.
template <class Body>
inline void on_threads(int threads, Body&& body) {
  if (threads <= 1) {
    body(0, 1);
    return;
  }
#pragma omp parallel num_threads(threads)
  body(omp_get_thread_num(), omp_get_num_threads());
}
