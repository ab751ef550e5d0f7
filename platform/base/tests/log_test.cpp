/*
 * Checks the log from the text of a single record up to the logger installed for the process.
 * Records are formatted at a fixed time so whole lines can be compared, while tests that go
 * through a Logger match the time by pattern. A filter is built from a directive string or from
 * the defaults, settings join it with a colour style, and a Logger takes both together with a file
 * or, given null, standard error. Logger tests keep the raw pointer of a temporary file, write
 * records, then read the file back. Environment changes are undone at scope end, and the one-time
 * install runs in a child process.
 */
#include "tarnwick/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::log {
namespace {

using namespace std::chrono;

// 07:10:45.900 UTC on 13 December 2026: the fraction must not show.
system_clock::time_point sample_time() {
  // With 45.900 seconds the expected text is 07:10:45Z, so a formatter that rounds to the nearest
  // second would give 46 and fail.
  return sys_days{year{2026} / December / 13} + hours{7} + minutes{10} + seconds{45} + milliseconds{900};
}

// Reads through the same stream the logger writes to. Writers must have finished by then, since
// the call moves the shared file position: to the start first, then to the end as it reads.
std::string read_all(std::FILE* file) {
  // Switching a stdio stream from writing to reading needs a flush or a seek in between, and the
  // flush also pushes out records still in the buffer.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

// Removes only sequences of ESC, "[", digits or semicolons, and "m". Another kind of escape
// sequence stays in the text and makes the comparison fail.
std::string strip_colour(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Sets or unsets an environment variable for one test and puts it back.
class EnvVar {
 public:
  // A null value means the variable is to be unset for the test, which is not the same as setting
  // it to an empty string.
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    // An empty optional means the variable did not exist before, so it is unset again. One that
    // existed with an empty value is put back as empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive this
  // object.
  const char* name_;
  std::optional<std::string> old_;
};

// Level names are padded to five characters and followed by one blank: INFO and WARN show two
// blanks before the target, ERROR, DEBUG and TRACE one. An empty message still gets the header,
// its blank and the line feed.
TEST(LogRecord, LineShape) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  };
  const Case cases[] = {
      {Level::Info, "tarnwick_viewer::desktop::native", "started",
       "[2026-12-13T07:10:45Z INFO  tarnwick_viewer::desktop::native] started\n"},
      {Level::Warn, "dawn::core", "slow", "[2026-12-13T07:10:45Z WARN  dawn::core] slow\n"},
      {Level::Error, "x", "broke", "[2026-12-13T07:10:45Z ERROR x] broke\n"},
      {Level::Debug, "x", "d", "[2026-12-13T07:10:45Z DEBUG x] d\n"},
      {Level::Trace, "x", "t", "[2026-12-13T07:10:45Z TRACE x] t\n"},
      // An empty target is left out with its blank.
      {Level::Info, "", "no target", "[2026-12-13T07:10:45Z INFO ] no target\n"},
      // Later lines of a message are indented by four spaces.
      {Level::Error, "a::b", "first\nsecond\nthird",
       "[2026-12-13T07:10:45Z ERROR a::b] first\n    second\n    third\n"},
      {Level::Info, "a", "", "[2026-12-13T07:10:45Z INFO  a] \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_record(c.level, c.target, c.message, sample_time(), false), c.line);
  }
}

// Splits a record at its line feeds and returns the lines without them. For "a\nb\n" start moves
// 0, 2, 4 and ends at the size. Text after the last feed would leave start short of the size and
// fail the check, but an empty record passes it and gives no lines, so callers test for that.
std::vector<std::string> lines_of(const std::string& record) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = record.find('\n', start)) != std::string::npos; start = feed + 1) {
    lines.push_back(record.substr(start, feed - start));
  }
  EXPECT_EQ(start, record.size()) << "a record ends with its line feed";
  return lines;
}

