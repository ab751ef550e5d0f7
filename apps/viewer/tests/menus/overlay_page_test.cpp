// The project's page in the engine that shows it: WebKitGTK, over a window
// on an X server of the test's own. The page's posts come back through the
// bridge's own window.ipc into the inbox, where the test reads them; the
// documents it is given are made by the game's own writers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <thread>

#include "child.h"
#include "event_loop.h"
#include "hud_state.h"
#include "loading.h"
#include "menu_input.h"
#include "overlay.h"
#include "scene_view.h"
#include "shell.h"
#include "tarnwick/base/captured_stderr.h"
#include "ui_messages.h"
#include "x_server.h"

#include <SDL.h>

namespace tarnwick::viewer::menus::overlay {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Screen;
using testing_support::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr float FRAME = 1.0f / 60.0f;
const fs::path PAGE = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";

std::string state_of(shell::Shell& shell, const shell::PageGame* game = nullptr) {
  shell.last_screen = shell::NO_SCREEN;
  const std::optional<std::string> doc = shell::ui_state_json(shell, game, FRAME);
  if (!doc) throw std::runtime_error("the shell sent no document");
  return *doc;
}

// A truck standing at the origin facing -z, 36 km/h in second gear.
struct Driving {
  shell::PlayReadout play;
  shell::PageGame game{play, {}};
  Driving() {
    play.has_player = true;
    play.wheel_contacts = {glm::vec3(-1, 0, -1.5f), glm::vec3(1, 0, -1.5f), glm::vec3(-1, 0, 1.5f),
                           glm::vec3(1, 0, 1.5f)};
    game.car.speed = 10.0f;
    game.car.gear = 2;
    game.car.rpm = 2400.0f;
    game.car.rev_limit = 4800.0f;
    game.car.drive_mode = 2;
    game.car.abs = true;
  }
};

class PageInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_X_SERVER(x_);
    setenv("DISPLAY", x_.display().c_str(), 1);
    // The web view's data folders go to the test's own folder.
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    auto loop = app::EventLoop::start();
    ASSERT_TRUE(loop.has_value()) << loop.error();
    loop_.emplace(std::move(*loop));
    devices::WindowSettings settings;
    settings.width = 640;
    settings.height = 360;
    auto window = devices::make_window(settings);
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = *window;
    overlay_ = make_overlay(window_, PAGE);
    ASSERT_NE(overlay_, nullptr);
    ASSERT_TRUE(pump_until([&] { return !posted_.empty(); }, 30s)) << "the page never posted";
    ASSERT_THAT(posted_, ElementsAre("hello")) << "the page's first word";
    posted_.clear();
    testing_support::write_file(dir_ / "hub.tarnwick", "");
    testing_support::write_file(dir_ / "ridge.tarnwick", "");
  }

  // The hub and Red Ridge, whose scene files are here, and Far Gully, whose
  // file is not.
  shell::Shell make_shell() const {
    const auto map = [&](std::string name, std::string title, std::string about, std::string kind, std::string length) {
      const std::string scene = (dir_ / (name + ".tarnwick")).string();
      return shell::MapEntry{std::move(name),  scene,           std::move(title),
                             std::move(about), std::move(kind), std::move(length)};
    };
    return shell::Shell({map("hub", "The Hub", "Home ground", "", ""),
                         map("ridge", "Red Ridge", "Red rock all the way", "climb", "3 km"),
                         map("gully", "Far Gully", "Down by the creek", "", "2 km")},
                        "hub", "");
  }

  // Lets the web view work until the condition holds; false after the time.
  bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds most = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
    while (true) {
      overlay_->pump();
      for (std::string& message : overlay_->take_messages()) {
        if (message.starts_with("answer ")) {
          answers_.push_back(message.substr(7));
        } else {
          posted_.push_back(std::move(message));
        }
      }
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  // The value of a script expression in the page, through the page's own
  // window.ipc.
  json ask(const std::string& expression) {
    answers_.clear();
    overlay_->eval("window.ipc.postMessage('answer '+JSON.stringify((function(){return (" + expression + ");})()))");
    if (!pump_until([&] { return !answers_.empty(); })) {
      ADD_FAILURE() << "no answer to " << expression;
      return nullptr;
    }
    return json::parse(answers_.front());
  }

  // Hands the page a document and waits until it has run.
  void receive(const std::string& doc) {
    overlay_->stream(doc);
    (void)ask("0");
  }

  // The screen's panel that shows, and its text.
  struct Shown {
    std::string screen, panel, text;
  };
  Shown shown() {
    const json j = ask(
        "(function(){var p=['hud','menu','loading','sleep'].filter(function(n){return !document.getElementById(n).hidden;});"
        "return {screen:document.body.dataset.screen||'',panel:p.join(','),"
        "text:p.length?document.getElementById(p[0]).innerText:''};})()");
    return Shown{j.value("screen", ""), j.value("panel", ""), j.value("text", "")};
  }

  // The centre of the first element the selector finds, in CSS pixels.
  std::pair<double, double> centre_of(const std::string& selector) {
    const json r = ask("(function(){var r=document.querySelector(" + json(selector).dump() +
                       ").getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()");
    return {r.at(0).get<double>(), r.at(1).get<double>()};
  }

  // What the page posts for a pointer press at the centre of an element.
  std::vector<std::string> press(const std::string& selector, double scale = 1.0) {
    const auto [x, y] = centre_of(selector);
    return press_at(x, y, scale);
  }
  // ... at a point of the page.
  std::vector<std::string> press_at(double x, double y, double scale = 1.0) {
    posted_.clear();
    overlay_->pointer("down", x * scale, y * scale, scale);
    overlay_->pointer("up", x * scale, y * scale, scale);
    (void)ask("0");
    return std::exchange(posted_, {});
  }

  // What the page posts for a document with these nav words.
  std::vector<std::string> after_nav(shell::Shell& shell, std::vector<std::string_view> words) {
    posted_.clear();
    shell.nav.assign(words.begin(), words.end());
    receive(state_of(shell));
    return std::exchange(posted_, {});
  }

  TempDir dir_;
  testing_support::XServer x_;
  std::optional<app::EventLoop> loop_;
  std::shared_ptr<devices::Window> window_;
  std::unique_ptr<Overlay> overlay_;
  std::vector<std::string> posted_, answers_;
};

