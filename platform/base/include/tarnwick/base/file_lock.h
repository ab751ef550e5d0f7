#pragma once
// An exclusive advisory lock (flock) on a file in a folder, held while its
// value lives: a second taker, in this process or any other, is refused at
// once, and the system lets the lock go with its process however that ends
// (a crash or SIGKILL leaves no stale lock behind). The file stays where it
// is when the lock is let go: were it removed, a taker that opened it just
// before and one that made it anew just after would both hold "the" lock.
// Child processes never inherit it.

#include <filesystem>
#include <string>
#include <utility>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/file_descriptor.h"

namespace tarnwick {

enum class LockRefusal {
  // Another holder has it.
  Busy,
  // The folder can't hold a lock: its file system keeps none (ENOLCK, as an
  // NFS mount without its lock service does), or the file can't be made or
  // opened there (no permission, a read-only file system).
  Unlockable,
  // Anything else, said by `text`: a folder standing at the name, a
  // missing folder, an I/O error.
  Failed,
};

struct LockFailure {
  LockRefusal refusal = LockRefusal::Failed;
  std::string text;  // the system's text
};

class FileLock {
 public:
  FileLock() = default;  // holds nothing

  bool held() const { return static_cast<bool>(fd_); }
  // Lets the lock go now: closing the only descriptor of the open file
  // lets its lock go.
  void release() { fd_.reset(); }

 private:
  friend Expected<FileLock, LockFailure> try_lock_file(const std::filesystem::path& path);
  explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

// What a failed open() or flock() of the lock file means, by its errno.
LockRefusal lock_refusal(int error_number);

// Takes the lock of the file at `path`, making it (mode 0644) when missing,
// in a folder that must exist; never waits. A file that can only be read is
// locked as it is. A link, a FIFO, a socket or a device at the name is no
// lock file: the name is removed, never what it leads to, and a file made in
// its place.
Expected<FileLock, LockFailure> try_lock_file(const std::filesystem::path& path);

}  // namespace tarnwick
