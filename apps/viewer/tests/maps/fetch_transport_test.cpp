// The transport's side of the map download: no user's curl settings.
// Against the map site script on 127.0.0.1 (map_site.h) with the real curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fetch.h"
#include "map_site.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Against the map site --------------------------------------------------------------

class TransportSite : public ::testing::Test {
 protected:
  void publish(const std::string& line, const std::string& name, const std::string& bytes, std::size_t piece) {
    publish_map(dir / "site", line, name, bytes, piece);
  }
  fs::path served(const std::string& name) const { return dir / "site" / "scenes" / name; }
  // The names in the folder, in order.
  std::vector<std::string> in_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  fs::path folder = dir / "game" / "assets";
};

// Where a first answer stops: after few bytes, so that curl's average speed
// drops at once and the stall ends it within its second.
constexpr std::size_t CUT = 700;
const std::string LIST = "/scenes/maps.txt -";

TEST_F(TransportSite, NoCurlSettingsOfTheUsersChangeATransfer) {
  const std::string alpha = scene_bytes(1'400'000, 52);
  // Each would break a transfer: a stalled answer tried again into the same
  // output, and words written after every answer.
  const std::string curlrc = "retry = 2\nretry-delay = 0\nwrite-out = \"junk\"\n";
  const struct {
    std::string what;
    std::vector<std::string> where;  // the variables that lead curl to the settings' folder
  } cases[] = {
      {"in the home folder", {"HOME"}},
      {"where CURL_HOME says", {"CURL_HOME"}},
      {"where XDG_CONFIG_HOME says", {"XDG_CONFIG_HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    fs::remove_all(dir / "settings");
    publish("a 2 2 Alpha", "a", alpha, 0);
    // Under both names that curl versions look for beside XDG_CONFIG_HOME.
    write_file(dir / "settings" / ".curlrc", curlrc);
    write_file(dir / "settings" / "curlrc", curlrc);
    ChildFetch how{1, 0, {}};
    for (const std::string& name : c.where) how.environment.emplace_back(name, (dir / "settings").string());
    {
      MapSite stalling(dir / "site", {"--stall-after", std::to_string(CUT), "--stall-once", "a.tarnwick"});
      const Outcome o = fetch_in_child(stalling.url(), folder, how);
      EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
      EXPECT_THAT(lines_of(o.out), Contains(HasSubstr("  Alpha could not be fetched: curl: (28) Operation too slow")));
      EXPECT_FALSE(fs::exists(folder / "a.tarnwick"));
      EXPECT_EQ(digest(read_file(folder / "a.tarnwick.part")), digest(alpha.substr(0, CUT)));
      // Asked once, not again behind the program's back.
      EXPECT_THAT(stalling.take_requests(), ElementsAre(LIST, "/scenes/a.tarnwick.chunks -", "/scenes/a.tarnwick -"));
    }
    MapSite site(dir / "site");
    const Outcome o = fetch_in_child(site.url(), folder, how);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(digest(read_file(folder / "a.tarnwick")), digest(alpha));
    EXPECT_EQ(read_file(folder / "a.version"), "2\n");
  }
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch
