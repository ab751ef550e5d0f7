#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "child.h"
#include "desktop.h"
#include "logged.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::start {
namespace {

using namespace testing_support;
using Words = std::vector<std::string>;
using Box = std::pair<std::string, std::string>;  // caption, text

// The comma depends on what is gathered so far, not on the position: {"--play", "--fly"} gives
// "--play,--fly", and no words give "". A leading empty word leaves no trace, so expectations
// can't tell it from none.
std::string joined(const Words& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : ",") + w;
  return s;
}

// One start of the program in a child process: the program's folder is
// `game/` in a temporary folder; the run and the message boxes are recorded
// in `notes/` there.
class Start {
 public:
  std::filesystem::path folder() const { return dir_ / "game"; }
  // Only a game.txt with the line "log logs/game.log" puts the records here; tests that name
  // another place must read that one instead.
  std::filesystem::path log() const { return folder() / "logs" / "game.log"; }
  void game_txt(const std::string& text) { write_file(folder() / "game.txt", text); }

  // Starts app_main with `args`; the run notes its inputs and then does `then`.
  Outcome start(Words args, std::function<common::RunResult()> then, Streams streams = Streams::Captured,
                std::function<void()> before = {}) {
    // A test without a game.txt has made no folder yet, and the runner and the sink can't write
    // their notes unless `notes/` exists.
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(dir_ / "notes");
    // One Start may be started more than once. Without removing the old notes, a second start that
    // never reaches the run would seem to have called it, and its boxes would be added to those of
    // the first.
    std::filesystem::remove(run_note());
    std::filesystem::remove(box_note());
    auto runner = [&](const Words& run_args, const Words& sites, gameplay::profile::SaveFolder) -> common::RunResult {
      // Written before `then` is called, so a run that throws or ends in fatal() still leaves
      // proof of its call and of the working folder it was given.
      write_file(run_note(), joined(run_args) + "|" + joined(sites) + "|" +
                                 std::filesystem::current_path().string());
      return then();
    };
    auto sink = [&](const std::string& caption, const std::string& text) {
      // Appends, as one start may show several boxes. A box's text can hold line feeds, so control
      // bytes part the fields: 0x1f ends the caption and 0x1e ends the box.
      std::ofstream(box_note(), std::ios::app) << caption << '\x1f' << text << '\x1e';
    };
    return in_child(
        [&] {
          // Runs in the child ahead of app_main, so a changed environment is in place when the
          // program begins and doesn't leak into the other tests.
          if (before) before();
          int code = app_main(args, folder(), runner, sink);
          // Reached only when app_main returns, and start() doesn't remove this note beforehand:
          // ask logger_installed() only about a start that returns.
          std::ofstream(dir_ / "notes" / "logger") << (log::installed() ? "installed" : "none");
          return code;
        },
        streams);
  }

  // "args|sites|working folder", or none when the run was not called.
  std::optional<std::string> run_call() const {
    // A missing note means the run was not called; a call with no arguments and no sites still
    // leaves "||" and the folder.
    if (!std::filesystem::exists(run_note())) return std::nullopt;
    return read_file(run_note());
  }
  std::vector<Box> boxes() const {
    std::vector<Box> boxes;
    std::string all = read_file(box_note());
    size_t start = 0, end;
    // Counts only boxes closed by 0x1e. For "A\x1fone\x1e\x1ftwo\x1e" the result is {"A", "one"}
    // and {"", "two"}: an empty caption is kept as such.
    while ((end = all.find('\x1e', start)) != std::string::npos) {
      std::string one = all.substr(start, end - start);
      size_t sep = one.find('\x1f');
      boxes.emplace_back(one.substr(0, sep), one.substr(sep + 1));
      start = end + 1;
    }
    return boxes;
  }
  bool logger_installed() const { return read_file(dir_ / "notes" / "logger") == "installed"; }

 private:
  std::filesystem::path run_note() const { return dir_ / "notes" / "run"; }
  std::filesystem::path box_note() const { return dir_ / "notes" / "boxes"; }
  TempDir dir_;
};

common::RunResult succeed() { return {}; }

