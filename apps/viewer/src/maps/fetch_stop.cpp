/*
 * Turns the first stop signal into a flag, which loops ask for, and a byte in a pipe, which wakes
 * a poll. The state is global because a signal handler is given no object, so two StopOnSignals
 * must not live at once. The pipe is opened before the handlers are set and closed after the
 * earlier ones are back. end_as_asked() reads the flag that the destructor clears, so it must be
 * called while the object lives.
 */
#include "fetch_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "signals.h"

namespace tarnwick::viewer::maps::fetch {

namespace {

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// The signal that asked the stop, 0 before one did.
std::atomic<int> g_stop_signal{0};
// A lock taken in the handler could wait for ever on the very thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);
// Both ends of the pipe the handler writes a byte to, so that a poll wakes.
int g_stop_read = -1;
int g_stop_write = -1;
std::array<struct sigaction, STOP_SIGNALS.size()> g_before{};
std::array<bool, STOP_SIGNALS.size()> g_caught{};

void on_stop_signal(int signal) {
  const int saved = errno;
  int none = 0;
  // Only the first signal is kept: a SIGTERM after a SIGINT leaves SIGINT as the one to end by.
  g_stop_signal.compare_exchange_strong(none, signal);
  if (g_stop_write >= 0) {
    const char byte = 1;
    // The write can't block the handler: on a full pipe it fails, and a full pipe wakes a poll
    // anyway.
    [[maybe_unused]] const ssize_t wrote = ::write(g_stop_write, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopOnSignals::StopOnSignals() {
  int ends[2];
  // Without a pipe both ends stay -1 and the flag alone tells of a stop.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_stop_read = ends[0];
    g_stop_write = ends[1];
  }
  for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
    // nohup's SIGHUP, a background job's SIGINT: not ours to take.
    if (common::left_ignored(STOP_SIGNALS[i])) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in a system call ends with EINTR, and is looked at again.
    action.sa_flags = 0;
    g_caught[i] = ::sigaction(STOP_SIGNALS[i], &action, &g_before[i]) == 0;
  }
}

StopOnSignals::~StopOnSignals() {
  for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
    // A signal that was skipped has no saved action, and restoring the empty one would undo its
    // being ignored.
    if (g_caught[i]) ::sigaction(STOP_SIGNALS[i], &g_before[i], nullptr);
    g_caught[i] = false;
  }
  g_stop_signal = 0;
  const int read_end = std::exchange(g_stop_read, -1), write_end = std::exchange(g_stop_write, -1);
  if (read_end >= 0) ::close(read_end);
  if (write_end >= 0) ::close(write_end);
}

void StopOnSignals::end_as_asked() const {
  const int signal = g_stop_signal.load();
  if (signal == 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // A blocked signal would only stay pending after raise(), and the process would run on.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

bool stop_asked() { return g_stop_signal.load() != 0; }

int stop_descriptor() { return g_stop_read; }

void pause_unless_stopped(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + wait;
  while (!stop_asked()) {
    // Rounded up, so that 0.4 ms left still waits 1 ms rather than counting as none.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    if (g_stop_read < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      return;
    }
    // The cap keeps the wait within poll's int; 150 s takes rounds of 60, 60 and 30. An
    // interrupted poll just goes round again.
    pollfd stop{g_stop_read, POLLIN, 0};
    ::poll(&stop, 1, static_cast<int>(std::min<long long>(left, 60'000)));
  }
}

std::string stopped_transfer() { return "the download was stopped"; }

}  // namespace tarnwick::viewer::maps::fetch
