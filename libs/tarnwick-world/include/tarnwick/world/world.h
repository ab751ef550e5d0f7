#pragma once
// The simulation state of one opened scene: the entity store with its
// command buffer, the event queues and timers, the fixed-step clock, the
// player's actions as systems see them, and the Schedule of named systems.
// Main thread only.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/ecs/commands.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/ecs/store.h"
#include "tarnwick/world/events.h"
#include "tarnwick/world/input.h"
#include "tarnwick/world/transform.h"

namespace tarnwick::world {

using ecs::Entity;
using ecs::Optional;
using ecs::Without;
using events::TimerError;
using events::TimerId;

inline constexpr std::uint64_t TICKS_PER_SECOND = 60'000'000;
inline constexpr std::uint64_t TICKS_PER_STEP = 1'000'000;  // one step is 1/60 s
inline constexpr double LARGEST_FRAME_TIME = 3600.0;        // seconds
inline constexpr std::uint32_t MOST_STEPS_PER_ADVANCE = 3;
inline constexpr std::uint64_t DROPPED_BACKLOG = 4 * TICKS_PER_STEP;
inline constexpr float PRESSED_THRESHOLD = 0.5f;

// Tick groups 0, 1 and 2 are the stages of every step; 3 and 4 run once per
// advance after the steps.
inline constexpr std::size_t TICK_GROUPS = 5;
inline constexpr std::size_t STEP_GROUPS = 3;

class World;

// Five tick groups of named systems, each run in registration order.
class Schedule {
 public:
  // Appends the system to the end of the tick group (0 to 4). A system is any
  // callable taking World&; it owns its state.
  template <class F>
  requires std::invocable<F&, World&>
  void add_system(std::uint8_t group, std::string_view name, F system) {
    add_boxed(group, name, std::make_unique<Boxed<F>>(std::move(system)));
  }

  // The names in the group, in run order.
  std::vector<std::string_view> names(std::uint8_t group) const;

 private:
  friend class World;
  struct System {
    virtual ~System() = default;
    virtual void run(World& world) = 0;
  };
  template <class F>
  struct Boxed final : System {
    F f;
    explicit Boxed(F fn) : f(std::move(fn)) {}
    void run(World& world) override { f(world); }
  };
  struct Entry {
    std::string name;
    std::unique_ptr<System> system;
  };

  void add_boxed(std::uint8_t group, std::string_view name, std::unique_ptr<System> system);
  void run_group(std::uint8_t group, World& world);

  std::array<std::vector<Entry>, TICK_GROUPS> groups_;
};

struct AdvanceResult {
  std::uint32_t steps = 0;  // 0 to 3
  float fraction = 0.0f;    // of a step, at least 0 and below 1
};

// Structural changes recorded while systems run, applied after the stage.
class Commands {
 public:
  Commands(ecs::Store& store, ecs::CommandBuffer& buffer) : store_(store), buffer_(buffer) {}

  // The handle is usable at once; the entity is alive after the stage.
  template <class... Cs>
  Entity spawn(Cs&&... components) {
    return buffer_.spawn(store_, std::forward<Cs>(components)...);
  }
  template <class T>
  void insert(Entity e, T&& value) {
    buffer_.insert(e, std::forward<T>(value));
  }
  template <ecs::Component T>
  void remove(Entity e) {
    buffer_.remove<T>(e);
  }
  void despawn(Entity e) { buffer_.despawn(e); }

 private:
  ecs::Store& store_;
  ecs::CommandBuffer& buffer_;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  World(World&&) noexcept;
  World& operator=(World&&) noexcept;

  Schedule& schedule() { return schedule_; }

  // Runs the whole fixed steps that the frame time allows (at most three),
  // then the per-frame tick groups. dt counts only when positive and finite,
  // and at most 3600 s.
  AdvanceResult advance(double dt, const Actions& actions);

  // ---- Entities -----------------------------------------------------------

  // Spawns at once (not through the command buffer). Refused while the
  // per-frame tick groups run.
  template <class... Cs>
  Entity spawn(Cs&&... components) {
    refuse_per_frame("spawn");
    return store_.spawn(std::forward<Cs>(components)...);
  }

  bool alive(Entity e) const { return store_.alive(e); }
  template <ecs::Component T>
  T* get(Entity e) {
    return store_.get<T>(e);
  }
  template <ecs::Component T>
  const T* get(Entity e) const {
    return store_.get<T>(e);
  }
  template <ecs::Component T>
  bool has(Entity e) const {
    return store_.has<T>(e);
  }
  // Immediate changes; on a dead entity they do nothing and give false.
  // While a query runs, use commands() instead.
  template <class T>
  bool insert(Entity e, T&& value) {
    return store_.insert(e, std::forward<T>(value));
  }
  template <ecs::Component T>
  bool remove(Entity e) {
    return store_.remove<T>(e);
  }
  bool despawn(Entity e) { return store_.despawn(e); }

  // Queries over the store: see ecs::Store::each.
  template <class... Terms, class F>
  void each(F&& f) {
    store_.each<Terms...>(std::forward<F>(f));
  }
  template <class... Terms>
  std::vector<Entity> entities() {
    return store_.entities<Terms...>();
  }

