/*
 * Drives the function that turns the game shell's state into the JSON document the page shows, and
 * checks both the text and the moments it goes out. A test builds a shell, sets its fields by hand
 * or through page messages and menu input, then calls `ui_state_json`, which returns no document
 * when nothing is due. The call also changes the shell: sending empties the menu steps, clears the
 * alert and restarts the stream timer, so the order and number of calls matter in every sequence.
 * The last test runs whole frames in the app's order, to show that messages, input, play and
 * document agree.
 */
#include "hud_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "child.h"
#include "menu_input.h"
#include "ui_messages.h"

namespace tarnwick::viewer::menus::shell {
namespace {

using game::input::InputDevice;
using game::input::InputState;
using gameplay::gold::Aboard;
using gameplay::gold::Chest;
using gameplay::gold::Hand;
using gameplay::gold::Loose;
using gameplay::gold::NamedFile;
using gameplay::gold::Nugget;

// Three of these make 0.05 seconds, the interval at which documents go out while driving, so one
// frame after a document is too soon for the next unless something calls for it.
constexpr float FRAME = 1.0f / 60.0f;

// At the hub, the ridge with its description, climb and length.
Shell shell_with_ridge_described() {
  // The hub has no description, kind or length, which come out as empty strings. It is also the
  // map the shell starts on, so a test that needs a timed map has to set `current_map` to the
  // ridge.
  return Shell({MapEntry{"hub", "hub.tarnwick", "The Hub", "", "", ""},
                MapEntry{"ridge", "ridge.tarnwick", "Red Ridge", "Red rock", "climb", "3 km"}},
               "hub", "");
}

// A truck standing at `centre`, facing -z.
PlayReadout truck_at(glm::vec3 centre) {
  // The contacts lie evenly around `centre`, so a position taken from the truck or from the middle
  // of its wheels is the same point, and the distances in the tests can be worked out from
  // `centre` alone.
  PlayReadout play;
  play.has_player = true;
  play.truck_at = centre;
  play.wheel_contacts = {centre + glm::vec3(-1, 0, -1.5f), centre + glm::vec3(1, 0, -1.5f),
                         centre + glm::vec3(-1, 0, 1.5f), centre + glm::vec3(1, 0, 1.5f)};
  return play;
}

// Throws when no document was sent, so a call through here also checks that one was due. The
// exception fails the test instead of letting it read an empty optional.
nlohmann::json parsed(const std::optional<std::string>& text) {
  if (!text) throw std::runtime_error("no document");
  return nlohmann::json::parse(*text);
}

TEST(UiStateJson, TitleDocument) {
  // The whole text is compared, so the test fixes the order of the keys and the form of the
  // numbers too: a count is printed as 0, a weight as 0.0, and a missing value as null. With no
  // game passed there is no `hud`, `near` or `at`.
  Shell shell = shell_with_ridge_described();
  EXPECT_EQ(ui_state_json(shell, nullptr, FRAME),
            R"({"afoot":false,"by_truck":false,"chest":[0,0.0],"day":1,"detector":"hand","hand":null,)"
            R"("holding":"detector","hub":true,"map":{"about":"","best":null,"built":false,"kind":"","length":"",)"
            R"("name":"hub","timed":false,"title":"The Hub"},"mode":"roam","money":0,"nav":[],"pad":false,)"
            R"("screen":"title","signal":null,"tray":[0,0.0],"use":null})");
}

// The readouts are picked so that each conversion shows. A speed of -10 m/s becomes 36.0, without
// its sign and in km/h; 2500.4 rpm becomes 2500.0; a throttle of 0.456 becomes 0.46. Pitch 2.5 and
// roll -1.5 become 3.0 and -2.0, as halves round away from zero.
TEST(UiStateJson, DrivingDocument) {
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Drive;
  shell.current_map = "ridge";
  shell.laps = true;
  shell.day = 3;
  shell.money = 1234;
  shell.pad = true;
  shell.nav = {"up", "back"};
  // Half of the 0.45 seconds that the enter key must be held, which the document gives as the
  // fraction 0.5.
  shell.enter_hold = 0.225f;
  shell.best_laps["ridge"] = 61.25;
  shell.chart = Chart{"ridge.png", 500.0f};
  // The ridge's edge is 100 - 10 = 90 away, the buyer's 20 - 5 = 15, so the buyer is the near
  // place. It lies towards +x of a truck facing -z, hence the bearing of 90. The buyer counts only
  // because the tray is loaded below.
  shell.places = {Place{"ridge", 12.5f, 0, -140, 10}, Place{"buyer", 32.5f, 0, -40, 5}};
  shell.gold.nuggets = {Nugget{Aboard{}, 1, 0.25f, 7}};

  PlayReadout play = truck_at({12.5f, 0, -40});
  play.lap = LapRecord{12.5, std::nullopt, 61.25, 2, true, false};
  CarReadout car;
  car.speed = -10.0f;
  car.rpm = 2500.4f;
  car.gear = 2;
  car.rev_limit = 4500.0f;
  car.throttle = 0.456f;
  car.traction = true;
  car.drive_mode = 1;
  car.four_wheel_drive = true;
  car.rear_locked = true;
  car.aired_down = true;
  car.pitch = 2.5f;
  car.roll = -1.5f;
  const PageGame game{play, car};

  EXPECT_EQ(ui_state_json(shell, &game, FRAME),
            R"({"afoot":false,"at":{"afoot":false,"heading":0.0,"x":12.5,"z":-40.0},"by_truck":false,)"
            R"("chart":{"file":"ridge.png","half":500.0},"chest":[0,0.0],"day":3,"detector":"hand","hand":null,)"
            R"("holding":"detector","hub":false,"hud":{"abs":false,"aired_down":true,"brake":0.0,"descent":false,)"
            R"("drive":"4H","four_wheel_drive":true,"front_locked":false,"gear":"2","limit":4500.0,"pitch":3.0,)"
            R"("rear_locked":true,"roll":-2.0,"rpm":2500.0,"speed":36.0,"throttle":0.46,"traction":true},)"
            R"("lap":{"best":61.25,"count":2,"last":null,"last_valid":false,"time":12.5,"valid":true},)"
            R"("map":{"about":"Red rock","best":61.25,"built":false,"kind":"climb","length":"3 km","name":"ridge",)"
            R"("timed":true,"title":"Red Ridge"},"mode":"laps","money":1234,"nav":["up","back"],)"
            R"("near":{"bearing":90.0,"distance":15.0,"hold":0.5,"inside":false,"title":"Gold Buyer"},"pad":true,)"
            R"("places":[{"kind":"trailhead","title":"Red Ridge","x":12.5,"z":-140.0},)"
            R"({"kind":"buyer","title":"Gold Buyer","x":32.5,"z":-40.0}],"screen":"drive","signal":null,)"
            R"("tray":[1,0.25],"use":null})");
  // Menu steps are handed over once: sending the document empties the list, or the page would take
  // the same step again with the next one.
  EXPECT_TRUE(shell.nav.empty());
}

TEST(UiStateJson, OfferDocument) {
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Offer;
  shell.places = {Place{"ridge", 0, 0, 0, 10}, Place{"nowhere", 0, 0, 0, 10}};
  // An index into `places`, not a map name: the place's own name then leads to the map whose
  // description is offered.
  shell.offered_place = 0;
  shell.weather_choice = 3;
  EXPECT_EQ(ui_state_json(shell, nullptr, FRAME),
            R"({"afoot":false,"by_truck":false,"chest":[0,0.0],"day":1,"detector":"hand","hand":null,)"
            R"("holding":"detector","hub":true,"map":{"about":"","best":null,"built":false,"kind":"","length":"",)"
            R"("name":"hub","timed":false,"title":"The Hub"},"mode":"roam","money":0,"nav":[],)"
            R"("offer":{"about":"Red rock","best":null,"built":false,"kind":"climb","length":"3 km","name":"ridge",)"
            R"("timed":true,"title":"Red Ridge"},"pad":false,"screen":"offer","signal":null,"time":1,)"
            R"("times":["Dawn","Day","Dusk","Night"],"tray":[0,0.0],"use":null,"weather":3,)"
            R"("weathers":["Clear","Fair","Overcast","Storm"]})");

  // A place that names no map is offered under its own name; one beyond the
  // places offers nothing.
  shell.offered_place = 1;
  // Makes the next call see a new screen, so it sends a full document whatever the timer says.
  // Without it this call could return nothing, as the screen has not changed. Later tests use the
  // same step.
  shell.last_screen = NO_SCREEN;
  EXPECT_EQ(parsed(ui_state_json(shell, nullptr, FRAME))["offer"].dump(),
            R"({"built":true,"name":"nowhere","title":"nowhere"})");
  shell.offered_place = 2;
  shell.last_screen = NO_SCREEN;
  // An index of 2 with two places is out of range. The document still goes out, but without the
  // offer and without the time and weather choices that belong to it.
  const nlohmann::json beyond = parsed(ui_state_json(shell, nullptr, FRAME));
  for (const char* key : {"offer", "times", "weathers", "time", "weather"}) EXPECT_FALSE(beyond.contains(key)) << key;
}

TEST(UiStateJson, BuyerDocument) {
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Buyer;
  shell.gold.detector = gameplay::gold::Slung{};
  // Only the nugget aboard is for sale: 0.5 kilos at 2400 pays 1200. Of the two in the hand the
  // document shows the first, 0.75, and with the detector slung the player is holding a nugget.
  shell.gold.nuggets = {Nugget{Hand{}, 1, 0.75f, 1}, Nugget{Hand{}, 2, 0.3f, 2}, Nugget{Aboard{}, 3, 0.5f, 3}};
  EXPECT_EQ(ui_state_json(shell, nullptr, FRAME),
            R"({"afoot":false,"buyer":{"count":1,"kilos":0.5,"pays":1200,"rate":2400.0,"sold":null},)"
            R"("by_truck":false,"chest":[0,0.0],"day":1,"detector":"slung","hand":0.75,"holding":"nugget",)"
            R"("hub":true,"map":{"about":"","best":null,"built":false,"kind":"","length":"","name":"hub",)"
            R"("timed":false,"title":"The Hub"},"mode":"roam","money":0,"nav":[],"pad":false,"screen":"buyer",)"
            R"("signal":null,"tray":[1,0.5],"use":null})");

  // The sale goes through the page's message, as in play. It empties the tray, pays the 1200 into
  // the money and leaves a record in `sold`; the nuggets in the hand are not part of the count.
  InputState input;
  handle_page_message(shell, "do sell", input);
  const nlohmann::json sold = parsed(ui_state_json(shell, nullptr, FRAME));
  EXPECT_EQ(sold["buyer"].dump(), R"({"count":0,"kilos":0.0,"pays":0,"rate":2400.0,"sold":{"count":1,"kilos":0.5,"paid":1200}})");
  EXPECT_EQ(sold["money"], 1200);
}

// Which of `frames` calls of the given length send a document.
std::vector<bool> sends(Shell& shell, int frames, float dt) {
  // Each call moves the shell's timer on and may send, so the answers depend on the calls before,
  // and a second series carries on from where the first ended.
  std::vector<bool> out;
  for (int i = 0; i < frames; ++i) out.push_back(ui_state_json(shell, nullptr, dt).has_value());
  return out;
}

TEST(UiStateJson, SendCadence) {
  Shell drive = shell_with_ridge_described();
  drive.screen = Screen::Drive;
  EXPECT_EQ(sends(drive, 10, FRAME), (std::vector<bool>{true, false, false, true, false, false, true, false, false, true}));
  EXPECT_EQ(sends(drive, 4, 1.0f / 20.0f), std::vector<bool>(4, true));

  // A new screen goes out at once, whatever the time since the last one.
  drive.screen = Screen::Pause;
  EXPECT_EQ(sends(drive, 3, FRAME), (std::vector<bool>{true, false, false}));

  Shell title = shell_with_ridge_described();
  InputState input;
  EXPECT_TRUE(ui_state_json(title, nullptr, FRAME));
  const std::uint64_t random = title.random;
  EXPECT_EQ(sends(title, 30, FRAME), std::vector<bool>(30, false));
  // The timer runs on while nothing is sent: thirty frames add up to half a second. The tolerance
  // is for the rounding of thirty float additions.
  EXPECT_NEAR(title.stream_timer, 30 * FRAME, 1e-5f);
  EXPECT_EQ(title.random, random);  // stirred only when sending

  // A menu step is news of its own: it brings out a document on a screen that had been silent for
  // thirty frames, and that document restarts the timer and stirs the random number.
  input.set_control(InputDevice::Key, "ArrowDown", 1.0f);
  menu_input(title, input, FRAME);
  EXPECT_EQ(parsed(ui_state_json(title, nullptr, FRAME))["nav"].dump(), R"(["down"])");
  EXPECT_NE(title.random, random);
  EXPECT_EQ(title.stream_timer, 0.0f);
  // The key is still down, but holding it gives no second step in the very next frame, so there is
  // nothing to send.
  menu_input(title, input, FRAME);
  EXPECT_FALSE(ui_state_json(title, nullptr, FRAME));

  // Saying hello sends everything again.
  handle_page_message(title, "hello", input);
  EXPECT_TRUE(ui_state_json(title, nullptr, FRAME));
}

// An alert goes out in the next frame on any screen, even one that sends
// nothing else then, and only once.
TEST(UiStateJson, AnAlertGoesOutAtOnceAndOnce) {
  for (const Screen screen : {Screen::Title, Screen::Drive, Screen::Pause}) {
    SCOPED_TRACE(static_cast<int>(screen));
    Shell shell = shell_with_ridge_described();
    shell.screen = screen;
    ASSERT_TRUE(ui_state_json(shell, nullptr, FRAME));
    // On the title and pause screens nothing has changed; on the drive screen only 1/60 of the
    // 0.05 seconds has passed. The document after this one can therefore only be due to the alert.
    EXPECT_FALSE(ui_state_json(shell, nullptr, FRAME)) << "nothing new to send";
    shell.alert = "Red Ridge could not be opened.";
    const nlohmann::json doc = parsed(ui_state_json(shell, nullptr, FRAME));
    EXPECT_EQ(doc.value("alert", ""), "Red Ridge could not be opened.");
    EXPECT_FALSE(shell.alert.has_value());
    // A forced document shows that the alert is really gone from the state. Silence alone would
    // not tell a cleared alert from one waiting for the next document.
    shell.last_screen = NO_SCREEN;
    EXPECT_FALSE(parsed(ui_state_json(shell, nullptr, FRAME)).contains("alert"));
  }
}

// Progress that can't be saved is in every document while it lasts; its
// start and its end each go out in the next frame on any screen, once.
TEST(UiStateJson, UnsavedProgressIsInEveryDocumentWhileItLasts) {
  const std::string why = "save/profile.txt: No space left on device";
  const std::string words = "Your progress is not being saved (save/profile.txt: No space left on device)";
  EXPECT_EQ(unsaved_words(why), words);
  for (const Screen screen : {Screen::Title, Screen::Drive, Screen::Pause}) {
    SCOPED_TRACE(static_cast<int>(screen));
    Shell shell = shell_with_ridge_described();
    shell.screen = screen;
    ASSERT_FALSE(parsed(ui_state_json(shell, nullptr, FRAME)).contains("unsaved"));
    EXPECT_FALSE(ui_state_json(shell, nullptr, FRAME)) << "nothing new to send";

    shell.unsaved = why;
    EXPECT_EQ(parsed(ui_state_json(shell, nullptr, FRAME)).value("unsaved", ""), words);
    // While driving, documents also go out by time, so one sent there would not mean that the text
    // was told again.
    if (screen != Screen::Drive) {
      EXPECT_FALSE(ui_state_json(shell, nullptr, FRAME)) << "told once";
    }
    // Every document carries it: a page that said hello again shows it.
    shell.last_screen = NO_SCREEN;
    EXPECT_EQ(parsed(ui_state_json(shell, nullptr, FRAME)).value("unsaved", ""), words);

    // Sending does not clear this field, unlike the alert: it stays until the saving side resets
    // it. The reset is itself a change, so the page gets a document without the key and can take
    // the warning down.
    shell.unsaved.reset();
    EXPECT_FALSE(parsed(ui_state_json(shell, nullptr, FRAME)).contains("unsaved"));
    if (screen != Screen::Drive) {
      EXPECT_FALSE(ui_state_json(shell, nullptr, FRAME));
    }
  }
}

// Each call is 0.05 seconds long, so every one sends while driving and 100 of them make five
// seconds. The change of screen in the first call marks the profile as due at once; the test then
// clears the mark, as the code that saves would, to time the next one.
TEST(UiStateJson, ProfileDueOnAScreenChangeAndEveryFiveSecondsOfDriving) {
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Drive;
  ASSERT_TRUE(ui_state_json(shell, nullptr, 0.05f));
  EXPECT_TRUE(shell.profile_due);
  shell.profile_due = false;
  // The first call is counted too. The limit of 200 ends the loop if the mark never comes, and the
  // bounds of 99 and 101 leave one call either way for the rounding of the summed floats.
  int frames = 1;
  while (!shell.profile_due && frames < 200) {
    ASSERT_TRUE(ui_state_json(shell, nullptr, 0.05f));
    ++frames;
  }
  EXPECT_GE(frames, 99);
  EXPECT_LE(frames, 101);
  EXPECT_EQ(shell.profile_timer, 0.0f);
}

TEST(UiStateJson, TheScreenIsLogged) {
  // Run in a child process so that what it writes to standard error can be read. The title is
  // passed twice, the second time without a change of screen, and must be logged once only.
  const auto outcome = testing_support::in_child([] {
    Shell shell = shell_with_ridge_described();
    (void)ui_state_json(shell, nullptr, FRAME);
    (void)ui_state_json(shell, nullptr, FRAME);
    shell.screen = Screen::Drive;
    (void)ui_state_json(shell, nullptr, FRAME);
    return 0;
  });
  ASSERT_EQ(outcome.exit_code, 0);
  const auto title = outcome.err.find("tarnwick_viewer::shell] screen: title\n");
  EXPECT_NE(title, std::string::npos) << outcome.err;
  // The first and the last match must be the same line. `rfind` lands on the word `screen`, so the
  // length of the text before it is taken off to compare the two positions.
  EXPECT_EQ(title, outcome.err.rfind("screen: title") - std::string_view("tarnwick_viewer::shell] ").size());
  EXPECT_NE(outcome.err.find("tarnwick_viewer::shell] screen: drive\n"), std::string::npos) << outcome.err;
}

TEST(UiStateJson, GameKeysOnlyWithAGame) {
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Drive;
  // The chart belongs to the shell, so it stays in the document without a game. The position, the
  // lap, the near place and the readouts come from the game and are left out.
  shell.chart = Chart{"c.png", 10.0f};
  const nlohmann::json without = parsed(ui_state_json(shell, nullptr, FRAME));
  for (const char* key : {"hud", "lap", "near", "at"}) EXPECT_FALSE(without.contains(key)) << key;
  EXPECT_TRUE(without.contains("chart"));

  PlayReadout play = truck_at({0, 0, 0});
  play.lap = LapRecord{std::nullopt, 80.5, std::nullopt, 1, false, true};
  const PageGame game{play, CarReadout{}};
  shell.last_screen = NO_SCREEN;
  nlohmann::json with = parsed(ui_state_json(shell, &game, FRAME));
  EXPECT_TRUE(with["near"].is_null());
  EXPECT_TRUE(with.contains("hud") && with.contains("at"));
  EXPECT_FALSE(with.contains("lap"));  // roam mode
  EXPECT_EQ(with["hud"]["gear"], "N");

  // The same lap record was left out above because the shell was roaming. In laps mode it appears,
  // with null for the times that are not there yet.
  shell.laps = true;
  shell.last_screen = NO_SCREEN;
  with = parsed(ui_state_json(shell, &game, FRAME));
  EXPECT_EQ(with["lap"].dump(), R"({"best":null,"count":1,"last":80.5,"last_valid":true,"time":null,"valid":false})");
}

TEST(UiStateJson, HeadingsBearingsAndGears) {
  // Headings are degrees from -z, growing towards +x; a bearing is the direction to the place less
  // the truck's heading. In the third case the place lies at 135 and the truck heads 90, which
  // leaves 45.
  const struct {
    glm::vec3 forward;
    glm::vec3 place;
    float heading, bearing;
  } cases[] = {
      {{0, 0, -1}, {10, 0, 0}, 0.0f, 90.0f},
      {{1, 0, 0}, {0, 0, -10}, 90.0f, -90.0f},
      {{1, 0, 0}, {10, 0, 10}, 90.0f, 45.0f},
      {{0, 0, 1}, {0, 0, -10}, 180.0f, -180.0f},  // straight behind: the sign of a zero decides
  };
  for (const auto& c : cases) {
    Shell shell = shell_with_ridge_described();
    shell.screen = Screen::Drive;
    shell.chart = Chart{"c.png", 10.0f};
    shell.places = {Place{"ridge", c.place.x, 0, c.place.z, 2}};
    PlayReadout play = truck_at({0, 0, 0});
    play.truck_forward = c.forward;
    const PageGame game{play, CarReadout{}};
    const nlohmann::json doc = parsed(ui_state_json(shell, &game, FRAME));
    EXPECT_EQ(doc["at"]["heading"], c.heading) << c.forward.x << " " << c.forward.z;
    EXPECT_EQ(doc["near"]["bearing"], c.bearing) << c.place.x << " " << c.place.z;
    EXPECT_EQ(doc["near"]["title"], "Red Ridge");
  }

  // On foot the walker's own position and turned heading count.
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Drive;
  shell.chart = Chart{"c.png", 10.0f};
  shell.afoot = true;
  shell.walker_at = {3.5f, 1, -2.25f};
  // The walker's heading is in radians and turns the other way, so -π/2 comes out as 90 degrees.
  // The truck stays at the origin, so 3.5 and -2.25 can only be the walker's position.
  shell.walker_heading = -1.5707964f;
  const PlayReadout play = truck_at({0, 0, 0});
  const PageGame game{play, CarReadout{}};
  EXPECT_EQ(parsed(ui_state_json(shell, &game, FRAME))["at"].dump(),
            R"({"afoot":true,"heading":90.0,"x":3.5,"z":-2.25})");

  // Only -1 is shown as R and only 0 as N; any other gear, even -2, is printed as its number.
  const struct {
    std::int32_t gear;
    const char* text;
  } gears[] = {{-1, "R"}, {0, "N"}, {1, "1"}, {6, "6"}, {-2, "-2"}};
  for (const auto& g : gears) {
    CarReadout car;
    car.gear = g.gear;
    const PageGame with_gear{play, car};
    shell.last_screen = NO_SCREEN;
    EXPECT_EQ(parsed(ui_state_json(shell, &with_gear, FRAME))["hud"]["gear"], g.text);
  }
}

TEST(UiStateJson, TheBuyerAndTheShedAreNearOnlyWithALoadedTray) {
  // From the truck the edges are 85 away for the ridge, 15 for the buyer and 5 for the shed. An
  // empty tray passes over the two nearer ones, a loaded one picks the shed. Standing in the
  // buyer's place picks it even with an empty tray, and index 7, beyond the three places, is
  // ignored, so the nearest is taken again.
  const struct {
    bool loaded;
    std::optional<std::size_t> standing_in;
    const char* title;  // none for null
  } cases[] = {{false, std::nullopt, "Red Ridge"}, {true, std::nullopt, "The Shed"}, {false, 1, "Gold Buyer"},
               {true, 7, "The Shed"}};
  for (const auto& c : cases) {
    Shell shell = shell_with_ridge_described();
    shell.screen = Screen::Drive;
    shell.places = {Place{"ridge", 0, 0, -90, 5}, Place{"buyer", 0, 0, -20, 5}, Place{"shed", 0, 0, 10, 5}};
    shell.near_place = c.standing_in;
    if (c.loaded) shell.gold.nuggets = {Nugget{Aboard{}, 1, 0.1f, 1}};
    const PlayReadout play = truck_at({0, 0, 0});
    const PageGame game{play, CarReadout{}};
    EXPECT_EQ(parsed(ui_state_json(shell, &game, FRAME))["near"]["title"], c.title) << c.loaded;
  }
  Shell shell = shell_with_ridge_described();
  shell.screen = Screen::Drive;
  shell.places = {Place{"buyer", 0, 0, -20, 5}, Place{"shed", 0, 0, 10, 5}};
  const PlayReadout play = truck_at({0, 0, 0});
  const PageGame game{play, CarReadout{}};
  const nlohmann::json doc = parsed(ui_state_json(shell, &game, FRAME));
  EXPECT_TRUE(doc["near"].is_null());

  // Inside a place's radius: no distance left, and inside.
  shell.gold.nuggets = {Nugget{Aboard{}, 1, 0.1f, 1}};
  // The shed's centre is 10 away, so a radius of 11 would leave -1; the distance stops at 0.0.
  shell.places[1].radius = 11.0f;
  shell.last_screen = NO_SCREEN;
  EXPECT_EQ(parsed(ui_state_json(shell, &game, FRAME))["near"].dump(),
            R"({"bearing":180.0,"distance":0.0,"hold":0.0,"inside":true,"title":"The Shed"})");
}

TEST(UiStateJson, SignalUseAndByTheTruck) {
  const glm::vec3 walker{0, 0, 0};
  // The signal is measured along the ground: the nugget at height 1 counts as 1.5 away, not 1.8.
  // It can be picked up there, but not at 1.7, though the detector already gives 0.88. A nugget of
  // another map or one lying in the chest gives no signal, and nobody on foot means null, not 0.0.
  const struct {
    bool afoot;
    std::vector<Nugget> nuggets;
    bool chest;
    const char* signal;
    const char* use;
  } cases[] = {
      {true, {}, false, "0.0", "null"},
      {false, {}, false, "null", "null"},
      {true, {Nugget{Loose{"hub", {1.7f, 0, 0}, {1, 0, 0, 0}}, 1, 0.1f, 1}}, false, "0.88", "null"},
      {true, {Nugget{Loose{"hub", {0, 1, 1.5f}, {1, 0, 0, 0}}, 1, 0.1f, 1}}, false, "0.89411765", R"("pick")"},  // 0.88 + 0.12 (1 - 1.5 / 1.7)
      {false, {Nugget{Loose{"hub", {0, 1, 1.5f}, {1, 0, 0, 0}}, 1, 0.1f, 1}}, false, "null", "null"},
      {true, {Nugget{Loose{"ridge", {1.7f, 0, 0}, {1, 0, 0, 0}}, 1, 0.1f, 1}}, false, "0.0", "null"},
      {true, {Nugget{Loose{"hub", {1.7f, 0.2f, 0}, {1, 0, 0, 0}}, 1, 0.1f, 1}}, true, "0.0", "null"},
  };
  for (const auto& c : cases) {
    Shell shell = shell_with_ridge_described();
    shell.screen = Screen::Drive;
    shell.afoot = c.afoot;
    shell.walker_at = walker;
    // Near enough to a walker at the origin to count as by the truck, but only on foot: the driver
    // gets false from the same position.
    shell.truck_at = {4.1f, 0, 0};
    shell.gold.nuggets = c.nuggets;
    if (c.chest) shell.gold.chest = Chest{1.7f, 0, 0, 0};
    const nlohmann::json doc = parsed(ui_state_json(shell, nullptr, FRAME));
    EXPECT_EQ(doc["signal"].dump(), c.signal) << c.afoot << " " << c.nuggets.size() << " " << c.chest;
    EXPECT_EQ(doc["by_truck"], c.afoot);
    EXPECT_EQ(doc["use"].dump(), c.use);
    if (c.chest) {
      EXPECT_EQ(doc["chest"].dump(), "[1,0.1]");
    }
  }
}

// One frame as the app runs it: the page's messages, the menu input, the
// play frame's emptying of the pressed set, the play update and the
// document.
std::optional<std::string> run_frame(Shell& shell, InputState& input, const PlayReadout& play,
                                     std::initializer_list<std::string_view> messages, float dt) {
  // Messages come first so that a key sent by the page acts in the same frame, and the document
  // comes last so that it shows the result. The commands are dropped at the end, or they would
  // pile up from frame to frame.
  for (const std::string_view message : messages) handle_page_message(shell, message, input);
  if (menu_input(shell, input, dt).run == MenuRun::Play) input.clear_pressed();
  shell.play_update(&play);
  const PageGame game{play, CarReadout{}};
  std::optional<std::string> document = ui_state_json(shell, &game, dt);
  shell.commands.clear();
  return document;
}

TEST(UiStateJson, AScriptedVisitToATrailhead) {
  Shell shell = shell_with_ridge_described();
  shell.load_places(std::vector<NamedFile>{{"hub.places", "place ridge 0 0 0 10\nplace buyer 40 0 0 5\n"}});
  const PlayReadout play = truck_at({0, 0, 0});
  InputState input;

  EXPECT_EQ(parsed(run_frame(shell, input, play, {"hello"}, 0.25f))["screen"], "title");
  EXPECT_FALSE(run_frame(shell, input, play, {}, 0.25f));
  EXPECT_EQ(parsed(run_frame(shell, input, play, {"do start"}, 0.25f))["screen"], "drive");
  // One frame of 0.25 seconds out of 0.45 gives 0.5555556. The next frame brings the hold to 0.5
  // seconds, past the limit, so the offer opens and the hold is back at 0.0.
  EXPECT_EQ(parsed(run_frame(shell, input, play, {"key Enter 1"}, 0.25f))["near"]["hold"].dump(), "0.5555556");
  EXPECT_EQ(run_frame(shell, input, play, {}, 0.25f),
            R"({"afoot":false,"by_truck":false,"chest":[0,0.0],"day":1,"detector":"hand","hand":null,)"
            R"("holding":"detector","hub":true,"hud":{"abs":false,"aired_down":false,"brake":0.0,"descent":false,)"
            R"("drive":"2H","four_wheel_drive":false,"front_locked":false,"gear":"N","limit":0.0,"pitch":0.0,)"
            R"("rear_locked":false,"roll":0.0,"rpm":0.0,"speed":0.0,"throttle":0.0,"traction":false},)"
            R"("map":{"about":"","best":null,"built":false,"kind":"","length":"","name":"hub","timed":false,)"
            R"("title":"The Hub"},"mode":"roam","money":0,"nav":[],)"
            R"("near":{"bearing":0.0,"distance":0.0,"hold":0.0,"inside":true,"title":"Red Ridge"},)"
            R"("offer":{"about":"Red rock","best":null,"built":false,"kind":"climb","length":"3 km","name":"ridge",)"
            R"("timed":true,"title":"Red Ridge"},"pad":false,"screen":"offer","signal":null,"time":1,)"
            R"("times":["Dawn","Day","Dusk","Night"],"tray":[0,0.0],"use":null,"weather":1,)"
            R"("weathers":["Clear","Fair","Overcast","Storm"]})");

  const nlohmann::json chosen =
      parsed(run_frame(shell, input, play, {"set weather 2", "pad button south 1", "pad axis left_y 0.9"}, 0.25f));
  EXPECT_EQ(chosen["weather"], 2);
  EXPECT_EQ(chosen["pad"], true);
  // In the order the page sent them; the stick pushed down is not also up.
  EXPECT_EQ(chosen["nav"].dump(), R"(["accept","down"])");
  // The button and the stick are still held, yet neither gives another step, so no document is
  // due.
  EXPECT_FALSE(run_frame(shell, input, play, {}, 0.25f));

  // Leaving with enter still down: the latch holds until it is let go.
  EXPECT_EQ(parsed(run_frame(shell, input, play, {"do leave"}, 0.25f))["screen"], "drive");
  // Four frames make a full second, more than twice the hold that opens an offer. Without the
  // latch the trailhead would open again at once for a player who has just left it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(parsed(run_frame(shell, input, play, {}, 0.25f))["screen"], "drive");
  EXPECT_TRUE(shell.enter_latch);
  EXPECT_EQ(parsed(run_frame(shell, input, play, {"key Enter 0", "pad button south 0"}, 0.25f))["near"]["hold"].dump(),
            "0.0");
  EXPECT_FALSE(shell.enter_latch);
  // After the release the hold starts again from nothing: one frame gives the same fraction as the
  // first time.
  EXPECT_EQ(parsed(run_frame(shell, input, play, {"key Enter 1"}, 0.25f))["near"]["hold"].dump(), "0.5555556");
}

}  // namespace
}  // namespace tarnwick::viewer::menus::shell