TEST_F(PageInWebKit, EveryScreenIsDrawnFromTheGamesDocuments) {
  if (IsSkipped() || HasFatalFailure()) return;
  Driving driving;
  const struct {
    const char* name;
    std::function<std::string(shell::Shell&)> doc;
    std::string panel;
    std::vector<std::string> texts;
  } cases[] = {
      {"title", [](shell::Shell& s) { return state_of(s); }, "menu", {"Tarnwick", "The Hub", "Start", "Quit"}},
      {"pause",
       [](shell::Shell& s) {
         s.screen = Screen::Pause;
         s.current_map = "ridge";
         return state_of(s);
       },
       "menu",
       {"Paused", "Red Ridge", "Resume", "Restart", "Back to the hub", "Title screen", "Quit"}},
      {"offer",
       [](shell::Shell& s) {
         s.screen = Screen::Offer;
         s.places = {shell::Place{"ridge", 10, 0, 10, 5}};
         s.offered_place = 0;
         s.best_laps["ridge"] = 83.25;
         return state_of(s);
       },
       "menu",
       {"Red Ridge", "Red rock all the way", "climb, 3 km", "Best lap 1:23.25", "Dawn", "Night", "Storm",
        "Drive around", "Drive laps", "Leave"}},
      {"shed",
       [](shell::Shell& s) {
         s.screen = Screen::Shed;
         s.day = 4;
         s.money = 2400;
         return state_of(s);
       },
       "menu",
       {"The Shed", "Day 4", "$2,400", "In the chest: 0 nuggets", "Sleep till morning", "Walk", "Leave"}},
      {"buyer",
       [](shell::Shell& s) {
         s.screen = Screen::Buyer;
         s.last_sale = shell::Sale{2, 0.5f, 1200};
         return state_of(s);
       },
       "menu",
       {"Gold Buyer", "In the tray: 0 nuggets", "$2,400 a kilogram", "Sold 2 nuggets, 0.500 kg, for $1,200", "Sell"}},
      {"sleep",
       [](shell::Shell& s) {
         s.screen = Screen::Sleep;
         s.day = 5;
         return state_of(s);
       },
       "sleep",
       {"Day 5"}},
      {"drive",
       [&](shell::Shell& s) {
         s.screen = Screen::Drive;
         s.money = 75;
         s.places = {shell::Place{"ridge", 0, 0, -50, 5}};
         return state_of(s, &driving.game);
       },
       "hud",
       {"$75", "Day 1", "36", "km/h", "2", "4L", "ABS", "Red Ridge", "45 m"}},
      {"loading", [](shell::Shell& s) { return shell::loading_state_json(s); }, "loading", {"The Hub", "Home ground"}},
  };
  for (const auto& c : cases) {
    shell::Shell shell = make_shell();
    receive(c.doc(shell));
    const Shown s = shown();
    EXPECT_EQ(s.screen, c.name);
    EXPECT_EQ(s.panel, c.panel) << c.name;
    for (const std::string& text : c.texts) EXPECT_THAT(s.text, HasSubstr(text)) << c.name;
  }

  // The arrow to the nearest place has one tip, ahead when the place is
  // straight ahead, and turns with the bearing: the place to the right, the
  // left and behind the truck (which faces -z) puts it there.
  const struct {
    float x, z;
    double bearing;
    double right, down;  // the way from the arrow's middle to its tip
  } ways[] = {{0, -50, 0, 0, -1}, {50, 0, 90, 1, 0}, {-50, 0, -90, -1, 0}, {0, 50, 180, 0, 1}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.bearing);
    shell::Shell s = make_shell();
    s.screen = Screen::Drive;
    s.places = {shell::Place{"ridge", w.x, 0, w.z, 5}};
    const std::string doc = state_of(s, &driving.game);
    EXPECT_EQ(std::fabs(json::parse(doc)["near"]["bearing"].get<double>()), std::fabs(w.bearing));
    receive(doc);
    const json tip = ask(
        "(function(){var a=document.getElementById('near-arrow').getBoundingClientRect(),"
        "h=document.getElementById('near-arrow-head').getBoundingClientRect();"
        "return [h.left+h.width/2-(a.left+a.width/2),h.top+h.height/2-(a.top+a.height/2),a.width];})()");
    ASSERT_TRUE(tip.is_array() && tip.size() == 3) << tip;
    const double right = tip[0].get<double>(), down = tip[1].get<double>(), size = tip[2].get<double>();
    ASSERT_GT(size, 8.0) << "the arrow is drawn";
    const double length = std::hypot(right, down);
    EXPECT_GT(length, size * 0.15) << "the head lies well off the arrow's middle";
    EXPECT_GT((right * w.right + down * w.down) / length, 0.95) << right << ", " << down;
  }
  EXPECT_THAT(posted_, IsEmpty()) << "documents alone post nothing";
}

