// The map download's formats, digests, piece reads, finishing and console
// reporter, and its check over a site kept in memory: which site is used,
// when a map is up to date, and what is said. The same download against
// real HTTP servers through curl is in fetch_site_test.cpp.

#include "memory_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A line is NAME VERSION MEGABYTES TITLE. Blanks before the name and a carriage return at the end
// are dropped, and exactly one space must stand between the first three fields, while any run of
// spaces may come before the title, whose inner spaces are kept. The title may be left out.
// MEGABYTES may carry a plus sign and must fit 32 unsigned bits: 4294967295 is read, 4294967296 is
// refused.
TEST(MapsList, Lines) {
  const struct {
    std::string line;
    // The entry is written name, version, title, megabytes, so the number that stands third in the
    // line comes last here; nullopt means the line is refused.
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
    // The backquotes make an empty line, or blanks at either end, visible in a failure's words.
    EXPECT_EQ(parse_map_line(c.line), c.entry) << "`" << c.line << "`";
  }
}

// A line that is no map's line is told by the first rule it breaks, in the
// order of its fields, and the field that breaks it: always, and only,
// when parse_map_line refuses it.
TEST(MapsList, ALineRefusedIsToldByTheFirstRuleItBreaks) {
  using Is = MapLineFault::Is;
  // Only spaces part the fields. "gully\t1\t1\tGully" is therefore one long NAME with a bad
  // character, not a line that ends early, and in "canyon 7 350\tRed" the tab belongs to MEGABYTES
  // and makes it a bad number.
  const struct {
    std::string line;
    // The fault is its kind, the field, that field's text and the first character not allowed in
    // it. A field that is missing, or has a second space where it should begin, is named without a
    // text. The character is given whole: for "caf\xC3\xA9" it is the two bytes C3 A9, not the
    // first of them alone.
    MapLineFault fault;
  } cases[] = {
      {"", {Is::Blank, "", "", ""}},
      {" \t \r", {Is::Blank, "", "", ""}},
      {"  # canyon 7 350", {Is::Comment, "", "", ""}},
      {"canyon", {Is::EndsEarly, "VERSION", "", ""}},
      {"canyon 7", {Is::EndsEarly, "MEGABYTES", "", ""}},
      {"canyon  7 350", {Is::TwoSpaces, "VERSION", "", ""}},
      {"canyon 7  350", {Is::TwoSpaces, "MEGABYTES", "", ""}},
      {"canyon 7 1.4 Red Canyon", {Is::BadNumber, "MEGABYTES", "1.4", ""}},
      {"canyon 7 4294967296", {Is::BadNumber, "MEGABYTES", "4294967296", ""}},
      {"canyon 7 350\tRed", {Is::BadNumber, "MEGABYTES", "350\tRed", ""}},
      {"canyon 1.0 350", {Is::BadChar, "VERSION", "1.0", "."}},
      {"canyon\t7 350 Red", {Is::BadChar, "NAME", "canyon\t7", "\t"}},
      // Of several faults, the first field's.
      {"gully\t1\t1\tGully", {Is::BadChar, "NAME", "gully\t1\t1\tGully", "\t"}},
      {"caf\xC3\xA9 1.0 x", {Is::BadChar, "NAME", "caf\xC3\xA9", "\xC3\xA9"}},
      {"../up 7 350", {Is::BadChar, "NAME", "../up", "."}},
      {"a\x01" "b 7 350", {Is::BadChar, "NAME", "a\x01" "b", "\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("`" + c.line + "`");
    const auto read = read_map_line(c.line);
    // This has to be an ASSERT: when a line is read after all there is no error to look at, and
    // the next check would ask for one.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.fault);
    EXPECT_EQ(parse_map_line(c.line), std::nullopt);
  }
  // The other direction: a line that breaks no rule gives the same entry here as it does from
  // parse_map_line above, with its blanks, plus sign and carriage return treated alike.
  const auto read = read_map_line("  canyon 7 +350   Red  Canyon \r");
  ASSERT_TRUE(read);
  // The parentheses keep the macro from taking the commas inside the braces as the ends of its
  // arguments.
  EXPECT_EQ(*read, (MapEntry{"canyon", "7", "Red  Canyon", 350}));
}

// Each line is OFFSET LENGTH DIGEST, and the pieces must join without a gap or overlap from byte
// 0: with lengths 10 and 5, the third piece has to start at 15. Blanks are taken more freely than
// in the maps list, and what follows the digest is passed over. One bad line refuses the whole
// list, as does a list without a piece.
TEST(PieceList, Lists) {
  const std::string a(64, 'a'), b(64, 'b'), c = std::string(63, 'c') + "0";
  // Each text is 64 lowercase hex digits, so there is a digest to take out of the optional.
  const Digest da = *digest_of_hex(a), db = *digest_of_hex(b), dc = *digest_of_hex(c);
  const struct {
    std::string what;
    std::string text;
    // A piece is written digest, offset, length, not in the order of the line. The longest piece
    // allowed is 16777216 bytes, which is 16u << 20; one byte more refuses the list. In the row
    // with a bad number, "1O" ends in the letter O, not a zero.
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

// The lengths try the padding as well. The second message is 56 bytes, which with the marking byte
// and the 8 bytes of length makes 65, one too many for a 64-byte block, so a second block is
// needed. A million bytes fill exactly 15625 blocks, and the padding gets a block of its own.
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
    // Only the first 8 characters go into a failure's words, as one message is a million long.
    EXPECT_EQ(digest(c.message), c.digest) << c.message.substr(0, 8);
    // The digest's bytes are what its digits write.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(digest_of_hex(c.digest), sha256(bytes)) << c.message.substr(0, 8);
  }
}

TEST(Sha256, OfAFileReadAStretchAtATime) {
  TempDir dir;
  // Nothing, a single byte, exactly 1 MiB, and 3 MiB with 7 bytes over, so that a file may end on
  // a round size or a little past one.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    const std::string bytes = seeded_bytes(size, 8);
    write_file(dir / "f", bytes);
    const int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto digest = sha256_of_file(fd);
    ::close(fd);
    ASSERT_TRUE(digest.has_value());
    // The namespace is spelled out because the local digest above hides the helper of that name.
    EXPECT_EQ(hex_of(*digest), testing_support::digest(bytes));
  }
  // A file that can't be read must give no digest at all. The digest of no bytes would be wrong
  // here, since that is the true digest of an empty file, the first size above.
  EXPECT_FALSE(sha256_of_file(-1).has_value());
}

// A digest is read from exactly 64 lowercase hex digits. The texts refused are the same digits in
// capitals, one digit fewer, one more, the right length with a "g" at the end, a single letter,
// and nothing.
TEST(Sha256, OnlyItsOwnDigitsReadAsADigest) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_TRUE(digest_of_hex(good).has_value());
  // The first two digits make the first byte and the last two the last byte, so the bytes are in
  // the order they are written.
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
  // Each digit is its own offset, so the bytes expected of a read can be seen from its offset and
  // length.
  write_file(dir / "f", "0123456789");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const struct {
    std::uint64_t offset, length;
    // A read that would pass the end gives nothing, not the part that is there: 5 + 6 is 11, past
    // the 10 bytes. The rows with UINT64_MAX are for sums that wrap: both UINT64_MAX + 2 and 2 +
    // UINT64_MAX come to 1 in 64 bits, which would look as if it lay inside the file.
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
  // The descriptor is closed by now, so the read itself fails. Nothing may be opened between the
  // close and this line, as a new file could be given the same number.
  EXPECT_FALSE(read_piece(fd, 0, 1).has_value());
}

TEST(FinishMap, ReplacesTheSceneThenWritesTheVersion) {
  TempDir dir;
  write_file(dir / "m.tarnwick", "old scene");
  write_file(dir / "m.version", "6\n");
  write_file(dir / "m.tarnwick.part", "new scene");
  // The part is moved onto the scene, not copied, so it is gone afterwards, and the version is
  // written with a line end after it.
  ASSERT_TRUE(finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "m.version", "7"));
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "new scene");
  EXPECT_EQ(read_file(dir / "m.version"), "7\n");
  EXPECT_FALSE(fs::exists(dir / "m.tarnwick.part"));
}

