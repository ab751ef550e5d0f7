// The map download's formats, files and reporters, and its check over a
// site kept in memory. The same download against real HTTP servers through
// curl is in fetch_site_test.cpp.

#include "fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fetch_checks.h"
#include "map_site.h"
#include "memory_site.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/replace_file.h"
#include "maps.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Formats -----------------------------------------------------------------------

TEST(MapsList, Lines) {
  const struct {
    std::string line;
    std::optional<MapEntry> entry;
  } cases[] = {
      {"canyon 7 350 Red Canyon", MapEntry{"canyon", "7", "Red Canyon", 350}},
      {"canyon 7 350", MapEntry{"canyon", "7", "", 350}},
      {"  canyon 7 +350   Red  Canyon \r", MapEntry{"canyon", "7", "Red  Canyon", 350}},
      {"Big_map-2 v2-b 4294967295 x", MapEntry{"Big_map-2", "v2-b", "x", 4294967295u}},
      {"canyon 7 big", std::nullopt},
      {"canyon  7 350 Red Canyon", std::nullopt},
      {"canyon 7  350 Red Canyon", std::nullopt},
      {"canyon 7", std::nullopt},
      {"canyon 7 4294967296", std::nullopt},
      {"canyon 7 -1", std::nullopt},
      {"canyon 7 +", std::nullopt},
      {"canyon\t7 350", std::nullopt},
      {"../up 7 350", std::nullopt},
      {"can.yon 7 350", std::nullopt},
      {"canyon 7/x 350", std::nullopt},
      {"# canyon 7 350", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_map_line(c.line), c.entry) << "`" << c.line << "`";
  }
}

TEST(PieceList, Lists) {
  const std::string a(64, 'a'), b(64, 'b'), c = std::string(63, 'c') + "0";
  const Digest da = *digest_of_hex(a), db = *digest_of_hex(b), dc = *digest_of_hex(c);
  const struct {
    std::string what;
    std::string text;
    std::optional<std::vector<Piece>> pieces;
  } cases[] = {
      {"three pieces, blank lines and extra fields", "0 10 " + a + "\n\n  10 +5 " + b + " extra\r\n15 1 " + c + "\n",
       std::vector<Piece>{{da, 0, 10}, {db, 10, 5}, {dc, 15, 1}}},
      {"tabs and no final line end", "0\t4\t" + a, std::vector<Piece>{{da, 0, 4}}},
      {"a byte-order mark first, as Notepad saves", "\xEF\xBB\xBF" "0 4 " + a + "\r\n4 1 " + b + "\r\n",
       std::vector<Piece>{{da, 0, 4}, {db, 4, 1}}},
      {"a gap", "0 10 " + a + "\n11 5 " + b + "\n", std::nullopt},
      {"an overlap", "0 10 " + a + "\n9 5 " + b + "\n", std::nullopt},
      {"not starting at 0", "1 10 " + a + "\n", std::nullopt},
      {"an empty piece", "0 10 " + a + "\n10 0 " + b + "\n", std::nullopt},
      {"a missing digest", "0 10\n", std::nullopt},
      {"a bad number", "0 1O " + a + "\n", std::nullopt},
      {"a negative number", "0 -1 " + a + "\n", std::nullopt},
      {"past 64 bits", "0 18446744073709551615 " + a + "\n18446744073709551615 1 " + b + "\n", std::nullopt},
      {"a piece of a whole range", "0 16777216 " + a + "\n", std::vector<Piece>{{da, 0, 16u << 20}}},
      {"a piece longer than a range", "0 16777216 " + a + "\n16777216 16777217 " + b + "\n", std::nullopt},
      {"a terabyte piece", "0 1000000000000 " + a + "\n", std::nullopt},
      {"no pieces", "\n  \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_pieces(c.text), c.pieces);
  }
}

TEST(Sha256, FipsExamples) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest(c.message), c.digest) << c.message.substr(0, 8);
    // The digest's bytes are what its digits write.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(digest_of_hex(c.digest), sha256(bytes)) << c.message.substr(0, 8);
  }
}

TEST(Sha256, OnlyItsOwnDigitsReadAsADigest) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_TRUE(digest_of_hex(good).has_value());
  EXPECT_EQ(digest_of_hex(good)->front(), 0xba);
  EXPECT_EQ(digest_of_hex(good)->back(), 0xad);
  for (const std::string& other : {std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
                                   good.substr(1), good + "0", good.substr(0, 63) + "g", std::string("x"),
                                   std::string()}) {
    EXPECT_FALSE(digest_of_hex(other).has_value()) << other;
  }
}

// --- Files -------------------------------------------------------------------------

TEST(PieceRead, ExactlyTheBytesOrNothing) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const struct {
    std::uint64_t offset, length;
    std::optional<std::string> bytes;
  } cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"},        {9, 1, "9"},
      {5, 6, std::nullopt},  {10, 1, std::nullopt}, {UINT64_MAX, 2, std::nullopt},
      {2, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_piece(fd, c.offset, c.length);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.offset << "+" << c.length;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
    }
  }
  ::close(fd);
  EXPECT_FALSE(read_piece(fd, 0, 1).has_value());
}

TEST(FinishMap, ReplacesTheSceneThenWritesTheVersion) {
  TempDir dir;
  write_file(dir / "m.tarnwick", "old scene");
  write_file(dir / "m.version", "6\n");
  write_file(dir / "m.tarnwick.part", "new scene");
  ASSERT_TRUE(finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "m.version", "7"));
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "new scene");
  EXPECT_EQ(read_file(dir / "m.version"), "7\n");
  EXPECT_FALSE(fs::exists(dir / "m.tarnwick.part"));
}

