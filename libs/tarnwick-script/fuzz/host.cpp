// Runs a script text through a host with two actors for a few steps: loading,
// handlers, events, timers, kept values and the write-back may fail in any
// way a script makes them, but nothing may crash, hang or keep more than the
// limits allow.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/base/shared_cell.h"
#include "tarnwick/script/host.h"
#include "tarnwick/world/name.h"
#include "tarnwick/world/transform.h"
#include "tarnwick/world/world.h"

using namespace tarnwick;
using namespace tarnwick::script;

namespace {

// Scripts can make work grow from step to step (every handler may send more
// events, every timer may set more timers); the harness stops stepping once
// that backlog is large, which the host itself need not do.
constexpr std::size_t MOST_PENDING = 200;
constexpr int STEPS = 4;

// Depth and size within the kept-value limits, or abort.
std::uint32_t check_kept(const value::KeptValue& v, std::uint32_t depth) {
  if (depth > value::MAX_KEPT_DEPTH) std::abort();
  std::uint32_t count = 1;
  if (v.kind() == value::KeptKind::List) {
    for (const auto& item : v.as_list()) count += check_kept(item, depth + 1);
  } else if (v.kind() == value::KeptKind::Dict) {
    for (const auto& [key, item] : v.as_dict()) count += check_kept(item, depth + 1);
  }
  if (count > value::MAX_KEPT_VALUES) std::abort();
  return count;
}

void check_actor(world::World& world, ecs::Entity actor) {
  const auto* script = world.get<host::Script>(actor);
  if (script == nullptr) std::abort();
  for (const auto& [name, v] : script->vars) check_kept(v, 0);
  for (const auto& [name, v] : script->properties) check_kept(v, 0);
  if (const auto* t = world.get<world::transform::Transform>(actor)) {
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(t->translation[i])) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  world::World world;
  auto cell = SharedCell<host::ScriptHost>::make();
  host::add_host_system(world.schedule(), 0, "scripts", cell);
  {
    auto h = cell.borrow();
    h->tick_limit = 20'000;
    h->heap_limit = 4u << 20;
    (void)host::build_script_host(*h, "fuzz", text);
  }
  host::Script first("fuzz");
  first.properties.emplace("speed", value::KeptValue::float64(1.5));
  const auto a = world.spawn(std::move(first), world::name::Name("a"), world::transform::Transform{});
  const auto b = world.spawn(host::Script("fuzz"), world::name::Name("b"));
  world.insert(b, world::input::Played{});

  world::Actions actions;
  actions.values = {{"go", 1.0f}, {"steer", -0.5f}};
  actions.viewer = {1, 2, 3};
  for (int i = 0; i < STEPS; ++i) {
    actions.flying = i % 2 == 1;
    world.advance(1.0 / 60.0, actions);
    check_actor(world, a);
    check_actor(world, b);
    auto h = cell.borrow();
    if (h->problems.size() > host::MAX_SCRIPT_LINES) std::abort();
    const auto* queue = world.queue<host::ScriptEvent>();
    if ((queue != nullptr && queue->entries().size() > MOST_PENDING) || h->timers.size() > MOST_PENDING) break;
  }
  return 0;
}
