/*
 * Counts writers in progress so that closing can turn new ones away and wait, for a limited time,
 * for the rest.
 */
#include "tarnwick/render/write_gate.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick::render::write_gate {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned writing = 0;
  bool closed = false;
};

// Never destroyed: writers on other threads may still ask while the process ends.
Gate& gate() {
  static Gate* const made = new Gate;
  return *made;
}

}  // namespace

Writing::Writing() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closed) return;
  ++g.writing;
  open_ = true;
}

Writing::~Writing() {
  if (!open_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.writing == 0) g.idle.notify_all();
}

bool close(std::chrono::milliseconds most) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  // Set under the lock before waiting, so the count can only fall. On timeout the result is false
  // and the gate stays closed.
  g.closed = true;
  return g.idle.wait_for(lock, most, [&] { return g.writing == 0; });
}

}  // namespace tarnwick::render::write_gate
