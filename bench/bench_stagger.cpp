// Speed of the staggered operators and the neighbourhood filters next to a plain field copy, on
// 64^3 and 128^3 fields, on one thread and on all threads, in two settings:
//   memory: each call takes the next of a set of input/result pairs that together exceed the last-
//           level cache several times, so operands come from main memory as in the solver, where
//           all 68 fields are resident;
//   cache:  the same pair on every call, so that at these sizes the operands stay in the cache.
// After the runs one table per setting gives each case in nanoseconds per point and as a ratio to
// the copy of the same size, thread count and setting, using the fastest of the repetitions (the
// host is shared, so only ratios from one run compare).
//
//   build-*/bench/bench_stagger                                  # everything and the tables
//   build-*/bench/bench_stagger --benchmark_filter='/128/1t/'    # one size and thread count
//   build-*/bench/bench_stagger --benchmark_repetitions=9        # more repetitions on a busy host
//   build-*/bench/bench_stagger --threads=1,7                    # other thread counts
//   build-*/bench/bench_stagger --benchmark_filter=row_kernel    # the row kernel alone, in L1
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ops/stagger.hpp"
#include "ops/stencil.hpp"

namespace {

using Op = void (*)(const Field&, Field&);

// A plain copy, parallel over planes like the operators.
void copy(const Field& f, Field& out) {
  const std::size_t plane = f.plane();
#pragma omp parallel for schedule(static)
  for (int k = 0; k < f.mz(); ++k) std::memcpy(out.data() + k * plane, f.data() + k * plane, sizeof(float) * plane);
}

struct Case {
  const char* name;
  Op op;
};

const Case cases[] = {
    {"copy", copy},         {"xup", xup},           {"xdn", xdn},         {"ddxup", ddxup},
    {"ddxdn", ddxdn},       {"yup", yup},           {"ydn", ydn},         {"ddyup", ddyup},
    {"ddydn", ddydn},       {"zup", zup},           {"zdn", zdn},         {"ddzup", ddzup},
    {"ddzdn", ddzdn},       {"xup1", xup1},         {"xdn1", xdn1},       {"ddxup1", ddxup1},
    {"ddxdn1", ddxdn1},     {"yup1", yup1},         {"ydn1", ydn1},       {"ddyup1", ddyup1},
    {"ddydn1", ddydn1},     {"zup1", zup1},         {"zdn1", zdn1},       {"ddzup1", ddzup1},
    {"ddzdn1", ddzdn1},     {"smooth3", smooth3},   {"max3", max3},       {"max5", max5},
    {"smooth3w", smooth3w},
};

struct Pair {
  Field in, out;
};

// Enough pairs of n^3 fields to fill `bytes`, with random inputs.
std::vector<Pair>& pairs(int n, std::size_t bytes) {
  static std::map<std::pair<int, std::size_t>, std::vector<Pair>> all;
  std::vector<Pair>& p = all[{n, bytes}];
  if (p.empty()) {
    const std::size_t per_pair = 2 * sizeof(float) * std::size_t(n) * n * n;
    const std::size_t count = std::max<std::size_t>(1, bytes / per_pair);
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t c = 0; c < count; ++c) {
      p.push_back(Pair{Field(n, n, n), Field(n, n, n)});
      for (std::size_t i = 0; i < p.back().in.size(); ++i) p.back().in[i] = u(rng);
    }
  }
  return p;
}

std::string key(const std::string& name, int n, int threads, const char* setting) {
  return name + "/" + std::to_string(n) + "/" + std::to_string(threads) + "t/" + setting;
}

