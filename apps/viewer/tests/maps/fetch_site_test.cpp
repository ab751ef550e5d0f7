// The map download through curl against HTTP servers on 127.0.0.1 that the
// tests start (the map site script, with byte ranges and a request log, and
// python's plain http.server, which ignores them): by pieces and whole,
// resumed, updated, recorded only when it is the site's file; the command
// and the game window's title. No internet.

#include <sys/resource.h>

#include "site_check.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(SiteTest, ByPiecesAndWholeThenUpToDate) {
  const std::string gully = scene_bytes(1'000'000, 12);
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  publish("gully 3 1 Gully", "gully", gully, 0);
  MapSite site(dir / "site");

  EXPECT_TRUE(run(site.url() + "/"));
  EXPECT_EQ(read_file(folder / "canyon.tarnwick"), canyon);
  EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
  EXPECT_EQ(read_file(folder / "canyon.tarnwick.chunks"), served("canyon.tarnwick.chunks"));
  EXPECT_EQ(read_file(folder / "gully.tarnwick"), gully);
  EXPECT_EQ(read_file(folder / "gully.version"), "3\n");
  EXPECT_FALSE(fs::exists(folder / "gully.tarnwick.chunks"));
  EXPECT_THAT(reporter.first_and_last_progress(),
              ElementsAre("Checking the maps...", "  Red Canyon: 2 MB to download, 0 MB already here",
                          "progress Red Canyon 0/2000000", "progress Red Canyon 2000000/2000000", "  Gully: 1 MB to download",
                          "progress Gully 0/1000000", "progress Gully 1000000/1000000", "Downloaded 3 MB."));
  EXPECT_THAT(site.take_requests(),
              ElementsAre("/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -", "/scenes/canyon.tarnwick bytes=0-1999999",
                          "/scenes/gully.tarnwick.chunks -", "/scenes/gully.tarnwick -"));

  EXPECT_TRUE(run(site.url()));
  EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", "The maps are up to date."));
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -"));
}

TEST_F(SiteTest, AnInterruptedDownloadResumesWithTheMissingPiecesOnly) {
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  // An earlier start left pieces 1, 3, 5 and 7, piece 5 only half written.
  std::string part(canyon.size(), '\0');
  for (std::size_t piece : {1, 3, 5, 7}) part.replace(piece * PIECE, PIECE, canyon, piece * PIECE, PIECE);
  part.replace(5 * PIECE + PIECE / 2, PIECE / 2, PIECE / 2, '\0');
  write_file(folder / "canyon.tarnwick.part", part);
  MapSite site(dir / "site");

  DroppingCurl dropping(2);
  EXPECT_FALSE(run(dropping, site.url()));
  // The part keeps the pieces 0, 1, 3 and 7, and the next start carries it on.
  EXPECT_THAT(reporter.lines(),
              ElementsAre("Checking the maps...", "  Red Canyon: 1 MB to download, 1 MB already here",
                          "  Red Canyon could not be fetched: curl: (56) Recv failure: Connection reset by peer",
                          "  Red Canyon: " + (folder / "canyon.tarnwick.part").string() +
                              " keeps 1 MB of the map's pieces, checked, and the next start fetches only the rest"));
  EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
  EXPECT_FALSE(fs::exists(folder / "canyon.version"));
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -",
                                                "/scenes/canyon.tarnwick bytes=0-249999",
                                                "/scenes/canyon.tarnwick bytes=500000-749999"));

  EXPECT_TRUE(run(site.url()));
  EXPECT_EQ(read_file(folder / "canyon.tarnwick"), canyon);
  // Pieces 4, 5 and 6 are all that is left, in one range.
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -",
                                                "/scenes/canyon.tarnwick bytes=1000000-1749999"));
  EXPECT_THAT(reporter.lines(), Contains("  Red Canyon: 1 MB to download, 1 MB already here"));
}

