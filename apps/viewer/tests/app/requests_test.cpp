// The menus' requests carried out by the frame, the window title and its
// clocks, and what the shell reads of the game's readout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app.h"
#include "child.h"
#include "fake_page.h"
#include "requests.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/instances/testing/fake_instances.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::app {
namespace {

using ::testing::HasSubstr;
using Command = menus::shell::ShellCommand;

std::size_t times_in(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::deque<Command> commands(std::initializer_list<Command::Variant> variants) {
  std::deque<Command> out;
  for (const Command::Variant& v : variants) out.push_back(Command{v});
  return out;
}

TEST(Requests, TwoMapChangesKeepTheSecond) {
  App app(options::ViewerOptions{}, std::nullopt, std::nullopt, {});
  tarnwick::CapturedStderr captured;
  const Clock::time_point before = Clock::now();
  carry_out_requests(app, commands({Command::OpenMap{"quarry", "scenes/quarry.tarnwick", Command::Choice{"storm", 17.9f, 900.0f}},
                                    Command::OpenMap{"hub", "scenes/hub.tarnwick", std::nullopt}}));
  const Clock::time_point after = Clock::now();
  const std::string log = captured.end();
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] going to quarry: scenes/quarry.tarnwick\n"));
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] going to hub: scenes/hub.tarnwick\n"));
  ASSERT_TRUE(app.pending_map.has_value());
  EXPECT_EQ(app.pending_map->change, (MapChange{"scenes/hub.tarnwick", std::nullopt, 0.0f, 0.0f}));
  EXPECT_GE(app.pending_map->asked, before);
  EXPECT_LE(app.pending_map->asked, after);

  // A trailhead's choice travels with its map: the head start is the time
  // the weather has run.
  carry_out_requests(app, commands({Command::OpenMap{"quarry", "scenes/quarry.tarnwick", Command::Choice{"storm", 17.9f, 900.0f}}}));
  EXPECT_EQ(app.pending_map->change, (MapChange{"scenes/quarry.tarnwick", "storm", 17.9f, 900.0f}));
}

TEST(Requests, QuitComesWithTheOthersCarriedOut) {
  options::ViewerOptions options;
  options.clock = options::TimeOfDay{options::default_sky(), 200.0f, 21.0f, 38.0f, 0.0f, 0.0f};
  App app(std::move(options), std::nullopt, std::nullopt, {});
  carry_out_requests(app, commands({Command::Quit{}, Command::GrabMouse{}, Command::Sleep{}}));
  EXPECT_EQ(app.quit, "quit from the menus");
  EXPECT_TRUE(app.grab_requested);
  EXPECT_EQ(app.options.clock->day, 201.0f);
  EXPECT_EQ(app.options.clock->hour, 6.5f);
}

