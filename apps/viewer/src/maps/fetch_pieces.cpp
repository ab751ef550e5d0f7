#include "fetch_pieces.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "fetch_checks.h"
#include "fetch_curl_run.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_stop.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

// The part file of a download by pieces: the one an earlier run left, or
// one made, marked and sized to the whole file when its first piece is
// written, so that a map whose site sends nothing leaves nothing behind.
class PiecesPart {
 public:
  PiecesPart(const MapEntry& map, const MapFiles& files, std::uint64_t total)
      : map_(map), files_(files), total_(total) {}

  Expected<void, std::string> open_existing() {
    auto existing = existing_part(files_.part);
    if (!existing) return unexpected(existing.error());
    if (!*existing) return {};
    fd_ = std::move((*existing)->fd);
    existed_ = true;
    return ready();
  }
  bool existed() const { return existed_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  Expected<void, std::string> write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (!fd_) {
      auto made = open_part(files_.part);
      if (!made) return unexpected(made.error());
      fd_ = std::move(made->fd);
      if (auto sized = ready(); !sized) return sized;
    }
    return write_at(fd_.get(), files_.part, bytes, offset);
  }

 private:
  Expected<void, std::string> ready() {
    // A whole file's part is no longer carried on once this one has changed it.
    if (const std::string mark = part_mark(map_.version, false); !marked(files_.part_mark, mark)) {
      if (auto written = write_whole_file(files_.part_mark, mark); !written) return unexpected(written.error());
    }
    if (::ftruncate(fd_.get(), static_cast<off_t>(total_)) != 0) return unexpected(file_error(files_.part, errno));
    return {};
  }

  const MapEntry& map_;
  const MapFiles& files_;
  std::uint64_t total_;
  FileDescriptor fd_;
  bool existed_ = false;
};

// What of the list is already here: the bytes in place, and the pieces
// that must still come, by their place in the list.
struct PiecesHere {
  std::uint64_t done = 0;
  std::vector<std::size_t> missing;
};

// Finds every piece in the part (an earlier run's) or, failing that, in a
// file on disk that holds it, or at its own place in the file at the map's
// name (an older version, or the map changed in a few bytes, whose list is
// gone), which is copied into the part.
Expected<PiecesHere, std::string> gather_pieces(PiecesPart& part, const PieceIndex& index,
                                                const std::vector<Piece>& pieces, const fs::path& in_place) {
  std::map<std::uint32_t, FileDescriptor> sources;  // each opened once for this map
  // Only a regular file is read: a FIFO under a map's name would hold the read.
  const auto opened = [](const fs::path& path, Links links) {
    auto file = open_regular_file(path, links);
    return FileDescriptor(file ? file->release() : -1);
  };
  std::optional<FileDescriptor> at_its_name;  // opened when first needed
  // Copies the piece from `fd` when its bytes there are the piece's.
  const auto copy_from = [&](int fd, std::uint64_t offset, const Piece& p) -> Expected<bool, std::string> {
    auto bytes = read_piece(fd, offset, p.length);
    if (!bytes || sha256(*bytes) != p.sha256) return false;
    if (auto written = part.write(*bytes, p.offset); !written) return unexpected(written.error());
    return true;
  };
  const auto copied = [&](const Piece& p) -> Expected<bool, std::string> {
    for (const PieceIndex::Record& found : index.find(p.sha256)) {
      if (found.length != p.length) continue;
      auto source = sources.find(found.source);
      if (source == sources.end()) {
        source = sources.emplace(found.source, opened(index.source(found.source), Links::Followed)).first;
      }
      if (!source->second) continue;
      auto from_source = copy_from(source->second.get(), found.offset, p);
      if (!from_source || *from_source) return from_source;
    }
    // Only the map's own file in the folder, never one a link leads to.
    if (!at_its_name) at_its_name = opened(in_place, Links::Refused);
    if (!*at_its_name) return false;
    return copy_from(at_its_name->get(), p.offset, p);
  };

  PiecesHere here;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (part.existed()) {
      auto bytes = read_piece(part.fd(), p.offset, p.length);
      if (bytes && sha256(*bytes) == p.sha256) {
        here.done += p.length;
        continue;
      }
    }
    auto elsewhere = copied(p);
    if (!elsewhere) return unexpected(elsewhere.error());
    if (*elsewhere) {
      here.done += p.length;
      continue;
    }
    here.missing.push_back(i);
  }
  return here;
}