// With a log file named, a failure reaches the log and a box. Only the returned error also prints
// an "Error: " line; the two panics leave standard error empty.
TEST(AppMain, ResultsWithGameTxt) {
  const std::string failure = "a track needs at least three points";
  struct Case {
    std::string name;
    std::function<common::RunResult()> then;
    int code;
    std::string log;  // a regular expression for the whole log file
    std::string box;  // a regular expression for the box's text; empty: no box
    std::string err;
  };
  // The log indents a panic's message by four spaces under its place, while the box shows it
  // unindented. fatal() reports its caller's place, here this test file; a stray exception is
  // reported from desktop.cpp instead, with "uncaught exception: " before its text.
  const Case cases[] = {
      {"success", succeed, 0, "", "", ""},
      {"error", [&]() -> common::RunResult { return unexpected(failure); }, 1,
       STAMP + "ERROR tarnwick_viewer::desktop\\] " + failure + "\n", failure, "Error: " + failure + "\n"},
      {"fatal", []() -> common::RunResult { fatal("a page installs only after its data arrived"); }, FATAL_EXIT_CODE,
       STAMP + "ERROR tarnwick_viewer::desktop::native\\] panicked at [^\n]*entry_test\\.cpp:\\d+:\\d+:\n"
               "    a page installs only after its data arrived\n",
       "The game has stopped\\.\n\npanicked at [^\n]*entry_test\\.cpp:\\d+:\\d+:\na page installs only after "
       "its data arrived",
       ""},
      {"exception", []() -> common::RunResult { throw std::runtime_error("stray"); }, FATAL_EXIT_CODE,
       STAMP + "ERROR tarnwick_viewer::desktop::native\\] panicked at [^\n]*desktop\\.cpp:\\d+:\\d+:\n"
               "    uncaught exception: stray\n",
       "The game has stopped\\.\n\npanicked at [^\n]*\nuncaught exception: stray", ""},
  };
  for (const Case& c : cases) {
    Start s;
    // The words of the `run` line come before those of the command line, so --play here and --fly
    // below reach the run as "--play,--fly".
    s.game_txt("title Quarry Run\nlog logs/game.log\nrun --play\nmaps https://a.example\n");
    Outcome o = s.start({"--fly"}, c.then);
    EXPECT_EQ(o.exit_code, c.code) << c.name;
    EXPECT_EQ(s.run_call(), "--play,--fly|https://a.example|" + s.folder().string()) << c.name;
    std::string log = read_file(s.log());
    EXPECT_TRUE(std::regex_match(log, std::regex(c.log))) << c.name << ":\n" << log;
    auto boxes = s.boxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty()) << c.name;
    } else {
      // The fatal form of the check matters: indexing an empty list of boxes below would be
      // undefined.
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_EQ(boxes[0].first, "Quarry Run");
      EXPECT_TRUE(std::regex_match(boxes[0].second, std::regex(c.box))) << c.name << ":\n" << boxes[0].second;
    }
    EXPECT_EQ(o.err, c.err) << c.name;
  }
}

// With neither game.txt nor log file, the panic report goes to standard error under the thread's
// name, its message not indented, and no box repeats it.
TEST(AppMain, FatalWithoutLogFileGoesToStandardError) {
  Start s;
  Outcome o = s.start({"--fly"}, []() -> common::RunResult { fatal("views are made before frames"); });
  EXPECT_EQ(o.exit_code, FATAL_EXIT_CODE);
  EXPECT_TRUE(std::regex_match(o.err, std::regex("thread 'main' panicked at [^\n]*entry_test\\.cpp:\\d+:\\d+:\n"
                                                 "views are made before frames\n")))
      << o.err;
  EXPECT_TRUE(s.boxes().empty());
}

