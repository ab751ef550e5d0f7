// The program's ends that leave its run's road: each leaves its line in the
// log, and the process still ends as it would have.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "child.h"
#include "desktop.h"
#include "ends.h"
#include "program.h"
#include "signal_stack.h"
#include "tarnwick/base/log.h"
#include "x_server.h"

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <X11/Xlib.h>
// And undone at once: the game's own None, Bool, Status and Always follow,
// here or in the next file compiled with this one.
#undef Always
#undef Bool
#undef None
#undef Status

namespace tarnwick::viewer::start {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

TEST(SignalRecord, IsTheLoggersLineForTheSameTimeAndMessage) {
  const std::vector<std::time_t> times = {
      0,           // 1970-01-01T00:00:00Z
      1797145845,  // 2026-12-13T07:10:45Z
      1709164799,  // 2024-02-28T23:59:59Z, before a leap day
      1709251199,  // 2024-02-29T23:59:59Z
      4102444800,  // 2100-01-01T00:00:00Z, no leap year
  };
  for (const std::time_t when : times) {
    SCOPED_TRACE(when);
    char line[256];
    const std::size_t n = signal_record(line, sizeof line, when, "ended by signal SIGSEGV (Segmentation fault)");
    EXPECT_EQ(std::string(line, n), log::format_record(log::Level::Error, common::NATIVE_TARGET,
                                                       "ended by signal SIGSEGV (Segmentation fault)",
                                                       std::chrono::system_clock::from_time_t(when), false));
  }
}

TEST(SignalRecord, ACutLineStillEnds) {
  char line[40];
  const std::size_t n = signal_record(line, sizeof line, 0, std::string(100, 'x'));
  ASSERT_EQ(n, sizeof line);
  EXPECT_EQ(std::string(line, n), "[1970-01-01T00:00:00Z ERROR tarnwick_vi\n");
}

// app_main in a child whose main returns its code through exit(), as the
// program's does, with game.txt naming a log; the run ends as `run` does.
Outcome end_of(const std::function<common::RunResult()>& run, const TempDir& dir) {
  write_file(dir / "game.txt", "log game.log\n");
  return in_child([&] {
    // A fatal signal leaves no core behind.
    const rlimit no_cores{0, 0};
    setrlimit(RLIMIT_CORE, &no_cores);
    auto runner = [&](const std::vector<std::string>&, const std::vector<std::string>&, gameplay::profile::SaveFolder) {
      return run();
    };
    std::exit(app_main({}, dir.path(), runner, [](const std::string&, const std::string&) {}));
    return 0;
  });
}

// The log holds the record, at error level under the program's target, and
// no other record of an end: the abort after a terminate, say, adds nothing.
void expect_named_once(const std::string& log, const std::string& line) {
  EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop::native] " + line + "\n")) << log;
  const std::size_t first = log.find("] ended ");
  EXPECT_EQ(first, log.rfind("] ended ")) << log;
}

TEST(ProgramEnds, EachEndLeavesItsLineInTheLog) {
  struct Case {
    std::string name;
    std::function<common::RunResult()> run;
    int exit_code;    // -1 for a signal
    int signal;       // 0 for an exit
    std::string line;  // the log's last word; empty for none
  };
  const std::vector<Case> cases = {
      {"the run's own end", [] { return common::RunResult(); }, 0, 0, ""},
      {"a library's exit()",
       []() -> common::RunResult {
         std::exit(3);
       },
       3, 0, "ended by a call to exit(3) from outside the program's own end"},
      {"an exception out of a thread",
       []() -> common::RunResult {
         std::thread([] { throw std::runtime_error("boom"); }).join();
         return {};
       },
       -1, SIGABRT, "ended by std::terminate (an uncaught exception: boom)"},
      {"a fault", []() -> common::RunResult {
         raise(SIGSEGV);
         return {};
       },
       -1, SIGSEGV, "ended by signal SIGSEGV (Segmentation fault)"},
      {"SIGTERM with no window to close",
       []() -> common::RunResult {
         raise(SIGTERM);
         return {};
       },
       -1, SIGTERM, "ended by signal SIGTERM (Terminated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outcome outcome = end_of(c.run, dir);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    EXPECT_EQ(outcome.signal, c.signal) << outcome.err;
    const std::string log = read_file(dir / "game.log");
    if (c.line.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("ended by"))) << log;
    } else {
      expect_named_once(log, c.line);
    }
  }
}

