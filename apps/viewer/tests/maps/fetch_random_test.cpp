// The download's promises, tried at random against the local map site.
// Between runs of the program the site changes (new versions that change,
// grow or shrink pieces; stale, cut or lying lists and totals; validators
// dropped, weakened or changed; If-Range or ranges ignored; busy answers;
// maps added and dropped), and each run ends at a random point: by itself,
// killed with SIGKILL at a file operation in its folder or at a moment, with
// a file operation that fails, or on a full disk (tests/maps/faults, a
// library preloaded into the program). After every run:
//   - every map with a version file is the file the site served under that
//     version, byte for byte;
//   - nothing proven here was asked of the site again: a map up to date, a
//     whole file checked by an earlier run, a piece of the site's list whose
//     bytes are here (in the part, at its place in the map, in a file whose
//     list is beside it, or in a map recorded by pieces, whose list belongs
//     beside it), one byte to learn the site's file's size aside;
//   - a run that ended by itself leaves no temporary of the download's, and
//     no run changes anything outside its folder;
//   - the run's peak memory stayed under 300 MB;
//   - against an honest site a run that ends by itself finishes every map,
//     and a run that says all is here (exit 0) has every map at its version.
// A short series runs from a new seed each time; TARNWICK_FETCH_RANDOM=SEED
// or SEED:COUNT runs COUNT scenarios from SEED (scenario i has seed SEED+i).
// A scenario that fails prints its steps and how to run it alone again.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "map_site.h"
#include "tarnwick/base/timeout_scale.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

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

// The scenarios to run: from the environment, else a short series from a new seed.
struct Series {
  std::uint64_t seed = 0;
  std::size_t count = SHORT_SERIES;
};

Series series() {
  Series s;
  const char* given = std::getenv(SERIES_VARIABLE);
  if (given == nullptr || *given == '\0') {
    s.seed = std::random_device()() % 1'000'000'000u;
    return s;
  }
  const std::string text = given;
  const std::size_t colon = text.find(':');
  s.seed = std::stoull(text.substr(0, colon));
  if (colon != std::string::npos) s.count = std::stoul(text.substr(colon + 1));
  return s;
}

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

// A piece list as the site's lists are written (OFFSET LENGTH SHA256 a line).
struct ListedPiece {
  std::uint64_t offset = 0, length = 0;
  std::string sha;
};

// The pieces of a valid list; none for any other text.
std::vector<ListedPiece> pieces_of(const std::string& text) {
  std::vector<ListedPiece> pieces;
  std::uint64_t at = 0;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line);
    ListedPiece p;
    if (!(in >> p.offset >> p.length >> p.sha) || p.offset != at || p.length == 0 || p.sha.size() != 64) {
      return {};
    }
    at += p.length;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

std::uint64_t total_of(const std::vector<ListedPiece>& pieces) { return pieces.back().offset + pieces.back().length; }

// Whether `file` holds the piece's bytes at its place.
bool holds(const std::optional<std::string>& file, const ListedPiece& p) {
  return file && p.offset + p.length <= file->size() && digest(std::string_view(*file).substr(p.offset, p.length)) == p.sha;
}

// The bytes of a regular file (never through a link), or none.
std::optional<std::string> regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_file(path);
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

// The writer of a temporary that the base library's replace_file makes
// (".NAME.PID.N.tmp"), or none for any other name.
std::optional<pid_t> temporary_writer(const std::string& name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  std::string rest = name.substr(0, name.size() - 4);
  const std::size_t n = rest.rfind('.');
  if (n == std::string::npos || n + 1 == rest.size()) return std::nullopt;
  rest.resize(n);
  const std::size_t p = rest.rfind('.');
  if (p == std::string::npos || p == 0) return std::nullopt;
  const std::string pid = rest.substr(p + 1);
  if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(pid));
}

// Byte ranges [first, second) of a remote file.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::uint64_t overlap(const Ranges& ranges, std::uint64_t start, std::uint64_t end) {
  std::uint64_t shared = 0;
  for (const auto& [a, b] : ranges) {
    const std::uint64_t from = std::max(a, start), to = std::min(b, end);
    if (from < to) shared += to - from;
  }
  return shared;
}

