#include "tarnwick/base/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick {

namespace {

std::string system_text(int error) { return std::strerror(error); }

template <class Buffer>
Expected<Buffer, std::string> read_all(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = open_regular_file(path);
  if (!file) return unexpected(std::move(file.error()));
  if (file->size() > limit) return unexpected(too_large(file->size(), limit));
  using Unit = typename Buffer::value_type;
  Buffer bytes(static_cast<std::size_t>(file->size()), Unit{});
  std::size_t filled = 0;
  auto read_some = [&](Unit* into, std::size_t room) -> Expected<std::size_t, std::string> {
    while (true) {
      const ssize_t n = ::read(file->fd(), into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return unexpected(system_text(errno));
    }
  };
  while (filled < bytes.size()) {
    auto n = read_some(bytes.data() + filled, bytes.size() - filled);
    if (!n) return unexpected(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  // A file that grew since it was measured (or one that reports no size)
  // is read on in chunks, until one byte past the limit shows it too large.
  Unit chunk[1 << 16];
  while (filled <= limit) {
    auto n = read_some(chunk, sizeof chunk);
    if (!n) return unexpected(std::move(n.error()));
    if (*n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + *n);
    filled += *n;
  }
  if (filled > limit) return unexpected(too_large(filled, limit));
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path, Links links) {
  // Without O_NONBLOCK a FIFO with no writer would hold the open for ever.
  RegularFile file;
  const int no_links = links == Links::Refused ? O_NOFOLLOW : 0;
  while (true) {
    file.fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_links));
    if (file.fd_ || errno != EINTR) break;
  }
  // O_NOFOLLOW's refusal of a link reads as a loop of links.
  if (!file.fd_ && no_links != 0 && errno == ELOOP) return unexpected(std::string(NOT_A_REGULAR_FILE));
  if (!file.fd_) return unexpected(system_text(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return unexpected(system_text(errno));
  if (!S_ISREG(info.st_mode)) return unexpected(std::string(NOT_A_REGULAR_FILE));
  // Reads of a regular file never wait anyway; clearing the flag keeps
  // the descriptor ordinary for whoever takes it.
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  return file;
}

std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("too large: {} bytes, the most is {}", size, limit);
}

Expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_all<std::vector<std::uint8_t>>(path, limit);
}

Expected<std::vector<std::byte>, std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit) {
  return read_all<std::vector<std::byte>>(path, limit);
}

Expected<std::string, std::string> read_file_string(const std::filesystem::path& path, std::uint64_t limit) {
  return read_all<std::string>(path, limit);
}

}  // namespace tarnwick
