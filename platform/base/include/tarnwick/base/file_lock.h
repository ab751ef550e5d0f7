#pragma once
// A folder's exclusive advisory lock (flock), held while its value lives by
// one taker at a time, in this process or any other; the system lets it go
// with its process however that ends (a crash or SIGKILL leaves no stale
// lock behind), and child processes never inherit it.
//
// It is two locks, taken in this order: the lock of a file of the folder's,
// which every taker takes first, and the lock of the folder itself. The
// file stays where it is when the lock is let go (were it removed, a taker
// that opened it just before and one that made it anew just after would
// both hold "the" lock); but anyone may remove it meanwhile, and a taker
// that makes it anew then still meets the holder's lock on the folder,
// which no one can remove or replace while it holds files.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/file_descriptor.h"

namespace tarnwick {

enum class LockRefusal {
  // Another holder has it.
  Busy,
  // The folder can't hold a lock: its file system keeps none (ENOLCK, as an
  // NFS mount without its lock service does), or the file can't be made or
  // opened there and the folder itself can't be locked either.
  Unlockable,
  // Anything else, said by `text`: a folder standing at the file's name, a
  // missing folder, an I/O error.
  Failed,
};

struct LockFailure {
  LockRefusal refusal = LockRefusal::Failed;
  std::string text;            // the system's text
  int error = 0;               // the system's error number; 0 when no call failed
  std::filesystem::path path;  // what could not be locked: the lock file or the folder
};

// What a failed open() or flock() of a lock means, by its errno.
LockRefusal lock_refusal(int error_number);

// How a lock is taken on an open file or folder: 0 once held, else the
// system's error number (EWOULDBLOCK while another holds it).
using TakeLock = std::function<int(int fd, const std::filesystem::path& path)>;

// flock's exclusive lock, taken at once or not at all.
int take_lock_now(int fd, const std::filesystem::path& path);

struct FolderLock {
  FileDescriptor file;    // the lock file's lock, where its file system keeps file locks
  FileDescriptor folder;  // the folder's own, where it keeps folder locks

  bool held() const { return file || folder; }
  // Lets both go now: closing the only descriptor of an open file lets its
  // lock go.
  void release() {
    file.reset();
    folder.reset();
  }
};

// Takes the lock of `folder`, which must exist, with its lock file `name`
// (made, mode 0644, when missing), each by `take`. A lock file that can
// only be read is locked as it is; a link, a FIFO, a socket or a device at
// its name is no lock file: the name is removed, never what it leads to,
// and a file made in its place. The file's lock counts only while its name
// still leads to the file, as one removed or replaced meanwhile guards
// nothing: the file at the name is locked instead.
// Either lock may be missing where the file system keeps no locks of its
// kind or where no lock file can be made; Unlockable (with the folder's
// failure) when neither can be held, Busy when another holds either.
Expected<FolderLock, LockFailure> lock_folder(const std::filesystem::path& folder, std::string_view name,
                                              const TakeLock& take = take_lock_now);

}  // namespace tarnwick
