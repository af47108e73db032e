#pragma once
// Positions on the periodic staggered mesh, in index units (x fastest in memory; indices from 0 in
// the code, element (i, j, k) at i + mx*j + mx*my*k):
//   centre (i, j, k)        x-face (i-1/2, j, k)      x-edge (i, j-1/2, k-1/2)
//                           y-face (i, j-1/2, k)      y-edge (i-1/2, j, k-1/2)
//                           z-face (i, j, k-1/2)      z-edge (i-1/2, j-1/2, k)
// A "dn" operator returns at index n the value half a cell below n along its axis, an "up" operator
// half a cell above: xdn takes a centre field to x-faces, xup takes x-faces back to centres.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/threads.hpp"

enum class Axis { x, y, z };

// One float32 field of mx x my x mz points in a single contiguous, zero-filled, 64-byte aligned
// block. Move-only; cheap to pass by reference.
class Field {
 public:
  Field() = default;
  // Throws run_error (out of memory, naming the field and the mesh) when the block cannot be had.
  Field(int mx, int my, int mz, const char* name = "temporary");
  // A field of `storage`'s shape that uses its block (which must outlive it) instead of one of its
  // own: for fields whose values are never needed at the same time.
  static Field sharing(Field& storage);
  Field(Field&& o) noexcept { *this = std::move(o); }
  Field& operator=(Field&& o) noexcept;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  ~Field() { release(); }

  void release() noexcept;
  bool allocated() const { return data_ != nullptr || (n_ == 0 && shaped_); }

  int mx() const { return mx_; }
  int my() const { return my_; }
  int mz() const { return mz_; }
  std::size_t size() const { return n_; }
  std::size_t plane() const { return n_ == 0 ? 0 : std::size_t(mx_) * std::size_t(my_); }
  float* data() { return data_; }
  const float* data() const { return data_; }
  float& operator[](std::size_t n) { return data_[n]; }
  float operator[](std::size_t n) const { return data_[n]; }
  // 0-based (i, j, k), x fastest.
  float& at(int i, int j, int k) { return data_[index(i, j, k)]; }
  float at(int i, int j, int k) const { return data_[index(i, j, k)]; }
  std::size_t index(int i, int j, int k) const {
    return std::size_t(i) + std::size_t(mx_) * (std::size_t(j) + std::size_t(my_) * std::size_t(k));
  }
  bool same_shape(const Field& o) const { return mx_ == o.mx_ && my_ == o.my_ && mz_ == o.mz_; }
  void fill(float v);
  void copy_from(const Field& src);

 private:
  float* data_ = nullptr;
  std::size_t n_ = 0;
  int mx_ = 0, my_ = 0, mz_ = 0;
  bool shaped_ = false;
  bool owner_ = true;
};

// The points begin ... end - 1 of n that thread `thread` of a team of `team` takes in a loop over
// the points of a field: equal runs of consecutive points (ends on whole cache lines of 16 floats),
// so that every thread has the same work on any mesh, a single plane included.
struct PointRange {
  std::ptrdiff_t begin, end;
};
inline PointRange point_range(std::ptrdiff_t n, int thread, int team) {
  auto at = [&](int t) { return t >= team ? n : std::min(n, (n * t / team + 15) & ~std::ptrdiff_t(15)); };
  return {at(thread), at(thread + 1)};
}

// Runs body(n) for every linear index n of a field of f's shape; each thread takes an equal run of
// consecutive points, so each element is computed by exactly one thread and the result does not
// depend on the thread count.
template <class Body>
inline void pointwise(const Field& f, Body&& body) {
  const std::ptrdiff_t n = std::ptrdiff_t(f.size());
  on_threads(f.size() > parallel_points ? omp_get_max_threads() : 1, [&](int thread, int team) {
    const PointRange r = point_range(n, thread, team);
    for (std::ptrdiff_t i = r.begin; i < r.end; ++i) body(i);
  });
}

// Work fields obtained once, at start-up, and lent out for the span of one formula. Taking a field
// never allocates; a pool too small for its users is a programming error and stops the run.
class FieldPool {
 public:
  class Temp {
   public:
    Temp(FieldPool* p, Field* f) : pool_(p), f_(f) {}
    // Holding no field.
    Temp() : pool_(nullptr), f_(nullptr) {}
    Temp(Temp&& o) noexcept : pool_(o.pool_), f_(o.f_) { o.f_ = nullptr; }
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    Temp& operator=(Temp&&) = delete;
    ~Temp() {
      if (f_) pool_->free_.push_back(f_);
    }
    Field& operator*() const { return *f_; }
    Field* operator->() const { return f_; }
    operator Field&() const { return *f_; }

   private:
    FieldPool* pool_;
    Field* f_;
  };

  // Drops any previous fields and makes `count` zero-filled fields of the given shape.
  void reserve(int count, int mx, int my, int mz);
  // Names the user of the fields taken from now on, for the message of a pool that runs dry.
  void set_user(const char* user) { user_ = user; }
  Temp take();
  std::size_t available() const { return free_.size(); }
  // The most fields out at one time since reserve.
  std::size_t high_water() const { return high_water_; }
  std::size_t capacity() const { return store_.size(); }
  void clear();

 private:
  std::vector<Field> store_;
  std::vector<Field*> free_;
  const char* user_ = "a formula";
  std::size_t high_water_ = 0;
};