TEST_F(SiteTest, ANewVersionFetchesOnlyTheChangedPiece) {
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  MapSite site(dir / "site");
  ASSERT_TRUE(run(site.url()));
  site.take_requests();

  std::string next = canyon;
  next.replace(3 * PIECE, PIECE, seeded_bytes(PIECE, 13));
  replace_maps_list("");
  publish("canyon 8 2 Red Canyon", "canyon", next, PIECE);
  EXPECT_TRUE(run(site.url()));
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -",
                                                "/scenes/canyon.tarnwick bytes=750000-999999"));
  EXPECT_EQ(read_file(folder / "canyon.tarnwick"), next);
  EXPECT_EQ(read_file(folder / "canyon.version"), "8\n");
  EXPECT_EQ(read_file(folder / "canyon.tarnwick.chunks"), piece_list(next, PIECE));
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Red Canyon: 0 MB to download, 2 MB already here",
                                            "Downloaded 0 MB."));
}

TEST_F(SiteTest, APieceThatMissesItsDigestFailsItsMapAndTheNextIsChecked) {
  const std::string good = map_bytes(600'000, 14);
  publish("bad 1 2 Bad Lands", "bad", canyon, PIECE);
  // The site's file changed under its list: piece 6 is not what it lists.
  std::string changed = canyon;
  changed[6 * PIECE + 7] ^= 0x40;
  write_file(dir / "site" / "scenes" / "bad.tarnwick", changed);
  publish("good 1 1 Good", "good", good, 100'000);
  MapSite site(dir / "site");

  EXPECT_FALSE(run(site.url()));
  EXPECT_THAT(reporter.lines(),
              ElementsAre("Checking the maps...", "  Bad Lands: 2 MB to download, 0 MB already here",
                          "  Bad Lands could not be fetched: Bad Lands's list of pieces is not the list of the map on "
                          "the site: try again in a minute",
                          "  Good: 1 MB to download, 0 MB already here", "Downloaded 1 MB."));
  EXPECT_FALSE(fs::exists(folder / "bad.tarnwick"));
  EXPECT_FALSE(fs::exists(folder / "bad.version"));
  EXPECT_EQ(read_file(folder / "good.tarnwick"), good);
}

TEST_F(SiteTest, AShortRangeAnswer) {
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  MapSite site(dir / "site", {"--short", "1"});
  EXPECT_FALSE(run(site.url()));
  EXPECT_THAT(reporter.lines(),
              Contains("  Red Canyon could not be fetched: asked for 2000000 bytes and was sent 1999999"));
  EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
}

TEST_F(SiteTest, AMapWithoutAPieceListComesWholeAndCurlResumesIt) {
  const std::string gully = scene_bytes(1'000'000, 15);
  publish("gully 3 1 Gully", "gully", gully, 0);
  write_file(folder / "gully.tarnwick.part", gully.substr(0, 300'000));
  // Begun for this version, from the file the site has.
  write_file(folder / "gully.tarnwick.part.version", "3 whole\n" + site_etag(gully) + "\n");
  write_file(folder / "gully.tarnwick.chunks", piece_list(gully, PIECE));  // from an older version
  MapSite site(dir / "site");

  EXPECT_TRUE(run(site.url()));
  EXPECT_EQ(read_file(folder / "gully.tarnwick"), gully);
  EXPECT_FALSE(fs::exists(folder / "gully.tarnwick.chunks"));
  EXPECT_FALSE(fs::exists(folder / "gully.tarnwick.part"));
  EXPECT_FALSE(fs::exists(folder / "gully.tarnwick.part.version"));
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -",
                                                "/scenes/gully.tarnwick bytes=300000-"));
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Gully: 1 MB to download",
                                            "  Gully: 300000 bytes already here", "Downloaded 1 MB."));
}

