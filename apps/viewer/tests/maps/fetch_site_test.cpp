// The map download through curl against HTTP servers on 127.0.0.1 that the
// tests start: the map site script (byte ranges, a request log) and
// python's plain http.server (which ignores byte ranges). No internet.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app.h"
#include "fetch.h"
#include "map_site.h"
#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::size_t PIECE = 250'000;

class SiteTest : public ::testing::Test {
 protected:
  // Adds a map to the site: its line, its file and, with a piece size, its
  // piece list.
  void publish(const std::string& line, const std::string& name, const std::string& bytes, std::size_t piece) {
    publish_map(dir / "site", line, name, bytes, piece);
  }
  void replace_maps_list(const std::string& text) { write_file(dir / "site" / "scenes" / "maps.txt", text); }
  std::string served(const std::string& name) { return read_file(dir / "site" / "scenes" / name); }

  bool run(FetchTransport& transport, const std::string& site) {
    reporter.told.clear();
    return fetch_maps(transport, {site}, folder, reporter);
  }
  bool run(const std::string& site) {
    CurlTransport curl;
    return run(curl, site);
  }

  // The check in a child process (fetch_in_child).
  Outcome run_in_child(const std::string& site, std::uint32_t stall_seconds = 30, std::uint32_t retries = 3) {
    return fetch_in_child(site, folder, {stall_seconds, retries, {}});
  }

  TempDir dir;
  fs::path folder = dir / "game" / "assets";
  RecordingReporter reporter;
  std::string canyon = map_bytes(8 * PIECE, 11);
};