TEST_F(PageInWebKit, TheLoadingScreenShowsProgressThenWhyItIsStuck) {
  if (IsSkipped() || HasFatalFailure()) return;
  shell::Shell shell = make_shell();
  // Progress that arrives before the loading document is kept for it.
  overlay_->eval(R"(window.ui&&window.ui.stream&&window.ui.stream({"busy":true,"fades":false,"much":"12 of 40 MB","share":0.3,"what":"Downloading Red Ridge"}))");
  receive(shell::loading_state_json(shell));
  Shown s = shown();
  EXPECT_EQ(s.panel, "loading");
  EXPECT_THAT(s.text, HasSubstr("Downloading Red Ridge"));
  EXPECT_THAT(s.text, HasSubstr("12 of 40 MB"));
  EXPECT_EQ(ask("document.getElementById('loading-fill').style.width"), "30%");

  overlay_->eval(R"(window.ui&&window.ui.stuck&&window.ui.stuck("The maps could not be had."))");
  s = shown();
  EXPECT_THAT(s.text, HasSubstr("The maps could not be had."));
  EXPECT_THAT(s.text, Not(HasSubstr("Downloading")));

  overlay_->eval("window.ui&&window.ui.stream&&window.ui.stream(null)");
  EXPECT_EQ(ask("document.getElementById('loading-progress').hidden"), true);
}