TEST(FinishMap, AFailedMoveKeepsTheOldSceneWholeAndTheMapNotDone) {
  TempDir dir;
  write_file(dir / "m.tarnwick", "old scene");
  write_file(dir / "m.version", "6\n");
  // There is no part file yet, so the move is what fails; the error names the scene's path, the
  // place the part was to go.
  const auto done = finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "m.version", "7");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (dir / "m.tarnwick").string() + ": No such file or directory");
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "old scene");
  // The old version file is removed before the move is tried. A run that stops in between then
  // leaves a scene without a version, which counts as not done, and never a version beside a scene
  // it does not belong to.
  EXPECT_FALSE(fs::exists(dir / "m.version"));

  // A version file that can't be removed leaves the old scene where it is.
  write_file(dir / "m.tarnwick.part", "new scene");
  // A folder with something in it stands where the version file should be and can't be removed as
  // a file. As that comes before the move, neither the scene nor the part is touched.
  fs::create_directories(dir / "v" / "x");
  const auto kept = finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "v", "7");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), (dir / "v").string() +
                              ": Directory not empty: the map's version file can't be removed, so the map here is left "
                              "as it was");
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "old scene");
  EXPECT_EQ(read_file(dir / "m.tarnwick.part"), "new scene");

  // One that can't be written is an error of its own.
  const auto unwritable = finish_map(dir / "m.tarnwick.part", dir / "m.tarnwick", dir / "gone" / "v", "7");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with((dir / "gone" / "v").string() + ": ")) << unwritable.error();
  // Here the folder of the version file does not exist: there is nothing to remove, the move
  // succeeds, and only the writing fails. The new scene is therefore in place although the result
  // is an error.
  EXPECT_EQ(read_file(dir / "m.tarnwick"), "new scene");
}

