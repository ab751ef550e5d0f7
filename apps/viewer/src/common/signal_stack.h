#pragma once
// A stack of its own for the fatal-signal handler on one thread: a thread
// whose own stack has overflowed has no room left to run the handler on,
// and would end without the line that names its end.

#include <signal.h>

#include <memory>

namespace tarnwick::viewer::common {

// Held for the life of the thread that makes it, at the top of its body:
// `const common::SignalStack signal_stack;`. A thread that already has a
// signal stack (a sanitizer's, say) keeps it.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
  stack_t before_{};
};

}  // namespace tarnwick::viewer::common
