// The map download by pieces over a site kept in memory: runs of missing
// pieces, pieces kept from a cut answer and copied from files on disk.

#include "memory_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(Check, MissingPiecesAreFetchedInRunsOfNeighbours) {
  // Ten pieces of 100 bytes; 0, 1, 4 and 6..9 are in a part file already.
  const std::string bytes = map_bytes(1000, 2);
  site.publish(SITE, "m 3 0 M", "m", bytes, 100);
  std::string part = bytes;
  for (std::size_t piece : {2, 3, 5}) part.replace(piece * 100, 100, 100, '\0');
  part[9 * 100 + 50] ^= 1;  // piece 9 was half written
  write_file(folder / "m.tarnwick.part", part);

  EXPECT_TRUE(run());
  EXPECT_THAT(ranges("m"), ElementsAre("200-399", "500-599", "900-999"));
  EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
  EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", "  M: 0 MB to download, 0 MB already here",
                                         "progress M 0/400", "progress M 200/400", "progress M 300/400",
                                         "progress M 400/400", "Downloaded 0 MB."));
}

TEST_F(Check, EveryPieceThatCameWholeBeforeARangeStoppedIsKept) {
  // Ten pieces of 100 bytes, asked as one range that stops after 350 bytes.
  const std::string bytes = map_bytes(1000, 10);
  site.publish(SITE, "m 3 0 M", "m", bytes, 100);
  site.cut_after = 350;
  EXPECT_FALSE(run());
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 0 MB to download, 0 MB already here",
                                            "  M could not be fetched: curl: (28) Operation too slow",
                                            "  M: " + (folder / "m.tarnwick.part").string() +
                                                " keeps 300 bytes of the map's pieces, checked, and the next start "
                                                "fetches only the rest"));
  EXPECT_EQ(read_file(folder / "m.tarnwick.part"), bytes.substr(0, 300) + std::string(700, '\0'));

  site.cut_after.reset();
  EXPECT_TRUE(run());
  EXPECT_THAT(ranges("m"), ElementsAre("300-999"));
  EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
}

TEST_F(Check, ALongStretchComesSixteenMegabytesAtATime) {
  const std::string bytes = map_bytes(20'000'000, 3);
  site.publish(SITE, "big 1 20 Big", "big", bytes, 1'000'000);
  EXPECT_TRUE(run());
  // 16 pieces of a million bytes fit in 16 MiB; a 17th would not.
  EXPECT_THAT(ranges("big"), ElementsAre("0-15999999", "16000000-19999999"));
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Big: 20 MB to download, 0 MB already here",
                                            "Downloaded 20 MB."));
}

TEST_F(Check, PiecesAreCopiedFromOtherMapsOnDisk) {
  // "east" shares its first and last pieces with "west", which is here.
  const std::string west = map_bytes(4000, 4);
  const std::string middle = seeded_bytes(2000, 5);
  const std::string east = west.substr(0, 1000) + middle + west.substr(3000);
  site.publish(SITE, "west 1 0 West", "west", west, 1000);
  site.publish(SITE, "east 1 0 East", "east", east, 1000);
  write_file(folder / "west.tarnwick", west);
  write_file(folder / "west.version", "1\n");
  write_file(folder / "west.tarnwick.chunks", piece_list(west, 1000));
  // A list beside a file of another size gives nothing, though its pieces match.
  write_file(folder / "stale.tarnwick", middle + "xx");
  write_file(folder / "stale.tarnwick.chunks", piece_list(middle, 1000));

  EXPECT_TRUE(run());
  EXPECT_THAT(ranges("east"), ElementsAre("1000-2999"));
  EXPECT_EQ(read_file(folder / "east.tarnwick"), east);
  EXPECT_THAT(reporter.told, ::testing::Contains("  East: 0 MB to download, 0 MB already here"));
  EXPECT_THAT(reporter.told, ::testing::Contains("progress East 2000/2000"));
}

