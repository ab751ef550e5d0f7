// The whole game played through in the README's world, by the built
// program in its window with the real page: the town (the hub, with the
// Gold Buyer and a trailhead) and the sample map (the buried gold), each
// step taken by held keys and the page's messages, the sale checked against
// the nugget's weight, and the money and the truck's place kept by a second
// start.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "page_folder.h"
#include "program_window.h"
#include "trial_run.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::app {
namespace {

namespace sample = render::testing::sample;

// One step of a game can take many frames on a loaded machine, which draws
// a handful a second.
constexpr std::chrono::seconds STEP_WAIT = 150s;

class WholeGame : public ProgramWindow {
 protected:
  void SetUp() override {
    ProgramWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    save_scene(dir_ / "town.tarnwick", render::testing::town_scene(render::testing::SampleSize::Tiny));
    std::ofstream(dir_ / "world.txt") << "map town town.tarnwick Town\nmap sample sample.tarnwick Sample\nhub town\n";
  }

  std::optional<std::size_t> next_sign(const std::string& text) { return ProgramWindow::next_sign(text, STEP_WAIT); }
};

// The timeline of the play, on a trial's run clock (every frame 1/60 s, so
// that held keys replay frame for frame), in seconds. The frames a map
// change takes vary with the machine, so the next map's first key comes two
// seconds after the change was asked for. Every step is also waited for by
// its sign in the log, in order, and the test fails at the first one missed.
std::vector<std::string> timeline() {
  auto tap = [](const std::string& key, const std::string& when) {
    return std::vector<std::string>{"--tap", "key:" + key + "@" + when};
  };
  auto page = [](const std::string& messages, const std::string& when) {
    std::string script;
    for (std::size_t from = 0; from < messages.size();) {
      const std::size_t end = std::min(messages.find(';', from), messages.size());
      script += "window.ipc.postMessage(\"" + messages.substr(from, end - from) + "\");";
      from = end + 1;
    }
    return std::vector<std::string>{"--ui-run", script + "@" + when};
  };
  const std::vector<std::vector<std::string>> steps = {
      // The town: along the straight into the trailhead, stopped there,
      // Enter held: the sample map is offered; roam it.
      tap("KeyW", "3-4.2"), tap("KeyS", "4.2-5.2"), tap("Enter", "6-6.8"), page("do roam", "7.2"),
      // The sample map: out of the truck (the trial buries gold three paces
      // ahead), a pace and a half on towards it, where the detector sounds;
      // dig, pick the nugget up, three paces back beside the tray, put it
      // in, away from the tray and back into the truck; then the pause
      // menu's way back to the hub.
      tap("Enter", "9.5-10.3"), tap("KeyW", "10.6-11.1"), tap("KeyF", "12.4"), tap("KeyF", "13.4"),
      tap("KeyS", "13.8-14.8"), tap("KeyF", "15.2"), tap("KeyW", "15.6-16.2"), tap("Enter", "16.6-17.4"),
      page("do pause;do hub", "18"),
      // The town again, the truck where it was left: on along the straight,
      // coasting a moment, into the Gold Buyer, braking there, Enter held
      // from once the truck is out of the trailhead and too fast to get out;
      // sell.
      tap("KeyW", "20.5-21.8"), tap("KeyS", "22.5-23.3"), tap("Enter", "22-24"), page("do sell", "24.6"),
      {"--tap", "quit@25.6"}};
  std::vector<std::string> args;
  for (const auto& step : steps) args.insert(args.end(), step.begin(), step.end());
  return args;
}

TEST_F(WholeGame, FindDigCarrySellAndKeepTheMoney) {
  std::vector<std::string> args{"--trial", "trial", "--size", "160x90"};
  const std::vector<std::string> started = page_started(PAGE);
  args.insert(args.end(), started.begin(), started.end());
  const std::vector<std::string> played = timeline();
  args.insert(args.end(), played.begin(), played.end());
  start(args);
  if (IsSkipped() || HasFatalFailure()) return;

  const std::vector<std::string> signs = {
      "] screen: offer\n",
      "] going to sample: sample.tarnwick\n",
      "] the map changed to sample.tarnwick",
      "] driver: out of the truck\n",
      "] trial: gold is buried three paces ahead of the driver\n",
      "] gold: dig\n",
      "] gold: pick\n",
      "] gold: tray\n",
      "] driver: back in the truck\n",
      "] going to town: town.tarnwick\n",
      "] the truck is where it was left: ",
      "] screen: buyer\n",
      "] gold: sold ",
      "] the run ends: the automation's quit tap",
  };
  std::vector<std::size_t> at;
  for (const std::string& sign : signs) {
    const std::optional<std::size_t> found = next_sign(sign);
    if (!found) return;
    at.push_back(*found);
  }
  end_expected_ = true;
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  const std::string log = run_->err();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  const auto sign_at = [&](std::string_view sign) {
    return at[static_cast<std::size_t>(std::find(signs.begin(), signs.end(), sign) - signs.begin())];
  };
  const std::vector<Told> states = told_states(log);

  // Play had begun before the first key of the timeline.
  const auto begun = std::find_if(states.begin(), states.end(), [](const Told& t) {
    return t.at < 3.0f && t.state.is_object() && text_in(t.state, "screen") == "drive";
  });
  EXPECT_NE(begun, states.end()) << "the page started play too late for the timeline: " << log;

  // Before the dig, the detector said the gold was within reach: a signal
  // of 0.88 or more (1.7 m or less), and digging the thing to do here.
  const Told* sounded = told_between(states, sign_at("] trial: gold is buried three paces ahead of the driver\n"),
                                     sign_at("] gold: dig\n"), [](const nlohmann::json& s) {
                                       return text_in(s, "use") == "dig" && s.contains("signal") &&
                                              s["signal"].is_number() && s["signal"].get<float>() >= 0.88f;
                                     });
  EXPECT_NE(sounded, nullptr) << "no state with the detector sounding near the gold before the dig: " << log;

  // The nugget in the hand, its weight; then in the tray, in the sample map
  // and again in the town, having ridden along.
  const Told* held = told_between(states, sign_at("] gold: pick\n"), sign_at("] gold: tray\n"),
                                  [](const nlohmann::json& s) { return s.contains("hand") && s["hand"].is_number(); });
  ASSERT_NE(held, nullptr) << "no state with the nugget in the hand: " << log;
  const float weight = held->state["hand"].get<float>();
  const auto aboard = [weight](std::string_view map) {
    return [weight, map](const nlohmann::json& s) {
      return s.contains("map") && s["map"].is_object() && text_in(s["map"], "name") == map && s.contains("tray") &&
             s["tray"].is_array() && s["tray"].size() == 2 && s["tray"][0] == 1 && s["tray"][1].get<float>() == weight;
    };
  };
  EXPECT_NE(told_between(states, sign_at("] gold: tray\n"), sign_at("] going to town: town.tarnwick\n"), aboard("sample")),
            nullptr)
      << log;
  EXPECT_NE(told_between(states, sign_at("] the truck is where it was left: "), sign_at("] screen: buyer\n"), aboard("town")),
            nullptr)
      << log;

  // The sale: the nugget at 2400 dollars a kilogram, in the log and in the
  // profile the quit wrote.
  const auto paid = static_cast<std::uint64_t>(std::round(weight * 2400.0f));
  EXPECT_THAT(log, HasSubstr(fmt::format("] gold: sold 1 nuggets, {:.2f} kg, for ${}\n", weight, paid)));
  const std::string profile = read_file(dir_ / "trial" / "profile.txt");
  EXPECT_THAT(profile, HasSubstr(fmt::format("\nmoney {}\n", paid))) << profile;
  EXPECT_THAT(profile, HasSubstr("\nmap town\n")) << profile;
  EXPECT_EQ(profile.find("\nnugget "), std::string::npos) << "the sold nugget is gone: " << profile;
  const std::optional<std::array<float, 4>> left = truck_left_in(profile, "town");
  ASSERT_TRUE(left.has_value()) << profile;
  // Where the Gold Buyer is.
  EXPECT_LT(std::hypot((*left)[0] - sample::BUYER.x, (*left)[2] - sample::BUYER.z), sample::BUYER.radius) << profile;

  // A second start: the money, and the truck put where the profile left it
  // (it may roll a little on the slope there afterwards).
  signs_at_ = 0;
  std::vector<std::string> again_args{"--trial", "trial", "--size", "160x90", "--tap", "quit@3.5"};
  again_args.insert(again_args.end(), started.begin(), started.end());
  start(again_args);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(next_sign("] the truck is where it was left: " + text::format_vec3((*left)[0], (*left)[1], (*left)[2]) + "\n"));
  ASSERT_TRUE(next_sign("] the run ends: the automation's quit tap"));
  end_expected_ = true;
  ASSERT_TRUE(run_->wait_exit(EXIT_WAIT).has_value()) << run_->report();
  // The state the page is told in play.
  const std::vector<Told> again = told_states(run_->err());
  ASSERT_FALSE(again.empty()) << run_->err();
  ASSERT_TRUE(again.front().state.is_object() && again.front().state.contains("money")) << run_->err();
  EXPECT_EQ(again.front().state["money"], paid) << run_->err();
  const std::string kept = read_file(dir_ / "trial" / "profile.txt");
  EXPECT_THAT(kept, HasSubstr(fmt::format("\nmoney {}\n", paid))) << kept;
}

// The town with the sample map not on this computer: out of the truck,
// the trial's gold dug and picked up in front of the truck, and enter held
// there (no tray spot: the nugget would only go on the ground) gets back in
// with the nugget, which goes into the tray; then on along the straight into
// the trailhead, where the offer's roam, for a map that isn't here, makes no
// switch, leaves the offer up and logs no error.
TEST_F(WholeGame, BackInWithTheNuggetAndAMapNotHereIsNoChoice) {
  fs::remove(dir_ / "sample.tarnwick");
  std::vector<std::string> args{"--trial", "trial", "--size", "160x90"};
  const std::vector<std::string> started = page_started(PAGE);
  args.insert(args.end(), started.begin(), started.end());
  const std::vector<std::string> played = {
      "--tap", "key:Enter@3-3.8",   "--tap", "key:KeyW@4.1-4.6", "--tap",   "key:KeyF@5.9",
      "--tap", "key:KeyF@6.9",      "--tap", "key:Enter@7.5-8.5", "--tap",  "key:KeyW@9.5-10.7",
      "--tap", "key:KeyS@10.7-11.7", "--tap", "key:Enter@12.5-13.3", "--ui-run",
      "window.ipc.postMessage(\"do roam\")@13.7", "--tap", "quit@15"};
  args.insert(args.end(), played.begin(), played.end());
  start(args);
  if (IsSkipped() || HasFatalFailure()) return;

  for (const char* sign : {"] driver: out of the truck\n", "] gold: dig\n", "] gold: pick\n",
                           "] driver: back in the truck\n", "] gold: into the tray with the driver\n",
                           "] screen: offer\n", "] menu: roam\n", "] the run ends: the automation's quit tap"}) {
    if (!next_sign(sign)) return;
  }
  end_expected_ = true;
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  const std::string log = run_->err();
  EXPECT_EQ(log.find("] gold: drop\n"), std::string::npos) << "the hold put the nugget down first: " << log;
  EXPECT_EQ(log.find("] going to sample"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  const std::vector<Told> states = told_states(log);
  const std::size_t offered = log.find("] screen: offer\n");
  const Told* aboard = told_between(states, log.find("] gold: into the tray with the driver\n"), offered,
                                    [](const nlohmann::json& s) {
                                      return s.contains("tray") && s["tray"].is_array() && s["tray"].size() == 2 &&
                                             s["tray"][0] == 1 && s.contains("hand") && s["hand"].is_null();
                                    });
  EXPECT_NE(aboard, nullptr) << "no state with the nugget in the tray and none in the hand: " << log;
  const Told* stays = told_between(states, log.find("] menu: roam\n"), std::string::npos,
                                   [](const nlohmann::json& s) { return text_in(s, "screen") == "offer"; });
  EXPECT_NE(stays, nullptr) << "the offer did not stay: " << log;
}

}  // namespace
}  // namespace tarnwick::viewer::app
