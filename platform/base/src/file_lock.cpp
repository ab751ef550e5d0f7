#include "tarnwick/base/file_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tarnwick/base/own_file.h"

namespace tarnwick {

namespace {

// Another process taking the name from the locked file wins at most this
// many times.
constexpr int TRIES = 16;

LockFailure failure(int error_number) { return {lock_refusal(error_number), std::strerror(error_number)}; }

}  // namespace

LockRefusal lock_refusal(int error_number) {
  switch (error_number) {
    case EWOULDBLOCK:
      return LockRefusal::Busy;
    case ENOLCK:
    case EOPNOTSUPP:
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

Expected<FileLock, LockFailure> try_lock_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    auto own = open_own_file(path, false, OwnAccess::ReadWillDo);
    if (!own) return unexpected(failure(own.error()));
    int locked = 0;
    do {
      locked = ::flock(own->fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return unexpected(failure(errno));
    // The name may have been taken from the file between its open and its
    // lock: a lock on a file no longer there guards nothing.
    if (auto named = names_file(path, own->fd.get()); named && *named) return FileLock(std::move(own->fd));
  }
  return unexpected(LockFailure{LockRefusal::Failed, "the file at the name kept being replaced"});
}

}  // namespace tarnwick