// Every standard signal whose default action ends the process (SIGKILL
// aside, which no one can see, and SIGPIPE and SIGXFSZ, which the program
// ignores).
TEST(ProgramEnds, EachSignalThatWouldEndItIsNamed) {
  struct Case {
    int signal;
    std::string named;
  };
  const std::vector<Case> cases = {
      {SIGHUP, "SIGHUP (Hangup)"},
      {SIGINT, "SIGINT (Interrupt)"},
      {SIGQUIT, "SIGQUIT (Quit)"},
      {SIGILL, "SIGILL (Illegal instruction)"},
      {SIGTRAP, "SIGTRAP (Trace/breakpoint trap)"},
      {SIGABRT, "SIGABRT (Aborted)"},
      {SIGBUS, "SIGBUS (Bus error)"},
      {SIGFPE, "SIGFPE (Floating point exception)"},
      {SIGUSR1, "SIGUSR1 (User defined signal 1)"},
      {SIGSEGV, "SIGSEGV (Segmentation fault)"},
      {SIGUSR2, "SIGUSR2 (User defined signal 2)"},
      {SIGALRM, "SIGALRM (Alarm clock)"},
      {SIGTERM, "SIGTERM (Terminated)"},
      {SIGSTKFLT, "SIGSTKFLT (Stack fault)"},
      {SIGXCPU, "SIGXCPU (CPU time limit exceeded)"},
      {SIGVTALRM, "SIGVTALRM (Virtual timer expired)"},
      {SIGPROF, "SIGPROF (Profiling timer expired)"},
      // SIGIO, by its other name.
      {SIGIO, "SIGPOLL (I/O possible)"},
      {SIGPWR, "SIGPWR (Power failure)"},
      {SIGSYS, "SIGSYS (Bad system call)"},
  };
  // The rows are the program's whole list: a signal it names is tried here.
  std::set<int> rows, named(std::begin(FATAL_SIGNALS), std::end(FATAL_SIGNALS));
  for (const Case& c : cases) rows.insert(c.signal);
  EXPECT_EQ(named, rows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TempDir dir;
    const Outcome outcome = end_of(
        [&]() -> common::RunResult {
          raise(c.signal);
          return {};
        },
        dir);
    EXPECT_EQ(outcome.signal, c.signal) << "ended with exit code " << outcome.exit_code << ": " << outcome.err;
    expect_named_once(read_file(dir / "game.log"), "ended by signal " + c.named);
  }
}

// Whether a signal left at its default ends a process (rather than being
// ignored by default or stopping it), as seen in a child that raises it.
bool ends_by_default(int signal) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_cores{0, 0};
    setrlimit(RLIMIT_CORE, &no_cores);
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status);
}

// Each standard signal that would end the program is either named as it
// ends it or ignored from the start, never both: one in both lists ends
// the program, named, wherever the watch begins before it is ignored.
// Raised in the program, an ignored one ends nothing.
TEST(ProgramEnds, EachSignalThatWouldEndItIsNamedOrIgnoredNeverBoth) {
  const std::set<int> named(std::begin(FATAL_SIGNALS), std::end(FATAL_SIGNALS));
  const std::set<int> ignored(std::begin(IGNORED_SIGNALS), std::end(IGNORED_SIGNALS));
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    SCOPED_TRACE(signal_name(signal));
    const bool ends = ends_by_default(signal);
    EXPECT_EQ(named.contains(signal) + ignored.contains(signal), ends ? 1 : 0)
        << (named.contains(signal) ? "named" : "not named") << ", "
        << (ignored.contains(signal) ? "ignored" : "not ignored") << ", and "
        << (ends ? "ends a process" : "ends no process") << " by default";
  }
  for (const int signal : IGNORED_SIGNALS) {
    SCOPED_TRACE(signal_name(signal));
    TempDir dir;
    const Outcome outcome = end_of(
        [&]() -> common::RunResult {
          raise(signal);
          return {};
        },
        dir);
    EXPECT_EQ(outcome.exit_code, 0) << "ended by signal " << outcome.signal << ": " << outcome.err;
    EXPECT_THAT(read_file(dir / "game.log"), ::testing::Not(HasSubstr("ended by")));
  }
}

