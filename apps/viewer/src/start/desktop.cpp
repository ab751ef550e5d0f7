#include "desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "ends.h"
#include "fetch.h"
#include "files.h"
#include "options.h"
#include "run.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/file_descriptor.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::start {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::optional<fs::path> program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

GameTxt parse_game_txt(std::string_view text) {
  GameTxt game;
  text = text::without_bom(text);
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
  auto text = common::files::read_text(*folder / "game.txt", common::files::DESCRIPTION_LIMIT);
  if (!text) return std::nullopt;
  GameTxt game = parse_game_txt(*text);
  if (chdir(folder->c_str()) != 0) {
    log::write_stderr(fmt::format("{}: {}\n", path_excerpt(*folder), std::strerror(errno)));
  }
  common::keep_game_title(game.title);
  return game;
}

LogFile open_log_file(const GameTxt& game) {
  if (!game.log) return {};
  const fs::path& path = *game.log;
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    fs::create_directories(parent, ignored);
  }
  const auto refused = [&](std::string_view kind) {
    return LogFile{nullptr,
                   fmt::format("the log file that game.txt names, {}, is {}, not a file: the game logs to standard "
                               "error instead",
                               path_excerpt(path), kind),
                   true};
  };
  // Not emptied by the open: only the copy that takes the lock below may.
  // Appending, every write lands at the file's end, wherever another copy
  // (or an older build) left it, so none leaves a hole. Not waited on: a
  // FIFO with no reader fails at once (ENXIO) rather than holding the start
  // for ever. Close-on-exec: child processes never inherit the log, nor its
  // lock.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EISDIR) return refused("a folder");
    struct stat there {};
    if (errno == ENXIO && ::stat(path.c_str(), &there) == 0) {
      if (S_ISFIFO(there.st_mode)) return refused("a FIFO");
      if (S_ISSOCK(there.st_mode)) return refused("a socket");
    }
    return {};
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return {};
  // A FIFO with a reader opens, but the log would then be whatever reads
  // it, and each record would wait on that reader.
  if (S_ISDIR(opened.st_mode)) return refused("a folder");
  if (S_ISFIFO(opened.st_mode)) return refused("a FIFO");
  if (S_ISSOCK(opened.st_mode)) return refused("a socket");
  if (S_ISBLK(opened.st_mode)) return refused("a block device");

  LogFile log;
  // A device (such as /dev/null) is written as it is: it has nothing to
  // empty, and copies may share it.
  if (S_ISREG(opened.st_mode)) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // This copy's log from now on: each start writes a fresh one.
      (void)::ftruncate(fd.get(), 0);
    } else if (errno == EWOULDBLOCK) {
      return LogFile{nullptr,
                     fmt::format("{} is the log of another copy of the game that is running: this run logs to "
                                 "standard error instead",
                                 path_excerpt(path)),
                     false};
    } else {
      // Whether another copy writes there can't be known: what is there
      // is kept, and this run's records follow it.
      const std::string why = std::strerror(errno);
      log.said = fmt::format("{} can't be locked ({}), so another copy of the game may be writing it: this run's "
                             "records follow those already there",
                             path_excerpt(path), why);
    }
  }
  // Writes wait as they do on any log; only the open was not to.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  log.file.reset(::fdopen(fd.get(), "a"));
  if (!log.file) return {};
  (void)fd.release();
  return log;
}

void init_logger(log::OwnedFile file) {
  log::Settings settings = log::settings_from_environment();
  if (file) set_panic_hook(panic_report);
  log::install(std::move(settings), std::move(file));
}

void panic_report(const PanicInfo& info) {
  std::string report = info.report();
  if (log::enabled(log::Level::Error, common::NATIVE_TARGET)) log::write(log::Level::Error, common::NATIVE_TARGET, report);
  common::show_message_box("The game has stopped.\n\n" + report);
}

int app_main(std::vector<std::string> args, const std::optional<fs::path>& folder, const RunFn& run_fn,
             common::MessageBoxSink message_box) {
  // A closed pipe on standard output or error must not end the program,
  // nor a write past the file-size limit (a shell's ulimit -f): that write
  // fails with EFBIG and is told as any failed write is.
  for (const int signal : IGNORED_SIGNALS) std::signal(signal, SIG_IGN);
  common::settle_standard_descriptors();
  common::set_message_box_sink(std::move(message_box));
  for (size_t i = 0; i < args.size(); ++i) {
    if (!text::valid_utf8(args[i])) {
      log::write_stderr(fmt::format("Error: argument {} is not valid UTF-8 text\n", i + 1));
      return 1;
    }
  }
  try {
    if (!args.empty() && args.front() == options::FETCH_MAPS) {
      return maps::fetch::fetch_maps_command(std::vector<std::string>(args.begin() + 1, args.end()));
    }

    std::vector<std::string> run_args;
    std::vector<std::string> map_sites;
    const std::optional<GameTxt> game = find_game_txt(folder);
    if (game) {
      run_args = game->run;
      run_args.insert(run_args.end(), args.begin(), args.end());
      map_sites = game->maps;
    } else if (args.empty() && !common::console_attached() && !common::stderr_valid()) {
      common::show_message_box(MISSING_FILES_TEXT);
      return 0;
    } else {
      run_args = args;
    }

    // Before the log is opened: a copy kept out by another that plays from
    // the same folder writes nothing over that one's files, and says why on
    // standard error and in its box.
    auto save_lock = lock_save_folder(run_args);
    LogFile log_file = game && save_lock ? open_log_file(*game) : LogFile{};
    const int log_fd = log_file.file ? fileno(log_file.file.get()) : STDERR_FILENO;
    init_logger(std::move(log_file.file));
    watch_ends(log_fd);
    if (log_file.said) {
      log::record(log_file.refused ? log::Level::Warn : log::Level::Info, common::NATIVE_TARGET, "{}", *log_file.said);
      if (log_file.refused) common::show_message_box(*log_file.said);
    }
    common::RunResult result;
    if (!save_lock) {
      result = unexpected(save_lock.error());
    } else {
      if (save_lock->unlocked) log::warn(common::NATIVE_TARGET, "{}", *save_lock->unlocked);
      result = run_fn(run_args, map_sites, std::move(save_lock->lock));
    }
    own_end();
    if (result) return 0;
    common::tell_run_error(result.error());
    return 1;
  } catch (...) {
    report_uncaught(std::current_exception(), SourceLocation::current());
    own_end();
    return FATAL_EXIT_CODE;
  }
}

}  // namespace tarnwick::viewer::start
