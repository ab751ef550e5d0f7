#pragma once
// Test support for the map download: maps made of seeded bytes with their
// piece lists, scene files of a given size, a reporter that records what it is told, and the small HTTP
// map site (tests/data/map_site.py) started on 127.0.0.1 for one test.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "fetch.h"
#include "fetch_checks.h"
#include "text_lines.h"
#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/asset/testing/writer.h"

extern char** environ;

namespace tarnwick::viewer::testing_support {

// The piece size of most of the tests' maps.
inline constexpr std::size_t PIECE = 250'000;

// `size` bytes that differ with the seed.
inline std::string seeded_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A scene file of `size` bytes (or the smallest one, when `size` is less)
// that differs with the seed: a mesh whose pages lie at the file's end, and
// an index held large by a section of seeded bytes, so that a file cut
// anywhere is no scene file.
inline std::string scene_bytes(std::size_t size, unsigned seed) {
  const auto written = [seed](std::size_t padding) {
    asset::SceneFile scene;
    const auto mesh = asset::testing::add_mesh(scene, asset::testing::grid_mesh(2, 2, seed));
    asset::testing::add_instance(scene, mesh, asset::testing::add_material(scene));
    asset::testing::WriteOptions options;
    const std::string pad = seeded_bytes(padding, seed);
    options.extra_sections = {{"PADD", asset::Bytes(pad.begin(), pad.end())}};
    const asset::Bytes bytes = asset::testing::write_scene(scene, options);
    return std::string(bytes.begin(), bytes.end());
  };
  std::string bytes = written(0);
  if (bytes.size() >= size) return bytes;
  // The file grows with the padding by a little more: a few tries land at or just below the size.
  std::size_t padding = size - bytes.size();
  for (int tries = 0; tries < 8; ++tries) {
    bytes = written(padding);
    if (bytes.size() <= size) break;
    padding -= std::min(padding, bytes.size() - size);
  }
  if (bytes.size() > size) bytes = written(0);
  // What no open reads may follow the file's blocks.
  if (bytes.size() < size) bytes += seeded_bytes(size - bytes.size(), seed + 1);
  return bytes;
}

// A map of `size` bytes whose every byte past the smallest scene file of
// the seed (under 1000 bytes) is seeded and read by no open: pieces there
// may be changed at will, and it stays a scene file.
inline std::string map_bytes(std::size_t size, unsigned seed) {
  std::string bytes = scene_bytes(0, seed);
  if (bytes.size() > 1000) throw std::runtime_error("the smallest scene file outgrew 1000 bytes");
  if (bytes.size() < size) bytes += seeded_bytes(size - bytes.size(), seed + 1);
  return bytes;
}

inline std::string digest(std::string_view bytes) {
  return maps::fetch::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The map site's entity tag (ETag) of a file of `bytes`: the first 16
// hexadecimal digits of its digest, in quotes.
inline std::string site_etag(std::string_view bytes) { return "\"" + digest(bytes).substr(0, 16) + "\""; }

// The piece list of `bytes` cut into pieces of `piece` bytes (the last may
// be shorter).
inline std::string piece_list(std::string_view bytes, std::size_t piece) {
  std::string text;
  for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
    const std::string_view p = bytes.substr(offset, piece);
    text += std::to_string(offset) + " " + std::to_string(p.size()) + " " + digest(p) + "\n";
  }
  return text;
}

// Adds a map to the site served from `root`: its line in the maps list, its
// file and, with a piece size, its piece list.
inline void publish_map(const fs::path& root, const std::string& line, const std::string& name,
                        const std::string& bytes, std::size_t piece) {
  const fs::path scenes = root / "scenes";
  fs::create_directories(scenes);
  const std::string list = fs::exists(scenes / "maps.txt") ? read_file(scenes / "maps.txt") : "";
  write_file(scenes / "maps.txt", list + line + "\n");
  write_file(scenes / (name + ".tarnwick"), bytes);
  if (piece > 0) write_file(scenes / (name + ".tarnwick.chunks"), piece_list(bytes, piece));
}

// The folder's room as the free-space query reports it, for one test.
struct ReportedSpace final {
  explicit ReportedSpace(std::optional<fs::space_info> space) {
    maps::fetch::space_query = [space](const fs::path&) { return space; };
  }
  ~ReportedSpace() { maps::fetch::space_query = was; }
  maps::fetch::SpaceQuery was = maps::fetch::space_query;
};

// Everything a reporter is told, in order: lines as they are, progress as
// "progress TITLE DONE/TOTAL".
struct RecordingReporter final : maps::fetch::FetchReporter {
  void say(std::string_view line) override { told.emplace_back(line); }
  void progress(std::string_view title, std::uint64_t done, std::uint64_t total) override {
    told.push_back("progress " + std::string(title) + " " + std::to_string(done) + "/" + std::to_string(total));
  }
  // The lines without the progress.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& t : told) {
      if (!t.starts_with("progress ")) out.push_back(t);
    }
    return out;
  }
  // What it was told with only the first and the last of each run of
  // progress: those between come as fast as the bytes do.
  std::vector<std::string> first_and_last_progress() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < told.size(); ++i) {
      const bool progress = told[i].starts_with("progress ");
      const bool after = progress && i > 0 && told[i - 1].starts_with("progress ");
      const bool before = progress && i + 1 < told.size() && told[i + 1].starts_with("progress ");
      if (!(after && before)) out.push_back(told[i]);
    }
    return out;
  }
  std::vector<std::string> told;
};

