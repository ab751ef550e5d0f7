// The map download through curl against a site that misbehaves: hostile
// lists, planted links and FIFOs, stalls, redirects, answers past their
// bound and a new version published mid-download. No internet.

#include "site_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The refused lines neither fail the run nor end the reading of the list: the good line stands
// sixth of seven, after five bad ones, and its map must still arrive.
TEST_F(SiteTest, AHostileMapsListWritesNothingOutsideTheFolder) {
  publish("fine 1 1 Fine", "fine", scene_bytes(5000, 31), 0);
  // These files stand where two of the bad names would lead on the site: "../escape" read from
  // scenes/ is escape.tarnwick beside it, and "sub/x" is scenes/sub/x.tarnwick. A download that
  // followed either name would get an answer and write a file, so the checks below don't pass
  // merely because the site had nothing to send.
  fs::create_directories(dir / "site" / "escape");
  write_file(dir / "site" / "escape.tarnwick", "escaped");
  write_file(dir / "site" / "scenes" / "sub" / "x.tarnwick", "in a sub-folder");
  // Three of the lines name "fine" in some form: one with a path in its version, one with
  // backslashes in its name, and the plain one. Only the plain one may count, and the bad version
  // must not stop the good line that follows it.
  replace_maps_list(
      "../escape 1 1 Up\n"
      "sub/x 1 1 Down\n"
      "/etc/x 1 1 Root\n"
      ".. 1 1 Dots\n"
      "fine 1/../../x 1 Version\n"
      "fine 1 1 Fine\n"
      "fine\\..\\x 1 1 Back\n");
  MapSite site(dir / "site");

  EXPECT_TRUE(run(site.url()));
  std::vector<std::string> in_game, in_folder;
  for (const auto& e : fs::directory_iterator(dir / "game")) in_game.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(folder)) in_folder.push_back(e.path().filename().string());
  // A directory iterator gives no set order, so the names are sorted before they are compared one
  // by one. The game folder is expected to hold a single entry and needs no sorting.
  std::sort(in_folder.begin(), in_folder.end());
  // A map written to "../escape" from the assets folder would land here, beside it.
  EXPECT_THAT(in_game, ElementsAre("assets"));
  EXPECT_THAT(in_folder, ElementsAre(std::string(LOCK_FILE), "fine.tarnwick", "fine.version"));
  // The whole exchange is compared, so a request made for any refused line would show. The piece
  // list is asked for though none was published; without one, the map's file is asked for whole,
  // which the "-" in place of a range shows.
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/fine.tarnwick.chunks -",
                                                "/scenes/fine.tarnwick -"));
}

// A list of pieces that can't fit the map's listed size costs only the download by pieces: the map
// still comes whole, and the run succeeds.
TEST_F(SiteTest, APieceListFarLargerThanItsMapIsNotUsed) {
  const std::string small = scene_bytes(5000, 16);
  publish("huge 1 1 Huge", "huge", small, 0);
  // The single piece claims a million million bytes for a map listed at 1 MB. Its digest is that
  // of the real 5000 bytes, so the size alone is what must rule the list out.
  write_file(dir / "site" / "scenes" / "huge.tarnwick.chunks", "0 1000000000000 " + digest(small) + "\n");
  MapSite site(dir / "site");

  EXPECT_TRUE(run(site.url()));
  EXPECT_EQ(read_file(folder / "huge.tarnwick"), small);
  // A part for pieces takes its full size at once, so a list that was believed would show here as
  // a huge file left behind. The list itself must not stay beside the map either, since the map
  // did not come by it.
  EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.part"));
  EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.chunks"));
  EXPECT_THAT(reporter.lines(), Contains("  Huge: 1 MB to download"));
}

// --- What stands in the folder, and sites that misbehave -----------------------------