TEST(AppMain, WithoutGameTxt) {
  const std::string failure = "no scene at scenes/main.tarnwick";
  // Without a game.txt the caption is "Tarnwick"; a game.txt that lacks a title gives an empty
  // caption instead, as a later test shows.
  const Box missing{"Tarnwick", std::string(MISSING_FILES_TEXT)};
  struct Case {
    std::string name;
    Words args;
    Streams streams;
    int code;
    // The working folder is left out here and added in the comparison, since it is known only
    // while the test runs.
    std::optional<std::string> run;  // run's arguments and sites
    std::vector<Box> boxes;
  };
  const Case cases[] = {
      // double-clicked: the missing-files box, success, no logger, no run
      {"double-click", {}, Streams::Detached, 0, std::nullopt, {missing}},
      // any argument runs; the error box then shows, as nothing else would tell
      {"with argument", {"--play"}, Streams::Detached, 1, "--play|", {{"Tarnwick", failure}}},
      // a valid standard error or a console: the defaults run and no box shows
      {"standard error", {}, Streams::Captured, 1, "|", {}},
      {"console", {}, Streams::Terminal, 1, "|", {}},
  };
  for (const Case& c : cases) {
    Start s;
    // Without a game.txt the program stays in the working folder it inherits, which is the test's
    // own, rather than moving to the game's folder.
    std::string here = std::filesystem::current_path().string();
    Outcome o = s.start(c.args, [&]() -> common::RunResult { return unexpected(failure); }, c.streams);
    EXPECT_EQ(o.exit_code, c.code) << c.name;
    EXPECT_EQ(s.run_call(), c.run ? std::optional(*c.run + "|" + here) : std::nullopt) << c.name;
    EXPECT_EQ(s.boxes(), c.boxes) << c.name;
    // The logger goes with the run: the double-click start, which only shows its box, installs
    // none.
    EXPECT_EQ(s.logger_installed(), c.run.has_value()) << c.name;
  }
}

// With no log file the logger itself writes to standard error, so the error appears there twice:
// first as a log record, then as the "Error: " line.
TEST(AppMain, ErrorWithConsoleReachesStandardErrorOnly) {
  Start s;
  Outcome o = s.start({}, []() -> common::RunResult { return unexpected(std::string("no scene here")); });
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(STAMP + "ERROR tarnwick_viewer::desktop\\] no scene here\n"
                                                         "Error: no scene here\n")))
      << o.err;
  EXPECT_TRUE(s.boxes().empty());
}

// A game.txt that holds only a comment and a blank line still counts as present: the run gets the
// game's folder as its working folder, and the error shows a box although a console is there.
TEST(AppMain, GameTxtWithoutTitleCaptionsEmptyEvenWithConsole) {
  Start s;
  s.game_txt("# a comment\n\n");
  Outcome o = s.start({}, []() -> common::RunResult { return unexpected(std::string("no scene here")); }, Streams::Terminal);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(s.run_call(), "||" + s.folder().string());
  EXPECT_EQ(s.boxes(), (std::vector<Box>{{"", "no scene here"}}));
}

// The test for the first place looks at the command line alone, before the words of game.txt's
// `run` line are put in front. The refusal comes on standard output with code 2, before the log
// file is made.
TEST(AppMain, FetchMapsOnlyAsFirstArgument) {
  Start s;
  s.game_txt("log logs/game.log\nrun --play\n");
  Outcome o = s.start({"--fetch-maps"}, succeed);
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.out, "--fetch-maps expects the site the maps are on\n");
  EXPECT_EQ(s.run_call(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(s.log()));
  EXPECT_FALSE(s.logger_installed());

  // Anywhere else it is an ordinary argument for the options.
  o = s.start({"--fly", "--fetch-maps"}, succeed);
  // The notes now tell of the second start only, as start() removed those of the first.
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(s.run_call(), "--play,--fly,--fetch-maps||" + s.folder().string());
}

TEST(AppMain, EachStartWritesAFreshLogFile) {
  Start s;
  s.game_txt("log logs/game.log\n");
  write_file(s.log(), "a stale record\n");
  // The inner lambda holds its own copy of the text, because the parameter is gone by the time the
  // run calls it.
  auto note = [](std::string text) {
    return [text]() -> common::RunResult {
      log::info("tarnwick_viewer::desktop::native", "{}", text);
      return {};
    };
  };
  // Three writers follow one another: the stale record, the first start and the second. Only the
  // last may be left, so each start must empty the file and not append to what it finds.
  ASSERT_EQ(s.start({}, note("first start")).exit_code, 0);
  ASSERT_EQ(s.start({}, note("second start")).exit_code, 0);
  std::string log = read_file(s.log());
  EXPECT_TRUE(std::regex_match(log, std::regex(STAMP + "INFO  tarnwick_viewer::desktop::native\\] second start\n")))
      << log;
}

