#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <glm/gtc/quaternion.hpp>

#include "child.h"
#include "logged.h"
#include "profile.h"
#include "shell.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/file_lock.h"
#include "tarnwick/base/replace_file.h"

namespace tarnwick::viewer::gameplay {
namespace {

using gold::Aboard;
using gold::DetectorState;
using gold::Gold;
using gold::Hand;
using gold::ItemState;
using gold::Left;
using gold::Loose;
using gold::Nugget;
using gold::Slung;
using profile::ProfileLines;
using menus::shell::MapEntry;
using menus::shell::Shell;

std::vector<MapEntry> two_maps() {
  return {MapEntry{"hub", "scenes/hub.tarnwick", "The Hub", "", "", ""},
          MapEntry{"ridge", "scenes/ridge.tarnwick", "Red Ridge", "", "", ""}};
}

ProfileLines lines(std::uint32_t day, std::uint64_t money, std::optional<std::string> map = {},
                   profile::BestLaps best = {}, profile::TruckLeft at = {}) {
  return ProfileLines{day, money, std::move(map), std::move(best), std::move(at)};
}

// What each line gives, and the first line that is not read as it stands
// (it falls back or is skipped), which would be lost from the next profile.
TEST(ProfileLines, ReadsWithFallbacksAndFindsTheLinesItCantRead) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    ProfileLines expected;
    std::optional<std::uint64_t> unread;  // the first such line
  };
  const Case cases[] = {
      {"", lines(1, 0), {}},
      {"day 0\nmoney -5\n", lines(1, 0), 2},
      {"day 1\nmoney +5\n", lines(1, 5), {}},
      {"day 7\r\nmoney 18446744073709551615\r\n", lines(7, UINT64_MAX), {}},
      {"day 4294967296\nmoney 18446744073709551616\n", lines(1, 0), 1},
      {"day x\nday 3\nmoney 2.5\n", lines(3, 0), 1},
      // a later line replaces; lines of other word counts are skipped
      {"map ridge\nmap gully\nmap a b\nday 3 4\n", lines(1, 0, "gully"), 3},
      {"best ridge 83.125\nbest gully x\nbest ridge 80.5\nbest a 1 2\n", lines(1, 0, {}, {{"ridge", 80.5}}), 2},
      {"best ridge +1e2\n", lines(1, 0, {}, {{"ridge", 100.0}}), {}},
      // two at lines for one map: the later counts; a bad one removes nothing
      {"at ridge 1 2 3 90\nat ridge 4 5 6 -90\nat ridge 7 8 x 0\nat 5 1 1 1 1\nat gully 1 2 3\n",
       lines(1, 0, {}, {}, {{"ridge", {4, 5, 6, -90}}, {"5", {1, 1, 1, 1}}}), 3},
      // the gold's lines are not the shell's, but they are read
      {"detector slung\nnugget 1 0.5 3 hand\n  day\t\t9  \n", lines(9, 0), {}},
      {"detector\ndetector hand\ndetector slung 5\n", lines(1, 0), 3},
      {"nugget 1 heavy 3 hand\n", lines(1, 0), 1},
      // what Notepad writes: a byte-order mark first, and CRLF
      {bom + "day 12\nmoney 4500\nmap sample\n", lines(12, 4500, "sample"), {}},
      {bom + "money 4500\r\nday 12\r\nmap sample\r\n", lines(12, 4500, "sample"), {}},
      {bom + bom + "day 12\nmoney 4500\n", lines(1, 4500), 1},
      // comments and blank lines are read as nothing, as they are meant
      {"# my save\n\n  # day 3\nday 2\n", lines(2, 0), {}},
      {"day 2\nmony 4500\n", lines(2, 0), 2},
      {"money 4500 # from the shed\n", lines(1, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(profile::read_profile_lines(c.text), c.expected);
    const auto unread = profile::unread_profile_line(c.text);
    EXPECT_EQ(unread ? std::optional(unread->line) : std::nullopt, c.unread);
  }
  // The line is named, and only an excerpt of a long one.
  EXPECT_EQ(profile::unread_profile_line("day 2\nmony 4500\n")->to_string(),
            "line 2: `mony 4500` is no line the game can read");
  const auto long_line = profile::unread_profile_line("day 2\n" + std::string(100000, 'x') + "\n");
  ASSERT_TRUE(long_line);
  EXPECT_LT(long_line->message.size(), 300u);
}

TEST(ProfileLines, BestLapsKeepDoublePrecision) {
  const auto read = profile::read_profile_lines("best ridge 83.123\n");
  EXPECT_EQ(read.best_laps.at("ridge"), 83.123);
}

TEST(ProfileText, WrittenInOrder) {
  Shell shell(two_maps(), "hub", "");
  shell.select_map("ridge");
  shell.day = 4;
  shell.money = 1200;
  shell.best_laps = {{"ridge", 83.12345}, {"gully", 91.0}, {"Zed", 1.0}};
  shell.truck_left = {{"ridge", {1.234f, -5.678f, 9.0f, 45.26f}}, {"hub", {0, 0, 0, 0}}};
  shell.gold.detector = Slung{};
  shell.gold.nuggets = {
      Nugget{Loose{"hub", {10.0f, 2.5f, -3.25f}, glm::angleAxis(0.7853982f, glm::vec3(0, 1, 0))}, 7, 0.25f, 812},
      Nugget{Hand{}, 8, 0.034f, 3},
      Nugget{Aboard{{0.5f, 1.0f, -1.0f}, glm::quat(1, 0, 0, 0)}, 9, 1.005f, 16777215},
  };
  EXPECT_FALSE(shell.profile_text().has_value());
  shell.profile_due = true;
  const auto text = shell.profile_text();
  EXPECT_FALSE(shell.profile_due);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "best Zed 1.000\n"
            "best gully 91.000\n"
            "best ridge 83.123\n"
            "day 4\n"
            "money 1200\n"
            "detector slung\n"
            "nugget 7 0.25 812 loose hub 10.000 2.500 -3.250 0.0000 0.3827 0.0000 0.9239\n"
            "nugget 8 0.034 3 hand\n"
            "nugget 9 1.005 16777215 aboard 0.500 1.000 -1.000 0.0000 0.0000 0.0000 1.0000\n"
            "map ridge\n"
            "at hub 0.00 0.00 0.00 0.0\n"
            "at ridge 1.23 -5.68 9.00 45.3\n");
  EXPECT_FALSE(shell.profile_text().has_value());
  EXPECT_FALSE(profile::unread_profile_line(*text));

  // read back: every field as the rounding gives it
  Shell again(two_maps(), "hub", *text);
  EXPECT_EQ(again.day, 4u);
  EXPECT_EQ(again.money, 1200u);
  EXPECT_EQ(again.profile_map, "ridge");
  EXPECT_EQ(again.current_map, "hub");
  EXPECT_EQ(again.best_laps, (profile::BestLaps{{"Zed", 1.0}, {"gully", 91.0}, {"ridge", 83.123}}));
  EXPECT_EQ(again.truck_left,
            (profile::TruckLeft{{"hub", {0, 0, 0, 0}}, {"ridge", {1.23f, -5.68f, 9.0f, 45.3f}}}));
  EXPECT_EQ(again.gold.detector, DetectorState(Slung{}));
  ASSERT_EQ(again.gold.nuggets.size(), 3u);
  const auto& first = again.gold.nuggets[0];
  EXPECT_EQ(first.id, 7u);
  EXPECT_EQ(first.weight, 0.25f);
  EXPECT_EQ(first.seed, 812u);
  const auto& loose = std::get<Loose>(first.state);
  EXPECT_EQ(loose.map, "hub");
  EXPECT_EQ(loose.at, glm::vec3(10.0f, 2.5f, -3.25f));
  // 0.3827 and 0.9239 renormalised
  const float length = std::sqrt(0.3827f * 0.3827f + 0.9239f * 0.9239f);
  EXPECT_FLOAT_EQ(loose.turned.y, 0.3827f / length);
  EXPECT_FLOAT_EQ(loose.turned.w, 0.9239f / length);
  EXPECT_NEAR(glm::length(loose.turned), 1.0f, 1e-6f);
  EXPECT_EQ(again.gold.nuggets[1], (Nugget{Hand{}, 8, 0.034f, 3}));
  EXPECT_EQ(again.gold.nuggets[2], (Nugget{Aboard{{0.5f, 1.0f, -1.0f}, glm::quat(1, 0, 0, 0)}, 9, 1.005f, 16777215}));
  EXPECT_EQ(again.gold.next_id, 10u);
}

// A nugget is kept as it was weighed: saved, read and saved again, its
// weight is the same float and the Gold Buyer pays the same for it. Two
// decimals stay where they are enough; a profile written with two decimals
// reads as it did.
TEST(ProfileText, ANuggetsWeightReadsBackAsWeighedAndSellsTheSame) {
  struct Case {
    float weight;
    std::string written;
  };
  const Case cases[] = {
      {0.0937f, "0.0937"},      {0.094f, "0.094"},       {0.034f, "0.034"},
      {1.0004f, "1.0004"},      {15.029999f, "15.029999"}, {0.25f, "0.25"},
      {0.1f, "0.10"},           {2.0f, "2.00"},          {1e-7f, "0.0000001"},
      {0.030000001f, "0.030000001"},
  };
  const auto sold_for = [](Shell shell) {
    shell.sell();
    return shell.money;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Shell weighed(two_maps(), "hub", "");
    weighed.gold.nuggets = {Nugget{Aboard{{0.5f, 1.0f, -1.0f}, glm::quat(1, 0, 0, 0)}, 4, c.weight, 77}};
    weighed.profile_due = true;
    const std::string first = *weighed.profile_text();
    EXPECT_THAT(first, ::testing::HasSubstr("\nnugget 4 " + c.written + " 77 aboard "));
    Shell read(two_maps(), "hub", first);
    ASSERT_EQ(read.gold.nuggets.size(), 1u);
    EXPECT_EQ(read.gold.nuggets[0].weight, c.weight);
    read.profile_due = true;
    const std::string second = *read.profile_text();
    EXPECT_EQ(second, first);
    Shell again(two_maps(), "hub", second);
    ASSERT_EQ(again.gold.nuggets.size(), 1u);
    EXPECT_EQ(again.gold.nuggets[0].weight, c.weight);
    const std::uint64_t paid = sold_for(weighed);
    EXPECT_EQ(paid, static_cast<std::uint64_t>(std::round(c.weight * 2400.0f)));
    EXPECT_EQ(sold_for(again), paid);
  }
  // 0.0937 kg fetches $225; cut to two decimals it fetched $216.
  Shell shell(two_maps(), "hub", "nugget 4 0.0937 77 aboard 0.5 1 -1 0 0 0 1\n");
  EXPECT_EQ(sold_for(shell), 225u);
  // What two decimals wrote reads as it did.
  for (const char* line : {"nugget 4 0.09 77 hand\n", "nugget 4 0.09 77 hand\r\n"}) {
    const Gold gold = Gold::from_profile(line);
    ASSERT_EQ(gold.nuggets.size(), 1u);
    EXPECT_EQ(gold.nuggets[0].weight, 0.09f);
  }
}

// A place or a time that is not a finite number would not read back, so its
// line would keep the next start's profile aside whole: it is written as it
// would have been read (no line, the detector in the hand).
TEST(ProfileText, WhatIsWrittenReadsBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Shell shell(two_maps(), "hub", "");
  shell.best_laps = {{"ridge", 61.5}, {"gully", std::numeric_limits<double>::infinity()}, {"far", 1e300}};
  shell.truck_left = {{"ridge", {1, 2, 3, 4}}, {"gully", {nan, 0, 0, 0}}, {"far", {0, inf, 0, 0}}};
  shell.gold.detector = Left{Aboard{{nan, 1, 1}, glm::quat(1, 0, 0, 0)}};
  shell.gold.nuggets = {
      Nugget{Loose{"hub", {1, 2, 3}, glm::quat(1, 0, 0, 0)}, 1, 0.5f, 7},
      Nugget{Loose{"hub", {inf, 2, 3}, glm::quat(1, 0, 0, 0)}, 2, 0.5f, 7},
      Nugget{Aboard{{0, 1, 2}, glm::quat(nan, 0, 0, 0)}, 3, 0.5f, 7},
      Nugget{Hand{}, 4, nan, 7},
      Nugget{Hand{}, 5, 0.25f, 7},
  };
  shell.profile_due = true;
  const std::string text = *shell.profile_text();
  EXPECT_EQ(text,
            "best ridge 61.500\n"
            "day 1\n"
            "money 0\n"
            "detector hand\n"
            "nugget 1 0.50 7 loose hub 1.000 2.000 3.000 0.0000 0.0000 0.0000 1.0000\n"
            "nugget 5 0.25 7 hand\n"
            "map hub\n"
            "at ridge 1.00 2.00 3.00 4.0\n");
  EXPECT_FALSE(profile::unread_profile_line(text));
}

TEST(ProfileText, TheHubAsLastMapStaysOnTheHub) {
  EXPECT_FALSE(Shell(two_maps(), "hub", "map hub\n").profile_map.has_value());
  EXPECT_EQ(Shell(two_maps(), "hub", "map nowhere\n").profile_map, "nowhere");
  const Shell empty(two_maps(), "hub", "");
  EXPECT_EQ(empty.day, 1u);
  EXPECT_EQ(empty.money, 0u);
  EXPECT_EQ(empty.current_map, "hub");
  EXPECT_FALSE(empty.profile_map.has_value());
  EXPECT_EQ(empty.gold.detector, DetectorState(Hand{}));
  EXPECT_TRUE(empty.gold.nuggets.empty());
  EXPECT_EQ(empty.gold.next_id, 0u);
}

TEST(ProfileText, SavedOnTheTitleItKeepsTheLastMap) {
  Shell shell(two_maps(), "hub", "day 3\nmap ridge\n");
  shell.profile_due = true;
  EXPECT_THAT(*shell.profile_text(), ::testing::HasSubstr("map ridge\n"));
  shell.start_play();
  shell.profile_due = true;
  EXPECT_THAT(*shell.profile_text(), ::testing::HasSubstr("map ridge\n"));
  shell.start_map("hub", false);
  shell.profile_due = true;
  EXPECT_THAT(*shell.profile_text(), ::testing::HasSubstr("map hub\n"));
}

TEST(GoldProfile, DetectorLines) {
  const glm::quat none(1, 0, 0, 0);
  struct Case {
    std::string line;
    DetectorState expected;
  };
  const Case cases[] = {
      {"detector", Hand{}},
      {"detector slung", Slung{}},
      {"detector slung 5", Hand{}},
      {"detector hand", Hand{}},
      {"detector pocket", Hand{}},
      {"detector aboard 1 2 3 0 0 0 2", Left{Aboard{{1, 2, 3}, none}}},
      {"detector aboard 1 2 3 0 0 0", Hand{}},
      {"detector loose ridge 1 2 3 0 0 0 1", Left{Loose{"ridge", {1, 2, 3}, none}}},
      // a map whose name reads as a number keeps its detector
      {"detector loose 42 1 2 3 0 0 0 1", Left{Loose{"42", {1, 2, 3}, none}}},
      {"detector loose ridge 1 2 3 0 0 0 1 extra", Hand{}},
      {"detector loose ridge 1 2 x 0 0 0 1", Hand{}},
      // no usable length: no turn
      {"detector aboard 1 2 3 0 0 0 0", Left{Aboard{{1, 2, 3}, none}}},
      {"detector aboard 1 2 3 3e38 3e38 0 0",
       Left{Aboard{{1, 2, 3}, glm::quat(0.0f, 0.70710677f, 0.70710677f, 0.0f)}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Gold::from_profile("detector aboard 9 9 9 0 0 0 1\n" + c.line + "\n").detector, c.expected) << c.line;
  }
}

TEST(GoldProfile, NuggetLinesAndOlderForms) {
  const glm::quat none(1, 0, 0, 0);
  struct Case {
    std::string line;
    std::optional<ItemState> expected;  // none: the line is dropped
  };
  const Case cases[] = {
      {"nugget 3 0.5 9 hand", Hand{}},
      {"nugget 3 0.5 9 hand 1", std::nullopt},
      {"nugget 3 0.5 9 loose ridge 1 2 3 0 0 0 1", Loose{"ridge", {1, 2, 3}, none}},
      {"nugget 3 0.5 9 loose 7 1 2 3 0 0 0 1", Loose{"7", {1, 2, 3}, none}},
      {"nugget 3 0.5 9 loose ridge 1 2 3 0 0 0", std::nullopt},
      {"nugget 3 0.5 9 aboard 1 2 3 0 0 0 1", Aboard{{1, 2, 3}, none}},
      {"nugget 3 0.5 9 aboard 1 2 3 0 0 0 1 x", Aboard{{1, 2, 3}, none}},
      {"nugget 3 0.5 9 ground ridge 1 2 3 0", Loose{"ridge", {1, 2.15f, 3}, none}},
      {"nugget 3 0.5 9 ground ridge 1 2 3", std::nullopt},
      // the second nugget read: the second spot of the first row
      {"nugget 3 0.5 9 chest", Aboard{{-0.16f, 1.1f, 1.45f}, none}},
      {"nugget 3 0.5 9 pocket", std::nullopt},
      {"nugget 3 x 9 hand", std::nullopt},
      {"nugget -3 0.5 9 hand", std::nullopt},
      {"nugget 3 0.5 4294967296 hand", std::nullopt},
      {"nugget +3 0.5 +9 hand", Hand{}},
      {"nugget 3 0.5 9", std::nullopt},
  };
  for (const Case& c : cases) {
    // the lines around it still load
    const Gold gold = Gold::from_profile("nugget 1 0.1 1 hand\n" + c.line + "\nnugget 2 0.2 2 hand\n");
    ASSERT_EQ(gold.nuggets.size(), c.expected ? 3u : 2u) << c.line;
    if (!c.expected) continue;
    EXPECT_EQ(gold.nuggets[1].id, 3u) << c.line;
    EXPECT_EQ(gold.nuggets[1].weight, 0.5f) << c.line;
    EXPECT_EQ(gold.nuggets[1].seed, 9u) << c.line;
    EXPECT_EQ(gold.nuggets[1].state, *c.expected) << c.line;
  }
  // a turn about y by the legacy ground angle
  const Gold ground = Gold::from_profile("nugget 3 0.5 9 ground ridge 1 2 3 1.5\n");
  const glm::quat turn = std::get<Loose>(ground.nuggets[0].state).turned;
  EXPECT_NEAR(std::fabs(glm::dot(turn, glm::angleAxis(1.5f, glm::vec3(0, 1, 0)))), 1.0f, 1e-6f);
}

TEST(GoldProfile, LegacyTraySpots) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "nugget " + std::to_string(i) + " 0.1 1 tray\n";
  const Gold gold = Gold::from_profile(text);
  ASSERT_EQ(gold.nuggets.size(), 25u);
  std::vector<glm::vec3> spots;
  for (const Nugget& n : gold.nuggets) spots.push_back(std::get<Aboard>(n.state).at);
  // 4 across, 3 along, 2 layers: 24 different spots, the 25th is the first
  for (std::size_t i = 0; i < 24; ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(spots[i], spots[j]) << i << " " << j;
  }
  EXPECT_EQ(spots[24], spots[0]);
  EXPECT_EQ(spots[0], glm::vec3(-0.48f, 1.1f, 1.45f));
  EXPECT_EQ(spots[23], glm::vec3((3.0f - 1.5f) * 0.32f, 1.1f + 0.3f, 1.9f + 0.45f));
  EXPECT_EQ(gold.next_id, 25u);
}

TEST(GoldProfile, NuggetIdsStayBelowTheDetectorsAndNeverOverflow) {
  const Gold gold = Gold::from_profile(
      "nugget 4294967295 1 1 hand\n"
      "nugget 4294967294 1 2 hand\n"
      "nugget 4 1 3 hand\n");
  ASSERT_EQ(gold.nuggets.size(), 3u);
  EXPECT_EQ(gold.nuggets[0].id, 5u);
  EXPECT_EQ(gold.nuggets[1].id, 6u);
  EXPECT_EQ(gold.nuggets[2].id, 4u);
  EXPECT_EQ(gold.next_id, 7u);

  // the last id below the detector's: later nuggets reuse free ids
  Gold full = Gold::from_profile("nugget 4294967293 1 1 hand\nnugget 0 1 1 hand\n");
  EXPECT_EQ(full.next_id, gold::DETECTOR_ID);
  EXPECT_EQ(full.take_fresh_id(), 1u);
  full.buried = {{0, 0, 0}};
  full.nuggets.erase(full.nuggets.begin());
  full.nuggets[0].state = Loose{"x", {}, {}};
  ASSERT_EQ(full.use_here(gold::GoldView{}), gold::UseAction::Dig);
  EXPECT_EQ(full.nuggets.back().id, 1u);
}

TEST(ProfileText, ACutProfileReadsWhatItHolds) {
  Shell shell(two_maps(), "hub", "");
  shell.day = 12;
  shell.money = 98765;
  shell.best_laps = {{"ridge", 61.5}};
  shell.truck_left = {{"ridge", {1, 2, 3, 4}}};
  shell.gold.detector = Left{Loose{"ridge", {1, 2, 3}, glm::quat(1, 0, 0, 0)}};
  for (std::uint32_t i = 0; i < 6; ++i) {
    shell.gold.nuggets.push_back(Nugget{Aboard{{0.1f * i, 1, 1}, glm::quat(1, 0, 0, 0)}, i, 0.5f, i});
  }
  shell.profile_due = true;
  const std::string text = *shell.profile_text();
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string part = text.substr(0, cut);
    Shell read(two_maps(), "hub", part);
    // every whole nugget line before the cut is kept, none is invented
    std::size_t whole = 0;
    for (std::size_t at = part.find("nugget "); at != std::string::npos; at = part.find("nugget ", at + 1)) {
      if (part.find('\n', at) != std::string::npos) ++whole;
    }
    EXPECT_GE(read.gold.nuggets.size(), whole) << cut;
    EXPECT_LE(read.gold.nuggets.size(), whole + 1) << cut;
    read.profile_due = true;
    EXPECT_TRUE(read.profile_text().has_value());
  }
}

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ProfileFile, ReplacedWholeThroughATemporaryFile) {
  TempDir dir;
  const auto path = dir / "save" / "profile.txt";
  const auto missing = profile::read_profile_file(path);
  EXPECT_EQ(missing.text, "");
  EXPECT_FALSE(missing.unreadable);

  ASSERT_TRUE(profile::write_profile_file(path, "day 2\n").has_value());
  EXPECT_EQ(read_file(path), "day 2\n");
  ASSERT_TRUE(profile::write_profile_file(path, "day 3\nmoney 5\n").has_value());
  EXPECT_EQ(profile::read_profile_file(path).text, "day 3\nmoney 5\n");
  // nothing but the profile is left in its folder
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "profile.txt");
  }
  EXPECT_EQ(files, 1u);

  // a write that can't be made leaves what is there as it was, and nothing beside
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "inside");
  const auto failed = profile::write_profile_file(path, "day 4\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  EXPECT_EQ(profile::profile_path(std::nullopt), std::filesystem::path("save/profile.txt"));
  EXPECT_EQ(profile::profile_path(dir.path()), dir / "profile.txt");
}

