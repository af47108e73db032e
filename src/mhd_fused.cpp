/*
 * Keeps what evaluate calls share: the chosen form, the lent field pool and the row buffers per
 * thread and operator term.
 */
#include "mhd_fused.hpp"

namespace mhd_m::fused {

namespace {

bool plain_form = false;
// Not owned, so the pool given to reserve must outlive its use here.
FieldPool* work_pool = nullptr;
stagger_m::RowStorage rows;

}  // namespace

void reserve(FieldPool& pool, int mx, int threads) {
  work_pool = &pool;
  // Fields read at the point take no slot, so max_operators bounds the terms.
  rows.reserve(mx, max_operators, threads);
}

void set_plain(bool plain) { plain_form = plain; }
bool plain() { return plain_form; }

FieldPool& pool() {
  if (!work_pool) throw run_error("internal error: the work fields of pde are not set up (init_mhd)");
  return *work_pool;
}

int threads() { return rows.threads(); }
int row_capacity() { return rows.row_capacity(); }

Slot slot(int thread, int term) { return rows.buffers(thread, term); }

}  // namespace mhd_m::fused
