#pragma once
// Test support for the map download: a map site kept in memory, for the
// tests in which no real transfer matters.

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
  // Carries a download on while the file is the one the part was begun
  // from, as the site's If-Range and curl do; else sends the whole file.
  Expected<void, std::string> download(const std::string& address, const std::optional<Resume>& resume,
                                       std::uint64_t most, const AnswerReceiver& begin,
                                       const Receiver& receive) override {
    requests.push_back("download " + address + (resume ? " from " + std::to_string(resume->from) : ""));
    const auto found = files.find(address);
    if (found == files.end()) return unexpected(std::string("curl: (22) The requested URL returned error: 404"));
    const std::string& file = found->second;
    const std::string validator = testing_support::site_etag(file);
    const bool same_file = resume && resume->validator == validator && resume->from < file.size();
    const std::uint64_t from = same_file ? resume->from : 0;
    if (auto stopped = begin(Answer{from, validator})) return unexpected(*stopped);
    const std::string_view bytes = std::string_view(file).substr(from, most > from ? most - from : 0);
    if (auto taken = receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())); !taken) {
      return unexpected(taken.error());
    }
    if (file.size() > most) return unexpected(too_large_answer(most));
    return {};
  }
  // Each answer states the file's size, as a site's Content-Range does.
  // With a cut, a range stops after that many of its bytes, as a line that
  // stalls does.
  Expected<void, std::string> receive_range(const std::string& address, ByteRange range, const SizeReceiver& sized,
                                            const Receiver& receive, std::uint64_t& came) override {
    auto bytes = fetch_range(address, range, range.end - range.start);
    // Stated in a refusal of a range past the file's end too.
    const auto found = files.find(address);
    if (found != files.end() && sized) {
      if (auto refused = sized(found->second.size())) return unexpected(*refused);
    }
    if (!bytes) return unexpected(bytes.error());
    if (cut_after) bytes->resize(std::min<std::size_t>(bytes->size(), *cut_after));
    came += bytes->size();
    if (auto taken = receive(*bytes); !taken) return unexpected(taken.error());
    if (cut_after) return unexpected(std::string("curl: (28) Operation too slow"));
    return {};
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
