#include "tarnwick/ecs/component.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "tarnwick/base/fatal.h"

namespace tarnwick::ecs {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// A deque keeps earlier entries in place as it grows.
std::deque<ComponentInfo>& registry() {
  static std::deque<ComponentInfo> infos;
  return infos;
}

}  // namespace

namespace detail {

ComponentId register_component(const ComponentInfo& info) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(info);
  return static_cast<ComponentId>(registry().size() - 1);
}

std::uint32_t next_bundle_id() {
  static std::atomic<std::uint32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

const ComponentInfo& component_info(ComponentId id) {
  std::lock_guard lock(registry_mutex());
  if (id >= registry().size()) fatal("component {} was never registered", id);
  return registry()[id];
}

}  // namespace tarnwick::ecs