// curl that stops answering after a number of ranges, as a dropped line would.
struct DroppingCurl final : FetchTransport {
  explicit DroppingCurl(int ranges) : ranges_left(ranges) {}
  Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                           std::uint64_t most) override {
    if (range && ranges_left-- == 0) return unexpected(std::string("curl: (56) Recv failure: Connection reset by peer"));
    return curl.fetch_range(address, range, most);
  }
  Expected<void, std::string> download(const std::string& address, const std::optional<Resume>& resume,
                                       std::uint64_t most, const AnswerReceiver& begin,
                                       const Receiver& receive) override {
    return curl.download(address, resume, most, begin, receive);
  }
  CurlTransport curl;
  int ranges_left;
};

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
  EXPECT_THAT(reporter.told,
              ElementsAre("Checking the maps...", "  Red Canyon: 2 MB to download, 0 MB already here",
                          "progress Red Canyon 0/2000000", "progress Red Canyon 2000000/2000000", "  Gully: 1 MB to download",
                          "progress Gully 0/1000000", "Downloaded 3 MB."));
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
  EXPECT_THAT(reporter.lines(),
              ElementsAre("Checking the maps...", "  Red Canyon: 1 MB to download, 1 MB already here",
                          "  Red Canyon could not be fetched: curl: (56) Recv failure: Connection reset by peer"));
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
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Gully: 1 MB to download", "Downloaded 1 MB."));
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
    bool last_byte = false;  // then asked for the part's last byte, as the part is as long as the file
  } cases[] = {
      // Its last byte comes with the file's validator, but the part is no scene file.
      {"at full size", {}, by_pieces, true, true},
      {"past the end", {}, by_pieces + std::string(200'000, '\0'), true},
      {"at full size, ranges ignored", {"--plain"}, by_pieces, false},
      {"short, ranges ignored", {"--plain"}, gully.substr(0, 300'000), false},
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
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Gully: 1 MB to download", "Downloaded 1 MB."));
    // One try to carry on, then the whole file, unless that try brought it.
    std::vector<std::string> asked = {"/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -",
                                      "/scenes/gully.tarnwick bytes=" + std::to_string(c.part.size()) + "-"};
    if (c.last_byte) asked.push_back("/scenes/gully.tarnwick bytes=" + std::to_string(c.part.size() - 1) + "-");
    if (c.refused) asked.push_back("/scenes/gully.tarnwick -");
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
  }
}

TEST_F(SiteTest, AHostileMapsListWritesNothingOutsideTheFolder) {
  publish("fine 1 1 Fine", "fine", scene_bytes(5000, 31), 0);
  fs::create_directories(dir / "site" / "escape");
  write_file(dir / "site" / "escape.tarnwick", "escaped");
  write_file(dir / "site" / "scenes" / "sub" / "x.tarnwick", "in a sub-folder");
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
  std::sort(in_folder.begin(), in_folder.end());
  EXPECT_THAT(in_game, ElementsAre("assets"));
  EXPECT_THAT(in_folder, ElementsAre(std::string(LOCK_FILE), "fine.tarnwick", "fine.version"));
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/fine.tarnwick.chunks -",
                                                "/scenes/fine.tarnwick -"));
}

TEST_F(SiteTest, APieceListFarLargerThanItsMapIsNotUsed) {
  const std::string small = scene_bytes(5000, 16);
  publish("huge 1 1 Huge", "huge", small, 0);
  write_file(dir / "site" / "scenes" / "huge.tarnwick.chunks", "0 1000000000000 " + digest(small) + "\n");
  MapSite site(dir / "site");

  EXPECT_TRUE(run(site.url()));
  EXPECT_EQ(read_file(folder / "huge.tarnwick"), small);
  EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.part"));
  EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.chunks"));
  EXPECT_THAT(reporter.lines(), Contains("  Huge: 1 MB to download"));
}

// --- What stands in the folder, and sites that misbehave -----------------------------

TEST_F(SiteTest, APlantedLinkOrFifoIsNeverWrittenThroughNorWaitedOn) {
  enum class Kind { Link, LinkToNowhere, HardLink, Fifo };
  const struct {
    std::string what;
    std::string planted;  // after the map's name
    Kind kind;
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
    if (c.kind != Kind::LinkToNowhere) write_file(outside, outside_text);
    fs::create_directories(outside.parent_path());
    switch (c.kind) {
      case Kind::Link:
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
      EXPECT_EQ(read_file(outside), outside_text);
    }
    // Read only once known to be regular files: a FIFO would hold the test.
    const auto regular = [](const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); };
    EXPECT_TRUE(regular(folder / "canyon.tarnwick"));
    if (regular(folder / "canyon.tarnwick")) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(map));
    }
    EXPECT_TRUE(regular(folder / "canyon.version"));
    if (regular(folder / "canyon.version")) {
      EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "canyon.tarnwick.part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "canyon.tarnwick.part.version")));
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

TEST_F(SiteTest, AFolderAtThePartFailsItsMapAndIsLeftAlone) {
  const std::string gully = scene_bytes(1'000'000, 18);
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  publish("gully 3 1 Gully", "gully", gully, 0);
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
  } cases[] = {
      {"whole", 0, "300", 300,
       {"/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -", "/scenes/gully.tarnwick bytes=300-"}},
      // The part is at its full size at once; the two pieces that came
      // whole before the stall are written and kept, the half of the
      // third is not.
      {"a range", 1000, "2500", 1'000'000,
       {"/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -", "/scenes/gully.tarnwick bytes=2000-999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("gully 3 1 Gully", "gully", gully, c.piece);
    {
      MapSite stalling(dir / "site", {"--stall-after", c.stall_after});
      const Outcome o = run_in_child(stalling.url(), 1, 0);
      EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
      EXPECT_THAT(lines_of(o.out), Contains("  Gully could not be fetched: curl: (28) Operation too slow. Less than "
                                            "1000 bytes/sec transferred the last 1 seconds"));
      EXPECT_FALSE(fs::exists(folder / "gully.tarnwick"));
      EXPECT_EQ(fs::file_size(folder / "gully.tarnwick.part"), c.kept);
    }
    MapSite site(dir / "site");
    EXPECT_TRUE(run(site.url()));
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
    MapSite site(dir / "site", {"--stall-after", c.after, "--stall-once", c.stalled});

    const Outcome o = run_in_child(site.url(), 1);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), Contains("Downloaded 1 MB.")) << o.out;
    EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(gully));
    EXPECT_EQ(read_file(folder / "gully.version"), "3\n");
    EXPECT_THAT(site.take_requests(), ElementsAreArray(c.requests));
  }
}

