#include <gtest/gtest.h>

#include "child.h"
#include "desktop.h"

namespace tarnwick::viewer::start {
namespace {

using namespace testing_support;
using Words = std::vector<std::string>;

GameTxt game(std::string title, Words run, Words maps, std::optional<std::string> log) {
  GameTxt g;
  g.title = std::move(title);
  g.run = std::move(run);
  g.maps = std::move(maps);
  if (log) g.log = std::filesystem::path(*log);
  return g;
}

TEST(GameTxt, Lines) {
  struct Case {
    std::string text;
    GameTxt expected;
  };
  const Case cases[] = {
      {"", game("", {}, {}, {})},
      {"# only comments\n\n   \n\t\n# and blanks\n", game("", {}, {}, {})},
      // run words append in order, line after line
      {"run --play\nrun --fly --size 800x600\n", game("", {"--play", "--fly", "--size", "800x600"}, {}, {})},
      // a tab works like a space, inside and between words
      {"run\t--play\t\t--fly\n", game("", {"--play", "--fly"}, {}, {})},
      // keywords are case-sensitive and end at white space
      {"Run --play\nRUN --fly\nrun--play\nTitle X\n", game("", {}, {}, {})},
      {"maps a b\nmaps c\n", game("", {}, {"a", "b", "c"}, {})},
      // a later log with a path replaces, one without a path changes nothing
      {"log first.log\nlog logs/game.log\nlog\nlog    \n", game("", {}, {}, "logs/game.log")},
      {"log  spaced name.log  \n", game("", {}, {}, "spaced name.log")},
      // a later title replaces, even with nothing
      {"title Quarry Run\ntitle\n", game("", {}, {}, {})},
      {"title Quarry Run\ntitle   \ntitle Again\n", game("Again", {}, {}, {})},
      {"title    Two   Inner   Spaces   \n", game("Two   Inner   Spaces", {}, {}, {})},
      // Windows line ends read like bare line feeds
      {"run --play\r\nmaps https://a.example\r\ntitle T\r\nlog x.log\r\n",
       game("T", {"--play"}, {"https://a.example"}, "x.log")},
      // and so does a byte-order mark first, as Notepad writes; a second is
      // a letter of the first word
      {"\xEF\xBB\xBFtitle T\r\nrun --play\r\n", game("T", {"--play"}, {}, {})},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtitle T\nrun --play\n", game("", {"--play"}, {}, {})},
      // no comment syntax inside a line
      {"run a # b\n", game("", {"a", "#", "b"}, {}, {})},
      // leading white space, and a last line without a line end
      {"   \t run x\ntitle End", game("End", {"x"}, {}, {})},
      // Unicode white space: ideographic space after the keyword, no-break
      // and en spaces inside, em space at the end
      {"title\u3000Wide\u00a0Title\u2003\n", game("Wide\u00a0Title", {}, {}, {})},
      {"run\u00a0a\u2002b\u205fc\n", game("", {"a", "b", "c"}, {}, {})},
      {"maps\x0bq\x0cr\n", game("", {}, {"q", "r"}, {})},
      // non-space letters stay words
      {"run --name=Åsa ☃\n", game("", {"--name=Åsa", "☃"}, {}, {})},
  };
  for (const Case& c : cases) {
    GameTxt got = parse_game_txt(c.text);
    EXPECT_EQ(got.title, c.expected.title) << c.text;
    EXPECT_EQ(got.run, c.expected.run) << c.text;
    EXPECT_EQ(got.maps, c.expected.maps) << c.text;
    EXPECT_EQ(got.log, c.expected.log) << c.text;
  }
}

// In a child: find game.txt in `folder` and say what happened on standard
// output: found or not, the working folder and the title.
Outcome find_in_child(const std::filesystem::path& folder) {
  return in_child([&] {
    auto found = find_game_txt(folder);
    auto title = common::game_title();
    std::printf("%s|%s|%s", found ? "found" : "none", std::filesystem::current_path().c_str(),
                title ? ("title=" + *title).c_str() : "no title");
    return 0;
  });
}

TEST(FindGameTxt, ChangesFolderAndFillsTitle) {
  TempDir dir;
  write_file(dir / "game" / "game.txt", "# comments only\r\n\r\n");
  Outcome o = find_in_child(dir / "game");
  EXPECT_EQ(o.out, "found|" + (dir / "game").string() + "|title=");

  write_file(dir / "game" / "game.txt", "title Quarry Run\n");
  o = find_in_child(dir / "game");
  EXPECT_EQ(o.out, "found|" + (dir / "game").string() + "|title=Quarry Run");
}

TEST(FindGameTxt, UnusableFileIsAsIfMissing) {
  TempDir dir;
  std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"missing", [](const auto&) {}},
      {"not UTF-8", [](const auto& f) { write_file(f / "game.txt", "title Caf\xe9\nrun --play\n"); }},
      {"overlong UTF-8", [](const auto& f) { write_file(f / "game.txt", "title \xc0\xaf\n"); }},
      {"a folder", [](const auto& f) { std::filesystem::create_directories(f / "game.txt"); }},
  };
  for (const Case& c : cases) {
    std::filesystem::path folder = dir / c.name;
    std::filesystem::create_directories(folder);
    c.make(folder);
    EXPECT_EQ(find_in_child(folder).out, "none|" + here + "|no title") << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::viewer::start