TEST_F(SiteTest, APlantedLinkOrFifoIsNeverWrittenThroughNorWaitedOn) {
  // Each kind goes wrong in its own way. Writing through a link changes the file it points to, and
  // through a link to nowhere creates one. A hard link looks like an ordinary file, so a check for
  // links alone misses it. Opening a FIFO can wait without end for someone at its other side.
  enum class Kind { Link, LinkToNowhere, HardLink, Fifo };
  const struct {
    std::string what;
    std::string planted;  // after the map's name
    Kind kind;
    // Whether the site offers a list of pieces, since the two ways of downloading open the part
    // differently and leave different files behind.
    bool pieces;
  } cases[] = {
      {"a link at the part, by pieces", ".tarnwick.part", Kind::Link, true},
      {"a link at the part, whole", ".tarnwick.part", Kind::Link, false},
      {"a link to nowhere at the part, whole", ".tarnwick.part", Kind::LinkToNowhere, false},
      {"a link to nowhere at the part, by pieces", ".tarnwick.part", Kind::LinkToNowhere, true},
      {"a second name of a file at the part, whole", ".tarnwick.part", Kind::HardLink, false},
      {"a second name of a file at the part, by pieces", ".tarnwick.part", Kind::HardLink, true},
      {"a link at the piece list, by pieces", ".tarnwick.chunks", Kind::Link, true},
      {"a link at the piece list, whole", ".tarnwick.chunks", Kind::Link, false},
      {"a link at the version", ".version", Kind::Link, false},
      {"a FIFO at the part, whole", ".tarnwick.part", Kind::Fifo, false},
      {"a FIFO at the part, by pieces", ".tarnwick.part", Kind::Fifo, true},
      {"a FIFO at the piece list, by pieces", ".tarnwick.chunks", Kind::Fifo, true},
      {"a FIFO at the version", ".version", Kind::Fifo, false},
      {"a link at the part's version", ".tarnwick.part.version", Kind::Link, false},
      {"a FIFO at the part's version", ".tarnwick.part.version", Kind::Fifo, true},
  };
  // A whole file is checked as a scene file; one by pieces by its digests alone.
  const std::string map = scene_bytes(canyon.size(), 11);
  // Far shorter than the map, so that a write, a cut or an append through the planted name would
  // change what is read back.
  const std::string outside_text = "32 bytes of someone else's file\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    fs::remove_all(dir / "outside");
    fs::create_directories(folder);
    publish("canyon 7 2 Red Canyon", "canyon", map, c.pieces ? PIECE : 0);
    const fs::path outside = dir / "outside" / "file";
    const fs::path planted = folder / ("canyon" + c.planted);
    // For a link to nowhere the target must stay absent, as its appearing is the sign that
    // something wrote through the link.
    if (c.kind != Kind::LinkToNowhere) write_file(outside, outside_text);
    // The target's folder is made even when the target is not. Without it, a write through the
    // link to nowhere would fail for want of a folder, and the case would pass without testing
    // anything.
    fs::create_directories(outside.parent_path());
    switch (c.kind) {
      case Kind::Link:
      // Both kinds of link are made alike, as a symbolic link can be created whether or not its
      // target exists.
      case Kind::LinkToNowhere: fs::create_symlink(outside, planted); break;
      case Kind::HardLink: fs::create_hard_link(outside, planted); break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0); break;
    }
    MapSite site(dir / "site");

    const Outcome o = run_in_child(site.url());
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), Contains("Downloaded 2 MB."));
    if (c.kind == Kind::LinkToNowhere) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    } else {
      // For the hard link this shows that the planted name was replaced by a new file rather than
      // opened and written, since both names share the same bytes.
      EXPECT_EQ(read_file(outside), outside_text);
    }
    // Read only once known to be regular files: a FIFO would hold the test.
    const auto regular = [](const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); };
    // The status is taken of the name itself, without following it, so a link left in the map's
    // place fails here even if it leads to the right bytes.
    EXPECT_TRUE(regular(folder / "canyon.tarnwick"));
    if (regular(folder / "canyon.tarnwick")) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(map));
    }
    EXPECT_TRUE(regular(folder / "canyon.version"));
    if (regular(folder / "canyon.version")) {
      EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
    }
    // Asking plainly whether the path exists would follow a link and answer no for one that leads
    // nowhere. With symlink_status, a planted link that was left behind is still seen.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "canyon.tarnwick.part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "canyon.tarnwick.part.version")));
    // A map that came by pieces keeps the site's list beside it, byte for byte. A map that came
    // whole must have none, so a link planted under that name has to be gone even though no list
    // was downloaded.
    if (c.pieces) {
      EXPECT_TRUE(regular(folder / "canyon.tarnwick.chunks"));
      if (regular(folder / "canyon.tarnwick.chunks")) {
        EXPECT_EQ(read_file(folder / "canyon.tarnwick.chunks"), served("canyon.tarnwick.chunks"));
      }
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "canyon.tarnwick.chunks")));
    }
  }
}