TEST(FinishMap, AFailedMoveKeepsTheOldSceneWholeAndTheMapNotDone) {
  TempDir dir;
  write_file(dir / "m.tarnwick", "old scene");
  write_file(dir / "m.version", "6\n");
  const auto done = finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "m.version", "7");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (dir / "m.tarnwick").string() + ": No such file or directory");
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "old scene");
  EXPECT_FALSE(fs::exists(dir / "m.version"));

  // A version file that can't be written is an error of its own.
  write_file(dir / "m.tarnwick.part", "new scene");
  fs::create_directories(dir / "v" / "x");
  const auto unwritable = finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "v", "7");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), (dir / "v").string() + ": Is a directory");
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "new scene");
}

// --- Reporters ---------------------------------------------------------------------

TEST(ConsoleProgress, TheBar) {
  const struct {
    std::uint64_t done, total;
    const char* bar;
  } cases[] = {
      {0, 0, "    [##############################]    0 of 0 MB"},
      {0, 4'000'000, "    [..............................]    0 of 4 MB"},
      {1'000'000, 4'000'000, "    [########......................]    1 of 4 MB"},  // 7.5 cells round up
      {400'000, 60'000'000, "    [..............................]    0 of 60 MB"},  // a fifth of a cell
      {30'000'000, 60'000'000, "    [###############...............]   30 of 60 MB"},
      {1'234'400'000, 1'234'400'000, "    [##############################] 1234 of 1234 MB"},
      {12'345'000'000, 24'690'000'000, "    [###############...............] 12345 of 24690 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_bar(c.done, c.total), c.bar) << c.done << "/" << c.total;
}

// What a console reporter writes while `tell` tells it things.
template <class F>
std::string on_console(F&& tell) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) throw std::runtime_error("open_memstream failed");
  {
    ConsoleReporter console(out);
    tell(console);
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(ConsoleProgress, ALineEndsAnOpenBar) {
  const std::string text = on_console([](ConsoleReporter& console) {
    console.say("Checking the maps...");
    console.progress("Red Canyon", 0, 2'000'000);
    console.progress("Red Canyon", 2'000'000, 2'000'000);
    console.say("Downloaded 2 MB.");
    console.say("done");
  });
  EXPECT_EQ(text,
            "Checking the maps...\n"
            "\r    [..............................]    0 of 2 MB"
            "\r    [##############################]    2 of 2 MB\n"
            "Downloaded 2 MB.\n"
            "done\n");
}

// --- The check over a site in memory ----------------------------------------------

const std::string SITE = "https://maps.example";

class Check : public ::testing::Test {
 protected:
  bool run(const std::vector<std::string>& sites = {SITE}) {
    site.requests.clear();
    reporter.told.clear();
    return fetch_maps(site, sites, folder, reporter);
  }
  // The ranges asked of a map's file, as "A-B".
  std::vector<std::string> ranges(const std::string& name) const {
    std::vector<std::string> out;
    const std::string file = SITE + "/scenes/" + name + ".tarnwick ";
    for (const std::string& r : site.requests) {
      if (r.starts_with(file)) out.push_back(r.substr(file.size()));
    }
    return out;
  }
  TempDir dir;
  fs::path folder = dir / "deep" / "assets";
  MemorySite site;
  RecordingReporter reporter;
};

TEST_F(Check, TheFirstSiteThatAnswersWithAListIsUsed) {
  const std::string bytes = map_bytes(3000, 1);
  site.publish(SITE, "canyon 7 0 Red Canyon", "canyon", bytes, 1000);
  site.files["https://empty.example/scenes/maps.txt"] = "# nothing here\n\nbad line\n";
  site.files["https://binary.example/scenes/maps.txt"] = "canyon 7 0 Red \xff\n";

  EXPECT_TRUE(run({"https://down.example", "https://empty.example", "https://binary.example", SITE + "//"}));
  EXPECT_EQ(site.requests[0], "https://down.example/scenes/maps.txt");
  EXPECT_EQ(site.requests[3], SITE + "/scenes/maps.txt");
  EXPECT_EQ(site.requests[4], SITE + "/scenes/canyon.tarnwick.chunks");
  EXPECT_EQ(read_file(folder / "canyon.tarnwick"), bytes);
  EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
  EXPECT_EQ(read_file(folder / "canyon.tarnwick.chunks"), piece_list(bytes, 1000));
  EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", "  Red Canyon: 0 MB to download, 0 MB already here",
                                         "progress Red Canyon 0/3000", "progress Red Canyon 3000/3000",
                                         "Downloaded 0 MB."));
}

TEST_F(Check, NoSiteAnswering) {
  site.files["https://empty.example/scenes/maps.txt"] = "canyon 7 x\n";
  EXPECT_FALSE(run({"https://down.example/", "https://empty.example", "-K/etc/passwd", "", "//"}));
  EXPECT_THAT(reporter.told, ElementsAre("The maps could not be checked: https://down.example/ and "
                                         "https://empty.example did not answer; -K/etc/passwd is no site's address, "
                                         "as an address never begins with '-'; \"\" is no site's address; \"//\" is "
                                         "no site's address."));
  // A site that reads as one of curl's options, or names nothing, is never asked.
  EXPECT_THAT(site.requests,
              ElementsAre("https://down.example/scenes/maps.txt", "https://empty.example/scenes/maps.txt"));
  EXPECT_TRUE(fs::is_directory(folder));
}

// Sites and titles of any length, and any number of sites, are named in
// part: no line said runs on, on the console either.
TEST_F(Check, LongSitesAndTitlesAreNamedInPart) {
  const std::string long_site = "https://" + std::string(131'000, 's') + ".example";
  EXPECT_FALSE(run({long_site}));
  EXPECT_THAT(reporter.told, ElementsAre("The maps could not be checked: " + excerpt(long_site) + " did not answer."));

  const std::vector<std::string> many(1000, "https://down.example");
  EXPECT_FALSE(run(many));
  EXPECT_THAT(reporter.told, ElementsAre("The maps could not be checked: https://down.example and https://down.example "
                                         "and https://down.example and https://down.example and 996 more did not "
                                         "answer."));

  const std::string title(100'000, 't');
  site.publish(SITE, "canyon 7 0 " + title, "canyon", map_bytes(3000, 1), 1000);
  site.publish(SITE, "gully 7 0 " + title, "gully", seeded_bytes(3000, 2), 0);
  site.files.erase(SITE + "/scenes/gully.tarnwick");
  EXPECT_FALSE(run());
  ASSERT_FALSE(reporter.told.empty());
  for (const std::string& line : reporter.told) EXPECT_LT(line.size(), LINE_BYTES) << line.substr(0, 100);
  EXPECT_THAT(reporter.told, ::testing::Contains("  " + excerpt(title) + ": 0 MB to download, 0 MB already here"));
  EXPECT_THAT(reporter.told, ::testing::Contains("progress " + excerpt(title) + " 3000/3000"));
  EXPECT_THAT(reporter.told, ::testing::Contains("  " + excerpt(title) +
                                                 " could not be fetched: curl: (22) The requested URL returned error: 404"));

  // The console cuts whatever line it is given.
  const std::string said = on_console([&](ConsoleReporter& console) {
    console.say("The maps could not be checked: " + long_site + " did not answer.");
  });
  EXPECT_LE(said.size(), LINE_BYTES + 1);
  EXPECT_TRUE(said.starts_with("The maps could not be checked: https://sss")) << said.substr(0, 100);
  EXPECT_TRUE(said.ends_with(" bytes more)\n")) << said.substr(said.size() - 100);
}

TEST_F(Check, AFolderThatCantBeMade) {
  write_file(dir / "deep", "a file");
  EXPECT_FALSE(run());
  ASSERT_EQ(reporter.told.size(), 1u);
  EXPECT_THAT(reporter.told[0], HasSubstr(folder.string() + ": "));
  EXPECT_TRUE(site.requests.empty());
}

TEST_F(Check, UpToDateWhenTheSceneIsThereAndTheVersionMatches) {
  const std::string c = scene_bytes(2000, 3), d = scene_bytes(2000, 4);
  site.publish(SITE, "a 7 1 A", "a", scene_bytes(2000, 1), 0);
  site.publish(SITE, "b 7 1 B", "b", scene_bytes(2000, 2), 0);
  site.publish(SITE, "c 7 1 C", "c", c, 0);
  site.publish(SITE, "d 7 1 D", "d", d, 0);
  write_file(folder / "a.tarnwick", "local a");
  write_file(folder / "a.version", "7");
  write_file(folder / "b.tarnwick", "local b");
  write_file(folder / "b.version", " 7\r\n");
  write_file(folder / "c.version", "7\n");  // no scene
  write_file(folder / "d.tarnwick", "local d");
  write_file(folder / "d.version", "6\n");
  EXPECT_TRUE(run());
  EXPECT_EQ(read_file(folder / "a.tarnwick"), "local a");
  EXPECT_EQ(read_file(folder / "b.tarnwick"), "local b");
  EXPECT_EQ(read_file(folder / "c.tarnwick"), c);
  EXPECT_EQ(read_file(folder / "d.tarnwick"), d);

  EXPECT_TRUE(run());
  EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", "The maps are up to date."));
  EXPECT_THAT(site.requests, ElementsAre(SITE + "/scenes/maps.txt"));
}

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
  EXPECT_EQ(reporter.lines().back(), "  M could not be fetched: curl: (28) Operation too slow");
  EXPECT_EQ(read_file(folder / "m.tarnwick.part"), bytes.substr(0, 300) + std::string(700, '\0'));

  site.cut_after.reset();
  EXPECT_TRUE(run());
  EXPECT_THAT(ranges("m"), ElementsAre("300-999"));
  EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
}

// A title's controls, and its characters that turn the line around
// (U+202E) or break it (U+2028), are shown as codes.
TEST_F(Check, TitlesAreShownWithTheirControlCharactersEscapedAndAMapWithoutOneByItsName) {
  site.publish(SITE, "m 1 0 \x1b]0;owned\x07\x1b[31mRed\rDownloaded 999 MB. \xE2\x80\xAE" "BM 9\xE2\x80\xA8" "Done.",
               "m", map_bytes(1000, 1), 1000);
  site.publish(SITE, "plain 1 0", "plain", "", 0);
  site.files.erase(SITE + "/scenes/plain.tarnwick");
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[31mRed\\rDownloaded 999 MB. \\u202eBM 9\\u2028Done.";
  EXPECT_FALSE(run());
  EXPECT_THAT(reporter.told,
              ElementsAre("Checking the maps...", "  " + shown + ": 0 MB to download, 0 MB already here",
                          "progress " + shown + " 0/1000", "progress " + shown + " 1000/1000",
                          "  plain: 0 MB to download",
                          "progress plain 0/0",
                          "  plain could not be fetched: curl: (22) The requested URL returned error: 404",
                          "Downloaded 0 MB."));

  // Whatever line the console is given, its codes are shown, never sent.
  EXPECT_EQ(on_console([](ConsoleReporter& console) { console.say("a \x1b[2J\x9b\rb\nc \xC2\x9B" "1m"); }),
            "a \\x1b[2J\xEF\xBF\xBD\\rb\\nc \\u009b" "1m\n");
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

TEST_F(Check, WithoutAUsablePieceListTheWholeFileComes) {
  const std::string bytes = scene_bytes(3000, 6);
  const struct {
    std::string what;
    std::optional<std::string> list;
  } cases[] = {
      {"no list", std::nullopt},
      {"a gap", "0 1000 " + digest(bytes.substr(0, 1000)) + "\n1001 1999 x\n"},
      {"an empty piece", "0 3000 " + digest(bytes) + "\n3000 0 x\n"},
      {"not UTF-8", "0 3000 " + digest(bytes) + " \xff\n"},
      // MEGABYTES 0 allows 16 MiB of pieces and no more.
      {"larger than the listed size allows",
       "0 16777216 " + std::string(64, 'a') + "\n16777216 1 " + std::string(64, 'b') + "\n"},
      {"a piece longer than a range", "0 16777217 " + digest(bytes) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", bytes, 0);
    if (c.list) site.files[SITE + "/scenes/m.tarnwick.chunks"] = *c.list;
    write_file(folder / "m.tarnwick.chunks", "an old list\n");

    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", "  M: 0 MB to download", "progress M 0/0",
                                           "Downloaded 0 MB."));
  }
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
                          "  M could not be fetched: curl: (22) The requested URL returned error: 416"));
  EXPECT_THAT(ranges("m"), ElementsAre("0-16777215"));
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));  // no byte of it came
}

