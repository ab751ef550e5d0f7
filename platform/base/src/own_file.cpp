/*
 * Opens a regular file for a caller who owns the name, creating it when the name is free, and
 * tells whether an open descriptor still is the file at a path. open_own_file() looks, opens, then
 * checks what it opened, and starts again when the name changed in between.
 */
#include "tarnwick/base/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick {

Expected<OwnFile, int> open_own_file(const std::filesystem::path& path, bool one_name, OwnAccess access) {
  constexpr int TRIES = 16;  // another process racing for the name
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return unexpected(EISDIR);
      if (!S_ISREG(st.st_mode) || (one_name && st.st_nlink != 1)) {
        // Removes only the name: a link's target or a file's other hard links stay, and the next
        // round can create a fresh file.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(errno);
        continue;
      }
      // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO put at the name since
      // the look above is neither followed nor waited on.
      constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      FileDescriptor fd(::open(path.c_str(), O_RDWR | FLAGS));
      if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS) && access == OwnAccess::ReadWillDo) {
        fd.reset(::open(path.c_str(), O_RDONLY | FLAGS));
      }
      if (!fd) {
        // The name changed since lstat(), or a signal interrupted the open: look again.
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EINTR) continue;
        return unexpected(errno);
      }
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0) return unexpected(errno);
      if (!S_ISREG(opened.st_mode) || (one_name && opened.st_nlink != 1)) continue;  // swapped since: look again
      // True marks a file that was already there, false one created here.
      return OwnFile{std::move(fd), true};
    }
    if (errno != ENOENT) return unexpected(errno);
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd) return OwnFile{std::move(fd), false};
    if (errno != EEXIST && errno != EINTR) return unexpected(errno);
  }
  return unexpected(EEXIST);
}

Expected<bool, int> names_file(const std::filesystem::path& path, int fd) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0) return unexpected(errno);
  if (::lstat(path.c_str(), &named) != 0) return unexpected(errno);
  // Inode numbers are unique only within one device.
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace tarnwick