// A link or a FIFO put where the profile is read or written: the read never
// waits, nothing outside the folder is written, and the profile ends a whole
// file of its own.
TEST(ProfileFile, ALinkOrFifoInItsWayIsReplacedNeverWrittenThrough) {
  namespace fs = std::filesystem;
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  struct Case {
    const char* name;
    bool at_temporary;  // else at the profile's own name
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    // What the read gives: the text, else that it is unreadable.
    std::optional<std::string> read;
  };
  const auto link = [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); };
  const Case cases[] = {
      {"a link to another file, at its temporary name", true, link, "day 3\n"},
      {"a FIFO at its temporary name", true, [&](const fs::path& at, const fs::path&) { fifo(at); }, "day 3\n"},
      {"a link to a device, at its temporary name", true,
       [&](const fs::path& at, const fs::path&) { link(at, "/dev/zero"); }, "day 3\n"},
      // The other file's text is read, as the player's profile it stood for.
      {"a link to another file, at its name", false, link, "day 9\n"},
      {"a FIFO at its name", false, [&](const fs::path& at, const fs::path&) { fifo(at); }, std::nullopt},
      {"a link to a device, at its name", false, [&](const fs::path& at, const fs::path&) { link(at, "/dev/zero"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "save" / "profile.txt";
    const fs::path outside = dir / "outside.txt";
    write_file(outside, "day 9\n");
    write_file(path, "day 3\n");
    const fs::path at = c.at_temporary ? path.parent_path() / temporary_name("profile.txt", ::getpid(), 0) : path;
    if (!c.at_temporary) fs::remove(path);
    c.plant(at, outside);

    const profile::ProfileFile read = profile::read_profile_file(path);
    EXPECT_EQ(read.text, c.read.value_or(""));
    EXPECT_EQ(read.unreadable.has_value(), !c.read.has_value());
    ASSERT_TRUE(profile::write_profile_file(path, "day 10\n"));
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(path), "day 10\n");
    EXPECT_EQ(read_file(outside), "day 9\n");
    // What was put at the temporary name is left as it was.
    if (c.at_temporary) {
      EXPECT_NE(fs::symlink_status(at).type(), fs::file_type::regular);
    }
  }
}

TEST(ProfileFile, AWriteRemovesWhatAnEndedRunLeftOfItsOwnAlone) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path save = dir / "save";
  const ::pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path own = save / temporary_name("profile.txt", ended, 0);
  const fs::path other = save / temporary_name("notes.txt", ended, 0);
  write_file(own, "day 2\nmon");
  write_file(other, "half a no");
  ASSERT_TRUE(profile::write_profile_file(save / "profile.txt", "day 4\n"));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other)) << "another file's";
  EXPECT_EQ(read_file(save / "profile.txt"), "day 4\n");
}