TEST_F(Check, AListAsLargeAsTheListedSizeAllowsIsUsed) {
  // Two megabytes listed: 4,000,000 bytes and 16 MiB more may come in pieces.
  const std::uint64_t limit = 2 * 2'000'000 + (16u << 20);
  site.publish(SITE, "m 2 2 M", "m", "", 0);
  site.files[SITE + "/scenes/m.tarnwick.chunks"] = "0 16777216 " + std::string(64, '0') + "\n16777216 " +
                                                   std::to_string(limit - (16u << 20)) + " " + std::string(64, '0') +
                                                   "\n";
  EXPECT_FALSE(run());
  EXPECT_THAT(reporter.lines(),
              ElementsAre("Checking the maps...", "  M: 21 MB to download, 0 MB already here",
                          "  M could not be fetched: M's list of pieces ends at byte 20777216 but the site's file "
                          "holds 0 bytes: the list is not the list of the map on the site; try again in a minute"));
  EXPECT_THAT(ranges("m"), ElementsAre("0-16777215"));
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));  // no byte of it came
}

// Pieces of a map fetched in this run are copied into the next one.
// Also when a whole file came between them, whose check drops what was
// known of the pieces on disk: it is read from the folder again.
TEST_F(Check, PiecesOfAMapFinishedThisRunAreCopiedToTheNext) {
  const std::string first = map_bytes(4000, 25);
  const std::string second = map_bytes(1000, 26) + first.substr(1000);
  const std::string whole = scene_bytes(3000, 27);
  for (const bool whole_between : {false, true}) {
    SCOPED_TRACE(whole_between ? "a whole file between" : "one after the other");
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "first 1 0 First", "first", first, 1000);
    if (whole_between) site.publish(SITE, "whole 1 0 Whole", "whole", whole, 0);
    site.publish(SITE, "second 1 0 Second", "second", second, 1000);
    EXPECT_TRUE(run());
    EXPECT_THAT(ranges("first"), ElementsAre("0-3999"));
    EXPECT_THAT(ranges("second"), ElementsAre("0-999"));
    EXPECT_EQ(read_file(folder / "second.tarnwick"), second);
  }
}

// A file at the map's name whose list is gone (an older version, or the map
// with a few bytes changed) gives every piece that lies at its own place
// in it, as a part does; a link there gives nothing.
TEST_F(Check, PiecesAtTheirPlaceInTheFileAtTheMapsNameAreKept) {
  constexpr std::size_t PIECE = 500'000;
  const std::string bytes = map_bytes(6 * PIECE, 46);
  std::string changed = bytes;
  changed[2'600'000] ^= 1;
  std::string older = bytes;
  older.replace(PIECE, 1000, seeded_bytes(1000, 47));
  const struct {
    std::string what;
    std::string in_place;
    bool linked;  // the file lies outside the folder, a link at the map's name
    std::vector<std::string> ranges;
  } cases[] = {
      {"one byte changed", changed, false, {"2500000-2999999"}},
      {"an older version cut short", older.substr(0, 2'200'000), false, {"500000-999999", "2000000-2999999"}},
      {"the map grown since", bytes + "more", false, {"2999999-2999999"}},
      {"one byte changed, through a link", changed, true, {"0-2999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "outside");
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 2 3 M", "m", bytes, PIECE);
    const fs::path written = c.linked ? dir / "outside" / "m.tarnwick" : folder / "m.tarnwick";
    write_file(written, c.in_place);
    if (c.linked) {
      fs::create_directories(folder);
      fs::create_symlink(written, folder / "m.tarnwick");
    }

    EXPECT_TRUE(run());
    EXPECT_THAT(ranges("m"), ::testing::ElementsAreArray(c.ranges));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "m.tarnwick")));
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(bytes));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(digest(read_file(written)), digest(c.linked ? c.in_place : bytes));
  }
}

// A map is a regular file in its folder, whichever road it comes by: a
// link at its name to the very map outside the folder is not recorded as
// it, and what it leads to is left as it was.
TEST_F(Check, ALinkAtTheMapsNameIsNeverRecordedAsTheMap) {
  const std::string bytes = map_bytes(3000, 48);
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{0}}) {
    SCOPED_TRACE(piece > 0 ? "by pieces" : "whole");
    fs::remove_all(dir / "outside");
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", bytes, piece);
    write_file(dir / "outside" / "m.tarnwick", bytes);
    fs::create_directories(folder);
    fs::create_symlink(dir / "outside" / "m.tarnwick", folder / "m.tarnwick");

    EXPECT_TRUE(run());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "m.tarnwick")));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(read_file(dir / "outside" / "m.tarnwick"), bytes);
    // Its bytes came from the site, not through the link.
    if (piece > 0) {
      EXPECT_THAT(ranges("m"), ElementsAre("0-2999"));
    } else {
      EXPECT_THAT(site.requests, ::testing::Contains("download " + SITE + "/scenes/m.tarnwick"));
    }
  }
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
