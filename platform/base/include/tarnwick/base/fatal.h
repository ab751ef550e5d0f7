#pragma once
// A broken internal rule. fatal() reports it and throws FatalError; main
// catches it and ends with exit code 101, a thread's root ends only that thread.

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr int FATAL_EXIT_CODE = 101;

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatal(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tarnwick