TEST(Requests, SleepPastTheLastDayTurnsIntoDayOneWhenTheClockRuns) {
  options::ViewerOptions options;
  options.clock = options::TimeOfDay{options::default_sky(), 365.0f, 23.0f, 38.0f, 0.0f, 86'400.0f};
  App app(std::move(options), std::nullopt, std::nullopt, {});
  carry_out_requests(app, commands({Command::Sleep{}}));
  EXPECT_EQ(app.options.clock->day, 366.0f);
  (void)app.options.clock->advance(1.0f);
  EXPECT_EQ(app.options.clock->day, 1.0f);

  // Without a clock there is nothing to sleep through.
  App clockless(options::ViewerOptions{}, std::nullopt, std::nullopt, {});
  carry_out_requests(clockless, commands({Command::Sleep{}}));
  EXPECT_FALSE(clockless.options.clock.has_value());
}

std::vector<instances::Matrix> transforms_of(const asset::SceneFile& scene) {
  std::vector<instances::Matrix> transforms;
  for (const asset::Instance& instance : scene.index.instances) transforms.push_back(instance.transform);
  return transforms;
}

// The tiny sample scene and its instances as its renderer lists them.
struct Sample {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  instances::testing::FakeInstances listed{transforms_of(scene)};
};

// The App's view with the sample's play state, as a shown scene has them.
bool play_in_view(App& app, const Sample& sample) {
  auto made = game::play::Game::create(sample.listed, sample.scene.index.gameplay_files, &*sample.scene.collision_shapes);
  if (!made) return false;
  app.view.emplace();
  app.view->play.emplace(gameplay::play::PlayState{std::move(*made)});
  return true;
}

TEST(Requests, WalkingAndTheTruckReachTheGame) {
  Sample sample;
  App app(options::ViewerOptions{}, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(play_in_view(app, sample));
  game::play::Game& game = app.view->play->game;
  game::input::InputState input;
  (void)game.frame(1.0 / 60.0, input, sample.listed);
  const ecs::Entity truck = *game.truck();

  tarnwick::CapturedStderr captured;
  carry_out_requests(app, commands({Command::Walk{}}));
  EXPECT_TRUE(game.on_foot);
  carry_out_requests(app, commands({Command::Walk{}, Command::PlaceTruck{1.5f, 2.0f, -3.25f, 90.0f},
                                    Command::ShowDetector{2, {1, 2, 3, 0, 0, 0, 1}}, Command::PlayCue{"dig"},
                                    Command::PlaceItem{gameplay::gold::ItemRecord{gameplay::gold::ITEM_PLACE, 0, 7, {4, 5, 6}}}}));
  const std::string log = captured.end();
  EXPECT_FALSE(game.on_foot);
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] driver: out of the truck\n"));
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] driver: back in the truck\n"));
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] the truck is where it was left: [1.5, 2, -3.25]\n"));
  EXPECT_LT(glm::distance(game.transform_of(truck)->first, glm::vec3(1.5f, 2.08f, -3.25f)), 1e-5f);
  EXPECT_EQ(app.view->play->detector_place, gameplay::play::DetectorPlace::left_lying);
  EXPECT_EQ(app.view->play->detector_pose.position, glm::vec3(1, 2, 3));
  EXPECT_EQ(app.view->play->detector_pose.rotation, glm::quat(1, 0, 0, 0));
  // The item is a thing of the game's world now.
  ASSERT_EQ(app.view->play->placed_items.size(), 1u);
  EXPECT_EQ(app.view->play->placed_items[0].id, 7u);
  EXPECT_EQ(game.transform_of(app.view->play->placed_items[0].entity)->first, glm::vec3(4, 5, 6));
  // A cue without a sound goes nowhere, and nothing fails.
  EXPECT_FALSE(app.view->play->sound.has_value());
}

