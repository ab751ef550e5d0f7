#include "signal_stack.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace tarnwick::viewer::common {
namespace {

// The handler writes one line; the rest is room for the signal frame, whose
// size grows with the processor's registers (sysconf says how large).
constexpr std::size_t LEAST_BYTES = 64 * 1024;

std::size_t stack_bytes() {
  const long least = sysconf(_SC_SIGSTKSZ);
  return std::max(LEAST_BYTES, least > 0 ? static_cast<std::size_t>(least) : std::size_t{0});
}

}  // namespace

SignalStack::SignalStack() {
  if (sigaltstack(nullptr, &before_) != 0 || (before_.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t size = stack_bytes();
  auto memory = std::make_unique<char[]>(size);
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) == 0) memory_ = std::move(memory);
}

SignalStack::~SignalStack() {
  // The thread goes on without it: the handler must not run on freed memory.
  if (memory_) sigaltstack(&before_, nullptr);
}

}  // namespace tarnwick::viewer::common
