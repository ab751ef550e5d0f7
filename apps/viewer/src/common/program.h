#pragma once
// What every part of the program shares: the log targets of its own
// messages, a run's result, and the error box that tells the player the game
// can't go on, captioned with the title game.txt gave.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::common {

inline constexpr std::string_view TARGET = "tarnwick_viewer::desktop";
inline constexpr std::string_view NATIVE_TARGET = "tarnwick_viewer::desktop::native";

// The run's result: an error is a one-line message.
using RunResult = Expected<void, std::string>;
// Shows a modal error box with this caption and text.
using MessageBoxSink = std::function<void(const std::string& caption, const std::string& text)>;

// Keeps the title game.txt gave as every box's caption; the first one kept
// stays.
void keep_game_title(std::string title);
// The title that game.txt gave (even an empty one); none without game.txt.
std::optional<std::string> game_title();

// Notes whether descriptor 2 is open (stderr_valid's answer from now on),
// then opens closed standard descriptors on /dev/null. app_main calls it
// first.
void settle_standard_descriptors();
// A terminal on standard input, output or error.
bool console_attached();
// Descriptor 2 is open (was open when app_main started: it then opens
// closed standard descriptors on /dev/null).
bool stderr_valid();

// SDL's modal error box without an owner window; when it can't be shown the
// text goes to standard error instead.
void native_message_box(const std::string& caption, const std::string& text);
// Where show_message_box shows its boxes; gives back the sink it replaced.
MessageBoxSink set_message_box_sink(MessageBoxSink sink);

// Tells the player that the game can't go on. With game.txt the box always
// shows, captioned with its title; without it only when neither a console
// nor a valid standard error is attached, captioned "Tarnwick". Control
// characters are shown escaped, the text's own line feeds kept. Any thread.
void show_message_box(std::string_view text);

// Notes that the player reads `text` where they look (the menus' page), so
// that the program's main, ending the run with it, boxes it no second time.
// Any thread.
void note_told(std::string text);
// Whether `text` was noted so.
bool told(std::string_view text);

// Tells the run's error as the program's end: at error level in the log, in
// the error box (show_message_box, unless noted as told already) and on
// standard error after "Error: ", each line of it cut to the log's longest,
// control characters escaped everywhere.
void tell_run_error(std::string_view error);

}  // namespace tarnwick::viewer::common