// A save of the profile that fails is logged each time and told to the
// player from the first until a save works again: on the page (at once, on
// any screen) and, without it, before the title's own words. A run whose
// last save failed ends with the words of its error.
TEST(SavingTheProfile, AFailedSaveIsToldUntilASaveWorksAgain) {
  const Sample sample;
  menus::shell::Shell shell({menus::shell::MapEntry{"sample", "sample.tarnwick", "Sample", "", "", ""}}, "sample", "");
  App app(options::ViewerOptions{}, std::move(shell), std::nullopt, {});
  ASSERT_TRUE(play_in_view(app, sample));
  auto page = std::make_unique<testing_support::FakePage>();
  testing_support::FakePage& shown = *page;
  app.view->overlay = std::move(page);
  bool full = true;
  std::vector<std::string> saved;
  app.write_profile = [&](const std::filesystem::path& path, std::string_view text) -> Expected<void, std::string> {
    EXPECT_EQ(path, std::filesystem::path("save/profile.txt"));
    if (full) return unexpected(std::string("No space left on device"));
    saved.emplace_back(text);
    return {};
  };
  const std::string words = "Your progress is not being saved (save/profile.txt: No space left on device)";
  const std::string title = "Tarnwick | 60 fps | 0.00M tris of 0M | 0 clusters (0 sw)";
  const std::string helped = title + "   |   " + std::string(NO_PAGE_TITLE_HELP);
  const auto unsaved_on_page = [&] {
    return nlohmann::json::parse(shown.streamed.back()).value("unsaved", "");
  };
  constexpr float FRAME = 1.0f / 60.0f;

  // The title screen's first document makes the profile due.
  tarnwick::CapturedStderr captured;
  shell_steps(app, *app.view, FRAME);
  std::string log = captured.end();
  EXPECT_THAT(log, HasSubstr("WARN  tarnwick_viewer::desktop::native] save/profile.txt: No space left on device\n"));
  ASSERT_EQ(shown.streamed.size(), 1u);
  EXPECT_EQ(unsaved_on_page(), "") << "made before the save";
  // The next frame tells it.
  shell_steps(app, *app.view, FRAME);
  ASSERT_EQ(shown.streamed.size(), 2u);
  EXPECT_EQ(unsaved_on_page(), words);
  EXPECT_EQ(pageless_title(title, *app.shell), words + "   |   " + helped);
  // How it ends depends on what is on disk (TheRunsEndSaysWhatIsOnDisk).
  EXPECT_THAT(last_save(app).error(),
              ::testing::StartsWith("the game could not save your progress (save/profile.txt: No space left on device): "));
  // Told once: the title screen sends nothing more while it lasts, and a
  // save that fails as the one before did is not logged again.
  const std::size_t sent = shown.streamed.size();
  captured.begin();
  app.shell->profile_due = true;
  shell_steps(app, *app.view, FRAME);
  log = captured.end();
  EXPECT_EQ(shown.streamed.size(), sent);
  EXPECT_EQ(log, "");

  // Room again: the next save is written, and the words go.
  full = false;
  captured.begin();
  app.shell->profile_due = true;
  shell_steps(app, *app.view, FRAME);
  shell_steps(app, *app.view, FRAME);
  log = captured.end();
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] save/profile.txt: saved again\n"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_THAT(saved[0], HasSubstr("map sample\n"));
  EXPECT_EQ(shown.streamed.size(), sent + 1) << "the end of it is sent at once";
  EXPECT_EQ(unsaved_on_page(), "");
  EXPECT_EQ(pageless_title(title, *app.shell), helped);
  EXPECT_TRUE(last_save(app).has_value());
}