// One map that can't be fetched makes the run fail, yet the maps listed after it still come. Gully
// is published second so that the failure comes before it.
TEST_F(SiteTest, AFolderAtThePartFailsItsMapAndIsLeftAlone) {
  const std::string gully = scene_bytes(1'000'000, 18);
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  publish("gully 3 1 Gully", "gully", gully, 0);
  // Writing a file inside canyon.tarnwick.part makes that name a folder, and one that isn't empty,
  // so its contents show whether the download removed or emptied it.
  write_file(folder / "canyon.tarnwick.part" / "keep", "mine");
  MapSite site(dir / "site");

  EXPECT_FALSE(run(site.url()));
  EXPECT_THAT(reporter.lines(),
              ElementsAre("Checking the maps...",
                          "  Red Canyon could not be fetched: " + (folder / "canyon.tarnwick.part").string() +
                              ": a folder stands where the download keeps its part file: move it away",
                          "  Gully: 1 MB to download", "Downloaded 1 MB."));
  EXPECT_EQ(read_file(folder / "canyon.tarnwick.part" / "keep"), "mine");
  EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
  EXPECT_EQ(read_file(folder / "gully.tarnwick"), gully);
}

TEST_F(SiteTest, AStalledTransferEndsWithCurlsWordAndTheNextStartCarriesOn) {
  const std::string gully = scene_bytes(1'000'000, 19);
  const struct {
    std::string what;
    std::size_t piece;
    std::string stall_after;           // bytes of each answer (few, so that curl's
                                       // average speed drops at once)
    std::size_t kept;                  // bytes of the part after the stall
    std::vector<std::string> resumed;  // the requests of the next start
    std::string next_start;            // what the line after the failure says of the part
  } cases[] = {
      {"whole", 0, "300", 300,
       {"/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -", "/scenes/gully.tarnwick bytes=300-"},
       "keeps the first 300 bytes of the file, and the next start carries it on"},
      // The part is at its full size at once; the two pieces that came
      // whole before the stall are written and kept, the half of the
      // third is not.
      {"a range", 1000, "2500", 1'000'000,
       {"/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -", "/scenes/gully.tarnwick bytes=2000-999999"},
       "keeps 2000 bytes of the map's pieces, checked, and the next start fetches only the rest"},
  };
  // Each case starts without a site or a game folder, so the bytes kept in the part can only come
  // from its own stalled run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("gully 3 1 Gully", "gully", gully, c.piece);
    {
      // The stalling site ends with this block, while its files stay as they are. The next start
      // therefore meets the same version, which is what lets it carry on from the part.
      MapSite stalling(dir / "site", {"--stall-after", c.stall_after});
      // The 1 is the number of seconds over which curl judges the speed, the same that its message
      // names below.
      const Outcome o = run_in_child(stalling.url(), 1, 0);
      EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
      const std::vector<std::string> said = lines_of(o.out);
      EXPECT_THAT(said, Contains("  Gully could not be fetched: curl: (28) Operation too slow. Less than 1000 "
                                 "bytes/sec transferred the last 1 seconds"));
      EXPECT_EQ(said.back(), "  Gully: " + (folder / "gully.tarnwick.part").string() + " " + c.next_start);
      EXPECT_FALSE(fs::exists(folder / "gully.tarnwick"));
      // A whole file's part grows as bytes come, so its length, 300, is where the next start asks
      // from. A part for pieces has the map's full length from the beginning, so its size says
      // nothing of progress: of the 2500 bytes that came, two pieces of 1000 count, and the next
      // start asks from 2000.
      EXPECT_EQ(fs::file_size(folder / "gully.tarnwick.part"), c.kept);
    }
    MapSite site(dir / "site");
    EXPECT_TRUE(run(site.url()));
    // Digests are compared rather than the files, so that a mismatch prints two short strings and
    // not a million bytes.
    EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(gully));
    EXPECT_THAT(site.take_requests(), ElementsAreArray(c.resumed));
  }
}

