#include <gtest/gtest.h>

#include "shell.h"

namespace tarnwick::viewer::menus::shell {
namespace {

MapEntry entry(std::string name, std::string scene, std::string title, std::string about = "",
               std::string kind = "", std::string length = "") {
  return MapEntry{std::move(name), std::move(scene), std::move(title), std::move(about), std::move(kind),
                  std::move(length)};
}

TEST(GameFile, ReadsMapsAndHub) {
  struct Case {
    std::string text;
    GameFile expected;
  };
  const Case cases[] = {
      {"map ridge scenes/ridge.tarnwick Red Ridge\nkind ridge desert\nhub ridge\n",
       {"ridge", {entry("ridge", "scenes/ridge.tarnwick", "Red Ridge", "", "desert")}}},
      // no title: the name is the title
      {"map ridge scenes/ridge.tarnwick\nhub ridge", {"ridge", {entry("ridge", "scenes/ridge.tarnwick", "ridge")}}},
      // two spaces after the name: an empty scene, the rest is the title
      {"map ridge  scenes/ridge.tarnwick Red Ridge\nhub ridge\n",
       {"ridge", {entry("ridge", "", "scenes/ridge.tarnwick Red Ridge")}}},
      // about alone empties the field; a later line replaces; comments, blank
      // lines, carriage returns and Unicode white space
      {"# the game\r\n\r\nmap a s/a.t   A  Title  # trailing\r\nabout a first\r\nabout a\r\nlength a 12 km\r\n"
       "kind\u3000a\u00a0rough\u2003\r\n  hub   a  \r\n",
       {"a", {entry("a", "s/a.t", "A  Title", "", "rough", "12 km")}}},
      // repeated names: the first takes the description; a later hub replaces
      {"map a s1 One\nmap a s2 Two\nabout a text\nmap b s3\nhub b\nhub a\n",
       {"a", {entry("a", "s1", "One", "text"), entry("a", "s2", "Two"), entry("b", "s3", "b")}}},
  };
  for (const Case& c : cases) {
    const auto got = parse_game_file(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(GameFile, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"map ridge\nhub ridge\n", "line 1: expected `map NAME SCENE TITLE`"},
      {"hub ridge\nkind ridge desert\nmap ridge s t\n", "line 2: there is no map `ridge` yet"},
      {"map ridge s t\n\n# x\ntitle Red Ridge\n", "line 4: `title` is not something a game has"},
      {"map ridge s t\nMap other s t\n", "line 2: `Map` is not something a game has"},
      {"map ridge s t\nabout\n", "line 2: there is no map `` yet"},
      // the hub check comes after every line
      {"map ridge s t\nhub other\n", "the hub, `other`, is not one of the maps"},
      {"map ridge s t\n", "the hub, ``, is not one of the maps"},
      {"", "the hub, ``, is not one of the maps"},
      {"map ridge s t\nhub ridge two\n", "the hub, `ridge two`, is not one of the maps"},
  };
  for (const Case& c : cases) {
    const auto got = parse_game_file(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

TEST(PlacesFile, ReadsPlaceLinesOfPlacesFilesOnly) {
  const std::vector<NamedFile> files = {
      {"ridge.places",
       "place buyer 10 0 -4\n"                 // five words: skipped
       "place buyer 10 0 -4 6 # the shop\n"    // the comment is cut first
       "place shed 1 2 3 x\n"                  // a number that does not read
       "Place shed 1 2 3 4\n"                  // not the keyword
       "place  shed\t1.5 2e1 -3 4.25\r\n"      // any white space, a carriage return
       "place gully 1 2 3 4 5\n"},             // seven words
      {"ridge.track", "place other 1 2 3 4\n"},  // not a places file
      {"trial.places", "place ridge 7 8 9 10"},
  };
  const std::vector<Place> expected = {
      {"buyer", 10.0f, 0.0f, -4.0f, 6.0f},
      {"shed", 1.5f, 20.0f, -3.0f, 4.25f},
      {"ridge", 7.0f, 8.0f, 9.0f, 10.0f},
  };
  EXPECT_EQ(parse_places_file(files), expected);
  EXPECT_TRUE(parse_places_file({}).empty());
}

TEST(ChartLine, ExactlyThreeWords) {
  EXPECT_EQ(read_chart_line("chart ridge-map 850"), (Chart{"ridge-map", 850.0f}));
  EXPECT_EQ(read_chart_line("  chart\tm#1 -2.5  "), (Chart{"m#1", -2.5f}));
  for (const char* line : {"chart ridge-map x", "chart ridge-map", "chart a 1 # note", "Chart a 1", "", "chart a nan"}) {
    EXPECT_FALSE(read_chart_line(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace tarnwick::viewer::menus::shell