TEST_F(SiteTest, APartFileThatCannotBeResumedIsFetchedAfresh) {
  const std::string gully = scene_bytes(1'000'000, 17);
  // A download by pieces stopped halfway leaves the part at full size, zeros
  // where the pieces are missing.
  std::string by_pieces(gully.size(), '\0');
  by_pieces.replace(0, 2 * PIECE, gully, 0, 2 * PIECE);
  const struct {
    const char* what;
    std::vector<std::string> site_flags;
    std::string part;
    bool refused;  // the site refuses the range, else it sends the whole file at once
    std::string here;        // what the part holds, as said
    bool last_byte = false;  // then asked for the part's last byte, as the part is as long as the file
  } cases[] = {
      // Its last byte comes with the file's validator, but the part is no scene file.
      {"at full size", {}, by_pieces, true, "1 MB", true},
      {"past the end", {}, by_pieces + std::string(200'000, '\0'), true, "1 MB"},
      {"at full size, ranges ignored", {"--plain"}, by_pieces, false, "1 MB"},
      {"short, ranges ignored", {"--plain"}, gully.substr(0, 300'000), false, "300000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(folder);
    publish("gully 3 1 Gully", "gully", gully, 0);
    write_file(folder / "gully.tarnwick.part", c.part);
    write_file(folder / "gully.tarnwick.part.version", "3 whole\n" + site_etag(gully) + "\n");
    MapSite site(dir / "site", c.site_flags);

    EXPECT_TRUE(run(site.url()));
    EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(gully));  // a diff of a megabyte helps no one
    EXPECT_EQ(read_file(folder / "gully.version"), "3\n");
    EXPECT_FALSE(fs::exists(folder / "gully.tarnwick.part"));
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Gully: 1 MB to download",
                                              "  Gully: " + c.here + " already here", "Downloaded 1 MB."));
    // One try to carry on, then the whole file, unless that try brought it.
    std::vector<std::string> asked = {"/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -",
                                      "/scenes/gully.tarnwick bytes=" + std::to_string(c.part.size()) + "-"};
    if (c.last_byte) asked.push_back("/scenes/gully.tarnwick bytes=" + std::to_string(c.part.size() - 1) + "-");
    if (c.refused) asked.push_back("/scenes/gully.tarnwick -");
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
  }
}

TEST_F(SiteTest, AnEmptyOrCutFileIsNeverRecorded) {
  const std::string gully = scene_bytes(2'000'000, 34);
  const struct {
    std::string what;
    std::string served;
    std::string why;
  } cases[] = {
      {"empty", "", "(0 bytes) is no scene file the game can open: not a Tarnwick scene file"},
      {"300 kB of it", gully.substr(0, 300'000), "(300000 bytes) is no scene file the game can open: file is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("gully 3 2 Gully", "gully", c.served, 0);
    MapSite site(dir / "site");
    for (int start = 0; start < 2; ++start) {
      EXPECT_FALSE(run(site.url()));
      EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Gully: 2 MB to download",
                                                "  Gully could not be fetched: the site's file " + c.why +
                                                    "; it is not kept"));
      EXPECT_FALSE(fs::exists(folder / "gully.tarnwick"));
      EXPECT_FALSE(fs::exists(folder / "gully.version"));
      EXPECT_FALSE(fs::exists(folder / "gully.tarnwick.part"));
      // Each start asks for the whole file again.
      EXPECT_THAT(site.take_requests(), Contains("/scenes/gully.tarnwick -"));
    }
  }
}

TEST_F(SiteTest, AMapByPiecesIsRecordedOnlyWhenItIsTheSitesFile) {
  const std::string map = scene_bytes(4 * PIECE, 56), not_a_scene = seeded_bytes(4 * PIECE, 56);
  const std::string cut_list = piece_list(map.substr(0, 3 * PIECE), PIECE);
  const std::string part = (folder / "canyon.tarnwick.part").string();
  const auto other_size = [](std::size_t listed, std::size_t served) {
    return "Red Canyon's list of pieces ends at byte " + std::to_string(listed) + " but the site's file holds " +
           std::to_string(served) + " bytes: the list is not the list of the map on the site; try again in a minute";
  };
  const auto goes_on = "Red Canyon's list of pieces ends at byte " + std::to_string(3 * PIECE) +
                       " but the site's file goes on past it: the list is not the list of the map on the site; try "
                       "again in a minute";
  const auto no_scene = [&](std::size_t size, const std::string& why) {
    return "the file its pieces make (" + std::to_string(size) + " bytes) is no scene file the game can open: " + why +
           "; it is not recorded, and its checked pieces are kept in " + part;
  };
  const struct {
    std::string what;
    std::string served;  // the site's file
    std::string list;    // the site's list of pieces
    std::vector<std::string> flags;
    std::string said;                   // why the map is not recorded
    std::optional<std::string> kept;    // the part the refusal keeps
    std::vector<std::string> rest;      // the ranges the next start asks, with the site put right
  } cases[] = {
      {"a list cut short", map, cut_list, {}, other_size(3 * PIECE, 4 * PIECE), std::nullopt, {"0-999999"}},
      {"a list cut short, ranges ignored", map, cut_list, {"--range-blind"}, other_size(3 * PIECE, 4 * PIECE),
       std::nullopt, {"0-999999"}},
      {"a list longer than the file", map.substr(0, 3 * PIECE), piece_list(map, PIECE), {},
       other_size(4 * PIECE, 3 * PIECE), std::nullopt, {"0-999999"}},
      // Without a size stated, the bytes around the list's end show the file goes on; each piece
      // that came is kept.
      {"a list cut short, the size kept to itself", map, cut_list, {"--range-total", "*"}, goes_on,
       map.substr(0, 3 * PIECE), {"750000-999999", "999999-1000000", "1000000-"}},
      {"a file that is no scene", not_a_scene, piece_list(not_a_scene, PIECE), {},
       no_scene(4 * PIECE, "not a Tarnwick scene file"), not_a_scene, {"0-999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("canyon 7 1 Red Canyon", "canyon", c.served, 0);
    write_file(dir / "site" / "scenes" / "canyon.tarnwick.chunks", c.list);
    MapSite site(dir / "site", c.flags);

    EXPECT_FALSE(run(site.url()));
    EXPECT_THAT(reporter.lines(), Contains("  Red Canyon could not be fetched: " + c.said));
    EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
    EXPECT_FALSE(fs::exists(folder / "canyon.version"));
    EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick.chunks"));
    EXPECT_EQ(fs::exists(folder / "canyon.tarnwick.part"), c.kept.has_value());
    if (c.kept) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick.part")), digest(*c.kept));
    }
    // Once the site's list is the map's, the checked pieces are not fetched again.
    write_file(dir / "site" / "scenes" / "canyon.tarnwick", map);
    write_file(dir / "site" / "scenes" / "canyon.tarnwick.chunks", piece_list(map, PIECE));
    site.take_requests();
    EXPECT_TRUE(run(site.url()));
    EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(map));
    EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
    std::vector<std::string> asked = {"/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -"};
    for (const std::string& r : c.rest) asked.push_back("/scenes/canyon.tarnwick bytes=" + r);
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
  }
}

// A list that is not the site's file's is refused and nothing is recorded,
// also when every piece is already here and no range need come, and
// whatever the site says of its file's size: the site is asked for the
// list's last byte and the one after it, and the answer must hold the
// first alone (and state the list's size, if it states one). Once the
// site puts its list right, the map comes, fetching only what it lacks.
TEST_F(SiteTest, AStaleListIsRefusedAndNothingRecordedUntilTheSitePutsItRight) {
  constexpr std::size_t MB = 1'000'000;
  // Both files open as scenes: only the site's answers can tell them apart.
  const std::string three = map_bytes(3 * MB, 60), four = three + seeded_bytes(MB, 61);
  const auto disagree = [](std::size_t listed, std::size_t served) {
    return "  Map could not be fetched: Map's list of pieces ends at byte " + std::to_string(listed) +
           " but the site's file holds " + std::to_string(served) +
           " bytes: the list is not the list of the map on the site; try again in a minute";
  };
  const auto sizeless = [](std::size_t listed, const std::string& file) {
    return "  Map could not be fetched: Map's list of pieces ends at byte " + std::to_string(listed) +
           " but the site's file " + file + ": the list is not the list of the map on the site; try again in a minute";
  };
  const std::vector<std::string> size_kept = {"--range-total", "*"};
  const std::vector<std::string> ranges_and_size_ignored = {"--unsized", "m.tarnwick"};
  enum class Here { Recorded, Part };  // the older file recorded with its list, or a part of the new one
  const struct {
    std::string what;
    Here here;
    std::string local;                // the file here
    std::string served;               // the site's file
    std::string list;                 // the site's list
    std::vector<std::string> flags;   // the site's
    std::string said;                 // why the map is refused
    std::vector<std::string> asked;   // of the map's file, in the refused run and once the list is right
    std::vector<std::string> then;
  } cases[] = {
      {"grown, every piece here", Here::Recorded, three, four, piece_list(three, PIECE), {}, disagree(3 * MB, 4 * MB),
       {"bytes=2999999-3000000"}, {"bytes=3000000-3999999"}},
      // The length the whole file's answer states says it, and none of it is read.
      {"grown, every piece here, ranges ignored", Here::Recorded, three, four, piece_list(three, PIECE),
       {"--range-blind"}, disagree(3 * MB, 4 * MB), {"bytes=2999999-3000000"}, {"bytes=3000000-3999999"}},
      {"shrunk, every piece here", Here::Recorded, four, three, piece_list(four, PIECE), {}, disagree(4 * MB, 3 * MB),
       {"bytes=3999999-4000000"}, {"bytes=2999999-3000000"}},
      // The refusal of a range past the site's file states its size.
      {"shrunk, its last pieces missing", Here::Part, three + std::string(MB, '\0'), three, piece_list(four, PIECE),
       {}, disagree(4 * MB, 3 * MB), {"bytes=3000000-3999999"}, {"bytes=2999999-3000000"}},
      // A site that keeps its size to itself: the bytes around the list's end tell, both ways round.
      {"grown, its size kept to itself", Here::Recorded, three, four, piece_list(three, PIECE), size_kept,
       sizeless(3 * MB, "goes on past it"), {"bytes=2999999-3000000"},
       {"bytes=3000000-3999999", "bytes=3999999-4000000", "bytes=4000000-"}},
      {"shrunk, its size kept to itself", Here::Recorded, four, three, piece_list(four, PIECE), size_kept,
       sizeless(4 * MB, "ends before it"), {"bytes=3999999-4000000"}, {"bytes=2999999-3000000", "bytes=3000000-"}},
      {"shrunk, its last pieces missing, its size kept to itself", Here::Part, three + std::string(MB, '\0'), three,
       piece_list(four, PIECE), size_kept, sizeless(4 * MB, "ends before it"), {"bytes=3000000-3999999"},
       {"bytes=2999999-3000000", "bytes=3000000-"}},
      // A site that ignores ranges and states no length: the whole file it sends tells, read no
      // further than a byte past the list's end, and read to its end when a range brought it.
      {"grown, ranges and size ignored", Here::Recorded, three, four, piece_list(three, PIECE),
       ranges_and_size_ignored, sizeless(3 * MB, "goes on past it"), {"bytes=2999999-3000000"},
       {"bytes=3000000-3999999"}},
      {"shrunk, ranges and size ignored", Here::Recorded, four, three, piece_list(four, PIECE),
       ranges_and_size_ignored, sizeless(4 * MB, "ends before it"), {"bytes=3999999-4000000"},
       {"bytes=2999999-3000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("m 2 4 Map", "m", c.served, 0);
    write_file(dir / "site" / "scenes" / "m.tarnwick.chunks", c.list);
    if (c.here == Here::Recorded) {
      write_file(folder / "m.tarnwick", c.local);
      write_file(folder / "m.version", "1\n");
      write_file(folder / "m.tarnwick.chunks", piece_list(c.local, PIECE));
    } else {
      write_file(folder / "m.tarnwick.part", c.local);
      write_file(folder / "m.tarnwick.part.version", "2 pieces\n");
    }
    const auto asked = [](const std::vector<std::string>& ranges) {
      std::vector<std::string> requests = {"/scenes/maps.txt -", "/scenes/m.tarnwick.chunks -"};
      for (const std::string& r : ranges) requests.push_back("/scenes/m.tarnwick " + r);
      return requests;
    };
    {
      MapSite site(dir / "site", c.flags);
      const Outcome o = run_in_child(site.url(), 1, 0);
      EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
      EXPECT_THAT(lines_of(o.out), Contains(c.said)) << o.out;
      EXPECT_THAT(site.take_requests(), ElementsAreArray(asked(c.asked)));
      if (c.here == Here::Recorded) {
        EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(c.local));
        EXPECT_EQ(read_file(folder / "m.version"), "1\n");
        EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), piece_list(c.local, PIECE));
      } else {
        EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
        EXPECT_FALSE(fs::exists(folder / "m.version"));
      }
    }
    write_file(dir / "site" / "scenes" / "m.tarnwick.chunks", piece_list(c.served, PIECE));
    MapSite site(dir / "site", c.flags);
    const Outcome o = run_in_child(site.url(), 1, 0);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(c.served));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), piece_list(c.served, PIECE));
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked(c.then)));
  }
}