TEST_F(SiteTest, ATransferIsJudgedByItsLowestSpeed) {
  // The speed is judged at 1000 bytes a second over a window of 2 s, longer
  // by the tests' time factor. The live transfer, eight times as fast, lasts
  // two windows, so only its speed keeps it going; the slow one is cut off
  // after the first.
  const auto window = static_cast<std::uint32_t>(scaled_timeout(std::chrono::seconds(2)).count());
  // With a window of 2 s the map has 8000 * 2 * 2 = 32,000 bytes: 4 s at 8000 bytes a second, but
  // more than 100 s at 300, so the slow transfer can't finish before it is judged. So small a map
  // also rounds to the "0 MB" that the first case expects.
  const std::string gully = map_bytes(8000 * 2 * window, 22);
  const struct {
    std::string rate;
    int exit_code;
    std::string said;
  } cases[] = {
      {"8000", 0, "Downloaded 0 MB."},  // slow, but live: never cut off
      {"300", 1, "  Gully could not be fetched: curl: (28) Operation too slow. Less than 1000 bytes/sec transferred "
                 "the last " + std::to_string(window) + " seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("gully 3 1 Gully", "gully", gully, 1000);
    MapSite site(dir / "site", {"--rate", c.rate});
    // The same window goes to the run and into the expected message, so the two agree whatever the
    // tests' time factor is.
    const Outcome o = run_in_child(site.url(), window, 0);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), Contains(c.said)) << o.out;
    if (c.exit_code == 0) {
      EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(gully));
    }
  }
}

TEST_F(SiteTest, AnAnswerThatStallsOnceIsTriedAgainAndNoByteComesTwice) {
  const std::string gully = scene_bytes(1'000'000, 21);
  const std::string list = "/scenes/maps.txt -", chunks = "/scenes/gully.tarnwick.chunks -";
  const struct {
    std::string what;
    std::size_t piece;
    std::string stalled;  // the file whose first answer stalls
    std::string after;    // after this many bytes
    std::vector<std::string> requests;
  } cases[] = {
      // Read twice into one answer, the list's only line would be lost.
      {"the maps list", 0, "maps.txt", "8", {list, list, chunks, "/scenes/gully.tarnwick -"}},
      {"a piece list", PIECE, "gully.tarnwick.chunks", "100",
       {list, chunks, chunks, "/scenes/gully.tarnwick bytes=0-999999"}},
      // The retry asks for the rest only.
      {"a range", PIECE, "gully.tarnwick", "500",
       {list, chunks, "/scenes/gully.tarnwick bytes=0-999999", "/scenes/gully.tarnwick bytes=500-999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("gully 3 1 Gully", "gully", gully, c.piece);
    // Only the first answer for the named file stalls, so a second request for it is answered in
    // full and the run can succeed.
    MapSite site(dir / "site", {"--stall-after", c.after, "--stall-once", c.stalled});

    const Outcome o = run_in_child(site.url(), 1);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), Contains("Downloaded 1 MB.")) << o.out;
    EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(gully));
    EXPECT_EQ(read_file(folder / "gully.version"), "3\n");
    // A list is asked for again from its start, so what came before the stall must be dropped. The
    // first 8 bytes of the maps list are "gully 3 "; put before the second answer they would give
    // "gully 3 gully 3 1 Gully". A range is instead carried on at the byte where it stopped, 500.
    EXPECT_THAT(site.take_requests(), ElementsAreArray(c.requests));
  }
}

