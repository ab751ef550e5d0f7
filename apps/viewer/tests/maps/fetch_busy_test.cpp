// A map by pieces whose list can't be had, against the local map site
// through curl: a busy site (503) or a list gone or broken never sends the
// map down the whole-file road that would empty a part of checked pieces,
// nor fetches whole what pieces on disk would mostly give.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "fetch.h"
#include "map_site.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The pieces of this file's maps, a mebibyte each.
constexpr std::size_t BIG_PIECE = 1 << 20;

class BusySite : public ::testing::Test {
 protected:
  bool run(const MapSite& site) {
    reporter.told.clear();
    CurlTransport curl;
    curl.retry_seconds = 0;
    return fetch_maps(curl, {site.url()}, folder, reporter);
  }
  // A download of the map cut after its first three pieces and half the
  // fourth, which keeps the three; gives the part file as it was left.
  std::string interrupted() {
    publish_map(dir / "site", "big 1 7 Big", "big", big, BIG_PIECE);
    MapSite site(dir / "site", {"--short", std::to_string(2 * BIG_PIECE + BIG_PIECE / 2)});
    EXPECT_FALSE(run(site));
    const std::string part = read_file(part_file);
    EXPECT_EQ(part.size(), big.size());
    EXPECT_EQ(part.substr(0, 3 * BIG_PIECE), big.substr(0, 3 * BIG_PIECE));
    return part;
  }
  // The ranges asked of the map's file.
  static std::vector<std::string> ranges(const std::vector<std::string>& requests) {
    std::vector<std::string> out;
    for (const std::string& r : requests) {
      if (r.starts_with("/scenes/big.tarnwick ")) out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  fs::path folder = dir / "game" / "assets";
  fs::path part_file = folder / "big.tarnwick.part";
  fs::path chunks = dir / "site" / "scenes" / "big.tarnwick.chunks";
  RecordingReporter reporter;
  // Six pieces of 1 MiB, a scene file whichever of its pieces after the first change.
  std::string big = map_bytes(6 * BIG_PIECE, 51);
};

TEST_F(BusySite, CheckedPiecesAreKeptWhenTheListCantBeHad) {
  const std::string kept = ", kept for when the site lists its pieces again: to fetch the map whole instead, remove "
                           "that file";
  const struct {
    std::string what;
    std::vector<std::string> flags;    // the site's at the next start
    std::optional<std::string> list;   // the site's list then, none when it is gone
    std::optional<std::string> said;   // why the map could not be fetched, none when it comes
  } cases[] = {
      {"busy for good",
       {"--busy", "big.tarnwick.chunks", "--busy", "big.tarnwick"},
       piece_list(big, BIG_PIECE),
       "its list of pieces did not come: curl: (22) The requested URL returned error: 503; nothing here was changed, "
       "and the next start carries on"},
      {"its list gone",
       {},
       std::nullopt,
       "its list of pieces did not come: curl: (22) The requested URL returned error: 404; " + part_file.string() +
           " holds pieces already checked" + kept},
      {"its list broken",
       {},
       "0 1 x\n2 2 y\n",
       "its list of pieces breaks the list's rules; " + part_file.string() + " holds pieces already checked" + kept},
      {"busy for two answers, which curl's retries outlast", {"--busy", "big.tarnwick.chunks=2"}, piece_list(big, BIG_PIECE),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(folder);
    const std::string part = interrupted();
    const std::string mark = read_file(folder / "big.tarnwick.part.version");
    if (c.list) {
      write_file(chunks, *c.list);
    } else {
      fs::remove(chunks);
    }
    {
      MapSite site(dir / "site", c.flags);
      const bool fetched = run(site);
      const std::vector<std::string> requests = site.take_requests();
      if (!c.said) {
        EXPECT_TRUE(fetched);
        EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Big: 3 MB to download, 3 MB already here",
                                                  "Downloaded 3 MB."));
        EXPECT_THAT(ranges(requests), ElementsAre("/scenes/big.tarnwick bytes=3145728-6291455"));
        EXPECT_EQ(read_file(folder / "big.tarnwick"), big);
        continue;
      }
      EXPECT_FALSE(fetched);
      EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Big could not be fetched: " + *c.said));
      // The map's file was not asked for, and the part is as it was.
      EXPECT_THAT(ranges(requests), ElementsAre());
      EXPECT_THAT(requests, Not(Contains("/scenes/big.tarnwick -")));
      EXPECT_EQ(read_file(part_file), part);
      EXPECT_EQ(read_file(folder / "big.tarnwick.part.version"), mark);
      EXPECT_FALSE(fs::exists(folder / "big.tarnwick"));
    }
    // Once the site is itself again, only the missing pieces come.
    write_file(chunks, piece_list(big, BIG_PIECE));
    MapSite site(dir / "site");
    EXPECT_TRUE(run(site));
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Big: 3 MB to download, 3 MB already here",
                                              "Downloaded 3 MB."));
    EXPECT_THAT(ranges(site.take_requests()), ElementsAre("/scenes/big.tarnwick bytes=3145728-6291455"));
    EXPECT_EQ(read_file(folder / "big.tarnwick"), big);
  }
}

// A site that has dropped its list for good: once the part is removed, as
// the failure says, the whole file comes.
TEST_F(BusySite, ASiteThatDroppedItsListGivesTheWholeFileOnceThePartIsRemoved) {
  interrupted();
  fs::remove(chunks);
  MapSite site(dir / "site");
  EXPECT_FALSE(run(site));
  fs::remove(part_file);
  EXPECT_TRUE(run(site));
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  Big: 7 MB to download", "Downloaded 6 MB."));
  EXPECT_EQ(read_file(folder / "big.tarnwick"), big);
  EXPECT_EQ(read_file(folder / "big.version"), "1\n");
  EXPECT_FALSE(fs::exists(folder / "big.tarnwick.chunks"));
}

// A new version while the site is busy: the pieces of the old one on disk
// would give most of it, so the map is not fetched whole meanwhile.
TEST_F(BusySite, ABusyListNeverSendsAMapWhole) {
  publish_map(dir / "site", "big 1 7 Big", "big", big, BIG_PIECE);
  {
    MapSite site(dir / "site");
    ASSERT_TRUE(run(site));
  }
  std::string next = big;
  next.replace(4 * BIG_PIECE, BIG_PIECE, seeded_bytes(BIG_PIECE, 52));
  write_file(dir / "site" / "scenes" / "maps.txt", "");
  publish_map(dir / "site", "big 2 7 Big", "big", next, BIG_PIECE);

  {
    MapSite site(dir / "site", {"--busy", "big.tarnwick.chunks"});
    EXPECT_FALSE(run(site));
    EXPECT_THAT(reporter.lines(),
                ElementsAre("Checking the maps...",
                            "  Big could not be fetched: its list of pieces did not come: curl: (22) The requested URL "
                            "returned error: 503; nothing here was changed, and the next start carries on"));
    EXPECT_THAT(ranges(site.take_requests()), ElementsAre());
    EXPECT_EQ(read_file(folder / "big.tarnwick"), big);
    EXPECT_EQ(read_file(folder / "big.version"), "1\n");
    EXPECT_FALSE(fs::exists(part_file));
  }
  MapSite site(dir / "site");
  EXPECT_TRUE(run(site));
  EXPECT_THAT(ranges(site.take_requests()), ElementsAre("/scenes/big.tarnwick bytes=4194304-5242879"));
  EXPECT_EQ(read_file(folder / "big.tarnwick"), next);
  EXPECT_EQ(read_file(folder / "big.version"), "2\n");
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
