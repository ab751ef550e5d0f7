// Parses and runs arbitrary text under tight limits, then freezes the module
// and prints its values: nothing may crash, hang or exhaust memory.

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
    (void)ev.set_max_ticks(20000);
    (void)ev.set_max_heap(4 << 20);
    auto r = ev.eval_module(std::move(*prog), globals());
    if (!r) (void)r.error().to_string_with_stack();
  }
  auto frozen = std::move(m).freeze();
  if (!frozen) return 0;
  Module calls;
  calls.keep_alive(*frozen);
  Evaluator ev(calls);
  (void)ev.set_max_ticks(20000);
  (void)ev.set_max_heap(4 << 20);
  for (const auto& name : frozen->public_names()) {
    auto v = frozen->get(name);
    if (!v) continue;
    std::string s;
    try {
      s = repr(*v);
    } catch (const Error&) {
    }
    if (type_name(*v) == "function") (void)ev.call(*v, {});
  }
  return 0;
}
