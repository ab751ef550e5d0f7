#include "desktop.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "fetch.h"
#include "files.h"
#include "options.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::desktop {
namespace {

namespace fs = std::filesystem;

// Length of the UTF-8 sequence at s[i] when it is well formed (no overlong
// forms, surrogates or code points past U+10FFFF), else 0.
size_t utf8_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (b == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
    if (b == 0xED && byte(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (b == 0xF0 && byte(i + 1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && byte(i + 1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The code point at s[i] and its length; a stray byte counts as one
// character that is no white space.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  size_t n = utf8_length(s, i);
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    case 4: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    default: return {0xFFFD, 1};
  }
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode(s, i);
    if (!is_space(c)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}


std::mutex g_title_mutex;
std::optional<std::string> g_game_title;

// Whether descriptor 2 was open when the program started: -1 before
// app_main has looked.
std::atomic<int> g_stderr_at_start{-1};

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A standard descriptor closed at start is opened on /dev/null, so that no
// file opened later (the log) takes its number and receives stray output.
void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (descriptor_open(fd)) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

std::mutex g_sink_mutex;
MessageBoxSink g_message_box = native_message_box;

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view s) { return trim(s); }

std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode(s, i);
    if (is_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::optional<fs::path> program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

GameTxt parse_game_txt(std::string_view text) {
  GameTxt game;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view raw = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    std::string_view line = trim(raw);
    if (line.empty()) continue;
    std::string_view keyword = line, rest;
    for (size_t i = 0; i < line.size();) {
      auto [c, n] = decode(line, i);
      if (is_space(c)) {
        keyword = line.substr(0, i);
        rest = line.substr(i + n);
        break;
      }
      i += n;
    }
    if (keyword == "run") {
      for (std::string_view word : split_space(rest)) game.run.emplace_back(word);
    } else if (keyword == "maps") {
      for (std::string_view word : split_space(rest)) game.maps.emplace_back(word);
    } else if (keyword == "log") {
      std::string_view path = trim(rest);
      if (!path.empty()) game.log = fs::path(std::string(path));
    } else if (keyword == "title") {
      game.title = std::string(trim(rest));
    }
  }
  return game;
}

std::optional<GameTxt> find_game_txt(const std::optional<fs::path>& folder) {
  if (!folder || folder->empty()) return std::nullopt;
  auto text = files::read_text(*folder / "game.txt", files::DESCRIPTION_LIMIT);
  if (!text) return std::nullopt;
  GameTxt game = parse_game_txt(*text);
  if (chdir(folder->c_str()) != 0) {
    log::write_stderr(fmt::format("{}: {}\n", path_excerpt(*folder), std::strerror(errno)));
  }
  {
    std::lock_guard lock(g_title_mutex);
    if (!g_game_title) g_game_title = game.title;
  }
  return game;
}

std::optional<std::string> game_title() {
  std::lock_guard lock(g_title_mutex);
  return g_game_title;
}

log::OwnedFile open_log_file(const GameTxt& game) {
  if (!game.log) return nullptr;
  fs::path parent = game.log->parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    fs::create_directories(parent, ignored);
  }
  // Close-on-exec: child processes never inherit the log.
  return log::OwnedFile(std::fopen(game.log->c_str(), "we"));
}

void init_logger(log::OwnedFile file) {
  log::Settings settings = log::settings_from_environment();
  if (file) set_panic_hook(panic_report);
  log::install(std::move(settings), std::move(file));
}

void panic_report(const PanicInfo& info) {
  std::string report = info.report();
  if (log::enabled(log::Level::Error, NATIVE_TARGET)) log::write(log::Level::Error, NATIVE_TARGET, report);
  show_message_box("The game has stopped.\n\n" + report);
}

bool console_attached() { return isatty(STDIN_FILENO) == 1 || isatty(STDOUT_FILENO) == 1 || isatty(STDERR_FILENO) == 1; }

bool stderr_valid() {
  int at_start = g_stderr_at_start.load();
  return at_start >= 0 ? at_start == 1 : descriptor_open(STDERR_FILENO);
}

void native_message_box(const std::string& caption, const std::string& text) {
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption.c_str(), text.c_str(), nullptr) == 0) return;
  // No display to show it on: the text must still reach someone.
  if (caption.empty()) {
    log::write_stderr(fmt::format("{}\n", text));
  } else {
    log::write_stderr(fmt::format("{}: {}\n", caption, text));
  }
}

MessageBoxSink set_message_box_sink(MessageBoxSink sink) {
  std::lock_guard lock(g_sink_mutex);
  std::swap(g_message_box, sink);
  return sink;
}

void show_message_box(std::string_view text) {
  std::string caption;
  if (std::optional<std::string> title = game_title()) {
    // The title is game.txt's, any length: the caption shows the start of it.
    caption = excerpt(*title);
  } else if (console_attached() || stderr_valid()) {
    return;
  } else {
    caption = "Tarnwick";
  }
  MessageBoxSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_message_box;
  }
  if (sink) sink(caption, std::string(text));
}

int app_main(std::vector<std::string> args, const std::optional<fs::path>& folder, const RunFn& run_fn,
             MessageBoxSink message_box) {
  // A closed pipe on standard output or error must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  g_stderr_at_start = descriptor_open(STDERR_FILENO) ? 1 : 0;
  fill_closed_standard_descriptors();
  set_message_box_sink(std::move(message_box));
  for (size_t i = 0; i < args.size(); ++i) {
    if (!valid_utf8(args[i])) {
      log::write_stderr(fmt::format("Error: argument {} is not valid UTF-8 text\n", i + 1));
      return 1;
    }
  }
  try {
    if (!args.empty() && args.front() == FETCH_MAPS) {
      return fetch::fetch_maps_command(std::vector<std::string>(args.begin() + 1, args.end()));
    }

    std::vector<std::string> run_args;
    std::vector<std::string> map_sites;
    log::OwnedFile log_file;
    if (std::optional<GameTxt> game = find_game_txt(folder)) {
      run_args = game->run;
      run_args.insert(run_args.end(), args.begin(), args.end());
      map_sites = game->maps;
      log_file = open_log_file(*game);
    } else if (args.empty() && !console_attached() && !stderr_valid()) {
      show_message_box(MISSING_FILES_TEXT);
      return 0;
    } else {
      run_args = args;
    }

    init_logger(std::move(log_file));
    RunResult result = run_fn(run_args, map_sites);
    if (result) return 0;
    log::error(TARGET, "{}", result.error());
    show_message_box(result.error());
    log::write_stderr(fmt::format("Error: {}\n", result.error()));
    return 1;
  } catch (...) {
    report_uncaught(std::current_exception(), SourceLocation::current());
    return FATAL_EXIT_CODE;
  }
}

}  // namespace tarnwick::viewer::desktop
