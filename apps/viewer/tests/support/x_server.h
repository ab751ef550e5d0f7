#pragma once
// Test helpers for the built program in its window: a private X server
// (Xvfb) per test, so that keys and mouse sent with xdotool reach only that
// test's window; the program started in the background; xdotool's answers.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"
#include "tarnwick/base/timeout_scale.h"

namespace tarnwick::viewer::testing_support {

// An Xvfb of its own; `display` is empty when it could not start. Its test
// opens windows on it.
class XServer {
 public:
  XServer() {
    TARNWICK_EXPECT_TEST_GROUP(TestNeed::Window);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      dup2(fds[1], 3);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-noreset", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() { end(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Ends the server now, as a session's end does: every client loses its
  // display. A child process may end its parent's server (it is then not
  // waited for).
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A test's X server must start: under CI=true a failure, elsewhere a skip.
#define TARNWICK_REQUIRE_X_SERVER(server)                                                 \
  if ((server).display().empty()) {                                                       \
    if (const char* ci_ = std::getenv("CI"); ci_ != nullptr && std::string(ci_) == "true") \
      GTEST_FAIL() << "CI=true and Xvfb did not start";                                   \
    GTEST_SKIP() << "no Xvfb here";                                                      \
  }

// A program running in the background on a display, its standard output
// and error going to files.
class Background {
 public:
  Background(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
             const std::string& display, const std::vector<std::pair<std::string, std::string>>& env = {})
      : out_(streams_ / "out"), err_(streams_ / "err") {
    TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
    pid_ = detail::start_program(program, args, cwd, out_, err_, [&] {
      setenv("DISPLAY", display.c_str(), 1);
      unsetenv("TARNWICK_LOG");
      unsetenv("TARNWICK_LOG_STYLE");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    });
  }
  ~Background() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_); }
  std::string out() const { return read_file(out_); }
  // The program's log, when it writes one of its own (game.txt's `log`);
  // else its standard error is its log.
  void log_in(const fs::path& log) { log_ = log; }
  std::string log() const { return read_file(log_.empty() ? err_ : log_); }

  // The exit code once the program ended within the time; -1 when it was
  // ended by a signal; none when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds most) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
    while (!ended()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }
  // Whether the program has ended (looked at now).
  bool ended() {
    if (exit_code_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  // The signal that ended the program; 0 while it runs or when it exited.
  int signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

  // Waits for the error stream (the log) to hold the text; false after the
  // time, or at once once the program has ended without it.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds most) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
    while (err().find(text) == std::string::npos) {
      // What it wrote before it ended is all there is.
      if (ended()) return err().find(text) != std::string::npos;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // For a failure's message: how the program ended (its exit code or the
  // signal), or that it still runs, and the last lines of its log.
  std::string report(std::size_t lines = 40) {
    std::string said = ended() ? "the program ended with " + how_ended(*status_) : std::string("the program still runs");
    return said + "; the last " + std::to_string(lines) + " lines of its log:\n" + last_lines(log(), lines);
  }

 private:
  TempDir streams_;
  fs::path out_, err_, log_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::optional<int> status_;
};

// Reads the window's title until a reading holds `sign`, the program has
// ended or the time is up; gives that reading. What is judged is what is
// kept: the title may change between two readings (a map change asked for
// in the first frames replaces the frame rate with its loading count), so a
// second look could miss frames the first one saw.
inline std::optional<std::string> watch_title(const std::function<std::string()>& read, std::string_view sign,
                                              const std::function<bool()>& ended,
                                              std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::string title = read();
    if (title.find(sign) != std::string::npos) return title;
    if (ended() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// xdotool's standard output (its last line break cut) on the display.
inline std::string xdotool(const std::string& display, const std::string& args) {
  const std::string command = "DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tarnwick::viewer::testing_support
