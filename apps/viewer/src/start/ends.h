#pragma once
// Every end of the program leaves a line in its log: the run's own end says
// why it ended (the windowed run), and what ends the process from outside
// the run's road says so here: a fatal signal (a stack overflow too: the
// handler has a stack of its own), std::terminate, the loss of the X
// display, or a call to exit() from a library. Only SIGKILL ends it without
// a word; the one who sent it must tell.

#include <csignal>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnwick::viewer::start {

// The signals the program ignores from its start: a closed pipe ends
// nothing, and a write past the file-size limit (a shell's ulimit -f)
// fails with EFBIG as any write may fail.
inline constexpr int IGNORED_SIGNALS[] = {SIGPIPE, SIGXFSZ};

// Every other standard signal whose default action ends the process but
// SIGKILL, each logged before it does so. The real-time signals are left
// to the libraries that use them.
inline constexpr int FATAL_SIGNALS[] = {SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,    SIGSEGV, SIGSYS,
                                        SIGQUIT, SIGXCPU, SIGINT,  SIGTERM, SIGHUP,    SIGUSR1, SIGUSR2,
                                        SIGALRM, SIGPROF, SIGIO,   SIGVTALRM, SIGPWR,  SIGSTKFLT};

// "SIGSEGV" and the like; "signal N" for one without a name.
std::string signal_name(int signal);

// The log record that a fatal signal leaves, at error level under the
// program's target, written with the time given: the same line the logger
// would write. Made without allocating, so a signal handler can call it;
// gives the bytes written into `out` (cut to its size).
std::size_t signal_record(char* out, std::size_t size, std::time_t when, std::string_view message);

// Installs the watch for the rest of the process: fatal signals, terminate,
// the loss of an X display (which ends the process with exit code 1, as
// Xlib would) and exit() are logged to the log's file descriptor (standard
// error without a log file). SIGINT, SIGTERM and SIGHUP are logged too, and
// end the process as before, while no event loop answers them as a close.
// A signal ignored when the watch begins (as the program's parent left it)
// stays ignored.
// The calling thread gets a stack for the handler (common::SignalStack).
void watch_ends(int log_fd);

// The program ends through main's return (its exit code said by whoever
// decided it): exit() is then no stranger's.
void own_end();

}  // namespace tarnwick::viewer::start
