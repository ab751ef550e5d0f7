// The randomized download test's checks: what the folder proves before a
// run, and the promises checked after every run.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

#include "random_check.h"

namespace tarnwick::viewer::maps::fetch::randomized {

namespace {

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

// The operation a fault ("ACTION KIND N") is aimed at: N.
std::uint64_t aimed_count(const std::string& at) { return std::stoull(at.substr(at.rfind(' ') + 1)); }

// The first map's part that `operations` ("N KIND NAME") write bytes to, if any.
std::optional<std::string> part_written(const std::vector<std::string>& operations) {
  for (const std::string& line : operations) {
    std::istringstream in(line);
    std::uint64_t n;
    std::string kind, name;
    in >> n >> kind >> name;
    if ((kind == "write" || kind == "pwrite") && name.ends_with(".tarnwick.part")) return name;
  }
  return std::nullopt;
}

std::uint64_t overlap(const Ranges& ranges, std::uint64_t start, std::uint64_t end) {
  std::uint64_t shared = 0;
  for (const auto& [a, b] : ranges) {
    const std::uint64_t from = std::max(a, start), to = std::min(b, end);
    if (from < to) shared += to - from;
  }
  return shared;
}

}  // namespace

// What the folder proves of each listed map before a run.
Proven Scenario::proven_here() {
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
    proven.parts[m->name] = part_bytes;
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
std::set<std::string> Scenario::indexed_digests(const std::string& map,
                                                const std::function<bool(const std::string&)>& steady) {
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
void Scenario::remember_records() {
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
void Scenario::plant_outside() {
  write_file(dir_ / "game" / "m0.tarnwick.chunks", "0 3 " + digest("abc") + "\n");
  write_file(dir_ / "game" / "m0.tarnwick", "abc");
  write_file(dir_ / "game" / ".m0.version.1.0.tmp", "1\n");
  write_file(dir_ / "game" / "outside" / ".m1.tarnwick.chunks.1.0.tmp", "x");
  write_file(dir_ / "game" / "outside" / "m1.tarnwick.part", "part");
  write_file(cwd_ / "notes.txt", "notes");
}

// Every file outside the folder that a run could reach: its name, kind, size, time and digest.
std::map<std::string, std::string> Scenario::outside_now() { return files_under({dir_ / "game", cwd_}, folder_); }

std::map<std::string, std::string> Scenario::site_now() { return files_under({site_root_}, {}); }

std::map<std::string, std::string> Scenario::files_under(const std::vector<fs::path>& roots, const fs::path& skipped) {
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

std::vector<std::string> Scenario::check(const SiteFlags& flags, const Ending& ending, const Proven& proven,
                                          const Ran& ran, const std::vector<std::string>& requests) {
  std::vector<std::string> faults;
  // The fault library was in the run, and a fault aimed at an operation the
  // run made came: a run that no fault reached proves nothing of faults.
  if (!ran.loaded && !ran.hung) faults.push_back("the fault library was not loaded into the run");
  if (!ending.at.empty() && ran.fired.empty() && ran.aimed >= aimed_count(ending.at)) {
    faults.push_back(fmt::format("the run made {} operations that the fault ({}) aims at, yet it never fired",
                                 ran.aimed, ending.at));
  }
  // So did a file-size limit once a write reached past it, and the room
  // set for the folder once a map's bytes were written, as its room is
  // asked before any are: an ending that never took effect proves nothing.
  if (ending.kind == Ending::FileSizeLimit && !ran.past_limit.empty() && ran.limit_met.empty()) {
    faults.push_back(fmt::format("the run wrote past its file-size limit of {} bytes ({}), yet the limit never "
                                 "refused a write",
                                 ending.file_size, ran.past_limit));
  }
  if (ending.room && !ran.room_reported) {
    if (const std::optional<std::string> part = part_written(ran.operations)) {
      faults.push_back(fmt::format("the run wrote {} with {} bytes set as the folder's room, yet that room was "
                                   "never reported to it",
                                   *part, *ending.room));
    }
  }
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
    bool to_the_end = true;
    if (range != "-") {
      const std::size_t dash = range.find('-');
      start = std::stoull(range.substr(6, dash - 6));
      to_the_end = dash + 1 == range.size();
      if (!to_the_end) end = std::stoull(range.substr(dash + 1)) + 1;
    }
    // One byte may be asked of a map whose pieces are all here: the
    // answer's stated size proves that the list ends where the file does.
    // So may the list's last byte and the one after it, whose answer
    // proves that whatever size the site states, with the bytes from the
    // list's end on, which a site keeping its size to itself must refuse.
    if (end - start <= SIZE_PROBE) continue;
    const std::vector<ListedPiece> listed = pieces_of(m->list);
    if (!listed.empty() && start + 1 == total_of(listed) && end == start + 2) continue;
    if (!listed.empty() && start == total_of(listed) && to_the_end) continue;
    if (const std::uint64_t again = overlap(pieces->second, start, end); again > 0) {
      faults.push_back(fmt::format("{}: {} bytes of pieces already here asked again: {}", map, again, request));
    }
  }
  // A site that ignores ranges sends each map's file once a run: its one
  // answer is read on to every range it holds. A site that compresses a
  // map's file is told by the answer's head: asked once, nothing of it
  // kept, and said.
  std::map<std::string, std::size_t> asked_files;
  for (const std::string& request : requests) {
    const std::string path = request.substr(0, request.find(' '));
    if (path.starts_with("/scenes/") && path.ends_with(".tarnwick")) ++asked_files[path.substr(8)];
  }
  for (const auto& [file, count] : asked_files) {
    if (count > 1 && ((flags.range_blind && flags.busy != file) || flags.gzip == file)) {
      faults.push_back(fmt::format("{} was asked for {} times in one run from a site that {}", file, count,
                                   flags.gzip == file ? "sends it compressed" : "ignores ranges"));
    }
  }
  if (const SiteMap* m = flags.gzip.empty() ? nullptr : map_named(flags.gzip.substr(0, flags.gzip.find('.')));
      m != nullptr && m->listed && !proven.up_to_date.contains(m->name) && !proven.checked_whole.contains(m->name)) {
    if (pieces_of(m->list).empty() && regular_file(folder_ / (m->name + ".tarnwick.part")) != proven.parts.at(m->name)) {
      faults.push_back(fmt::format("{}'s part changed though the site sent its file compressed", m->name));
    }
    const std::string words = fmt::format("could not be fetched: the site sends {} compressed (Content-Encoding: gzip); "
                                          "a map must be served as it is",
                                          flags.gzip);
    if (asked_files.contains(flags.gzip) && ran.ended_by_itself() && ran.out.find(words) == std::string::npos) {
      faults.push_back(fmt::format("{} was sent compressed, and the run never said so", m->name));
    }
  }
  // A site that ignores ranges, asked for a range past a map's start,
  // sends the bytes before it too: a run that ended by itself says why so
  // many came, whatever became of the map. Not when the answer's head
  // stopped it (a size other than its list's, a compressed file, a busy
  // site), nor for a whole file carried on, which may be another file.
  if (flags.range_blind && ran.ended_by_itself() && ran.out.find(" does not serve ranges: ") == std::string::npos) {
    for (const std::string& request : requests) {
      const std::size_t space = request.find(' ');
      const std::string path = request.substr(0, space), range = request.substr(space + 1);
      if (!path.starts_with("/scenes/") || !path.ends_with(".tarnwick") || !range.starts_with("bytes=")) continue;
      const std::string file = path.substr(8), map = file.substr(0, file.size() - 9);
      const std::uint64_t start = std::stoull(range.substr(6));
      const SiteMap* m = map_named(map);
      const std::vector<ListedPiece> listed = m ? pieces_of(m->list) : std::vector<ListedPiece>();
      if (start == 0 || range.ends_with("-") || file == flags.gzip || file == flags.busy || listed.empty() ||
          total_of(listed) != m->bytes.size()) {
        continue;
      }
      faults.push_back(fmt::format("{} was answered with the whole file, yet the run never said that the site "
                                   "serves no ranges",
                                   request));
      break;
    }
  }
  // What came whole from a site that names its file by no validator can
  // never be carried on: a run that ended by itself leaves no part of a map
  // whose whole file it was sent, but one it checked whole and did not get
  // to record, or one a fault kept from being removed.
  const bool removal_failed = ran.fired.find(" unlink ") != std::string::npos || ran.fired.starts_with("immutable ");
  if (flags.validators == "none" && ran.ended_by_itself() && !removal_failed) {
    for (const std::string& request : requests) {
      const std::size_t space = request.find(' ');
      const std::string path = request.substr(0, space);
      if (!path.starts_with("/scenes/") || !path.ends_with(".tarnwick") || request.substr(space + 1) != "-") continue;
      const std::string file = path.substr(8), map = file.substr(0, file.size() - 9);
      const SiteMap* m = map_named(map);
      if (m == nullptr || !m->on_site || file == flags.gzip || file == flags.busy) continue;
      const std::optional<std::string> mark = regular_file(folder_ / (map + ".tarnwick.part.version"));
      if (mark && mark->find(" whole\nchecked ") != std::string::npos) continue;
      if (fs::exists(fs::symlink_status(folder_ / (file + ".part")))) {
        faults.push_back(fmt::format("{}.part was left, though its whole file came from a site that gives no "
                                     "validator",
                                     file));
      }
    }
  }
  // The console's bars never go back, nor past their total; a part that
  // the words say the next start carries on is there.
  for (const std::vector<DrawnBar>& bars : bars_of(ran.out)) {
    for (std::size_t i = 0; i < bars.size(); ++i) {
      if (bars[i].done_mb > bars[i].total_mb || (i > 0 && bars[i].cells < bars[i - 1].cells)) {
        faults.push_back(fmt::format("a progress bar went from {} cells ({} MB) to {} ({} of {} MB)",
                                     i > 0 ? bars[i - 1].cells : 0, i > 0 ? bars[i - 1].done_mb : 0, bars[i].cells,
                                     bars[i].done_mb, bars[i].total_mb));
        break;
      }
    }
  }
  for (const std::string& line : lines_of(ran.out)) {
    const std::string part_said = folder_.string() + "/";
    const std::size_t at = line.find(part_said), keeps = line.find(".tarnwick.part keeps ");
    const bool carried_on = line.ends_with("carries it on") || line.ends_with("fetches only the rest");
    if (at == std::string::npos || keeps == std::string::npos || !carried_on) continue;
    const std::string name = line.substr(at + part_said.size(), keeps - at - part_said.size());
    if (!regular_file(folder_ / (name + ".tarnwick.part"))) {
      faults.push_back(fmt::format("the run said \"{}\", but that part is not there", trimmed(line)));
    }
  }
  // A run that ended by itself leaves no temporary of its own, unless the
  // fault was the removal of one, or kept it from the folder's lock (and
  // so from clearing what earlier runs left); nor can it remove one that
  // the fault made immutable.
  const bool kept_out = ending.kind == Ending::FailAtOperation &&
                        (ran.fired.find(" unlink ") != std::string::npos || ran.fired.ends_with(" .maps.lock"));
  std::string immutable;
  if (ran.fired.starts_with("immutable ")) {
    immutable = ran.fired.substr(ran.fired.rfind(' ') + 1);
    immutable = immutable.substr(immutable.find('>') + 1);
  }
  if (ran.ended_by_itself() && !kept_out) {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name == immutable) continue;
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
  bool honest = flags.busy.empty() && !flags.short_ranges && flags.range_total.empty() && flags.gzip.empty();
  for (SiteMap* m : listed()) honest = honest && (m->listing == Listing::Honest || m->listing == Listing::None);
  const bool clean_end = ending.kind == Ending::ByItself ||
                         (ran.fired.empty() && !ending.room && !ran.killed && ending.kind != Ending::FileSizeLimit);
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

}  // namespace tarnwick::viewer::maps::fetch::randomized
