// Cost of the solver's exp and ln per element, scalar and four lanes wide, beside the C library's
// std::exp and std::log, over a cache-resident array of float32 arguments taken in double; and of
// the float32 exp and ln (float32 arguments and results), scalar and eight lanes wide (the form the
// solver takes on this processor, and each form by name: two halves of four doubles, and one 512-bit
// register where the processor has AVX-512).
//
//   bench_mathfn --benchmark_counters_tabular=true --benchmark_repetitions=5
//                --benchmark_report_aggregates_only=true
//
// The counter ns/element is the time per function value; sin and cos (start-up only) are listed
// for completeness.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "arith/mathfn.hpp"

namespace {

constexpr int n = 4096;

// Arguments of the kind the solver gives each function, float32 values as Real: logarithms of
// densities and viscosities for exp, positive values of a few decades for ln.
template <class Real>
std::vector<Real> arguments(bool for_exp) {
  std::mt19937 g(3);
  std::vector<Real> a(n);
  for (Real& x : a) {
    const double u = std::uniform_real_distribution<double>(-1, 1)(g);
    x = Real(float(for_exp ? 8 * u : std::pow(10.0, 3 * u)));
  }
  return a;
}

// f over the arguments, one at a time (Lanes = 1) or Lanes wide (four doubles or eight floats).
template <class Real, int Lanes, class F>
void per_element(benchmark::State& state, bool for_exp, F f) {
  const std::vector<Real> a = arguments<Real>(for_exp);
  std::vector<Real> y(n);
  for (auto _ : state) {
    for (int i = 0; i < n; i += Lanes) {
      if constexpr (Lanes == 1) y[i] = f(a[i]);
      else if constexpr (Lanes == 4) mathfn::store4(y.data() + i, f(mathfn::load4(a.data() + i)));
      else mathfn::store8(y.data() + i, f(mathfn::load8(a.data() + i)));
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns/element"] =
      benchmark::Counter(n * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void exp_scalar(benchmark::State& s) { per_element<double, 1>(s, true, [](double x) { return mathfn::exp(x); }); }
void exp_lanes(benchmark::State& s) { per_element<double, 4>(s, true, [](mathfn::Double4 x) { return mathfn::exp(x); }); }
void exp_std(benchmark::State& s) { per_element<double, 1>(s, true, [](double x) { return std::exp(x); }); }
void ln_scalar(benchmark::State& s) { per_element<double, 1>(s, false, [](double x) { return mathfn::ln(x); }); }
void ln_lanes(benchmark::State& s) { per_element<double, 4>(s, false, [](mathfn::Double4 x) { return mathfn::ln(x); }); }
void log_std(benchmark::State& s) { per_element<double, 1>(s, false, [](double x) { return std::log(x); }); }
void expf_scalar(benchmark::State& s) { per_element<float, 1>(s, true, [](float x) { return mathfn::exp(x); }); }
void expf_lanes(benchmark::State& s) { per_element<float, 8>(s, true, [](mathfn::Float8 x) { return mathfn::exp(x); }); }
#if defined(__AVX2__)
void expf_halves(benchmark::State& s) {
  per_element<float, 8>(s, true, [](mathfn::Float8 x) { return mathfn::detail::exp_halves(x); });
}
void lnf_halves(benchmark::State& s) {
  per_element<float, 8>(s, false, [](mathfn::Float8 x) { return mathfn::detail::ln_halves(x); });
}
void expf_wide(benchmark::State& s) {
  if (!mathfn::wide_available()) return s.SkipWithError("no AVX-512 on this processor");
  per_element<float, 8>(s, true, [](mathfn::Float8 x) { return mathfn::detail::exp_wide(x); });
}
void lnf_wide(benchmark::State& s) {
  if (!mathfn::wide_available()) return s.SkipWithError("no AVX-512 on this processor");
  per_element<float, 8>(s, false, [](mathfn::Float8 x) { return mathfn::detail::ln_wide(x); });
}
#endif
void expf_std(benchmark::State& s) { per_element<float, 1>(s, true, [](float x) { return std::exp(x); }); }
void lnf_scalar(benchmark::State& s) { per_element<float, 1>(s, false, [](float x) { return mathfn::ln(x); }); }
void lnf_lanes(benchmark::State& s) { per_element<float, 8>(s, false, [](mathfn::Float8 x) { return mathfn::ln(x); }); }
void logf_std(benchmark::State& s) { per_element<float, 1>(s, false, [](float x) { return std::log(x); }); }
void sin_scalar(benchmark::State& s) { per_element<double, 1>(s, true, [](double x) { return mathfn::sin(float(x)); }); }
void cos_scalar(benchmark::State& s) { per_element<double, 1>(s, true, [](double x) { return mathfn::cos(float(x)); }); }

}  // namespace

BENCHMARK(exp_scalar);
BENCHMARK(exp_lanes);
BENCHMARK(exp_std);
BENCHMARK(ln_scalar);
BENCHMARK(ln_lanes);
BENCHMARK(log_std);
BENCHMARK(expf_scalar);
BENCHMARK(expf_lanes);
#if defined(__AVX2__)
BENCHMARK(expf_halves);
BENCHMARK(expf_wide);
#endif
BENCHMARK(expf_std);
BENCHMARK(lnf_scalar);
BENCHMARK(lnf_lanes);
#if defined(__AVX2__)
BENCHMARK(lnf_halves);
BENCHMARK(lnf_wide);
#endif
BENCHMARK(logf_std);
BENCHMARK(sin_scalar);
BENCHMARK(cos_scalar);

BENCHMARK_MAIN();
