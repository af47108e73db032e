#include "rhs/evaluator.hpp"

#include <omp.h>

#include <algorithm>

namespace mhd_m::fused {

namespace {

bool plain_form = false;
FieldPool* work_pool = nullptr;
stagger_m::RowStorage rows;
// The blocks of the z operators: four planes for each term of each thread (as many as the part has
// when that is fewer: plane k of a block is k & 3), block b of thread h at planes
// depth (h max_z_blocks + b) ... of one field. They are made for the threads the run has (a plane
// each is large), the row buffers for as many as there are processors.
Field blocks;
std::size_t block_plane = 0;
int block_threads = 0, block_depth = 4;

int depth_for(int mz) { return std::max(1, std::min(4, mz)); }

void reserve_rows(int mx, int my, int mz, int threads) {
  rows.reserve(mx, max_operators, threads);
  blocks = Field();
  block_plane = std::size_t(std::max(mx, 0)) * std::size_t(std::max(my, 0));
  block_threads = std::max(1, std::min(rows.threads(), omp_get_max_threads()));
  block_depth = depth_for(mz);
  if (block_plane > 0) blocks = Field(mx, my, block_depth * max_z_blocks * block_threads, "the z operator blocks of pde");
}

}  // namespace

int block_planes(int threads, int mz) { return depth_for(mz) * max_z_blocks * threads; }

void reserve(FieldPool& pool, int mx, int my, int mz, int threads) {
  work_pool = &pool;
  reserve_rows(mx, my, mz, threads);
}

void fit(int mx, int my, int mz) {
  const std::size_t plane = std::size_t(std::max(mx, 0)) * std::size_t(std::max(my, 0));
  if (threads() > 0 && row_capacity() >= mx && plane_capacity() >= plane && plane_depth() >= depth_for(mz)) return;
  reserve_rows(mx, my, mz, storage_threads());
}

void set_plain(bool plain) { plain_form = plain; }
bool plain() { return plain_form; }

FieldPool& pool() {
  if (!work_pool) throw run_error("internal error: the work fields of pde are not set up (init_mhd)");
  return *work_pool;
}

int threads() { return std::min(rows.threads(), block_threads); }
int row_capacity() { return rows.row_capacity(); }

Slot slot(int thread, int term) { return rows.buffers(thread, term); }

std::size_t plane_capacity() { return block_plane; }
int plane_depth() { return block_depth; }

float* z_block(int thread, int term) {
  return blocks.data() + std::size_t(block_depth * (thread * max_z_blocks + term)) * block_plane;
}

}  // namespace mhd_m::fused
