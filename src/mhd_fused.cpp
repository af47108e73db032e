#include "mhd_fused.hpp"

#include <vector>

namespace mhd_m::fused {

namespace {

bool plain_form = false;
FieldPool* work_pool = nullptr;
std::vector<double> storage;
int row_points = 0, thread_count = 0;
std::size_t slot_size = 0, thread_size = 0;

}  // namespace

void reserve(FieldPool& pool, int mx, int threads) {
  work_pool = &pool;
  row_points = std::max(mx, 0);
  thread_count = std::max(threads, 1);
  // The result row, six ring rows, the ghosted line; each slot a whole number of cache lines, and
  // one spare line between threads.
  slot_size = (std::size_t(row_points) * 8 + 6 + 7) & ~std::size_t(7);
  thread_size = slot_size * max_operators + 8;
  storage.assign(thread_size * std::size_t(thread_count), 0.0);
}

void set_plain(bool plain) { plain_form = plain; }
bool plain() { return plain_form; }

FieldPool& pool() {
  if (!work_pool) throw run_error("internal error: the work fields of pde are not set up (init_mhd)");
  return *work_pool;
}

int threads() { return thread_count; }
int row_capacity() { return row_points; }

Slot slot(int thread, int term) {
  double* base = storage.data() + std::size_t(thread) * thread_size + std::size_t(term) * slot_size;
  const std::size_t mx = std::size_t(row_points);
  return {base, base + mx, base + 7 * mx};
}

}  // namespace mhd_m::fused