// A save that failed is tried again SAVE_RETRY after it was last tried,
// whatever the screen and though nothing else made the profile due, until
// one works; a retry that fails as before is not logged again.
TEST(SavingTheProfile, AFailedSaveIsTriedAgainEveryFewSeconds) {
  menus::shell::Shell shell({menus::shell::MapEntry{"sample", "sample.tarnwick", "Sample", "", "", ""}}, "sample", "");
  // A menu's screen, where nothing else saves until the screen changes.
  shell.screen = menus::shell::Screen::Pause;
  App app(options::ViewerOptions{}, std::move(shell), std::nullopt, {});
  std::string full = "No space left on device";
  std::vector<std::string> tried;
  app.write_profile = [&](const std::filesystem::path&, std::string_view text) -> Expected<void, std::string> {
    tried.emplace_back(text);
    if (!full.empty()) return unexpected(full);
    return {};
  };
  constexpr auto A_MOMENT = std::chrono::milliseconds(1);
  const Clock::time_point before = Clock::now();
  tarnwick::CapturedStderr captured;
  save_profile(app, "day 1\n");
  const Clock::time_point first = app.save_tried;
  EXPECT_GE(first, before);
  ASSERT_TRUE(app.shell->unsaved.has_value());

  retry_failed_save(app, first + SAVE_RETRY - A_MOMENT);
  EXPECT_EQ(tried.size(), 1u) << "not yet";
  retry_failed_save(app, first + SAVE_RETRY);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_THAT(tried[1], HasSubstr("map sample\n")) << "the whole profile";
  EXPECT_FALSE(app.shell->profile_due);
  // Each try starts the wait again.
  const Clock::time_point second = app.save_tried;
  EXPECT_GE(second, first);
  retry_failed_save(app, second + SAVE_RETRY - A_MOMENT);
  EXPECT_EQ(tried.size(), 2u);
  // Another reason is logged.
  full = "Input/output error";
  retry_failed_save(app, second + SAVE_RETRY);
  EXPECT_EQ(tried.size(), 3u);
  std::string log = captured.end();
  EXPECT_EQ(times_in(log, "] save/profile.txt: No space left on device\n"), 1u) << log;
  EXPECT_EQ(times_in(log, "] save/profile.txt: Input/output error\n"), 1u) << log;
  EXPECT_EQ(app.shell->unsaved, "save/profile.txt: Input/output error");

  // Room again: the next retry saves, and the words go; none follows.
  full.clear();
  captured.begin();
  retry_failed_save(app, app.save_tried + SAVE_RETRY);
  log = captured.end();
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_FALSE(app.shell->unsaved.has_value());
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] save/profile.txt: saved again\n"));
  retry_failed_save(app, app.save_tried + 10 * SAVE_RETRY);
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_TRUE(last_save(app).has_value());

  // Without the menus there is nothing to save.
  App menuless(options::ViewerOptions{}, std::nullopt, std::nullopt, {});
  retry_failed_save(menuless, Clock::now() + 10 * SAVE_RETRY);
  save_at_end(menuless);
  EXPECT_TRUE(last_save(menuless).has_value());
}

// On the drive screen the profile is saved every few seconds, a failed save
// is tried again in between, and the run's end saves: whichever save it is,
// a failure is logged when the saves begin to fail and when its reason
// changes, and "saved again" once when one works.
TEST(SavingTheProfile, AFailureIsLoggedOnceForEachReasonWhicheverSaveMeetsIt) {
  const Sample sample;
  menus::shell::Shell shell({menus::shell::MapEntry{"sample", "sample.tarnwick", "Sample", "", "", ""}}, "sample", "");
  shell.screen = menus::shell::Screen::Drive;
  App app(options::ViewerOptions{}, std::move(shell), std::nullopt, {});
  ASSERT_TRUE(play_in_view(app, sample));
  std::string full = "No space left on device";
  std::size_t tried = 0;
  app.write_profile = [&](const std::filesystem::path&, std::string_view) -> Expected<void, std::string> {
    ++tried;
    if (!full.empty()) return unexpected(full);
    return {};
  };
  // A quarter of a second a frame: the drive screen's profile clock comes
  // round every 20 frames, and a retry is due every 12.
  constexpr float FRAME = 0.25f;
  const auto drive = [&](int seconds) {
    for (int frame = 1; frame <= seconds * 4; ++frame) {
      shell_steps(app, *app.view, FRAME);
      if (frame % 12 == 0) retry_failed_save(app, app.save_tried + SAVE_RETRY);
    }
  };
  const std::string no_space = "WARN  tarnwick_viewer::desktop::native] save/profile.txt: No space left on device\n";
  const std::string io_error = "WARN  tarnwick_viewer::desktop::native] save/profile.txt: Input/output error\n";
  const std::string saved_again = "INFO  tarnwick_viewer::desktop::native] save/profile.txt: saved again\n";

  // 40 s of driving with the folder full: the drive screen's saves every
  // five seconds, and the retries between them.
  tarnwick::CapturedStderr captured;
  drive(40);
  std::string log = captured.end();
  EXPECT_GE(tried, 12u);
  EXPECT_EQ(times_in(log, no_space), 1u) << log;
  EXPECT_EQ(app.shell->unsaved, "save/profile.txt: No space left on device");

  // Another reason, then the first again, and the run's end: each change is
  // logged once.
  captured.begin();
  full = "Input/output error";
  drive(12);
  full = "No space left on device";
  drive(12);
  save_at_end(app);
  log = captured.end();
  EXPECT_EQ(times_in(log, io_error), 1u) << log;
  EXPECT_EQ(times_in(log, no_space), 1u) << log;
  EXPECT_LT(log.find(io_error), log.find(no_space)) << log;

  // Room again: one "saved again", and no more however long the drive.
  captured.begin();
  full.clear();
  const std::size_t before_room = tried;
  drive(20);
  save_at_end(app);
  log = captured.end();
  EXPECT_GT(tried, before_room + 4);
  EXPECT_EQ(times_in(log, saved_again), 1u) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  EXPECT_FALSE(app.shell->unsaved.has_value());
}