// How the site lists a map's pieces.
enum class Listing { Honest, None, Stale, Cut, Lying };
const char* listing_name(Listing l) {
  switch (l) {
    case Listing::Honest: return "honest";
    case Listing::None: return "none";
    case Listing::Stale: return "stale (the last version's)";
    case Listing::Cut: return "cut short";
    case Listing::Lying: return "lying (a digest wrong)";
  }
  return "?";
}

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

  std::vector<std::string> args() const {
    std::vector<std::string> a = {"--validators", validators};
    if (ignore_if_range) a.push_back("--ignore-if-range");
    if (range_blind) a.push_back("--range-blind");
    if (!partial.empty()) a.insert(a.end(), {"--partial-validators", partial});
    if (!busy.empty()) a.insert(a.end(), {"--busy", busy + "=1"});
    if (short_ranges) a.insert(a.end(), {"--short", "1"});
    if (!range_total.empty()) a.insert(a.end(), {"--range-total", range_total});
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
  enum Kind { ByItself, KillAtOperation, KillAtMoment, FailAtOperation, FullDisk } kind = ByItself;
  std::string at;                     // TARNWICK_FAULTS_AT
  std::optional<std::uint64_t> room;  // the room the folder's file system reports
  std::chrono::milliseconds moment{0};

  std::string text() const {
    switch (kind) {
      case ByItself: return "by itself";
      case KillAtMoment: return fmt::format("SIGKILL after {} ms", moment.count());
      case FullDisk:
        return fmt::format("full disk ({}{})", at.empty() ? "no write fails" : at,
                           room ? fmt::format(", {} bytes free reported", *room) : std::string());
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
  bool ended_by_itself() const { return WIFEXITED(status); }
};

// What the folder proves before a run: what of each listed map must not be
// asked of the site.
struct Proven {
  std::set<std::string> up_to_date;     // nothing of the map's file
  std::set<std::string> checked_whole;  // nothing of the map's file
  std::map<std::string, Ranges> pieces;  // none of these bytes
  std::set<std::string> may_fail;       // a map an honest site may still not finish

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
  std::string address(const std::string& run, const SiteFlags& answers) {
    fs::create_directories(files);
    fs::create_directory_symlink("files", dir / run);
    write_file(dir / "flags.new", answers.text());
    fs::rename(dir / "flags.new", flags);
    return site.url() + "/" + run;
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
};

class Scenario {
 public:
  Scenario(std::uint64_t seed, Site& site) : seed_(seed), dice_(seed), site_(site) {}

  // The largest peak memory of its runs so far.
  long largest_peak_kib() const { return largest_peak_kib_; }

  // The faults of the first run that broke a promise, with the steps that
  // led there; empty when every run kept them.
  std::string run() {
    fs::remove_all(site_root_);
    fs::create_directories(folder_);
    plant_outside();
    for (std::size_t r = 1; r <= RUNS; ++r) {
      step_ = fmt::format("run {}:", r);
      if (r == 1) {
        const std::size_t first_maps = dice_.between(1, 3);
        for (std::size_t i = 0; i < first_maps; ++i) add_map();
      } else {
        change_site();
        meddle();
      }
      publish();
      const SiteFlags flags = choose_flags();
      const Ending ending = choose_ending();
      step_ += fmt::format(" site {}; end {};", flags.text(), ending.text());
      const Proven proven = proven_here();
      step_ += proven.text();
      const auto outside = outside_now();
      const auto site_files = site_now();
      const std::string run_name = fmt::format("s{}r{}", seed_, r);
      const Ran ran = run_program(site_.address(run_name, flags), ending);
      const std::vector<std::string> requests = site_.requests_of(run_name);
      count_operations(ran);
      std::vector<std::string> faults = check(flags, ending, proven, ran, requests);
      if (outside_now() != outside) faults.push_back("something outside the folder changed");
      if (site_now() != site_files) faults.push_back("the site's files changed");
      describe(ran, requests);
      steps_.push_back(step_);
      largest_peak_kib_ = std::max(largest_peak_kib_, ran.peak_kib);
      if (!faults.empty()) return report(r, faults);
      remember_records();
    }
    return {};
  }

 private:
  // -- the site

  SiteMap* map_named(const std::string& name) {
    for (SiteMap& m : maps_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  std::vector<SiteMap*> listed() {
    std::vector<SiteMap*> l;
    for (SiteMap& m : maps_) {
      if (m.listed) l.push_back(&m);
    }
    return l;
  }

  std::size_t any_piece() { return dice_.pick(std::vector<std::size_t>{16'384, 20'000, 32'768, 50'000, 65'536}); }

  std::int64_t past_time() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return now - static_cast<std::int64_t>(dice_.between(100, 10'000'000));
  }

  // A new map: its own scene, or another map's file with some pieces
  // changed, whose pieces can be copied.
  void add_map() {
    SiteMap m;
    m.name = fmt::format("m{}", maps_.size());
    m.version = 1;
    const std::vector<SiteMap*> others = listed();
    if (!others.empty() && dice_.chance(0.3)) {
      const SiteMap& from = *dice_.pick(others);
      m.head = from.head;
      m.piece = dice_.chance(0.7) ? from.piece : any_piece();
      m.bytes = from.bytes;
      std::string what;
      m.bytes = edited(m.bytes, m.head, m.piece, what);
      step_ += fmt::format(" {} added, {}'s file with {} ({} bytes);", m.name, from.name, what, m.bytes.size());
    } else {
      const std::string scene = scene_bytes(0, static_cast<unsigned>(dice_.between(1, 1'000'000)));
      m.head = scene.size();
      m.piece = any_piece();
      m.bytes = scene + dice_.bytes(dice_.between(120'000, 1'200'000));
      step_ += fmt::format(" {} added ({} bytes);", m.name, m.bytes.size());
    }
    m.mtime = past_time();
    set_listing(m, dice_.chance(0.7) ? Listing::Honest : Listing::None);
    served_[m.name][m.version_text()] = m.bytes;
    maps_.push_back(std::move(m));
  }

  // `bytes` with some of what no open reads changed, grown or shrunk.
  std::string edited(std::string bytes, std::size_t head, std::size_t piece, std::string& what) {
    const std::size_t kind = dice_.weighted({0.45, 0.3, 0.25});
    const auto place = [&](std::size_t size) {
      std::size_t at = dice_.between(head, size);
      if (dice_.chance(0.5)) at = std::max(head, at / piece * piece);  // on a piece's edge
      return at;
    };
    if (kind == 1 && bytes.size() + piece < LARGEST_MAP) {
      const std::size_t n = dice_.chance(0.5) ? piece * dice_.between(1, 3) : dice_.between(1, 2 * piece);
      const std::size_t at = dice_.chance(0.3) ? bytes.size() : place(bytes.size());
      bytes.insert(at, dice_.bytes(n));
      what = fmt::format("{} bytes put in at {}", n, at);
    } else if (kind == 2 && bytes.size() > head + 3 * piece) {
      const std::size_t n = dice_.chance(0.5) ? piece * dice_.between(1, 2) : dice_.between(1, 2 * piece);
      const std::size_t at = dice_.chance(0.3) ? bytes.size() - n : place(bytes.size() - n);
      bytes.erase(at, n);
      what = fmt::format("{} bytes taken out at {}", n, at);
    } else {
      const std::size_t count = dice_.between(1, 3);
      what = fmt::format("{} stretches changed", count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = dice_.between(1, 2 * piece);
        const std::size_t at = dice_.between(head, bytes.size() - 1);
        const std::size_t len = std::min(n, bytes.size() - at);
        bytes.replace(at, len, dice_.bytes(len));
      }
    }
    return bytes;
  }

  void set_listing(SiteMap& m, Listing listing) {
    std::vector<std::string> lines = lines_of(m.honest_list());
    // A stale list gives itself away only by its size: one of the same size
    // whose pieces are all here is the map as far as anyone can tell.
    if (listing == Listing::Stale && (m.previous_list.empty() || m.previous_size == m.bytes.size())) {
      listing = Listing::Honest;
    }
    if (listing == Listing::Cut && lines.size() < 2) listing = Listing::Honest;
    m.listing = listing;
    switch (listing) {
      case Listing::Honest: m.list = m.honest_list(); break;
      case Listing::None: m.list.clear(); break;
      case Listing::Stale: m.list = m.previous_list; break;
      case Listing::Cut: {
        lines.resize(lines.size() - dice_.between(1, std::min<std::size_t>(3, lines.size() - 1)));
        m.list.clear();
        for (const std::string& l : lines) m.list += l + "\n";
        break;
      }
      case Listing::Lying: {
        std::string& line = lines[dice_.between(0, lines.size() - 1)];
        line = line.substr(0, line.size() - 64) + digest(dice_.bytes(16));
        m.list.clear();
        for (const std::string& l : lines) m.list += l + "\n";
        break;
      }
    }
  }

  Listing any_listing(bool new_version) {
    const std::size_t l = new_version ? dice_.weighted({0.6, 0.14, 0.12, 0.07, 0.07})
                                      : dice_.weighted({0.45, 0.25, 0, 0.15, 0.15});
    return static_cast<Listing>(l);
  }

  void change_site() {
    for (SiteMap* m : listed()) {
      // A download under way is carried on more often than the site moves on.
      const bool under_way = fs::exists(fs::symlink_status(folder_ / (m->name + ".tarnwick.part.version")));
      if (dice_.chance(under_way ? 0.15 : 0.35)) {
        m->previous_list = m->honest_list();
        m->previous_size = m->bytes.size();
        std::string what;
        m->bytes = edited(m->bytes, m->head, m->piece, what);
        if (dice_.chance(0.2)) m->piece = any_piece();
        ++m->version;
        m->mtime = past_time();
        set_listing(*m, any_listing(true));
        served_[m->name][m->version_text()] = m->bytes;
        step_ += fmt::format(" {} v{}: {} ({} bytes, pieces of {}), list {};", m->name, m->version, what,
                             m->bytes.size(), m->piece, listing_name(m->listing));
      } else if (dice_.chance(under_way ? 0.05 : 0.12)) {
        set_listing(*m, any_listing(false));
        step_ += fmt::format(" {}'s list now {};", m->name, listing_name(m->listing));
      } else if (dice_.chance(0.08)) {
        m->mtime = past_time();
        step_ += fmt::format(" {}'s file touched;", m->name);
      }
    }
    const std::vector<SiteMap*> now = listed();
    if (now.size() > 1 && dice_.chance(0.12)) {
      SiteMap* dropped = dice_.pick(now);
      dropped->listed = false;
      dropped->on_site = dice_.chance(0.5);
      step_ += fmt::format(" {} dropped{};", dropped->name, dropped->on_site ? "" : " with its files");
    }
    if (listed().size() < MOST_MAPS && dice_.chance(0.18)) {
      std::vector<SiteMap*> gone;
      for (SiteMap& m : maps_) {
        if (!m.listed) gone.push_back(&m);
      }
      if (!gone.empty() && dice_.chance(0.5)) {
        SiteMap* back = dice_.pick(gone);
        back->listed = back->on_site = true;
        ++back->version;
        back->mtime = past_time();
        served_[back->name][back->version_text()] = back->bytes;
        step_ += fmt::format(" {} listed again as v{};", back->name, back->version);
      } else {
        add_map();
      }
    }
  }

  // -- a careless user

  // Between runs someone changes the folder now and then: a byte of a map
  // not yet recorded (one checked whole, a part by pieces, a file at the
  // map's name) changed past what a scene's open reads, its times put back;
  // or a link put at the name of a map not yet recorded, to a copy of the
  // map outside the folder. Neither is ever recorded as the map, and
  // nothing is written through the link. A file checked whole is rare, and
  // is changed more often when there is one.
  void meddle() {
    std::vector<fs::path> checked, others;
    std::vector<const SiteMap*> unrecorded;
    for (const SiteMap* m : listed()) {
      if (fs::exists(fs::symlink_status(folder_ / (m->name + ".version")))) continue;
      unrecorded.push_back(m);
      const fs::path part = folder_ / (m->name + ".tarnwick.part"), scene = folder_ / (m->name + ".tarnwick");
      const auto mark = regular_file(folder_ / (m->name + ".tarnwick.part.version"));
      const bool at_part = regular_file(part).has_value();
      if (mark && mark->find("\nchecked ") != std::string::npos) {
        checked.push_back(at_part ? part : scene);
      } else if (mark && mark->ends_with(" pieces\n") && at_part) {
        others.push_back(part);
      }
      if (!at_part && regular_file(scene)) others.push_back(scene);
    }
    if (!dice_.chance(checked.empty() ? 0.07 : 0.5)) return;
    if (!checked.empty() || (!others.empty() && dice_.chance(0.6))) {
      const fs::path file = dice_.pick(checked.empty() ? others : checked);
      const SiteMap* m = map_named(file.filename().string().substr(0, file.filename().string().find('.')));
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      if (static_cast<std::uint64_t>(st.st_size) <= m->head) return;
      const auto at = static_cast<off_t>(dice_.between(m->head, static_cast<std::uint64_t>(st.st_size) - 1));
      FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
      char byte = 0;
      if (!fd || ::pread(fd.get(), &byte, 1, at) != 1) return;
      byte = static_cast<char>(byte ^ 0x20);
      if (::pwrite(fd.get(), &byte, 1, at) != 1) return;
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(fd.get(), times);
      step_ += fmt::format(" the user changed byte {} of {}, its times put back;", at, file.filename().string());
    } else if (!unrecorded.empty()) {
      const SiteMap* m = dice_.pick(unrecorded);
      const fs::path copy = dir_ / "game" / "outside" / (m->name + ".tarnwick"), scene = folder_ / (m->name + ".tarnwick");
      write_file(copy, m->bytes);
      fs::remove(scene);
      fs::create_symlink(copy, scene);
      step_ += fmt::format(" the user put at {}.tarnwick a link to a copy of v{} outside the folder;", m->name,
                           m->version);
    }
  }

  // Writes the site's files as the model has them.
  void publish() {
    const fs::path scenes = site_root_ / "scenes";
    fs::create_directories(scenes);
    std::string maps_list;
    for (const SiteMap& m : maps_) {
      const fs::path file = scenes / (m.name + ".tarnwick"), list = scenes / (m.name + ".tarnwick.chunks");
      if (!m.on_site) {
        fs::remove(file);
        fs::remove(list);
        continue;
      }
      if (m.listed) {
        maps_list += fmt::format("{} {} {} Map {}\n", m.name, m.version, (m.bytes.size() + 999'999) / 1'000'000, m.name);
      }
      write_file(file, m.bytes);
      const struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      if (m.list.empty()) {
        fs::remove(list);
      } else {
        write_file(list, m.list);
      }
    }
    write_file(scenes / "maps.txt", maps_list);
  }

  SiteFlags choose_flags() {
    SiteFlags f;
    f.validators = dice_.pick(std::vector<std::string>{"both", "both", "both", "etag", "date", "none"});
    f.ignore_if_range = dice_.chance(0.2);
    f.range_blind = dice_.chance(0.12);
    if (dice_.chance(0.25)) f.partial = dice_.pick(std::vector<std::string>{"both", "etag", "date", "none", "weak"});
    if (dice_.chance(0.06)) {
      const SiteMap& m = *dice_.pick(listed());
      f.busy = dice_.pick(std::vector<std::string>{"maps.txt", m.name + ".tarnwick", m.name + ".tarnwick.chunks"});
    }
    f.short_ranges = dice_.chance(0.04);
    bool cut_or_stale = false;
    for (SiteMap* m : listed()) cut_or_stale |= m->listing == Listing::Cut || m->listing == Listing::Stale;
    const std::size_t total = dice_.weighted({0.86, 0.08, 0.06});
    if (total == 1) f.range_total = std::to_string(dice_.between(1, 2 * LARGEST_MAP));
    // A site that keeps its size to itself and lists too few bytes serves a
    // file nobody can tell from the one the list describes.
    if (total == 2 && !cut_or_stale) f.range_total = "*";
    return f;
  }

  // The most operations of each kind a run has made so far, to aim a fault within.
  std::uint64_t within(const std::string& kind, std::uint64_t otherwise) {
    const auto found = most_operations_.find(kind);
    return std::max<std::uint64_t>(found == most_operations_.end() ? otherwise : found->second, 2) + 1;
  }

  std::string operation_at() {
    // Often aimed at the few steps that put a map in place: its marks, the
    // file itself, its version and its list.
    if (dice_.chance(0.4)) {
      const std::string aim = dice_.pick(std::vector<std::string>{
          "rename:.version", "rename:.part.version", "rename:.tarnwick", "rename:.chunks", "unlink:.version",
          "unlink:.chunks", "unlink:.part", "unlink:.tmp", "write:.tmp", "open:.tmp"});
      return fmt::format("{} {}", aim, dice_.between(1, 3));
    }
    const std::string kind =
        dice_.pick(std::vector<std::string>{"any", "any", "any", "pwrite", "write", "rename", "rename", "unlink", "open",
                                            "truncate"});
    const std::uint64_t n = dice_.between(1, within(kind, kind == "any" ? 80 : kind == "pwrite" ? 40 : 8));
    return fmt::format("{} {}", kind, n);
  }

  Ending choose_ending() {
    Ending e;
    e.kind = static_cast<Ending::Kind>(dice_.weighted({0.4, 0.3, 0.08, 0.14, 0.08}));
    switch (e.kind) {
      case Ending::ByItself: break;
      case Ending::KillAtOperation:
        e.at = dice_.pick(std::vector<std::string>{"kill-before", "kill-mid", "kill-after"}) + " " + operation_at();
        break;
      case Ending::KillAtMoment: e.moment = std::chrono::milliseconds(dice_.between(0, 1500)); break;
      case Ending::FailAtOperation:
        e.at = dice_.pick(std::vector<std::string>{"fail-EIO", "fail-ENOSPC"}) + " " + operation_at();
        break;
      case Ending::FullDisk:
        if (dice_.chance(0.7)) e.at = "full " + operation_at();
        if (e.at.empty() || dice_.chance(0.4)) e.room = dice_.between(0, 3'000'000);
        break;
    }
    return e;
  }

  // -- the folder

  // What the folder proves of each listed map before a run.
  Proven proven_here() {
    Proven proven;
    const std::vector<SiteMap*> now = listed();
    for (const SiteMap* m : now) {
      auto version = regular_file(folder_ / (m->name + ".version"));
      if (version && trimmed(*version) == m->version_text() && fs::exists(folder_ / (m->name + ".tarnwick"))) {
        proven.up_to_date.insert(m->name);
      }
    }
    // Files that a map of this run may change meanwhile prove nothing to another map.
    const auto steady = [&](const std::string& name) {
      const SiteMap* m = map_named(name);
      return m == nullptr || !m->listed || proven.up_to_date.contains(name);
    };
    for (const SiteMap* m : now) {
      if (proven.up_to_date.contains(m->name)) continue;
      const fs::path part = folder_ / (m->name + ".tarnwick.part"), scene = folder_ / (m->name + ".tarnwick");
      const std::optional<std::string> part_bytes = regular_file(part), scene_bytes = regular_file(scene);
      const std::optional<std::string> mark = regular_file(folder_ / (m->name + ".tarnwick.part.version"));
      const std::vector<ListedPiece> pieces = pieces_of(m->list);
      if (pieces.empty()) {
        // A part begun by pieces waits for the site to list its pieces again.
        if (part_bytes && mark && mark->ends_with(" pieces\n")) proven.may_fail.insert(m->name);
        const std::optional<std::string>& checked = part_bytes ? part_bytes : scene_bytes;
        if (mark && mark->starts_with(m->version_text() + " whole\nchecked ") && checked &&
            *checked == served_[m->name][m->version_text()]) {
          proven.checked_whole.insert(m->name);
        }
        continue;
      }
      std::set<std::string> indexed = indexed_digests(m->name, steady);
      Ranges& ranges = proven.pieces[m->name];
      for (const ListedPiece& p : pieces) {
        if (indexed.contains(p.sha) || holds(part_bytes, p) || holds(scene_bytes, p)) {
          if (!ranges.empty() && ranges.back().second == p.offset) {
            ranges.back().second += p.length;
          } else {
            ranges.emplace_back(p.offset, p.offset + p.length);
          }
        }
      }
    }
    return proven;
  }

  // The digests of the pieces on disk that the download finds by their list
  // (a file with a valid list beside it, of its size), and of the maps
  // recorded by pieces, whose list belongs beside them; only those of
  // `map` and of maps that stay as they are through the run.
  std::set<std::string> indexed_digests(const std::string& map, const std::function<bool(const std::string&)>& steady) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".tarnwick.chunks")) continue;
      const std::string owner = name.substr(0, name.size() - std::string(".tarnwick.chunks").size());
      if (owner != map && !steady(owner)) continue;
      const auto list = regular_file(entry.path());
      const auto source = regular_file(folder_ / (owner + ".tarnwick"));
      const std::vector<ListedPiece> pieces = list ? pieces_of(*list) : std::vector<ListedPiece>();
      if (!source || pieces.empty() || total_of(pieces) != source->size()) continue;
      for (const ListedPiece& p : pieces) {
        if (holds(source, p)) found.insert(p.sha);
      }
    }
    for (const auto& [owner, kept] : kept_) {
      if (owner != map && !steady(owner)) continue;
      const auto version = regular_file(folder_ / (owner + ".version"));
      // Set aside while a new version comes, whose part holds what it needs.
      if (!version || trimmed(*version) != kept.version || fs::exists(folder_ / (owner + ".tarnwick.part"))) continue;
      for (const ListedPiece& p : pieces_of(kept.list)) found.insert(p.sha);
    }
    return found;
  }

  // The maps recorded by this run: by pieces, their list belongs beside them.
  void remember_records() {
    for (SiteMap* m : listed()) {
      const auto version = regular_file(folder_ / (m->name + ".version"));
      if (!version || trimmed(*version) != m->version_text()) continue;
      if (const auto was = recorded_.find(m->name); was != recorded_.end() && was->second == m->version_text()) continue;
      recorded_[m->name] = m->version_text();
      if (m->listing == Listing::Honest) {
        kept_[m->name] = Kept{m->version_text(), m->list};
      } else {
        kept_.erase(m->name);
      }
    }
  }

  // Files beside the folder and in the working folder, some named as the download names its own.
  void plant_outside() {
    write_file(dir_ / "game" / "m0.tarnwick.chunks", "0 3 " + digest("abc") + "\n");
    write_file(dir_ / "game" / "m0.tarnwick", "abc");
    write_file(dir_ / "game" / ".m0.version.1.0.tmp", "1\n");
    write_file(dir_ / "game" / "outside" / ".m1.tarnwick.chunks.1.0.tmp", "x");
    write_file(dir_ / "game" / "outside" / "m1.tarnwick.part", "part");
    write_file(cwd_ / "notes.txt", "notes");
  }

  // Every file outside the folder that a run could reach: its name, kind, size, time and digest.
  std::map<std::string, std::string> outside_now() { return files_under({dir_ / "game", cwd_}, folder_); }
  std::map<std::string, std::string> site_now() { return files_under({site_root_}, {}); }

  static std::map<std::string, std::string> files_under(const std::vector<fs::path>& roots, const fs::path& skipped) {
    std::map<std::string, std::string> files;
    for (const fs::path& root : roots) {
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skipped) {
          it.disable_recursion_pending();
          continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = fmt::format("{:o} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) what += " " + digest(read_file(it->path()));
        files[it->path().string()] = what;
      }
    }
    return files;
  }

  // -- the run

  Ran run_program(const std::string& url, const Ending& ending) {
    const fs::path out = logs_ / "out", err = logs_ / "err", operations = logs_ / "operations";
    fs::create_directories(logs_);
    fs::remove(operations);
    const std::vector<std::string> args = {"--fetch-maps", url, "--into", folder_.string()};
    const pid_t pid = detail::start_program(TARNWICK_PROGRAM, args, cwd_, out, err, [&] {
      ::setpgid(0, 0);
      for (const std::string& name : QUIET) ::unsetenv(name.c_str());
      ::setenv("LD_PRELOAD", TARNWICK_FILE_FAULTS, 1);
      ::setenv("TARNWICK_FAULTS_FOLDER", folder_.c_str(), 1);
      ::setenv("TARNWICK_FAULTS_LOG", operations.c_str(), 1);
      if (!ending.at.empty()) ::setenv("TARNWICK_FAULTS_AT", ending.at.c_str(), 1);
      if (ending.room) ::setenv("TARNWICK_FAULTS_ROOM", std::to_string(*ending.room).c_str(), 1);
    });
    ::setpgid(pid, pid);  // also here, so that a kill right away reaches the group
    Ran ran;
    struct rusage usage {};
    const auto started = Clock::now();
    const auto limit = started + scaled_timeout(std::chrono::seconds(120));
    while (::wait4(pid, &ran.status, WNOHANG, &usage) != pid) {
      const auto now = Clock::now();
      const bool moment = ending.kind == Ending::KillAtMoment && now >= started + ending.moment;
      if (moment || now >= limit) {
        ::kill(-pid, SIGKILL);
        ::wait4(pid, &ran.status, 0, &usage);
        ran.killed = true;
        ran.hung = !moment;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid, SIGKILL);  // any curl of a run killed at a file operation
    ran.peak_kib = usage.ru_maxrss;
    ran.out = read_file(out);
    for (const std::string& line : lines_of(read_file(operations))) {
      if (line.starts_with("fired ")) {
        ran.fired = line.substr(6);
      } else {
        ran.operations.push_back(line);
      }
    }
    return ran;
  }

  void count_operations(const Ran& ran) {
    std::map<std::string, std::uint64_t> counts;
    for (const std::string& line : ran.operations) {
      std::istringstream in(line);
      std::uint64_t n;
      std::string kind;
      in >> n >> kind;
      ++counts[kind];
      ++counts["any"];
    }
    for (const auto& [kind, count] : counts) most_operations_[kind] = std::max(most_operations_[kind], count);
  }

  // -- the promises

  std::vector<std::string> check(const SiteFlags& flags, const Ending& ending, const Proven& proven, const Ran& ran,
                                 const std::vector<std::string>& requests) {
    std::vector<std::string> faults;
    // Every map with a version file is the file the site served under that version.
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".version") || name.ends_with(".part.version") || name.starts_with('.')) continue;
      const std::string map = name.substr(0, name.size() - 8);
      const auto text = regular_file(entry.path());
      const std::string version = text ? trimmed(*text) : "?";
      const auto scene = regular_file(folder_ / (map + ".tarnwick"));
      const auto& versions = served_[map];
      const auto served = versions.find(version);
      if (served == versions.end()) {
        faults.push_back(fmt::format("{} says {}, a version the site never listed", name, version));
      } else if (!scene) {
        faults.push_back(fmt::format("{} says {}, but {}.tarnwick is no regular file", name, version, map));
      } else if (*scene != served->second) {
        std::string like = "no version's";
        for (const auto& [v, bytes] : versions) {
          if (bytes == *scene) like = "version " + v + "'s";
        }
        faults.push_back(fmt::format("{} says {}, but {}.tarnwick ({} bytes) is {} file, not version {}'s ({} bytes)",
                                     name, version, map, scene->size(), like, version, served->second.size()));
      }
    }
    // Nothing proven here is asked of the site again.
    for (const std::string& request : requests) {
      const std::size_t space = request.find(' ');
      const std::string path = request.substr(0, space), range = request.substr(space + 1);
      if (!path.starts_with("/scenes/") || !path.ends_with(".tarnwick")) continue;
      const std::string map = path.substr(8, path.size() - 8 - 9);
      if (proven.up_to_date.contains(map)) {
        faults.push_back(fmt::format("{} was up to date, yet asked for: {}", map, request));
        continue;
      }
      if (proven.checked_whole.contains(map)) {
        faults.push_back(fmt::format("{} was here whole, checked by an earlier run, yet asked for: {}", map, request));
        continue;
      }
      const auto pieces = proven.pieces.find(map);
      if (pieces == proven.pieces.end()) continue;
      const SiteMap* m = map_named(map);
      std::uint64_t start = 0, end = m->bytes.size();
      if (range != "-") {
        const std::size_t dash = range.find('-');
        start = std::stoull(range.substr(6, dash - 6));
        if (dash + 1 < range.size()) end = std::stoull(range.substr(dash + 1)) + 1;
      }
      // One byte may be asked of a map whose pieces are all here: the
      // answer's stated size proves that the list ends where the file does.
      if (end - start <= SIZE_PROBE) continue;
      if (const std::uint64_t again = overlap(pieces->second, start, end); again > 0) {
        faults.push_back(fmt::format("{}: {} bytes of pieces already here asked again: {}", map, again, request));
      }
    }
    // A run that ended by itself leaves no temporary of its own, unless the
    // fault was the removal of one, or kept it from the folder's lock (and
    // so from clearing what earlier runs left).
    const bool kept_out = ending.kind == Ending::FailAtOperation &&
                          (ran.fired.find(" unlink ") != std::string::npos || ran.fired.ends_with(" .maps.lock"));
    if (ran.ended_by_itself() && !kept_out) {
      for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        const auto writer = temporary_writer(name);
        // A writer still alive is another process that took the pid of one that ended.
        if (writer && ::kill(*writer, 0) != 0 && errno == ESRCH) faults.push_back(name + " was left behind");
      }
    }
    if (static_cast<std::uint64_t>(ran.peak_kib) * 1024 >= MOST_MEMORY) {
      faults.push_back(fmt::format("the run's peak memory was {} KiB", ran.peak_kib));
    }
    if (ran.hung) faults.push_back("the run had not ended after two minutes");
    if (!ran.killed && !(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) <= 1) &&
        !(WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGKILL && !ran.fired.empty())) {
      faults.push_back("the run ended with " + how_ended(ran.status));
    }
    // A run that says every map is here has every map at its version, and
    // against an honest site a run that ends by itself says so.
    bool honest = flags.busy.empty() && !flags.short_ranges && flags.range_total.empty();
    for (SiteMap* m : listed()) honest = honest && (m->listing == Listing::Honest || m->listing == Listing::None);
    const bool clean_end = ending.kind == Ending::ByItself || (ran.fired.empty() && !ending.room && !ran.killed);
    const bool said_all_here = WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
    for (SiteMap* m : listed()) {
      const auto version = regular_file(folder_ / (m->name + ".version"));
      const bool here = version && trimmed(*version) == m->version_text();
      if (said_all_here && !here) faults.push_back(fmt::format("the run said all was here, but {} is not", m->name));
      if (honest && clean_end && WIFEXITED(ran.status) && !here && !proven.may_fail.contains(m->name)) {
        faults.push_back(fmt::format("the site was honest and the run ended by itself, but {} v{} was not finished",
                                     m->name, m->version));
      }
    }
    return faults;
  }

  // -- the steps

  void describe(const Ran& ran, const std::vector<std::string>& requests) {
    if (!ran.fired.empty()) step_ += " fired at: " + ran.fired + ";";
    step_ += " " + (ran.killed ? std::string("killed by the test") : how_ended(ran.status)) + ";";
    std::string asked;
    for (const std::string& r : requests) {
      if (r.find(".tarnwick ") != std::string::npos) asked += (asked.empty() ? "" : ", ") + r.substr(8);
    }
    step_ += " asked: " + (asked.empty() ? "no map file" : asked) + ";";
    std::string files;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      files += fmt::format("{}{}({})", files.empty() ? "" : " ", name,
                           entry.is_regular_file() ? std::to_string(entry.file_size()) : "?");
    }
    step_ += " folder: " + files;
    // What it said, without its progress bars.
    std::vector<std::string> said;
    for (const std::string& line : lines_of(ran.out)) {
      if (line.find('\r') == std::string::npos && !trimmed(line).empty()) said.push_back(trimmed(line));
    }
    if (said.size() > 6) said.erase(said.begin(), said.end() - 6);
    for (const std::string& line : said) step_ += "\n      said: " + line;
  }

  std::string report(std::size_t run, const std::vector<std::string>& faults) {
    std::string text = fmt::format("scenario {} broke a promise at run {}:\n", seed_, run);
    for (const std::string& f : faults) text += "  - " + f + "\n";
    text += "steps:\n";
    for (const std::string& s : steps_) text += "  " + s + "\n";
    text += fmt::format("replay: {}={}:1 {} --gtest_filter=FetchRandom.*\n", SERIES_VARIABLE, seed_,
                        fs::read_symlink("/proc/self/exe").string());
    return text;
  }

  std::uint64_t seed_;
  Dice dice_;
  Site& site_;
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

TEST(FetchRandom, TheDownloadsPromisesHoldWhateverTheSiteDoesAndWhereverARunEnds) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  const Series s = series();
  std::printf("[ seed     ] %s=%llu:%zu\n", SERIES_VARIABLE, static_cast<unsigned long long>(s.seed), s.count);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(s.seed));
  Site site;
  std::size_t passed = 0, shown = 0;
  long peak_kib = 0;
  for (std::size_t i = 0; i < s.count; ++i) {
    Scenario scenario(s.seed + i, site);
    const std::string broken = scenario.run();
    peak_kib = std::max(peak_kib, scenario.largest_peak_kib());
    if (broken.empty()) {
      ++passed;
      continue;
    }
    if (shown++ < 5) {
      ADD_FAILURE() << broken;
    } else {
      ADD_FAILURE() << broken.substr(0, broken.find("steps:"));
    }
  }
  std::printf("[ scenarios] %zu of %zu kept every promise; the largest peak of a run was %ld KiB\n", passed, s.count,
              peak_kib);
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