  // Changes applied after the running stage ends.
  Commands commands() { return Commands(store_, commands_); }

  ecs::Store& store() { return store_; }
  const ecs::Store& store() const { return store_; }

  // ---- Events and timers --------------------------------------------------

  template <class T>
  void send(T event) {
    refuse_per_frame("send events");
    const std::uint64_t stamp = stage_ == 0 ? step_ + 1 : step_;
    queue_for<T>().push(stamp, stage_, std::move(event));
  }

  // Copies of the T events visible to the caller now, in send order.
  template <class T>
  std::vector<T> read() const {
    auto it = queues_.find(std::type_index(typeid(T)));
    if (it == queues_.end()) return {};
    return checked<T>(*it->second).read(cursor());
  }

  // The queue of T, or null before the first send of a T.
  template <class T>
  const events::EventQueue<T>* queue() const {
    auto it = queues_.find(std::type_index(typeid(T)));
    return it == queues_.end() ? nullptr : &checked<T>(*it->second);
  }

  // A timer that sends `event` at the start of step `due` (and, when
  // repeating, every `period` steps after). Ids count from 0.
  template <class T>
  tarnwick::Expected<TimerId, TimerError> set_timer(std::uint64_t due, bool repeating, std::uint64_t period, T event) {
    refuse_per_frame("set timers");
    if (repeating && period == 0) return tarnwick::unexpected(TimerError::ZeroPeriod);
    return add_timer(due, repeating, period, std::make_unique<TimerEvent<T>>(std::move(event)));
  }

  // Removes a pending timer; false when there is none with that id.
  bool cancel_timer(TimerId id);

  // ---- Clock and actions --------------------------------------------------

  // Steps begun since the world was made; during a step, that step's number.
  std::uint64_t step() const { return step_; }
  // 1, 2 or 3 while tick group 0, 1 or 2 runs; 0 otherwise.
  std::uint8_t stage() const { return stage_; }
  bool per_frame() const { return per_frame_; }
  std::uint64_t frame_end_step() const { return frame_end_step_; }
  std::uint8_t frame_end_mark() const { return frame_end_mark_; }
  std::uint64_t accumulated_ticks() const { return accumulator_; }

  // The player's actions as the running code should see them: the step
  // actions inside a step, the frame's actions in the per-frame tick groups.
  const Actions& actions() const { return per_frame_ ? frame_actions_ : step_actions_; }
  const Actions& step_actions() const { return step_actions_; }
  const Actions& frame_actions() const { return frame_actions_; }

 private:
  friend void transform::propagate_transforms(World& world);

  struct AnyTimerEvent {
    virtual ~AnyTimerEvent() = default;
    virtual void fire(World& world, std::uint64_t stamp) const = 0;
  };
  template <class T>
  struct TimerEvent final : AnyTimerEvent {
    T event;
    explicit TimerEvent(T e) : event(std::move(e)) {}
    void fire(World& world, std::uint64_t stamp) const override { world.queue_for<T>().push(stamp, 0, event); }
  };
  struct Timer {
    bool repeating;
    std::uint64_t period;
    std::unique_ptr<AnyTimerEvent> event;
  };

  template <class T>
  static events::EventQueue<T>& checked(events::AnyQueue& q) {
    auto* typed = dynamic_cast<events::EventQueue<T>*>(&q);
    if (typed == nullptr) tarnwick::fatal("each type has a queue of its own");
    return *typed;
  }
  template <class T>
  static const events::EventQueue<T>& checked(const events::AnyQueue& q) {
    return checked<T>(const_cast<events::AnyQueue&>(q));
  }

  template <class T>
  events::EventQueue<T>& queue_for() {
    auto [it, inserted] = queues_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_unique<events::EventQueue<T>>();
    return checked<T>(*it->second);
  }

  void refuse_per_frame(const char* what) const;
  events::Cursor cursor() const;
  TimerId add_timer(std::uint64_t due, bool repeating, std::uint64_t period, std::unique_ptr<AnyTimerEvent> event);
  void run_step();
  void fire_timers();

  ecs::Store store_;
  ecs::CommandBuffer commands_;
  std::unordered_map<std::type_index, std::unique_ptr<events::AnyQueue>> queues_;
  std::unordered_map<TimerId, std::uint64_t> timer_due_;
  std::map<std::pair<std::uint64_t, TimerId>, Timer> timer_queue_;
  TimerId next_timer_id_ = 0;

  std::uint64_t step_ = 0;
  std::uint64_t frame_end_step_ = 0;
  std::uint8_t frame_end_mark_ = 0;
  bool per_frame_ = false;
  std::uint8_t stage_ = 0;
  std::uint64_t accumulator_ = 0;

  Actions previous_actions_;
  std::set<std::string, std::less<>> just_pressed_;
  Actions step_actions_;
  Actions frame_actions_;

  transform::Scratch transform_scratch_;
  Schedule schedule_;
};

}  // namespace tarnwick::world
