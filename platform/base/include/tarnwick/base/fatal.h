#pragma once
// A broken internal rule. fatal() runs the panic hook (which reports it) and
// throws FatalError; main catches it and ends with exit code 101, a thread's
// root (thread_root) ends only that thread. Nothing may unwind into C code:
// callbacks handed to C libraries run their body through callback_boundary.

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace tarnwick {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 over libstdc++ 12 has no std::source_location: the same shape
// from the compiler's builtins.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    l.column_ = column;
    return l;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

inline constexpr int FATAL_EXIT_CODE = 101;

// What the panic hook is told.
struct PanicInfo {
  std::string message;
  SourceLocation location;

  // "panicked at FILE:LINE:COLUMN:\nMESSAGE"
  std::string report() const;
};

// Thrown only by fatal(), which has reported it through the panic hook.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message,
                      SourceLocation location = SourceLocation::current())
      : std::runtime_error(message), location_(location) {}
  const SourceLocation& location() const { return location_; }

 private:
  SourceLocation location_;
};

// The hook runs on the thread that panicked, before the exception unwinds.
// The default one writes "thread 'NAME' panicked at ..." to standard error.
using PanicHook = std::function<void(const PanicInfo&)>;
// Replaces the hook and gives back the one it replaced.
PanicHook set_panic_hook(PanicHook hook);
void default_panic_hook(const PanicInfo& info);
// Runs the current hook; a fatal error inside the hook is not reported again.
void report_panic(const PanicInfo& info);

// Reports an exception that reached a thread's root or a callback boundary
// like a panic located at `where`; a FatalError was reported when thrown.
void report_uncaught(std::exception_ptr error, SourceLocation where);

[[noreturn]] void fatal(std::string_view message,
                        SourceLocation location = SourceLocation::current());

// A format string that remembers where fatal() was called.
template <class... Args>
struct FatalFormat {
  template <class S>
  consteval FatalFormat(const S& s, SourceLocation l = SourceLocation::current())
      : format(s), location(l) {}
  fmt::format_string<Args...> format;
  SourceLocation location;
};

template <class... Args>
[[noreturn]] void fatal(FatalFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  fatal(std::string_view(fmt::format(f.format, std::forward<Args>(args)...)), f.location);
}

// Runs a thread's whole body: whatever escapes is reported like a panic and
// ends only this thread. Use as std::thread([] { thread_root([] { ... }); }).
template <class F>
void thread_root(F&& body, SourceLocation where = SourceLocation::current()) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_uncaught(std::current_exception(), where);
  }
}

// Reports an exception caught at a callback boundary and keeps the first one
// of this thread for rethrow_from_callback().
void keep_callback_failure(std::exception_ptr error, SourceLocation where) noexcept;
// Throws (and forgets) the first exception that a callback on this thread
// kept, if any.
void rethrow_from_callback();

// Runs a C callback's body so that nothing unwinds into C code: what escapes
// is reported like a panic and kept; rethrow_from_callback() throws it again
// on the same thread once the C call has returned.
template <class F>
void callback_boundary(F&& body, SourceLocation where = SourceLocation::current()) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    keep_callback_failure(std::current_exception(), where);
  }
}

}  // namespace tarnwick
