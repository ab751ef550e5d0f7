#include "tarnwick/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tarnwick/base/own_file.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Others taking the name from the locked file win at most this many times.
constexpr int TRIES = 16;

LockFailure failure(int error_number, const fs::path& path) {
  return {lock_refusal(error_number), std::strerror(error_number), error_number, path};
}

// One of the two locks, or, where it can't be had, why not.
struct Step {
  FileDescriptor fd;
  int none = 0;
};

Expected<Step, LockFailure> taken(FileDescriptor fd, const fs::path& path, const TakeLock& take) {
  const int error = take(fd.get(), path);
  if (error == 0) return Step{std::move(fd)};
  if (lock_refusal(error) == LockRefusal::Unlockable) return Step{FileDescriptor(), error};
  return unexpected(failure(error, path));
}

Expected<Step, LockFailure> lock_file(const fs::path& path, const TakeLock& take) {
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    auto own = open_own_file(path, false, OwnAccess::ReadWillDo);
    if (!own) {
      // Where no lock file can be made, the folder's own lock still holds.
      if (lock_refusal(own.error()) == LockRefusal::Unlockable) return Step{FileDescriptor(), own.error()};
      return unexpected(failure(own.error(), path));
    }
    auto step = taken(std::move(own->fd), path, take);
    if (!step || !step->fd) return step;
    // The name may have been taken from the file between its open and its
    // lock: a lock on a file no longer there guards nothing.
    if (auto named = names_file(path, step->fd.get()); named && *named) return step;
  }
  return unexpected(LockFailure{LockRefusal::Failed, "removed or replaced each time it was locked", 0, path});
}

Expected<Step, LockFailure> lock_itself(const fs::path& folder, const TakeLock& take) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that can't be read still keeps its lock file's lock.
  if (!fd) return Step{FileDescriptor(), errno};
  return taken(std::move(fd), folder, take);
}

}  // namespace

LockRefusal lock_refusal(int error_number) {
  switch (error_number) {
    case EWOULDBLOCK:
      return LockRefusal::Busy;
    case ENOLCK:
    case EOPNOTSUPP:
    case EINVAL:
    // NFS takes an flock as a lock of the file's bytes, which needs the file
    // open for writing: one that can only be read can't be locked there.
    case EBADF:
    case EACCES:
    case EPERM:
    case EROFS:
      return LockRefusal::Unlockable;
    default:
      return LockRefusal::Failed;
  }
}

int take_lock_now(int fd, const fs::path&) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Expected<FolderLock, LockFailure> lock_folder(const fs::path& folder, std::string_view name, const TakeLock& take) {
  // Always in this order, so that two takers that wait never each hold one.
  auto file = lock_file(folder / name, take);
  if (!file) return unexpected(std::move(file.error()));
  auto itself = lock_itself(folder, take);
  if (!itself) return unexpected(std::move(itself.error()));
  if (!file->fd && !itself->fd) {
    return unexpected(LockFailure{LockRefusal::Unlockable, std::strerror(itself->none), itself->none, folder});
  }
  return FolderLock{std::move(file->fd), std::move(itself->fd)};
}

}  // namespace tarnwick
