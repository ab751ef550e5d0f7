#include "program.h"

#include <SDL.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::common {
namespace {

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
std::vector<std::string> g_told;  // under g_sink_mutex

}  // namespace

void keep_game_title(std::string title) {
  std::lock_guard lock(g_title_mutex);
  if (!g_game_title) g_game_title = std::move(title);
}

std::optional<std::string> game_title() {
  std::lock_guard lock(g_title_mutex);
  return g_game_title;
}

void settle_standard_descriptors() {
  g_stderr_at_start = descriptor_open(STDERR_FILENO) ? 1 : 0;
  fill_closed_standard_descriptors();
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
  // Input the text quotes is escaped already; whatever came in whole (an
  // exception's text) can't drive a terminal that shows the box's words.
  if (sink) sink(caption, text::escape_controls_by_line(text));
}

void note_told(std::string text) {
  std::lock_guard lock(g_sink_mutex);
  g_told.push_back(std::move(text));
}

bool told(std::string_view text) {
  std::lock_guard lock(g_sink_mutex);
  return std::find(g_told.begin(), g_told.end(), text) != g_told.end();
}

void tell_run_error(std::string_view error) {
  // Whatever input the error quotes, none of its lines runs on.
  constexpr std::string_view SAID = "Error: ";
  const std::string bounded = bound_lines(text::escape_controls_by_line(error), LINE_BYTES - SAID.size());
  log::error(TARGET, "{}", bounded);
  // Words the player already reads where they look are not boxed again.
  if (!told(error)) show_message_box(bounded);
  log::write_stderr(fmt::format("{}{}\n", SAID, bounded));
}

}  // namespace tarnwick::viewer::common