// A progress bar as the console drew it ("\r    [###...] 1 of 4 MB"): its
// filled cells and its figures.
struct DrawnBar {
  std::size_t cells = 0;
  std::uint64_t done_mb = 0, total_mb = 0;
};

// The lines the command printed, without those its progress bars drew on.
inline std::vector<std::string> said_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(out)) {
    if (line.find('\r') == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The bars the console drew, a list for each line that holds some, in
// order; a bar cut short (by a run that ended as it drew it) is left out.
inline std::vector<std::vector<DrawnBar>> bars_of(const std::string& out) {
  std::vector<std::vector<DrawnBar>> lines;
  for (const std::string& line : lines_of(out)) {
    if (line.find('\r') == std::string::npos) continue;
    std::vector<DrawnBar>& bars = lines.emplace_back();
    std::istringstream in(line);
    std::string drawn;
    std::getline(in, drawn, '\r');  // what stands before the first bar
    while (std::getline(in, drawn, '\r')) {
      const std::size_t open = drawn.find('['), close = drawn.find(']');
      DrawnBar bar;
      bar.cells = static_cast<std::size_t>(std::count(drawn.begin(), drawn.end(), '#'));
      std::istringstream figures(drawn.substr(close + 1));
      std::string of;
      figures >> bar.done_mb >> of >> bar.total_mb;
      if (open != std::string::npos && close != std::string::npos && of == "of" && drawn.ends_with(" MB")) {
        bars.push_back(bar);
      }
    }
  }
  return lines;
}

// The console's output with only the first and the last bar of each line:
// those between come as fast as the bytes do.
inline std::string first_and_last_bars(const std::string& out) {
  std::string kept;
  for (const std::string& line : lines_of(out)) {
    const std::size_t first = line.find('\r'), second = line.find('\r', first + 1), last = line.rfind('\r');
    kept += second == std::string::npos || second == last ? line : line.substr(0, second) + line.substr(last);
    kept += '\n';
  }
  return kept;
}

// How curl is run in fetch_in_child.
struct ChildFetch {
  std::uint32_t stall_seconds = 30;
  std::uint32_t retries = 3;
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child first
  std::uint32_t connect_seconds = maps::fetch::CONNECT_TIMEOUT;
  std::uint32_t lowest_speed = 1000;
};

// The check in a child process that an alarm ends, so a download that
// hangs fails the test rather than holding it: exit 0 when every map is
// here, 1 when not, -1 when it was still waiting; what it said on standard
// output, a line each. Retries follow at once.
inline Outcome fetch_in_child(const std::string& site, const fs::path& folder, const ChildFetch& how = {}) {
  return in_child([&] {
    ::alarm(static_cast<unsigned>(scaled_timeout(std::chrono::seconds(90)).count()));
    for (const auto& [name, value] : how.environment) ::setenv(name.c_str(), value.c_str(), 1);
    maps::fetch::CurlTransport curl;
    curl.stall_seconds = how.stall_seconds;
    curl.connect_seconds = how.connect_seconds;
    curl.lowest_speed = how.lowest_speed;
    curl.retries = how.retries;
    curl.retry_seconds = 0;
    RecordingReporter lines;
    const bool all_here = maps::fetch::fetch_maps(curl, {site}, folder, lines);
    for (const std::string& line : lines.lines()) std::printf("%s\n", line.c_str());
    return all_here ? 0 : 1;
  });
}

// The map site script run by python3 on a free port of 127.0.0.1, serving
// `root` (over HTTPS with --tls); ended when dropped.
class MapSite {
 public:
  explicit MapSite(const fs::path& root, std::vector<std::string> flags = {}) : log_(logs_ / "requests") {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"python3", std::string(TARNWICK_TEST_DATA_DIR) + "/map_site.py", root.string(),
                                     log_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("python3 could not be started");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the map site did not start");
    const bool tls = std::find(flags.begin(), flags.end(), "--tls") != flags.end();
    url_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + line;
  }
  ~MapSite() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  MapSite(const MapSite&) = delete;
  MapSite& operator=(const MapSite&) = delete;

  const std::string& url() const { return url_; }
  // The file the site logs its requests to, a line each as take_requests gives them.
  const fs::path& requests_log() const { return log_; }

  // Every request since the last call: "PATH RANGE", RANGE "-" without one.
  std::vector<std::string> take_requests() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, lines.size())),
                                   lines.end());
    seen_ = lines.size();
    return fresh;
  }

 private:
  TempDir logs_;
  fs::path log_;
  pid_t pid_ = -1;
  std::string url_;
  std::size_t seen_ = 0;
};

}  // namespace tarnwick::viewer::testing_support