// Collects the time per iteration of every run, then prints as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;  // by benchmark name, nanoseconds per call, fastest repetition
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double t = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto [it, fresh] = ns.emplace(r.run_name.function_name, t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The stencil core's row kernel alone on one row of 128 points in the first-level cache: the floor
// of a sixth-order operator's cost whatever drives it. In the exact arithmetic (Real double) T is
// double (inputs widened before, as the x and y operators of the fused passes have them; results
// rounded to float32 and kept as doubles) or float (each input widened where it is loaded, results
// stored as float32); in the float32 arithmetic (Real float) inputs and results are float32.
template <class T, class Real = double>
void row_kernel(benchmark::State& st) {
  constexpr std::size_t n = 128;
  std::vector<T> in(n + 8);
  std::vector<T> out(n);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = T(float(0.37 * double(i)));
  const T* l[6];
  for (int q = 0; q < 6; ++q) l[q] = in.data() + q;
  const stagger_m::Weights w = stagger_m::weights<Axis::x, stagger_m::Kind::deriv, 6>();
  for (auto _ : st) {
    stagger_m::stencil_row<stagger_m::Kind::deriv, 6, Real>(out.data(), l, n, w);
    benchmark::ClobberMemory();
  }
  st.counters["ns/point"] =
      benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  stagger_m::set_coefficients(1.0f / 128, 1.0f / 128, 1.0f / 128);
  const int all_threads = omp_get_max_threads();
  const int sizes[] = {64, 128};
  // --threads=1,7 chooses the thread counts; the default is one thread and all threads.
  std::vector<int> thread_counts = {1, all_threads};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) != 0) continue;
    thread_counts.clear();
    for (const char* p = argv[i] + 10; *p;) {
      char* end = nullptr;
      const long t = std::strtol(p, &end, 10);
      if (end == p || t < 1) {
        std::fprintf(stderr, "bench_stagger: bad thread list '%s'\n", argv[i]);
        return 1;
      }
      thread_counts.push_back(int(t));
      p = *end == ',' ? end + 1 : end;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  struct Setting {
    const char* name;
    std::size_t bytes;
  };
  const Setting settings[] = {{"memory", std::size_t(256) << 20}, {"cache", 0}};
  for (const Setting& set : settings)
    for (int n : sizes)
      for (int threads : thread_counts)
        for (const Case& c : cases)
          benchmark::RegisterBenchmark(key(c.name, n, threads, set.name).c_str(),
                                       [op = c.op, n, threads, bytes = set.bytes](benchmark::State& st) {
                                         omp_set_num_threads(threads);
                                         std::vector<Pair>& p = pairs(n, bytes);
                                         op(p[0].in, p[0].out);  // the first call sizes the work storage
                                         std::size_t next = 0;
                                         for (auto _ : st) {
                                           Pair& q = p[next];
                                           next = next + 1 == p.size() ? 0 : next + 1;
                                           op(q.in, q.out);
                                           benchmark::ClobberMemory();
                                         }
                                         st.SetItemsProcessed(st.iterations() * std::int64_t(n) * n * n);
                                       })
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);

  benchmark::RegisterBenchmark("row_kernel/double", row_kernel<double>);
  benchmark::RegisterBenchmark("row_kernel/float", row_kernel<float>);
  benchmark::RegisterBenchmark("row_kernel/float32", row_kernel<float, float>);

  // Short runs, repeated: the table takes the fastest repetition. Flags given on the command line
  // come later and win.
  std::vector<char*> args(argv, argv + argc);
  char min_time[] = "--benchmark_min_time=0.1", repetitions[] = "--benchmark_repetitions=3";
  args.insert(args.begin() + 1, {min_time, repetitions});
  int nargs = int(args.size());
  benchmark::Initialize(&nargs, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  for (const Setting& set : settings) {
    std::printf("\n%s: ns per point and ratio to the copy (same size, thread count and setting)\n", set.name);
    std::printf("%-10s", "");
    for (int n : sizes)
      for (int threads : thread_counts) std::printf("  %5d^3 %2dt      ", n, threads);
    std::printf("\n");
    for (const Case& c : cases) {
      std::printf("%-10s", c.name);
      for (int n : sizes)
        for (int threads : thread_counts) {
          auto it = collector.ns.find(key(c.name, n, threads, set.name));
          auto base = collector.ns.find(key("copy", n, threads, set.name));
          if (it == collector.ns.end() || base == collector.ns.end()) {
            std::printf(" %18s", "-");
            continue;
          }
          const double points = double(n) * n * n;
          std::printf(" %7.3f ns %5.2fx", it->second / points, it->second / base->second);
        }
      std::printf("\n");
    }
  }
  benchmark::Shutdown();
  return 0;
}