// A save folder moved away while the game runs, and another copy playing
// from one made in its place: this copy's saves, of every kind, are never
// written beside that one's progress; the log says why once, the player
// sees it, and the run's end says the progress was not saved.
TEST(SavingTheProfile, AFolderAnotherCopyTookInPlaceOfTheOneHeldIsNeverSavedInto) {
  testing_support::TempDir dir;
  const std::filesystem::path save = dir / "save";
  const std::filesystem::path profile = save / "profile.txt";
  options::ViewerOptions options;
  options.trial = save;
  menus::shell::Shell shell({menus::shell::MapEntry{"sample", "sample.tarnwick", "Sample", "", "", ""}}, "sample", "");
  App app(std::move(options), std::move(shell), std::nullopt, {});
  auto held = gameplay::profile::lock_profile_folder(profile);
  ASSERT_TRUE(held);
  app.save_folder = std::move(*held);
  tarnwick::CapturedStderr captured;
  save_profile(app, "day 4\n");
  ASSERT_EQ(testing_support::read_file(profile), "day 4\n");

  std::filesystem::rename(save, dir / "save.away");
  std::filesystem::create_directory(save);
  auto other = lock_folder(save, gameplay::profile::PROFILE_LOCK);
  ASSERT_TRUE(other);
  testing_support::write_file(profile, "day 9\n");
  save_profile(app, "day 5\n");
  retry_failed_save(app, app.save_tried + SAVE_RETRY);
  // Gone again, the other copy's progress is still its own.
  other->release();
  retry_failed_save(app, app.save_tried + SAVE_RETRY);
  save_at_end(app);
  const std::string log = captured.end();

  EXPECT_EQ(testing_support::read_file(profile), "day 9\n");
  EXPECT_EQ(testing_support::read_file(dir / "save.away" / "profile.txt"), "day 4\n");
  const std::string why = path_excerpt(profile) + ": " + path_excerpt(save) +
                          " was moved or removed while the game ran, and another copy of the game plays from the one "
                          "there now";
  EXPECT_EQ(app.shell->unsaved, why);
  EXPECT_EQ(times_in(log, "WARN  tarnwick_viewer::desktop::native] " + why + "\n"), 1u) << log;
  EXPECT_THAT(pageless_title("Tarnwick", *app.shell),
              ::testing::StartsWith("Your progress is not being saved (" + why + ")"));
  ASSERT_FALSE(last_save(app).has_value());
  EXPECT_THAT(last_save(app).error(), ::testing::StartsWith("the game could not save your progress (" + why + "): "));
}

