// What the site's lists may say and what the download makes of it: one
// entry a name in the maps list, the size a listed map may have, digests
// that can match a piece, the pieces a list's length allows, and the index
// of the pieces on disk that reads such lists a line at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "fetch.h"
#include "fetch_checks.h"
#include "fetch_index.h"
#include "map_site.h"
#include "memory_site.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string SITE = "https://maps.example";

// A maps list of its own over a site in memory: each name's file a small
// scene that comes whole.
class Listed : public ::testing::Test {
 protected:
  void publish(const std::string& list, const std::vector<std::string>& names) {
    site.files.clear();
    site.files[SITE + "/scenes/maps.txt"] = list;
    unsigned seed = 40;
    for (const std::string& name : names) site.files[SITE + "/scenes/" + name + ".tarnwick"] = scene_bytes(2000, ++seed);
  }
  bool run() {
    site.requests.clear();
    reporter.told.clear();
    return fetch_maps(site, {SITE}, folder, reporter);
  }
  // The downloads of a map's whole file in the last run.
  long downloads(const std::string& name) const {
    return std::count(site.requests.begin(), site.requests.end(), "download " + SITE + "/scenes/" + name + ".tarnwick");
  }
  TempDir dir;
  fs::path folder = dir / "assets";
  MemorySite site;
  RecordingReporter reporter;
};

// --- One entry a name ----------------------------------------------------------------

TEST_F(Listed, ANameListedMoreThanOnceComesOnceByItsFirstLineAndTheOthersAreSaidToBeLeftOut) {
  const struct {
    std::string what;
    std::string list;
    std::vector<std::string> names;
    std::string said;
  } cases[] = {
      {"a name with two versions", "a 1 0 A\na 2 0 A again\n", {"a"},
       "  Listed more than once, so only the first line of each is used and the others are left out: a"},
      {"one line twice", "a 1 0 A\nb 1 0 B\na 1 0 A\n", {"a", "b"},
       "  Listed more than once, so only the first line of each is used and the others are left out: a"},
      {"each name said once, in the order they come again, the rest counted",
       "a 1 0\nb 1 0\na 2 0\nc 1 0\nb 2 0\na 3 0\nd 1 0\ne 1 0\nc 1 0\nd 2 0\ne 2 0\nf 1 0\nf 2 0\n",
       {"a", "b", "c", "d", "e", "f"},
       "  Listed more than once, so only the first line of each is used and the others are left out: a and b and c "
       "and d and 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    publish(c.list, c.names);

    EXPECT_TRUE(run());
    EXPECT_EQ(reporter.told.at(1), c.said);
    for (const std::string& name : c.names) {
      EXPECT_EQ(downloads(name), 1) << name;
      EXPECT_EQ(read_file(folder / (name + ".version")), "1\n") << name;
      EXPECT_EQ(read_file(folder / (name + ".tarnwick")), site.files[SITE + "/scenes/" + name + ".tarnwick"]);
    }
    // Up to date from then on, and still said.
    EXPECT_TRUE(run());
    EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", c.said, "The maps are up to date."));
    EXPECT_THAT(site.requests, ElementsAre(SITE + "/scenes/maps.txt"));
  }
}

TEST_F(Listed, AListOfDistinctNamesSaysNothingOfThem) {
  publish("a 1 0 A\nb 1 0 B\n", {"a", "b"});
  EXPECT_TRUE(run());
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  A: 0 MB to download", "  B: 0 MB to download",
                                            "Downloaded 0 MB."));
}

// --- The listed size -----------------------------------------------------------------

TEST(ListedSize, AllowsTwiceItAndARangeMoreWithoutOverflow) {
  const struct {
    std::uint32_t megabytes;
    std::uint64_t most;
  } cases[] = {
      {0, 16'777'216},
      {2, 20'777'216},
      {30, 76'777'216},
      {4'294'967'295u, 8'589'934'606'777'216ull},
  };
  for (const auto& c : cases) EXPECT_EQ(largest_listed_file(c.megabytes), c.most) << c.megabytes;
}

// A map listed as 30 (MiB, as some sites count) is 31,457,280 bytes, and
// comes whether the site gives its length or not. (Past what the listed
// size allows, either answer is refused: AnswersPastTheirBoundStopThere.)
TEST(ListedSizeOverHttp, ThirtyMebibytesListedAsThirtyComeWithAndWithoutALength) {
  const std::string bytes = scene_bytes(30u << 20, 51);
  for (const bool unsized : {false, true}) {
    SCOPED_TRACE(unsized ? "without a length" : "with its length");
    TempDir dir;
    const fs::path scenes = dir / "site" / "scenes", folder = dir / "assets";
    write_file(scenes / "maps.txt", "m 1 30 M\n");
    write_file(scenes / "m.tarnwick", bytes);
    MapSite site(dir / "site", unsized ? std::vector<std::string>{"--unsized", "m.tarnwick"}
                                       : std::vector<std::string>{});
    CurlTransport curl;
    RecordingReporter reporter;
    EXPECT_TRUE(fetch_maps(curl, {site.url()}, folder, reporter));
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 30 MB to download", "Downloaded 31 MB."));
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(bytes));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));

    reporter.told.clear();
    EXPECT_TRUE(fetch_maps(curl, {site.url()}, folder, reporter));
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "The maps are up to date."));
  }
}

// --- Digests and the pieces a list may hold ------------------------------------------

