#pragma once
// The randomized download test (fetch_random_test.cpp): the model of the
// site and its maps, how a run ends, what a run did and what the folder
// proves before it, and the scenario that ties them together. The site's
// moves are in fetch_random_site.cpp, the runs and their endings in
// fetch_random_endings.cpp, the checks after every run in
// fetch_random_checks.cpp.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "map_site.h"

namespace tarnwick::viewer::maps::fetch::randomized {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr const char* SERIES_VARIABLE = "TARNWICK_FETCH_RANDOM";
// About a minute on a loaded two-core machine.
constexpr std::size_t SHORT_SERIES = 10;
constexpr std::size_t RUNS = 7;  // runs of the program a scenario
constexpr std::uint64_t MOST_MEMORY = 300'000'000;
constexpr std::size_t LARGEST_MAP = 1'500'000;
constexpr std::size_t MOST_MAPS = 4;  // listed at once
constexpr std::uint64_t SIZE_PROBE = 1;  // bytes
// The moment the site's file times are counted back from: a fixed one, so
// that a scenario's seed gives the same times on every run of it.
constexpr std::int64_t SITE_TIME = 1'750'000'000;

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : random_(seed) {}
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  // An index drawn by weight.
  std::size_t weighted(std::initializer_list<double> weights) {
    double total = 0;
    for (double w : weights) total += w;
    double at = std::uniform_real_distribution<double>(0, total)(random_);
    std::size_t i = 0;
    for (double w : weights) {
      if (at < w) return i;
      at -= w;
      ++i;
    }
    return weights.size() - 1;
  }
  template <class T>
  T pick(const std::vector<T>& from) {
    return from[between(0, from.size() - 1)];
  }
  std::string bytes(std::size_t size) {
    std::string b(size, '\0');
    for (char& c : b) c = static_cast<char>(random_() & 0xFF);
    return b;
  }

 private:
  std::mt19937_64 random_;
};

// The bytes of a regular file (never through a link), or none.
inline std::optional<std::string> regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_file(path);
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

// Byte ranges [first, second) of a remote file.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// How the site lists a map's pieces.
enum class Listing { Honest, None, Stale, Cut, Lying };

struct SiteMap {
  std::string name;
  unsigned version = 0;
  std::size_t head = 0;  // the scene file's own bytes: what follows is read by no open
  std::string bytes;
  std::size_t piece = 0;
  Listing listing = Listing::Honest;
  std::string list;           // the site's list as served, empty for none
  std::string previous_list;  // the last version's honest list
  std::size_t previous_size = 0;
  bool listed = true;
  bool on_site = true;   // its files are on the site
  std::int64_t mtime = 0;  // of its file on the site, seconds

  std::string version_text() const { return std::to_string(version); }
  std::string honest_list() const { return piece_list(bytes, piece); }
};

// The site's answers for one run (map_site.py's options).
struct SiteFlags {
  std::string validators = "both";
  bool ignore_if_range = false;
  bool range_blind = false;
  std::string partial;  // --partial-validators, empty for the default
  std::string busy;     // a file answered 503 once, empty for none
  bool short_ranges = false;
  std::string range_total;  // a number that lies, "*", or empty
  std::string gzip;         // a map's file sent compressed whatever is asked, empty for none

  std::vector<std::string> args() const {
    std::vector<std::string> a = {"--validators", validators};
    if (ignore_if_range) a.push_back("--ignore-if-range");
    if (range_blind) a.push_back("--range-blind");
    if (!partial.empty()) a.insert(a.end(), {"--partial-validators", partial});
    if (!busy.empty()) a.insert(a.end(), {"--busy", busy + "=1"});
    if (short_ranges) a.insert(a.end(), {"--short", "1"});
    if (!range_total.empty()) a.insert(a.end(), {"--range-total", range_total});
    if (!gzip.empty()) a.insert(a.end(), {"--gzip", gzip});
    return a;
  }
  std::string text() const {
    std::string t;
    for (const std::string& a : args()) t += (t.empty() ? "" : " ") + a;
    return t;
  }
};