// The run's last save, made as it ends by a close or a quit: when it works
// the run ends well, however the saves before it went; when it fails the
// run's error says what the player has on disk: the profile saved before
// (read at the start, or saved earlier in this run), or nothing at all, a
// new player's.
TEST(SavingTheProfile, TheRunsEndSaysWhatIsOnDisk) {
  struct Case {
    std::string name;
    bool profile_before;  // a profile on disk at the start
    bool first_saved;     // the run's first save worked
    bool last_saved;      // the last save, as the run ends, worked
    std::optional<std::string_view> ending;  // of the run's error; none when it ends well
  };
  const std::vector<Case> cases = {
      {"a profile, the disk full all along", true, false, false, KEPT_AS_IT_WAS},
      {"a new player, the disk full all along", false, false, false, NOTHING_SAVED},
      {"a new player whose first save worked", false, true, false, KEPT_AS_IT_WAS},
      {"a profile, room at the end", true, false, true, std::nullopt},
      {"a new player, room at the end", false, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    options::ViewerOptions options;
    options.trial = dir.path();
    const std::filesystem::path profile = dir / "profile.txt";
    if (c.profile_before) testing_support::write_file(profile, "day 7\nmap sample\n");
    menus::shell::Shell shell({menus::shell::MapEntry{"sample", "sample.tarnwick", "Sample", "", "", ""}}, "sample",
                              c.profile_before ? "day 7\nmap sample\n" : "");
    App app(std::move(options), std::move(shell), std::nullopt, {});
    bool full = !c.first_saved;
    app.write_profile = [&](const std::filesystem::path& path, std::string_view text) -> Expected<void, std::string> {
      if (full) return unexpected(std::string("No space left on device"));
      return gameplay::profile::write_profile_file(path, text);
    };
    tarnwick::CapturedStderr captured;
    app.shell->day = 8;
    app.shell->profile_due = true;
    save_profile(app, *app.shell->profile_text());
    full = !c.last_saved;
    app.shell->day = 9;
    save_at_end(app);
    (void)captured.end();

    const common::RunResult ended = last_save(app);
    if (!c.ending) {
      EXPECT_TRUE(ended.has_value()) << ended.error();
      EXPECT_THAT(testing_support::read_file(profile), HasSubstr("day 9\n")) << "the last save's";
      continue;
    }
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), fmt::format("the game could not save your progress ({}: No space left on device): {}",
                                         path_excerpt(profile), *c.ending));
    EXPECT_EQ(std::filesystem::exists(profile), c.profile_before || c.first_saved);
  }
}

TEST(Titles, TheReadoutOwnsTheTitleEveryTenthOfASecond) {
  game::drive::CarReadout readout;
  readout.speed = 10.0f;
  FrameClocks clocks;
  int stats_asked = 0;
  const auto stats = [&] {
    ++stats_asked;
    return render::RenderStats{};
  };
  std::vector<std::pair<int, std::string>> titles;
  // Three quarters of a second: one frame-rate moment.
  for (int frame = 0; frame < 45; ++frame) {
    if (auto title = update_title(clocks, 1.0f / 60.0f, &readout, stats)) titles.emplace_back(frame, *title);
  }
  // One readout title in seven frames (a tenth of a second is passed at the
  // seventh), the frame rate taken each half second but never shown.
  ASSERT_EQ(titles.size(), 6u);
  EXPECT_EQ(titles[0].first, 6);
  EXPECT_EQ(titles[1].first, 13);
  for (const auto& [frame, title] : titles) {
    EXPECT_THAT(title, ::testing::StartsWith(game::drive::format_car_hud(readout) + "   |   "));
    EXPECT_THAT(title, ::testing::EndsWith(" fps"));
  }
  EXPECT_EQ(stats_asked, 1);
  EXPECT_NEAR(clocks.fps, 60.0f, 0.5f);
  EXPECT_THAT(titles.back().second, HasSubstr("|   60 fps"));
}