// --- Reporters ---------------------------------------------------------------------

TEST(ConsoleProgress, TheBar) {
  // The bar has 30 cells, filled to the nearest: 1 of 4 MB is 7.5 cells and draws 8, while 0.4 of
  // 60 MB is 0.2 and draws none. A total of 0 draws a full bar, as there is nothing to divide by.
  // The megabytes done are padded to four places, and a fifth digit widens the line.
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
    // The reporter lives in a block of its own so that it is gone before the stream it writes to
    // is closed.
    ConsoleReporter console(out);
    tell(console);
  }
  // The stream sets buffer and size for good only when it is closed, so neither may be read before
  // this. The memory is then the caller's to free, once the text has been copied out.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// A bar is redrawn in place: each drawing starts with a carriage return and has no line end. The
// next line said must first end it, or it would be written over the bar; the line after that finds
// no open bar and adds nothing. The title given with the progress is not drawn.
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

TEST_F(Check, TheFirstSiteThatAnswersWithAListIsUsed) {
  const std::string bytes = map_bytes(3000, 1);
  site.publish(SITE, "canyon 7 0 Red Canyon", "canyon", bytes, 1000);
  // The second line has a name and a version but no megabytes, so this site answers, yet with no
  // map in its list, and the next site is tried.
  site.files["https://empty.example/scenes/maps.txt"] = "# nothing here\n\nbad line\n";
  site.files["https://binary.example/scenes/maps.txt"] = "canyon 7 0 Red \xff\n";

  // The sites are asked in the order given, one request each until a list can be used: a 404, a
  // list without a map, a list with a byte that is not UTF-8, and then the good one, whose slashes
  // at the end are dropped before the path is added.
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
  // The slash after the first address stays in what is said but is not doubled in the request.
  // "//" has nothing left once its slashes are dropped, so it is refused like the empty address.
  // These refused ones get no line of their own, only their reason in the last sentence.
  EXPECT_FALSE(run({"https://down.example/", "https://empty.example", "-K/etc/passwd", "", "//"}));
  EXPECT_THAT(reporter.told, ElementsAre("https://down.example/'s maps list did not come: curl: (22) The requested URL "
                                         "returned error: 404",
                                         "https://empty.example's maps list holds no map's line",
                                         "Line 1 of https://empty.example's maps list, \"canyon 7 x\", is left "
                                         "out: its MEGABYTES \"x\" is not a whole number from 0 to 4294967295",
                                         "The maps could not be checked: https://down.example/ and "
                                         "https://empty.example did not answer; -K/etc/passwd is no site's address, "
                                         "as an address never begins with '-'; \"\" is no site's address; \"//\" is "
                                         "no site's address."));
  // A site that reads as one of curl's options, or names nothing, is never asked.
  EXPECT_THAT(site.requests,
              ElementsAre("https://down.example/scenes/maps.txt", "https://empty.example/scenes/maps.txt"));
  // The folder is made before a site is asked, so it is there even when no list came.
  EXPECT_TRUE(fs::is_directory(folder));
}

