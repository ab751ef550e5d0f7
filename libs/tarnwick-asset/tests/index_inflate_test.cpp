// The index inflated as it is read. Its inflated bytes grow through rooms:
// the first guess, its doublings up to a stretch, then a stretch at a time
// up to one byte past the limit. An index that ends anywhere near one of
// them, zlib holding bytes it had no room for when the compressed bytes
// ran out, opens with the bytes it was written with; one that inflates
// past the limit is too long.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "fixtures.h"
#include "index_inflate.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;
using file::IndexInflate;

// The rooms an index of `compressed` bytes inflates through, the last one
// one byte past `limit`.
std::vector<std::size_t> rooms(std::uint64_t compressed, std::size_t limit) {
  std::vector<std::size_t> out{file::first_index_room(compressed, limit)};
  while (out.back() <= limit) out.push_back(file::next_index_room(out.back(), limit));
  return out;
}

// zlib at level 9, raw deflate (as the filed scenes were deflated again):
// `head`, a run of zeros, then what `then` adds. The run is deflated once
// and its deflater copied for each ending, so that many lengths near each
// other cost one run and a short end each.
class Zlib9 {
 public:
  Zlib9(std::span<const std::uint8_t> head, std::size_t zeros) {
    if (deflateInit2(&z_, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) fatal("deflateInit2");
    feed(z_, head_out_, head, Z_NO_FLUSH);
    feed_zeros(z_, head_out_, zeros);
  }
  ~Zlib9() { deflateEnd(&z_); }
  Zlib9(const Zlib9&) = delete;
  Zlib9& operator=(const Zlib9&) = delete;

  // The whole stream: the run, `zeros` more, then `tail`.
  Bytes then(std::size_t zeros, std::span<const std::uint8_t> tail) {
    z_stream copy{};
    if (deflateCopy(&copy, &z_) != Z_OK) fatal("deflateCopy");
    Bytes out = head_out_;
    feed_zeros(copy, out, zeros);
    feed(copy, out, tail, Z_FINISH);
    deflateEnd(&copy);
    return out;
  }

 private:
  static void feed(z_stream& z, Bytes& out, std::span<const std::uint8_t> in, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    std::uint8_t chunk[1 << 14];
    for (;;) {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      const int status = deflate(&z, flush);
      out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
      if (status == Z_STREAM_END || (flush != Z_FINISH && z.avail_in == 0 && z.avail_out != 0)) return;
      if (status != Z_OK && status != Z_BUF_ERROR) fatal("deflate failed");
    }
  }
  static void feed_zeros(z_stream& z, Bytes& out, std::size_t count) {
    static const Bytes zeros(1 << 16, 0);
    for (; count > 0; count -= std::min(count, zeros.size()))
      feed(z, out, std::span(zeros).first(std::min(count, zeros.size())), Z_NO_FLUSH);
  }

  z_stream z_{};
  Bytes head_out_;
};

IndexInflate inflate_stream(std::span<const std::uint8_t> stream, std::size_t limit) {
  const Bytes bytes = t::assemble_deflated(stream);
  const auto header = file::read_header(bytes, bytes.size());
  if (!header) fatal("a test file's header does not read");
  file::HeldSceneBytes held(bytes);
  return file::inflate_index(held, *header, limit);
}

// The test indexes: zeros, then a tail of seeded random bytes, deflated by
// hand (one block of the fixed codes: copies of 258 bytes, then literals)
// or by zlib at level 9 (its own blocks and codes: two bits a copy).
struct Kind {
  const char* name;
  bool zlib;
  std::size_t tail;
};

// Names the kind in the test's name.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

Bytes tail_of(std::size_t length) {
  Bytes tail(length);
  std::mt19937 random(static_cast<std::uint32_t>(length));
  for (std::uint8_t& b : tail) b = static_cast<std::uint8_t>(random());
  return tail;
}

// Makes the streams of one kind, all lengths near `about` from one zlib run.
class Maker {
 public:
  Maker(const Kind& kind, std::size_t about) : kind_(kind), tail_(tail_of(kind.tail)) {
    // The shared run stops short of the shortest length asked for.
    if (kind.zlib) run_ = about > 4096 + kind.tail ? about - 4096 - kind.tail : 0;
    if (kind.zlib) zlib_.emplace(std::span<const std::uint8_t>{}, run_);
  }
  // The stream of an index of `length` bytes (more than the tail).
  Bytes stream(std::size_t length) {
    const std::size_t zeros = length - kind_.tail;
    if (!kind_.zlib) return t::deflated_zeros(zeros, tail_);
    if (zeros < run_) fatal("a length shorter than the shared run");
    return zlib_->then(zeros - run_, tail_);
  }
  // The index's bytes are `length` - tail zeros, then the tail.
  bool holds(const Bytes& bytes, std::size_t length) const {
    if (bytes.size() != length) return false;
    const auto tail_at = bytes.end() - static_cast<std::ptrdiff_t>(kind_.tail);
    return std::all_of(bytes.begin(), tail_at, [](std::uint8_t b) { return b == 0; }) &&
           std::equal(tail_at, bytes.end(), tail_.begin());
  }

