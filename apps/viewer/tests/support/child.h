#pragma once
// Test helpers for the program's start: a temporary folder, and code or the
// built program run in a child process, so each start gets fresh
// process-wide state (working folder, logger, game title) and chosen
// standard streams.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/base/test_group.h"

namespace tarnwick::viewer::testing_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many times `part` stands in a text, overlaps counted.
inline std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How the child's standard streams are set up. Standard input is never the
// test runner's (which may be a terminal).
enum class Streams {
  Captured,  // input /dev/null, output and error captured: no console, error valid
  Detached,  // input and output /dev/null, error closed: as started by double-click
  Terminal,  // input a terminal, output captured, error closed: a console, no valid error
};

struct Outcome {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, else 0
  std::string out;
  std::string err;
};

// How a child with this wait status ended: "exit code N" or "signal SIGNAME
// (description)".
inline std::string how_ended(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    const char* what = sigdescr_np(signal);
    return "signal " + (name != nullptr ? "SIG" + std::string(name) : std::to_string(signal)) +
           (what != nullptr ? " (" + std::string(what) + ")" : std::string());
  }
  return "wait status " + std::to_string(status);
}

// The last `count` lines of a text, whole.
inline std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (std::size_t lines = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++lines == count) break;
  }
  return text.substr(at);
}

namespace detail {

inline void set_up_streams(Streams streams, const fs::path& out, const fs::path& err) {
  int null_in = open("/dev/null", O_RDONLY);
  if (streams == Streams::Terminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(90);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(91);
    dup2(slave, STDIN_FILENO);
  } else {
    dup2(null_in, STDIN_FILENO);
  }
  if (streams == Streams::Detached) {
    int null_out = open("/dev/null", O_WRONLY);
    dup2(null_out, STDOUT_FILENO);
  } else {
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
  }
  if (streams == Streams::Captured) {
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
  } else {
    close(STDERR_FILENO);
  }
}

inline Outcome wait_for(pid_t pid, const fs::path& out, const fs::path& err) {
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

// Starts the program with these arguments from `cwd` in a child process,
// its standard output and error going to `out` and `err`; `in_child` runs
// in the child first.
inline pid_t start_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                           const fs::path& out, const fs::path& err, const std::function<void()>& in_child) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  set_up_streams(Streams::Captured, out, err);
  if (chdir(cwd.c_str()) != 0) _exit(92);
  in_child();
  std::vector<std::string> copies = args;
  std::string name = program.string();
  std::vector<char*> argv{name.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(name.c_str(), argv.data());
  _exit(93);
}

}  // namespace detail

// Runs body in a forked child and gives its exit code and captured streams.
inline Outcome in_child(const std::function<int()>& body, Streams streams = Streams::Captured) {
  TempDir streams_dir;
  fs::path out = streams_dir / "out", err = streams_dir / "err";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    detail::set_up_streams(streams, out, err);
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  return detail::wait_for(pid, out, err);
}

// What a program run without a display must not see. Without a display the
// error box can't show and its text goes to standard error, so a test never
// waits on a modal box; without the log's settings from the environment the
// log goes to its file.
inline const std::vector<std::string> NO_DISPLAY = {"DISPLAY", "WAYLAND_DISPLAY", "TARNWICK_LOG", "TARNWICK_LOG_STYLE"};

// A program started with these arguments from `cwd`, run beside the test;
// `unset` names environment variables the program must not see, and
// `before`, when given, runs in the child before the program starts. Its
// standard output can be read while it runs; it is killed when dropped
// before its end was waited for. Its test starts the program.
class StartedProgram {
 public:
  StartedProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 const std::vector<std::string>& unset = {}, const std::function<void()>& before = {})
      : out_(streams_dir_ / "out"), err_(streams_dir_ / "err") {
    TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
    pid_ = detail::start_program(program, args, cwd, out_, err_, [&] {
      for (const std::string& name : unset) unsetenv(name.c_str());
      if (before) before();
    });
  }
  ~StartedProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // What it has written on standard output so far.
  std::string out() const { return read_file(out_); }

  // Waits for its end.
  Outcome wait() { return detail::wait_for(std::exchange(pid_, -1), out_, err_); }

 private:
  TempDir streams_dir_;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// Runs a program with these arguments from `cwd` to its end; `unset` names
// environment variables the program must not see. Its test starts the
// program.
inline Outcome run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                           const std::vector<std::string>& unset = {}) {
  return StartedProgram(program, args, cwd, unset).wait();
}

}  // namespace tarnwick::viewer::testing_support