TEST_F(SiteTest, AMapInPlaceThatItsPiecesProveIsFinishedWithoutFetchingOrRoom) {
  const std::string map = scene_bytes(4 * PIECE, 57);
  std::string changed = map;
  changed[3 * PIECE + 5] ^= 1;
  // Less room than the whole map, as when the disk filled just as the
  // version file was written: the map in place, no version file, and the
  // part's mark left.
  const ReportedSpace space(fs::space_info{3'000'000, 204'800, 204'800});
  const std::string no_room =
      "  Red Canyon could not be fetched: the map takes 1 MB and " + folder.string() + " has 204800 bytes free";
  const struct {
    std::string what;
    std::string in_place;              // at the scene's name
    std::optional<std::string> part;   // a part left beside it
    std::optional<std::string> list;   // the site's, when not the map's own
    std::vector<std::string> said;     // after "Checking the maps..."
    bool asked;                        // whether the site's file was asked for its size
  } cases[] = {
      {"the map", map, std::nullopt, std::nullopt,
       {"  Red Canyon: 0 MB to download, 1 MB already here", "The maps are up to date."}, true},
      {"the map, and a part of it beside it", map, map.substr(0, PIECE) + std::string(3 * PIECE, '\0'), std::nullopt,
       {"  Red Canyon: 0 MB to download, 1 MB already here", "The maps are up to date."}, true},
      {"a piece of it changed", changed, std::nullopt, std::nullopt, {no_room}, false},
      // Every piece passes, but the site's file is longer than the list.
      {"as a list cut short describes it", map.substr(0, 3 * PIECE), std::nullopt,
       piece_list(map.substr(0, 3 * PIECE), PIECE),
       {"  Red Canyon could not be fetched: Red Canyon's list of pieces ends at byte 750000 but the site's file holds "
        "1000000 bytes: the list is not the list of the map on the site; try again in a minute"},
       true},
  };
  publish("canyon 7 1 Red Canyon", "canyon", map, PIECE);
  MapSite site(dir / "site");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "game");
    write_file(dir / "site" / "scenes" / "canyon.tarnwick.chunks", c.list.value_or(piece_list(map, PIECE)));
    write_file(folder / "canyon.tarnwick", c.in_place);
    write_file(folder / "canyon.tarnwick.part.version", "7 pieces\n");
    if (c.part) write_file(folder / "canyon.tarnwick.part", *c.part);
    site.take_requests();

    const bool proven = c.said.back() == "The maps are up to date.";
    EXPECT_EQ(run(site.url()), proven);
    std::vector<std::string> said = {"Checking the maps..."};
    said.insert(said.end(), c.said.begin(), c.said.end());
    EXPECT_THAT(reporter.lines(), ElementsAreArray(said));
    // No byte of the map is fetched: the list's last and the one after it are asked for, to prove its end.
    std::vector<std::string> requests = {"/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -"};
    if (c.asked) {
      requests.push_back("/scenes/canyon.tarnwick bytes=" + std::to_string(c.in_place.size() - 1) + "-" +
                         std::to_string(c.in_place.size()));
    }
    EXPECT_THAT(site.take_requests(), ElementsAreArray(requests));
    EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(c.in_place));
    if (!proven) {
      EXPECT_FALSE(fs::exists(folder / "canyon.version"));
      EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick.chunks"));
      continue;
    }
    EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
    EXPECT_EQ(read_file(folder / "canyon.tarnwick.chunks"), served("canyon.tarnwick.chunks"));
    EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick.part.version"));
    EXPECT_TRUE(run(site.url()));
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "The maps are up to date."));
  }
}

