#pragma once
// What a user's cache folder may hold in a record's place, for the caches'
// tests: each must be a miss with one warning naming it, never read whole,
// waited on or written through.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::render::testing {

struct CacheDamage {
  const char* name;
  void (*put)(const std::filesystem::path& at);
  bool stays;  // a store can't replace it: a folder in the way
};

inline const std::array<CacheDamage, 4>& cache_damages() {
  static const std::array<CacheDamage, 4> damages{{
      {"a folder",
       [](const std::filesystem::path& at) { ASSERT_TRUE(std::filesystem::create_directories(at / "inside")); }, true},
      {"a FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a link to /dev/zero", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); },
       false},
      // Sparse: it costs no room on the disk, only a reader that trusts it.
      {"a 2 GB sparse file",
       [](const std::filesystem::path& at) {
         const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::ftruncate(fd, std::int64_t{2} << 30), 0);
         ::close(fd);
       },
       false},
  }};
  return damages;
}

// How many warnings of a log written to standard error name `file`.
inline std::size_t warnings_naming(std::string_view log, const std::filesystem::path& file) {
  std::size_t count = 0;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    const std::size_t header = line.find(']');
    if (header == std::string_view::npos) continue;
    if (line.substr(0, header).find(" WARN ") != std::string_view::npos &&
        line.find(file.string(), header) != std::string_view::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace tarnwick::render::testing