// An alert shows over whatever screen is up, outlives the documents that
// follow it, and goes by itself after a while.
TEST_F(PageInWebKit, AnAlertShowsOverTheScreenForAWhile) {
  if (IsSkipped() || HasFatalFailure()) return;
  Driving driving;
  shell::Shell shell = make_shell();
  shell.screen = Screen::Drive;
  const auto alert = [&] {
    return ask("(function(){var a=document.getElementById('alert');return a.hidden?null:a.innerText;})()");
  };
  receive(state_of(shell, &driving.game));
  EXPECT_EQ(alert(), nullptr);

  shell.alert = "Red Ridge could not be opened. You are still on The Hub.";
  receive(state_of(shell, &driving.game));
  EXPECT_EQ(alert(), "Red Ridge could not be opened. You are still on The Hub.");
  EXPECT_EQ(shown().panel, "hud") << "the screen stays as it is";
  // The next documents carry no alert; it stays, over a menu too.
  receive(state_of(shell, &driving.game));
  shell.screen = Screen::Pause;
  receive(state_of(shell));
  EXPECT_EQ(shown().panel, "menu");
  EXPECT_EQ(alert(), "Red Ridge could not be opened. You are still on The Hub.");

  EXPECT_TRUE(pump_until([&] { return alert() == nullptr; }, 30s)) << "the alert never went";
}

// Progress that can't be saved shows in a box of its own while the
// documents carry it: among the heads-up display's boxes, over a menu too,
// and gone with the first document that no longer carries it.
TEST_F(PageInWebKit, UnsavedProgressShowsWhileTheDocumentsCarryIt) {
  if (IsSkipped() || HasFatalFailure()) return;
  Driving driving;
  shell::Shell shell = make_shell();
  shell.screen = Screen::Drive;
  // Where it shows ("hud", or "over" the other screens) and its text; null
  // when it does not.
  const auto unsaved = [&] {
    return ask("(function(){var a=document.getElementById('unsaved');if(a.getClientRects().length===0)return null;"
               "return [a.parentElement.id==='hud'?'hud':'over',a.innerText];})()");
  };
  const std::string words = "Your progress is not being saved (save/profile.txt: No space left on device)";
  receive(state_of(shell, &driving.game));
  EXPECT_EQ(unsaved(), nullptr);

  shell.unsaved = "save/profile.txt: No space left on device";
  receive(state_of(shell, &driving.game));
  EXPECT_EQ(unsaved(), json::array({"hud", words}));
  EXPECT_EQ(shown().panel, "hud") << "the screen stays as it is";
  shell.screen = Screen::Pause;
  receive(state_of(shell));
  EXPECT_EQ(shown().panel, "menu");
  EXPECT_EQ(unsaved(), json::array({"over", words}));

  shell.unsaved.reset();
  receive(state_of(shell));
  EXPECT_EQ(unsaved(), nullptr);
}

TEST_F(PageInWebKit, NavWordsMoveAndAcceptTheFocus) {
  if (IsSkipped() || HasFatalFailure()) return;
  shell::Shell title = make_shell();
  EXPECT_THAT(after_nav(title, {"accept"}), ElementsAre("do start"));
  EXPECT_THAT(after_nav(title, {"down", "accept"}), ElementsAre("do quit"));
  // The focus stays where the last document left it, and wraps.
  EXPECT_THAT(after_nav(title, {"down", "accept"}), ElementsAre("do start"));
  EXPECT_THAT(after_nav(title, {"up", "up", "accept"}), ElementsAre("do start"));

  shell::Shell pause = make_shell();
  pause.screen = Screen::Pause;
  EXPECT_THAT(after_nav(pause, {"back"}), ElementsAre("do resume"));
  // On the hub there is no way back to it: Resume, Restart, Title screen.
  EXPECT_THAT(after_nav(pause, {"down", "down", "accept"}), ElementsAre("do title"));

  shell::Shell offer = make_shell();
  offer.screen = Screen::Offer;
  offer.places = {shell::Place{"ridge", 10, 0, 10, 5}};
  offer.offered_place = 0;
  offer.time_choice = 3;
  offer.weather_choice = 1;
  // The time row first: right wraps Night to Dawn, then the weather row.
  EXPECT_THAT(after_nav(offer, {"right"}), ElementsAre("set time 0"));
  EXPECT_THAT(after_nav(offer, {"down", "left", "left"}), ElementsAre("set weather 0", "set weather 3"));
  EXPECT_EQ(ask("document.querySelectorAll('.choice')[1].querySelector('.chosen').textContent"), "Storm");
  EXPECT_THAT(after_nav(offer, {"down", "down", "accept"}), ElementsAre("do laps"));
  EXPECT_THAT(after_nav(offer, {"back"}), ElementsAre("do leave"));

  // A map not here is offered no way there: it says so, and Leave is all
  // there is to choose.
  shell::Shell far = make_shell();
  far.screen = Screen::Offer;
  far.places = {shell::Place{"gully", 10, 0, 10, 5}};
  far.offered_place = 0;
  EXPECT_THAT(after_nav(far, {"accept"}), ElementsAre("do leave"));
  EXPECT_THAT(after_nav(far, {"down", "accept"}), ElementsAre("do leave"));
  EXPECT_THAT(shown().text, HasSubstr("This map is not here yet."));
  EXPECT_THAT(shown().text, Not(HasSubstr("Drive")));
  EXPECT_EQ(ask("document.querySelectorAll('#menu-rows .item, #menu-rows .choice').length"), 1);

  for (const Screen screen : {Screen::Shed, Screen::Buyer}) {
    shell::Shell s = make_shell();
    s.screen = screen;
    EXPECT_THAT(after_nav(s, {"back"}), ElementsAre("do leave"));
    EXPECT_THAT(after_nav(s, {"accept"}), ElementsAre(screen == Screen::Shed ? "do sleep" : "do sell"));
  }
}