// --- The command ---------------------------------------------------------------------

TEST_F(SiteTest, TheCommandPrintsItsProgressAndItsExitSaysHowItWent) {
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  MapSite site(dir / "site");
  fs::create_directories(dir / "cwd");

  const Outcome fetched =
      run_program(TARNWICK_PROGRAM, {"--fetch-maps", site.url(), "--into", "first", "--into", "maps"}, dir / "cwd", NO_DISPLAY);
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(first_and_last_bars(fetched.out),
            "Checking the maps...\n"
            "  Red Canyon: 2 MB to download, 0 MB already here\n"
            "\r    [..............................]    0 of 2 MB"
            "\r    [##############################]    2 of 2 MB\n"
            "Downloaded 2 MB.\n");
  EXPECT_EQ(read_file(dir / "cwd" / "maps" / "canyon.tarnwick"), canyon);
  EXPECT_FALSE(fs::exists(dir / "cwd" / "first"));
  EXPECT_EQ(fetched.err, "");

  const Outcome again = run_program(TARNWICK_PROGRAM, {"--fetch-maps", site.url(), "--into", "maps"}, dir / "cwd", NO_DISPLAY);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Checking the maps...\nThe maps are up to date.\n");

  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"--fetch-maps"}, 2, "--fetch-maps expects the site the maps are on\n"},
      {{"--fetch-maps", "--into"}, 2, "--into expects a folder\n"},
      {{"--fetch-maps", site.url(), "--into"}, 2, "--into expects a folder\n"},
      {{"--fetch-maps", "--into", "x"}, 2, "--fetch-maps expects the site the maps are on\n"},
      {{"--fetch-maps", site.url(), ""}, 2, "--fetch-maps expects the site the maps are on\nAn empty argument is no site.\n"},
      {{"--fetch-maps", "-K/etc/passwd", site.url()},
       2,
       "--fetch-maps expects the site the maps are on\n-K/etc/passwd is no site: a site's address never begins with "
       "'-', and the only option is --into.\n"},
      {{"--fetch-maps", site.url(), "--into", ""}, 2, "--into expects a folder\nAn empty argument names no folder.\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_program(TARNWICK_PROGRAM, c.args, dir / "cwd", NO_DISPLAY);
    EXPECT_EQ(o.exit_code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(dir / "cwd" / "x"));
  // curl's words on the site that did not answer say how long it tried.
  const Outcome none = run_program(TARNWICK_PROGRAM, {"--fetch-maps", "http://127.0.0.1:1"}, dir / "cwd", NO_DISPLAY);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(lines_of(none.out),
              ElementsAre(StartsWith("http://127.0.0.1:1's maps list did not come: curl: (7) Failed to connect to "
                                     "127.0.0.1 port 1"),
                          "The maps could not be checked: http://127.0.0.1:1 did not answer."));
}

