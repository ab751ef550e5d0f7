#pragma once
// Every end of the program leaves a line in its log: the run's own end says
// why it ended (the windowed run), and what ends the process from outside
// the run's road says so here: a fatal signal, std::terminate, or a call to
// exit() from a library (Xlib and GTK end the process so when the display
// goes). Only SIGKILL ends it without a word; the one who sent it must tell.

#include <csignal>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnwick::viewer::start {

// The signals whose default action ends the process, each logged before it
// does (SIGPIPE is ignored: a closed pipe ends nothing).
inline constexpr int FATAL_SIGNALS[] = {SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,  SIGSEGV, SIGSYS,
                                        SIGQUIT, SIGXCPU, SIGXFSZ, SIGINT,  SIGTERM, SIGHUP};

// "SIGSEGV" and the like; "signal N" for one without a name.
std::string signal_name(int signal);

// The log record that a fatal signal leaves, at error level under the
// program's target, written with the time given: the same line the logger
// would write. Made without allocating, so a signal handler can call it;
// gives the bytes written into `out` (cut to its size).
std::size_t signal_record(char* out, std::size_t size, std::time_t when, std::string_view message);

// Installs the watch for the rest of the process: fatal signals, terminate
// and exit() are logged to the log's file descriptor (standard error
// without a log file). SIGINT, SIGTERM and SIGHUP are logged too, and end
// the process as before, while no event loop answers them as a close.
void watch_ends(int log_fd);

// The program ends through main's return (its exit code said by whoever
// decided it): exit() is then no stranger's.
void own_end();

}  // namespace tarnwick::viewer::start
