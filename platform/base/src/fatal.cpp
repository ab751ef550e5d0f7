#include "tarnwick/base/fatal.h"

#include <unistd.h>

#include <mutex>

#include "tarnwick/base/log.h"
#include "tarnwick/base/utf8.h"
#include <utility>

namespace tarnwick {
namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;  // empty: the default hook

thread_local bool t_in_hook = false;
thread_local std::exception_ptr t_callback_failure;

std::string_view thread_name() { return gettid() == getpid() ? "main" : "<unnamed>"; }

}  // namespace

std::string PanicInfo::report() const {
  return fmt::format("panicked at {}:{}:{}:\n{}", location.file_name(), location.line(),
                     location.column(), message);
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  std::swap(g_hook, hook);
  return hook;
}

void default_panic_hook(const PanicInfo& info) {
  // The message may hold input whole (an exception's text with a path).
  log::write_stderr(fmt::format("thread '{}' {}\n", thread_name(), escape_controls_by_line(info.report())));
}

void report_panic(const PanicInfo& info) {
  if (t_in_hook) {
    // The hook itself failed: say so plainly and let the first report finish.
    default_panic_hook(info);
    return;
  }
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  t_in_hook = true;
  try {
    if (hook) {
      hook(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A failing hook never changes what the panic does next.
  }
  t_in_hook = false;
}

void report_uncaught(std::exception_ptr error, SourceLocation where) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const FatalError&) {
    // Reported by fatal() before it threw.
  } catch (const std::exception& e) {
    report_panic({fmt::format("uncaught exception: {}", e.what()), where});
  } catch (...) {
    report_panic({"uncaught exception of an unknown type", where});
  }
}

void fatal(std::string_view message, SourceLocation location) {
  std::string text(message);
  report_panic({text, location});
  throw FatalError(text, location);
}

void keep_callback_failure(std::exception_ptr error, SourceLocation where) noexcept {
  report_uncaught(error, where);
  if (!t_callback_failure) t_callback_failure = std::move(error);
}

void rethrow_from_callback() {
  if (t_callback_failure) std::rethrow_exception(std::exchange(t_callback_failure, nullptr));
}

}  // namespace tarnwick