// Under a file-size limit (a shell's ulimit -f, a service's LimitFSIZE) the
// command's write past it fails as a full disk's does, by either road: the
// map fails with the system's words, its part kept, and the map after it
// still comes. Once the limit is lifted, the map carries on from what is
// here.
TEST_F(SiteTest, AWritePastTheFileSizeLimitFailsItsMapAndTheNextStillComes) {
  constexpr rlim_t LIMIT = 1'500'000;
  const std::string small = map_bytes(100'000, 71);
  const struct {
    std::string what;
    std::size_t piece;  // 0 for a map that comes whole
    std::vector<std::string> then;  // what the next start asks of the map's file
  } cases[] = {
      // Its part is sized to the whole file at once, which the limit refuses.
      {"by pieces", PIECE, {"bytes=0-1999999"}},
      {"whole", 0, {"bytes=1500000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    fs::create_directories(folder);
    const std::string big = scene_bytes(2'000'000, 70);
    publish("big 1 2 Big", "big", big, c.piece);
    publish("small 1 1 Small", "small", small, 10'000);
    MapSite site(dir / "site");

    const std::vector<std::string> args = {"--fetch-maps", site.url(), "--into", folder.string()};
    StartedProgram limited(TARNWICK_PROGRAM, args, dir.path(), NO_DISPLAY, [] {
      const rlimit limit{LIMIT, LIMIT};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(97);
    });
    const Outcome o = limited.wait();
    EXPECT_EQ(o.exit_code, 1) << "signal " << o.signal << ": " << o.out << o.err;
    const std::string part = (folder / "big.tarnwick.part").string();
    EXPECT_THAT(lines_of(o.out), Contains("  Big could not be fetched: " + part + ": File too large")) << o.out;
    EXPECT_TRUE(fs::exists(part));
    EXPECT_FALSE(fs::exists(folder / "big.tarnwick"));
    EXPECT_FALSE(fs::exists(folder / "big.version"));
    EXPECT_EQ(read_file(folder / "small.tarnwick"), small);
    EXPECT_EQ(read_file(folder / "small.version"), "1\n");

    site.take_requests();
    EXPECT_TRUE(run(site.url()));
    EXPECT_EQ(digest(read_file(folder / "big.tarnwick")), digest(big));
    EXPECT_EQ(read_file(folder / "big.version"), "1\n");
    std::vector<std::string> asked;
    for (const std::string& r : site.take_requests()) {
      if (r.starts_with("/scenes/big.tarnwick ")) asked.push_back(r.substr(std::string("/scenes/big.tarnwick ").size()));
    }
    EXPECT_THAT(asked, ElementsAreArray(c.then));
  }
}

// --- The windowed game's loading phase -----------------------------------------------

TEST_F(SiteTest, TheGameWindowsTitleFollowsTheDownload) {
  TARNWICK_REQUIRE_DISPLAY();
  const std::string not_a_scene = seeded_bytes(canyon.size(), 11);
  publish("canyon 7 2 Red Canyon", "canyon", not_a_scene, PIECE);
  // The range waits, so the loop sees the download under way.
  MapSite site(dir / "site", {"--delay", "0.5"});
  fs::create_directories(dir / "game");
  const fs::path was = fs::current_path();
  fs::current_path(dir / "game");  // the maps thread fills "assets" here

  auto loop = app::EventLoop::start();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  options::ViewerOptions options;
  options.scene = "assets/canyon.tarnwick";
  app::App app(std::move(options), std::nullopt, std::nullopt, {site.url()});
  std::vector<std::string> titles;
  tarnwick::CapturedStderr captured;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up && !loop->exiting()) {
    loop->pump(app, false);
    if (app.window && (titles.empty() || titles.back() != app.window->title())) titles.push_back(app.window->title());
    if (!titles.empty() && titles.back() == app::MAPS_FAILED_TITLE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = captured.end();
  fs::current_path(was);

  // The map's bytes are no scene: they are not kept, and the window ends
  // with the failure title.
  const auto downloading = std::find(titles.begin(), titles.end(), "Downloading Red Canyon: 0 of 2 MB");
  ASSERT_NE(downloading, titles.end()) << ::testing::PrintToString(titles);
  EXPECT_NE(std::find(downloading, titles.end(), "Loading"), titles.end()) << ::testing::PrintToString(titles);
  EXPECT_EQ(titles.back(), app::MAPS_FAILED_TITLE);  // after the 0.4 s wait
  EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] maps: Red Canyon: 2 MB to download, 0 MB already here"));
  EXPECT_THAT(log, HasSubstr("] maps: Red Canyon could not be fetched: the file its pieces make (2000000 bytes) is no "
                             "scene file the game can open: not a Tarnwick scene file;"));
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