// Why a list that ends at byte `total` is not the list of the site's file
// of `file_size` bytes, or none when it ends where that file does. A list
// that ends before the site's file (a stale one, or one cut on the site)
// would make a map cut short, its every piece passing; one that ends past
// it can never be finished.
std::optional<std::string> list_size_fault(const MapEntry& map, std::uint64_t total, std::uint64_t file_size) {
  if (file_size == total) return std::nullopt;
  return fmt::format("{}'s list of pieces ends at byte {} but the site's file holds {} bytes: the list is not the "
                     "list of the map on the site; try again in a minute",
                     shown_title(map), total, file_size);
}

// The same, said of a site's file whose size is not known: it goes on
// past the list's end, or ends before it.
std::string list_end_fault(const MapEntry& map, std::uint64_t total, FileEnd::Is is) {
  return fmt::format("{}'s list of pieces ends at byte {} but the site's file {}: the list is not the list of the "
                     "map on the site; try again in a minute",
                     shown_title(map), total, is == FileEnd::Is::Past ? "goes on past it" : "ends before it");
}

// Proves that the site's file ends where the list does, by the answer to
// the list's last byte and the one after it: whatever the site states of
// its size, the bytes it sends must agree, and a size it states must too.
// Adds to `came` what of the answers counts as downloaded, whether the
// list proves right or not: nothing of the byte or two asked, all of the
// whole file a site that ignores ranges sends.
Expected<void, std::string> ends_where_the_list_does(FetchTransport& transport, const MapEntry& map,
                                                     const MapFiles& files, std::uint64_t total, std::uint64_t& came) {
  auto end = transport.file_end(files.remote, total);
  if (!end) return unexpected(naming_address(std::move(end.error()), files.remote));
  if (end->came > 2) came += end->came;
  if (end->stated_size) {
    if (auto fault = list_size_fault(map, total, *end->stated_size)) return unexpected(std::move(*fault));
  }
  if (end->is != FileEnd::Is::There) return unexpected(list_end_fault(map, total, end->is));
  return {};
}

// Runs of neighbouring missing pieces, each within the largest range: the
// places in `missing` of the first and last piece of each.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<Piece>& pieces,
                                                         const std::vector<std::size_t>& missing) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t i = missing[k];
    if (!runs.empty() && missing[runs.back().second] + 1 == i &&
        pieces[i].offset + pieces[i].length - pieces[missing[runs.back().first]].offset <= MAX_RANGE) {
      runs.back().second = k;
    } else {
      runs.emplace_back(k, k);
    }
  }
  return runs;
}

// The missing pieces taken in order from the file's bytes as they stream
// in: each checked by its digest and written as soon as it is whole, so
// that an answer that stops keeps every whole piece before it. The bytes
// of pieces already here are passed over: a site that ignores ranges sends
// the whole file, and every missing piece comes from that one answer.
class MissingPieces {
 public:
  MissingPieces(const MapEntry& map, const std::vector<Piece>& pieces, const std::vector<std::size_t>& missing,
                PiecesPart& part)
      : map_(map), pieces_(pieces), missing_(missing), part_(part) {}

  // The place in the missing pieces of the first one still to come.
  std::size_t next() const { return next_; }
  // The bytes of missing pieces that have come: those written, and those
  // of the piece under way.
  std::uint64_t come() const { return fetched_ + bytes_.size(); }
  // Where the answer's next byte lies in the file.
  std::uint64_t at() const { return at_; }
  std::uint64_t fetched() const { return fetched_; }
  // Whether a piece that came missed its digest.
  bool mismatched() const { return mismatched_; }
  const Piece& piece(std::size_t k) const { return pieces_[missing_[k]]; }

  // An answer begins, at the first piece still to come.
  void begin() {
    at_ = piece(next_).offset;
    bytes_.clear();
  }

