#pragma once
// The program's start: the game folder found through game.txt beside the
// program, the log, the error box, and the run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile.h"
#include "program.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"

namespace tarnwick::viewer::start {

// Shown when the program is opened without game.txt and without a console.
inline constexpr std::string_view MISSING_FILES_TEXT =
    "This is a game's program, and the game's other files are not beside it.\n\n"
    "Unzip the whole download first (right-click the zip, Extract All), then open the program in "
    "the folder that makes.";

// The content of game.txt.
struct GameTxt {
  std::string title;                         // the caption of every message box
  std::vector<std::string> run;              // words in front of the command line
  std::vector<std::string> maps;             // the map sites, in the order given
  std::optional<std::filesystem::path> log;  // the log file
  bool operator==(const GameTxt&) const = default;
};

// The run, given the save folder's lock that the start took (nothing held
// for a run that never saves), which it holds from then on.
using RunFn = std::function<common::RunResult(const std::vector<std::string>& args,
                                      const std::vector<std::string>& map_sites,
                                      gameplay::profile::SaveFolder save_folder)>;

// The folder of the running program's file; none when it can't be had.
std::optional<std::filesystem::path> program_folder();

// Reads game.txt's lines (the text is valid UTF-8): "run" and "maps" words
// append, a later "log" with a path or "title" replaces, other lines are
// skipped.
GameTxt parse_game_txt(std::string_view text);

// Reads game.txt in the program's folder, makes that folder the working
// folder and fills the game's title. None when the file is missing,
// unreadable or not UTF-8; then nothing else happens.
std::optional<GameTxt> find_game_txt(const std::optional<std::filesystem::path>& folder = program_folder());

// What opening game.txt's log gave: the file the records go to, or none
// (they then go to standard error), and what the start says of it once the
// logger is installed.
struct LogFile {
  log::OwnedFile file;
  // Why the records don't begin a fresh log file there, when the player
  // can't tell otherwise; none when they do, or when nothing is said.
  std::optional<std::string> said;
  // No log can be kept at the path (a folder, a FIFO): said as a warning
  // and in the error box.
  bool refused = false;
};

// Creates the log file's folders and creates the log file, or opens it
// without waiting on what stands there. A regular file is this copy's log
// only when it takes the file's lock, which it keeps for the rest of the
// process; it then empties it. One that another running copy holds is left
// alone, and the records go to standard error. Every write goes to the
// file's end (O_APPEND), so no copy's write leaves a hole. A device (such as
// /dev/null) is written as it is; a folder, a FIFO, a socket or a block
// device is refused. Other failures to open say nothing.
LogFile open_log_file(const GameTxt& game);

// Installs the process's logger, writing to the file or to standard error,
// and with a file the panic hook panic_report.
void init_logger(log::OwnedFile file);

// The panic hook: an error record of the panic report, then the error box.
void panic_report(const PanicInfo& info);

// What the program does once its folder, the save folder's lock
// (lock_save_folder, handed to the run), its log and logger are set up.
common::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& map_sites,
                      gameplay::profile::SaveFolder save_folder);

// The program's whole life from its arguments (without the program's name)
// to its exit code: 0, 1 when the run failed, 101 after a fatal error, or the
// map download's code for "--fetch-maps". Tests give their own folder, run
// and box sink.
int app_main(std::vector<std::string> args,
             const std::optional<std::filesystem::path>& folder = program_folder(),
             const RunFn& run_fn = start::run, common::MessageBoxSink message_box = common::native_message_box);

}  // namespace tarnwick::viewer::start