// How a run ends.
struct Ending {
  enum Kind { ByItself, KillAtOperation, KillAtMoment, FailAtOperation, FullDisk, FileSizeLimit } kind = ByItself;
  std::string at;                     // TARNWICK_FAULTS_AT
  std::optional<std::uint64_t> room;  // the room the folder's file system reports
  // A kill at a moment comes while the site holds this request of a map
  // file (the first is 1): the same point of the run's work every time.
  std::size_t request = 0;
  std::uint64_t file_size = 0;  // the run's RLIMIT_FSIZE, bytes

  std::string text() const {
    switch (kind) {
      case ByItself: return "by itself";
      case KillAtMoment: return fmt::format("SIGKILL while the site holds map file request {}", request);
      case FullDisk:
        return fmt::format("full disk ({}{})", at.empty() ? "no write fails" : at,
                           room ? fmt::format(", {} bytes free reported", *room) : std::string());
      case FileSizeLimit: return fmt::format("a file-size limit of {} bytes", file_size);
      default: return at;
    }
  }
};

// What a run did.
struct Ran {
  int status = 0;
  long peak_kib = 0;
  bool killed = false;  // by the test, at the moment or when it hung
  bool hung = false;
  std::string out;
  std::vector<std::string> operations;  // the folder's file operations, in order
  std::string fired;                    // the fault's line, when it fired
  bool loaded = false;                  // the fault library said it was in
  bool room_reported = false;           // the room set for the folder was asked and told
  std::string past_limit;               // the first write past the file-size limit, when one came
  std::string limit_met;                // the first write the limit refused or cut short
  std::uint64_t aimed = 0;              // the operations the fault's aim counts
  bool ended_by_itself() const { return WIFEXITED(status); }
};

// What the folder proves before a run: what of each listed map must not be
// asked of the site.
struct Proven {
  std::set<std::string> up_to_date;     // nothing of the map's file
  std::set<std::string> checked_whole;  // nothing of the map's file
  std::map<std::string, Ranges> pieces;  // none of these bytes
  std::set<std::string> may_fail;       // a map an honest site may still not finish
  std::map<std::string, std::optional<std::string>> parts;  // each listed map's part, as it stands

  std::string text() const {
    std::string t;
    for (const std::string& m : up_to_date) t += " " + m + " up to date,";
    for (const std::string& m : checked_whole) t += " " + m + " here whole and checked,";
    for (const auto& [m, ranges] : pieces) {
      std::uint64_t bytes = 0;
      for (const auto& [a, b] : ranges) bytes += b - a;
      if (bytes > 0) t += fmt::format(" {} bytes of {}'s pieces here,", bytes, m);
    }
    if (t.empty()) return "";
    t.back() = ';';
    return " proven:" + t;
  }
};

// The ending of every run of a scenario, chosen by a test in place of the
// dice. `in_place` false leaves its file-size limit and its room for the
// folder out of the runs, as a harness that lost them would, while the
// fault library still watches for them: to show that such a run is caught.
struct Endings {
  Ending every;
  bool in_place = true;
};

struct Kept {
  std::string version;
  std::string list;
};

// The map site of a series, started once: each scenario publishes its maps
// in `files`, and each run reaches them by an address of its own, so that
// requests are told apart by run; the site's answers change with the
// options written to `flags` (map_site.py's --flags-from).
struct Site {
  TempDir dir;
  fs::path files = dir / "files";
  fs::path flags = dir / "flags";
  // A long series outlives the site's usual ten minutes.
  MapSite site{dir.path(), {"--flags-from", flags.string(), "--lifetime", "1000000"}};