 private:
  Kind kind_;
  Bytes tail_;
  std::size_t run_ = 0;
  std::optional<Zlib9> zlib_;
};

// Each kind of room the kind's indexes grow through, up to `most`: the
// first, each doubling, the move to the limit's room, each stretch. A
// stream's rooms follow from its compressed length, which grows with the
// index, so each is the room of an index about as long as the room
// itself: the first above the one before, of an index that long, settled
// in a few rounds. One of the same kind as the one before (another guess
// doubled as often) is passed over.
std::vector<std::size_t> growth_points(const Kind& kind, std::size_t most, std::size_t limit) {
  std::vector<std::size_t> points;
  std::size_t before = 0;
  std::size_t kind_before = 0;
  // A room's kind: below a stretch, how often the first guess was doubled
  // (plus one); from a stretch, how many stretches it is (plus many).
  auto kind_of = [](const std::vector<std::size_t>& own, std::vector<std::size_t>::const_iterator at) {
    return *at < file::INDEX_STRETCH ? static_cast<std::size_t>(at - own.begin()) + 1
                                     : 1000 + *at / file::INDEX_STRETCH;
  };
  for (;;) {
    std::size_t room = std::max(before + 1, kind.tail + 1);
    std::vector<std::size_t> own;
    for (int round = 0; round < 4; ++round) {
      Maker maker(kind, room);
      own = rooms(maker.stream(room).size(), limit);
      const std::size_t next = *std::upper_bound(own.begin(), own.end(), before);
      if (next == room) break;
      room = next;
    }
    if (room > most) return points;
    const auto at = std::find(own.begin(), own.end(), room);
    if (at != own.end() && kind_of(own, at) > kind_before && room > kind.tail + 2) {
      points.push_back(room);
      kind_before = kind_of(own, at);
    }
    before = room;
  }
}

// The lengths tried around each room: below 256 KiB, each one from just
// before it to some way past, then a spread; above, where each costs more,
// a spread (with the ends past a stretch that were filed as refused).
std::vector<std::int64_t> offsets(std::size_t room) {
  std::vector<std::int64_t> out;
  if (room < (std::size_t{256} << 10)) {
    for (std::int64_t d = -2; d <= 300; d += d < 64 ? 1 : 7) out.push_back(d);
    for (std::int64_t d : {257, 258, 259, 515, 516, 517, 1000, 4000}) out.push_back(d);
  } else {
    out = {-1, 0, 1, 2, 3, 5, 14, 26, 38, 100, 154, 190, 258, 517, 4000};
  }
  return out;
}

class IndexRoomTable : public ::testing::TestWithParam<Kind> {};

TEST_P(IndexRoomTable, IndexesEndingAroundEveryRoomOpenWithTheirBytes) {
  const Kind kind = GetParam();
  const std::size_t limit = file::MAX_INDEX_BYTES;
  const std::size_t most = 2 * file::INDEX_STRETCH;  // the move to the limit's room and a stretch more
  const auto points = growth_points(kind, most, limit);
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.back(), most);  // every stretch up to `most` is one
  int failures = 0;
  std::size_t cases = 0;
  std::string failed;  // room+offset of the first few that failed
  for (std::size_t room : points) {
    Maker maker(kind, room - 2);
    for (std::int64_t d : offsets(room)) {
      const std::size_t length = room + static_cast<std::size_t>(d);
      const Bytes stream = maker.stream(length);
      const auto own = rooms(stream.size(), limit);
      const bool at_room = std::find(own.begin(), own.end(), room) != own.end();
      SCOPED_TRACE(std::string(kind.name) + ": an index of " + std::to_string(length) + " bytes, room " +
                   std::to_string(room) + (d < 0 ? " - " : " + ") + std::to_string(d < 0 ? -d : d) +
                   (at_room ? "" : " (not one of its own rooms)") + ", " + std::to_string(stream.size()) +
                   " bytes deflated");
      ++cases;
      const IndexInflate read = inflate_stream(stream, limit);
      const bool good = read.ending == IndexInflate::Whole && maker.holds(read.bytes, length);
      if (good) continue;
      if (++failures <= 5)
        ADD_FAILURE() << "it ends " << ending_name(read.ending) << " with " << read.bytes.size() << " bytes";
      if (failures <= 100) failed += " " + std::to_string(room) + (d < 0 ? "" : "+") + std::to_string(d);
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases << " indexes around the rooms " << ::testing::PrintToString(points)
                         << "; these (room+offset) fail:" << failed;
}

INSTANTIATE_TEST_SUITE_P(
    Every, IndexRoomTable,
    ::testing::Values(Kind{"zeros by hand", false, 0}, Kind{"zeros by zlib", true, 0},
                      Kind{"a random tail of 5 by zlib", true, 5}, Kind{"a random tail of 300 by hand", false, 300},
                      // Compressed, over a quarter of a stretch: the first room is a stretch.
                      Kind{"a random tail of 300 KiB by hand", false, 300 << 10}),
    [](const ::testing::TestParamInfo<Kind>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

// The last room is one byte past the limit: an index of the limit's length
// opens, one byte more is too long, wherever the limit falls among the
// rooms (here limits far below the game's, which is tested whole by
// AnIndexThatInflatesPastItsLimitIsDamaged).
TEST(IndexRooms, TheLastRoomIsOneBytePastTheLimit) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{5000},
                            std::size_t{65536}, file::INDEX_STRETCH - 1, file::INDEX_STRETCH,
                            file::INDEX_STRETCH + 300, 2 * file::INDEX_STRETCH + 77}) {
    for (const Kind& kind : {Kind{"zeros by hand", false, 0}, Kind{"a random tail of 5 by hand", false, 5}}) {
      Maker maker(kind, 0);
      for (std::int64_t d : {-300, -1, 0, 1, 2, 258}) {
        if (static_cast<std::int64_t>(limit) + d <= static_cast<std::int64_t>(kind.tail)) continue;
        const std::size_t length = limit + static_cast<std::size_t>(d);
        SCOPED_TRACE(std::string(kind.name) + ": limit " + std::to_string(limit) + ", an index of " +
                     std::to_string(length) + " bytes");
        const IndexInflate read = inflate_stream(maker.stream(length), limit);
        if (length <= limit) {
          EXPECT_EQ(ending_name(read.ending), std::string("whole"));
          EXPECT_TRUE(maker.holds(read.bytes, length));
        } else {
          EXPECT_EQ(ending_name(read.ending), std::string("too long"));
        }
      }
    }
  }
}

// A stream cut short, or one that goes on after its last compressed byte
// without its end, is damaged wherever it stops, also when its room is
// full there.
TEST(IndexRooms, AStreamCutShortIsDamagedAtEveryRoom) {
  const Kind zeros{"zeros by hand", false, 0};
  for (std::size_t room : growth_points(zeros, 2 * file::INDEX_STRETCH, file::MAX_INDEX_BYTES)) {
    Maker maker(zeros, room);
    for (std::int64_t d : {0, 1, 14, 257}) {
      const std::size_t length = room + static_cast<std::size_t>(d);
      SCOPED_TRACE("an index of " + std::to_string(length) + " bytes");
      const Bytes stream = maker.stream(length);
      for (std::size_t cut : {std::size_t{1}, std::size_t{2}}) {
        const IndexInflate read = inflate_stream(std::span(stream).first(stream.size() - cut), file::MAX_INDEX_BYTES);
        EXPECT_EQ(ending_name(read.ending), std::string("damaged")) << "cut by " << cut;
      }
      // The same stream but its block not the last: it goes on with nothing left to read.
      Bytes not_last = stream;
      not_last[0] &= 0xFE;
      EXPECT_EQ(ending_name(inflate_stream(not_last, file::MAX_INDEX_BYTES).ending), std::string("damaged"));
    }
  }
}

// As filed: a scene's index followed by empty 12-byte sections (which the
// reader skips) to just past the first stretches after the move to the
// limit's room, deflated by zlib at level 9, opens whole and by its index.
TEST(IndexRooms, ASceneWhoseIndexEndsJustPastAStretchOpens) {
  SceneFile scene;  // no blocks after the index
  t::add_mesh(scene, t::quad_mesh(), true);
  t::add_material(scene);
  t::add_instance(scene, 0, 0);
  t::write_scene(scene);  // fills in its page table
  const Bytes head = t::encode_index(scene.index);
  for (std::size_t stretch : {2 * file::INDEX_STRETCH, 3 * file::INDEX_STRETCH}) {
    const std::size_t sections = (stretch - head.size()) / 12 - 1;
    Zlib9 run(head, sections * 12);
    for (std::size_t more = 0; more < (stretch == 2 * file::INDEX_STRETCH ? 24 : 8); ++more) {
      const std::size_t length = head.size() + (sections + more) * 12;
      SCOPED_TRACE("an index of " + std::to_string(length) + " bytes, " +
                   (length < stretch ? "a stretch - " + std::to_string(stretch - length)
                                     : "a stretch + " + std::to_string(length - stretch)));
      const Bytes bytes = t::assemble_deflated(run.then(more * 12, {}));
      SceneIndex want = scene.index;
      want.data_start = bytes.size();  // the index ends the file
      const auto index = file::read_index(bytes);
      ASSERT_TRUE(index.has_value()) << index.error().message();
      EXPECT_EQ(*index, want);
      if (more == 2) {  // the whole open, once
        const auto whole = file::read_scene(bytes);
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        EXPECT_EQ(whole->index, want);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::asset