  Expected<Flow, std::string> take(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && next_ < missing_.size()) {
      const Piece& p = piece(next_);
      if (at_ < p.offset) {
        const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(p.offset - at_, bytes.size()));
        at_ += passed;
        bytes = bytes.subspan(passed);
        continue;
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), p.length - bytes_.size()));
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      at_ += take;
      bytes = bytes.subspan(take);
      if (bytes_.size() < p.length) continue;
      if (sha256(bytes_) != p.sha256) {
        mismatched_ = true;
        return unexpected(fmt::format(
            "{}'s list of pieces is not the list of the map on the site: try again in a minute", shown_title(map_)));
      }
      if (auto written = part_.write(bytes_, p.offset); !written) return unexpected(written.error());
      fetched_ += p.length;
      bytes_.clear();
      ++next_;
    }
    at_ += bytes.size();  // past the last piece
    return next_ < missing_.size() ? Flow::More : Flow::Enough;
  }

 private:
  const MapEntry& map_;
  const std::vector<Piece>& pieces_;
  const std::vector<std::size_t>& missing_;
  PiecesPart& part_;
  std::size_t next_ = 0;
  std::uint64_t at_ = 0;  // where the answer's next byte lies in the file
  Bytes bytes_;           // of the piece under way: at most a range
  std::uint64_t fetched_ = 0;
  bool mismatched_ = false;
};

// Fetches the missing pieces run by run, each run one range from its first
// piece still to come; a run that an earlier answer brought is passed over.
// Gives the bytes that came: a site that ignores ranges sends more than
// the pieces.
Expected<std::uint64_t, std::string> fetch_missing(FetchTransport& transport, FetchReporter& reporter,
                                                   const MapEntry& map, const MapFiles& files, PiecesPart& part,
                                                   const std::vector<Piece>& pieces,
                                                   const std::vector<std::size_t>& missing, std::uint64_t to_fetch,
                                                   std::uint64_t here, MapNotes& notes) {
  MapProgress progress(reporter, shown_title(map), to_fetch);
  const std::uint64_t total = pieces.back().offset + pieces.back().length;
  bool size_known = false;  // stated, or proven by a whole file's answer read to its end
  bool list_fault = false;  // the list is not the site's file's: no transfer broke
  const auto sized = [&](std::uint64_t file_size) {
    size_known = true;
    auto fault = list_size_fault(map, total, file_size);
    list_fault = list_fault || fault.has_value();
    return fault;
  };
  MissingPieces stream(map, pieces, missing, part);
  // The whole file that a site which ignores ranges and keeps its size to
  // itself sends is read on past the pieces: read to its end, its length
  // proves where the file ends, and it need not come again for that.
  const auto take = [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
    auto taken = stream.take(bytes);
    progress.follow(stream.come());
    list_fault = list_fault || stream.mismatched();
    if (!taken || *taken == Flow::More || size_known) return taken;
    if (stream.at() > total) {
      list_fault = true;
      return unexpected(list_end_fault(map, total, FileEnd::Is::Past));
    }
    return Flow::More;
  };
  std::uint64_t came = 0;
  for (const auto& [first, last] : runs_of(pieces, missing)) {
    if (stream.next() > last) continue;
    progress.tell(stream.fetched());
    const std::uint64_t come_before = stream.come();
    stream.begin();
    const ByteRange range{stream.piece(stream.next()).offset, stream.piece(last).offset + stream.piece(last).length};
    std::uint64_t answered = 0, handed = 0;  // the answers' bytes, and those handed on from the range's start
    const auto counted = [&](std::span<const std::uint8_t> bytes) {
      handed += bytes.size();
      return take(bytes);
    };
    auto received = transport.receive_range(files.remote, range, sized, counted, answered);
    came += answered;
    // A site that ignores ranges sent the bytes before the range too, or
    // past it: said whatever became of the transfer.
    if (answered > std::min(handed, range.end - range.start)) notes.sent_more = true;
    if (!received) {
      // A range refused without a size: the site's file ends before its first byte.
      if (http_status(received.error()) == 416) return unexpected(list_end_fault(map, total, FileEnd::Is::Before));
      // A transfer that broke, once bytes came or for a passing reason: every
      // piece that came whole is in the part, and the next start fetches only the rest.
      const std::uint64_t kept = here + stream.fetched();
      const bool broke = stream.come() > come_before || passing_failure(received.error()) || stop_asked();
      if (broke && !list_fault && part.fd() >= 0 && kept > 0) {
        notes.next_start =
            fmt::format("{} keeps {} of the map's pieces, checked, and the next start fetches only the rest",
                        path_excerpt(files.part), size_text(kept));
      }
      return unexpected(naming_address(std::move(received.error()), files.remote));
    }
  }
  if (to_fetch > 0) progress.tell(stream.fetched());
  // A site that keeps its size to itself has said nothing of where its file ends.
  if (!size_known) {
    const std::uint64_t before = came;
    auto proven = ends_where_the_list_does(transport, map, files, total, came);
    if (came > before) notes.sent_more = true;
    if (!proven) return unexpected(proven.error());
  }
  return came;
}

