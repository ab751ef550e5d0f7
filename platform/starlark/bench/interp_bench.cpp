// Interpreter speed: loop turns, small-int arithmetic, calls of script
// functions, calls of host functions, built-in method calls and big-int
// arithmetic, each reported per operation (the ns_per_op counter).

#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK(BM_EmptyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddAssign)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MethodCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigIntArith)->Unit(benchmark::kMillisecond);
