/*
 * Turns log records into lines of text and writes them to a file or to standard error, filtered by
 * level and by the module path of the target. The free functions write() and enabled() go through
 * current(), which picks the installed logger or, before install(), a fallback built from the
 * environment. Logger::write asks its filter first, has format_record build the whole line outside
 * the lock, then writes and flushes it under the mutex, so records of one logger don't interleave.
 */
#include "tarnwick/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/utf8.h"

namespace tarnwick::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `target` is `module` or a path below it ("a::b" is below "a").
bool below(std::string_view target, std::string_view module) {
  // An empty module comes from a bare level and applies to every target.
  if (module.empty()) return true;
  if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) return false;
  // The `::` check keeps module `a` from matching a target `ab`.
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

constexpr const char* DIM = "\x1b[2m";
constexpr const char* RESET = "\x1b[0m";

// Null until install(). Its release store pairs with the acquire loads, so a thread that sees the
// pointer also sees the finished Logger.
std::atomic<Logger*> g_installed{nullptr};

// Until the program installs its logger, records go to standard error with
// the environment's settings.
Logger& fallback() {
  // Built on first use, once even when threads race, and never deleted, so records written while
  // the process exits still have a logger.
  static Logger* logger = new Logger(settings_from_environment(), nullptr);
  return *logger;
}

Logger& current() {
  Logger* logger = g_installed.load(std::memory_order_acquire);
  return logger ? *logger : fallback();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string_view name = level_name(level);
    if (text.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < text.size(); ++i) {
      // Only the input is raised, since the level names are upper case already: `Warn` matches
      // WARN.
      if (std::toupper(static_cast<unsigned char>(text[i])) != name[i]) same = false;
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Reads each part between commas as `level` or `module=level`: `info,net=debug` gives {"", Info}
// and {"net", Debug}. Empty parts are skipped, malformed ones go to `rejected` if it is given. A
// spec without one valid part leaves no directives, which level_for() takes as a limit of Error.
Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter filter;
  while (true) {
    size_t comma = spec.find(',');
    std::string_view part = trim_ascii(spec.substr(0, comma));
    if (!part.empty()) {
      std::optional<Directive> directive;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) directive = Directive{"", *level};
      } else {
        std::string_view module = trim_ascii(part.substr(0, eq));
        auto level = parse_level(trim_ascii(part.substr(eq + 1)));
        if (!module.empty() && level) directive = Directive{std::string(module), *level};
      }
      if (directive) {
        filter.directives_.push_back(std::move(*directive));
      } else if (rejected) {
        rejected->emplace_back(part);
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::defaults() {
  Filter filter;
  filter.directives_ = {
      {"", Level::Info},
      {std::string(DAWN_CORE), Level::Warn},
      {std::string(DAWN_HAL), Level::Warn},
  };
  return filter;
}

// Without directives the limit is Error; with some, but none that matches, it is nullopt and
// allows() refuses even errors. Given {"", Info} and {"net", Debug}, the target `net::tcp` gets
// Debug and `ui` gets Info.
std::optional<Level> Filter::level_for(std::string_view target) const {
  if (directives_.empty()) return Level::Error;
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!below(target, d.module)) continue;
    // Longer module paths are more specific; among equals the later wins.
    if (!best || d.module.size() >= best->module.size()) best = &d;
  }
  if (!best) return std::nullopt;
  return best->level;
}

bool Filter::allows(Level level, std::string_view target) const {
  auto limit = level_for(target);
  // Relies on Level ascending from Error to Trace: a limit of Info lets Error, Warn and Info
  // through.
  return limit && level <= *limit;
}

Style parse_style(std::optional<std::string_view> value) {
  if (value == "always") return Style::Always;
  if (value == "never") return Style::Never;
  return Style::Auto;
}

Settings settings_from_environment() {
  Settings settings;
  if (const char* spec = std::getenv(FILTER_VARIABLE)) {
    std::vector<std::string> rejected;
    settings.filter = Filter::parse(spec, &rejected);
    for (const std::string& r : rejected) {
      // Goes to standard error directly, not through write(): this may run while fallback()
      // initialises its static logger, and logging here would enter that initialisation again.
      write_stderr(fmt::format("{}: `{}` is neither a level nor module=level, so it is ignored\n",
                               FILTER_VARIABLE, excerpt(r)));
    }
  }
  const char* style = std::getenv(STYLE_VARIABLE);
  settings.style = parse_style(style ? std::optional<std::string_view>(style) : std::nullopt);
  return settings;
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool colour) {
  // Rounds down, not towards zero, so half a second before 1970 belongs to second -1, not 0.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);

  std::string line;
  line.reserve(48 + target.size());
  auto out = std::back_inserter(line);
  fmt::format_to(out, "{}[{}", colour ? DIM : "", colour ? RESET : "");
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (colour) {
    fmt::format_to(out, "{}{:<5}{}", level_colour(level), level_name(level), RESET);
  } else {
    fmt::format_to(out, "{:<5}", level_name(level));
  }
  if (!target.empty()) fmt::format_to(out, " {}", target);
  fmt::format_to(out, "{}]{} ", colour ? DIM : "", colour ? RESET : "");
  // The header or the indent stands before each line; a target is the
  // program's own name, so the room left is never small.
  const std::size_t before = std::max<std::size_t>(line.size(), 4);
  // Input that a message quotes is escaped where it is quoted (excerpt);
  // whatever comes in whole (a script's log line) is escaped here, so that
  // no control character reaches the log or the terminal. The message's
  // own line feeds stay: they make its indented lines.
  const std::string shown = escape_controls_by_line(message);
  // `message` is only a view, so `shown` and `bounded` must both live until the loop below has
  // copied it.
  message = shown;
  std::string bounded;
  if (message.size() + before > LINE_BYTES) {
    // The limit holds for each line, not for the message as a whole. A long header never pushes it
    // below EXCERPT_BYTES.
    bounded = bound_lines(message, before < LINE_BYTES - EXCERPT_BYTES ? LINE_BYTES - before : EXCERPT_BYTES);
    message = bounded;
  }
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    line.push_back(c);
    if (c == '\n') line.append("    ");
  }
  line.push_back('\n');
  return line;
}