// What of the map must come, and what is already here.
void say_to_download(FetchReporter& reporter, const MapEntry& map, std::uint64_t to_fetch, std::uint64_t done) {
  reporter.say(fmt::format("  {}: {:.0f} MB to download, {:.0f} MB already here", shown_title(map),
                           megabytes(to_fetch), megabytes(done)));
}

// Puts the finished part in place, its list beside it, and records the
// map, in steps that leave, wherever a run ends among them, a folder the
// next run finishes from without fetching what is here: the map counts as
// not done until its version is written, last; the old list goes before
// the new file takes its place, as it does not describe it; and the new
// list is beside the file before the map is recorded, for the next
// version to copy the pieces it names.
Expected<void, std::string> finish_by_pieces(const MapEntry& map, const MapFiles& files, PieceList& list) {
  if (auto removed = remove_version(files.version); !removed) return removed;
  ::unlink(files.local_list.c_str());
  step_taken("old list removed");
  if (auto moved = move_in_place(files.part, files.scene); !moved) return moved;
  drop_part_mark(files);
  step_taken("part mark dropped");
  if (auto kept = list.keep(); !kept) return kept;
  return record_version(files.version, map.version);
}

// Whether the file at the map's name is the one the list describes: its
// size, every piece's digest, the site's file ending where the list does,
// and a scene file the game opens; a list that is not the site's file's is
// refused. Neither the index of pieces nor the list is held beside that
// last check, which may need nearly all of the run's room.
Expected<bool, std::string> made_of(FetchTransport& transport, const MapEntry& map, const MapFiles& files,
                                    PieceList& list, std::optional<PieceIndex>& index, std::uint64_t& came) {
  // A map is a regular file in its folder: a link is not taken for it, wherever it leads.
  auto file = open_regular_file(files.scene, Links::Refused);
  if (!file || file->size() != list.total()) return false;
  for (const Piece& p : list.pieces()) {
    auto bytes = read_piece(file->fd(), p.offset, p.length);
    if (!bytes || sha256(*bytes) != p.sha256) return false;
  }
  index.reset();
  auto proven = ends_where_the_list_does(transport, map, files, list.total(), came);
  if (!proven) return unexpected(proven.error());
  if (auto aside = list.set_aside(); !aside) return unexpected(aside.error());
  if (!scene_fault(file->fd(), list.total())) return true;
  if (auto back = list.take_back(); !back) return unexpected(back.error());
  return false;
}

// Finds what of the map is already here and fetches the rest into the
// part; gives the bytes fetched.
Expected<std::uint64_t, std::string> gather_and_fetch(FetchTransport& transport, FetchReporter& reporter,
                                                      const MapEntry& map, const MapFiles& files, PiecesPart& part,
                                                      const PieceIndex& index, const std::vector<Piece>& pieces,
                                                      MapNotes& notes) {
  auto here = gather_pieces(part, index, pieces, files.scene);
  if (!here) return unexpected(here.error());
  std::uint64_t to_fetch = 0;
  for (std::size_t i : here->missing) to_fetch += pieces[i].length;
  say_to_download(reporter, map, to_fetch, here->done);
  // With none to fetch, the list's end is proven by the bytes around it.
  if (here->missing.empty()) {
    std::uint64_t came = 0;
    auto proven = ends_where_the_list_does(transport, map, files, pieces.back().offset + pieces.back().length, came);
    if (came > 0) notes.sent_more = true;
    if (!proven) return unexpected(proven.error());
    return came;
  }
  return fetch_missing(transport, reporter, map, files, part, pieces, here->missing, to_fetch, here->done, notes);
}

}  // namespace

