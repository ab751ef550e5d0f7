#pragma once
// The index of pieces already on disk, from which a download copies the
// pieces it needs rather than fetch them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "fetch_formats.h"

namespace tarnwick::viewer::maps::fetch {

// Every piece of every file in the folder that has a piece list beside it
// (NAME.chunks beside NAME) which still describes it, by digest. Built
// when a map by pieces first needs it and kept as each map is finished,
// until a scene check needs the room: a record is 48 bytes (the digest's
// bytes, where the piece lies and a source number), so memory grows with
// the pieces alone, up to MOST_RECORDS.
class PieceIndex {
 public:
  struct Record {
    Digest digest{};
    std::uint64_t offset = 0;
    std::uint32_t length = 0;  // at most MAX_RANGE
    std::uint32_t source = 0;
  };
  static_assert(sizeof(Record) == 48 && MAX_RANGE <= UINT32_MAX);

  // The most records held: 50 MB (75 MB while the records grow), enough
  // for the largest list a site may send (972,592 pieces) and far more
  // than a real folder's maps have (64 GiB of maps in 64 KiB pieces). The
  // lists on disk are read a line at a time, so that beside the index a
  // download by pieces holds only its own list (64 MiB, and 47 MB of
  // pieces): well under 300 MB in all. A list that would take the index
  // past it is left out, its pieces fetched rather than copied.
  static constexpr std::size_t MOST_RECORDS = std::size_t{1} << 20;

  static PieceIndex of_folder(const std::filesystem::path& folder);

  // What is known of `source` becomes these pieces (none: it holds no
  // known pieces any more).
  void replace(const std::filesystem::path& source, std::span<const Piece> pieces);

  // Every record of the digest.
  std::span<const Record> find(const Digest& digest) const;

  const std::filesystem::path& source(std::uint32_t number) const { return sources_[number]; }

  std::size_t size() const { return records_.size(); }

 private:
  std::uint32_t source_number(const std::filesystem::path& source);
  // Adds the pieces of the open piece list when it describes all `size`
  // bytes of `source` and they fit.
  void add_list(const std::filesystem::path& source, int fd, std::uint64_t size);
  // Sorts the records from `first` on and merges them with those before.
  void sort_from(std::size_t first);

  std::vector<std::filesystem::path> sources_;
  std::vector<Record> records_;  // by digest
};

}  // namespace tarnwick::viewer::maps::fetch
