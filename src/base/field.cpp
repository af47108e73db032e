#include "base/field.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace {
constexpr std::size_t huge_page = std::size_t(2) << 20;
}  // namespace

Field::Field(int mx, int my, int mz, const char* name) : mx_(mx), my_(my), mz_(mz), shaped_(true) {
  // An extent of zero or less gives an empty field.
  if (mx <= 0 || my <= 0 || mz <= 0) return;
  std::size_t n = 0, bytes = 0;
  bool overflow = __builtin_mul_overflow(std::size_t(mx), std::size_t(my), &n) ||
                  __builtin_mul_overflow(n, std::size_t(mz), &n) ||
                  __builtin_mul_overflow(n, sizeof(float), &bytes) || bytes > (std::size_t(1) << 62);
  if (!overflow) {
    // A field of several megabytes goes on 2 MB pages where the system has them: the passes over
    // the fields stream through many of them at once, and 4 kB pages would cost a page walk every
    // few rows of each. The block is aligned to the page and whole pages long.
    const std::size_t align = bytes >= huge_page ? huge_page : 64;
    bytes = (bytes + align - 1) & ~(align - 1);
    data_ = static_cast<float*>(std::aligned_alloc(align, bytes));
#ifdef MADV_HUGEPAGE
    if (data_ && align == huge_page) madvise(data_, bytes, MADV_HUGEPAGE);  // a request; refused, nothing changes
#endif
  }
  if (!data_) {
    throw run_error("out of memory: cannot allocate field '" + std::string(name) + "' of " +
                    std::to_string(mx) + " x " + std::to_string(my) + " x " + std::to_string(mz) +
                    " points (" + std::to_string(4.0 * double(mx) * double(my) * double(mz) / 1e9) +
                    " GB per field)");
  }
  n_ = n;
  const std::ptrdiff_t plane = std::ptrdiff_t(mx) * my;
  float* d = data_;
  // Zero-filled by plane in parallel, so that each plane is first touched by the thread that will
  // usually work on it.
  parallel_for(n, mz, [&](int k) { std::memset(d + k * plane, 0, sizeof(float) * plane); });
}

Field Field::sharing(Field& storage) {
  Field f;
  f.data_ = storage.data_;
  f.n_ = storage.n_;
  f.mx_ = storage.mx_;
  f.my_ = storage.my_;
  f.mz_ = storage.mz_;
  f.shaped_ = storage.shaped_;
  f.owner_ = false;
  return f;
}

Field& Field::operator=(Field&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    owner_ = o.owner_;
    n_ = o.n_;
    mx_ = o.mx_;
    my_ = o.my_;
    mz_ = o.mz_;
    shaped_ = o.shaped_;
    o.data_ = nullptr;
    o.n_ = 0;
    o.shaped_ = false;
    o.owner_ = true;
  }
  return *this;
}

void Field::release() noexcept {
  if (owner_) std::free(data_);
  owner_ = true;
  data_ = nullptr;
  n_ = 0;
  mx_ = my_ = mz_ = 0;
  shaped_ = false;
}

void Field::fill(float v) {
  float* d = data_;
  pointwise(*this, [=](std::ptrdiff_t n) { d[n] = v; });
}

void Field::copy_from(const Field& src) {
  float* d = data_;
  const float* s = src.data();
  pointwise(*this, [=](std::ptrdiff_t n) { d[n] = s[n]; });
}

void FieldPool::reserve(int count, int mx, int my, int mz) {
  clear();
  high_water_ = 0;
  store_.reserve(count);
  free_.reserve(count);
  for (int n = 0; n < count; ++n) store_.emplace_back(mx, my, mz, "work field");
  for (int n = count - 1; n >= 0; --n) free_.push_back(&store_[n]);
}

FieldPool::Temp FieldPool::take() {
  if (free_.empty())
    throw run_error(std::string("internal error: ") + user_ + " needs more than the " + std::to_string(store_.size()) +
                    " work fields set aside for it");
  Field* f = free_.back();
  free_.pop_back();
  if (store_.size() - free_.size() > high_water_) high_water_ = store_.size() - free_.size();
  return Temp(this, f);
}

void FieldPool::clear() {
  free_.clear();
  store_.clear();
}
