// Parses and runs arbitrary text under the script host's limits (100,000
// ticks and a 16 MiB heap for the load and for each later call), then freezes
// the module, prints its values and calls its functions: nothing may crash,
// exhaust memory or run long (the fuzzer's time cap per input is short, so a
// slow input is a finding).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/starlark/starlark.h"

using namespace tarnwick::starlark;

namespace {

const Globals& globals() {
  static const Globals g = [] {
    GlobalsBuilder b;
    b.standard();
    return b.build();
  }();
  return g;
}

}  // namespace

constexpr uint64_t kTicks = 100000;
constexpr uint64_t kHeap = 16 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prog = parse("fuzz.star", text, Dialect::script_host());
  if (!prog) {
    (void)prog.error().to_string();
    return 0;
  }
  Module m;
  {
    Evaluator ev(m);
    (void)ev.set_max_ticks(kTicks);
    (void)ev.set_max_heap(kHeap);
    auto r = ev.eval_module(std::move(*prog), globals());
    if (!r) (void)r.error().to_string_with_stack();
  }
  auto frozen = std::move(m).freeze();
  if (!frozen) return 0;
  // Each call has the whole budget again, as a handler call does: a few of
  // them keep an input's time within the cap. Values are printed by the
  // language's repr under the same limits.
  Module calls;
  calls.keep_alive(*frozen);
  Evaluator ev(calls);
  (void)ev.set_max_ticks(kTicks);
  (void)ev.set_max_heap(kHeap);
  Value repr_fn = *globals().get("repr");
  int budget = 4;
  for (const auto& name : frozen->public_names()) {
    auto v = frozen->get(name);
    if (!v || budget-- == 0) break;
    auto r = ev.call(repr_fn, {*v});
    if (!r) (void)r.error().to_string();
    if (type_name(*v) == "function") (void)ev.call(*v, {});
  }
  return 0;
}