// The log emptied from outside while the game runs (by an older build's
// start, or an editor): the game's next record lands at its new end, with
// no hole of NUL bytes before it.
TEST(AppMain, ALogEmptiedFromOutsideIsWrittenOnWithoutAHole) {
  Start s;
  s.game_txt("log logs/game.log\n");
  Outcome o = s.start({}, [&]() -> common::RunResult {
    log::info("tarnwick_viewer::desktop", "before it was emptied");
    // A writer that kept its own offset would put the next record at the file's old length, and
    // the gap before it would read as NUL bytes. A write in append mode goes to the file's current
    // end.
    std::filesystem::resize_file(s.log(), 0);
    log::info("tarnwick_viewer::desktop", "after");
    return {};
  });
  EXPECT_EQ(o.exit_code, 0) << o.err;
  const std::string log = read_file(s.log());
  EXPECT_TRUE(std::regex_match(log, std::regex(STAMP + "INFO  tarnwick_viewer::desktop\\] after\n")))
      << log.size() << " bytes, " << std::count(log.begin(), log.end(), '\0') << " of them NUL";
}

TEST(AppMain, LogFilePlaces) {
  struct Case {
    std::string name;
    std::string log_line;
    std::string file;     // where the records land, relative to the game folder; empty: standard error
    std::string refused;  // with standard error: what is said of the path first there and in the box
  };
  const Case cases[] = {
      {"nested folders made", "log deeper/still/game.log", "deeper/still/game.log", ""},
      {"absolute path", "", "", ""},  // filled below
      {"a folder can't be the file", "log logs", "",
       "the log file that game.txt names, logs, is a folder, not a file: the game logs to standard error instead"},
  };
  // Each case is a copy, since the row for the absolute path can be filled in only once this
  // round's temporary folder exists.
  for (Case c : cases) {
    Start s;
    // Makes `logs` a folder, which the line "log logs" then names in place of a file.
    std::filesystem::create_directories(s.folder() / "logs");
    TempDir elsewhere;
    if (c.name == "absolute path") {
      c.log_line = "log " + (elsewhere / "abs" / "game.log").string();
      c.file = (elsewhere / "abs" / "game.log").string();
    }
    s.game_txt(c.log_line + "\n");
    Outcome o = s.start({}, [] () -> common::RunResult {
      log::warn("tarnwick_viewer::desktop", "placed");
      return {};
    });
    EXPECT_EQ(o.exit_code, 0) << c.name;
    const std::string placed = STAMP + "WARN  tarnwick_viewer::desktop\\] placed\n";
    std::regex record(placed);
    if (c.file.empty()) {
      // The refusal serves here as a regular expression and below as plain text. That works
      // because its only special character is the dot of "game.txt", which also matches itself.
      const std::string said = STAMP + "WARN  tarnwick_viewer::desktop::native\\] " + c.refused + "\n";
      EXPECT_TRUE(std::regex_match(o.err, std::regex(said + placed))) << c.name << ": " << o.err;
      // The refused path is told in a box although the start goes on and ends with code 0.
      EXPECT_EQ(s.boxes(), (std::vector<Box>{{"", c.refused}})) << c.name;
    } else {
      // Joining an absolute path to a folder gives the absolute path alone, so one expression
      // serves both kinds of row.
      std::string text = read_file(s.folder() / c.file);
      EXPECT_TRUE(std::regex_match(text, record)) << c.name << ": " << text;
      EXPECT_EQ(o.err, "") << c.name;
    }
  }
}

