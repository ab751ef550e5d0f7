#include "tarnwick/game/folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <fmt/format.h>

using namespace tarnwick::game;

namespace {

TEST(GameFolder, NamesMustStayInside) {
  struct Case {
    const char* name;
    const char* inside;  // null: refused
  };
  const Case cases[] = {
      {"scene.game", "scene.game"},
      {"actors/truck.txt", "actors/truck.txt"},
      {"actors\\..\\track.txt", "track.txt"},
      {"./a//b.txt", "a/b.txt"},
      {"../secret", nullptr},
      {"a/../../secret", nullptr},
      {"..", nullptr},
      {"/etc/passwd", nullptr},
      {"\\etc\\passwd", nullptr},
      {"C:\\x.txt", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
  };
  for (const auto& c : cases) {
    auto inside = folder::name_inside(c.name);
    if (c.inside) {
      ASSERT_TRUE(inside) << c.name << ": " << inside.error();
      EXPECT_EQ(*inside, c.inside);
    } else {
      ASSERT_FALSE(inside) << c.name << " gave " << *inside;
      EXPECT_EQ(inside.error(), fmt::format("`{}` is not inside the folder", c.name));
    }
  }
}

TEST(GameFolder, ReadsOnlyInsideTheFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("tarnwick-game-folder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "play" / "actors");
  std::ofstream(root / "outside.txt") << "secret";
  std::ofstream(root / "play" / "actors" / "truck.txt") << "name truck\n";
  const auto play = root / "play";

  auto truck = folder::read_text(play, "actors/truck.txt");
  ASSERT_TRUE(truck) << truck.error();
  EXPECT_EQ(*truck, "name truck\n");
  auto escape = folder::read_text(play, "../outside.txt");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "`../outside.txt` is not inside the folder");
  auto absolute = folder::read_text(play, (root / "outside.txt").string());
  ASSERT_FALSE(absolute);
  EXPECT_NE(absolute.error().find("is not inside the folder"), std::string::npos);
  auto missing = folder::read_text(play, "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`none.txt` can't be read: No such file or directory");
  auto directory = folder::read_text(play, "actors");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "`actors` can't be read: not a regular file");
  std::filesystem::remove_all(root);
}

}  // namespace