// Keys struck within one frame go through the menu input, the page and back
// to the shell, as the frame hands them on: an accept's answer reaches the
// shell before anything a later key of that frame asks for.
TEST_F(PageInWebKit, KeysOfOneFrameAreTakenInTheOrderStruck) {
  if (IsSkipped() || HasFatalFailure()) return;
  const struct {
    const char* what;
    Screen screen;
    std::vector<const char*> keys;
    std::vector<std::string> posted;
    Screen after;
    bool quit;
  } cases[] = {
      {"Return then Up resumes", Screen::Pause, {"Enter", "ArrowUp"}, {"do resume"}, Screen::Drive, false},
      {"Enter then W starts", Screen::Title, {"Enter", "KeyW"}, {"do start"}, Screen::Drive, false},
      {"the quit after a resume comes too late", Screen::Pause, {"Enter", "ArrowUp", "Enter"},
       {"do resume", "do quit"}, Screen::Drive, false},
      {"Down then Return quits", Screen::Title, {"ArrowDown", "Enter"}, {"do quit"}, Screen::Title, true},
  };
  for (const auto& c : cases) {
    // A document of another screen first, so the menu opens on its first row.
    shell::Shell sleeping = make_shell();
    sleeping.screen = Screen::Sleep;
    receive(state_of(sleeping));

    shell::Shell shell = make_shell();
    shell.screen = c.screen;
    game::input::InputState input;
    for (const char* key : c.keys) {
      input.set_control(game::input::InputDevice::Key, key, 1.0f);
      input.set_control(game::input::InputDevice::Key, key, 0.0f);
    }
    shell::menu_input(shell, input, 0.5f);
    posted_.clear();
    receive(state_of(shell));
    const std::vector<std::string> posted = std::exchange(posted_, {});
    EXPECT_EQ(posted, c.posted) << c.what;
    for (const std::string& message : posted) shell::handle_page_message(shell, message, input);
    EXPECT_EQ(shell.screen, c.after) << c.what;
    const bool quit = std::ranges::any_of(
        shell.commands, [](const auto& command) { return std::holds_alternative<shell::ShellCommand::Quit>(command.value); });
    EXPECT_EQ(quit, c.quit) << c.what;
  }
}