TEST_F(Check, OneMapFailingLeavesTheOthersChecked) {
  const std::string good = map_bytes(2000, 7);
  site.publish(SITE, "lost 1 0 Lost", "lost", "", 0);
  site.files.erase(SITE + "/scenes/lost.tarnwick");
  site.publish(SITE, "good 1 0 Good", "good", good, 500);
  EXPECT_FALSE(run());
  EXPECT_EQ(read_file(folder / "good.tarnwick"), good);
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Lost: 0 MB to download",
                                            "  Lost could not be fetched: curl: (22) The requested URL returned error: 404",
                                            "  Good: 0 MB to download, 0 MB already here", "Downloaded 0 MB."));
  // Nothing downloaded and a failure: no closing line.
  EXPECT_FALSE(run());
  EXPECT_EQ(reporter.lines().back(), "  Lost could not be fetched: curl: (22) The requested URL returned error: 404");
}

TEST_F(Check, WithoutAUsableListTheMessageSaysWhy) {
  const std::string too_long = "canyon 7 1 Canyon\n" + std::string(MAPS_LIST_LIMIT, '#');
  const struct {
    std::string what;
    std::vector<std::string> sites;
    std::map<std::string, std::string> lists;  // maps.txt by site
    std::string said;
  } cases[] = {
      {"every name refused",
       {SITE},
       {{SITE, "../x 1 1 Up\n/etc/x 1 1 Root\n# a comment\n"}},
       "The maps could not be checked: https://maps.example lists only maps whose names were refused, as a name and "
       "a version hold only letters, digits, '-' and '_': ../x and /etc/x."},
      {"a version refused, and many names",
       {SITE},
       {{SITE, "fine 1/../../x 1 V\na.b 1 1\nc/d 1 1\ne\\f 1 1\n.. 1 1\n"}},
       "The maps could not be checked: https://maps.example lists only maps whose names were refused, as a name and "
       "a version hold only letters, digits, '-' and '_': 1/../../x and a.b and c/d and e\\f and 1 more."},
      {"a list past its limit",
       {SITE},
       {{SITE, too_long}},
       "The maps could not be checked: https://maps.example's maps list is larger than 1048576 bytes, the most a maps "
       "list may hold."},
      {"one silent, one refused, one past its limit",
       {"https://down.example", SITE, "https://big.example/"},
       {{SITE, "../x 1 1 Up\n"}, {"https://big.example", too_long}},
       "The maps could not be checked: https://down.example did not answer; https://maps.example lists only maps "
       "whose names were refused, as a name and a version hold only letters, digits, '-' and '_': ../x; "
       "https://big.example/'s maps list is larger than 1048576 bytes, the most a maps list may hold."},
      {"no line of a map's form is no answer", {SITE}, {{SITE, "# nothing\ncanyon 7 x\n\n"}},
       "The maps could not be checked: https://maps.example did not answer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.files.clear();
    for (const auto& [at, list] : c.lists) site.files[at + "/scenes/maps.txt"] = list;
    EXPECT_FALSE(run(c.sites));
    EXPECT_THAT(reporter.told, ElementsAre(c.said));
    // Nothing but the lock the run held.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre(std::string(LOCK_FILE)));
  }
}

TEST_F(Check, AWholeFileLargerThanItsListedSizeAllowsIsRefused) {
  // The listed size is for display: a whole file may be twice it and 16 MiB
  // more, as pieces may, whether the site counted in MB or MiB and however
  // it rounded. Past that it is refused.
  const struct {
    std::uint32_t megabytes;
    std::size_t size;
    bool taken;
  } cases[] = {
      {2, 1'500'000, true},
      {30, 30u << 20, true},  // 30 MiB, listed as 30
      {0, 16u << 20, true},
      {0, (16u << 20) + 1, false},
      {2, 2 * 2'000'000 + (16u << 20) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(folder);
    site.files.clear();
    // A refused file is never opened as a scene.
    const std::string bytes = c.taken ? scene_bytes(c.size, 9) : seeded_bytes(c.size, 9);
    site.publish(SITE, "m 2 " + std::to_string(c.megabytes) + " M", "m", bytes, 0);
    EXPECT_EQ(run(), c.taken);
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    if (c.taken) {
      EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
      EXPECT_TRUE(run()) << "up to date at the next run";
      EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "The maps are up to date."));
    } else {
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
      EXPECT_FALSE(fs::exists(folder / "m.version"));
      EXPECT_THAT(reporter.lines(),
                  ElementsAre("Checking the maps...", "  M: " + std::to_string(c.megabytes) + " MB to download",
                              "  M could not be fetched: the site's file is larger than " +
                                  std::to_string(2ull * c.megabytes * 1'000'000 + (16u << 20)) +
                                  " bytes, more than its listed size of " + std::to_string(c.megabytes) +
                                  " MB allows"));
    }
  }
}