TEST_F(SiteTest, CurlTakesTheSiteAsWrittenAndFollowsRedirectsOnlyOverHttp) {
  // Braces in a site are a folder's name, never a list of two sites.
  unsigned seed = 40;
  for (const std::string folder_name : {"{a,b}", "a", "b"}) {
    const fs::path scenes = dir / "site" / folder_name / "scenes";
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
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[2], HasSubstr("  By FTP could not be fetched: curl: (1) Protocol \"ftp\" not supported"));
  EXPECT_THAT(lines[4], HasSubstr("  From A File could not be fetched: curl: (1) Protocol \"file\" not supported"));
  EXPECT_EQ(lines[5], "  Moved: 1 MB to download");
  EXPECT_FALSE(fs::exists(folder / "ftp.tarnwick"));
  EXPECT_FALSE(fs::exists(folder / "file.tarnwick"));
  EXPECT_EQ(read_file(folder / "moved.tarnwick"), moved);
}

TEST_F(SiteTest, AnswersPastTheirBoundStopThereWithAClearError) {
  const std::string big_list = "canyon 7 2 Red Canyon\n" + std::string(MAPS_LIST_LIMIT, '#');
  const struct {
    std::string what;
    std::string line;       // the map's line in the list
    std::size_t size;       // of the map's file
    std::size_t piece;      // 0: no piece list
    std::vector<std::string> flags;
    std::optional<std::string> list;  // maps.txt in place of the line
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    const std::string bytes = scene_bytes(c.size, 20);
    publish(c.line, "canyon", bytes, c.piece);
    if (c.list) replace_maps_list(*c.list);
    MapSite site(dir / "site", c.flags);

    const Outcome o = run_in_child(site.url());
    EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
    std::string said = c.said;
    if (said.find("SITE") != std::string::npos) said.replace(said.find("SITE"), 4, site.url());
    EXPECT_THAT(lines_of(o.out), Contains(said)) << o.out;
    EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick.part"));
    if (c.exit_code == 0) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(bytes));
    } else {
      EXPECT_FALSE(fs::exists(folder / "canyon.tarnwick"));
    }
  }
}

