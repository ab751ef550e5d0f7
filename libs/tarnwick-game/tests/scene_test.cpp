/*
 * Pins the text format of gameplay files in both directions. Whole files go through
 * parse_gameplay_file, whose errors carry a line number, while single actor lines go through
 * actor_line to parse_actor_line, whose errors are plain strings. Messages are compared word for
 * word, so rewording one in the parser means changing its case here. What write_line puts out is
 * fed back through the same actor_line path, which ties the writer to the reader.
 */
#include "tarnwick/game/scene.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarnwick::game;
using namespace tarnwick::game::scene;

namespace {

// Drops the keyword before parsing, as parse_actor_line takes the words after `actor`. The line
// must hold at least one word: the EXPECT checks record a failure but do not stop the function,
// and words[0] is read next.
tarnwick::Expected<ActorPlacement, std::string> actor_line(std::string_view line) {
  const auto words = tarnwick::text::split_words(line);
  EXPECT_FALSE(words.empty());
  EXPECT_EQ(words[0], "actor");
  return parse_actor_line(std::span(words).subspan(1));
}

TEST(GameplayFile, ReadsEveryLine) {
  // Mixes CRLF and LF endings, a comment after a value and a blank line, none of which may end up
  // in the values read.
  const char* text =
      "# the scene\r\n"
      "surfaces ground.txt\r\n"
      "track loop.txt   # the circuit\n"
      "input keys.txt\n"
      "\n"
      "blocker 0 1 2 2 1 1 45\n"
      "actor truck.txt 1.5 0 -2 90 speed=3 colour=red instances=4+3 shared\n"
      "actor walker.txt 0 0 0 0\n";
  auto file = parse_gameplay_file(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->surfaces, "ground.txt");
  EXPECT_EQ(file->track, "loop.txt");
  EXPECT_EQ(file->input, "keys.txt");
  ASSERT_EQ(file->blockers.size(), 1u);
  EXPECT_EQ(file->blockers[0], (Blocker{0, 1, 2, 2, 1, 1, 45}));
  ASSERT_EQ(file->actors.size(), 2u);
  const ActorPlacement& truck = file->actors[0];
  EXPECT_EQ(truck.file, "truck.txt");
  EXPECT_EQ(truck.x, 1.5f);
  EXPECT_EQ(truck.z, -2.0f);
  EXPECT_EQ(truck.yaw, 90.0f);
  // Properties keep the order they were written in, and `instances=` and `shared` are taken out of
  // them into fields of their own.
  EXPECT_EQ(truck.properties, (std::vector<std::pair<std::string, std::string>>{{"speed", "3"}, {"colour", "red"}}));
  // The file gives FIRST+COUNT, but the pair holds the first instance and the one past the last:
  // 4+3 becomes {4, 7}.
  EXPECT_EQ(truck.instances, (std::pair<std::uint32_t, std::uint32_t>{4, 7}));
  EXPECT_TRUE(truck.shared);
  EXPECT_FALSE(file->actors[1].shared);
  EXPECT_FALSE(file->actors[1].instances);

  // No line is required, so an empty text is a valid file equal to a default one.
  auto empty = parse_gameplay_file("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GameplayFile{});
}

TEST(GameplayFile, BadLinesReportTheirLine) {
  struct Case {
    const char* text;
    FileError error;
  };
  // Lines count from 1, with comments and blank lines included. Some cases fix the order of the
  // checks: six numbers after `blocker` give the form message although a size is -1, and a zero
  // size is reported ahead of the unreadable `abc`. A second `input` with too many words gets the
  // form message, not the one for a repeat. 4294967295+1 fails because its end, 4294967296, does
  // not fit in 32 bits.
  const Case cases[] = {
      {"track a.txt b.txt", {1, "expected `track FILE`"}},
      {"track a.txt\n# x\ntrack b.txt", {3, "`track` is given twice"}},
      {"surfaces\n", {1, "expected `surfaces FILE`"}},
      {"input a\ninput a b", {2, "expected `input FILE`"}},
      {"input a\n\ninput b", {3, "`input` is given twice"}},
      {"\n\nactors t.txt 0 0 0 0", {3, "unknown line `actors`"}},
      {"Track a.txt", {1, "unknown line `Track`"}},
      {"blocker 0 0 0 2 0 1 0", {1, "a blocker's size must be above 0, not [2, 0, 1]"}},
      {"blocker 0 0 0 2 -1 1", {1, "expected `blocker X Y Z SX SY SZ YAW`"}},
      {"blocker abc 0 0 2 1 1 0", {1, "`abc` is not a number"}},
      {"blocker abc 0 0 2 0 1 0", {1, "a blocker's size must be above 0, not [2, 0, 1]"}},
      {"blocker 0 0 0 2 1e7 1 0", {1, "`1e7` is too big: the most is 1000000"}},
      {"blocker 0 0 0 1 1 1 inf", {1, "`inf` is not a number"}},
      {"actor truck.txt 1 2 3", {1, "expected `actor FILE X Y Z YAW [NAME=VALUE...]`"}},
      {"actor truck.txt 1 2 3 90 colour=red colour=blue", {1, "`colour` is set twice"}},
      {"actor truck.txt 1 2 3 90 colour=", {1, "`colour=` should be NAME=VALUE"}},
      {"actor truck.txt 1 2 3 90 2x=1", {1, "`2x=1` should be NAME=VALUE"}},
      {"actor truck.txt 1 2 3 90 =1", {1, "`=1` should be NAME=VALUE"}},
      {"actor truck.txt 1 2 3 90 fast", {1, "`fast` should be NAME=VALUE"}},
      {"actor t.txt 0 0 0 0 instances=4", {1, "`instances=4` should be instances=FIRST+COUNT"}},
      {"actor t.txt 0 0 0 0 instances=-1+2", {1, "`instances=-1+2` should be instances=FIRST+COUNT"}},
      {"actor t.txt 0 0 0 0 instances=4294967295+1",
       {1, "`instances=4294967295+1` should be instances=FIRST+COUNT"}},
      {"actor t.txt 0 0 0 0 instances=+4+1", {1, "`instances=+4+1` should be instances=FIRST+COUNT"}},
      {"actor t.txt 0 0 0 0 instances=4+", {1, "`instances=4+` should be instances=FIRST+COUNT"}},
      {"actor t.txt 1000001 0 0 0", {1, "`1000001` is too big: the most is 1000000"}},
      {"actor t.txt 0 0 0 x", {1, "`x` is not a number"}},
  };
  for (const auto& c : cases) {
    auto file = parse_gameplay_file(c.text);
    // A text that parses ends the test here, as there is then no error to compare.
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error(), c.error) << c.text;
  }
}

TEST(GameplayFile, ActorLineDetails) {
  // Repeating the bare word is harmless, unlike setting a property twice, which is an error.
  auto twice = actor_line("actor t.txt 0 0 0 0 shared shared");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->shared);
  EXPECT_TRUE(twice->properties.empty());

