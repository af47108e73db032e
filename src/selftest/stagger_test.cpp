#include "selftest/stagger_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "layer/layer.hpp"
#include "arith/mathfn.hpp"
#include "ops/stagger.hpp"

namespace stagger_m {

namespace {

using Op = void (*)(const Field&, Field&);

struct SelfTest {
  const char* label;
  Op x, y, z;
  bool derivative;  // expected k cos(...) instead of sin(...)
  double offset;    // -0.5 for dn, +0.5 for up
  int tolerance;    // 0: sixth-order interpolation, 1: sixth-order derivative,
                    // 2: second-order interpolation, 3: second-order derivative
};

double power(double x, int n) {
  double r = x;
  for (int i = 1; i < n; ++i) r *= x;
  return r;
}

// The larger of x and the floor; a tolerance that is not a number gives way to the floor.
float at_least(double x, double floor) { return float(x > floor ? x : floor); }

// Fills a field of this process's part with values that depend on one global index only.
void fill_along(Field& f, Axis axis, const std::vector<float>& v) {
  const int mx = f.mx(), my = f.my(), mz = f.mz();
  const layer::Part& p = layer::part();
  parallel_for(f.size(), mz, [&](int k) {
    for (int j = 0; j < my; ++j)
      for (int i = 0; i < mx; ++i)
        f.at(i, j, k) = v[std::size_t(axis == Axis::x ? i + p.ox : axis == Axis::y ? j + p.oy : k + p.oz)];
  });
}

// The largest difference over the whole box; not a number when it is on any process.
float box_diff(const Field& f, const Field& g) {
  const float d = max_abs_diff(f, g);
  if (!layer::all(!std::isnan(d))) return std::nanf("");
  return layer::max_of_planes(&d, 1, 0.0f);
}

}  // namespace

bool stagger_test() {
  using namespace grid_m;
  // A file of fixed-length records of one field each; the test neither writes nor reads a record.
  const int fe = ::open("stagger.fe", O_RDWR | O_CREAT, 0666);
  if (fe < 0) throw run_error(std::string("stagger_test: cannot open \"stagger.fe\": ") + std::strerror(errno));

  const float dx = float(1.0 / double(mx));
  const float dy = float(1.0 / double(my));
  const float dz = float(1.0 / double(mz));
  const float twopi = 6.2831855f;
  const float kx = float(double(twopi) / (double(mx) * double(dx)));
  const float ky = float(double(twopi) / (double(my) * double(dy)));
  const float kz = float(double(twopi) / (double(mz) * double(dz)));

  const SelfTest tests[] = {
      {"  dn:", xdn, ydn, zdn, false, -0.5, 0},
      {"  up:", xup, yup, zup, false, 0.5, 0},
      {" ddn:", ddxdn, ddydn, ddzdn, true, -0.5, 1},
      {" dup:", ddxup, ddyup, ddzup, true, 0.5, 1},
      {" dn1:", xdn1, ydn1, zdn1, false, -0.5, 2},
      {"ddn1:", ddxdn1, ddydn1, ddzdn1, true, -0.5, 3},
      {"dup1:", ddxup1, ddyup1, ddzup1, true, 0.5, 3},
  };

  // sin(2 pi n / m) and its expected shifted value or derivative, n = 1 .. m; each argument is
  // rounded to float32 before the sine or cosine is taken.
  auto wave = [&](int m, double shift, bool derivative, float k) {
    std::vector<float> v(static_cast<std::size_t>(m));
    for (int n = 1; n <= m; ++n) {
      const float arg = float(double(twopi) * (double(n) + shift) / double(m));
      v[std::size_t(n - 1)] = derivative ? float(double(k) * mathfn::cos(arg)) : float(mathfn::sin(arg));
    }
    return v;
  };

  bool flag = true;
  for (const SelfTest& t : tests) {
    fill_along(px, Axis::x, wave(mx, 0, false, kx));
    fill_along(py, Axis::y, wave(my, 0, false, ky));
    fill_along(pz, Axis::z, wave(mz, 0, false, kz));
    fill_along(bx, Axis::x, wave(mx, t.offset, t.derivative, kx));
    fill_along(by, Axis::y, wave(my, t.offset, t.derivative, ky));
    fill_along(bz, Axis::z, wave(mz, t.offset, t.derivative, kz));
    t.x(px, dbxdt);
    const float errx = box_diff(dbxdt, bx);
    t.y(py, dbydt);
    float erry = box_diff(dbydt, by);
    t.z(pz, dbzdt);
    float errz = box_diff(dbzdt, bz);
    if (my == 1) erry = 0;
    if (mz == 1) errz = 0;

    // Every tolerance comes from the x direction.
    const double h = dx, k = kx;
    float tol = 0;
    switch (t.tolerance) {
      case 0: {
        const float t6 = float(4.0 * power(k, 6));
        tol = at_least(power(h, 6) * double(t6) / 720.0, double(1e-6f));
        break;
      }
      case 1: {
        const float t7 = float(4.0 * power(k, 7));
        tol = at_least(power(h, 6) * double(t7) / 5040.0, double(1e-6f) / h);
        break;
      }
      case 2:
        tol = at_least(0.5 * ((k * k) * 0.5 * (h * h)), double(1e-6f));
        break;
      default: {
        const float t3 = float(0.5 * power(k, 3));
        tol = at_least((h * h) * double(t3) / 6.0, double(1e-6f) / h);
        break;
      }
    }
    flag = flag && tol > errx && tol > erry && tol > errz;
    if (layer::master)
      std::cout << ' ' << t.label << ' ' << text::real(errx) << ' ' << text::real(erry) << ' ' << text::real(errz)
              << ' ' << text::real(tol) << ' ' << (flag ? 'T' : 'F') << '\n';
  }
  if (layer::master)
    std::cout << (flag ? " the stagger routines appear to be working correctly\n"
                     : " THERE APPEARS TO BE A PROBLEM WITH THE STAGGER ROUTINES\n")
            << std::flush;
  ::close(fe);
  return flag;
}

}  // namespace stagger_m
