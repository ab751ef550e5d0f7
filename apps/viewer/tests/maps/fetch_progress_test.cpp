// The download's progress while a file comes, as the console draws it and
// as the maps thread sends it to the loading screen: it follows the bytes
// as they come, whole and by pieces, from what a part already holds.
// Against the map site script on 127.0.0.1, sending slowly, with the real
// curl.

#include <algorithm>
#include <map>

#include "maps.h"
#include "site_check.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t MB = 1'000'000;

// A map's figures in the order they were told: from `first` to its total,
// never back, and at least one between while the file came.
void expect_followed(const std::vector<std::uint64_t>& done, std::uint64_t first, std::uint64_t total) {
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.front(), first);
  EXPECT_EQ(done.back(), total);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << ::testing::PrintToString(done);
  EXPECT_TRUE(std::any_of(done.begin(), done.end(), [&](std::uint64_t d) { return d > first && d < total; }))
      << ::testing::PrintToString(done);
}

// At 1 MB a second a map of 1 MB takes a second: the figures between its
// first and its last are told a few times a second.
TEST_F(SiteTest, TheProgressFollowsTheBytesAsTheyComeOnTheConsoleAndTheLoadingScreen) {
  const std::string canyon_file = scene_bytes(MB, 90), gully = map_bytes(MB, 91);
  publish("canyon 1 1 Canyon", "canyon", canyon_file, 0);
  publish("gully 1 1 Gully", "gully", gully, 250'000);
  MapSite site(dir / "site", {"--rate", "1000000"});
  fs::create_directories(dir / "cwd");

  // The console's bar of each map, whole and by pieces, moves on as the bytes come.
  const Outcome fetched = run_program(TARNWICK_PROGRAM, {"--fetch-maps", site.url(), "--into", folder.string()},
                                      dir / "cwd", NO_DISPLAY);
  EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_THAT(lines_of(first_and_last_bars(fetched.out)),
              ElementsAre("Checking the maps...", "  Canyon: 1 MB to download",
                          "\r    [..............................]    0 of 1 MB"
                          "\r    [##############################]    1 of 1 MB",
                          "  Gully: 1 MB to download, 0 MB already here",
                          "\r    [..............................]    0 of 1 MB"
                          "\r    [##############################]    1 of 1 MB",
                          "Downloaded 2 MB."));
  const auto bars = bars_of(fetched.out);
  ASSERT_EQ(bars.size(), 2u) << fetched.out;
  for (const std::vector<DrawnBar>& map : bars) {
    std::vector<std::uint64_t> cells;
    for (const DrawnBar& bar : map) {
      cells.push_back(bar.cells);
      EXPECT_LE(bar.done_mb, bar.total_mb);
    }
    expect_followed(cells, 0, 30);
  }

  // The maps thread's messages too, a part carried on starting at what it
  // holds: 400 kB of Canyon's file, and the first of Gully's four pieces.
  fs::remove_all(folder);
  write_file(folder / "canyon.tarnwick.part", canyon_file.substr(0, 400'000));
  write_file(folder / "canyon.tarnwick.part.version", "1 whole\n" + site_etag(canyon_file) + "\n");
  write_file(folder / "gully.tarnwick.part", gully.substr(0, 250'000) + std::string(750'000, '\0'));
  auto channel = maps::maps_channel();
  tarnwick::CapturedStderr captured;
  CurlTransport curl;
  maps::maps_thread_main(curl, {site.url()}, folder, channel.sender);
  const std::string log = captured.end();
  std::map<std::string, std::vector<std::uint64_t>> done;
  std::vector<MapsProgress> messages = channel.receiver.drain();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), MapsProgress{MapsProgress::Finished{true}}) << log;
  for (const MapsProgress& m : messages) {
    if (const auto* p = std::get_if<MapsProgress::Progress>(&m.value)) {
      EXPECT_EQ(p->total, p->title == "Canyon" ? MB : 750'000) << p->title;
      done[p->title].push_back(p->done);
    }
  }
  {
    SCOPED_TRACE("Canyon, carried on");
    expect_followed(done["Canyon"], 400'000, MB);
  }
  {
    SCOPED_TRACE("Gully, its missing pieces");
    expect_followed(done["Gully"], 0, 750'000);
  }
  EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(canyon_file));
  EXPECT_EQ(digest(read_file(folder / "gully.tarnwick")), digest(gully));
  EXPECT_THAT(site.take_requests(), ::testing::IsSupersetOf({"/scenes/canyon.tarnwick bytes=400000-",
                                                             "/scenes/gully.tarnwick bytes=250000-999999"}));
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
