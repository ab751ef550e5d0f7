#include "fetch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <system_error>

#include "fetch_checks.h"
#include "fetch_index.h"
#include "fetch_lock.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

std::string trim_trailing_slashes(std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site);
}

Expected<std::uint64_t, std::string> download_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                        const MapEntry& map, const MapFiles& files,
                                                        const fs::path& folder, std::optional<PieceIndex>& index,
                                                        const std::vector<Piece>& pieces, std::string_view list_text) {
  const std::uint64_t total = pieces.back().offset + pieces.back().length;
  const std::string title = shown_title(map);
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  const bool part_existed = opened->existed;
  Fd part = std::move(opened->fd);
  // A whole file's part is no longer carried on once this one has changed it.
  if (const std::string mark = part_mark(map.version, false); !marked(files.part_mark, mark)) {
    if (auto written = write_whole_file(files.part_mark, mark); !written) return unexpected(written.error());
  }
  if (::ftruncate(part.get(), static_cast<off_t>(total)) != 0) return unexpected(file_error(files.part, errno));

  if (!index) index = PieceIndex::of_folder(folder);
  std::map<std::uint32_t, Fd> sources;  // each opened once for this map
  // The piece, read from a file on disk that holds it, written into the part.
  const auto copied = [&](const Piece& p, const Digest& digest) -> Expected<bool, std::string> {
    for (const PieceIndex::Record& found : index->find(digest)) {
      if (found.length != p.length) continue;
      auto source = sources.find(found.source);
      if (source == sources.end()) {
        // Only a regular file is read: a FIFO under a map's name would hold the read.
        auto opened = open_regular_file(index->source(found.source));
        source = sources.emplace(found.source, Fd(opened ? opened->release() : -1)).first;
      }
      if (!source->second) continue;
      auto bytes = read_piece(source->second.get(), found.offset, found.length);
      if (!bytes || sha256(*bytes) != digest) continue;
      if (auto written = write_at(part.get(), files.part, *bytes, p.offset); !written) {
        return unexpected(written.error());
      }
      return true;
    }
    return false;
  };

  std::uint64_t done = 0;
  std::vector<size_t> missing;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const std::optional<Digest> digest = digest_of_hex(p.sha256);
    if (digest && part_existed) {
      auto bytes = read_piece(part.get(), p.offset, p.length);
      if (bytes && sha256(*bytes) == *digest) {
        done += p.length;
        continue;
      }
    }
    if (digest) {
      auto copy = copied(p, *digest);
      if (!copy) return unexpected(copy.error());
      if (*copy) {
        done += p.length;
        continue;
      }
    }
    missing.push_back(i);
  }
  sources.clear();

  std::uint64_t to_fetch = 0;
  for (size_t i : missing) to_fetch += pieces[i].length;
  reporter.say(fmt::format("  {}: {:.0f} MB to download, {:.0f} MB already here", title, megabytes(to_fetch),
                           megabytes(done)));

  // Runs of neighbouring missing pieces, each within the largest range.
  std::vector<std::pair<size_t, size_t>> runs;  // first and last piece index
  for (size_t i : missing) {
    if (!runs.empty() && runs.back().second + 1 == i &&
        pieces[i].offset + pieces[i].length - pieces[runs.back().first].offset <= MAX_RANGE) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }

  std::uint64_t fetched = 0;
  for (const auto& run : runs) {
    // Named copies: a lambda can't capture a structured binding in every compiler we build with.
    const std::size_t first = run.first;
    const std::size_t last = run.second;
    const std::uint64_t start = pieces[first].offset;
    const std::uint64_t end = pieces[last].offset + pieces[last].length;
    reporter.progress(title, fetched, to_fetch);
    // Each piece is written as soon as its bytes have come and passed their
    // digest, so a range that stops keeps every whole piece before it.
    std::size_t next = first;
    Bytes piece;
    bool mismatch = false;
    auto received = transport.receive_range(
        files.remote, ByteRange{start, end}, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
          // After a piece that missed its digest the answer is only counted:
          // one longer than asked for (a site that ignores ranges) says so.
          while (!bytes.empty() && !mismatch) {
            if (next > last) return sent_more(end - start);
            const Piece& p = pieces[next];
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), p.length - piece.size()));
            piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (piece.size() < p.length) continue;
            if (sha256_hex(piece) != p.sha256) {
              mismatch = true;
              break;
            }
            if (auto written = write_at(part.get(), files.part, piece, p.offset); !written) return written.error();
            fetched += p.length;
            piece.clear();
            ++next;
          }
          return std::nullopt;
        });
    if (!received) return unexpected(received.error());
    if (mismatch) {
      return unexpected(
          fmt::format("{}'s list of pieces is not the list of the map on the site: try again in a minute", title));
    }
  }
  if (to_fetch > 0) reporter.progress(title, fetched, to_fetch);
  if (auto ours = still_named(part.get(), files.part); !ours) return unexpected(ours.error());
  part.reset();

  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  // The file at the scene's name is now this one, whatever its list says.
  index->replace(files.scene, {});
  if (auto written = write_whole_file(files.local_list, list_text); !written) return unexpected(written.error());
  index->replace(files.scene, pieces);
  return fetched;
}

Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter,
                                                    const MapEntry& map, const MapFiles& files,
                                                    std::optional<PieceIndex>& index) {
  const std::string title = shown_title(map);
  reporter.say(fmt::format("  {}: {} MB to download", title, map.megabytes));
  reporter.progress(title, 0, std::uint64_t{map.megabytes} * 1'000'000u);
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  Fd part = std::move(opened->fd);
  // A part of another version, or one that came by pieces, would join
  // two files into one: the download starts afresh.
  if (const std::string mark = part_mark(map.version, true); !opened->existed || !marked(files.part_mark, mark)) {
    if (::ftruncate(part.get(), 0) != 0) return unexpected(file_error(files.part, errno));
    if (auto written = write_whole_file(files.part_mark, mark); !written) return unexpected(written.error());
  }
  const std::uint64_t most = largest_whole_file(map.megabytes);
  const auto downloaded = transport.download(files.remote, files.part, part.get(), most);
  if (!downloaded && downloaded.error() != too_large_answer(most)) return unexpected(downloaded.error());
  struct stat st {};
  if (downloaded && ::fstat(part.get(), &st) != 0) return unexpected(file_error(files.part, errno));
  if (!downloaded || static_cast<std::uint64_t>(st.st_size) > most) {
    // Not the file the list describes: nothing of it is kept.
    ::unlink(files.part.c_str());
    drop_part_mark(files);
    return unexpected(fmt::format("the site's file is larger than {} bytes, more than its listed size of {} MB allows",
                                  most, map.megabytes));
  }
  if (auto ours = still_named(part.get(), files.part); !ours) return unexpected(ours.error());
  if (auto scene = check_scene(part.get(), files.part); !scene) {
    // The site's answer as it stands: carrying it on later would only add to it.
    ::unlink(files.part.c_str());
    drop_part_mark(files);
    return unexpected(scene.error());
  }
  part.reset();
  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  if (index) index->replace(files.scene, {});
  std::error_code ec;
  fs::remove(files.local_list, ec);
  const std::uintmax_t size = fs::file_size(files.scene, ec);
  return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
}

}  // namespace