// Whatever a message quotes, no line of its record is longer than
// LINE_BYTES: a long line is cut and says how much was left out, the others
// stay as they were, and the record keeps its shape.
TEST(LogRecord, NoLineIsLongerThanTheBound) {
  const std::string target = "tarnwick_viewer::desktop::native";
  // 10 * 2^20 = 10485760 bytes on one line.
  const std::string huge(10u << 20, 'a');
  struct Case {
    std::string message;
    std::vector<std::string> kept;  // lines of the message that stay whole
  };
  // The cases put the long part in the first line, in a middle line, and next to bytes that are
  // not valid UTF-8. The message of line feeds alone shows that the bound is on a line and not on
  // the record: it gives LINE_BYTES + 1 short lines, all of which must be there.
  const std::vector<Case> cases = {
      {"missing: " + huge, {}},
      {"first\n" + huge + "\nthird", {"    third"}},
      {std::string(LINE_BYTES, '\n'), {}},
      {"\xe2\x82\xac" + huge.substr(0, 5000) + std::string(3000, '\xff'), {}},
  };
  for (const bool colour : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << colour << " " << c.message.size());
      const std::string record = format_record(Level::Error, target, c.message, sample_time(), colour);
      const std::vector<std::string> lines = lines_of(record);
      ASSERT_FALSE(lines.empty());
      // Cutting shortens a line but never merges or drops one: a message with two line feeds must
      // still give three lines.
      EXPECT_EQ(lines.size(), static_cast<std::size_t>(std::count(c.message.begin(), c.message.end(), '\n')) + 1);
      // rfind with position 0 can match only at the start, so this is a prefix test. Colour is
      // stripped first because its codes sit inside the header.
      EXPECT_EQ(strip_colour(lines[0]).rfind("[2026-12-13T07:10:45Z ERROR " + target + "] ", 0), 0u) << lines[0].substr(0, 80);
      // The size counts colour codes too, so the bound holds for the bytes written and not just
      // for the visible text.
      for (const std::string& line : lines) EXPECT_LE(line.size(), LINE_BYTES);
      for (const std::string& whole : c.kept) EXPECT_NE(std::find(lines.begin(), lines.end(), whole), lines.end());
      // Nothing is cut in the message of line feeds alone, so it must not enter this branch. That
      // holds while LINE_BYTES is at most 5000.
      if (c.message.size() > 5000) {
        EXPECT_NE(record.find(" bytes more)"), std::string::npos);
      }
    }
  }
  // A message that fits is written as it is.
  const std::string fits(LINE_BYTES - 100, 'b');
  // The header here takes 31 bytes, so the line is 69 bytes under the bound and must come out
  // unchanged.
  EXPECT_EQ(format_record(Level::Info, "a", fits, sample_time(), false),
            "[2026-12-13T07:10:45Z INFO  a] " + fits + "\n");
}

// A message that brings outside text in whole writes no control character:
// the log stays text, and a terminal showing it obeys nothing. Its own line
// feeds still make indented lines, and what was escaped before stays.
TEST(LogRecord, ControlsInAMessageAreEscaped) {
  struct Case {
    std::string message, written;
  };
  // The first message needs its length, 16, because it holds a NUL byte. Its literal is split
  // after \0, since "\034" would be read as one octal escape. The lone 0xff is not valid UTF-8 and
  // is written as the replacement character, the bytes ef bf bd. A backslash already in the
  // message is not doubled.
  const std::vector<Case> cases = {
      {std::string("money 12\0" "34\x1b[31m", 16), "money 12\\x0034\\x1b[31m"},
      {"a\rb\x07\x7f \xff", "a\\rb\\x07\\x7f \xef\xbf\xbd"},
      {"first\nsecond\tline", "first\n    second\\tline"},
      {"shown \\x1b before", "shown \\x1b before"},
  };
  for (const Case& c : cases) {
    // PrintToString shows the control characters as escapes, so the trace of a failure does not
    // send them raw to the terminal.
    SCOPED_TRACE(::testing::PrintToString(c.message));
    EXPECT_EQ(format_record(Level::Warn, "a", c.message, sample_time(), false),
              "[2026-12-13T07:10:45Z WARN  a] " + c.written + "\n");
  }
}