TEST_F(PageInWebKit, PointerPressesPostTheMessageOfWhatTheyHit) {
  if (IsSkipped() || HasFatalFailure()) return;
  shell::Shell title = make_shell();
  receive(state_of(title));
  EXPECT_THAT(press("[data-say='do quit']"), ElementsAre("do quit"));
  // At a scale factor of 2 the window's pixels are twice the page's.
  EXPECT_THAT(press("[data-say='do start']", 2.0), ElementsAre("do start"));
  // A move shows the focus where the pointer is.
  const auto [qx, qy] = centre_of("[data-say='do quit']");
  overlay_->pointer("move", qx, qy, 1.0);
  EXPECT_EQ(ask("document.querySelector('.item.focus').textContent"), "Quit");
  // Beside the menu nothing is hit.
  EXPECT_THAT(press_at(5, 5), IsEmpty());

  shell::Shell offer = make_shell();
  offer.screen = Screen::Offer;
  offer.places = {shell::Place{"ridge", 10, 0, 10, 5}};
  offer.offered_place = 0;
  receive(state_of(offer));
  EXPECT_THAT(press("[data-say='set weather 3']"), ElementsAre("set weather 3"));
  EXPECT_EQ(ask("document.querySelectorAll('.choice')[1].querySelector('.chosen').textContent"), "Storm");
  EXPECT_THAT(press("[data-say='do roam']"), ElementsAre("do roam"));

  Driving driving;
  shell::Shell drive = make_shell();
  drive.screen = Screen::Drive;
  receive(state_of(drive, &driving.game));
  EXPECT_THAT(press("#pause-button"), ElementsAre("do pause"));
  EXPECT_THAT(press_at(320, 150), ElementsAre("grab")) << "a press on the game takes the mouse";
  drive.places = {shell::Place{"ridge", 0, 0, -2, 5}};
  drive.near_place = 0;
  receive(state_of(drive, &driving.game));
  EXPECT_THAT(press("#near-enter"), ElementsAre("do enter"));
}

TEST_F(PageInWebKit, EarlyOrUnknownDocumentsDoNotThrow) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Each call inside a guard that reports a throw.
  const auto calls_fine = [&](const std::string& call) {
    posted_.clear();
    overlay_->eval("try{" + call + ";window.ipc.postMessage('fine')}catch(e){window.ipc.postMessage('threw '+e)}");
    EXPECT_TRUE(pump_until([&] { return !posted_.empty() && posted_.back() == "fine"; })) << call;
    for (const std::string& message : posted_) EXPECT_FALSE(message.starts_with("threw")) << call << ": " << message;
  };
  for (const std::string& call :
       {std::string("window.ui.receive({})"), std::string("window.ui.receive(null)"), std::string("window.ui.receive(42)"),
        std::string("window.ui.receive('title')"), std::string(R"(window.ui.receive({"screen":"nonsense","nav":["up","accept"]}))"),
        std::string(R"(window.ui.receive({"screen":"drive"}))"),
        std::string(R"(window.ui.receive({"screen":"offer","nav":["right","left","accept","back"]}))"),
        std::string(R"(window.ui.receive({"screen":"buyer","buyer":null,"tray":"x","nav":[1,null,"sideways"]}))"),
        std::string(R"(window.ui.receive({"screen":"drive","hud":{},"near":{},"lap":{},"chart":{},"places":[null,3],"at":{}}))"),
        std::string("window.ui.stream(undefined)"), std::string("window.ui.stream('text')"), std::string("window.ui.stuck(7)"),
        std::string("window.ui.pointer('down',-5,99999)"), std::string("window.ui.pointer('sideways',1,1)"),
        std::string("window.ui.pointer()")}) {
    calls_fine(call);
  }
  // And the page still draws what it is given.
  shell::Shell title = make_shell();
  receive(state_of(title));
  EXPECT_EQ(shown().panel, "menu");
}

TEST_F(PageInWebKit, TheProtocolAnswersThePageAndNavigationStaysHome) {
  if (IsSkipped() || HasFatalFailure()) return;
  overlay_->eval(
      "fetch('page.css').then(function(r){window.ipc.postMessage('css '+r.status+' '+r.headers.get('Content-Type')+' '+"
      "r.headers.get('Cache-Control'));return fetch('../missing.js')}).then(function(r){return r.text().then("
      "function(t){window.ipc.postMessage('missing '+r.status+' '+t)})})");
  ASSERT_TRUE(pump_until([&] { return posted_.size() >= 2; }));
  EXPECT_THAT(posted_, ElementsAre("css 200 text/css; charset=utf-8 no-store", "missing 404 not found"));

  overlay_->eval("window.location.href='https://example.com/'");
  overlay_->eval("window.open('ui://localhost/index.html')");
  const auto settle = std::chrono::steady_clock::now() + 500ms;
  pump_until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(ask("window.location.href"), "ui://localhost/index.html");
  EXPECT_THAT(posted_, Not(Contains("hello"))) << "the page was not loaded again";
}

TEST_F(PageInWebKit, TheIpcObjectIsFrozen) {
  if (IsSkipped() || HasFatalFailure()) return;
  overlay_->eval("try{window.ipc.postMessage=function(){};window.ipc=null}catch(e){}");
  overlay_->eval("window.ipc.postMessage('still here')");
  EXPECT_TRUE(pump_until([&] { return !posted_.empty(); }));
  EXPECT_THAT(posted_, ElementsAre("still here"));
  EXPECT_EQ(ask("Object.isFrozen(window.ipc)"), true);
}

