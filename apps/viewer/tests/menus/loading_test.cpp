/*
 * Pins the exact JSON text built for a map, for the list of places and for the loading screen.
 * Whole strings are compared, with keys in alphabetical order, so a renamed, added or reordered
 * key fails here. Each test makes its shell or map list from the same three entries in its own
 * temporary directory, then changes shell fields or writes scene files and looks at the text
 * again.
 */
#include "loading.h"

#include <gtest/gtest.h>

#include <cmath>

#include "child.h"

namespace tarnwick::viewer::menus::shell {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// The paths point into the directory but no file is created, so a map counts as not built until a
// test writes its scene. The quotes in the ridge's text exercise escaping, and the gully's empty
// strings must stay empty strings, not null.
std::vector<MapEntry> maps_in(const TempDir& dir) {
  return {MapEntry{"hub", (dir / "hub.tarnwick").string(), "The Hub", "Home", "hub", "2 km"},
          MapEntry{"ridge", (dir / "ridge.tarnwick").string(), "Red Ridge", "Steep \"red\" rock", "climb", "4 km"},
          MapEntry{"gully", (dir / "gully.tarnwick").string(), "Gully", "", "", ""}};
}

TEST(MapJson, TheMapObject) {
  TempDir dir;
  write_file(dir / "ridge.tarnwick", "scene");
  Shell shell(maps_in(dir), "hub", "");
  shell.best_laps["ridge"] = 83.25;
  EXPECT_EQ(map_json(shell, shell.maps[1]),
            R"({"about":"Steep \"red\" rock","best":83.25,"built":true,"kind":"climb","length":"4 km",)"
            R"("name":"ridge","timed":true,"title":"Red Ridge"})");
  EXPECT_EQ(map_json(shell, shell.maps[2]),
            R"({"about":"","best":null,"built":false,"kind":"","length":"","name":"gully","timed":false,)"
            R"("title":"Gully"})");
}

TEST(MapJson, TimedOnlyWithALengthAndNotTheHub) {
  TempDir dir;
  Shell shell(maps_in(dir), "hub", "");
  // Map 0 has a length, so it is untimed only while it is the hub: with "ridge" as hub it turns
  // timed. Map 2 has no length and stays untimed though it is not the hub.
  const struct {
    std::size_t map;
    std::string hub;
    bool timed;
  } cases[] = {{0, "hub", false}, {1, "hub", true}, {2, "hub", false}, {0, "ridge", true}, {1, "ridge", false}};
  for (const auto& c : cases) {
    shell.hub = c.hub;
    const std::string text = map_json(shell, shell.maps[c.map]);
    EXPECT_NE(text.find(c.timed ? R"("timed":true)" : R"("timed":false)"), std::string::npos) << c.map << " " << c.hub;
  }
}

TEST(MapJson, BuiltOnceTheSceneFileArrivesAndBestOnlyUnderTheExactName) {
  TempDir dir;
  Shell shell(maps_in(dir), "hub", "");
  // Near misses in case and trailing space must leave best null.
  shell.best_laps["Gully"] = 70.5;
  shell.best_laps["gully "] = 71.5;
  EXPECT_NE(map_json(shell, shell.maps[2]).find(R"("best":null,"built":false)"), std::string::npos);
  write_file(dir / "gully.tarnwick", "scene");
  // JSON has no NaN, so this lap is written as null, while built turns true on the same shell: the
  // file is looked for at each call.
  shell.best_laps["gully"] = std::nan("");
  EXPECT_NE(map_json(shell, shell.maps[2]).find(R"("best":null,"built":true)"), std::string::npos);
  shell.best_laps["gully"] = 61.0;
  EXPECT_NE(map_json(shell, shell.maps[2]).find(R"("best":61.0,"built":true)"), std::string::npos);
}

TEST(PlacesJson, TitlesAndKinds) {
  TempDir dir;
  std::vector<MapEntry> maps = maps_in(dir);
  // The last name matches no map and serves as its own title. 0.1f must print as 0.1, not as the
  // longer digits of its double.
  const std::vector<Place> places = {{"ridge", 10.5f, 2, -3.25f, 8}, {"buyer", 1, 0, 2, 5}, {"shed", -4, 0, 0.1f, 5},
                                     {"nowhere", 0, 0, 0, 1}};
  EXPECT_EQ(places_json(places, maps),
            R"([{"kind":"trailhead","title":"Red Ridge","x":10.5,"z":-3.25},)"
            R"({"kind":"buyer","title":"Gold Buyer","x":1.0,"z":2.0},)"
            R"({"kind":"shed","title":"The Shed","x":-4.0,"z":0.1},)"
            R"({"kind":"trailhead","title":"nowhere","x":0.0,"z":0.0}])");
  // A map named like the buyer wins; a position that is not finite is null.
  maps.push_back(MapEntry{"buyer", "b.tarnwick", "Buyer's Creek", "", "", ""});
  const std::vector<Place> buyer = {{"buyer", INFINITY, 0, 2, 5}};
  EXPECT_EQ(places_json(buyer, maps), R"([{"kind":"trailhead","title":"Buyer's Creek","x":null,"z":2.0}])");
  EXPECT_EQ(places_json({}, maps), "[]");
}

TEST(LoadingStateJson, TheLoadingDocumentChangesNothing) {
  TempDir dir;
  Shell shell(maps_in(dir), "hub", "");
  // Values unlike the expected text show that the document ignores them; the checks after the call
  // show it leaves them in place.
  shell.nav.push_back("down");
  shell.pad = true;
  shell.stream_timer = 0.5f;
  shell.last_screen = 1;
  EXPECT_EQ(loading_state_json(shell),
            R"({"hub":true,"map":{"about":"Home","best":null,"built":false,"kind":"hub","length":"2 km",)"
            R"("name":"hub","timed":false,"title":"The Hub"},"mode":"roam","nav":[],"pad":false,"screen":"loading"})");
  EXPECT_EQ(shell.nav.size(), 1u);
  EXPECT_TRUE(shell.pad);
  EXPECT_EQ(shell.stream_timer, 0.5f);
  EXPECT_EQ(shell.last_screen, 1);

  // A current map without an entry gives a null map.
  shell.current_map = "elsewhere";
  shell.laps = true;
  EXPECT_EQ(loading_state_json(shell), R"({"hub":false,"map":null,"mode":"laps","nav":[],"pad":false,"screen":"loading"})");
}

}  // namespace
}  // namespace tarnwick::viewer::menus::shell