TEST_F(SiteTest, ANewVersionPublishedDuringAWholeDownloadIsFetchedAfresh) {
  const std::string v2 = scene_bytes(1'000'000, 32), v3 = scene_bytes(1'000'000, 33);
  publish("gully 2 1 Gully", "gully", v2, 0);
  {
    MapSite stalling(dir / "site", {"--stall-after", "300"});
    const Outcome o = run_in_child(stalling.url(), 1);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_EQ(fs::file_size(folder / "gully.tarnwick.part"), 300u);
  }
  fs::remove_all(dir / "site");
  publish("gully 3 1 Gully", "gully", v3, 0);
  MapSite site(dir / "site");
  EXPECT_TRUE(run(site.url()));
  EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(v3));
  EXPECT_EQ(read_file(folder / "gully.version"), "3\n");
  EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/gully.tarnwick.chunks -",
                                                "/scenes/gully.tarnwick -"));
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
    std::string rest;                   // the range the next start asks, with the site put right
  } cases[] = {
      {"a list cut short", map, cut_list, {}, other_size(3 * PIECE, 4 * PIECE), std::nullopt, "0-999999"},
      {"a list cut short, ranges ignored", map, cut_list, {"--range-blind"}, other_size(3 * PIECE, 4 * PIECE),
       std::nullopt, "0-999999"},
      {"a list longer than the file", map.substr(0, 3 * PIECE), piece_list(map, PIECE), {},
       other_size(4 * PIECE, 3 * PIECE), std::nullopt, "0-999999"},
      // Without a size to compare, the file its pieces make is opened as the game would.
      {"a list cut short, the size kept to itself", map, cut_list, {"--range-total", "*"},
       no_scene(3 * PIECE, "file is truncated"), map.substr(0, 3 * PIECE), "750000-999999"},
      {"a file that is no scene", not_a_scene, piece_list(not_a_scene, PIECE), {},
       no_scene(4 * PIECE, "not a Tarnwick scene file"), not_a_scene, "0-999999"},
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
    EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -",
                                                  "/scenes/canyon.tarnwick bytes=" + c.rest));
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
  } cases[] = {
      {"the map", map, std::nullopt, std::nullopt,
       {"  Red Canyon: 0 MB to download, 1 MB already here", "The maps are up to date."}},
      {"the map, and a part of it beside it", map, map.substr(0, PIECE) + std::string(3 * PIECE, '\0'), std::nullopt,
       {"  Red Canyon: 0 MB to download, 1 MB already here", "The maps are up to date."}},
      {"a piece of it changed", changed, std::nullopt, std::nullopt, {no_room}},
      // Every piece passes, but a scene file cut short is no map.
      {"as a list cut short describes it", map.substr(0, 3 * PIECE), std::nullopt,
       piece_list(map.substr(0, 3 * PIECE), PIECE),
       {"  Red Canyon could not be fetched: the map takes 750000 bytes and " + folder.string() +
        " has 204800 bytes free"}},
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
    // No byte of the map is asked for.
    EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/canyon.tarnwick.chunks -"));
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

// --- curl itself ---------------------------------------------------------------------

// A stand-in curl first on the search path, for one test.
class FakeCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  // Its body, after a line that records each call's arguments and input.
  void install(const std::string& body) {
    write_file(bin_ / "curl", "#!/bin/sh\n"
                              "{ for a in \"$@\"; do echo \"$a\"; done; echo \"stdin $(readlink /proc/self/fd/0)\"; "
                              "echo; } >> '" + calls_file().string() + "'\n" + body);
    fs::permissions(bin_ / "curl", fs::perms::owner_all);
  }
  fs::path calls_file() const { return bin_ / "calls"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = fs::exists(calls_file()) ? read_file(calls_file()) : "";
    for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
      out.push_back(text.substr(0, end));
    }
    return out;
  }
  TempDir bin_;
  std::string old_path_;
};

const std::string FIXED =
    "-q\n-s\n-S\n-f\n-L\n--globoff\n--proto\n=http,https\n--proto-redir\n=http,https\n--connect-timeout\n15\n";
// The fixed arguments of a transfer whose headers are read.
const std::string WITH_HEAD = FIXED + "-D\n/dev/fd/3\n";
// What a fake curl writes where -D asks for the headers: a 206 from the
// start of its -r, of the file "v1", else a 200 for the whole file.
const std::string HEADERS =
    "r=; p=; for a in \"$@\"; do [ \"$p\" = -r ] && r=$a; p=$a; done\n"
    "case \" $* \" in *' -D '*) if [ -n \"$r\" ]; then "
    "printf 'HTTP/1.1 206 Partial Content\\r\\nContent-Range: bytes %s/*\\r\\nETag: \"v1\"\\r\\n\\r\\n' \"$r\"; "
    "else printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'; fi >&3;; esac\n";

// What a download handed on: where each answer began, with its validator,
// and the bytes.
struct Received {
  FetchTransport::AnswerReceiver begin() {
    return [this](const Answer& answer) {
      answers.push_back(std::to_string(answer.from) + " " + answer.validator);
      return std::optional<std::string>();
    };
  }
  FetchTransport::Receiver receive() {
    return [this](std::span<const std::uint8_t> got) -> Expected<Flow, std::string> {
      bytes.append(reinterpret_cast<const char*>(got.data()), got.size());
      return Flow::More;
    };
  }
  std::vector<std::string> answers;
  std::string bytes;
};
// The stall limits and the longest time of a transfer of `bytes`, at 1000
// bytes a second and 30 s: 15 s to connect, 30 s and the bytes at half
// that speed.
std::string limits(std::uint64_t bytes) {
  return "--speed-limit\n1000\n--speed-time\n30\n-m\n" + std::to_string(45 + 2 * (bytes / 1000 + 1)) + "\n";
}