namespace fs = std::filesystem;

// Whether another taker finds the folder's lock held.
bool held_by_another(const fs::path& folder) {
  auto taken = lock_folder(folder, profile::PROFILE_LOCK);
  return !taken && taken.error().refusal == LockRefusal::Busy;
}

// A copy's saves go only into the folder it holds. Moved away or removed
// while the game runs, the folder at its place (made when missing) is
// locked before a save may be written there, and the one moved is let go;
// one that another copy holds by then is never saved into, even once that
// copy has gone, as its progress is there. What merely stands in the way
// refuses the saves only while it does.
TEST(SaveFolder, ASaveGoesOnlyIntoTheFolderItsCopyHolds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;  // while the game runs
    bool another_copy;                                 // takes the folder at its place then
    // What stood in the way goes (the save is refused until then); none
    // when nothing does.
    std::function<void(const fs::path& dir)> cleared;
  };
  const auto away = [](const fs::path& dir) { fs::rename(dir / "save", dir / "save.away"); };
  const std::vector<Case> cases = {
      {"left where it was", [](const fs::path&) {}, false, {}},
      {"moved away", away, false, {}},
      {"removed", [](const fs::path& dir) { fs::remove_all(dir / "save"); }, false, {}},
      {"moved away and back",
       [](const fs::path& dir) {
         fs::rename(dir / "save", dir / "save.away");
         fs::rename(dir / "save.away", dir / "save");
       },
       false, {}},
      {"moved away, and another copy plays from one made in its place", away, true, {}},
      {"moved away, and a file in its place",
       [](const fs::path& dir) {
         fs::rename(dir / "save", dir / "save.away");
         testing_support::write_file(dir / "save", "");
       },
       false, [](const fs::path& dir) { fs::remove(dir / "save"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path save = dir / "save";
    auto held = profile::lock_profile_folder(save / "profile.txt");
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->held());
    c.change(dir.path());
    std::optional<FolderLock> other;
    if (c.another_copy) {
      fs::create_directory(save);
      auto taken = lock_folder(save, profile::PROFILE_LOCK);
      ASSERT_TRUE(taken);
      other.emplace(std::move(*taken));
    }
    const std::string moved = path_excerpt(save) +
                              " was moved or removed while the game ran, and another copy of the game plays from the "
                              "one there now";
    const bool refused = c.another_copy || c.cleared;
    Expected<void, std::string> ready = held->ready_to_save();
    if (!refused) {
      EXPECT_TRUE(ready) << ready.error();
    } else {
      ASSERT_FALSE(ready);
      if (c.another_copy) {
        EXPECT_EQ(ready.error(), moved);
      } else {
        EXPECT_THAT(ready.error(), ::testing::StartsWith(path_excerpt(save) + " can't be locked ("));
      }
      if (other) other->release();
      if (c.cleared) c.cleared(dir.path());
      ready = held->ready_to_save();
      if (c.another_copy) {
        ASSERT_FALSE(ready) << "saved beside the other copy's progress";
        EXPECT_EQ(ready.error(), moved);
        EXPECT_FALSE(fs::exists(save / "profile.txt"));
        EXPECT_FALSE(held_by_another(save)) << "taken from the other copy";
        continue;
      }
      EXPECT_TRUE(ready) << ready.error();
    }
    // It holds the folder its saves go into, and no other.
    EXPECT_TRUE(fs::is_directory(save));
    EXPECT_TRUE(held_by_another(save));
    if (fs::exists(dir / "save.away")) {
      EXPECT_FALSE(held_by_another(dir / "save.away")) << "the folder moved away is let go";
    }
  }
}

// A held folder moved away and made anew where no lock can be taken (a file
// system that keeps none) is saved into unguarded, as a start there is: the
// log says so once, the folder moved is let go, and from then on nothing is
// held or watched, so a later move is saved after without a word.
TEST(SaveFolder, AFolderMadeAnewWhereNoLockCanBeTakenIsSavedIntoUnguarded) {
  testing_support::TempDir dir;
  const fs::path save = dir / "save";
  const std::vector<std::string> log = testing_support::logged_by([&] {
    // Said in the log, which the test compares whole.
    const auto check = [](bool holds, const char* what) {
      if (!holds) std::fprintf(stderr, "not so: %s\n", what);
    };
    bool locks = true;  // whether the file system at the save folder's place keeps locks
    const TakeLock take = [&](int fd, const fs::path& path) { return locks ? take_lock_now(fd, path) : ENOLCK; };
    auto held = profile::lock_profile_folder(save / "profile.txt", take);
    if (!held || !held->held()) std::abort();
    fs::rename(save, dir / "save.away");
    locks = false;
    for (int i = 0; i < 3; ++i) check(static_cast<bool>(held->ready_to_save()), "the save goes on");
    check(fs::is_directory(save), "the folder is made anew");
    check(!held->held(), "nothing is held");
    check(!held_by_another(dir / "save.away"), "the folder moved away is let go");
    fs::rename(save, dir / "save.again");
    check(static_cast<bool>(held->ready_to_save()), "the save after a later move goes on");
  });
  EXPECT_EQ(log, std::vector<std::string>{
                     "WARN  tarnwick_viewer::desktop::native] " + path_excerpt(save) +
                     " was moved or removed while the game ran: the game saves in the one there now, but " +
                     path_excerpt(save / "profile.lock") +
                     " can't be locked (No locks available), so another copy of the game started from " +
                     path_excerpt(save) + " would not be stopped"});
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay
