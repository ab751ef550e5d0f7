// The log that game.txt names: kept by the one running copy that holds it,
// and opened without waiting on whatever stands at its path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "child.h"
#include "desktop.h"
#include "files.h"
#include "program.h"
#include "scene_file.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/file_descriptor.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/base/utf8.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::viewer::start {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A sign of the running copy.
constexpr std::chrono::seconds SIGN_WAIT = 20s;
// A run's end: a capture may compile its shaders first.
constexpr std::chrono::seconds RUN_WAIT = 120s;
// "[2026-12-13T07:10:45Z ": what stands before a record's level.
constexpr std::size_t STAMP_BYTES = 22;

const std::string CAPTION = "Quarry Trials";
const std::string LISTING_HEADER = "instance  mesh  material  x y z  yaw\n";

// The built program run from `cwd` to its end, without a display; none when
// it still runs after `most`, and it is then killed: a start that would
// wait for ever fails its test rather than holding it.
std::optional<Outcome> run_within(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                                  std::chrono::milliseconds most) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  TempDir streams;
  const fs::path out = streams / "out", err = streams / "err";
  const pid_t pid = detail::start_program(program, args, cwd, out, err, [] {
    for (const std::string& name : NO_DISPLAY) unsetenv(name.c_str());
  });
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  Outcome outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

// A copy of the game that plays from the game folder, started through the
// program's own start (app_main, in a child process) as the game is, so it
// holds the save folder and the log as the game does. Its run logs that it
// plays, then waits until it is told to go on, logs again and ends.
class RunningCopy {
 public:
  explicit RunningCopy(const fs::path& folder) {
    if (pipe(go_) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) {
      close(go_[0]);
      return;
    }
    close(go_[1]);
    detail::set_up_streams(Streams::Captured, streams_ / "out", streams_ / "err");
    const auto run = [&](const std::vector<std::string>&, const std::vector<std::string>&,
                         gameplay::profile::SaveFolder) -> common::RunResult {
      log::info(common::NATIVE_TARGET, "the first copy plays");
      char go = 0;
      while (read(go_[0], &go, 1) < 0 && errno == EINTR) {
      }
      log::info(common::NATIVE_TARGET, "the first copy plays on");
      return {};
    };
    const int code = app_main({"--world", "world.txt"}, folder, run, [](const std::string&, const std::string&) {});
    std::fflush(nullptr);
    _exit(code);
  }
  ~RunningCopy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  // Waits until `log` holds the text; false after the time, or once the
  // copy ended without it.
  bool wait_for(const fs::path& log, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(SIGN_WAIT);
    while (read_file(log).find(text) == std::string::npos) {
      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Tells it to go on, and gives how it ended.
  std::string go_on() {
    if (write(go_[1], "g", 1) != 1) return "not told";
    close(go_[1]);
    int status = 0;
    waitpid(std::exchange(pid_, -1), &status, 0);
    return how_ended(status);
  }
  std::string err() const { return read_file(streams_ / "err"); }

 private:
  TempDir streams_;
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The program in its game folder, beside the tiny sample scene and a world
// of it; game.txt names the log logs/game.log.
class TheLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game_);
    fs::copy_file(TARNWICK_PROGRAM, program_);
    save_scene(game_ / "sample.tarnwick", render::testing::sample_scene(render::testing::SampleSize::Tiny));
    write_file(game_ / "world.txt", "map sample sample.tarnwick Sample\nhub sample\n");
    write_file(game_ / "game.txt", "title " + CAPTION + "\nlog logs/game.log\n");
  }
  TempDir dir_;
  fs::path game_ = dir_ / "game";
  fs::path program_ = game_ / "tarnwick";
  fs::path log_ = game_ / "logs" / "game.log";
};

