#pragma once
// Who counts the cloud noise's bake. While a BakeCount lives on a thread,
// the noise baked there runs a step at a time, each waited for and then
// told, so that a first start's loading screen moves while the CPU driver
// spends seconds on it; without one the bake is submitted whole and the
// caller goes on at once.

#include <cstdint>
#include <functional>
#include <utility>

namespace tarnwick::render::clouds {

// Told the steps done, of how many: (0, N) before the first, (N, N) last.
using BakeTeller = std::function<void(std::uint32_t done, std::uint32_t total)>;

class BakeCount {
 public:
  explicit BakeCount(BakeTeller teller) : teller_(std::move(teller)), outer_(std::exchange(innermost(), &teller_)) {}
  ~BakeCount() { innermost() = outer_; }
  BakeCount(const BakeCount&) = delete;
  BakeCount& operator=(const BakeCount&) = delete;

  // The teller of this thread's innermost BakeCount; null with none.
  static const BakeTeller* current() { return innermost(); }

 private:
  static const BakeTeller*& innermost() {
    thread_local const BakeTeller* teller = nullptr;
    return teller;
  }

  BakeTeller teller_;
  const BakeTeller* outer_;
};

}  // namespace tarnwick::render::clouds