TEST_F(SiteTest, CurlTakesTheSiteAsWrittenAndFollowsRedirectsOnlyOverHttp) {
  // Braces in a site are a folder's name, never a list of two sites.
  unsigned seed = 40;
  // curl by itself reads braces in an address as a list and would turn {a,b} into the two
  // addresses a and b. All three folders exist on the site, so such a reading would find real maps
  // there and not just fail.
  for (const std::string folder_name : {"{a,b}", "a", "b"}) {
    const fs::path scenes = dir / "site" / folder_name / "scenes";
    // The folder with braces holds map "m", the others "ma" and "mb", and each file has its own
    // seed: 40, 41 and 42. Which site was read thus shows in both the name and the bytes.
    write_file(scenes / "maps.txt", "m" + std::string(folder_name == "{a,b}" ? "" : folder_name) + " 1 0 M\n");
    write_file(scenes / ("m" + std::string(folder_name == "{a,b}" ? "" : folder_name) + ".tarnwick"),
               scene_bytes(1000, seed++));
  }
  {
    MapSite site(dir / "site");
    EXPECT_TRUE(run(site.url() + "/{a,b}"));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), scene_bytes(1000, 40));
    EXPECT_THAT(site.take_requests(), ElementsAre("/{a,b}/scenes/maps.txt -", "/{a,b}/scenes/m.tarnwick.chunks -",
                                                  "/{a,b}/scenes/m.tarnwick -"));
  }

  fs::remove_all(dir / "site");
  fs::remove_all(folder);
  // The short texts published here stand at the maps' listed places, but all three requests are
  // redirected, so none of these texts should reach the folder.
  publish("ftp 1 1 By FTP", "ftp", "ftp", 0);
  publish("file 1 1 From A File", "file", "file", 0);
  publish("moved 1 1 Moved", "moved", "moved", 0);
  const std::string moved = scene_bytes(1000, 43);
  write_file(dir / "site" / "elsewhere" / "here.tarnwick", moved);
  write_file(dir / "outside", "someone else's file");
  MapSite site(dir / "site", {"--redirect", "ftp.tarnwick=ftp://127.0.0.1:1/ftp.tarnwick", "--redirect",
                              "file.tarnwick=file://" + (dir / "outside").string(), "--redirect",
                              "moved.tarnwick=/elsewhere/here.tarnwick"});
  EXPECT_FALSE(run(site.url()));
  const auto lines = reporter.lines();
  // This must stop the test when it fails, as the lines below are read by their index.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  // Only the start of curl's message is compared, because the words after it differ between curl
  // releases.
  EXPECT_THAT(lines[2], HasSubstr("  By FTP could not be fetched: curl: (1) Protocol \"ftp\" not supported"));
  EXPECT_THAT(lines[4], HasSubstr("  From A File could not be fetched: curl: (1) Protocol \"file\" not supported"));
  EXPECT_EQ(lines[5], "  Moved: 1 MB to download");
  EXPECT_FALSE(fs::exists(folder / "ftp.tarnwick"));
  EXPECT_FALSE(fs::exists(folder / "file.tarnwick"));
  // The bytes come from the redirect's target, but the file keeps the name the map has in the
  // list, not "here".
  EXPECT_EQ(read_file(folder / "moved.tarnwick"), moved);
}