TEST_F(PageInWebKit, TheDataFolderIsTheRunsOwnInThePrivateBase) {
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path base = dir_ / "quillmoor-pages";
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);
  // Storage the page uses lands in this run's folder.
  EXPECT_EQ(ask("(localStorage.setItem('k','v'),localStorage.getItem('k'))"), "v");
  overlay_.reset();
  EXPECT_TRUE(fs::exists(base / std::to_string(getpid()))) << "left behind for the next start to remove";
}

TEST_F(PageInWebKit, SetBoundsResizesThePage) {
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(ask("[window.innerWidth,window.innerHeight]"), json::array({640, 360}));
  SDL_SetWindowSize(window_->sdl(), 320, 200);
  overlay_->set_bounds(*window_);
  EXPECT_TRUE(pump_until([&] { return ask("window.innerWidth") == 320; }));
  EXPECT_EQ(ask("window.innerHeight"), 200);
}

// A box the page draws, as the page lays it out, in CSS pixels.
struct Box {
  std::string id;
  double left = 0, top = 0, right = 0, bottom = 0;
  bool meets(const Box& other) const {
    return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
  }
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << box.id << " (" << box.left << ", " << box.top << ")-(" << box.right << ", " << box.bottom << ")";
}

// The heads-up display's boxes, with the longest texts each shows, at
// window sizes from 640x360 up, wide and tall: none meets another, and
// each lies inside the window. An alert and the unsaved progress show among
// them.
TEST_F(PageInWebKit, TheHudsBoxesStayApartAtEverySize) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string long_title = "The Old Diggings beyond Red Ridge Creek";
  // A place that names no map shows its own name, one word however long.
  const std::string long_place = "far_side_of_the_old_diggings_trailhead";
  const auto longest_shell = [&] {
    shell::Shell s({shell::MapEntry{"hub", "hub.tarnwick", "The Hub", "", "", ""},
                    shell::MapEntry{"diggings", "diggings.tarnwick", long_title, "", "", ""}},
                   "hub", "");
    s.screen = Screen::Drive;
    s.current_map = "diggings";
    s.money = std::numeric_limits<decltype(s.money)>::max();
    s.day = std::numeric_limits<decltype(s.day)>::max();
    s.laps = true;
    s.chart = shell::Chart{"diggings.png", 500.0f};
    for (std::uint32_t id = 1; id <= 999; ++id) s.gold.nuggets.push_back({gameplay::gold::Aboard{}, id, 0.125f, id});
    s.alert = app::failed_change_words(app::FailedChange{long_title, long_title, true, true, ""});
    s.unsaved = "save/profile.txt: No space left on device";
    return s;
  };
  Driving driving;
  driving.game.car.speed = 52.0f;  // 187 km/h
  driving.game.car.gear = -1;
  driving.game.car.rpm = 9999.0f;
  driving.game.car.rev_limit = 9999.0f;
  driving.game.car.pitch = -45.0f;
  driving.game.car.roll = -180.0f;
  driving.play.lap = shell::LapRecord{5999.99, 5999.99, 5999.99, 999, false, false};

  // In the truck, inside a place: its title, "here" and the way in.
  shell::Shell in_truck = longest_shell();
  in_truck.places = {shell::Place{"diggings", 0, 0, 0, 50}, shell::Place{long_place, 400, 0, 400, 5}};
  in_truck.near_place = 0;
  const std::string truck_doc = state_of(in_truck, &driving.game);

  // On foot beside the truck, holding a nugget, the detector's signal shown,
  // far from a place.
  shell::Shell on_foot = longest_shell();
  on_foot.places = {shell::Place{long_place, 0, 0, -99999, 5}};
  on_foot.afoot = true;
  on_foot.walker_at = glm::vec3(2, 0, 0);
  on_foot.gold.nuggets.push_back({gameplay::gold::Hand{}, 1000, 12.345f, 1000});
  driving.play.afoot = true;
  json foot_doc = json::parse(state_of(on_foot, &driving.game));
  // Each text at its longest: the longest use word too, which the gold
  // gives beside a chest with nuggets in it and the hand empty.
  foot_doc["use"] = "unchest";

  const struct {
    const char* what;
    std::string doc;
    std::vector<std::string> boxes;
  } states[] = {
      {"in the truck",
       truck_doc,
       {"money", "day", "tray", "pause-button", "near", "truck", "lap", "chart", "alert", "unsaved"}},
      {"on foot",
       foot_doc.dump(),
       {"money", "day", "tray", "pause-button", "near", "foot", "lap", "chart", "alert", "unsaved"}},
  };
  const std::pair<int, int> sizes[] = {{640, 360},   {640, 480},  {640, 1080},  {720, 405},   {800, 450},
                                       {800, 600},   {854, 480},  {1024, 576},  {1024, 768},  {1280, 720},
                                       {1280, 1024}, {1366, 768}, {1920, 360},  {1920, 1080}, {2560, 1080},
                                       {3840, 2160}};
  const std::string boxes_script =
      "['money','day','tray','pause-button','near','foot','truck','lap','chart','alert','unsaved'].filter(function(id){"
      "return document.getElementById(id).getClientRects().length>0;}).map(function(id){"
      "var r=document.getElementById(id).getBoundingClientRect();"
      "return {id:id,left:r.left,top:r.top,right:r.right,bottom:r.bottom};})";
  for (const auto& size : sizes) {
    const int width = size.first, height = size.second;
    SDL_SetWindowSize(window_->sdl(), width, height);
    overlay_->set_bounds(*window_);
    ASSERT_TRUE(pump_until([&] { return ask("[window.innerWidth,window.innerHeight]") == json::array({width, height}); }))
        << "the page never took " << width << "x" << height;
    for (const auto& state : states) {
      SCOPED_TRACE(::testing::Message() << width << "x" << height << " " << state.what);
      receive(state.doc);
      std::vector<Box> boxes;
      for (const json& b : ask(boxes_script)) {
        boxes.push_back({b.at("id").get<std::string>(), b.at("left").get<double>(), b.at("top").get<double>(),
                         b.at("right").get<double>(), b.at("bottom").get<double>()});
      }
      std::vector<std::string> shown_ids;
      for (const Box& box : boxes) shown_ids.push_back(box.id);
      EXPECT_THAT(shown_ids, ::testing::UnorderedElementsAreArray(state.boxes));
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& box = boxes[i];
        EXPECT_TRUE(box.left >= 0 && box.top >= 0 && box.right <= width && box.bottom <= height)
            << box << " leaves the window";
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
          EXPECT_FALSE(box.meets(boxes[j])) << box << " meets " << boxes[j];
        }
      }
    }
  }
}