TEST(CurlLimits, ATransferIsGivenTheTimeItsBytesTakeAtHalfTheLowestSpeed) {
  const struct {
    std::uint32_t lowest_speed, stall_seconds;
    std::uint64_t bytes, seconds;
  } cases[] = {
      {1000, 30, 0, 47},
      {1000, 30, 1'048'576, 2143},          // a maps list at its most
      {1000, 30, MAX_RANGE, 33'601},        // a whole range: a link of 28 kB/s is far from cut off
      {28'000, 30, MAX_RANGE, 1245},
      {0, 30, 10, 67},                      // no lowest speed: as 1 byte a second
      {1, 30, UINT64_MAX, 1ull << 31},      // never past what curl reads
      {1000, 30, 4'294'967'296'000'000ull, 1ull << 31},
  };
  for (const auto& c : cases) {
    CurlTransport curl;
    curl.lowest_speed = c.lowest_speed;
    curl.stall_seconds = c.stall_seconds;
    EXPECT_EQ(curl.transfer_seconds(c.bytes), c.seconds) << c.lowest_speed << " " << c.bytes;
  }
}

TEST_F(FakeCurl, ASiteThatReadsAsAnOptionNeverReachesCurl) {
  install("echo 'curl: (7) Failed to connect to 127.0.0.1 port 1' >&2\nexit 7\n");
  TempDir dir;
  RecordingReporter reporter;
  CurlTransport curl;
  EXPECT_FALSE(fetch_maps(curl, {"--config=/etc/passwd", "-o/tmp/x", "http://127.0.0.1:1/"}, dir / "assets", reporter));
  EXPECT_THAT(reporter.told, ElementsAre("The maps could not be checked: http://127.0.0.1:1/ did not answer; "
                                         "--config=/etc/passwd is no site's address, as an address never begins "
                                         "with '-'; -o/tmp/x is no site's address, as an address never begins with "
                                         "'-'."));
  // One call, for the one real site, its arguments in order and no input.
  EXPECT_THAT(calls(), ElementsAre(FIXED + limits(1048576) + "--max-filesize\n1048576\n"
                                           "http://127.0.0.1:1/scenes/maps.txt\nstdin /dev/null"));
}

TEST_F(FakeCurl, TheArgumentsOfRangesAndDownloads) {
  install(HEADERS + "printf 0123456789\n");
  CurlTransport curl;
  const auto range = curl.fetch_range("http://a.example/m.tarnwick", ByteRange{100, 110}, 10);
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(std::string(range->begin(), range->end()), "0123456789");
  const auto wrong = curl.fetch_range("http://a.example/m.tarnwick", ByteRange{100, 111}, 11);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "asked for 11 bytes and was sent 10");
  const auto more = curl.fetch_range("http://a.example/m.tarnwick", ByteRange{100, 109}, 9);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "asked for 9 bytes and was sent more");
  const auto whole = curl.fetch_range("http://a.example/maps.txt", std::nullopt, 10);
  ASSERT_TRUE(whole) << whole.error();
  const auto past = curl.fetch_range("http://a.example/maps.txt", std::nullopt, 9);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), too_large_answer(9));

  // A download carries on from the bytes its part holds, while the file is
  // the one that the validator names.
  curl.stall_seconds = 5;
  curl.lowest_speed = 7;
  Received received;
  EXPECT_TRUE(curl.download("http://a.example/m.tarnwick", Resume{3, "\"v1\""}, 13, received.begin(),
                            received.receive()));
  EXPECT_THAT(received.answers, ElementsAre("3 \"v1\""));
  EXPECT_EQ(received.bytes, "0123456789");
  const std::string tail = "\nhttp://a.example/m.tarnwick\nstdin /dev/null";
  EXPECT_THAT(calls(), ElementsAre(WITH_HEAD + limits(10) + "-r\n100-109" + tail,
                                   WITH_HEAD + limits(11) + "-r\n100-110" + tail,
                                   WITH_HEAD + limits(9) + "-r\n100-108" + tail,
                                   FIXED + limits(10) + "--max-filesize\n10\nhttp://a.example/maps.txt\nstdin /dev/null",
                                   FIXED + limits(9) + "--max-filesize\n9\nhttp://a.example/maps.txt\nstdin /dev/null",
                                   // 15 s, 5 s and 10 bytes at 3.5 bytes a second
                                   WITH_HEAD + "--speed-limit\n7\n--speed-time\n5\n-m\n24\n--max-filesize\n13\n"
                                               "-r\n3-\n-H\nIf-Range: \"v1\"" + tail));
}

