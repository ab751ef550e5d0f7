// The randomized download test's site: its maps and how they change
// between runs, its answers for a run, and a careless user of the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "random_check.h"

namespace tarnwick::viewer::maps::fetch::randomized {

namespace {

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

}  // namespace

SiteMap* Scenario::map_named(const std::string& name) {
  for (SiteMap& m : maps_) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::vector<SiteMap*> Scenario::listed() {
  std::vector<SiteMap*> l;
  for (SiteMap& m : maps_) {
    if (m.listed) l.push_back(&m);
  }
  return l;
}

std::size_t Scenario::any_piece() {
  return dice_.pick(std::vector<std::size_t>{16'384, 20'000, 32'768, 50'000, 65'536});
}

std::int64_t Scenario::past_time() { return SITE_TIME - static_cast<std::int64_t>(dice_.between(100, 10'000'000)); }

// A new map: its own scene, or another map's file with some pieces
// changed, whose pieces can be copied.
void Scenario::add_map() {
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
std::string Scenario::edited(std::string bytes, std::size_t head, std::size_t piece, std::string& what) {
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

void Scenario::set_listing(SiteMap& m, Listing listing) {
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

Listing Scenario::any_listing(bool new_version) {
  const std::size_t l = new_version ? dice_.weighted({0.6, 0.14, 0.12, 0.07, 0.07})
                                    : dice_.weighted({0.45, 0.25, 0, 0.15, 0.15});
  return static_cast<Listing>(l);
}

void Scenario::change_site() {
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

// Between runs someone changes the folder now and then: a byte of a map
// not yet recorded (one checked whole, a part by pieces, a file at the
// map's name) changed past what a scene's open reads, its times put back;
// or a link put at the name of a map not yet recorded, to a copy of the
// map outside the folder. Neither is ever recorded as the map, and
// nothing is written through the link. A file checked whole is rare, and
// is changed more often when there is one.
void Scenario::meddle() {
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
void Scenario::publish() {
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

SiteFlags Scenario::choose_flags() {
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
  // A site that keeps its size to itself, with lists that are right or
  // not, longer than its file or shorter.
  const std::size_t total = dice_.weighted({0.84, 0.08, 0.08});
  if (total == 1) f.range_total = std::to_string(dice_.between(1, 2 * LARGEST_MAP));
  if (total == 2) f.range_total = "*";
  // A site that compresses a map's file whatever it is asked.
  if (f.busy.empty() && dice_.chance(0.06)) f.gzip = dice_.pick(listed())->name + ".tarnwick";
  return f;
}

}  // namespace tarnwick::viewer::maps::fetch::randomized
