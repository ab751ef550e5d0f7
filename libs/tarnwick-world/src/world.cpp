#include "tarnwick/world/world.h"

#include <algorithm>
#include <cmath>

#include "tarnwick/base/fatal.h"

namespace tarnwick::world {

// ---- Schedule ---------------------------------------------------------------

void Schedule::add_boxed(std::uint8_t group, std::string_view name, std::unique_ptr<System> system) {
  if (group >= TICK_GROUPS) fatal("there is no tick group {}: the groups are 0 to {}", group, TICK_GROUPS - 1);
  groups_[group].push_back(Entry{std::string(name), std::move(system)});
}

std::vector<std::string_view> Schedule::names(std::uint8_t group) const {
  std::vector<std::string_view> out;
  if (group >= TICK_GROUPS) return out;
  for (const Entry& e : groups_[group]) out.push_back(e.name);
  return out;
}

void Schedule::run_group(std::uint8_t group, World& world) {
  // By index: a system that registers another must not invalidate the walk;
  // the boxes themselves never move.
  for (std::size_t i = 0; i < groups_[group].size(); ++i) {
    System* system = groups_[group][i].system.get();
    system->run(world);
  }
}

// ---- World ------------------------------------------------------------------

World::World() = default;
World::~World() = default;
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;

void World::refuse_per_frame(const char* what) const {
  if (per_frame_) fatal("per-frame tick groups don't {}", what);
}

events::Cursor World::cursor() const {
  if (per_frame_) return events::Cursor{frame_end_step_, frame_end_mark_, true};
  return events::Cursor{step_, stage_, false};
}

TimerId World::add_timer(std::uint64_t due, bool repeating, std::uint64_t period,
                         std::unique_ptr<AnyTimerEvent> event) {
  const TimerId id = next_timer_id_++;
  timer_due_.emplace(id, due);
  timer_queue_.emplace(std::pair(due, id), Timer{repeating, period, std::move(event)});
  return id;
}

bool World::cancel_timer(TimerId id) {
  refuse_per_frame("cancel timers");
  auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return false;
  timer_queue_.erase(std::pair(it->second, id));
  timer_due_.erase(it);
  return true;
}

void World::fire_timers() {
  while (!timer_queue_.empty() && timer_queue_.begin()->first.first <= step_) {
    auto node = timer_queue_.extract(timer_queue_.begin());
    const auto [due, id] = node.key();
    Timer& timer = node.mapped();
    timer.event->fire(*this, step_);
    if (timer.repeating) {
      // Saturate rather than wrap, so a far-off timer never comes round again.
      const std::uint64_t next = due > UINT64_MAX - timer.period ? UINT64_MAX : due + timer.period;
      node.key() = std::pair(next, id);
      timer_due_[id] = next;
      timer_queue_.insert(std::move(node));
    } else {
      timer_due_.erase(id);
    }
  }
}

AdvanceResult World::advance(double dt, const Actions& actions) {
  if (per_frame_ || stage_ != 0) fatal("the world was advanced from inside its own advance");

  for (const auto& [name, value] : actions.values) {
    if (value < PRESSED_THRESHOLD) continue;
    auto old = previous_actions_.values.find(name);
    if (old == previous_actions_.values.end() || old->second < PRESSED_THRESHOLD) just_pressed_.insert(name);
  }
  just_pressed_.insert(actions.pressed.begin(), actions.pressed.end());
  previous_actions_ = actions;

  std::uint64_t ticks = 0;
  if (std::isfinite(dt) && dt > 0.0) {
    // At most 3600 s, so the product always fits.
    ticks = static_cast<std::uint64_t>(std::llround(std::min(dt, LARGEST_FRAME_TIME) * double(TICKS_PER_SECOND)));
  }
  accumulator_ += ticks;
  const auto steps =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(accumulator_ / TICKS_PER_STEP, MOST_STEPS_PER_ADVANCE));
  if (accumulator_ >= DROPPED_BACKLOG)
    accumulator_ %= TICKS_PER_STEP;
  else
    accumulator_ -= steps * TICKS_PER_STEP;
  const auto fraction = static_cast<float>(double(accumulator_) / double(TICKS_PER_STEP));

  for (std::uint32_t i = 0; i < steps; ++i) {
    step_actions_.values = actions.values;
    step_actions_.pressed = std::move(just_pressed_);
    just_pressed_.clear();
    step_actions_.viewer = actions.viewer;
    step_actions_.flying = actions.flying;
    run_step();
  }

  frame_actions_ = actions;
  per_frame_ = true;
  schedule_.run_group(3, *this);
  schedule_.run_group(4, *this);
  per_frame_ = false;
  frame_end_step_ = step_;
  frame_end_mark_ = 255;
  return AdvanceResult{steps, fraction};
}

void World::run_step() {
  ++step_;
  stage_ = 0;
  for (auto& [type, queue] : queues_) queue->prune(step_, frame_end_step_, frame_end_mark_);
  fire_timers();
  for (std::uint8_t group = 0; group < STEP_GROUPS; ++group) {
    stage_ = static_cast<std::uint8_t>(group + 1);
    schedule_.run_group(group, *this);
    commands_.apply(store_);
  }
  stage_ = 0;
  transform::propagate_transforms(*this);
}

}  // namespace tarnwick::world
