#include "fetch_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

LockCall lock_call = ::flock;

namespace {

using Clock = std::chrono::steady_clock;

// The errors of a file system that keeps no locks of the kind asked for: a
// network folder without its lock service, or one that locks only files
// open for writing.
bool takes_no_locks(int error) { return error == ENOLCK || error == EBADF || error == EINVAL || error == EOPNOTSUPP; }

// A lock taken, or the error of a file system that takes none.
struct Held {
  FileDescriptor fd;
  int none = 0;  // why no lock is held
};

// The wait for another download, said once whichever lock it holds, and
// bounded as a whole.
class Wait {
 public:
  Wait(const fs::path& folder, FetchReporter& reporter, std::optional<std::chrono::milliseconds> limit)
      : folder_(folder), reporter_(reporter) {
    if (limit) until_ = Clock::now() + *limit;
  }

  // Takes the lock on `fd` (named `path`), waiting for another download's.
  Expected<Held, std::string> take(FileDescriptor fd, const fs::path& path) {
    int error = attempt(fd.get(), LOCK_EX | LOCK_NB);
    if (error == EWOULDBLOCK) {
      if (!said_) {
        reporter_.say(fmt::format("Another download into {} is under way: waiting for it to end...",
                                  path_excerpt(folder_)));
        said_ = true;
      }
      error = until_ ? until_free(fd.get()) : attempt(fd.get(), LOCK_EX);
    }
    if (error == 0) return Held{std::move(fd)};
    if (takes_no_locks(error)) return Held{FileDescriptor(), error};
    if (error == EWOULDBLOCK) {
      return unexpected(fmt::format("Another download into {} is still under way: try again once it has ended.",
                                    path_excerpt(folder_)));
    }
    return unexpected(file_error(path, error));
  }

 private:
  static int attempt(int fd, int how) {
    while (lock_call(fd, how) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int until_free(int fd) {
    while (true) {
      const int error = attempt(fd, LOCK_EX | LOCK_NB);
      if (error != EWOULDBLOCK || Clock::now() >= *until_) return error;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  const fs::path& folder_;
  FetchReporter& reporter_;
  std::optional<Clock::time_point> until_;
  bool said_ = false;
};

// The lock file's lock. Held only while the name still leads to the locked
// file: a file removed or replaced meanwhile guards nothing, as the next
// download would lock what stands at the name now.
Expected<Held, std::string> lock_file(const fs::path& path, Wait& wait) {
  constexpr int TRIES = 16;  // others removing the file as fast as it is locked
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    // A regular file at the name is never removed, as another download may hold its lock.
    auto opened = open_download_file(path, "lock", false, OwnAccess::ReadWillDo);
    if (!opened) {
      // Where no lock file can be made, no download can write either; the folder's own lock still holds.
      const int error = opened.error().error;
      if (error == EACCES || error == EROFS || error == EPERM) return Held{FileDescriptor(), error};
      return unexpected(std::move(opened.error().text));
    }
    auto held = wait.take(std::move(opened->fd), path);
    if (!held || !held->fd) return held;
    if (still_named(held->fd.get(), path)) return held;
  }
  return unexpected(fmt::format("{}: removed or replaced each time it was locked", path_excerpt(path)));
}

// The folder's own lock.
Expected<Held, std::string> lock_itself(const fs::path& folder, Wait& wait) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Held{FileDescriptor(), errno};
  return wait.take(std::move(fd), folder);
}

}  // namespace

Expected<FolderLock, std::string> lock_folder(const fs::path& folder, FetchReporter& reporter,
                                              std::optional<std::chrono::milliseconds> wait) {
  Wait waiting(folder, reporter, wait);
  // Always in this order, so that two downloads never each hold one.
  auto file = lock_file(folder / LOCK_FILE, waiting);
  if (!file) return unexpected(std::move(file.error()));
  auto itself = lock_itself(folder, waiting);
  if (!itself) return unexpected(std::move(itself.error()));
  if (!file->fd && !itself->fd) {
    reporter.say(fmt::format("{} can't be locked ({}), so a download into it at the same time as this one would not "
                             "wait for it: going on without a lock.",
                             path_excerpt(folder), system_text(itself->none)));
  }
  return FolderLock{std::move(file->fd), std::move(itself->fd)};
}

}  // namespace tarnwick::viewer::maps::fetch
