#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "desktop.h"

namespace tarnwick::viewer::files {

namespace {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string system_text(int error) { return std::strerror(error); }

template <class Buffer>
Expected<Buffer, std::string> read_all(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return unexpected(system_text(errno));
  Buffer bytes;
  char chunk[1 << 16];
  while (true) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) {
    // A folder opens but can't be read: EISDIR.
    return unexpected(system_text(errno != 0 ? errno : EIO));
  }
  return bytes;
}

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path) {
  return read_all<std::vector<std::uint8_t>>(path);
}

Expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = read_all<std::string>(path);
  if (!text) return text;
  if (!desktop::valid_utf8(*text)) return unexpected(std::string("stream did not contain valid UTF-8"));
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

}  // namespace tarnwick::viewer::files
