#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tarnwick/base/read_file.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::common::files {

namespace {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path, std::uint64_t limit) {
  return read_file(path, limit);
}

Expected<std::string, std::string> read_text(const std::filesystem::path& path, std::uint64_t limit) {
  auto text = read_file_string(path, limit);
  if (!text) return text;
  if (!text::valid_utf8(*text)) return unexpected(std::string(NOT_UTF8));
  return text;
}

Expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text) {
  errno = 0;
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "wbe"));
  if (!file) return unexpected(system_text(errno));
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
    return unexpected(system_text(errno != 0 ? errno : EIO));
  }
  if (std::fclose(file.release()) != 0) return unexpected(system_text(errno));
  return {};
}

}  // namespace tarnwick::viewer::common::files