TEST_F(FakeCurl, AListIsTriedAgainAfreshAndARangeForTheRestAfterAPassingFailure) {
  const struct {
    std::string what;
    bool range;         // else the whole file
    int fails;          // calls that fail before one that answers
    std::string error;  // theirs, after the first byte
    int code;
    std::optional<std::string> got;  // none: the failure comes back
    std::vector<std::string> asked;  // -r of each call, "" for none
  } cases[] = {
      {"a stalled list", false, 1, "curl: (28) Operation too slow.", 28, "0123456789", {"", ""}},
      {"a stalled range", true, 1, "curl: (28) Operation too slow.", 28, "23456789", {"2-9", "3-9"}},
      {"a reset line, twice", true, 2, "curl: (56) Recv failure: Connection reset by peer", 56, "23456789",
       {"2-9", "3-9", "4-9"}},
      {"a busy site", false, 1, "curl: (22) The requested URL returned error: 503", 22, "0123456789", {"", ""}},
      {"a stall at every try", true, 9, "curl: (28) Operation too slow.", 28, std::nullopt,
       {"2-9", "3-9", "4-9", "5-9"}},
      {"a missing file", true, 1, "curl: (22) The requested URL returned error: 404", 22, std::nullopt, {"2-9"}},
      {"a refused connection", false, 1, "curl: (7) Failed to connect", 7, std::nullopt, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(calls_file());
    fs::remove(bin_ / "count");
    // The file is 0123456789; a failing call sends the first byte of its answer.
    install(HEADERS + "n=$(cat '" + (bin_ / "count").string() + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" +
            (bin_ / "count").string() + "'\n"
            "r=; p=; for a in \"$@\"; do [ \"$p\" = -r ] && r=$a; p=$a; done\n"
            "out=0123456789; [ -n \"$r\" ] && out=$(echo 0123456789 | cut -c$((${r%-*} + 1))-$((${r#*-} + 1)))\n"
            "if [ \"$n\" -lt " + std::to_string(c.fails) + " ]; then printf %s \"$out\" | head -c 1; echo '" + c.error +
            "' >&2; exit " + std::to_string(c.code) + "; fi\n"
            "printf %s \"$out\"\n");
    CurlTransport curl;
    curl.retry_seconds = 0;
    const auto got = curl.fetch_range("http://a.example/m", c.range ? std::optional(ByteRange{2, 10}) : std::nullopt,
                                      100);
    ASSERT_EQ(got.has_value(), c.got.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.got);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    std::vector<std::string> asked;
    for (const std::string& call : calls()) {
      const std::size_t r = call.find("\n-r\n");
      asked.push_back(r == std::string::npos ? "" : call.substr(r + 4, call.find('\n', r + 4) - r - 4));
    }
    EXPECT_THAT(asked, ElementsAreArray(c.asked));
  }
}

TEST_F(FakeCurl, ADownloadStartsAfreshOnlyWhenTheSiteWillNotCarryOn) {
  const std::string resumed = "HTTP/1.1 206 Partial Content\\r\\nContent-Range: bytes ";
  const struct {
    std::string what;
    std::string answer;  // how a resume is answered: its headers, or a failure
    bool afresh;         // a second call for the whole file follows
    std::optional<std::string> error;
    std::vector<std::string> answers;  // what the download was told
    std::string bytes;
  } cases[] = {
      {"the rest of the same file", "printf '" + resumed + "4-8/9\\r\\nETag: \"old\"\\r\\n\\r\\n' >&3; printf rest",
       false, std::nullopt, {"4 \"old\""}, "rest"},
      // The file changed: the site sends the whole of its new one at once.
      {"the whole new file", "printf 'HTTP/1.1 200 OK\\r\\nETag: \"new\"\\r\\n\\r\\n' >&3; printf whole", false,
       std::nullopt, {"0 \"new\""}, "whole"},
      // A site that carries on whatever If-Range says.
      {"the rest of another file", "printf '" + resumed + "4-8/9\\r\\nETag: \"new\"\\r\\n\\r\\n' >&3; printf rest",
       true, std::nullopt, {"0 \"new\""}, "whole"},
      {"the rest from elsewhere", "printf '" + resumed + "2-8/9\\r\\n\\r\\n' >&3; printf rest", true, std::nullopt,
       {"0 \"new\""}, "whole"},
      // Older curl adds the reason.
      {"a part at the file's end",
       "echo 'curl: (22) The requested URL returned error: 416 Requested Range Not Satisfiable' >&2; exit 22", true,
       std::nullopt, {"0 \"new\""}, "whole"},
      {"a dropped line", "echo 'curl: (56) Recv failure: Connection reset by peer' >&2; exit 56", false,
       "curl: (56) Recv failure: Connection reset by peer", {}, ""},
      {"a busy site", "echo 'curl: (22) The requested URL returned error: 503' >&2; exit 22", false,
       "curl: (22) The requested URL returned error: 503", {}, ""},
  };
  const std::string tail = "http://a.example/m.tarnwick\nstdin /dev/null";
  const std::string fresh = WITH_HEAD + limits(100) + "--max-filesize\n100\n" + tail;
  const std::string resume = WITH_HEAD + limits(96) + "--max-filesize\n100\n-r\n4-\n-H\nIf-Range: \"old\"\n" + tail;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(calls_file());
    // A fresh download sends the site's new file.
    install("case \" $* \" in *' -r '*) " + c.answer + "; exit;; esac\n"
            "printf 'HTTP/1.1 200 OK\\r\\nETag: \"new\"\\r\\n\\r\\n' >&3; printf whole\n");
    CurlTransport curl;
    Received received;
    const auto downloaded =
        curl.download("http://a.example/m.tarnwick", Resume{4, "\"old\""}, 100, received.begin(), received.receive());
    ASSERT_EQ(downloaded.has_value(), !c.error) << (downloaded ? "" : downloaded.error());
    if (c.error) {
      EXPECT_EQ(downloaded.error(), *c.error);
    }
    EXPECT_THAT(received.answers, ElementsAreArray(c.answers));
    EXPECT_EQ(received.bytes, c.bytes);
    if (c.afresh) {
      EXPECT_THAT(calls(), ElementsAre(resume, fresh));
    } else {
      EXPECT_THAT(calls(), ElementsAre(resume));
    }
  }
}