TEST_F(PageInWebKit, CallsBeforeThePageIsReadyDoNothingAndAFailingScriptIsLogged) {
  if (IsSkipped() || HasFatalFailure()) return;
  overlay_ = make_overlay(window_, PAGE);
  ASSERT_NE(overlay_, nullptr);
  shell::Shell title = make_shell();
  tarnwick::CapturedStderr captured;
  overlay_->stream(state_of(title));
  overlay_->pointer("down", 10, 10, 1.0);
  overlay_->eval("window.ui&&window.ui.stuck&&window.ui.stuck(\"early\")");
  const bool hello = pump_until([&] { return !posted_.empty(); }, 30s);
  std::string log = captured.end();
  ASSERT_TRUE(hello);
  EXPECT_THAT(posted_, ElementsAre("hello"));
  EXPECT_THAT(log, Not(HasSubstr("WARN"))) << "early calls log nothing";

  captured.begin();
  overlay_->eval("throw new Error('no such menu')");
  (void)ask("0");
  log = captured.end();
  EXPECT_THAT(log, HasSubstr("WARN  tarnwick_viewer::overlay] menus: "));
  EXPECT_THAT(log, HasSubstr("no such menu"));
}

TEST(Overlay, NoIndexMeansNoMenus) {
  TempDir dir;
  tarnwick::CapturedStderr captured;
  EXPECT_EQ(make_overlay(nullptr, dir.path()), nullptr);
  const std::string log = captured.end();
  EXPECT_THAT(log, HasSubstr("WARN  tarnwick_viewer::overlay] no menus: there is no " + (dir / "index.html").string()));
}

}  // namespace
}  // namespace tarnwick::viewer::menus::overlay