TEST(LogRecord, ColourOnlyInTheHeader) {
  std::string plain = format_record(Level::Warn, "a::b", "two\nlines", sample_time(), false);
  std::string coloured = format_record(Level::Warn, "a::b", "two\nlines", sample_time(), true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33mWARN \x1b[0m"), std::string::npos) << coloured;
  // Colour may add codes but change no other character, so stripping them must give the plain
  // record, level padding included.
  EXPECT_EQ(strip_colour(coloured), plain);
  // The last reset comes before the blank ahead of the message, so neither the message nor its
  // indented lines carry colour.
  EXPECT_TRUE(coloured.ends_with("\x1b[0m two\n    lines\n")) << coloured;
}

// A target takes its level from the most specific directive that names it or a module above it.
// With "warn,tarnwick_viewer=debug", tarnwick_viewer::desktop gets debug, while tarnwick_render
// falls back to the bare warn. Modules match by whole "::" parts, level names in either case, and
// blanks around names are ignored.
TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;  // nullptr: the default filter
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {nullptr, Level::Info, "tarnwick_viewer::desktop", true},
      {nullptr, Level::Debug, "tarnwick_viewer::desktop", false},
      {nullptr, Level::Info, "dawn::core", false},
      {nullptr, Level::Warn, "dawn::core", true},
      {nullptr, Level::Info, "dawn::hal::vulkan", false},
      {nullptr, Level::Error, "dawn::hal", true},
      {nullptr, Level::Info, "dawn::corelike", true},  // a sibling name, not below
      {nullptr, Level::Info, "", true},
      {"debug", Level::Debug, "dawn::core", true},
      {"debug", Level::Debug, "dawn::hal", true},
      {"debug", Level::Trace, "tarnwick_viewer", false},
      {"DEBUG", Level::Debug, "x", true},
      {"warn,tarnwick_viewer=debug", Level::Debug, "tarnwick_viewer::desktop", true},
      {"warn,tarnwick_viewer=debug", Level::Info, "tarnwick_render", false},
      {"warn,tarnwick_viewer=debug", Level::Warn, "tarnwick_render", true},
      // The most specific directive wins, in either order.
      {"tarnwick_viewer::sony=error,tarnwick_viewer=trace", Level::Warn, "tarnwick_viewer::sony", false},
      {"tarnwick_viewer=trace,tarnwick_viewer::sony=error", Level::Trace, "tarnwick_viewer::desktop", true},
      // No directive matches: nothing of that target passes.
      {"tarnwick_viewer=trace", Level::Error, "tarnwick_render", false},
      // For the same module a later directive replaces an earlier one.
      {"debug,warn", Level::Info, "x", false},
      {" info , tarnwick_render = warn ", Level::Info, "tarnwick_render::lighting", false},
      {" info , tarnwick_render = warn ", Level::Info, "tarnwick_world", true},
      // Set but empty: errors only.
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
  };
  for (const Case& c : cases) {
    // Null and the empty string must stay apart: null takes the defaults, which let Info through
    // for most targets, while an empty string is parsed and lets only errors through.
    Filter filter = c.spec ? Filter::parse(c.spec) : Filter::defaults();
    EXPECT_EQ(filter.allows(c.level, c.target), c.passes)
        << (c.spec ? c.spec : "(default)") << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, MalformedDirectivesAreLeftOut) {
  std::vector<std::string> rejected;
  // Each bad directive is reported in its order and parsing goes on, so the final info still
  // counts. The empty item between the two commas is skipped without being reported. A word
  // without "=" must be a level, which is why tarnwick_viewer alone is rejected.
  Filter filter = Filter::parse("verbose,tarnwick_viewer,=info,a=loud,a=b=c,,info", &rejected);
  EXPECT_EQ(filter.directives(), (std::vector<Directive>{{"", Level::Info}}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"verbose", "tarnwick_viewer", "=info", "a=loud", "a=b=c"}));
}

TEST(LogSettings, FromEnvironment) {
  {
    // Both variables are cleared so that values from the shell running the tests cannot change the
    // result. The inner blocks end the guards before the next pair is set.
    EnvVar filter(FILTER_VARIABLE, nullptr);
    EnvVar style(STYLE_VARIABLE, nullptr);
    Settings s = settings_from_environment();
    EXPECT_EQ(s.filter.directives(), Filter::defaults().directives());
    EXPECT_EQ(s.style, Style::Auto);
  }
  {
    EnvVar filter(FILTER_VARIABLE, "debug");
    EnvVar style(STYLE_VARIABLE, "always");
    Settings s = settings_from_environment();
    // A bare level covers the dawn targets as well: the quieter levels they have by default are
    // not merged into a filter that was given.
    EXPECT_TRUE(s.filter.allows(Level::Debug, DAWN_CORE));
    EXPECT_TRUE(s.filter.allows(Level::Debug, DAWN_HAL));
    EXPECT_EQ(s.style, Style::Always);
  }
}