TEST_F(FakeCurl, ADownloadPastItsLimitStopsCurlThere) {
  // Without end and without a length, as --max-filesize can't stop it.
  install(HEADERS + "yes 0123456789\n");
  CurlTransport curl;
  Received received;
  const auto downloaded =
      curl.download("http://a.example/m.tarnwick", std::nullopt, 1'000'000, received.begin(), received.receive());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), too_large_answer(1'000'000));
  EXPECT_LE(received.bytes.size(), 1'000'000u);  // never past the limit

  // curl's own word that the announced length is past the limit.
  install("echo 'curl: (63) Maximum file size exceeded' >&2\nexit 63\n");
  const auto announced = run_curl({}, 5);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), too_large_answer(5));
}

TEST_F(FakeCurl, OutputAndErrorAreReadTogether) {
  // Far more than a pipe holds on each stream, the error first: read one
  // after the other, curl would wait forever.
  install("head -c 3000000 /dev/zero | tr '\\0' e >&2\nhead -c 3000000 /dev/zero | tr '\\0' o\n"
          "[ \"$1\" = -q ] && [ \"${13}\" = fail ] && { printf '\\n  curl: (22) gone \\377\\n\\n' >&2; exit 22; }\nexit 0\n");
  const auto out = run_curl({"ok"}, 3'000'000);
  ASSERT_TRUE(out) << out.error().substr(0, 100);
  EXPECT_EQ(out->size(), 3'000'000u);
  EXPECT_EQ(std::count(out->begin(), out->end(), 'o'), 3'000'000);

  const auto failed = run_curl({"fail"}, 3'000'000);
  ASSERT_FALSE(failed);
  // Its standard error, trimmed, bad bytes replaced.
  EXPECT_EQ(failed.error().size(), 3'000'000u + std::string("\n  curl: (22) gone \xEF\xBF\xBD").size());
  EXPECT_TRUE(failed.error().ends_with("e\n  curl: (22) gone \xEF\xBF\xBD"));

  // One byte past the limit ends it.
  const auto past = run_curl({"ok"}, 2'999'999);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), too_large_answer(2'999'999));
}

