#pragma once
// A stop asked from outside while the command downloads: Ctrl-C (SIGINT),
// a kill (SIGTERM) or the terminal closed (SIGHUP). The transfer under way
// ends at once, what came is kept as a broken transfer keeps it, the
// command says so in one line, and then ends by that signal, as it would
// have without the catch.

#include <chrono>
#include <string>

namespace tarnwick::viewer::maps::fetch {

// While it lives, SIGINT, SIGTERM and SIGHUP ask the download to stop
// rather than end the process; a signal the program's parent left ignored
// stays ignored. One at a time, on the thread that downloads.
class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Ends the process by the signal that asked the stop, with its default
  // action: a shell sees the program ended by it, as before. Returns only
  // when no stop was asked.
  void end_as_asked() const;
};

// Whether a signal asked the download to stop.
bool stop_asked();

// Readable once a stop is asked, for poll() beside a transfer's pipes; -1
// while no signals are caught.
int stop_descriptor();

// Waits `wait`, or until a stop is asked.
void pause_unless_stopped(std::chrono::milliseconds wait);

// The failure of a transfer that a stop ended.
std::string stopped_transfer();

}  // namespace tarnwick::viewer::maps::fetch