TEST(LogSettings, Style) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("auto"), Style::Auto);
  // Unlike level names, styles are matched by exact case, and whatever is not recognised falls
  // back to Auto.
  EXPECT_EQ(parse_style("Always"), Style::Auto);
  EXPECT_EQ(parse_style(std::nullopt), Style::Auto);

  // A file never gets colour; standard error follows the style.
  EXPECT_FALSE(Logger({Filter::defaults(), Style::Always}, OwnedFile(std::tmpfile())).colour());
  // A null file stands for standard error, where Always gives colour even when it is not a
  // terminal.
  EXPECT_TRUE(Logger({Filter::defaults(), Style::Always}, nullptr).colour());
  EXPECT_FALSE(Logger({Filter::defaults(), Style::Never}, nullptr).colour());
  EXPECT_EQ(Logger({Filter::defaults(), Style::Auto}, nullptr).colour(), isatty(STDERR_FILENO) == 1);
}

TEST(Logger, WritesPassingRecordsToItsFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Always is asked for on purpose: the pattern below has no room for colour codes, so it also
  // shows that records written to a file stay plain.
  Logger logger({Filter::defaults(), Style::Always}, OwnedFile(file));
  logger.write(Level::Info, "tarnwick_viewer::desktop", "kept");
  logger.write(Level::Debug, "tarnwick_viewer::desktop", "filtered");
  logger.write(Level::Info, DAWN_CORE, "filtered");
  logger.write(Level::Warn, DAWN_CORE, "two\nlines");
  std::string text = read_all(file);
  // These records carry the current time, so only its shape is checked. regex_match must cover the
  // whole text, so a record that should have been filtered out would fail it.
  std::regex shape(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  tarnwick_viewer::desktop\\] kept\n"
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ WARN  dawn::core\\] two\n    lines\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(Logger, RecordsOfThreadsNeverMix) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Logger logger({Filter::parse("trace"), Style::Never}, OwnedFile(file));
  constexpr int threads = 8, records = 200;
  std::string long_tail(300, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and stays valid because the threads are joined in this scope.
    workers.emplace_back([&, t] {
      for (int i = 0; i < records; ++i) {
        logger.write(Level::Info, "worker", fmt::format("{} {} {}", t, i, long_tail));
      }
    });
  }
  // All writers must be done before read_all moves the file position they share.
  for (auto& w : workers) w.join();
  std::string text = read_all(file);
  // A record broken into by another thread would lose its run of exactly 300 x characters or its
  // header, and so fail the match.
  std::regex line("\\[[0-9T:Z-]{20} INFO  worker\\] (\\d+) (\\d+) x{300}");
  std::vector<int> next(threads, 0);
  size_t start = 0, lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // The match results point into this string, so it has to be a named variable that lives as
    // long as they are used.
    std::string one = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    int t = std::stoi(m[1]);
    // Threads may take turns in any order, but within one thread the numbers must run 0, 1, 2 and
    // so on without a gap.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's records in its order
    start = end + 1;
    ++lines;
  }
  // 8 threads times 200 records make 1600 lines, so a lost record shows here.
  EXPECT_EQ(lines, size_t{threads * records});
}

TEST(LoggerInstall, OnceWithItsFileThenFatal) {
  // The block runs in a child process, so the logger it installs does not stay behind in the
  // process running the other tests. Exit codes 2 to 5 tell which step went wrong; only
  // FATAL_EXIT_CODE together with the expected text on standard error passes.
  EXPECT_EXIT(
      {
        std::FILE* file = std::tmpfile();
        install({Filter::parse("tarnwick_viewer=debug"), Style::Always}, OwnedFile(file));
        if (!installed()) _exit(2);
        debug("tarnwick_viewer::desktop", "value {}", 7);
        info("tarnwick_render", "not for this filter");
        if (enabled(Level::Info, "tarnwick_render")) _exit(3);
        std::string text = read_all(file);
        if (!std::regex_match(text, std::regex("\\[[0-9T:Z-]{20} DEBUG tarnwick_viewer::desktop\\] value 7\n"))) {
          _exit(4);
        }
        try {
          install({}, nullptr);
        } catch (const FatalError& e) {
          // _exit flushes no stdio buffers, but standard error is unbuffered, so the message still
          // reaches the parent.
          std::fprintf(stderr, "second: %s\n", e.what());
          _exit(FATAL_EXIT_CODE);
        }
        _exit(5);
      },
      testing::ExitedWithCode(FATAL_EXIT_CODE), "second: the logger is installed once per process");
}

}  // namespace
}  // namespace tarnwick::log
