#include "fetch_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

Expected<FileDescriptor, std::string> lock_folder(const fs::path& folder, FetchReporter& reporter,
                                                  std::optional<std::chrono::milliseconds> wait) {
  const fs::path path = folder / LOCK_FILE;
  // A regular file at the name is never removed, as another download may
  // hold its lock.
  auto opened = open_own_file(path, "lock", false);
  if (!opened) {
    // Where nothing can be written, no download can write either.
    const int error = opened.error().error;
    if (error == EACCES || error == EROFS || error == EPERM) return FileDescriptor();
    return unexpected(std::move(opened.error().text));
  }
  FileDescriptor fd = std::move(opened->fd);
  const auto take = [&](int how) {
    while (::flock(fd.get(), how) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  };
  if (take(LOCK_EX | LOCK_NB)) return fd;
  if (errno != EWOULDBLOCK) return unexpected(file_error(path, errno));
  reporter.say(fmt::format("Another download into {} is under way: waiting for it to end...", path_excerpt(folder)));
  if (!wait) {
    if (take(LOCK_EX)) return fd;
    return unexpected(file_error(path, errno));
  }
  const auto until = std::chrono::steady_clock::now() + *wait;
  while (true) {
    if (take(LOCK_EX | LOCK_NB)) return fd;
    if (errno != EWOULDBLOCK) return unexpected(file_error(path, errno));
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return unexpected(
      fmt::format("Another download into {} is still under way: try again once it has ended.", path_excerpt(folder)));
}

}  // namespace tarnwick::viewer::maps::fetch