// A file gets no colour, even with Style::Always. colour_ reads the member file_, as the parameter
// has been moved from, so the class must declare file_ before colour_.
Logger::Logger(Settings settings, OwnedFile file)
    : filter_(std::move(settings.filter)),
      file_(std::move(file)),
      colour_(!file_ && (settings.style == Style::Always ||
                         (settings.style == Style::Auto && isatty(STDERR_FILENO) == 1))) {}

bool Logger::enabled(Level level, std::string_view target) const {
  return filter_.allows(level, target);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = format_record(level, target, message, std::chrono::system_clock::now(), colour_);
  std::lock_guard lock(mutex_);
  std::FILE* out = file_ ? file_.get() : stderr;
  // A full disk or a closed standard error loses the record, nothing more.
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushed after each record, so a later crash of the process doesn't lose it in the buffer.
  std::fflush(out);
  std::clearerr(out);
}

// The mutex makes the check and the store one step, so of two racing threads one installs and the
// other ends in fatal(), which throws.
void install(Settings settings, OwnedFile file) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_installed.load(std::memory_order_acquire)) fatal("the logger is installed once per process");
  // Kept for the rest of the process: other threads may log until exit.
  g_installed.store(new Logger(std::move(settings), std::move(file)), std::memory_order_release);
}

// Uses no logger, so the default panic hook and settings_from_environment() can call it before any
// logger exists.
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::clearerr(stderr);
}

bool installed() { return g_installed.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level level, std::string_view target) { return current().enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
  current().write(level, target, message);
}

}  // namespace tarnwick::log