TEST(Titles, WithoutAReadoutTheRendererLineComesEveryHalfSecond) {
  render::RenderStats figures;
  figures.main_triangles = 1'234'567;
  figures.source_triangles = 41'500'000;
  figures.main_clusters = 321;
  figures.main_software_clusters = 12;
  EXPECT_EQ(rate_title(59.6f, figures), "Tarnwick | 60 fps | 1.23M tris of 42M | 321 clusters (12 sw)");

  FrameClocks clocks;
  std::vector<int> frames;
  for (int frame = 0; frame < 60; ++frame) {
    if (update_title(clocks, 0.03f, nullptr, [&] { return figures; })) frames.push_back(frame);
  }
  // Seventeen frames make 0.51 s.
  EXPECT_THAT(frames, ::testing::ElementsAre(16, 33, 50));
  EXPECT_NEAR(clocks.fps, 17.0f / 0.51f, 0.01f);
  EXPECT_EQ(readout_title("12 km/h", 49.7f), "12 km/h   |   50 fps");
}

TEST(Pictures, BgraRowsBecomeRgba) {
  std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 10, 20, 30, 40};
  swap_red_and_blue(pixels);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 30, 20, 10, 40}));
}

TEST(GameReadout, TheShellSeesThePlayerAndTheTruck) {
  EXPECT_FALSE(play_readout(nullptr).has_player);

  game::drive::CarReadout car;
  car.on_foot = true;
  car.walker_position = {1, 2, 3};
  car.walker_heading = 0.5f;
  car.position = {4, 5, 6};
  car.rotation = glm::angleAxis(0.25f, glm::vec3(0, 1, 0));
  car.step_position = {4, 5, 6.2f};
  car.step_rotation = glm::angleAxis(0.3f, glm::vec3(0, 1, 0));
  car.forward = {0, 0, 1};
  car.velocity = {7, 0, 0};
  car.tray = game::drive::TrayBox{{1.5f, 0.4f, 1.8f}, {0, 0.9f, 1.2f}};
  for (int i = 0; i < 4; ++i) car.wheels[i].contact_point = glm::vec3(static_cast<float>(i), 0, 0);
  game::race::Lap lap;
  lap.running = true;
  lap.time = 12.5;
  lap.best = 61.0;
  lap.laps = 2;
  lap.valid = false;
  car.lap = lap;
  const menus::shell::PlayReadout play = play_readout(&car);
  EXPECT_TRUE(play.has_player);
  EXPECT_TRUE(play.afoot);
  EXPECT_EQ(play.walker_at, glm::vec3(1, 2, 3));
  EXPECT_EQ(play.walker_heading, 0.5f);
  EXPECT_EQ(play.truck_at, glm::vec3(4, 5, 6));
  EXPECT_EQ(play.truck_turn, car.rotation);
  EXPECT_EQ(play.truck_step_at, glm::vec3(4, 5, 6.2f));
  EXPECT_EQ(play.truck_step_turn, car.step_rotation);
  EXPECT_EQ(play.truck_forward, glm::vec3(0, 0, 1));
  EXPECT_EQ(play.truck_velocity, glm::vec3(7, 0, 0));
  ASSERT_TRUE(play.tray.has_value());
  EXPECT_EQ(play.tray->size, glm::vec3(1.5f, 0.4f, 1.8f));
  EXPECT_EQ(play.wheel_contacts[3], glm::vec3(3, 0, 0));
  ASSERT_TRUE(play.lap.has_value());
  EXPECT_EQ(play.lap->time, 12.5);
  EXPECT_EQ(play.lap->best, 61.0);
  EXPECT_EQ(play.lap->last, std::nullopt);
  EXPECT_EQ(play.lap->count, 2u);
  EXPECT_FALSE(play.lap->valid);
  EXPECT_TRUE(play.lap_timing);

  // Before the start line is first crossed no lap runs.
  car.lap->running = false;
  EXPECT_EQ(play_readout(&car).lap->time, std::nullopt);
  EXPECT_FALSE(play_readout(&car).lap_timing);

  car.driver_brake = 0.25f;
  car.drive = 2;
  EXPECT_EQ(car_readout(car).brake, 0.25f);
  EXPECT_EQ(car_readout(car).drive_mode, 2);
}

}  // namespace
}  // namespace tarnwick::viewer::app
