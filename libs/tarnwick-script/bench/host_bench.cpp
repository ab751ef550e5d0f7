// The cost of a step of scripts: 100 actors whose on_tick moves
// self.position and sets a var (the budget is 2 ms a step, 12% of the 1/60 s
// step, on one core), reported per handler call beside the interpreter's bare
// call of a script function, measured the way the interpreter's own
// benchmark does. And a step that delivers one targeted event to each of N
// actors (a sensor's "enter" per gate), whose cost per event must not grow
// with N: its per_event stays near the 100-actor step's per_call.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tarnwick/base/shared_cell.h"
#include "tarnwick/script/host.h"
#include "tarnwick/starlark/starlark.h"
#include "tarnwick/world/transform.h"
#include "tarnwick/world/world.h"

using namespace tarnwick;
using namespace tarnwick::script;

namespace {

constexpr int ACTORS = 100;

constexpr const char* MOVER =
    "def on_begin(self):\n"
    "    self.vars.steps = 0\n"
    "def on_tick(self, dt):\n"
    "    self.position = self.position + vec3(0, 0, -2) * dt\n"
    "    self.vars.steps += 1\n";

// A World whose "scripts" system runs `count` actors of one script, past
// their first step (the beginnings); false when the script did not load.
struct Scripted {
  world::World world;
  SharedCell<host::ScriptHost> cell = SharedCell<host::ScriptHost>::make();
  std::vector<ecs::Entity> actors;
  const world::Actions actions;

  bool start(const char* name, const char* text, std::size_t count) {
    host::add_host_system(world.schedule(), 0, "scripts", cell);
    if (!host::build_script_host(*cell.borrow(), name, text)) return false;
    for (std::size_t i = 0; i < count; ++i) actors.push_back(world.spawn(host::Script(name), world::transform::Transform{}));
    step();
    return true;
  }
  void step() { world.advance(1.0 / 60.0, actions); }
};

void BM_ScriptsStep100Actors(benchmark::State& state) {
  Scripted s;
  if (!s.start("mover", MOVER, ACTORS)) {
    state.SkipWithError("the script did not load");
    return;
  }
  for (auto _ : state) s.step();
  if (!s.cell.borrow()->problems.empty()) state.SkipWithError(s.cell.borrow()->problems.front().text.c_str());
  // Seconds per handler call, printed with an SI prefix (12u is 12 us).
  state.counters["per_call"] =
      benchmark::Counter(double(ACTORS), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScriptsStep100Actors)->Unit(benchmark::kMillisecond);

constexpr const char* GATE =
    "def on_begin(self):\n"
    "    self.vars.through = 0\n"
    "def on_enter(self, other):\n"
    "    self.vars.through += 1\n";

void BM_TargetedEventsStep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Scripted s;
  if (!s.start("gate", GATE, n)) {
    state.SkipWithError("the script did not load");
    return;
  }
  const auto enter = std::make_shared<const std::string>("enter");
  for (auto _ : state) {
    state.PauseTiming();
    for (const ecs::Entity g : s.actors) s.world.send(host::ScriptEvent{{host::KeptValue::entity(g)}, enter, g});
    state.ResumeTiming();
    s.step();
  }
  if (!s.cell.borrow()->problems.empty()) state.SkipWithError(s.cell.borrow()->problems.front().text.c_str());
  state.SetComplexityN(state.range(0));
  state.SetLabel("per_event stays near BM_ScriptsStep100Actors' per_call for any N");
  state.counters["per_event"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TargetedEventsStep)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMillisecond)->Complexity();

// The interpreter's bare call: a loop calling `lambda: None`, per call.
void BM_InterpreterBareCall(benchmark::State& state) {
  starlark::GlobalsBuilder b;
  b.standard();
  const starlark::Globals globals = b.build();
  auto prog = starlark::parse("bench.star", "def run(n):\n    f = lambda: None\n    for i in range(n):\n        f()\n",
                              starlark::Dialect::script_host());
  starlark::Module m;
  starlark::Evaluator loader(m);
  if (!prog || !loader.eval_module(std::move(*prog), globals)) {
    state.SkipWithError("load failed");
    return;
  }
  auto frozen = std::move(m).freeze();
  const starlark::Value fn = *frozen->get("run");
  const int64_t n = 100000;
  for (auto _ : state) {
    starlark::Module call;
    call.keep_alive(*frozen);
    starlark::Evaluator ev(call);
    (void)ev.set_max_ticks(100'000'000);
    (void)ev.set_max_heap(256 << 20);
    benchmark::DoNotOptimize(ev.call(fn, {starlark::Value::small_int(n)}));
  }
  state.counters["per_call"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InterpreterBareCall)->Unit(benchmark::kMillisecond);

}  // namespace
