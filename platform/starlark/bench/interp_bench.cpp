// Interpreter speed: loop turns, small-int arithmetic, calls of script
// functions, calls of host functions, built-in method calls and big-int
// arithmetic, each reported per operation (the per_op counter); dict
// insertion beside std::unordered_map; and the slowest of the hostile
// programs under the script host's limits.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <string>
#include <unordered_map>

#include "../tests/hostile_programs.h"
#include "tarnwick/starlark/starlark.h"

using namespace tarnwick::starlark;

namespace {

const Globals& globals() {
  static const Globals g = [] {
    GlobalsBuilder b;
    b.standard();
    NativeParam x;
    x.name = "x";
    b.native({"host_id", "Returns its argument.", {x}, false, "int",
              [](NativeCall& c) -> tarnwick::Expected<Value, std::string> { return c.arg(0); }});
    return b.build();
  }();
  return g;
}

// Loads `def run(n): ...` once, then times calls of it; each call does n
// operations, on a fresh module as a host's handler call would.
void run_script(benchmark::State& state, const std::string& body) {
  auto prog = parse("bench.star", "def run(n):\n" + body, Dialect::script_host());
  if (!prog) {
    state.SkipWithError(prog.error().to_string().c_str());
    return;
  }
  Module m;
  Evaluator loader(m);
  if (!loader.eval_module(std::move(*prog), globals())) {
    state.SkipWithError("load failed");
    return;
  }
  auto frozen = std::move(m).freeze();
  Value fn = *frozen->get("run");
  const int64_t n = 100000;
  for (auto _ : state) {
    Module call;
    call.keep_alive(*frozen);
    Evaluator ev(call);
    (void)ev.set_max_ticks(100'000'000);
    (void)ev.set_max_heap(256 << 20);
    auto r = ev.call(fn, {Value::small_int(n)});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  // Seconds per operation, printed with an SI prefix (6.9n is 6.9 ns).
  state.counters["per_op"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EmptyLoop(benchmark::State& s) { run_script(s, "    for i in range(n):\n        pass\n"); }
void BM_AddAssign(benchmark::State& s) {
  run_script(s, "    a = 0\n    for i in range(n):\n        a += 1\n    return a\n");
}
void BM_Call(benchmark::State& s) { run_script(s, "    f = lambda: None\n    for i in range(n):\n        f()\n"); }
void BM_HostCall(benchmark::State& s) { run_script(s, "    for i in range(n):\n        host_id(i)\n"); }
void BM_MethodCall(benchmark::State& s) {
  run_script(s, "    d = {1: 2}\n    for i in range(n):\n        d.get(i)\n");
}
void BM_ListAppend(benchmark::State& s) {
  run_script(s, "    l = []\n    for i in range(n):\n        l.append(i)\n");
}
void BM_BigIntArith(benchmark::State& s) {
  run_script(s,
             "    a = 100000000000000000000000000000\n    for i in range(n):\n        a = a * 3 // 3 + 1\n"
             "    return a\n");
}

// Heap bytes in use by the whole process, mapped blocks included.
size_t bytes_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The time this thread has run (user and system), which other programs on a
// shared machine do not disturb.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One dict of n int keys filled by a script, and a std::unordered_map filled
// with the same keys in the same run: time (the thread's, page faults
// included) and memory per entry of each, and the ratio of the times.
void BM_DictInsert(benchmark::State& state) {
  const int64_t n = 1600000;
  auto prog = parse("dict.star", "def run(n):\n    d = {}\n    for i in range(n):\n        d[i] = i\n    return d\n",
                    Dialect::script_host());
  Module m;
  Evaluator loader(m);
  if (!prog || !loader.eval_module(std::move(*prog), globals())) {
    state.SkipWithError("load failed");
    return;
  }
  auto frozen = std::move(m).freeze();
  Value fn = *frozen->get("run");
  double ours = 0, peer = 0;
  size_t our_bytes = 0, peer_bytes = 0;
  for (auto _ : state) {
    {
      size_t before = bytes_in_use();
      Module call;
      call.keep_alive(*frozen);
      Evaluator ev(call);
      (void)ev.set_max_ticks(100'000'000);
      (void)ev.set_max_heap(size_t(1) << 30);
      double t = thread_seconds();
      auto r = ev.call(fn, {Value::small_int(n)});
      ours += thread_seconds() - t;
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      our_bytes = bytes_in_use() - before;
    }
    {
      size_t before = bytes_in_use();
      std::unordered_map<std::int64_t, std::int64_t> map;
      double t = thread_seconds();
      for (int64_t i = 0; i < n; ++i) map[i] = i;
      benchmark::DoNotOptimize(map);
      peer += thread_seconds() - t;
      peer_bytes = bytes_in_use() - before;
    }
  }
  double iters = double(state.iterations());
  state.counters["ns_per_entry"] = ours / iters / double(n) * 1e9;
  state.counters["bytes_per_entry"] = double(our_bytes) / double(n);
  state.counters["peer_ns_per_entry"] = peer / iters / double(n) * 1e9;
  state.counters["peer_bytes_per_entry"] = double(peer_bytes) / double(n);
  state.counters["time_ratio"] = ours / peer;
}

// Every hostile program once under the script host's limits (each must end at
// a limit); the slowest run's wall time, which is the most a budget of 100,000
// ticks buys, and its name.
void BM_HostileSlowest(benchmark::State& state) {
  double slowest = 0;
  std::string name;
  for (auto _ : state) {
    for (const auto& p : hostile::programs()) {
      auto t = std::chrono::steady_clock::now();
      auto prog = parse(p.name, p.source, Dialect::script_host());
      if (!prog) {
        state.SkipWithError(prog.error().to_string().c_str());
        return;
      }
      Module m;
      Evaluator ev(m);
      (void)ev.set_max_ticks(hostile::kTicks);
      (void)ev.set_max_heap(hostile::kHeap);
      auto r = ev.eval_module(std::move(*prog), globals());
      double s = seconds_since(t);
      if (r) {
        state.SkipWithError((p.name + " finished within its limits").c_str());
        return;
      }
      if (s > slowest) {
        slowest = s;
        name = p.name;
      }
    }
  }
  state.counters["slowest_s_per_100k_ticks"] = slowest;
  state.SetLabel("slowest: " + name);
}

}  // namespace

BENCHMARK(BM_DictInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HostileSlowest)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_EmptyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddAssign)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MethodCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigIntArith)->Unit(benchmark::kMillisecond);