TEST(PieceList, ADigestIsSixtyFourLowerCaseHexadecimalDigits) {
  const std::string hex = digest("piece");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string what;
    std::string digest;
    bool valid;
  } cases[] = {
      {"the digits the program writes", hex, true},
      {"upper-case digits", upper, false},
      {"a digit short", hex.substr(1), false},
      {"a digit more", hex + "0", false},
      {"a letter past f", hex.substr(0, 63) + "g", false},
      {"any other word", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rule holds for every line, the last as much as the first.
    const auto pieces = parse_pieces("0 5 " + hex + "\n5 5 " + c.digest + "\n");
    ASSERT_EQ(pieces.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ((*pieces)[1].sha256, *digest_of_hex(hex));
    }
  }
}

TEST(PieceList, HoldsNoMorePiecesThanItsLengthAllows) {
  // The densest list there is: one-digit numbers and no line end after the last.
  std::string list;
  for (int i = 0; i < 10; ++i) list += std::to_string(i) + " 1 " + digest(std::to_string(i)) + "\n";
  list.pop_back();
  const auto pieces = parse_pieces(list);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(pieces->size(), (list.size() + 1) / SHORTEST_PIECE_LINE);
  EXPECT_EQ(pieces->size(), 10u);
}

// Before, such a list failed its map at every run ("not the list of the
// map on the site"): no piece could ever pass its digest.
TEST_F(Listed, APieceListWhoseDigestsCanNeverMatchBringsTheWholeFile) {
  const std::string bytes = scene_bytes(3000, 53);
  std::string upper = piece_list(bytes, 1000);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string what;
    std::string list;
  } cases[] = {
      {"upper-case digits", upper},
      {"a word for each", "0 1000 x\n1000 1000 y\n2000 1000 z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    publish("m 1 0 M\n", {});
    site.files[SITE + "/scenes/m.tarnwick"] = bytes;
    site.files[SITE + "/scenes/m.tarnwick.chunks"] = c.list;

    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
    EXPECT_EQ(downloads("m"), 1);
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 0 MB to download", "Downloaded 0 MB."));
  }
}

// --- The index of pieces on disk -----------------------------------------------------

// The list of `bytes` in pieces of `piece` bytes, as a text editor on
// Windows saves it: a byte-order mark first, CRLF line ends.
std::string windows_list(std::string_view bytes, std::size_t piece) {
  std::string list = "\xEF\xBB\xBF";
  const std::string lines = piece_list(bytes, piece);
  for (const std::string_view line : text::split_lines(lines)) list += std::string(line) + "\r\n";
  return list;
}

TEST(PieceIndex, TakesEveryListThatDescribesItsFileAndNothingOfAnyOther) {
  TempDir dir;
  // Lines of about 76 bytes: the first list is read in several chunks,
  // lines cut between them.
  const std::string whole = seeded_bytes(30'000, 61), short_one = seeded_bytes(900, 62),
                    broken = seeded_bytes(5000, 63), latin = seeded_bytes(900, 64);
  write_file(dir / "whole", whole);
  write_file(dir / "whole.chunks", windows_list(whole, 10));
  write_file(dir / "short", short_one);
  write_file(dir / "short.chunks", piece_list(short_one.substr(0, 800), 100));
  write_file(dir / "broken", broken);
  write_file(dir / "broken.chunks", piece_list(broken, 100) + "5000 1 x\n");
  write_file(dir / "latin", latin);
  write_file(dir / "latin.chunks", piece_list(latin, 100) + "\xE9t\xE9\n");
  write_file(dir / "gone.chunks", piece_list(whole, 10));
  fs::create_directories(dir / "folder.chunks");

  const PieceIndex index = PieceIndex::of_folder(dir.path());
  EXPECT_EQ(index.size(), 3000u);
  for (std::size_t offset = 0; offset < whole.size(); offset += 10) {
    const auto found = index.find(*digest_of_hex(digest(whole.substr(offset, 10))));
    ASSERT_EQ(found.size(), 1u) << offset;
    EXPECT_EQ(index.source(found[0].source), dir / "whole");
    EXPECT_EQ(found[0].offset, offset);
    EXPECT_EQ(found[0].length, 10u);
  }
  for (const std::string* left_out : {&short_one, &broken, &latin}) {
    EXPECT_THAT(index.find(*digest_of_hex(digest(left_out->substr(0, 100)))), IsEmpty());
  }
}

TEST(PieceIndex, AListPastWhatItHoldsIsLeftOutWhole) {
  // Two lists of 600,000 one-byte pieces: one fits, the two do not.
  constexpr std::size_t PIECES = 600'000;
  static_assert(PIECES <= PieceIndex::MOST_RECORDS && 2 * PIECES > PieceIndex::MOST_RECORDS);
  TempDir dir;
  const std::string hex = digest("one byte");
  std::string list;
  for (std::size_t i = 0; i < PIECES; ++i) list += std::to_string(i) + " 1 " + hex + "\n";
  for (const char* name : {"a", "b"}) {
    write_file(dir / name, std::string(PIECES, 'x'));
    write_file(dir / (std::string(name) + ".chunks"), list);
  }
  PieceIndex index = PieceIndex::of_folder(dir.path());
  ASSERT_EQ(index.size(), PIECES);
  const fs::path in = index.source(index.find(*digest_of_hex(hex))[0].source);
  const fs::path out = in == dir / "a" ? dir / "b" : dir / "a";

  // A finished map's pieces join only while they fit.
  const std::vector<Piece> pieces = *parse_pieces(list);
  index.replace(out, pieces);
  EXPECT_EQ(index.size(), PIECES);
  index.replace(in, {});
  EXPECT_EQ(index.size(), 0u);
  index.replace(out, pieces);
  ASSERT_EQ(index.size(), PIECES);
  EXPECT_EQ(index.source(index.find(*digest_of_hex(hex))[0].source), out);
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