// Runs from the folder of a running game that take no save lock (a one-off
// command, a capture) or another one (a game from another save folder) find
// its log held: they leave it byte for byte as it was and log to standard
// error, saying why. The game then writes on at the end of its log, which
// holds no hole.
TEST_F(TheLog, RunsBesideARunningCopyLeaveItsLogWhole) {
  RunningCopy first(game_);
  ASSERT_TRUE(first.wait_for(log_, "] the first copy plays\n")) << first.err();
  const std::string before = read_file(log_);

  const std::string held = "INFO  tarnwick_viewer::desktop::native] logs/game.log is the log of another copy of the "
                           "game that is running: this run logs to standard error instead\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string out;   // how its standard output begins
    std::string said;  // a record of its own on standard error; empty for none
  };
  const std::vector<Case> cases = {
      {"--version", {"--version"}, 0, "tarnwick ", ""},
      {"--help", {"--help"}, 0, "Usage: tarnwick ", ""},
      {"a mistyped option",
       {"--frmaes", "5"},
       1,
       "",
       "ERROR tarnwick_viewer::desktop] unknown argument: --frmaes; did you mean --frames? (see --help)\n"},
      {"a listing", {"--instances-near", "0,0,0,10", "sample.tarnwick"}, 0, LISTING_HEADER, ""},
      {"a capture", {"--capture", "shot.png", "--size", "16x16", "sample.tarnwick"}, 0, "", ""},
      {"a game from another save folder",
       {"--world", "world.txt", "--trial", "trial"},
       1,
       "",
       "ERROR tarnwick_viewer::desktop] x11 not available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Outcome> o = run_within(program_, c.args, game_, RUN_WAIT);
    if (!o) {
      ADD_FAILURE() << "still running";
      continue;
    }
    const bool no_gpu =
        o->err.find("no suitable GPU adapter") != std::string::npos && !::tarnwick::webgpu::gpu_testing::in_ci();
    if (!no_gpu) {
      EXPECT_EQ(o->exit_code, c.code) << o->err;
    }
    EXPECT_THAT(o->out, ::testing::StartsWith(c.out));
    // Its first record says why.
    EXPECT_EQ(o->err.find(held), STAMP_BYTES) << o->err;
    if (!c.said.empty()) {
      EXPECT_THAT(o->err, HasSubstr(c.said));
    }
    EXPECT_EQ(read_file(log_), before);
  }

  EXPECT_EQ(first.go_on(), "exit code 0") << first.err();
  const std::string log = read_file(log_);
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes in the log";
  EXPECT_TRUE(log.starts_with(before)) << log;
  EXPECT_TRUE(log.ends_with("] the first copy plays on\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::count(before.begin(), before.end(), '\n') + 1) << log;
}

// A start is never held by what stands at the log's path, and loses no
// words: a FIFO (read or not), a folder or a socket is refused with words on
// standard error and in the error box, and the run goes on logging to
// standard error; a device such as /dev/null is written as it is.
TEST_F(TheLog, WhatStandsAtItsPathIsNeverWaitedOn) {
  const auto socket_at = [](const fs::path& path) {
    FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::copy_n(path.c_str(), path.string().size(), address.sun_path);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  };
  FileDescriptor reader;
  struct Case {
    const char* what;
    std::string log;                    // game.txt's log path
    std::function<void(const fs::path&)> put;  // puts it there
    std::string kind;                   // how it is refused; empty: written as it is
  };
  const std::vector<Case> cases = {
      {"a FIFO with no reader", "logs/game.log", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "a FIFO"},
      {"a FIFO with a reader", "logs/game.log",
       [&](const fs::path& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         reader.reset(open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader);
       },
       "a FIFO"},
      {"a folder", "logs/game.log", [](const fs::path& p) { fs::create_directories(p); }, "a folder"},
      {"a socket", "logs/game.log", socket_at, "a socket"},
      {"/dev/null", "/dev/null", [](const fs::path&) {}, ""},
  };
  // A run that logs a warning of its own and ends by itself.
  const std::vector<std::string> listing = {"--instances-near", "0,0,0,10", "--press", "jump@1", "sample.tarnwick"};
  const std::string its_warning =
      "WARN  tarnwick_viewer::desktop::native] --press only drives a capture (--capture): this run leaves it out\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game_ / "logs");
    fs::create_directories(game_ / "logs");
    const fs::path at = c.log.starts_with("/") ? fs::path(c.log) : game_ / c.log;
    c.put(at);
    if (HasFatalFailure()) return;
    const fs::file_type type = fs::status(at).type();
    write_file(game_ / "game.txt", "title " + CAPTION + "\nlog " + c.log + "\n");

    const std::optional<Outcome> o = run_within(program_, listing, game_, RUN_WAIT);
    if (!o) {
      ADD_FAILURE() << "still running";
      continue;
    }
    EXPECT_EQ(o->exit_code, 0) << o->err;
    EXPECT_THAT(o->out, ::testing::StartsWith(LISTING_HEADER));
    EXPECT_EQ(fs::status(at).type(), type);
    if (c.kind.empty()) {
      // Its records went to the device.
      EXPECT_EQ(o->err, "");
      continue;
    }
    const std::string words = "the log file that game.txt names, " + c.log + ", is " + c.kind +
                              ", not a file: the game logs to standard error instead";
    const std::size_t warned = o->err.find("WARN  tarnwick_viewer::desktop::native] " + words + "\n");
    const std::size_t boxed = o->err.find("\n" + CAPTION + ": " + words + "\n");
    const std::size_t then = o->err.find(its_warning);
    EXPECT_NE(warned, std::string::npos) << o->err;
    EXPECT_NE(boxed, std::string::npos) << o->err;
    EXPECT_NE(then, std::string::npos) << o->err;
    EXPECT_LT(warned, boxed) << o->err;
    EXPECT_LT(boxed, then) << o->err;
    if (reader) {
      char byte = 0;
      EXPECT_LE(read(reader.get(), &byte, 1), 0) << "the log went into the FIFO";
      reader.reset();
    }
  }
}

// Outside text the program quotes (a profile's line, game.txt's words, the
// game folder's path) shows its control bytes escaped in the log, on
// standard error and in the error box (on standard error here, as there is
// no display): no NUL makes the log a binary file, no escape sequence or
// carriage return drives the terminal, and the log is UTF-8 throughout.
TEST_F(TheLog, OutsideTextShowsItsControlBytesEscaped) {
  struct Byte {
    const char* what;
    std::string byte;
    std::string shown;
  };
  const std::vector<Byte> bytes = {
      {"NUL", std::string(1, '\0'), "\\x00"},  {"ESC", "\x1b[31m", "\\x1b[31m"}, {"CR", "\r", "\\r"},
      {"BEL", "\x07", "\\x07"},               {"DEL", "\x7f", "\\x7f"},
      {"a byte that is no UTF-8", "\xff", "\xef\xbf\xbd"},
  };
  // What the log and standard error may hold: UTF-8 whose only control byte
  // is the line feed.
  const auto plain = [](const std::string& where, const std::string& text) {
    EXPECT_TRUE(valid_utf8(text)) << where << ": " << text;
    const auto raw = std::find_if(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\n') || byte == 0x7f;
    });
    EXPECT_TRUE(raw == text.end()) << where << " holds byte " << (raw == text.end() ? 0 : int(*raw) & 0xff) << ": "
                                   << text;
  };
  const std::string game_txt = "title " + CAPTION + "\nlog logs/game.log\n";
  for (const Byte& b : bytes) {
    SCOPED_TRACE(b.what);
    const bool utf8 = valid_utf8(b.byte);
    {
      SCOPED_TRACE("a profile's line");
      fs::remove_all(game_ / "save");
      write_file(game_ / "save" / "profile.txt", "day 3\nmoney 12" + b.byte + "34\n");
      const std::optional<Outcome> o = run_within(program_, {"--world", "world.txt"}, game_, RUN_WAIT);
      ASSERT_TRUE(o) << "still running";
      const std::string log = read_file(log_);
      plain("the log", log);
      plain("standard error", o->err);
      // Kept aside whole as ever.
      EXPECT_EQ(read_file(game_ / "save" / "profile.txt.unreadable"), "day 3\nmoney 12" + b.byte + "34\n");
      const std::string why = utf8 ? "line 2: `money 12" + b.shown + "34` is no line the game can read"
                                   : std::string(common::files::NOT_UTF8);
      EXPECT_THAT(log, HasSubstr("] save/profile.txt can't be read (" + why + "); it is kept as "
                                 "save/profile.txt.unreadable and a new profile begins\n"));
    }
    {
      SCOPED_TRACE("game.txt's title and run words");
      write_file(game_ / "game.txt", "title Quarry" + b.byte + "Trials\nlog logs/game.log\nrun --x" + b.byte + "y\n");
      fs::remove_all(game_ / "logs");
      const std::optional<Outcome> o = run_within(program_, {}, game_, RUN_WAIT);
      write_file(game_ / "game.txt", game_txt);
      ASSERT_TRUE(o) << "still running";
      plain("standard error", o->err);
      EXPECT_EQ(o->exit_code, 1) << o->err;
      if (!utf8) {
        // game.txt that is not UTF-8 is no game.txt: none of it is quoted.
        EXPECT_FALSE(fs::exists(log_));
        continue;
      }
      const std::string log = read_file(log_);
      plain("the log", log);
      // A carriage return is white space: it ends the word.
      const std::string word = b.byte == "\r" ? "--x" : "--x" + b.shown + "y";
      const std::string error = "unknown argument: " + word + " (see --help)";
      EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop] " + error + "\n"));
      // The box, captioned with the title, then the runtime's line.
      EXPECT_EQ(o->err, "Quarry" + b.shown + "Trials: " + error + "\nError: " + error + "\n");
    }
    if (b.byte.front() != '\0') {
      SCOPED_TRACE("the game folder's path");
      const fs::path folder = dir_ / ("ga" + b.byte + "me");
      fs::create_directories(folder);
      fs::create_hard_link(program_, folder / "tarnwick");
      write_file(folder / "game.txt", game_txt);
      const std::optional<Outcome> o = run_within(folder / "tarnwick", {}, folder, RUN_WAIT);
      ASSERT_TRUE(o) << "still running";
      const std::string log = read_file(folder / "logs" / "game.log");
      plain("the log", log);
      plain("standard error", o->err);
      EXPECT_EQ(o->exit_code, 1) << o->err;
      const std::string shown = "/ga" + b.shown + "me; ";
      EXPECT_THAT(log, HasSubstr(shown));
      EXPECT_THAT(o->err, HasSubstr(shown));
    }
  }
}

}  // namespace
}  // namespace tarnwick::viewer::start
