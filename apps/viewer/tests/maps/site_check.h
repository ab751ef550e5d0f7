#pragma once
// The map download through curl against HTTP servers on 127.0.0.1 that the
// tests start: the fixture that publishes maps on the map site script's
// folder and runs the check. No internet.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app.h"
#include "fetch.h"
#include "map_site.h"
#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::viewer::maps::fetch {

using namespace testing_support;

class SiteTest : public ::testing::Test {
 protected:
  // Adds a map to the site: its line, its file and, with a piece size, its
  // piece list.
  void publish(const std::string& line, const std::string& name, const std::string& bytes, std::size_t piece) {
    publish_map(dir / "site", line, name, bytes, piece);
  }
  void replace_maps_list(const std::string& text) { write_file(dir / "site" / "scenes" / "maps.txt", text); }
  std::string served(const std::string& name) { return read_file(dir / "site" / "scenes" / name); }

  bool run(FetchTransport& transport, const std::string& site) {
    reporter.told.clear();
    return fetch_maps(transport, {site}, folder, reporter);
  }
  bool run(const std::string& site) {
    CurlTransport curl;
    return run(curl, site);
  }

  // The check in a child process (fetch_in_child).
  Outcome run_in_child(const std::string& site, std::uint32_t stall_seconds = 30, std::uint32_t retries = 3) {
    return fetch_in_child(site, folder, {stall_seconds, retries, {}});
  }

  TempDir dir;
  fs::path folder = dir / "game" / "assets";
  RecordingReporter reporter;
  std::string canyon = map_bytes(8 * PIECE, 11);
};

// The line that says a site ignores ranges, when it sent more than was asked.
inline std::string ranges_ignored(const std::string& site) {
  return site + " does not serve ranges: asked for part of a file, it sends the whole file, so the bytes before "
                "each missing part came too; a web server that serves ranges sends only what is missing.";
}

// curl that stops answering after a number of ranges, as a dropped line would.
struct DroppingCurl final : FetchTransport {
  explicit DroppingCurl(int ranges) : ranges_left(ranges) {}
  Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                           std::uint64_t most) override {
    if (range && ranges_left-- == 0) return unexpected(std::string("curl: (56) Recv failure: Connection reset by peer"));
    return curl.fetch_range(address, range, most);
  }
  Expected<void, std::string> download(const std::string& address, const std::optional<Resume>& resume,
                                       std::uint64_t most, const AnswerReceiver& begin,
                                       const Receiver& receive) override {
    return curl.download(address, resume, most, begin, receive);
  }
  // Asking where the file ends is no range of the map's pieces.
  Expected<FileEnd, std::string> file_end(const std::string& address, std::uint64_t end) override {
    return curl.file_end(address, end);
  }
  CurlTransport curl;
  int ranges_left;
};

}  // namespace tarnwick::viewer::maps::fetch