// A signal that the program's parent left ignored stays ignored (as `nohup`
// leaves SIGHUP, or a shell SIGINT for a program it starts in the
// background): the program lives through it, ends as its run does, and the
// log names no end.
TEST(ProgramEnds, ASignalIgnoredFromTheStartStaysIgnored) {
  for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal_name(signal));
    TempDir dir;
    write_file(dir / "game.txt", "log game.log\n");
    const Outcome outcome = in_child([&] {
      std::signal(signal, SIG_IGN);
      auto runner = [&](const std::vector<std::string>&, const std::vector<std::string>&,
                        gameplay::profile::SaveFolder) -> common::RunResult {
        raise(signal);
        return {};
      };
      std::exit(app_main({}, dir.path(), runner, [](const std::string&, const std::string&) {}));
      return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << "ended by signal " << outcome.signal << ": " << outcome.err;
    EXPECT_THAT(read_file(dir / "game.log"), ::testing::Not(HasSubstr("ended by")));
  }
}

// Under a file-size limit (a shell's ulimit -f, a service's LimitFSIZE)
// a write past it fails with EFBIG, as a full disk's does, and is the
// run's to tell: the program goes on and ends as its run does, with no
// end named in the log.
TEST(ProgramEnds, AWritePastTheFileSizeLimitFailsAndEndsNothing) {
  TempDir dir;
  const fs::path written = dir / "large";
  const Outcome outcome = end_of(
      [&]() -> common::RunResult {
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return unexpected(std::string("setrlimit failed"));
        const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return unexpected(std::string("no file"));
        const std::string bytes(8192, 'x');
        std::size_t put = 0;
        int error = 0;
        while (put < bytes.size() && error == 0) {
          const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
          if (n > 0) put += static_cast<std::size_t>(n);
          if (n < 0) error = errno;
        }
        ::close(fd);
        if (error != EFBIG) return unexpected(std::string("the write ended with: ") + std::strerror(error));
        std::raise(SIGXFSZ);
        return {};
      },
      dir);
  EXPECT_EQ(outcome.exit_code, 0) << "ended by signal " << outcome.signal << ": " << outcome.err
                                   << read_file(dir / "game.log");
  EXPECT_EQ(fs::file_size(written), 4096u);
  EXPECT_THAT(read_file(dir / "game.log"), ::testing::Not(HasSubstr("ended by")));
}

// Each frame is large, and the recursion can't be folded away: the stack
// runs out after a few thousand calls.
volatile bool g_deeper = true;
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_deeper) return overflow(depth + 1) + frame[0];
  return frame[0];
}

// A stack that overflows leaves the handler no room of its own stack: it
// runs on a stack of its own, on the main thread and on a thread of the
// program's that made one.
TEST(ProgramEnds, AStackOverflowIsNamed) {
  struct Case {
    std::string where;
    std::function<common::RunResult()> run;
  };
  const std::vector<Case> cases = {
      {"on the main thread",
       []() -> common::RunResult {
         (void)overflow(0);
         return {};
       }},
      {"on a thread of the program's",
       []() -> common::RunResult {
         std::thread([] {
           const common::SignalStack signal_stack;
           (void)overflow(0);
         }).join();
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir dir;
    const Outcome outcome = end_of(c.run, dir);
    EXPECT_EQ(outcome.signal, SIGSEGV) << "ended with exit code " << outcome.exit_code << ": " << outcome.err;
    expect_named_once(read_file(dir / "game.log"), "ended by signal SIGSEGV (Segmentation fault)");
  }
}

// The X display lost under a client of it: Xlib ends the process, and the
// log says why (not as a stranger's exit()). Each on an X server of its own.
TEST(DisplayLoss, IsNamedAndEndsWithCodeOne) {
  enum class Way { WindowsClientKilled, ServerEnded };
  for (const Way way : {Way::WindowsClientKilled, Way::ServerEnded}) {
    SCOPED_TRACE(way == Way::ServerEnded ? "the X server ended" : "the window's client killed");
    XServer x;
    TARNWICK_REQUIRE_X_SERVER(x);
    TempDir dir;
    const Outcome outcome = end_of(
        [&]() -> common::RunResult {
          Display* display = XOpenDisplay(x.display().c_str());
          if (display == nullptr) return unexpected(std::string("no display"));
          const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0);
          XMapWindow(display, window);
          XSync(display, False);
          if (way == Way::ServerEnded) {
            x.end();
          } else {
            // As xkill does: the server closes the connection of the window's
            // client.
            XKillClient(display, window);
          }
          // Until the connection is found broken.
          for (;;) XSync(display, False);
        },
        dir);
    EXPECT_EQ(outcome.exit_code, 1) << "signal " << outcome.signal << ": " << outcome.err;
    expect_named_once(read_file(dir / "game.log"),
                      "ended as the display was lost: the connection to the X server \"" + x.display() + "\" broke");
  }
}

}  // namespace
}  // namespace tarnwick::viewer::start
