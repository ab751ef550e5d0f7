#include "fetch_lock.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "fetch_parts.h"
#include "fetch_stop.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

LockCall lock_call = ::flock;

namespace {

using Clock = std::chrono::steady_clock;

// The wait for another download, said once whichever lock it holds, and
// bounded as a whole.
class Wait {
 public:
  Wait(const fs::path& folder, FetchReporter& reporter, std::optional<std::chrono::milliseconds> limit)
      : folder_(folder), reporter_(reporter) {
    if (limit) until_ = Clock::now() + *limit;
  }

  // Takes the lock on `fd`, waiting for another download's: 0 once held,
  // else the error number (EWOULDBLOCK when the wait ran out).
  int take(int fd) {
    const int error = attempt(fd, LOCK_EX | LOCK_NB);
    if (error != EWOULDBLOCK) return error;
    if (!said_) {
      reporter_.say(
          fmt::format("Another download into {} is under way: waiting for it to end...", path_excerpt(folder_)));
      said_ = true;
    }
    // Where a stop may be asked, the wait looks for it between tries.
    return until_ || stop_descriptor() >= 0 ? until_free(fd) : attempt(fd, LOCK_EX);
  }

 private:
  static int attempt(int fd, int how) {
    while (lock_call(fd, how) != 0) {
      // A stop asked while the lock is awaited ends the wait.
      if (errno != EINTR || stop_asked()) return errno;
    }
    return 0;
  }
  int until_free(int fd) {
    while (true) {
      const int error = attempt(fd, LOCK_EX | LOCK_NB);
      if (error != EWOULDBLOCK || (until_ && Clock::now() >= *until_)) return error;
      if (stop_asked()) return EINTR;
      pause_unless_stopped(std::chrono::milliseconds(200));
    }
  }

  const fs::path& folder_;
  FetchReporter& reporter_;
  std::optional<Clock::time_point> until_;
  bool said_ = false;
};

}  // namespace

Expected<FolderLock, std::string> lock_folder(const fs::path& folder, FetchReporter& reporter,
                                              std::optional<std::chrono::milliseconds> wait) {
  Wait waiting(folder, reporter, wait);
  auto held = tarnwick::lock_folder(folder, LOCK_FILE, [&](int fd, const fs::path&) { return waiting.take(fd); });
  if (held) return std::move(*held);
  const LockFailure& failure = held.error();
  switch (failure.refusal) {
    case LockRefusal::Busy:
      return unexpected(fmt::format("Another download into {} is still under way: try again once it has ended.",
                                    path_excerpt(folder)));
    case LockRefusal::Unlockable:
      reporter.say(fmt::format("{} can't be locked ({}), so a download into it at the same time as this one would not "
                               "wait for it: going on without a lock.",
                               path_excerpt(folder), failure.text));
      return FolderLock();
    case LockRefusal::Failed:
      break;
  }
  if (failure.error == 0) return unexpected(fmt::format("{}: {}", path_excerpt(failure.path), failure.text));
  return unexpected(open_failure_text(failure.path, "lock", failure.error));
}

}  // namespace tarnwick::viewer::maps::fetch
