#pragma once
// Reading a whole file that a path names. Paths come from outside, so only a
// regular file is read (a FIFO or a device could block or never end) and no
// more than a limit fitting the kind of file, checked before any reading.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/file_descriptor.h"

namespace tarnwick {

inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// Whether a symbolic link at the path is followed to its file, or refused
// as not the file the name itself holds.
enum class Links { Followed, Refused };

// A regular file open for reading; closed with the value.
class RegularFile {
 public:
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  // Gives the descriptor to the caller, who closes it.
  int release() { return fd_.release(); }

 private:
  friend Expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path, Links links);
  FileDescriptor fd_;
  std::uint64_t size_ = 0;
};

// Opens the file without waiting on it: NOT_A_REGULAR_FILE for a folder, a
// FIFO, a socket or a device (and for a symbolic link, when links are
// refused), else the system's text on failure.
Expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path,
                                                     Links links = Links::Followed);

// "too large: N bytes, the most is LIMIT".
std::string too_large(std::uint64_t size, std::uint64_t limit);

// The whole file when it is a regular file of at most `limit` bytes; else
// NOT_A_REGULAR_FILE, too_large() or the system's text.
Expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path, std::uint64_t limit);
// The same as std::byte, for binary records.
Expected<std::vector<std::byte>, std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit);
// The same bytes as a string; nothing is checked of what they hold.
Expected<std::string, std::string> read_file_string(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tarnwick