// Sites and titles of any length, and any number of sites, are named in
// part: no line said runs on, on the console either.
TEST_F(Check, LongSitesAndTitlesAreNamedInPart) {
  const std::string long_site = "https://" + std::string(131'000, 's') + ".example";
  EXPECT_FALSE(run({long_site}));
  const std::string not_found = "'s maps list did not come: curl: (22) The requested URL returned error: 404";
  EXPECT_THAT(reporter.told, ElementsAre(excerpt(long_site) + not_found,
                                         "The maps could not be checked: " + excerpt(long_site) + " did not answer."));

  // A line for each of the first sites, then the sentence.
  const std::vector<std::string> many(1000, "https://down.example");
  // The same site a thousand times: four are named and 1000 - 4 = 996 are counted.
  EXPECT_FALSE(run(many));
  const std::string down = "https://down.example" + not_found;
  EXPECT_THAT(reporter.told, ElementsAre(down, down, down, down,
                                         "The maps could not be checked: https://down.example and https://down.example "
                                         "and https://down.example and https://down.example and 996 more did not "
                                         "answer."));

  const std::string title(100'000, 't');
  site.publish(SITE, "canyon 7 0 " + title, "canyon", map_bytes(3000, 1), 1000);
  site.publish(SITE, "gully 7 0 " + title, "gully", seeded_bytes(3000, 2), 0);
  // The map stays in the list but its file is gone, so the long title is also tried in the words
  // of a failure.
  site.files.erase(SITE + "/scenes/gully.tarnwick");
  EXPECT_FALSE(run());
  // Without this, the loop below would pass when nothing was said at all.
  ASSERT_FALSE(reporter.told.empty());
  for (const std::string& line : reporter.told) EXPECT_LT(line.size(), LINE_BYTES) << line.substr(0, 100);
  EXPECT_THAT(reporter.told, ::testing::Contains("  " + excerpt(title) + ": 0 MB to download, 0 MB already here"));
  EXPECT_THAT(reporter.told, ::testing::Contains("progress " + excerpt(title) + " 3000/3000"));
  EXPECT_THAT(reporter.told, ::testing::Contains("  " + excerpt(title) +
                                                 " could not be fetched: curl: (22) The requested URL returned error: "
                                                 "404 (asked for " + SITE + "/scenes/gully.tarnwick)"));

  // The console cuts whatever line it is given.
  const std::string said = on_console([&](ConsoleReporter& console) {
    console.say("The maps could not be checked: " + long_site + " did not answer.");
  });
  // The one byte over the limit is the line end that the console adds.
  EXPECT_LE(said.size(), LINE_BYTES + 1);
  EXPECT_TRUE(said.starts_with("The maps could not be checked: https://sss")) << said.substr(0, 100);
  EXPECT_TRUE(said.ends_with(" bytes more)\n")) << said.substr(said.size() - 100);
}

TEST_F(Check, AFolderThatCantBeMade) {
  // A plain file stands in the way of the folder, so it can't be made. The run ends there with one
  // line and asks no site.
  write_file(dir / "deep", "a file");
  EXPECT_FALSE(run());
  ASSERT_EQ(reporter.told.size(), 1u);
  EXPECT_THAT(reporter.told[0], HasSubstr(folder.string() + ": "));
  EXPECT_TRUE(site.requests.empty());
}

// Only the scene's presence and the version are looked at, not the scene's bytes: "local a" and
// "local b" are not what the site has, and they stay. Blanks and line ends around a recorded
// version do not count. Map c has the version but no scene, and d has a scene of version 6, so
// both are downloaded.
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
  // With nothing to fetch, a run costs one request, the list itself.
  EXPECT_THAT(site.requests, ElementsAre(SITE + "/scenes/maps.txt"));
}

// A title's controls, and its characters that turn the line around
// (U+202E) or break it (U+2028), are shown as codes.
TEST_F(Check, TitlesAreShownWithTheirControlCharactersEscapedAndAMapWithoutOneByItsName) {
  // Written out raw, the carriage return would let "Downloaded 999 MB." start at the left edge,
  // over the line's true beginning. The literal is split after \xAE and \xA8 because a hex escape
  // takes in all the hex digits that follow, and the B and the D would be read as two more.
  site.publish(SITE, "m 1 0 \x1b]0;owned\x07\x1b[31mRed\rDownloaded 999 MB. \xE2\x80\xAE" "BM 9\xE2\x80\xA8" "Done.",
               "m", map_bytes(1000, 1), 1000);
  // This line has no title, so the map is called by its name, "plain".
  site.publish(SITE, "plain 1 0", "plain", "", 0);
  site.files.erase(SITE + "/scenes/plain.tarnwick");
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[31mRed\\rDownloaded 999 MB. \\u202eBM 9\\u2028Done.";
  EXPECT_FALSE(run());
  EXPECT_THAT(reporter.told,
              ElementsAre("Checking the maps...", "  " + shown + ": 0 MB to download, 0 MB already here",
                          "progress " + shown + " 0/1000", "progress " + shown + " 1000/1000",
                          "  plain: 0 MB to download",
                          "progress plain 0/0",
                          "  plain could not be fetched: curl: (22) The requested URL returned error: 404 (asked "
                          "for " + SITE + "/scenes/plain.tarnwick)",
                          "Downloaded 0 MB."));

  // Whatever line the console is given, its codes are shown, never sent.
  EXPECT_EQ(on_console([](ConsoleReporter& console) { console.say("a \x1b[2J\x9b\rb\nc \xC2\x9B" "1m"); }),
            "a \\x1b[2J\xEF\xBF\xBD\\rb\\nc \\u009b" "1m\n");
}

TEST_F(Check, OneMapFailingLeavesTheOthersChecked) {
  const std::string good = map_bytes(2000, 7);
  site.publish(SITE, "lost 1 0 Lost", "lost", "", 0);
  site.files.erase(SITE + "/scenes/lost.tarnwick");
  // The good map comes second in the list, so it is reached only if the run goes on past the
  // failure. The run's result is still false.
  site.publish(SITE, "good 1 0 Good", "good", good, 500);
  EXPECT_FALSE(run());
  EXPECT_EQ(read_file(folder / "good.tarnwick"), good);
  const std::string lost = "  Lost could not be fetched: curl: (22) The requested URL returned error: 404 (asked for " +
                           SITE + "/scenes/lost.tarnwick)";
  // The progress is left out here: lines() gives what was said, while told holds the progress too.
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Lost: 0 MB to download", lost,
                                            "  Good: 0 MB to download, 0 MB already here", "Downloaded 0 MB."));
  // Nothing downloaded and a failure: no closing line.
  EXPECT_FALSE(run());
  // The good map's version was recorded by the first run, so this time only the lost one is tried.
  // The run then ends on its failure, and does not say that the maps are up to date either.
  EXPECT_EQ(reporter.lines().back(), lost);
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