TEST_F(FakeCurl, ACurlThatSaysNothingOrIsMissing) {
  install("exit 6\n");
  const auto silent = run_curl({}, 0);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "curl ended with exit code 6");

  setenv("PATH", (bin_ / "nowhere").c_str(), 1);
  const auto missing = run_curl({}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "curl could not be run: No such file or directory");
}

// --- The command ---------------------------------------------------------------------

TEST_F(SiteTest, TheCommandPrintsItsProgressAndItsExitSaysHowItWent) {
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  MapSite site(dir / "site");
  fs::create_directories(dir / "cwd");

  const Outcome fetched =
      run_program(TARNWICK_PROGRAM, {"--fetch-maps", site.url(), "--into", "first", "--into", "maps"}, dir / "cwd", QUIET);
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out,
            "Checking the maps...\n"
            "  Red Canyon: 2 MB to download, 0 MB already here\n"
            "\r    [..............................]    0 of 2 MB"
            "\r    [##############################]    2 of 2 MB\n"
            "Downloaded 2 MB.\n");
  EXPECT_EQ(read_file(dir / "cwd" / "maps" / "canyon.tarnwick"), canyon);
  EXPECT_FALSE(fs::exists(dir / "cwd" / "first"));
  EXPECT_EQ(fetched.err, "");

  const Outcome again = run_program(TARNWICK_PROGRAM, {"--fetch-maps", site.url(), "--into", "maps"}, dir / "cwd", QUIET);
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
      {{"--fetch-maps", "http://127.0.0.1:1"}, 1, "The maps could not be checked: http://127.0.0.1:1 did not answer.\n"},
      {{"--fetch-maps", site.url(), ""}, 2, "--fetch-maps expects the site the maps are on\nAn empty argument is no site.\n"},
      {{"--fetch-maps", "-K/etc/passwd", site.url()},
       2,
       "--fetch-maps expects the site the maps are on\n-K/etc/passwd is no site: a site's address never begins with "
       "'-', and the only option is --into.\n"},
      {{"--fetch-maps", site.url(), "--into", ""}, 2, "--into expects a folder\nAn empty argument names no folder.\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_program(TARNWICK_PROGRAM, c.args, dir / "cwd", QUIET);
    EXPECT_EQ(o.exit_code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(dir / "cwd" / "x"));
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
  ::testing::internal::CaptureStderr();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up && !loop->exiting()) {
    loop->pump(app, false);
    if (app.window && (titles.empty() || titles.back() != app.window->title())) titles.push_back(app.window->title());
    if (!titles.empty() && titles.back() == app::MAPS_FAILED_TITLE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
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
