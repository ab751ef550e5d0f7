#include "tarnwick/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick {

namespace {

// Another process racing for the name (putting a link or a FIFO there, say)
// wins at most this many times.
constexpr int TRIES = 16;

LockFailure failure(int error_number) { return {lock_refusal(error_number), std::strerror(error_number)}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the only descriptor of the open file lets its lock go.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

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
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
      if (S_ISDIR(named.st_mode)) return unexpected(LockFailure{LockRefusal::Failed, std::strerror(EISDIR)});
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(failure(errno));
      continue;
    }
    // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO put at the name since the
    // look above is neither followed nor waited on.
    constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | FLAGS, 0644);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      const int refused = errno;
      fd = ::open(path.c_str(), O_RDONLY | FLAGS);
      if (fd < 0 && errno == ENOENT) errno = refused;
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO || errno == EINTR) continue;
      return unexpected(failure(errno));
    }
    FileLock lock(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return unexpected(failure(errno));
    // The name may have been taken from the file between its open and its
    // lock: a lock on a file no longer there guards nothing.
    if (::lstat(path.c_str(), &named) == 0 && same_file(named, opened)) return lock;
  }
  return unexpected(LockFailure{LockRefusal::Failed, "the file at the name kept being replaced"});
}

}  // namespace tarnwick