PieceList::PieceList(fs::path local_list, Bytes text, std::vector<Piece> pieces)
    : local_list_(std::move(local_list)),
      text_(std::move(text)),
      pieces_(std::move(pieces)),
      total_(pieces_.back().offset + pieces_.back().length) {}

Expected<void, std::string> PieceList::set_aside() {
  if (staged_) return {};
  auto staged = stage_replace(local_list_, as_text(text_));
  if (!staged) return unexpected(fmt::format("{}: {}", path_excerpt(local_list_), staged.error()));
  staged_ = std::move(*staged);
  // Given back to the system, not only emptied: the check needs the room.
  Bytes().swap(text_);
  std::vector<Piece>().swap(pieces_);
  step_taken("list set aside");
  return {};
}

Expected<void, std::string> PieceList::take_back() {
  if (!staged_) return {};
  auto text = read_file(staged_->temporary(), PIECE_LIST_LIMIT);
  if (!text) return unexpected(fmt::format("{}: {}", path_excerpt(staged_->temporary()), text.error()));
  auto pieces = parse_pieces(as_text(*text));
  // What was written there is what was parsed before: another list is someone else's doing.
  if (!pieces || pieces->back().offset + pieces->back().length != total_) {
    return unexpected(fmt::format("{}: changed by another program while the download ran",
                                  path_excerpt(staged_->temporary())));
  }
  staged_.reset();
  text_ = std::move(*text);
  pieces_ = std::move(*pieces);
  return {};
}

Expected<void, std::string> PieceList::keep() {
  if (auto aside = set_aside(); !aside) return aside;
  auto finished = std::exchange(staged_, std::nullopt)->finish();
  if (!finished) return unexpected(fmt::format("{}: {}", path_excerpt(local_list_), finished.error()));
  step_taken("list kept");
  return {};
}

Expected<std::uint64_t, std::string> download_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                        const MapEntry& map, const MapFiles& files,
                                                        const fs::path& folder, std::optional<PieceIndex>& index,
                                                        PieceList& list, MapNotes& notes) {
  if (auto back = list.take_back(); !back) return unexpected(back.error());
  PiecesPart part(map, files, list.total());
  if (auto opened = part.open_existing(); !opened) return unexpected(opened.error());
  if (!index) index = PieceIndex::of_folder(folder);
  auto fetched = gather_and_fetch(transport, reporter, map, files, part, *index, list.pieces(), notes);
  if (!fetched) return unexpected(fetched.error());
  if (auto ours = still_named(part.fd(), files.part); !ours) return unexpected(ours.error());
  // Every piece passed, yet the list may not describe the whole of the
  // site's file: what the game can't open is not recorded. Neither the
  // index of pieces (a later map reads it again) nor the list is held
  // beside the check.
  index.reset();
  if (auto aside = list.set_aside(); !aside) return unexpected(aside.error());
  if (auto fault = scene_fault(part.fd(), list.total())) {
    return unexpected(fmt::format("the file its pieces make ({} bytes) is no scene file the game can open: {}; it is "
                                  "not recorded, and its checked pieces are kept in {}",
                                  list.total(), *fault, path_excerpt(files.part)));
  }
  part.close();
  if (auto finished = finish_by_pieces(map, files, list); !finished) return unexpected(finished.error());
  return *fetched;
}

Expected<bool, std::string> finish_in_place_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                      const MapEntry& map, const MapFiles& files,
                                                      std::optional<PieceIndex>& index, PieceList& list,
                                                      std::uint64_t& came) {
  auto proven = made_of(transport, map, files, list, index, came);
  if (!proven || !*proven) return proven;
  say_to_download(reporter, map, 0, list.total());
  // The file it describes is already here: the list goes beside it before the map is recorded.
  if (auto kept = list.keep(); !kept) return unexpected(kept.error());
  if (auto finished = finish_in_place(map, files); !finished) return unexpected(finished.error());
  return true;
}

}  // namespace tarnwick::viewer::maps::fetch
