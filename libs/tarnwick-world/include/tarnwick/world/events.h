#pragma once
// Typed event queues. Every entry carries the step and stage it was sent in,
// so that each reader sees each event exactly once whichever stage it runs
// in, and upkeep forgets an event once every reader has had its chance.

#include <compare>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::world::events {

// Where a reader stands: inside a step (or outside any advance) the step
// counter and stage; in the per-frame tick groups the frame-end step and mark.
struct Cursor {
  std::uint64_t step = 0;
  std::uint8_t stage = 0;
  bool per_frame = false;
};

// Whether an entry stamped (stamp, stage) is visible to the cursor.
constexpr bool visible(std::uint64_t stamp, std::uint8_t stage, Cursor c) {
  if (c.per_frame) return std::pair(stamp, stage) > std::pair(c.step, c.stage);
  return (stamp + 1 == c.step && stage >= c.stage) || (stamp == c.step && stage < c.stage);
}

// Upkeep at the start of step `step`: whether an entry survives, given the
// frame-end step and mark of the last advance.
constexpr bool kept(std::uint64_t stamp, std::uint8_t stage, std::uint64_t step, std::uint64_t frame_end_step,
                    std::uint8_t frame_end_mark) {
  const std::uint64_t previous = step == 0 ? 0 : step - 1;
  const std::uint64_t cutoff = previous >= 4 ? previous - 4 : 0;
  if (stamp <= cutoff) return false;
  if (stamp >= previous) return true;
  return std::pair(stamp, stage) > std::pair(frame_end_step, frame_end_mark);
}

// A queue whose event type the World does not need to know.
class AnyQueue {
 public:
  virtual ~AnyQueue() = default;
  virtual void prune(std::uint64_t step, std::uint64_t frame_end_step, std::uint8_t frame_end_mark) = 0;
};

template <class T>
class EventQueue final : public AnyQueue {
  static_assert(std::is_copy_constructible_v<T>, "an event type is a value that can be copied");

 public:
  struct Entry {
    std::uint64_t stamp;
    std::uint8_t stage;
    T event;
  };

  void push(std::uint64_t stamp, std::uint8_t stage, T event) {
    entries_.push_back(Entry{stamp, stage, std::move(event)});
  }

  // Copies of the events visible to the cursor, in send order.
  std::vector<T> read(Cursor cursor) const {
    std::vector<T> out;
    for (const Entry& e : entries_)
      if (visible(e.stamp, e.stage, cursor)) out.push_back(e.event);
    return out;
  }

  void prune(std::uint64_t step, std::uint64_t frame_end_step, std::uint8_t frame_end_mark) override {
    std::erase_if(entries_,
                  [&](const Entry& e) { return !kept(e.stamp, e.stage, step, frame_end_step, frame_end_mark); });
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

using TimerId = std::uint64_t;

enum class TimerError {
  // A repeating timer with a period of 0 would fire forever within one step.
  ZeroPeriod,
};

constexpr std::string_view message(TimerError e) {
  switch (e) {
    case TimerError::ZeroPeriod:
      return "a repeating timer needs a period of at least one step";
  }
  return "unknown timer error";
}

}  // namespace tarnwick::world::events
