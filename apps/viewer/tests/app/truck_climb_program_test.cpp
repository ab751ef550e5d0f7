// The README's truck up the town's steepest slope, by the built program in
// its window with the real page, on ground soaked by a storm: the truck
// left stopped on the slope with two of the heaviest nuggets in its tray,
// the drive chosen with the README's keys (T to 4L, G twice to lock both
// differentials), held on the handbrake, then W; at the top, Y lets the
// tyres down. The heads-up display's state says the drive, the locks and
// the tyres the keys chose, and the profile the quit writes has the truck
// up the slope.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "page_folder.h"
#include "program_window.h"
#include "trial_run.h"

namespace tarnwick::viewer::app {
namespace {

namespace sample = render::testing::sample;

// The run's steps on its trial clock, in seconds: play has begun by the
// time the handbrake goes on (the truck rolls back a little until then),
// and three seconds of full throttle take it well up the slope and on
// across the town, short of its far edge.
constexpr float HANDBRAKE_FROM = 1.0f, KEYS_FROM = 3.0f, CLIMB_FROM = 4.4f, CLIMB_TO = 7.4f, TYRES = 7.5f,
                QUIT = 8.8f;
// Up the slope this far counts as climbed.
constexpr float CLIMBED = 8.0f;
constexpr std::chrono::seconds RUN_WAIT = 150s;

class TruckOnTheHills : public ProgramWindow {
 protected:
  void SetUp() override {
    ProgramWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const asset::SceneFile town = render::testing::town_scene(render::testing::SampleSize::Tiny);
    slope_ = sample::steepest_slopes(town).back();
    save_scene(dir_ / "town.tarnwick", town);
    std::ofstream(dir_ / "world.txt") << "map town town.tarnwick Town\nmap sample sample.tarnwick Sample\nhub town\n";
    // Two 15 kg nuggets in the tray, and the truck left on the slope facing
    // up it.
    fs::create_directories(dir_ / "trial");
    std::ofstream(dir_ / "trial" / "profile.txt")
        << "day 1\nmoney 0\ndetector slung\n"
        << "nugget 1 15 11 aboard -0.300 1.100 1.100 0.0000 0.0000 0.0000 1.0000\n"
        << "nugget 2 15 12 aboard 0.300 1.100 1.700 0.0000 0.0000 0.0000 1.0000\n"
        << fmt::format("map town\nat town {:.2f} {:.2f} {:.2f} {:.1f}\n", slope_.x,
                       sample::terrain_height(slope_.x, slope_.z), slope_.z, slope_.heading_degrees());
  }

  sample::Slope slope_;
};

TEST_F(TruckOnTheHills, TheKeysChooseTheDriveTheHudShowsItAndTheTruckClimbsTheSteepestSlope) {
  const auto at = [](float seconds) { return fmt::format("{:.1f}", seconds); };
  std::vector<std::string> args{"--trial", "trial", "--size", "160x90", "--weather", "storm", "--weathered", "600"};
  const std::vector<std::string> started = page_started(PAGE);
  args.insert(args.end(), started.begin(), started.end());
  for (const std::string& tap :
       {"key:Space@" + at(HANDBRAKE_FROM) + "-" + at(CLIMB_FROM), "key:KeyT@" + at(KEYS_FROM),
        "key:KeyG@" + at(KEYS_FROM + 0.4f), "key:KeyG@" + at(KEYS_FROM + 0.8f),
        "key:KeyW@" + at(CLIMB_FROM) + "-" + at(CLIMB_TO), "key:KeyY@" + at(TYRES), "quit@" + at(QUIT)}) {
    args.insert(args.end(), {"--tap", tap});
  }
  start(args);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(run_->wait_for_log("] the truck is where it was left: ", SIGN_WAIT)) << run_->report();
  // Nine seconds of the trial's clock, which a loaded machine draws slowly.
  ASSERT_TRUE(run_->wait_for_log("] the run ends: the automation's quit tap", RUN_WAIT)) << run_->report();
  end_expected_ = true;
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  const std::string log = run_->err();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // What the heads-up display was told: a four-wheel-drive truck in 4H,
  // as it starts, with the nuggets aboard; then 4L with both diffs locked,
  // on the handbrake and all the way up; last, the tyres down.
  const std::vector<Told> states = told_states(log);
  const auto hud = [](const Told& t) -> const nlohmann::json* {
    if (!t.state.is_object() || text_in(t.state, "screen") != "drive" || !t.state.contains("hud") ||
        !t.state["hud"].is_object())
      return nullptr;
    return &t.state["hud"];
  };
  int before = 0, chosen = 0, aired = 0;
  float fastest = 0.0f;
  for (const Told& t : states) {
    const nlohmann::json* h = hud(t);
    if (!h) continue;
    SCOPED_TRACE(t.state.dump());
    EXPECT_EQ((*h)["four_wheel_drive"], true);
    if (t.at < KEYS_FROM) {
      ++before;
      EXPECT_EQ(text_in(*h, "drive"), "4H");
      EXPECT_EQ((*h)["front_locked"], false);
      EXPECT_EQ((*h)["rear_locked"], false);
      EXPECT_EQ(t.state["tray"], nlohmann::json::parse("[2, 30.0]"));
    } else if (t.at > KEYS_FROM + 1.0f && t.at < QUIT) {
      EXPECT_EQ(text_in(*h, "drive"), "4L");
      EXPECT_EQ((*h)["front_locked"], true);
      EXPECT_EQ((*h)["rear_locked"], true);
      EXPECT_EQ((*h)["aired_down"], t.at > TYRES);
      chosen += t.at < CLIMB_FROM;
      aired += t.at > TYRES;
      if (t.at > CLIMB_FROM && (*h)["speed"].is_number()) fastest = std::max(fastest, (*h)["speed"].get<float>());
    }
  }
  EXPECT_GT(before, 0) << log;
  EXPECT_GT(chosen, 0) << log;
  EXPECT_GT(aired, 0) << log;
  EXPECT_GT(fastest, 5.0f) << "the fastest the display told on the way up, km/h: " << log;

  // Up the slope and over: where the quit left the truck, from where it was
  // left on it.
  const std::string profile = read_file(dir_ / "trial" / "profile.txt");
  const std::optional<std::array<float, 4>> left = truck_left_in(profile, "town");
  ASSERT_TRUE(left.has_value()) << profile;
  const float up = ((*left)[0] - slope_.x) * slope_.way_x + ((*left)[2] - slope_.z) * slope_.way_z;
  EXPECT_GT(up, CLIMBED) << "1 in " << 1.0f / slope_.grade << " at " << slope_.x << ", " << slope_.z << ": " << profile;
}

}  // namespace
}  // namespace tarnwick::viewer::app
