/*
 * Replaces a file so that a reader finds either the old content or the new one whole.
 * stage_replace() writes the bytes to a temporary file in the same folder, and the StagedReplace
 * it returns owns that file: finish() renames it over the path, while destroying the object
 * unfinished unlinks it. replace_file() does both steps in one call. The temporary's name carries
 * its writer's process number, by which remove_leftovers() later finds the files of writers that
 * are gone.
 */
#include "tarnwick/base/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
// A name taken at each of these tries is someone else's file: give up.
constexpr std::uint32_t NAME_TRIES = 64;

std::string system_text(int error) { return std::strerror(error); }

// from_chars stops at the first character that doesn't fit, so `end` is checked as well: `12a`
// would otherwise pass as 12. A number too large for Int sets `failed`.
template <class Int>
std::optional<Int> whole_number(std::string_view digits) {
  Int value = 0;
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || failed != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Writes all of `bytes`; false with errno set on failure.
bool write_all(int fd, std::span<const std::byte> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write() may take only a part of the bytes; the next round goes on after them.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// For `a.txt`, process 42 and try 0 this gives `.a.txt.42.0.tmp`. temporary_of() reads this form
// back, so the two must change together.
std::string temporary_name(std::string_view file_name, ::pid_t pid, std::uint32_t n) {
  return fmt::format(".{}.{}.{}{}", file_name, static_cast<long>(pid), n, TEMPORARY_SUFFIX);
}

// Uses the largest process number and the last try, 63, so no name made for this file is longer.
std::size_t longest_temporary_name(std::string_view file_name) {
  return temporary_name(file_name, std::numeric_limits<::pid_t>::max(), NAME_TRIES - 1).size();
}

// Works from the right, since the file name may hold dots itself: `.a.txt.42.0.tmp` loses its
// suffix, the last dot then sets off 0, the one before it 42, and `a.txt` remains.
std::optional<TemporaryOf> temporary_of(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(TEMPORARY_SUFFIX)) return std::nullopt;
  name.remove_suffix(TEMPORARY_SUFFIX.size());
  const std::size_t count_dot = name.rfind('.');
  // Refusing 0 also keeps `count_dot - 1` below from wrapping round.
  if (count_dot == std::string_view::npos || count_dot == 0) return std::nullopt;
  const std::size_t pid_dot = name.rfind('.', count_dot - 1);
  // The leading dot is at 0, so a dot at 1 would leave an empty file name, as in `..42.0.tmp`.
  if (pid_dot == std::string_view::npos || pid_dot <= 1) return std::nullopt;
  const auto pid = whole_number<long>(name.substr(pid_dot + 1, count_dot - pid_dot - 1));
  if (!pid || *pid <= 0 || !whole_number<std::uint32_t>(name.substr(count_dot + 1))) return std::nullopt;
  return TemporaryOf{static_cast<::pid_t>(*pid), name.substr(1, pid_dot - 1)};
}

Expected<StagedReplace, std::string> stage_replace(const fs::path& path,
                                                   std::span<const std::span<const std::byte>> parts,
                                                   Durability durability) {
  // The temporary goes beside the target because rename() can't cross file systems.
  const fs::path folder = path.parent_path();
  const std::string name = path.filename().native();
  fs::path temporary;
  int fd = -1;
  for (std::uint32_t n = 0; fd < 0 && n < NAME_TRIES; ++n) {
    temporary = folder / temporary_name(name, ::getpid(), n);
    // O_EXCL: whatever is already at the name (another thread's write, or
    // a file, link or FIFO put there) is left alone and the next one tried.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return unexpected(system_text(errno));
  }
  if (fd < 0) return unexpected(system_text(EEXIST));
  // The code is passed in, so it is read before close() and unlink() can overwrite errno.
  const auto fail = [&](int code) -> Expected<StagedReplace, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return unexpected(system_text(code));
  };
  for (const std::span<const std::byte> part : parts) {
    if (!write_all(fd, part)) return fail(errno);
  }
  // The content must be on disk before finish() renames it, or a power cut could leave the new
  // name on an incomplete file.
  if (durability == Durability::Synced && ::fsync(fd) != 0) return fail(errno);
  // close() can be the first to report a failed write, as on NFS. With `fd` at -1, fail() doesn't
  // close the number again, which another thread may hold by then.
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  return StagedReplace(path, std::move(temporary), durability);
}

Expected<StagedReplace, std::string> stage_replace(const fs::path& path, std::string_view text,
                                                   Durability durability) {
  const std::span<const std::byte> parts[] = {std::as_bytes(std::span(text.data(), text.size()))};
  return stage_replace(path, parts, durability);
}

// A moved-from path has an unspecified value, so `other` is emptied explicitly; otherwise its
// destructor could unlink the file this object now owns.
StagedReplace::StagedReplace(StagedReplace&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})), durability_(other.durability_) {}

StagedReplace& StagedReplace::operator=(StagedReplace&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    durability_ = other.durability_;
  }
  return *this;
}

StagedReplace::~StagedReplace() { drop(); }

// An empty `temporary_` means that nothing is owned: finished, dropped or moved from.
void StagedReplace::drop() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

// Works once: a further call, also after a failed rename, reports ENOENT.
Expected<void, std::string> StagedReplace::finish() {
  if (temporary_.empty()) return unexpected(system_text(ENOENT));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    // Saved first, as the unlink() in drop() can change errno.
    const int error = errno;
    drop();
    return unexpected(system_text(error));
  }
  temporary_.clear();
  if (durability_ == Durability::Synced) {
    // A folder that can't be synced still holds a whole file, old or new.
    const fs::path folder = path_.parent_path();
    // A bare file name has an empty parent path, which open() would refuse.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

Expected<void, std::string> replace_file(const fs::path& path, std::span<const std::span<const std::byte>> parts,
                                         Durability durability) {
  auto staged = stage_replace(path, parts, durability);
  if (!staged) return unexpected(std::move(staged.error()));
  return staged->finish();
}

Expected<void, std::string> replace_file(const fs::path& path, std::span<const std::byte> bytes,
                                         Durability durability) {
  const std::span<const std::byte> parts[] = {bytes};
  return replace_file(path, parts, durability);
}

Expected<void, std::string> replace_file(const fs::path& path, std::string_view text, Durability durability) {
  return replace_file(path, std::as_bytes(std::span(text.data(), text.size())), durability);
}

// Returns how many files it deleted; a folder that can't be read gives 0, and an error midway ends
// the walk. Without `file_name` the temporaries of all files count. Signal 0 only asks whether the
// writer exists, and nothing but ESRCH lets the deletion go on: EPERM means a running process of
// another user.
std::size_t remove_leftovers(const fs::path& folder, std::optional<std::string_view> file_name) {
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().native();
    const std::optional<TemporaryOf> temporary = temporary_of(name);
    if (!temporary || (file_name && temporary->file_name != *file_name)) continue;
    // A writer still running may yet rename it (a reused process number
    // only leaves the file to a later start).
    if (temporary->writer == ::getpid() || ::kill(temporary->writer, 0) == 0 || errno != ESRCH) continue;
    // Only what a write makes: a link or a folder under such a name is
    // someone else's.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarnwick
