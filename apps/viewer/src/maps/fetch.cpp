#include "fetch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "fetch_checks.h"
#include "fetch_index.h"
#include "fetch_lock.h"
#include "fetch_pieces.h"
#include "fetch_stop.h"
#include "fetch_whole.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

using MapResult = Expected<std::uint64_t, std::string>;

std::string trim_trailing_slashes(std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site);
}

// A list read whole: its bytes when they came within `most` and are UTF-8.
struct FetchedList {
  std::optional<Bytes> bytes;
  bool too_large = false;  // the site's list held more than `most` bytes
  bool compressed = false;  // it came, but gzip-compressed
  std::string failure;     // the transport's words, when no answer came
  std::string_view text() const { return as_text(*bytes); }
};

// gzip's first two bytes: a site that compresses what was not asked compressed.
bool gzip_compressed(const Bytes& bytes) { return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B; }

FetchedList fetch_list(FetchTransport& transport, const std::string& address, std::uint64_t most) {
  auto list = transport.fetch_range(address, std::nullopt, most);
  // A transport that let more through is held to the limit too.
  if (list && list->size() > most) list = unexpected(too_large_answer(most));
  FetchedList fetched;
  fetched.too_large = !list && list.error() == too_large_answer(most);
  if (!list) fetched.failure = std::move(list.error());
  if (list && text::valid_utf8(as_text(*list))) {
    fetched.bytes = std::move(*list);
  } else if (list) {
    fetched.compressed = gzip_compressed(*list);
  }
  return fetched;
}

// Whether the text holds control characters no list of lines has: NUL
// bytes and the like are some file's, not a list's.
bool holds_controls(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') || byte == 0x7F;
  });
}

// What came from a site that answered with no map's line and no refused
// name: none when the answer was a list of lines after all (comments,
// blank lines), which counts as no answer.
std::optional<std::string> what_came(const std::string& given, const FetchedList& list) {
  if (!list.failure.empty()) return std::nullopt;
  if (list.compressed) return fmt::format("{}'s maps list came gzip-compressed, not as text", shown(given));
  if (!list.bytes || holds_controls(list.text())) return fmt::format("{}'s maps list is not text", shown(given));
  if (list.bytes->empty()) return fmt::format("{}'s maps list is empty", shown(given));
  return std::nullopt;
}

// A line of a maps list that names no map and is not meant to: its place
// in the list, and why.
struct LeftOutLine {
  std::size_t number = 0;  // the first is 1
  std::string line;        // as it stands, without its line end
  std::string why;
};

// What a site's maps list gives: its maps, one a name, the names it lists
// more than once, the names it refused, and the lines it left out.
struct ListedMaps {
  std::vector<MapEntry> maps;
  std::vector<std::string> named_again;
  std::vector<std::string> refused_names;
  std::vector<LeftOutLine> left_out;
  std::size_t left_out_count = 0;  // the lines left out, those past the first few too
};

// The site whose list is used, and what it lists.
struct ChosenSite {
  std::string site;  // without trailing '/'s
  ListedMaps listed;
};

// Why a line is no map's line, naming the field and the rule it breaks.
std::string left_out_because(const MapLineFault& fault) {
  using Is = MapLineFault::Is;
  const std::string field(fault.field);
  switch (fault.is) {
    case Is::EndsEarly:
      return fmt::format("it ends before {}: a map's line is NAME VERSION MEGABYTES TITLE", field);
    case Is::TwoSpaces:
      return fmt::format("it has two spaces in a row before {}: the fields are separated by single spaces", field);
    case Is::BadChar:
      if (fault.character == "\t") {
        return fmt::format("its {} \"{}\" holds a tab: the fields are separated by single spaces", field,
                           shown(fault.word));
      }
      return fmt::format("its {} \"{}\" holds '{}', and a {} holds only letters, digits, '-' and '_'", field,
                         shown(fault.word), shown(fault.character), field == "NAME" ? "name" : "version");
    case Is::BadNumber:
      return fmt::format("its MEGABYTES \"{}\" is not a whole number from 0 to {}{}", shown(fault.word), UINT32_MAX,
                         fault.word.find('\t') != std::string_view::npos
                             ? ": the fields are separated by single spaces, not tabs"
                             : "");
    case Is::Blank:
    case Is::Comment:
      break;
  }
  return "it is no map's line";
}

// The lines that name the list's lines left out, the first few each in a
// line of its own: "the maps list" is the list of the maps checked, said
// among them, and the list of a site not used is named by its site.
std::vector<std::string> left_out_lines(const ListedMaps& listed, const std::optional<std::string>& site) {
  const std::string list = site ? fmt::format("{}'s maps list", shown(*site)) : std::string("the maps list");
  const std::string_view indent = site ? "" : "  ";
  std::vector<std::string> lines;
  for (const LeftOutLine& left : listed.left_out) {
    lines.push_back(fmt::format("{}Line {} of {}, \"{}\", is left out: {}", indent, left.number, list,
                                shown(left.line), left.why));
  }
  if (listed.left_out_count > listed.left_out.size()) {
    lines.push_back(fmt::format("{}{} more lines of {} are left out", indent,
                                listed.left_out_count - listed.left_out.size(), list));
  }
  return lines;
}

// The line that ends a check of a list with lines left out.
std::string left_out_closing(std::size_t count) {
  if (count == 1) return "1 line of the maps list was left out, so any map it was meant to list was not checked.";
  return fmt::format("{} lines of the maps list were left out, so any map they were meant to list was not checked.",
                     count);
}

ListedMaps maps_of(std::string_view list) {
  ListedMaps listed;
  // Two entries of one name share its files: each would replace the other's
  // download, and the map would never be up to date. The first counts.
  std::unordered_map<std::string, bool> names;  // whether each is named again
  std::size_t number = 0;
  for_each_line(list, [&](std::string_view line) {
    ++number;
    auto entry = read_map_line(line);
    if (entry) {
      const auto [name, first] = names.try_emplace(entry->name, false);
      if (first) {
        listed.maps.push_back(std::move(*entry));
      } else if (!std::exchange(name->second, true)) {
        listed.named_again.push_back(std::move(entry->name));
      }
      return;
    }
    if (auto name = refused_name(line)) listed.refused_names.push_back(std::move(*name));
    // Blank lines and comments name no map, and are not meant to.
    const MapLineFault::Is is = entry.error().is;
    if (is == MapLineFault::Is::Blank || is == MapLineFault::Is::Comment) return;
    if (++listed.left_out_count > NAMED_LINES) return;
    if (line.ends_with('\r')) line.remove_suffix(1);  // of a line end written "\r\n"
    listed.left_out.push_back(LeftOutLine{number, std::string(line), left_out_because(entry.error())});
  });
  return listed;
}

// Why a site that gave no list gave none, for a line of its own: the
// first line of curl's words (the rest is curl's advice), or ours when the
// list came and named no map.
std::string why_silent(const std::string& given, const FetchedList& list) {
  if (list.failure.empty()) return fmt::format("{}'s maps list holds no map's line", shown(given));
  const std::string_view failure = list.failure;
  const std::string_view first = text::trim(failure.substr(0, failure.find('\n')));
  return fmt::format("{}'s maps list did not come: {}", shown(given), shown(first));
}

// The first site that answers with a list of maps, or the lines that say
// why none did: one for each site that gave no answer, then the sentence.
Expected<ChosenSite, std::vector<std::string>> choose_site(FetchTransport& transport,
                                                           const std::vector<std::string>& sites,
                                                           const std::vector<std::string>& invalid) {
  std::vector<std::string> silent;   // the sites as given that gave no list
  std::vector<std::string> why;      // and why, a line each
  std::vector<std::string> refused;  // why each site that answered gave none
  for (const std::string& given : sites) {
    if (stop_asked()) break;
    // curl would read such a site as one of its options.
    if (given.starts_with('-')) {
      refused.push_back(fmt::format("{} is no site's address, as an address never begins with '-'", shown(given)));
      continue;
    }
    const std::string base = trim_trailing_slashes(given);
    if (base.empty()) {
      refused.push_back(fmt::format("\"{}\" is no site's address", shown(given)));
      continue;
    }
    // Named already, and never asked.
    if (std::ranges::find(invalid, given) != invalid.end()) {
      refused.push_back(fmt::format("{} is not a valid URL", shown(given)));
      continue;
    }
    const FetchedList list = fetch_list(transport, base + "/scenes/maps.txt", MAPS_LIST_LIMIT);
    if (list.too_large) {
      refused.push_back(fmt::format("{}'s maps list is larger than {} bytes, the most a maps list may hold",
                                    shown(given), MAPS_LIST_LIMIT));
      continue;
    }
    ListedMaps listed = list.bytes ? maps_of(list.text()) : ListedMaps{};
    if (!listed.maps.empty()) return ChosenSite{base, std::move(listed)};
    if (listed.refused_names.empty()) {
      // A site that answered with no list is not one that did not answer.
      if (auto came = what_came(given, list)) {
        refused.push_back(std::move(*came));
      } else {
        silent.push_back(given);
        if (silent.size() <= NAMED_ITEMS) {
          why.push_back(why_silent(given, list));
          // Its lines that name no map, each with why.
          for (std::string& line : left_out_lines(listed, given)) why.push_back(std::move(line));
        }
      }
    } else {
      refused.push_back(fmt::format("{} lists only maps whose names were refused, as a name and a version hold only "
                                    "letters, digits, '-' and '_': {}",
                                    shown(given), named_items(listed.refused_names)));
      if (refused.size() <= NAMED_ITEMS) {
        for (std::string& line : left_out_lines(listed, given)) why.push_back(std::move(line));
      }
    }
  }
  std::vector<std::string> clauses;
  if (!silent.empty()) clauses.push_back(named_items(silent) + " did not answer");
  for (std::size_t i = 0; i < refused.size() && i < NAMED_ITEMS; ++i) clauses.push_back(refused[i]);
  if (refused.size() > NAMED_ITEMS) {
    clauses.push_back(fmt::format("{} more sites' lists were refused", refused.size() - NAMED_ITEMS));
  }
  why.push_back(fmt::format("The maps could not be checked: {}.", join(clauses, "; ")));
  return unexpected(std::move(why));
}

// The sites the transport would refuse as no valid address, each with the
// line that names it, found before any site is asked. A site that reads as
// an option or names nothing is left to be refused in its turn, never given
// to curl.
struct InvalidSites {
  std::vector<std::string> given;  // as given, in order
  std::vector<std::string> lines;  // a line each, the first few
};

InvalidSites invalid_sites(FetchTransport& transport, const std::vector<std::string>& sites) {
  InvalidSites invalid;
  for (const std::string& given : sites) {
    const std::string base = trim_trailing_slashes(given);
    if (given.starts_with('-') || base.empty()) continue;
    const std::optional<std::string> fault = transport.address_fault(base + "/scenes/maps.txt");
    if (!fault) continue;
    invalid.given.push_back(given);
    if (invalid.lines.size() == NAMED_ITEMS) continue;
    invalid.lines.push_back(fmt::format("{} is not a valid URL: {}{}", shown(given), shown(*fault),
                                        given.find(' ') != std::string::npos
                                            ? "; a space in an address is written %20"
                                            : ""));
  }
  return invalid;
}

// The sentence that ends a check whose every site is no valid address.
std::string none_valid(const InvalidSites& invalid) {
  return fmt::format("The maps could not be checked: {} {}, so no site was asked.", named_items(invalid.given),
                     invalid.given.size() == 1 ? "is not a valid URL" : "are not valid URLs");
}

// The line that ends a run a stop cut short, at `map` (none before the
// maps were checked): what the broken transfer left, when it left one.
std::string stopped_at(const MapEntry* map, const MapNotes& notes) {
  if (map == nullptr) return "Stopped before the maps were checked.";
  if (notes.next_start) return fmt::format("Stopped while {} came: {}.", shown_title(*map), *notes.next_start);
  if (notes.not_kept) return fmt::format("Stopped while {} came: {}.", shown_title(*map), *notes.not_kept);
  return fmt::format("Stopped at {}: what is here is kept, and the next start carries on.", shown_title(*map));
}

// The map's list of pieces on the site, or why it has no usable one.
Expected<std::vector<Piece>, std::string> site_pieces(const MapEntry& map, const FetchedList& list) {
  if (list.too_large) {
    return unexpected(fmt::format("its list of pieces is larger than {} bytes, the most a list of pieces may hold",
                                  PIECE_LIST_LIMIT));
  }
  if (!list.bytes) {
    return unexpected(list.failure.empty() ? std::string("its list of pieces is not text")
                                           : "its list of pieces did not come: " + list.failure);
  }
  auto pieces = parse_pieces(list.text());
  if (!pieces) return unexpected(std::string("its list of pieces breaks the list's rules"));
  // A list far larger than the map it describes would size the part file at the site's will.
  if (pieces->back().offset + pieces->back().length > largest_listed_file(map.megabytes)) {
    return unexpected(fmt::format("its list of pieces describes a file far larger than its listed size of {} MB",
                                  map.megabytes));
  }
  return std::move(*pieces);
}

// Whether the map may come whole, its list of pieces unusable for `why`.
// Not when the list failed for a passing reason: next time it comes, and
// pieces already on disk are copied rather than fetched again. Nor over a
// part begun by pieces, which the whole file would empty: its pieces were
// checked, and a site that has dropped its list for good leaves the part
// for the user to remove.
Expected<void, std::string> may_come_whole(FetchReporter& reporter, const MapEntry& map, const MapFiles& files,
                                           const FetchedList& list, const std::string& why) {
  if (passing_failure(list.failure)) {
    return unexpected(fmt::format("{}; nothing here was changed, and the next start carries on", why));
  }
  if (begun_by_pieces(files)) {
    return unexpected(fmt::format("{}; {} holds pieces already checked, kept for when the site lists its pieces "
                                  "again: to fetch the map whole instead, remove that file",
                                  why, path_excerpt(files.part)));
  }
  if (list.too_large) reporter.say(fmt::format("  {}: {}, so the whole file comes instead", shown_title(map), why));
  return {};
}

// One map's road: by pieces when the site lists them, else whole. Gives
// the bytes downloaded; what the road leaves to be said goes to `notes`.
MapResult fetch_map(FetchTransport& transport, FetchReporter& reporter, const fs::path& folder,
                    const std::string& site, const MapEntry& map, std::optional<PieceIndex>& index,
                    MapNotes& notes) {
  // NAME holds only letters, digits, '-' and '_', so every file stays in the folder.
  const MapFiles files{folder / (map.name + ".tarnwick"), folder / (map.name + ".version"),
                       folder / (map.name + ".tarnwick.chunks"), folder / (map.name + ".tarnwick.part"),
                       folder / (map.name + ".tarnwick.part.version"), site + "/scenes/" + map.name + ".tarnwick"};
  if (up_to_date(map, files)) return 0;
  // Before anything is written: a part made under a name whose mark can't be would be left empty.
  if (auto fits = names_fit(folder, map); !fits) return unexpected(std::move(fits.error()));

  FetchedList fetched = fetch_list(transport, files.remote + ".chunks", PIECE_LIST_LIMIT);
  // A list cut short by a stop is no reason to take another road.
  if (stop_asked()) return unexpected(stopped_transfer());
  auto pieces = site_pieces(map, fetched);
  if (!pieces) {
    if (auto whole = may_come_whole(reporter, map, files, fetched, pieces.error()); !whole) {
      return unexpected(std::move(whole.error()));
    }
  }
  // The road by pieces holds the list from here, and sets it aside while a
  // file is checked; a list of up to 64 MiB that is no use is not held.
  std::optional<PieceList> list;
  if (pieces) list.emplace(files.local_list, std::move(*fetched.bytes), std::move(*pieces));
  fetched.bytes.reset();
  // A map already in place, proven the listed version by its pieces (and
  // the site's word on its size) or by the earlier run that checked it
  // whole, needs no room, and no byte of the site's but that word.
  std::uint64_t came = 0;
  auto in_place = list ? finish_in_place_by_pieces(transport, reporter, map, files, index, *list, came)
                       : finish_checked_whole(reporter, map, files, index);
  // More than the byte or two asked came to prove the file's end, whether it did or not.
  if (came > 0) notes.sent_more = true;
  if (!in_place) return unexpected(std::move(in_place.error()));
  if (*in_place) return came;
  // Nothing is written for a map the folder has no room for.
  const std::uint64_t size = list ? list->total() : std::uint64_t{map.megabytes} * 1'000'000u;
  if (auto room = room_for(folder, files.part, size); !room) return unexpected(std::move(room.error()));
  auto downloaded = list ? download_by_pieces(transport, reporter, map, files, folder, index, *list, notes)
                         : download_whole(transport, reporter, map, files, index, notes);
  if (!downloaded) return downloaded;
  return *downloaded + came;
}

}  // namespace

bool fetch_maps(FetchTransport& transport, const std::vector<std::string>& sites, const fs::path& folder,
                FetchReporter& reporter, std::optional<std::chrono::milliseconds> lock_wait) {
  // A site that is no address at all is named before anything is asked, and
  // passed over; with none left, nothing is asked nor made.
  const InvalidSites invalid = invalid_sites(transport, sites);
  for (const std::string& line : invalid.lines) reporter.say(line);
  if (!invalid.given.empty() && invalid.given.size() == sites.size()) {
    reporter.say(none_valid(invalid));
    return false;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    reporter.say(fmt::format("{}: {}", path_excerpt(folder), ec.message()));
    return false;
  }
  // One download at a time: another run's files are never written at once.
  auto lock = lock_folder(folder, reporter, lock_wait);
  if (!lock) {
    reporter.say(stop_asked() ? std::string("Stopped while waiting for the other download to end.") : lock.error());
    return false;
  }
  // A version file, piece list or part mark whose writing an earlier run
  // did not finish, whether its map is still listed or not.
  remove_own_leftovers(folder);
  auto chosen = choose_site(transport, sites, invalid.given);
  if (stop_asked()) {
    reporter.say(stopped_at(nullptr, {}));
    return false;
  }
  if (!chosen) {
    for (const std::string& line : chosen.error()) reporter.say(line);
    return false;
  }

  reporter.say("Checking the maps...");
  const ListedMaps& listed = chosen->listed;
  for (const std::string& line : left_out_lines(listed, std::nullopt)) reporter.say(line);
  if (!listed.named_again.empty()) {
    reporter.say(fmt::format("  Listed more than once, so only the first line of each is used and the others are left "
                             "out: {}",
                             named_items(listed.named_again)));
  }
  bool all_ok = true;
  std::uint64_t downloaded_total = 0;
  bool sent_more = false;  // by the site, asked for part of a file
  // Read from disk by a map that comes by pieces, and dropped before a scene check.
  std::optional<PieceIndex> index;
  for (const MapEntry& map : listed.maps) {
    MapNotes notes;
    const MapResult result = fetch_map(transport, reporter, folder, chosen->site, map, index, notes);
    // Stopped: one line for what is kept, and nothing more is asked.
    if (stop_asked()) {
      reporter.say(stopped_at(&map, notes));
      return false;
    }
    sent_more = sent_more || notes.sent_more;
    if (!result) {
      reporter.say(fmt::format("  {} could not be fetched: {}", shown_title(map), result.error()));
      if (notes.next_start) reporter.say(fmt::format("  {}: {}", shown_title(map), *notes.next_start));
      all_ok = false;
    } else {
      downloaded_total += *result;
    }
  }
  // Why more came than was to download.
  if (sent_more) {
    reporter.say(fmt::format("{} does not serve ranges: asked for part of a file, it sends the whole file, so the "
                             "bytes before each missing part came too; a web server that serves ranges sends only "
                             "what is missing.",
                             shown(chosen->site)));
  }
  if (downloaded_total > 0) {
    reporter.say(fmt::format("Downloaded {:.0f} MB.", megabytes(downloaded_total)));
  } else if (all_ok) {
    reporter.say("The maps are up to date.");
  }
  // What was checked is the list's readable lines, not the whole list.
  if (listed.left_out_count > 0) reporter.say(left_out_closing(listed.left_out_count));
  return all_ok;
}

int fetch_maps_command(const std::vector<std::string>& args) {
  ConsoleReporter console;
  fs::path folder = "assets";
  std::vector<std::string> sites;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--into") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        console.say("--into expects a folder");
        if (i + 1 < args.size()) console.say("An empty argument names no folder.");
        return 2;
      }
      folder = args[++i];
    } else if (args[i].empty() || args[i].starts_with('-')) {
      console.say("--fetch-maps expects the site the maps are on");
      console.say(args[i].empty() ? std::string("An empty argument is no site.")
                                  : fmt::format("{} is no site: a site's address never begins with '-', and the only "
                                                "option is --into.",
                                                shown(args[i])));
      return 2;
    } else {
      sites.push_back(args[i]);
    }
  }
  if (sites.empty()) {
    console.say("--fetch-maps expects the site the maps are on");
    return 2;
  }
  CurlTransport curl;
  const StopOnSignals stop;
  const bool all_here = fetch_maps(curl, sites, folder, console);
  stop.end_as_asked();
  return all_here ? 0 : 1;
}

}  // namespace tarnwick::viewer::maps::fetch
