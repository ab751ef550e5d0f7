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
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::desktop {
namespace {

namespace fs = std::filesystem;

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

    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    std::string_view rest = line;
    const std::string_view keyword = text::next_word(rest).value_or(std::string_view());
    if (keyword == "run") {
      for (std::string_view word : text::split_words(rest)) game.run.emplace_back(word);
    } else if (keyword == "maps") {
      for (std::string_view word : text::split_words(rest)) game.maps.emplace_back(word);
    } else if (keyword == "log") {
      std::string_view path = text::trim(rest);
      if (!path.empty()) game.log = fs::path(std::string(path));
    } else if (keyword == "title") {
      game.title = std::string(text::trim(rest));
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
    if (!text::valid_utf8(args[i])) {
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
