#pragma once
// Test support for the map download: a map site kept in memory, for the
// tests in which no real transfer matters.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch.h"
#include "map_site.h"

namespace tarnwick::viewer::maps::fetch {

// A site whose files are kept in memory: a missing file is curl's 404.
struct MemorySite final : FetchTransport {
  Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                           std::uint64_t most) override {
    requests.push_back(range ? address + " " + std::to_string(range->start) + "-" + std::to_string(range->end - 1)
                             : address);
    const auto found = files.find(address);
    if (found == files.end()) return unexpected(std::string("curl: (22) The requested URL returned error: 404"));
    std::string_view bytes = found->second;
    if (range) {
      if (range->end > bytes.size()) return unexpected(std::string("curl: (22) The requested URL returned error: 416"));
      bytes = bytes.substr(range->start, range->end - range->start);
    }
    if (bytes.size() > most) return unexpected(too_large_answer(most));
    return Bytes(bytes.begin(), bytes.end());
  }
  // Carries on from the bytes the file holds, as curl does.
  Expected<void, std::string> download(const std::string& address, const std::filesystem::path&, int fd,
                                       std::uint64_t most) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(std::string("fstat failed"));
    const auto had = static_cast<std::size_t>(st.st_size);
    requests.push_back("download " + address + (had > 0 ? " from " + std::to_string(had) : ""));
    const auto found = files.find(address);
    if (found == files.end()) return unexpected(std::string("curl: (22) The requested URL returned error: 404"));
    if (had > found->second.size()) return unexpected(std::string("curl: (22) The requested URL returned error: 416"));
    const std::string_view bytes = std::string_view(found->second).substr(had, most > had ? most - had : 0);
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(had)) != static_cast<ssize_t>(bytes.size())) {
      return unexpected(std::string("write failed"));
    }
    if (found->second.size() > most) return unexpected(too_large_answer(most));
    return {};
  }
  // With a cut, a range stops after that many of its bytes, as a line that
  // stalls does.
  Expected<void, std::string> receive_range(const std::string& address, ByteRange range,
                                            const Receiver& receive) override {
    if (!cut_after) return FetchTransport::receive_range(address, range, receive);
    auto bytes = fetch_range(address, range, range.end - range.start);
    if (!bytes) return unexpected(bytes.error());
    bytes->resize(std::min<std::size_t>(bytes->size(), *cut_after));
    if (auto stopped = receive(*bytes)) return unexpected(*stopped);
    return unexpected(std::string("curl: (28) Operation too slow"));
  }
  // Publishes a map: its line in the list, its file and, with a piece size,
  // its piece list.
  void publish(const std::string& site, const std::string& line, const std::string& name, const std::string& bytes,
               std::size_t piece) {
    files[site + "/scenes/maps.txt"] += line + "\n";
    files[site + "/scenes/" + name + ".tarnwick"] = bytes;
    if (piece > 0) files[site + "/scenes/" + name + ".tarnwick.chunks"] = testing_support::piece_list(bytes, piece);
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  std::optional<std::size_t> cut_after;
};

}  // namespace tarnwick::viewer::maps::fetch