bool fetch_maps(FetchTransport& transport, const std::vector<std::string>& sites, const fs::path& folder,
                FetchReporter& reporter, std::optional<std::chrono::milliseconds> lock_wait) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    reporter.say(fmt::format("{}: {}", path_excerpt(folder), ec.message()));
    return false;
  }
  // One download at a time: another run's files are never written at once.
  auto lock = lock_folder(folder, reporter, lock_wait);
  if (!lock) {
    reporter.say(lock.error());
    return false;
  }

  std::string site;
  std::vector<MapEntry> maps;
  std::vector<std::string> silent;   // the sites as given that gave no list
  std::vector<std::string> refused;  // why each site that answered gave none
  for (const std::string& given : sites) {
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
    auto list = transport.fetch_range(base + "/scenes/maps.txt", std::nullopt, MAPS_LIST_LIMIT);
    if (list && list->size() > MAPS_LIST_LIMIT) list = unexpected(too_large_answer(MAPS_LIST_LIMIT));
    if (!list && list.error() == too_large_answer(MAPS_LIST_LIMIT)) {
      refused.push_back(fmt::format("{}'s maps list is larger than {} bytes, the most a maps list may hold",
                                    shown(given), MAPS_LIST_LIMIT));
      continue;
    }
    if (!list || !text::valid_utf8(as_text(*list))) {
      silent.push_back(given);
      continue;
    }
    std::vector<MapEntry> listed;
    std::vector<std::string> refused_names;
    for_each_line(as_text(*list), [&](std::string_view line) {
      if (auto entry = parse_map_line(line)) {
        listed.push_back(std::move(*entry));
      } else if (auto name = refused_name(line)) {
        refused_names.push_back(std::move(*name));
      }
    });
    if (!listed.empty()) {
      site = base;
      maps = std::move(listed);
      break;
    }
    if (refused_names.empty()) {
      silent.push_back(given);
    } else {
      refused.push_back(fmt::format("{} lists only maps whose names were refused, as a name and a version hold only "
                                    "letters, digits, '-' and '_': {}",
                                    shown(given), named_items(refused_names)));
    }
  }
  if (maps.empty()) {
    std::vector<std::string> clauses;
    if (!silent.empty()) clauses.push_back(named_items(silent) + " did not answer");
    constexpr std::size_t NAMED = 4;
    for (std::size_t i = 0; i < refused.size() && i < NAMED; ++i) clauses.push_back(refused[i]);
    if (refused.size() > NAMED) clauses.push_back(fmt::format("{} more sites' lists were refused", refused.size() - NAMED));
    reporter.say(fmt::format("The maps could not be checked: {}.", join(clauses, "; ")));
    return false;
  }

  // A version file, piece list or part mark whose writing an earlier run did not finish.
  remove_own_leftovers(folder, maps);

  reporter.say("Checking the maps...");
  bool all_ok = true;
  std::uint64_t downloaded_total = 0;
  std::optional<PieceIndex> index;  // read from disk at the first map that comes by pieces
  for (const MapEntry& map : maps) {
    // NAME holds only letters, digits, '-' and '_', so every file stays in the folder.
    MapFiles files{folder / (map.name + ".tarnwick"), folder / (map.name + ".version"),
                   folder / (map.name + ".tarnwick.chunks"), folder / (map.name + ".tarnwick.part"),
                   folder / (map.name + ".tarnwick.part.version"), site + "/scenes/" + map.name + ".tarnwick"};
    if (up_to_date(map, files)) continue;

    std::optional<std::vector<Piece>> pieces;
    auto list = transport.fetch_range(files.remote + ".chunks", std::nullopt, PIECE_LIST_LIMIT);
    if (list && list->size() > PIECE_LIST_LIMIT) list = unexpected(too_large_answer(PIECE_LIST_LIMIT));
    if (!list && list.error() == too_large_answer(PIECE_LIST_LIMIT)) {
      reporter.say(fmt::format("  {}: its list of pieces is larger than {} bytes, the most a list of pieces may hold, "
                               "so the whole file comes instead",
                               shown_title(map), PIECE_LIST_LIMIT));
    }
    if (list && text::valid_utf8(as_text(*list))) pieces = parse_pieces(as_text(*list));
    // A list far larger than the map it describes would size the part file at the site's will.
    if (pieces && pieces->back().offset + pieces->back().length > largest_listed_file(map.megabytes)) pieces.reset();

    // Nothing is written for a map the folder has no room for.
    const std::uint64_t size =
        pieces ? pieces->back().offset + pieces->back().length : std::uint64_t{map.megabytes} * 1'000'000u;
    auto room = room_for(folder, files.part, size);
    auto result = !room     ? Expected<std::uint64_t, std::string>(unexpected(std::move(room.error())))
                  : pieces ? download_by_pieces(transport, reporter, map, files, folder, index, *pieces, as_text(*list))
                           : download_whole(transport, reporter, map, files, index);
    if (!result) {
      reporter.say(fmt::format("  {} could not be fetched: {}", shown_title(map), result.error()));
      all_ok = false;
    } else {
      downloaded_total += *result;
    }
  }

  if (downloaded_total > 0) {
    reporter.say(fmt::format("Downloaded {:.0f} MB.", megabytes(downloaded_total)));
  } else if (all_ok) {
    reporter.say("The maps are up to date.");
  }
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
  return fetch_maps(curl, sites, folder, console) ? 0 : 1;
}

}  // namespace tarnwick::viewer::maps::fetch
