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

Expected<Fd, std::string> lock_folder(const fs::path& folder, FetchReporter& reporter,
                                      std::optional<std::chrono::milliseconds> wait) {
  const fs::path path = folder / LOCK_FILE;
  Fd fd;
  constexpr int TRIES = 16;  // another process racing for the name
  for (int attempt = 0; attempt < TRIES && !fd; ++attempt) {
    // A link, a FIFO or a device at the name is not this program's lock:
    // the name is removed, never what it leads to. A regular file there is
    // never removed, as another download may hold its lock.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        return unexpected(fmt::format("{}: a folder stands where the download keeps its lock: move it away",
                                      path_excerpt(path)));
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(file_error(path, errno));
      continue;
    }
    // O_NONBLOCK: a FIFO put at the name since the look above can't hold the open.
    fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd && errno != ELOOP && errno != ENXIO) {
      // Where nothing can be written, no download can write either.
      if (errno == EACCES || errno == EROFS || errno == EPERM) return Fd();
      return unexpected(file_error(path, errno));
    }
    struct stat opened {};
    if (fd && (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) fd.reset();
  }
  if (!fd) return unexpected(file_error(path, EEXIST));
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
