#pragma once
// Structural changes recorded now and applied to the store later, in the
// order recorded, at a point the owner chooses (for example after every
// system of a stage has run). Changes aimed at an entity that is dead by then
// do nothing.

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/ecs/entity.h"
#include "tarnwick/ecs/store.h"

namespace tarnwick::ecs {

class CommandBuffer {
 public:
  CommandBuffer() = default;
  CommandBuffer(CommandBuffer&&) noexcept = default;
  CommandBuffer& operator=(CommandBuffer&&) noexcept = default;

  // Reserves the entity's handle in the store now (usable in later records);
  // the entity is alive once the buffer is applied.
  template <class... Cs>
  Entity spawn(Store& store, Cs&&... components) {
    static_assert(detail::all_distinct<std::decay_t<Cs>...>(), "a component type appears twice");
    Entity e = store.reserve();
    record([e, values = std::tuple<std::decay_t<Cs>...>(std::forward<Cs>(components)...)](Store& s) mutable {
      std::apply([&](auto&... v) { s.spawn_reserved(e, std::move(v)...); }, values);
    });
    return e;
  }

  template <class T>
  void insert(Entity e, T&& value) {
    record([e, v = std::decay_t<T>(std::forward<T>(value))](Store& s) mutable { s.insert(e, std::move(v)); });
  }

  template <Component T>
  void remove(Entity e) {
    record([e](Store& s) { s.remove<T>(e); });
  }

  void despawn(Entity e) {
    record([e](Store& s) { s.despawn(e); });
  }

  // Applies every record in order and empties the buffer (its capacity stays).
  void apply(Store& store) {
    for (auto& command : commands_) command->run(store);
    commands_.clear();
  }

  bool empty() const { return commands_.empty(); }
  std::size_t size() const { return commands_.size(); }

 private:
  struct Command {
    virtual ~Command() = default;
    virtual void run(Store& store) = 0;
  };
  template <class F>
  struct Recorded final : Command {
    F f;
    explicit Recorded(F fn) : f(std::move(fn)) {}
    void run(Store& store) override { f(store); }
  };

  template <class F>
  void record(F f) {
    commands_.push_back(std::make_unique<Recorded<F>>(std::move(f)));
  }

  std::vector<std::unique_ptr<Command>> commands_;
};

}  // namespace tarnwick::ecs