  // The address of a run's site, whose every request begins with `/{run}/`.
  // The run's name labels its options, so that the site's counts begin
  // again with each run, whatever the runs before it.
  std::string address(const std::string& run, const SiteFlags& answers, std::size_t hold_at) {
    fs::create_directories(files);
    fs::create_directory_symlink("files", dir / run);
    std::string text = answers.text() + " --label " + run;
    if (hold_at > 0) text += fmt::format(" --hold-at {}", hold_at);
    write_file(dir / "flags.new", text);
    fs::rename(dir / "flags.new", flags);
    return site.url() + "/" + run;
  }
  // How many requests of map files the run has made so far.
  std::size_t map_requests(const std::string& run) {
    std::ifstream in(site.requests_log(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(peeked_));
    const std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t end = fresh.rfind('\n');
    if (end == std::string::npos) return map_requests_[run];
    peeked_ += end + 1;
    for (const std::string& line : lines_of(fresh.substr(0, end + 1))) {
      const std::string path = line.substr(0, line.find(' '));
      const std::size_t slash = path.find('/', 1);
      if (slash != std::string::npos && path.ends_with(".tarnwick")) ++map_requests_[path.substr(1, slash - 1)];
    }
    return map_requests_[run];
  }
  // The requests of the run, "PATH RANGE" with the path from the site's own.
  std::vector<std::string> requests_of(const std::string& run) {
    for (std::string& r : site.take_requests()) {
      const std::size_t slash = r.find('/', 1);
      if (slash != std::string::npos) requests_[r.substr(1, slash - 1)].push_back(r.substr(slash));
    }
    return std::move(requests_[run]);
  }

 private:
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, std::size_t> map_requests_;
  std::size_t peeked_ = 0;  // bytes of the site's log read by map_requests
};

class Scenario {
 public:
  // `faults`: the library preloaded into every run; `endings`: how every
  // run ends, in place of the dice.
  Scenario(std::uint64_t seed, Site& site, fs::path faults = TARNWICK_FILE_FAULTS,
           std::optional<Endings> endings = std::nullopt)
      : seed_(seed), dice_(seed), site_(site), faults_(std::move(faults)), endings_(std::move(endings)) {}

  // The largest peak memory of its runs so far.
  long largest_peak_kib() const { return largest_peak_kib_; }

  // The faults of the first run that broke a promise, with the steps that
  // led there; empty when every run kept them.
  std::string run();

  // The steps so far, without what differs from one run of the same
  // scenario to the next: its folders, the site's port and process ids.
  std::vector<std::string> steps() const;

 private:
  // -- the site

  SiteMap* map_named(const std::string& name);
  std::vector<SiteMap*> listed();
  std::size_t any_piece();
  std::int64_t past_time();
  void add_map();
  std::string edited(std::string bytes, std::size_t head, std::size_t piece, std::string& what);
  void set_listing(SiteMap& m, Listing listing);
  Listing any_listing(bool new_version);
  void change_site();
  void publish();
  SiteFlags choose_flags();

  // -- a careless user

  void meddle();

  // -- how a run ends

  std::uint64_t within(const std::string& kind, std::uint64_t otherwise);
  std::string operation_at();
  Ending choose_ending();

  // -- the folder

  Proven proven_here();
  std::set<std::string> indexed_digests(const std::string& map, const std::function<bool(const std::string&)>& steady);
  void remember_records();
  void plant_outside();
  std::map<std::string, std::string> outside_now();
  std::map<std::string, std::string> site_now();
  static std::map<std::string, std::string> files_under(const std::vector<fs::path>& roots, const fs::path& skipped);

  // -- the run

  Ran run_program(const std::string& run, const std::string& url, const Ending& ending);
  void count_operations(const Ran& ran, const std::vector<std::string>& requests);

  // -- the promises

  std::vector<std::string> check(const SiteFlags& flags, const Ending& ending, const Proven& proven, const Ran& ran,
                                 const std::vector<std::string>& requests);

  // -- the steps

  void describe(const Ran& ran, const std::vector<std::string>& requests);
  std::string report(std::size_t run, const std::vector<std::string>& faults);

  std::uint64_t seed_;
  Dice dice_;
  Site& site_;
  fs::path faults_;
  std::optional<Endings> endings_;
  TempDir dir_;
  fs::path site_root_ = site_.files, folder_ = dir_ / "game" / "assets", cwd_ = dir_ / "cwd", logs_ = dir_ / "logs";
  std::deque<SiteMap> maps_;  // every map the site has had, in the order of its list
  std::map<std::string, std::map<std::string, std::string>> served_;  // map, version: the file
  std::map<std::string, Kept> kept_;       // maps recorded by pieces, and their lists
  std::map<std::string, std::string> recorded_;  // the version each map was last seen recorded at
  std::map<std::string, std::uint64_t> most_operations_;
  std::vector<std::string> steps_;
  std::string step_;
  long largest_peak_kib_ = 0;
};

}  // namespace tarnwick::viewer::maps::fetch::randomized