TEST(AppMain, LogFileNeverColoured) {
  Start s;
  s.game_txt("log logs/game.log\n");
  Outcome o = s.start(
      {}, []() -> common::RunResult {
        log::error("tarnwick_viewer::desktop", "plain");
        return {};
      },
      Streams::Captured, [] { setenv(log::STYLE_VARIABLE, "always", 1); });
  EXPECT_EQ(o.exit_code, 0);
  std::string log = read_file(s.log());
  // Guards the check after it: an empty log would hold no escape byte either.
  EXPECT_NE(log.find("plain"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(AppMain, FatalOnAnotherThreadEndsOnlyThatThread) {
  Start s;
  s.game_txt("title Quarry Run\nlog logs/game.log\n");
  Outcome o = s.start({}, []() -> common::RunResult {
    // An exception that leaves a bare std::thread ends the whole process through std::terminate,
    // so the thread's work goes through thread_root. After the join the run logs on and returns
    // success, hence exit code 0 with the panic still logged and boxed.
    std::thread([] { thread_root([] { fatal("a loader gets each page once"); }); }).join();
    log::info("tarnwick_viewer::desktop", "still running");
    return {};
  });
  EXPECT_EQ(o.exit_code, 0);
  std::string log = read_file(s.log());
  EXPECT_TRUE(std::regex_match(
      log, std::regex(STAMP + "ERROR tarnwick_viewer::desktop::native\\] panicked at [^\n]*\n"
                              "    a loader gets each page once\n" +
                      STAMP + "INFO  tarnwick_viewer::desktop\\] still running\n")))
      << log;
  ASSERT_EQ(s.boxes().size(), 1u);
  EXPECT_EQ(s.boxes()[0].first, "Quarry Run");
}

// A title of any length: the box's caption is its excerpt.
TEST(AppMain, ALongTitleIsCutInTheCaption) {
  Start s;
  const std::string title(1'000'000, 't');
  s.game_txt("title " + title + "\nlog logs/game.log\n");
  Outcome o = s.start({}, []() -> common::RunResult { return unexpected(std::string("no scene here")); });
  EXPECT_EQ(o.exit_code, 1);
  ASSERT_EQ(s.boxes().size(), 1u);
  // A cut caption is the first EXCERPT_BYTES bytes with three dots after them, so it is three
  // bytes longer than that bound.
  EXPECT_EQ(s.boxes()[0].first, std::string(EXCERPT_BYTES, 't') + "...");
  EXPECT_EQ(s.boxes()[0].second, "no scene here");
}

// An error that quotes input of any length: on standard error, in the log
// and in the box, every line stays within the bound and the short ones whole.
TEST(AppMain, NoLineOfAnErrorRunsOn) {
  // The first line holds 10 << 20, that is 10,485,760, letters between its quotes; the second is
  // short and must come through uncut.
  const std::string error = "scene.game: line 1: `" + std::string(10u << 20, 'a') + "`\nsecond line";
  const auto lines_within_bound = [](const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
      // The last line may have no line feed: find() then gives npos, and the minimum makes it the
      // end of the text. For "ab\ncd" the lines measured are 0 to 2 and 3 to 5, and the next
      // start, 6, ends the loop.
      const std::size_t feed = std::min(text.find('\n', start), text.size());
      if (feed - start > LINE_BYTES) return false;
      start = feed + 1;
    }
    return true;
  };
  Start s;
  s.game_txt("title Quarry Run\nlog logs/game.log\n");
  Outcome o = s.start({}, [&]() -> common::RunResult { return unexpected(error); });
  EXPECT_EQ(o.exit_code, 1);
  const std::string log = read_file(s.log());
  ASSERT_EQ(s.boxes().size(), 1u);
  const std::string box = s.boxes()[0].second;
  // The cast gives the list one element type: `o` is not const, so &o.err would otherwise be a
  // plain std::string* beside two pointers to const.
  for (const std::string* said : {static_cast<const std::string*>(&o.err), &log, &box}) {
    // The bound covers the line as it stands, with the "Error: " or the log's stamp and target in
    // front of the message.
    EXPECT_TRUE(lines_within_bound(*said)) << said->size();
    EXPECT_THAT(*said, ::testing::HasSubstr("scene.game: line 1: `aaaa"));
    // The line feed after the note of the cut shows that only the long line was shortened and that
    // the next begins on its own.
    EXPECT_THAT(*said, ::testing::HasSubstr(" bytes more)\n"));
    EXPECT_THAT(*said, ::testing::HasSubstr("second line"));
  }
  EXPECT_TRUE(o.err.starts_with("Error: scene.game: line 1: `")) << o.err.substr(0, 100);
}

// A message of the program's own that holds a control byte whole (no
// excerpt quoted it: a library's words, say) still reaches the "Error: "
// line, the error box and the panic report escaped, its line feeds kept:
// each escapes whatever comes to it, as the log does.
TEST(AppMain, ARawControlByteInAMessageOfOurOwnIsShownEscaped) {
  struct Byte {
    std::string what;
    std::string byte;
    std::string shown;
  };
  // NUL is built by count because a literal "\0" would convert to an empty string. The C1 row is
  // the UTF-8 form of U+009B and is shown by its code point; the lone 0xff is no character at all
  // and becomes U+FFFD, the replacement character.
  const std::vector<Byte> bytes = {
      {"ESC", "\x1b[2J", "\\x1b[2J"},
      {"CR", "\r", "\\r"},
      {"NUL", std::string(1, '\0'), "\\x00"},
      {"DEL", "\x7f", "\\x7f"},
      {"a C1 control", "\xc2\x9b", "\\u009b"},
      {"a byte that is no UTF-8", "\xff", "\xef\xbf\xbd"},
  };
  for (const Byte& b : bytes) {
    SCOPED_TRACE(b.what);
    const std::string message = "the loader met " + b.byte + " in its answer\nand gave up";
    const std::string shown = "the loader met " + b.shown + " in its answer\nand gave up";
    // The log indents each further line of a message by four spaces, so a line feed in a message
    // can't pass for the start of a new record.
    const std::string logged = "the loader met " + b.shown + " in its answer\n    and gave up\n";
    {
      SCOPED_TRACE("an error from the run");
      Start s;
      s.game_txt("title Quarry Run\nlog logs/game.log\n");
      const Outcome o = s.start({}, [&]() -> common::RunResult { return unexpected(message); });
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.err, "Error: " + shown + "\n");
      EXPECT_EQ(s.boxes(), (std::vector<Box>{{"Quarry Run", shown}}));
      EXPECT_THAT(read_file(s.log()), ::testing::HasSubstr("ERROR tarnwick_viewer::desktop] " + logged));
    }
    {
      SCOPED_TRACE("a panic with a log file");
      Start s;
      s.game_txt("title Quarry Run\nlog logs/game.log\n");
      // A string_view carries its length, so the NUL row's message isn't cut short at that byte.
      const Outcome o = s.start({}, [&]() -> common::RunResult { fatal(std::string_view(message)); });
      EXPECT_EQ(o.exit_code, FATAL_EXIT_CODE);
      const std::vector<Box> boxes = s.boxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_TRUE(boxes[0].second.starts_with("The game has stopped.\n\npanicked at ")) << boxes[0].second;
      EXPECT_TRUE(boxes[0].second.ends_with(":\n" + shown)) << boxes[0].second;
      // In a panic record the place takes the first line, so the message's first line is indented
      // too, unlike that of the plain error above.
      EXPECT_THAT(read_file(s.log()), ::testing::HasSubstr(":\n    " + logged));
    }
    {
      SCOPED_TRACE("a panic without a log file");
      Start s;
      const Outcome o = s.start({}, [&]() -> common::RunResult { fatal(std::string_view(message)); });
      EXPECT_EQ(o.exit_code, FATAL_EXIT_CODE);
      EXPECT_TRUE(o.err.starts_with("thread 'main' panicked at ")) << o.err;
      EXPECT_TRUE(o.err.ends_with(":\n" + shown + "\n")) << o.err;
    }
  }
}

TEST(AppMain, ClosedStandardErrorNeverWritesIntoTheLog) {
  // Started without descriptor 2, the log file must not take its number and
  // with it the "Error: " line meant for standard error.
  Start s;
  s.game_txt("log logs/game.log\n");
  // POSIX open() hands out the lowest free descriptor, so the log could become number 2 here. The
  // game.txt makes this start run although it has no arguments.
  Outcome o = s.start({}, []() -> common::RunResult { return unexpected(std::string("no scene here")); }, Streams::Detached);
  EXPECT_EQ(o.exit_code, 1);
  std::string log = read_file(s.log());
  EXPECT_TRUE(std::regex_match(log, std::regex(STAMP + "ERROR tarnwick_viewer::desktop\\] no scene here\n"))) << log;
}

TEST(AppMain, RefusesArgumentThatIsNotUtf8) {
  Start s;
  // 0xe9 opens a three-byte sequence in UTF-8, but the text ends there. Arguments count from 1
  // without the program's name, so --fly is 1 and this one is 2; the refusal comes before the run
  // is called.
  Outcome o = s.start({"--fly", "caf\xe9"}, succeed);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "Error: argument 2 is not valid UTF-8 text\n");
  EXPECT_EQ(s.run_call(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::viewer::start