  // Only the bare word sets the flag; with a value, `shared` is an ordinary property.
  auto named_shared = actor_line("actor t.txt 0 0 0 0 shared=1");
  ASSERT_TRUE(named_shared);
  EXPECT_FALSE(named_shared->shared);
  EXPECT_EQ(named_shared->properties, (std::vector<std::pair<std::string, std::string>>{{"shared", "1"}}));

  // A later instances= replaces an earlier one; values may hold = and +.
  auto plus_count = actor_line("actor t.txt 0 0 0 1000001 instances=1+1 instances=4++3 f=a=b+c");
  ASSERT_TRUE(plus_count) << plus_count.error();
  // The count may carry its own plus sign: 4++3 is first 4, count +3.
  EXPECT_EQ(plus_count->instances, (std::pair<std::uint32_t, std::uint32_t>{4, 7}));
  // The limit of 1000000 that X is held to does not apply to the yaw.
  EXPECT_EQ(plus_count->yaw, 1000001.0f);
  // The name ends at the first `=`, so the rest stays in the value.
  EXPECT_EQ(plus_count->properties, (std::vector<std::pair<std::string, std::string>>{{"f", "a=b+c"}}));
  // The largest end that fits: 4294967294 + 1 is the greatest 32-bit number.
  auto full = actor_line("actor t.txt 0 0 0 0 instances=4294967294+1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->instances, (std::pair<std::uint32_t, std::uint32_t>{4294967294u, 4294967295u}));
}

TEST(GameplayFile, WriteLineRoundTrips) {
  ActorPlacement placement;
  placement.file = "t.txt";
  placement.x = 1.5f;
  placement.z = -2.0f;
  placement.yaw = 90.0f;
  placement.properties = {{"speed", "3"}, {"colour", "red"}};
  placement.instances = std::pair<std::uint32_t, std::uint32_t>{4, 7};
  placement.shared = true;
  // Properties come first, then instances, turned back from {4, 7} into 4+3, then shared.
  EXPECT_EQ(placement.write_line(), "actor t.txt 1.5 0 -2 90 speed=3 colour=red instances=4+3 shared");

  // Floats that lose something when printed with few digits, plus a negative zero; the text must
  // hold enough digits to give back the very same values.
  ActorPlacement awkward;
  awkward.file = "a/b.txt";
  awkward.x = 0.1f;
  awkward.y = -0.0f;
  awkward.z = 1e-7f;
  awkward.yaw = 123456.789f;
  awkward.properties = {{"home", "1,2,3"}};
  for (const ActorPlacement& p : {placement, awkward}) {
    auto back = actor_line(p.write_line());
    ASSERT_TRUE(back) << p.write_line();
    EXPECT_EQ(*back, p) << p.write_line();
    // -0.0 == 0.0 is true, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(back->y), std::signbit(p.y));
  }

  ActorPlacement backwards;
  backwards.file = "t.txt";
  // An end before its start is written as a count of 0. A plain unsigned 3 - 9 would wrap round to
  // 4294967290.
  backwards.instances = std::pair<std::uint32_t, std::uint32_t>{9, 3};
  EXPECT_EQ(backwards.write_line(), "actor t.txt 0 0 0 0 instances=9+0");
}

}  // namespace
