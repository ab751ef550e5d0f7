// Inflates arbitrary bytes as a scene file's compressed index both ways:
// as the open does (file::inflate_index: a stretch of the file at a time,
// into room that grows through its first guess, doublings and stretches),
// and in one call of zlib into one buffer of one byte past the limit. They
// must agree on how it ends (whole, damaged or too long) and, whole, on
// every byte. The one call is zlib's, as the reader's is, since the index
// is raw deflate inflated by zlib: libdeflate, which inflated it before,
// takes some damaged streams that zlib refuses, and the disagreement looked
// for here is the reader's, not the decoders'.
//
// The input's first three bytes give the limit (little-endian, at most
// 4 MiB); the rest is the raw deflate stream, the file's index. The game's
// limit is MAX_INDEX_BYTES (256 MiB), but a buffer of that size for every
// input would make the sanitized fuzzer crawl. Below 4 MiB lie rooms of
// every kind the game's index grows through (the first guess, its
// doublings, the move to the limit's room past a stretch, the stretches
// after it), and a small limit puts the last room, one byte past the
// limit, among them.
//
// Seeds (corpus/index_inflate, each with a limit of 4 MiB, deflated by
// zlib at level 9 as the filed scenes were): a scene's index, and zeros
// that end just past a room (64 KiB + 14, 1 MiB + 100, 2 MiB + 26, and
// 2 MiB + 1 whose last five bytes are random), which the reader refused
// before zlib was let go on when the compressed bytes were used up.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "index_inflate.h"
#include "tarnwick/asset/file.h"

using namespace tarnwick::asset;

namespace {

using file::IndexInflate;

constexpr std::size_t MOST_LIMIT = std::size_t{4} << 20;

// The stream inflated by one call of zlib with all of it and room for one
// byte past the limit, as an uncompress of raw deflate does: more than the
// limit is too long, whatever would follow; else the stream's end is whole,
// and anything short of it (bad bytes, or the bytes used up) is damaged.
struct OneShot {
  IndexInflate::Ending ending = IndexInflate::Damaged;
  std::span<const std::uint8_t> bytes;  // whole, its bytes (until the next input)
};

OneShot one_shot(std::span<const std::uint8_t> stream, std::size_t limit) {
  // One buffer for every input: allocating 4 MiB for each costs the
  // sanitized fuzzer far more than inflating (zlib writes no further than
  // it is told, sanitized or not).
  static const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[MOST_LIMIT + 1]);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) __builtin_trap();
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = buffer.get();
  z.avail_out = static_cast<uInt>(limit + 1);
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = limit + 1 - z.avail_out;
  inflateEnd(&z);
  if (status == Z_MEM_ERROR) __builtin_trap();
  OneShot out;
  if (produced > limit) {
    out.ending = IndexInflate::TooLong;
  } else if (status == Z_STREAM_END) {
    out.ending = IndexInflate::Whole;
    out.bytes = std::span<const std::uint8_t>(buffer.get(), produced);
  }
  return out;
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t limit = std::min<std::size_t>(data[0] | data[1] << 8 | data[2] << 16, MOST_LIMIT);
  const std::span<const std::uint8_t> stream(data + 3, size - 3);

  // The file the game would read: its header, then the index.
  Bytes bytes(file::MAGIC, file::MAGIC + 8);
  put_u64(bytes, SCENE_FILE_VERSION);  // version, then the reserved word
  put_u64(bytes, file::HEADER_SIZE);
  put_u64(bytes, stream.size());
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  const auto header = file::read_header(bytes, bytes.size());
  if (!header) __builtin_trap();
  file::HeldSceneBytes held(bytes);
  const IndexInflate streamed = file::inflate_index(held, *header, limit);

  const OneShot whole = one_shot(stream, limit);
  if (streamed.ending != whole.ending ||
      (whole.ending == IndexInflate::Whole && !std::ranges::equal(streamed.bytes, whole.bytes))) {
    std::fprintf(stderr, "limit %zu: read as the open does, %s with %zu bytes; in one call, %s with %zu bytes\n",
                 limit, ending_name(streamed.ending), streamed.bytes.size(), ending_name(whole.ending), whole.bytes.size());
    __builtin_trap();
  }
  return 0;
}