TEST_F(SiteTest, AnswersPastTheirBoundStopThereWithAClearError) {
  // The list starts with a usable line of 22 bytes, followed by as many bytes as the limit allows,
  // so it is 22 bytes too long. It must be refused as a whole, not cut at the limit and read for
  // the line that fits.
  const std::string big_list = "canyon 7 2 Red Canyon\n" + std::string(MAPS_LIST_LIMIT, '#');
  const struct {
    std::string what;
    std::string line;       // the map's line in the list
    std::size_t size;       // of the map's file
    std::size_t piece;      // 0: no piece list
    std::vector<std::string> flags;
    std::optional<std::string> list;  // maps.txt in place of the line
    // A list of pieces past its bound still gives 0, as the whole file can take its place; a maps
    // list or a whole file past its bound has nothing to fall back on and gives 1.
    int exit_code;
    std::string said;  // a line it says (SITE stands for the site)
  } cases[] = {
      {"an endless maps list", "canyon 7 2 Red Canyon", 2'000'000, 0, {"--endless", "maps.txt"}, std::nullopt, 1,
       "The maps could not be checked: SITE's maps list is larger than 1048576 bytes, the most a maps list may hold."},
      {"a maps list past its bound, its length told", "", 2'000'000, 0, {}, big_list, 1,
       "The maps could not be checked: SITE's maps list is larger than 1048576 bytes, the most a maps list may hold."},
      {"an endless piece list", "canyon 7 2 Red Canyon", 2'000'000, PIECE, {"--endless", "canyon.tarnwick.chunks"},
       std::nullopt, 0,
       "  Red Canyon: its list of pieces is larger than 67108864 bytes, the most a list of pieces may hold, so the "
       "whole file comes instead"},
      // A map listed as 0 MB may be 16 MiB.
      {"a whole file a byte past its listed size, its length told", "canyon 7 0 Red Canyon", (16u << 20) + 1, 0, {},
       std::nullopt, 1,
       "  Red Canyon could not be fetched: the site's file is larger than 16777216 bytes, more than its listed size "
       "of 0 MB allows"},
      {"an endless whole file", "canyon 7 0 Red Canyon", 2'000'000, 0, {"--endless", "canyon.tarnwick"}, std::nullopt,
       1,
       "  Red Canyon could not be fetched: the site's file is larger than 16777216 bytes, more than its listed size "
       "of 0 MB allows"},
      {"a whole file at the most its listed size allows", "canyon 7 0 Red Canyon", 16u << 20, 0, {}, std::nullopt, 0,
       "Downloaded 17 MB."},
  };
  // The cases around the whole file's bound differ by one byte. A map listed as 0 MB may have 16
  // << 20 = 16,777,216 bytes: exactly that many are taken, and reported as 17 MB after rounding,
  // while one more is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    const std::string bytes = scene_bytes(c.size, 20);
    publish(c.line, "canyon", bytes, c.piece);
    // This comes after publishing so that the oversized list replaces the one made there, whose
    // line is empty in that case.
    if (c.list) replace_maps_list(*c.list);
    MapSite site(dir / "site", c.flags);

    const Outcome o = run_in_child(site.url());
    EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
    std::string said = c.said;
    // The site's address is known only once it runs, so it is filled in here. Most messages don't
    // name the site, and replacing at a position that was not found would throw.
    if (said.find("SITE") != std::string::npos) said.replace(said.find("SITE"), 4, site.url());
    EXPECT_THAT(lines_of(o.out), Contains(said)) << o.out;
    // Unlike a stalled transfer, one that passes its bound leaves no part: its bytes are not kept
    // for a later start to carry on.
    EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick.part"));
    if (c.exit_code == 0) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(bytes));
    } else {
      EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
    }
  }
}

TEST_F(SiteTest, ANewVersionPublishedDuringAWholeDownloadIsFetchedAfresh) {
  // Both versions have the same size, so neither the length of the part nor that of the finished
  // file could tell them apart. Carrying on would give a file of the right length that starts with
  // 300 bytes of the old version.
  const std::string v2 = scene_bytes(1'000'000, 32), v3 = scene_bytes(1'000'000, 33);
  publish("gully 2 1 Gully", "gully", v2, 0);
  {
    MapSite stalling(dir / "site", {"--stall-after", "300"});
    const Outcome o = run_in_child(stalling.url(), 1);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_EQ(fs::file_size(folder / "gully.tarnwick.part"), 300u);
  }
  // The old site's files are removed before version 3 is published, so the second run can find
  // nothing of version 2 except the part in its own folder.
  fs::remove_all(dir / "site");
  publish("gully 3 1 Gully", "gully", v3, 0);
  MapSite site(dir / "site");
  EXPECT_TRUE(run(site.url()));
  EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(v3));
  EXPECT_EQ(read_file(folder / "gully.version"), "3\n");
  // The last request carries no range. For an unchanged version the 300 bytes kept would have made
  // it "bytes=300-".
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -",
                                                "/scenes/gully.tarnwick -"));
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
