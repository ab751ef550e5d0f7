#include "fetch_pieces.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "tarnwick/base/read_file.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

// The part file opened for a download by pieces, sized to the whole file.
Expected<OpenedFile, std::string> part_for_pieces(const MapEntry& map, const MapFiles& files, std::uint64_t total) {
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  // A whole file's part is no longer carried on once this one has changed it.
  if (const std::string mark = part_mark(map.version, false); !marked(files.part_mark, mark)) {
    if (auto written = write_whole_file(files.part_mark, mark); !written) return unexpected(written.error());
  }
  if (::ftruncate(opened->fd.get(), static_cast<off_t>(total)) != 0) return unexpected(file_error(files.part, errno));
  return opened;
}

// What of the list is already here: the bytes in place, and the pieces
// that must still come, by their place in the list.
struct PiecesHere {
  std::uint64_t done = 0;
  std::vector<std::size_t> missing;
};

// Finds every piece in the part (an earlier run's) or, failing that, in a
// file on disk that holds it, which is copied into the part.
Expected<PiecesHere, std::string> gather_pieces(const OpenedFile& part, const MapFiles& files, const PieceIndex& index,
                                                const std::vector<Piece>& pieces) {
  std::map<std::uint32_t, FileDescriptor> sources;  // each opened once for this map
  const auto copied = [&](const Piece& p) -> Expected<bool, std::string> {
    for (const PieceIndex::Record& found : index.find(p.sha256)) {
      if (found.length != p.length) continue;
      auto source = sources.find(found.source);
      if (source == sources.end()) {
        // Only a regular file is read: a FIFO under a map's name would hold the read.
        auto opened = open_regular_file(index.source(found.source));
        source = sources.emplace(found.source, FileDescriptor(opened ? opened->release() : -1)).first;
      }
      if (!source->second) continue;
      auto bytes = read_piece(source->second.get(), found.offset, found.length);
      if (!bytes || sha256(*bytes) != p.sha256) continue;
      if (auto written = write_at(part.fd.get(), files.part, *bytes, p.offset); !written) {
        return unexpected(written.error());
      }
      return true;
    }
    return false;
  };

  PiecesHere here;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (part.existed) {
      auto bytes = read_piece(part.fd.get(), p.offset, p.length);
      if (bytes && sha256(*bytes) == p.sha256) {
        here.done += p.length;
        continue;
      }
    }
    auto copy = copied(p);
    if (!copy) return unexpected(copy.error());
    if (*copy) {
      here.done += p.length;
      continue;
    }
    here.missing.push_back(i);
  }
  return here;
}

// Runs of neighbouring missing pieces, each within the largest range: the
// first and last piece of each.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<Piece>& pieces,
                                                         const std::vector<std::size_t>& missing) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i : missing) {
    if (!runs.empty() && runs.back().second + 1 == i &&
        pieces[i].offset + pieces[i].length - pieces[runs.back().first].offset <= MAX_RANGE) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }
  return runs;
}

// Fetches the pieces first to last in one range. Each piece is written as
// soon as its bytes have come and passed their digest, so a range that
// stops keeps every whole piece before it; `fetched` counts them.
Expected<void, std::string> fetch_run(FetchTransport& transport, const MapEntry& map, const MapFiles& files,
                                      int part, const std::vector<Piece>& pieces, std::size_t first, std::size_t last,
                                      std::uint64_t& fetched) {
  const std::uint64_t start = pieces[first].offset;
  const std::uint64_t end = pieces[last].offset + pieces[last].length;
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
          if (sha256(piece) != p.sha256) {
            mismatch = true;
            break;
          }
          if (auto written = write_at(part, files.part, piece, p.offset); !written) return written.error();
          fetched += p.length;
          piece.clear();
          ++next;
        }
        return std::nullopt;
      });
  if (!received) return unexpected(received.error());
  if (mismatch) {
    return unexpected(fmt::format("{}'s list of pieces is not the list of the map on the site: try again in a minute",
                                  shown_title(map)));
  }
  return {};
}

// Puts the finished part in place and keeps its list beside it.
Expected<void, std::string> finish_by_pieces(const MapEntry& map, const MapFiles& files, PieceIndex& index,
                                             const std::vector<Piece>& pieces, std::string_view list_text) {
  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  // The file at the scene's name is now this one, whatever its list says.
  index.replace(files.scene, {});
  if (auto written = write_whole_file(files.local_list, list_text); !written) return unexpected(written.error());
  index.replace(files.scene, pieces);
  return {};
}

}  // namespace

Expected<std::uint64_t, std::string> download_by_pieces(FetchTransport& transport, FetchReporter& reporter, const MapEntry& map,
                             const MapFiles& files, const fs::path& folder, std::optional<PieceIndex>& index,
                             const std::vector<Piece>& pieces, std::string_view list_text) {
  const std::uint64_t total = pieces.back().offset + pieces.back().length;
  const std::string title = shown_title(map);
  auto part = part_for_pieces(map, files, total);
  if (!part) return unexpected(part.error());
  if (!index) index = PieceIndex::of_folder(folder);
  auto here = gather_pieces(*part, files, *index, pieces);
  if (!here) return unexpected(here.error());

  std::uint64_t to_fetch = 0;
  for (std::size_t i : here->missing) to_fetch += pieces[i].length;
  reporter.say(fmt::format("  {}: {:.0f} MB to download, {:.0f} MB already here", title, megabytes(to_fetch),
                           megabytes(here->done)));
  std::uint64_t fetched = 0;
  for (const auto& [first, last] : runs_of(pieces, here->missing)) {
    reporter.progress(title, fetched, to_fetch);
    if (auto run = fetch_run(transport, map, files, part->fd.get(), pieces, first, last, fetched); !run) {
      return unexpected(run.error());
    }
  }
  if (to_fetch > 0) reporter.progress(title, fetched, to_fetch);
  if (auto ours = still_named(part->fd.get(), files.part); !ours) return unexpected(ours.error());
  part->fd.reset();
  if (auto finished = finish_by_pieces(map, files, *index, pieces, list_text); !finished) {
    return unexpected(finished.error());
  }
  return fetched;
}

}  // namespace tarnwick::viewer::maps::fetch