TEST_F(Check, OnlyTheTemporariesOfTheListedMapsFilesAreCleared) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  const std::string bytes = scene_bytes(2000, 3);
  site.publish(SITE, "m 2 0 M", "m", bytes, 0);
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {temporary_name("m.version", ended, 0), true},
      {temporary_name("m.tarnwick.chunks", ended, 3), true},
      {temporary_name("m.tarnwick.part.version", ended, 0), true},
      {temporary_name("m.tarnwick.chunks", getpid(), 0), false},  // a writer still running
      {temporary_name("thesis", ended, 0), false},                  // a user's file of that form
      {temporary_name("other.version", ended, 0), false},           // of a map the site doesn't list
      {temporary_name("m.tarnwick", ended, 0), false},              // never written through a temporary
  };
  for (const auto& c : cases) write_file(folder / c.name, "a file");
  EXPECT_TRUE(run());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_EQ(read_file(folder / "m.version"), "2\n");
}

// A part of another version, or begun from another file, would join two files.
TEST_F(Check, AWholeFilesPartCarriesOnOnlyForItsOwnVersion) {
  const std::string v2 = scene_bytes(6000, 21), v3 = scene_bytes(6000, 22);
  const struct {
    std::string what;
    std::optional<std::string> mark;  // what the part was begun as
    std::string part;
    std::string download;  // the request of the map's file
  } cases[] = {
      {"of this version", "3 whole\n" + site_etag(v3) + "\n", v3.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick from 2500"},
      // The site answers with the whole of the file it has now.
      {"of this version, begun from another file", "3 whole\n" + site_etag(v2) + "\n", v2.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick from 2500"},
      {"of this version, its file named by no validator", "3 whole\n", v3.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick"},
      {"of the version before", "2 whole\n" + site_etag(v2) + "\n", v2.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick"},
      {"of an earlier program, which kept no version", std::nullopt, v2.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 3 0 M", "m", v3, 0);
    write_file(folder / "m.tarnwick.part", c.part);
    if (c.mark) write_file(folder / "m.tarnwick.part.version", *c.mark);

    EXPECT_TRUE(run());
    EXPECT_THAT(site.requests, ::testing::Contains(c.download));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), v3);
    EXPECT_EQ(read_file(folder / "m.version"), "3\n");
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
  }
}

TEST_F(Check, AWholeFileThatIsNoSceneIsNotRecorded) {
  const std::string scene = scene_bytes(20'000, 23);
  const auto text = [](const asset::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  // An index of 1.7 MB that inflates one byte past what an index may hold.
  const std::string bomb = text(asset::testing::assemble_deflated(
      asset::testing::deflated_zeros(std::uint64_t{asset::file::MAX_INDEX_BYTES} + 1)));
  asset::testing::WriteOptions far_past_the_end;
  far_past_the_end.index_length_delta = 200'000'000;
  const struct {
    std::string what;
    std::string served;
    std::string why;  // the container's word
  } cases[] = {
      {"empty", "", "not a Tarnwick scene file"},
      {"its first 300 bytes", scene.substr(0, 300), "file is truncated"},
      {"without its last 10 bytes", scene.substr(0, scene.size() - 10), "file is truncated"},
      {"not a scene", seeded_bytes(20'000, 23), "not a Tarnwick scene file"},
      {"an index that inflates past what it may hold", bomb,
       "the index is damaged: its compressed bytes 32 to " + std::to_string(bomb.size()) +
           " of the file inflate to more than the 268435456 bytes it may hold"},
      {"a header that claims an index of 200 MB more than the file",
       text(asset::testing::assemble_deflated(asset::testing::deflate_raw(asset::Bytes(100, 0)), {}, far_past_the_end)),
       "file is truncated"},
      {"a header that claims the whole file as its index", text(asset::testing::assemble_deflated(asset::Bytes(20'000))),
       "the index is damaged: its compressed bytes 32 to 20032 of the file do not inflate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 3 2 M", "m", c.served, 0);
    site.publish(SITE, "n 1 0 N", "n", scene, 0);
    const std::string failed = "  M could not be fetched: the site's file (" + std::to_string(c.served.size()) +
                               " bytes) is no scene file the game can open: " + c.why + "; it is not kept";
    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 2 MB to download", failed,
                                              "  N: 0 MB to download", "Downloaded 0 MB."));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
    EXPECT_FALSE(fs::exists(folder / "m.version"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
    // The next start asks again, from the beginning.
    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 2 MB to download", failed));
    EXPECT_THAT(site.requests, ::testing::Contains("download " + SITE + "/scenes/m.tarnwick"));
  }
  // What follows the blocks a scene's index names is no part of them: such a file is taken.
  site.files.clear();
  site.publish(SITE, "m 3 2 M", "m", scene + "a tail", 0);
  EXPECT_TRUE(run());
  EXPECT_EQ(read_file(folder / "m.tarnwick"), scene + "a tail");
}

TEST_F(Check, AMapLargerThanTheFreeSpaceWritesNothing) {
  // 50 MB free of a terabyte.
  const ReportedSpace space(fs::space_info{1'000'000'000'000, 50'000'000, 50'000'000});
  std::string list;
  for (std::uint64_t i = 0; i < 4; ++i) {
    list += std::to_string(i * MAX_RANGE) + " " + std::to_string(MAX_RANGE) + " " + std::string(64, 'a') + "\n";
  }
  const struct {
    std::string what;
    std::string line;
    std::optional<std::string> pieces;
    std::string takes;
  } cases[] = {
      {"by its listed size", "huge 1 60 Huge", std::nullopt, "60 MB"},
      {"a terabyte piece: the list is refused, the listed size is past the free space", "huge 1 60 Huge",
       "0 1000000000000 " + std::string(64, 'a') + "\n", "60 MB"},
      {"by its list of pieces, which its listed size allows", "huge 1 30 Huge", list, "67 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, c.line, "huge", "", 0);
    if (c.pieces) site.files[SITE + "/scenes/huge.tarnwick.chunks"] = *c.pieces;
    site.publish(SITE, "n 1 0 N", "n", scene_bytes(2000, 24), 0);

    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...",
                                              "  Huge could not be fetched: the map takes " + c.takes + " and " +
                                                  folder.string() + " has 50 MB free",
                                              "  N: 0 MB to download", "Downloaded 0 MB."));
    // Nothing of the map is written, nor asked for.
    EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.part.version"));
    EXPECT_FALSE(fs::exists(folder / "huge.tarnwick"));
    EXPECT_THAT(site.requests, ::testing::Not(::testing::Contains(::testing::HasSubstr("huge.tarnwick "))));
    EXPECT_THAT(site.requests, ::testing::Not(::testing::Contains("download " + SITE + "/scenes/huge.tarnwick")));
  }
}

// A folder whose room can't be told is given the benefit of the doubt: a
// file system that reports no capacity (some FUSE and network folders, as
// /proc does) reads 0 bytes free too.
TEST_F(Check, AFolderThatReportsNoSizeTakesTheMap) {
  const std::string bytes = scene_bytes(3000, 27);
  const struct {
    std::string what;
    std::optional<fs::space_info> space;
  } cases[] = {
      {"no capacity", fs::space_info{0, 0, 0}},
      {"a query that fails", std::nullopt},
      {"room for the map and no more", fs::space_info{1'000'000, 3000, 3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 1 0 M", "m", bytes, 1000);
    site.publish(SITE, "w 1 0 W", "w", bytes, 0);
    const ReportedSpace space(c.space);
    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
    EXPECT_EQ(read_file(folder / "w.tarnwick"), bytes);
  }
  // /proc reports no capacity through the query the program uses.
  EXPECT_TRUE(room_for("/proc", "/proc/no.tarnwick.part", 1'000'000'000));
  // With a byte less, the map by pieces is refused.
  fs::remove_all(folder);
  site.files.clear();
  site.publish(SITE, "m 1 0 M", "m", bytes, 1000);
  const ReportedSpace space(fs::space_info{1'000'000, 2999, 2999});
  EXPECT_FALSE(run());
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...",
                                            "  M could not be fetched: the map takes 3000 bytes and " +
                                                folder.string() + " has 2999 bytes free"));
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

// The temporaries in the folder, of any writer: "WRITER FILE" each.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().native();
    if (auto of = temporary_of(name)) {
      found.push_back(std::to_string(of->writer) + " " + std::string(of->file_name));
    }
  }
  return found;
}

// A run that ends between setting its list of pieces aside, for the scene
// check, and putting it in place leaves the list's temporary, which the
// next run clears before it finishes the map from what is here. The run is
// killed just after it proved the map in place, before it recorded it.
TEST_F(Check, AListSetAsideByARunThatEndedIsClearedByTheNext) {
  const std::string bytes = map_bytes(3000, 43);
  site.publish(SITE, "m 2 0 M", "m", bytes, 1000);
  const std::string list = site.files[SITE + "/scenes/m.tarnwick.chunks"];
  write_file(folder / "m.tarnwick", bytes);
  struct KilledOnceProven final : FetchReporter {
    void say(std::string_view line) override {
      if (line.ends_with("already here")) ::raise(SIGKILL);
    }
    void progress(std::string_view, std::uint64_t, std::uint64_t) override {}
  };
  const Outcome killed = in_child([&] {
    KilledOnceProven reporter;
    return fetch_maps(site, {SITE}, folder, reporter) ? 0 : 1;
  });
  ASSERT_EQ(killed.signal, SIGKILL);
  const std::vector<std::string> left = temporaries_in(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], ::testing::EndsWith(" m.tarnwick.chunks"));
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
  EXPECT_FALSE(fs::exists(folder / "m.version"));

  EXPECT_TRUE(run());
  EXPECT_THAT(reporter.lines(),
              ElementsAre("Checking the maps...", "  M: 0 MB to download, 0 MB already here", "The maps are up to date."));
  EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());
  EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), list);
  EXPECT_EQ(read_file(folder / "m.version"), "2\n");
  EXPECT_THAT(ranges("m"), ::testing::IsEmpty());
}

// A map whose version file can't be written (a full disk, say) is not
// recorded, and whichever road it took, the list beside the file at its
// name is never another file's: the old version's list goes before the
// new file takes its place, and the list of a map proven in place comes
// beside it before the map is recorded. Nothing of the list is left
// elsewhere, and once the version file can be written the map is finished
// from what is here.
TEST_F(Check, AMapThatCantBeRecordedLeavesNoOtherFilesListBesideIt) {
  const std::string old_bytes = map_bytes(3000, 44);
  const std::string new_bytes = old_bytes.substr(0, 2000) + seeded_bytes(1000, 45);
  const struct {
    std::string what;
    std::string in_place;                // at the map's name, beside the old version's list
    std::optional<std::string> version;  // its version file
    bool list_of_new;                    // whether the new list is beside it after the failure
  } cases[] = {
      {"the new version fetched over the old", old_bytes, "1\n", false},
      {"the new version already in place, the old list beside it", new_bytes, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 1 0 M", "m", old_bytes, 1000);
    const std::string old_list = site.files[SITE + "/scenes/m.tarnwick.chunks"];
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", new_bytes, 1000);
    const std::string new_list = site.files[SITE + "/scenes/m.tarnwick.chunks"];
    write_file(folder / "m.tarnwick", c.in_place);
    write_file(folder / "m.tarnwick.chunks", old_list);
    if (c.version) write_file(folder / "m.version", *c.version);
    // Every name a write of the version file may take is taken.
    for (std::uint32_t n = 0; n < 64; ++n) write_file(folder / temporary_name("m.version", ::getpid(), n), "");

    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ::testing::Contains("  M could not be fetched: " +
                                                      (folder / "m.version").string() + ": File exists"));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), new_bytes);
    EXPECT_FALSE(fs::exists(folder / "m.version"));
    if (c.list_of_new) {
      EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), new_list);
    } else {
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
    }
    EXPECT_THAT(temporaries_in(folder), ::testing::Each(::testing::EndsWith(" m.version")));

    for (std::uint32_t n = 0; n < 64; ++n) fs::remove(folder / temporary_name("m.version", ::getpid(), n));
    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), new_list);
    EXPECT_THAT(ranges("m"), ::testing::IsEmpty());
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());
  }
}

