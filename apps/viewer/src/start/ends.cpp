#include "ends.h"

#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "program.h"
#include "signal_stack.h"
#include "signals.h"

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <X11/Xlib.h>

namespace tarnwick::viewer::start {
namespace {

// Room for the longest message the handlers write.
constexpr std::size_t MESSAGE_BYTES = 96;
constexpr std::size_t LINE_BYTES = 256;

int g_log_fd = STDERR_FILENO;
// Made before any handler may run, so the handlers only copy them.
std::array<std::array<char, MESSAGE_BYTES>, NSIG> g_signal_messages{};
// Set by the first of the watched ends that told the log: the abort after a
// terminate, say, adds nothing.
std::atomic<bool> g_told{false};
std::atomic<bool> g_own_end{false};

// Appends text, cut at the end of the buffer.
struct Writer {
  Writer(char* out_, std::size_t size_) : out(out_), size(size_) {}
  char* out;
  std::size_t size;
  std::size_t used = 0;
  void put(std::string_view text) {
    for (char c : text) {
      if (used == size) return;
      out[used++] = c;
    }
  }
  void number(long long value, int digits) {
    char buffer[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      buffer[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 20);
    while (n < digits) buffer[n++] = '0';
    if (negative) put("-");
    while (n > 0) {
      const char c = buffer[--n];
      put(std::string_view(&c, 1));
    }
  }
};

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long days, long long& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void write_line(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[LINE_BYTES];
  const std::size_t n = signal_record(line, sizeof line, now.tv_sec, message);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t wrote = write(g_log_fd, line + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

void on_fatal_signal(int signal) {
  const int saved = errno;
  if (!g_told.exchange(true) && signal > 0 && signal < NSIG) write_line(g_signal_messages[signal].data());
  // The handler was reset on entry: the signal, raised again, ends the
  // process as it would have (for a fault, the faulting instruction runs
  // again and does so).
  raise(signal);
  errno = saved;
}

[[noreturn]] void on_terminate() {
  std::string what = "no exception was being handled";
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = fmt::format("an uncaught exception: {}", e.what());
    } catch (...) {
      what = "an uncaught exception of an unknown type";
    }
  }
  if (!g_told.exchange(true)) write_line(fmt::format("ended by std::terminate ({})", what));
  std::abort();
}

// Xlib calls this when a connection to an X server breaks (the server
// ended, or the window's client was killed), on whichever thread met it;
// it must not return. (errno says nothing here: it is whatever the last
// failed call left.)
int on_display_lost(Display* display) {
  if (!g_told.exchange(true)) {
    write_line(fmt::format("ended as the display was lost: the connection to the X server \"{}\" broke",
                           display != nullptr ? DisplayString(display) : ""));
  }
  // Xlib's own handler ends so, and GTK's; the program can't go on without
  // its display, and its teardown would only meet the broken connection
  // again (and other threads may still be drawing).
  _exit(1);
}

void on_exit_call(int status, void*) {
  if (g_own_end.load() || g_told.exchange(true)) return;
  write_line(fmt::format("ended by a call to exit({}) from outside the program's own end", status));
}

}  // namespace

std::string signal_name(int signal) {
  if (const char* name = sigabbrev_np(signal)) return fmt::format("SIG{}", name);
  return fmt::format("signal {}", signal);
}

std::size_t signal_record(char* out, std::size_t size, std::time_t when, std::string_view message) {
  Writer w(out, size);
  const long long seconds = static_cast<long long>(when);
  const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const long long of_day = seconds - days * 86400;
  long long year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  w.put("[");
  w.number(year, 4);
  w.put("-");
  w.number(month, 2);
  w.put("-");
  w.number(day, 2);
  w.put("T");
  w.number(of_day / 3600, 2);
  w.put(":");
  w.number(of_day / 60 % 60, 2);
  w.put(":");
  w.number(of_day % 60, 2);
  w.put("Z ERROR ");
  w.put(common::NATIVE_TARGET);
  w.put("] ");
  w.put(message);
  // The line end stays, however long the message.
  if (w.used == size && size > 0) --w.used;
  w.put("\n");
  return w.used;
}

void watch_ends(int log_fd) {
  static std::atomic<bool> watching{false};
  g_log_fd = log_fd;
  if (watching.exchange(true)) return;
  // The main thread's, for the rest of the process (its static destructors
  // too).
  static const common::SignalStack* const main_stack = new common::SignalStack();
  (void)main_stack;
  for (const int signal : FATAL_SIGNALS) {
    const std::string text = fmt::format("ended by signal {} ({})", signal_name(signal), sigdescr_np(signal));
    auto& message = g_signal_messages[static_cast<std::size_t>(signal)];
    const std::size_t n = std::min(text.size(), message.size() - 1);
    std::copy_n(text.data(), n, message.data());
    message[n] = '\0';

    if (common::left_ignored(signal)) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // On the thread's signal stack, where it has one: an overflowed stack
    // has no room for the handler.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(signal, &action, nullptr);
  }
  // Before any display is opened; the web view's GTK puts its own in place
  // as it starts, and gives this one back.
  XSetIOErrorHandler(on_display_lost);
  std::set_terminate(on_terminate);
  on_exit(on_exit_call, nullptr);
}

void own_end() { g_own_end.store(true); }

}  // namespace tarnwick::viewer::start
