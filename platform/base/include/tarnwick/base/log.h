#pragma once
// The process-wide logger: records with a level, a target (the module path,
// e.g. "tarnwick_render::lighting") and a message, from any thread.
//
// The program installs it once at start (install); until then records go to
// standard error with the filter and style from the environment, so library
// tests still show what they log.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::log {

// From the most to the least severe.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);
// A level's name in any case ("debug", "WARN"); none for anything else.
std::optional<Level> parse_level(std::string_view text);

// The environment variables that set the filter and the colouring.
inline constexpr const char* FILTER_VARIABLE = "TARNWICK_LOG";
inline constexpr const char* STYLE_VARIABLE = "TARNWICK_LOG_STYLE";

// Dawn's own messages are logged under these targets: its core and its
// hardware-abstraction layer, both at warn by default.
inline constexpr std::string_view DAWN_CORE = "dawn::core";
inline constexpr std::string_view DAWN_HAL = "dawn::hal";

// One filter directive: a level for every target (empty module) or for the
// targets equal to or below a module path.
struct Directive {
  std::string module;
  Level level;
  bool operator==(const Directive&) const = default;
};

// Comma-separated directives, each "LEVEL" or "module::path=LEVEL". The most
// specific matching directive applies; for one module a later directive
// replaces an earlier one.
class Filter {
 public:
  // Directives that are neither form are left out and, when `rejected` is
  // given, appended to it as written.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);
  // Info for every target, warn for Dawn's core and hardware-abstraction layer.
  static Filter defaults();

  // The level that applies to a target; none when no directive matches (then
  // nothing of that target passes). A filter without directives lets errors
  // of every target through.
  std::optional<Level> level_for(std::string_view target) const;
  bool allows(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Colour codes on standard error: "always", "never", else automatic (only
// when standard error is a terminal). A log file never gets them.
enum class Style { Auto, Always, Never };
Style parse_style(std::optional<std::string_view> value);

struct Settings {
  Filter filter = Filter::defaults();
  Style style = Style::Auto;
};

// The filter from TARNWICK_LOG (the default filter when unset) and the style
// from TARNWICK_LOG_STYLE. Rejected filter directives are reported on
// standard error, since no logger exists yet.
Settings settings_from_environment();

// One record as written: "[2026-12-13T07:10:45Z INFO  target] message\n",
// the target and its blank left out when empty, later lines of the message
// indented by four spaces, its control characters escaped
// (escape_controls_by_line). With colour the header carries colour codes. No
// line written is longer than LINE_BYTES: a longer line of the message is
// cut (bound_lines), whatever input it quotes.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool colour);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// A logger writing to a file it owns, or to standard error without one.
// Each record is written whole under a lock and flushed; a record that can't
// be written is dropped.
class Logger {
 public:
  Logger(Settings settings, OwnedFile file);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const;
  void write(Level level, std::string_view target, std::string_view message);
  bool colour() const { return colour_; }

 private:
  Filter filter_;
  OwnedFile file_;
  bool colour_;
  std::mutex mutex_;
};

// Makes a logger with these settings the process's logger for the rest of
// the process, writing to the file or, without one, to standard error. A
// second installation is a broken internal rule (fatal).
void install(Settings settings, OwnedFile file);
bool installed();

// Writes text to standard error in one piece; a failure (a closed standard
// error) is dropped, never thrown as fmt::print would.
void write_stderr(std::string_view text);

// Whether a record at this level and target passes the logger's filter;
// check before building an expensive message.
bool enabled(Level level, std::string_view target);

// Writes one whole record (the filter is checked first).
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace tarnwick::log