// A map whose name the folder can't hold beside the download's own files
// (the longest is the temporary of NAME.tarnwick.part.version, whichever
// process writes it) is refused before anything is written, in words that
// say how long a name may be there; one that fits comes.
TEST_F(Check, AMapNameTooLongForTheFolderIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(folder);
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // ".", NAME, ".tarnwick.part.version", ".", a process number of up to 10 digits, ".", a try of up to 63, ".tmp".
  const std::size_t added = 1 + 22 + 1 + 10 + 1 + 2 + 4;
  const std::string bytes = map_bytes(3000, 39);
  const struct {
    std::string what;
    std::size_t length;
    bool comes;
  } cases[] = {
      {"the longest name that fits", most - added, true},
      {"one character more", most - added + 1, false},
      {"a name whose part file fits but not its mark's temporary", most - 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    const std::string name(c.length, 'n');
    site.publish(SITE, name + " 1 0 M", name, bytes, 1000);
    if (c.comes) {
      EXPECT_TRUE(run());
      EXPECT_EQ(read_file(folder / (name + ".tarnwick")), bytes);
      EXPECT_EQ(read_file(folder / (name + ".version")), "1\n");
      continue;
    }
    const std::string refused = fmt::format(
        "  M could not be fetched: its name is {} characters long, and {} holds file names of at most {} bytes: the "
        "download keeps files under a map's name with up to {} characters more, so a map's name there may be at most "
        "{} characters",
        c.length, path_excerpt(folder), most, added, most - added);
    for (int again = 0; again < 2; ++again) {
      EXPECT_FALSE(run());
      EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", refused));
      EXPECT_THAT(site.requests, ElementsAre(SITE + "/scenes/maps.txt"));
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
      EXPECT_THAT(left, ElementsAre(std::string(LOCK_FILE)));
    }
  }
}

// A lock held on the folder's lock file, as another download holds it.
struct HeldLock {
  explicit HeldLock(const fs::path& folder) : fd(::open((folder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("the lock could not be held");
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

// A reporter that lets another download end once it is told to wait.
struct WaitingReporter final : FetchReporter {
  explicit WaitingReporter(HeldLock& held) : lock(held) {}
  void say(std::string_view line) override {
    told.emplace_back(line);
    if (line.starts_with("Another download")) lock.release();
  }
  void progress(std::string_view, std::uint64_t, std::uint64_t) override {}
  HeldLock& lock;
  std::vector<std::string> told;
};

TEST_F(Check, AnotherDownloadIntoTheFolderIsWaitedFor) {
  fs::create_directories(folder);
  const std::string bytes = scene_bytes(2000, 28);
  site.publish(SITE, "m 1 0 M", "m", bytes, 0);
  HeldLock other(folder);
  WaitingReporter waiting(other);
  EXPECT_TRUE(fetch_maps(site, {SITE}, folder, waiting));
  EXPECT_THAT(waiting.told, ElementsAre("Another download into " + folder.string() +
                                            " is under way: waiting for it to end...",
                                        "Checking the maps...", "  M: 0 MB to download", "Downloaded 0 MB."));
  EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
}

TEST_F(Check, AWaitWithItsLimitPassedGivesUpBeforeAsking) {
  fs::create_directories(folder);
  site.publish(SITE, "m 1 0 M", "m", scene_bytes(2000, 29), 0);
  HeldLock other(folder);
  EXPECT_FALSE(fetch_maps(site, {SITE}, folder, reporter, std::chrono::milliseconds(0)));
  EXPECT_THAT(reporter.told,
              ElementsAre("Another download into " + folder.string() + " is under way: waiting for it to end...",
                          "Another download into " + folder.string() +
                              " is still under way: try again once it has ended."));
  EXPECT_TRUE(site.requests.empty());
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
}

// --- The maps thread ---------------------------------------------------------------

struct ThrowingSite final : FetchTransport {
  Expected<Bytes, std::string> fetch_range(const std::string&, std::optional<ByteRange>, std::uint64_t) override {
    throw std::runtime_error("out of file handles");
  }
  Expected<void, std::string> download(const std::string&, const std::optional<Resume>&, std::uint64_t,
                                       const AnswerReceiver&, const Receiver&) override {
    return {};
  }
};

TEST(MapsThread, SendsProgressThenFinishedAndLogsTheLines) {
  TempDir dir;
  MemorySite site;
  const std::string bytes = map_bytes(2500, 8);
  site.publish(SITE, "m 1 0 Red Canyon", "m", bytes, 1000);
  auto channel = maps::maps_channel();

  ::testing::internal::CaptureStderr();
  maps::maps_thread_main(site, {SITE}, dir / "assets", channel.sender);
  const std::string log = ::testing::internal::GetCapturedStderr();

  using maps::MapsProgress;
  EXPECT_THAT(channel.receiver.drain(),
              ElementsAre(MapsProgress{MapsProgress::Progress{"Red Canyon", 0, 2500}},
                          MapsProgress{MapsProgress::Progress{"Red Canyon", 2500, 2500}},
                          MapsProgress{MapsProgress::Finished{true}}));
  EXPECT_TRUE(channel.receiver.drain().empty());
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] maps: Checking the maps...\n"));
  EXPECT_THAT(log, HasSubstr("] maps: Red Canyon: 0 MB to download, 0 MB already here\n"));
  EXPECT_EQ(read_file(dir / "assets" / "m.tarnwick"), bytes);
}

TEST(MapsThread, ControlCharactersReachNeitherTheLogNorTheLoadingScreen) {
  auto channel = maps::maps_channel();
  maps::ChannelReporter reporter(channel.sender);
  ::testing::internal::CaptureStderr();
  reporter.say("  \x1b[2JRed\rCanyon: 1 MB to download ");
  const std::string log = ::testing::internal::GetCapturedStderr();
  reporter.progress("\x1b]0;owned\x07Red\xC2\x9B", 1, 2);
  EXPECT_THAT(log, HasSubstr("] maps: \\x1b[2JRed\\rCanyon: 1 MB to download\n"));
  EXPECT_THAT(channel.receiver.drain(),
              ElementsAre(maps::MapsProgress{maps::MapsProgress::Progress{"\\x1b]0;owned\\x07Red\\u009b", 1, 2}}));
}

TEST(MapsThread, AnotherDownloadThatDoesNotEndIsNotWaitedForForever) {
  TempDir dir;
  MemorySite site;
  site.publish(SITE, "m 1 0 M", "m", scene_bytes(2000, 30), 0);
  fs::create_directories(dir / "assets");
  HeldLock other(dir / "assets");
  auto channel = maps::maps_channel();
  ::testing::internal::CaptureStderr();
  maps::maps_thread_main(site, {SITE}, dir / "assets", channel.sender, std::chrono::milliseconds(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(channel.receiver.drain(), ElementsAre(maps::MapsProgress{maps::MapsProgress::Finished{false}}));
  EXPECT_THAT(log, HasSubstr("] maps: Another download into " + (dir / "assets").string() +
                             " is still under way: try again once it has ended.\n"));
  EXPECT_FALSE(fs::exists(dir / "assets" / "m.tarnwick"));
}

TEST(MapsThread, AnythingThrownEndsInFinishedFalse) {
  TempDir dir;
  ThrowingSite site;
  auto channel = maps::maps_channel();
  ::testing::internal::CaptureStderr();
  maps::maps_thread_main(site, {SITE}, dir / "assets", channel.sender);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(channel.receiver.drain(), ElementsAre(maps::MapsProgress{maps::MapsProgress::Finished{false}}));
  EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop::native] maps: the check stopped: out of file handles"));
}

TEST(MapsThread, RunsOnItsOwnThreadIntoAssets) {
  TempDir dir;
  // The thread's folder is "assets" in the working folder; an unreachable
  // site makes it finish at once.
  const Outcome o = in_child([&] {
    if (chdir(dir.path().c_str()) != 0) return 90;
    auto channel = maps::maps_channel();
    maps::start_maps_thread({"http://127.0.0.1:1"}, channel.sender);
    for (int i = 0; i < 500; ++i) {
      for (const auto& m : channel.receiver.drain()) {
        if (const auto* f = std::get_if<maps::MapsProgress::Finished>(&m.value)) return f->all_here ? 1 : 0;
      }
      usleep(10'000);
    }
    return 2;
  });
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(fs::is_directory(dir / "assets"));
  EXPECT_THAT(o.err, HasSubstr("maps: The maps could not be checked: http://127.0.0.1:1 did not answer."));
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
