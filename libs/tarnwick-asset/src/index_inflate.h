#pragma once
// Inflating a scene file's index as its compressed bytes are read. Internal
// to the library: its own tests and fuzz targets reach it through the
// tarnwick-asset-internal target, the program never does.

#include <cstddef>
#include <cstdint>

#include "tarnwick/asset/file.h"

namespace tarnwick::asset::file {

// How much of the compressed index is read at a time; also how far the
// room for the inflated bytes grows at a time once it has passed its
// doublings.
inline constexpr std::size_t INDEX_STRETCH = std::size_t{1} << 20;

// The room the inflated bytes of an index of `index_length` compressed
// bytes are given first: a guess of four times the compressed length (at
// least 4 KiB), at most a stretch and one byte past `limit`.
std::size_t first_index_room(std::uint64_t index_length, std::size_t limit);

// The room after `room` (at most `limit`) has filled: doubled while below
// a stretch (never past it), then a stretch more; never past one byte past
// `limit`, which tells an index that is too long. Starting from
// first_index_room, these are every room the inflated bytes pass through.
std::size_t next_index_room(std::size_t room, std::size_t limit);

// The index inflated, and how its inflating ended: whole; a stretch of the
// file that could not be read; more than `limit` bytes inflated (whatever
// would follow them); or damaged: bad bytes, or a stream that has not
// reached its end when its last compressed byte is used up and zlib can
// give nothing more. Bytes after the stream's end within the index are
// ignored, as they always were (and those past the stretch that holds the
// end are not read).
struct IndexInflate {
  enum Ending { Whole, Unread, TooLong, Damaged };
  Bytes bytes;
  Ending ending = Damaged;
};

// How an inflating ended, in words, for what the tests and fuzz targets say.
inline const char* ending_name(IndexInflate::Ending ending) {
  switch (ending) {
    case IndexInflate::Whole: return "whole";
    case IndexInflate::Unread: return "unread";
    case IndexInflate::TooLong: return "too long";
    case IndexInflate::Damaged: return "damaged";
  }
  return "?";
}

// Inflates the raw deflate stream at [index offset, index offset + index
// length) of `file` into at most `limit` bytes (the open passes
// MAX_INDEX_BYTES).
IndexInflate inflate_index(SceneBytes& file, const Header& header, std::size_t limit);

}  // namespace tarnwick::asset::file
