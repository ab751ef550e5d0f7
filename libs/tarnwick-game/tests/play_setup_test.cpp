// Play set-up over gameplay made in memory and fake scene instances: every
// message, a broken gameplay's messages in order, the camera pairing, the
// truck's pieces by their distance from its hubs, scripts loaded once, the
// autopilot's tuning with and without a surfaces grid, the systems of each
// stage and the physics world's start-up messages in the log.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "animation_fixtures.h"
#include "play_fixtures.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/game/actor.h"
#include "tarnwick/game/ground.h"
#include "tarnwick/game/input.h"
#include "tarnwick/game/scene.h"
#include "tarnwick/game/track.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/script/host.h"
#include "tarnwick/world/name.h"

namespace tarnwick::game {
namespace {

using play::Game;
using play::PieceRole;
using testing::FakeInstances;
using testing::Gameplay;
using testing::made;
using testing::messages_of;
using input::InputState;

// Three corners of a square with sides of 60 m, each with the direction to its left and 5 m of
// track to either side. The point (0, 0, -30) lies midway along the first side, where the surface
// test asks for the ground.
constexpr std::string_view SQUARE_TRACK =
    "name Square\n"
    "p 0 0 0 -1 0 0 5 5\n"
    "p 0 0 -60 -1 0 0 5 5\n"
    "p -60 0 -60 1 0 0 5 5\n";

// Expected messages take the parser's own error text behind the file's name, so a change of
// wording in a parser doesn't break these tests; only the way set-up joins the two is fixed here.
std::string error_of(std::string_view name, const FileError& e) { return std::string(name) + ": " + e.to_string(); }

// Each case holds a single cause, and the whole list of messages is compared. A second message
// that merely follows from the first fails the test as surely as a missing one.
TEST(PlaySetUp, EachProblemHasItsMessage) {
  // The comma between the two parameters is left out, so the script can't be parsed.
  const std::string bad_script = "def on_tick(self dt):\n    pass\n";
  // The script is loaded into a host of its own to learn the loader's text. The path given here
  // must be the one that set-up works out for the case below, dir/a.star, because the text carries
  // it.
  script::host::ScriptHost probe;
  const std::string script_error = script::host::build_script_host(probe, "dir/a.star", bad_script).error().text;
  const std::string bad_vehicle = "mass -5\n";
  const std::string vehicle_error = vehicle::spec::parse(bad_vehicle).error().to_string();
  // Messages count actors from 1, though game.placed counts from 0.
  const std::string label = "scene.game: actor 1 (dir/a.actor)";

  struct Case {
    std::string name;
    Gameplay gameplay;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases;
  cases.push_back({"no gameplay file", Gameplay().add("other", ""), {"the scene's gameplay has no scene.game"}});
  cases.push_back({"an unreadable gameplay file",
                   Gameplay().add("scene.game", "bogus 1\n"),
                   {error_of("scene.game", scene::parse_gameplay_file("bogus 1\n").error())}});
  // The three keywords share one message, which names the file that is missing and not the line
  // that asked for it.
  for (std::string_view keyword : {"input", "track", "surfaces"}) {
    cases.push_back({std::string(keyword) + " missing",
                     Gameplay().add("scene.game", std::string(keyword) + " f.txt\n"),
                     {"f.txt: missing from the scene's gameplay"}});
  }
  cases.push_back({"input unreadable", Gameplay().add("scene.game", "input f.txt\n").add("f.txt", "go\n"),
                   {error_of("f.txt", input::parse_bindings("go\n").error())}});
  cases.push_back({"track unreadable", Gameplay().add("scene.game", "track f.txt\n").add("f.txt", "name x\n"),
                   {error_of("f.txt", track::parse("name x\n").error())}});
  cases.push_back({"surfaces unreadable", Gameplay().add("scene.game", "surfaces f.txt\n").add("f.txt", "x\n"),
                   {error_of("f.txt", ground::parse_surfaces_grid("x\n").error())}});
  cases.push_back({"actor missing", Gameplay().add("scene.game", "actor dir/a.actor 0 0 0 0\n"),
                   {label + ": missing from the scene's gameplay"}});
  cases.push_back({"actor unreadable",
                   Gameplay().add("scene.game", "actor dir/a.actor 0 0 0 0\n").add("dir/a.actor", "size 3\n"),
                   {error_of("dir/a.actor", actor::parse("size 3\n").error())}});
  // One actor in a folder of its own, so that the paths in its file have something to be relative
  // to. `line` is put straight after the four numbers, so it has to start with a space unless it
  // is empty.
  const auto with_actor = [](std::string line, std::string actor) {
    Gameplay g;
    g.add("scene.game", "actor dir/a.actor 0 0 0 0" + line + "\n");
    g.add("dir/a.actor", std::move(actor));
    return g;
  };
  cases.push_back({"properties without a script", with_actor(" speed=3", "name a\n"),
                   {label + ": dir/a.actor has no script, so no properties"}});
  // The script is there and loads, which leaves the unknown property as the only fault.
  cases.push_back({"a property the actor lacks",
                   with_actor(" colour=red", "name a\nscript a.star\n").add("dir/a.star", std::string(testing::QUIET_SCRIPT)),
                   {label + ": dir/a.actor has no property `colour`"}});
  cases.push_back(
      {"a property of the wrong kind",
       with_actor(" speed=fast", "name a\nscript a.star\nproperty speed float 1\n")
           .add("dir/a.star", std::string(testing::QUIET_SCRIPT)),
       {label + ": `speed`: " + actor::parse_property_text(actor::PropertyKind::Float, "fast").error()}});
  // A script's path is taken from the actor file's folder: ../s/a.star seen from dir/ is s/a.star,
  // and the message gives that resolved path. It starts with the actor file and not with the
  // actor's number in the scene.
  cases.push_back({"a missing script", with_actor("", "name a\nscript ../s/a.star\n"),
                   {"dir/a.actor: its script s/a.star is missing from the scene's gameplay"}});
  cases.push_back({"a script that does not load",
                   with_actor("", "name a\nscript a.star\n").add("dir/a.star", bad_script), {script_error}});
  // The vehicle's path is resolved in the same way, so v.txt is looked up and reported as
  // dir/v.txt.
  cases.push_back({"a missing vehicle", with_actor("", "name a\nvehicle v.txt\n"),
                   {"dir/a.actor: its vehicle dir/v.txt is missing from the scene's gameplay"}});
  cases.push_back({"a bad vehicle", with_actor("", "name a\nvehicle v.txt\n").add("dir/v.txt", bad_vehicle),
                   {"dir/v.txt: " + vehicle_error}});
  // The truck and the first driver make a pair, so it is the third actor that is refused. The
  // empty truck.vehicle gives no message: a vehicle file may leave everything at its defaults.
  cases.push_back({"a third camera",
                   Gameplay()
                       .add("scene.game",
                            "actor truck.actor 0 0.6 0 0\nactor driver.actor 3 0 0 0\nactor driver.actor 6 0 0 0\n")
                       .add("truck.actor", std::string(testing::TRUCK_ACTOR))
                       .add("truck.vehicle", "")
                       .add("driver.actor", "name d\ncamera 0 1 0\n"),
                   {"scene.game: actor 3 (driver.actor): only one actor can have a camera, or a car and its driver, "
                    "and there is one already"}});
  // The truck's own fault is the only message: its driver is no second camera.
  for (const char* vehicle : {"bad", "missing"}) {
    Gameplay g;
    g.add("scene.game", "actor truck.actor 0 0.6 0 0\nactor driver.actor 3 0 0 0\n")
        .add("truck.actor", std::string(testing::TRUCK_ACTOR))
        .add("driver.actor", "name d\ncamera 0 1 0\n");
    // For "missing" the file is simply not added. In both runs the driver must still count as the
    // truck's partner, although the truck's vehicle failed.
    if (std::string_view(vehicle) == "bad") g.add("truck.vehicle", bad_vehicle);
    cases.push_back({std::string("a truck with a ") + vehicle + " vehicle and its driver", g,
                     {std::string_view(vehicle) == "bad"
                          ? "truck.vehicle: " + vehicle_error
                          : "truck.actor: its vehicle truck.vehicle is missing from the scene's gameplay"}});
  }
  // The range is a first instance and a count, so 1+3 asks for 1, 2 and 3. The scene below has
  // only 0 and 1; the first one missing, 2, is reported and 3 isn't.
  cases.push_back({"an instance past the scene's", with_actor(" instances=1+3", "name a\n"),
                   {label + ": the scene has no instance 2"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two instances, numbered 0 and 1. The last case depends on there being no third.
    FakeInstances scene({instances::testing::IDENTITY, instances::testing::IDENTITY});
    EXPECT_EQ(messages_of(c.gameplay, scene), c.messages);
  }
}

// The bindings read without a game are those the game is made with; none
// where the set-up fails on the gameplay file or the input file.
TEST(PlaySetUp, TheBindingsAreReadWithoutMakingTheGame) {
  const std::string pads = "jump gamepad south\n";
  struct Case {
    std::string name;
    Gameplay gameplay;
    std::optional<input::Bindings> bindings;
  };
  std::vector<Case> cases;
  // An empty gameplay file is a valid one: no actors, no track, and the bindings for a player
  // without a truck.
  cases.push_back({"a walker's defaults", Gameplay().add("scene.game", ""), input::default_bindings(false)});
  Gameplay truck = testing::truck_and_driver();
  // The actor lines are rewritten without instances, because the game below is made over a scene
  // that has none.
  truck.set("scene.game", "actor truck.actor 0 0.6 0 0\nactor driver.actor 3 0 0 0\n");
  cases.push_back({"a truck's defaults", truck, input::default_bindings(true)});
  cases.push_back({"the input file's", Gameplay().add("scene.game", "input f.txt\n").add("f.txt", pads),
                   *input::parse_bindings(pads)});
  cases.push_back({"no gameplay file", Gameplay().add("other", ""), std::nullopt});
  cases.push_back({"an unreadable gameplay file", Gameplay().add("scene.game", "bogus 1\n"), std::nullopt});
  cases.push_back({"input missing", Gameplay().add("scene.game", "input f.txt\n"), std::nullopt});
  cases.push_back({"input unreadable", Gameplay().add("scene.game", "input f.txt\n").add("f.txt", "go\n"), std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // bindings_of gets only the files, no scene and no collision. An empty optional on both sides
    // compares equal, so this line covers the failing cases too.
    EXPECT_EQ(Game::bindings_of(c.gameplay.files), c.bindings);
    if (c.bindings) {
      // A game can be made only where bindings are expected; in the other cases set-up fails.
      EXPECT_EQ(made(c.gameplay, FakeInstances()).bindings, *c.bindings);
    }
  }
}

// A name of any length in a gameplay file is quoted in part: every message
// stays a line of a readable length.
TEST(PlaySetUp, ALongNameIsQuotedInPart) {
  // A name of 1 MiB, far past what a line of the log should hold.
  const std::string long_name = std::string(1u << 20, 'a');
  // The same excerpt is expected for the bare name and for the name with .actor, .star or .vehicle
  // after it, so an excerpt must not depend on how such a long name ends.
  const std::string part = excerpt(long_name);
  struct Case {
    std::string what;
    Gameplay gameplay;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"actor", Gameplay().add("scene.game", "actor " + long_name + ".actor 0 0 0 0\n"),
                   "scene.game: actor 1 (" + part + "): missing from the scene's gameplay"});
  for (const std::string keyword : {"input", "track", "surfaces"}) {
    cases.push_back({keyword, Gameplay().add("scene.game", keyword + " " + long_name + "\n"),
                     part + ": missing from the scene's gameplay"});
  }
  cases.push_back({"script",
                   Gameplay()
                       .add("scene.game", "actor a.actor 0 0 0 0\n")
                       .add("a.actor", "name a\nscript " + long_name + ".star\n"),
                   "a.actor: its script " + part + " is missing from the scene's gameplay"});
  cases.push_back({"vehicle",
                   Gameplay()
                       .add("scene.game", "actor a.actor 0 0 0 0\n")
                       .add("a.actor", "name a\nvehicle " + long_name + ".vehicle\n"),
                   "a.actor: its vehicle " + part + " is missing from the scene's gameplay"});
  // Both halves of this message are long: the script's path and the five million characters it
  // fails with. Each is cut by itself, so the position 1:1 between them can still be read.
  cases.push_back({"a script that is there and fails to load",
                   Gameplay()
                       .add("scene.game", "actor a.actor 0 0 0 0\n")
                       .add("a.actor", "name a\nscript " + long_name + ".star\n")
                       .add(long_name + ".star", "fail(\"f\" * 5000000)\n"),
                   excerpt(long_name + ".star") + ":1:1: " + excerpt(std::string(5000000, 'f'))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> messages = messages_of(c.gameplay);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.message);
    // The limit holds for the whole message, fixed words included, and not just for the quoted
    // part.
    EXPECT_LT(messages[0].size(), LINE_BYTES);
  }
}

// Set-up doesn't stop at the first fault. It goes through the input, the track and then the
// actors, whatever the order of the lines: the input line stands last in the file and its message
// comes first. Actors keep the order of their lines.
TEST(PlaySetUp, ABrokenGameplayGivesEveryMessageInTheOrderFound) {
  Gameplay g;
  g.add("scene.game",
        "track loop.txt\n"
        "actor gone.actor 0 0 0 0\n"
        "actor a.actor 0 0 0 0 speed=1\n"
        "input keys.txt\n");
  // A track of a single point, which the parser refuses.
  g.add("loop.txt", "name Loop\np 0 0 0 1 0 0 1 1\n");
  // The actor has no script, so the speed=1 on its line has nothing to belong to. It is reported
  // although the actor before it is missing altogether.
  g.add("a.actor", "name a\n");
  EXPECT_EQ(messages_of(g), (std::vector<std::string>{
                                "keys.txt: missing from the scene's gameplay",
                                error_of("loop.txt", track::parse("name Loop\np 0 0 0 1 0 0 1 1\n").error()),
                                "scene.game: actor 1 (gone.actor): missing from the scene's gameplay",
                                "scene.game: actor 2 (a.actor): a.actor has no script, so no properties",
                            }));
}

// Files as an editor such as Notepad saves them: a byte-order mark first and
// CRLF line ends. Each reads as it would without them; a second mark is the
// text's own, so it spoils the word it stands in.
TEST(PlaySetUp, EveryFileMayStartWithAByteOrderMark) {
  // The three bytes of the mark in UTF-8.
  const std::string bom = "\xEF\xBB\xBF";
  // Puts the marks in front and turns each line feed into a carriage return and a line feed.
  // `marks` may hold one mark or two.
  const auto as_notepad_saves = [&](std::string_view text, const std::string& marks) {
    std::string out = marks;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // One file of each kind that is read here: scene, track, actor, vehicle and script. A reader
  // that forgot the mark or the carriage returns would show up in one of the checks below.
  const auto gameplay = [&](const std::string& marks) {
    Gameplay g;
    g.add("scene.game", as_notepad_saves("track loop.txt\n"
                                         "actor truck.actor 0 0.6 0 0 instances=0+5\n"
                                         "actor driver.actor 3 0.2 0 0\n",
                                         marks));
    g.add("loop.txt", as_notepad_saves(SQUARE_TRACK, marks));
    g.add("truck.actor", as_notepad_saves(testing::TRUCK_ACTOR, marks));
    g.add("truck.vehicle", as_notepad_saves("mass 1500\n", marks));
    g.add("driver.actor", as_notepad_saves(testing::DRIVER_ACTOR, marks));
    g.add("walk.star", as_notepad_saves(testing::WALK_SCRIPT, marks));
    return g;
  };
  FakeInstances scene(testing::truck_pieces({0, 0.6f, 0}, 0.0f));
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(gameplay(bom), scene, &field);
  ASSERT_TRUE(game.track);
  EXPECT_EQ(game.track->name, "Square");
  ASSERT_TRUE(game.played && game.walker);
  EXPECT_TRUE(game.played->car);
  // 1500 is written only in truck.vehicle, so finding it here proves that the file was read past
  // its mark.
  EXPECT_EQ(game.world.get<physics::car::Car>(game.played->entity)->vehicle.spec.mass, 1500.0f);
  EXPECT_EQ(game.loaded_scripts, std::vector<std::string>{"walk.star"});
  EXPECT_EQ(game.script_host.borrow()->scripts.size(), 1u);

  // Every file has two marks now, yet there is one message: scene.game fails on its first line, so
  // the files it names are never looked up.
  const std::vector<std::string> twice = messages_of(gameplay(bom + bom), scene, &field);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0], "scene.game: line 1: unknown line `" + bom + "track`");
}

TEST(PlaySetUp, ATruckAndItsDriverPairWhateverTheirOrder) {
  const std::string truck = "actor truck.actor 0 0.6 0 0\n", driver = "actor driver.actor 3 0 0 0\n";
  for (const bool truck_first : {true, false}) {
    SCOPED_TRACE(truck_first);
    Gameplay g = testing::truck_and_driver();
    // The pairing must not depend on which of the two set-up meets first.
    g.set("scene.game", truck_first ? truck + driver : driver + truck);
    FakeInstances scene;
    Game game = made(g, scene);
    ASSERT_TRUE(game.played && game.walker);
    EXPECT_TRUE(game.played->car);
    // player_kind is 1 when the played actor is a car, 0 when it is a walker and 2 when there is
    // no played actor, as the tests here and below show.
    EXPECT_EQ(game.player_kind(), 1);
    EXPECT_EQ(game.world.get<world::name::Name>(game.played->entity)->view(), "truck");
    EXPECT_EQ(game.world.get<world::name::Name>(game.walker->entity)->view(), "driver");
    // The two offsets differ, so a camera given to the wrong one of the pair would be seen.
    EXPECT_EQ(game.played->camera_offset, glm::vec3(0.0f, 2.2f, 6.0f));
    EXPECT_EQ(game.walker->camera_offset, glm::vec3(0.0f, 1.6f, 0.0f));
    // The player starts in the truck.
    EXPECT_TRUE(game.world.has<world::input::Idle>(game.walker->entity));
    // Idle is on the driver and not on the truck, so input goes to the truck from the first frame.
    EXPECT_FALSE(game.world.has<world::input::Idle>(game.played->entity));
    EXPECT_FALSE(game.on_foot);
    EXPECT_EQ(game.truck(), game.played->entity);
  }
}

// A pair needs one actor with a vehicle and one without. Two of the same sort don't make one, and
// the message goes to the later line, since the first camera was in order when it was read.
TEST(PlaySetUp, CamerasThatDoNotPairAreReportedOnTheSecond) {
  struct Case {
    std::string name;
    std::string first, second;  // actor files
  };
  const std::string walker = "name w\ncamera 0 1 0\n", car = "name c\ncamera 0 2 6\nvehicle truck.vehicle\n";
  const Case cases[] = {{"two walkers", walker, walker}, {"two cars", car, car}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gameplay g;
    g.add("scene.game", "actor one.actor 0 0 0 0\nactor two.actor 5 0 0 0\n");
    // truck.vehicle is there for both cases, though the walkers don't refer to it: a file that
    // nothing names is no fault.
    g.add("one.actor", c.first).add("two.actor", c.second).add("truck.vehicle", "");
    EXPECT_EQ(messages_of(g), std::vector<std::string>{"scene.game: actor 2 (two.actor): only one actor can have a "
                                                       "camera, or a car and its driver, and there is one already"});
  }

  // A walker alone is played, without a car and without a driver to pair.
  Gameplay alone;
  alone.add("scene.game", "actor w.actor 1 2 3 90\n").add("w.actor", walker);
  FakeInstances scene;
  Game game = made(alone, scene);
  ASSERT_TRUE(game.played);
  EXPECT_FALSE(game.played->car);
  EXPECT_FALSE(game.walker);
  EXPECT_EQ(game.player_kind(), 0);
  // With no car there is no truck, even though an actor is being played.
  EXPECT_FALSE(game.truck());
  // And without any camera there is no played actor.
  Gameplay none;
  none.add("scene.game", "actor a.actor 0 0 0 0\n").add("a.actor", "name a\n");
  EXPECT_EQ(made(none, scene).player_kind(), 2);
}

TEST(PlaySetUp, TruckPiecesTakeTheirRolesByTheirDistanceFromTheHubs) {
  struct Case {
    std::string name;
    // How far each wheel piece is moved from its hub, in the truck's own frame.
    std::array<glm::vec3, 4> nudge;
    std::array<PieceRole, 4> roles;  // of the four wheel pieces
    std::vector<std::string> messages;
  };
  const std::string label = "scene.game: actor 1 (truck.actor): its mesh has no piece with its origin at the ";
  const std::string tail = ": a car's wheels are pieces of its mesh, each with its own origin at its middle";
  const auto hubs = testing::default_hubs();
  // Coordinates go through the same number format as the message, so the expected text doesn't
  // spell out digits that depend on the default hubs.
  const auto hub_text = [&](std::size_t w) {
    return text::format_number(hubs[w].x) + " " + text::format_number(hubs[w].y) + " " + text::format_number(hubs[w].z);
  };
  // A piece 0.011 off still counts as standing at its hub, and so does the last one of the second
  // row, whose 0.006 on two axes comes to about 0.0085. At 0.03 it no longer does, and the message
  // names the hub left without a wheel.
  const Case cases[] = {
      {"every wheel at its hub", {}, {PieceRole::wheel, PieceRole::wheel, PieceRole::wheel, PieceRole::wheel}, {}},
      {"within 0.012 of the hubs",
       {glm::vec3(0.01f, 0, 0), glm::vec3(0, 0.011f, 0), glm::vec3(0, 0, -0.01f), glm::vec3(0.006f, 0.006f, 0)},
       {PieceRole::wheel, PieceRole::wheel, PieceRole::wheel, PieceRole::wheel},
       {}},
      {"a rear right piece 0.03 off",
       {glm::vec3(0), glm::vec3(0), glm::vec3(0), glm::vec3(0, 0, 0.03f)},
       {PieceRole::wheel, PieceRole::wheel, PieceRole::wheel, PieceRole::hub},
       {label + "rear right hub, " + hub_text(3) + tail}},
      {"a front left piece 0.07 off",
       {glm::vec3(0.07f, 0, 0), glm::vec3(0), glm::vec3(0), glm::vec3(0)},
       {PieceRole::body, PieceRole::wheel, PieceRole::wheel, PieceRole::wheel},
       {label + "front left hub, " + hub_text(0) + tail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gameplay g;
    // The truck stands away from the origin and is turned by 30 degrees. Distances to the hubs
    // come out right only if the pieces are first brought into the truck's frame.
    g.add("scene.game", "actor truck.actor 10 0.6 -4 30 instances=0+5\n");
    g.add("truck.actor", std::string(testing::TRUCK_ACTOR)).add("truck.vehicle", "");
    // The place and heading must be those of the actor line above, or no piece would lie at its
    // hub. Instance 0 is the body and 1 to 4 are the wheels.
    FakeInstances scene(testing::truck_pieces({10.0f, 0.6f, -4.0f}, 30.0f, c.nudge));
    // Game::create is called directly because some rows are meant to fail, and its error is what
    // they check.
    auto game = Game::create(scene, g.files, nullptr);
    if (!c.messages.empty()) {
      ASSERT_FALSE(game);
      EXPECT_EQ(game.error(), c.messages);
      // A set-up that failed has no game to look into.
      continue;
    }
    ASSERT_TRUE(game);
    ASSERT_EQ(game->placed.size(), 1u);
    const play::PlacedActor& truck = game->placed[0];
    ASSERT_EQ(truck.pieces.size(), 5u);
    EXPECT_EQ(truck.roles[0].role, PieceRole::body);
    for (std::size_t w = 0; w < 4; ++w) {
      EXPECT_EQ(truck.roles[1 + w].role, c.roles[w]) << w;
      // Wheels are numbered in the order of the hubs, so piece 1 + w belongs to wheel w.
      EXPECT_EQ(truck.roles[1 + w].wheel, w);
      // A wheel piece's offset is its place in the wheel's own frame.
      const glm::vec3 at(truck.pieces[1 + w].offset[3]);
      // The nudge comes back as it was given, although the whole truck is turned by 30 degrees:
      // the offset is held in the wheel's frame and not in the world's.
      EXPECT_NEAR(glm::distance(at, c.nudge[w]), 0.0f, 1e-4f) << w;
    }
  }
}

// Three actors use one script, and b.actor writes its path as ./s.star. Both spellings have to
// come down to the same name before it is looked up, or the script would be loaded twice.
TEST(PlaySetUp, AScriptSharedByActorsIsLoadedOrReportedOnce) {
  Gameplay shared;
  shared.add("scene.game", "actor a.actor 0 0 0 0\nactor b.actor 1 0 0 0\nactor a.actor 2 0 0 0\n");
  shared.add("a.actor", "name a\nscript s.star\n").add("b.actor", "name b\nscript ./s.star\n");
  shared.add("s.star", "def on_tick(self, dt):\n    pass\n");
  FakeInstances scene;
  Game game = made(shared, scene);
  EXPECT_EQ(game.loaded_scripts, std::vector<std::string>{"s.star"});
  EXPECT_EQ(game.script_host.borrow()->scripts.size(), 1u);

  Gameplay missing = shared;
  // s.star was the last file added, so this takes away the script and nothing else.
  missing.files.pop_back();
  // The message names a.actor, the first to ask for the script. The later actors that want it add
  // none of their own.
  EXPECT_EQ(messages_of(missing),
            std::vector<std::string>{"a.actor: its script s.star is missing from the scene's gameplay"});
}

TEST(PlaySetUp, PropertiesStartAtTheirDefaultsAndTakeTheLinesValues) {
  Gameplay g;
  // Both lines place the same actor file, but only the first sets the speed. The value has to stay
  // with that one actor and not reach the file's defaults, which the second still takes.
  g.add("scene.game", "actor a.actor 0 0 0 0 speed=2.5\nactor a.actor 0 0 0 0\n");
  g.add("a.actor", "name a\nscript a.star\nproperty speed float 1\nproperty tag text hi\n");
  g.add("a.star", std::string(testing::QUIET_SCRIPT));
  FakeInstances scene;
  Game game = made(g, scene);
  ASSERT_EQ(game.placed.size(), 2u);
  const auto* first = game.world.get<script::host::Script>(game.placed[0].entity);
  const auto* second = game.world.get<script::host::Script>(game.placed[1].entity);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->properties.at("speed"), script::value::KeptValue::float64(2.5));
  EXPECT_EQ(second->properties.at("speed"), script::value::KeptValue::float64(1.0));
  // Neither line sets the tag, so both actors hold the default from the file.
  EXPECT_EQ(first->properties.at("tag"), second->properties.at("tag"));
}

// The autopilot down a long straight: off road (a surfaces grid loaded) it
// keeps to its creeping top speed of 11 m/s; on a track it goes on past it.
TEST(PlaySetUp, TheAutopilotsTuningFollowsWhetherASurfacesGridLoaded) {
  for (const bool grid : {false, true}) {
    SCOPED_TRACE(grid);
    Gameplay g = testing::truck_and_driver();
    // Both runs have the same track, truck and flat field. The surfaces line is the only
    // difference, so the speeds can be put down to it.
    g.set("scene.game", std::string(grid ? "surfaces grid.txt\n" : "") +
                            "track long.txt\nactor truck.actor 0 0.6 0 0 instances=0+5\n");
    // The grid file is added in both runs, but it is loaded only when the scene names it.
    g.add("grid.txt", "surfaces -500 -500 1000 1 1\na\n");
    // The first side is 600 m long. At 11 m/s the truck covers about 132 m in the whole run, so
    // the creeping case never gets to a corner that could slow it.
    g.add("long.txt", "name Long\np 0 0 0 -1 0 0 6 6\np 0 0 -600 -1 0 0 6 6\np -40 0 -600 1 0 0 6 6\n");
    FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
    const asset::SceneCollision field = testing::flat_field(700.0f);
    Game game = made(g, scene, &field);
    input::InputState keys;
    // KeyP is set once, before the first frame, and stays down in the same InputState for the
    // whole run.
    keys.set_control(input::InputDevice::Key, "KeyP", 1.0f);
    float fastest = 0.0f;
    // 720 frames of a sixtieth of a second, which is 12 seconds.
    for (int i = 0; i < 12 * 60; ++i) {
      game.frame(1.0 / 60.0, keys, scene);
      // The highest speed of the run is kept, because the speed in the last frame could be lower
      // after braking.
      fastest = std::max(fastest, game.world.get<physics::car::Car>(game.played->entity)->vehicle.readout.speed);
    }
    // Off road the autopilot creeps at 11 m/s at most; on a track it goes
    // on towards 80 m/s down the straight.
    if (grid) {
      // The bound leaves 1 m/s above the top speed of 11 for overshoot. The lower bound of 8 shows
      // that the truck really drove, since one standing still would pass the first check.
      EXPECT_LT(fastest, 12.0f);
      EXPECT_GT(fastest, 8.0f);
    } else {
      EXPECT_GT(fastest, 15.0f);
    }
  }
}

TEST(GroundSources, TheTrackAndTheGridAnswerTheWheelsGround) {
  using vehicle::GroundSurface;
  // The track's own surface, its bands beyond its edges, then grass.
  const auto loop = std::make_shared<const track::Track>(
      *track::parse("name L\np 0 0 0 -1 0 0 5 5 l=kerb:1,gravel:2\np 0 0 -60 -1 0 0 5 5 l=kerb:1,gravel:2\n"
                    "p -60 0 -60 1 0 0 5 5 l=kerb:1,gravel:2\n"));
  // The track reaches 5 m to the left. Beyond that come 1 m of kerb, from 5 to 6, and 2 m of
  // gravel, from 6 to 8, so 5.5 is kerb and 7 is gravel. The right side has no bands, so 20 m out
  // on that side is grass.
  play::SurfaceSource on_track = play::track_surfaces(loop);
  EXPECT_EQ(on_track({0.0f, 0.0f, -30.0f}), GroundSurface::asphalt);
  EXPECT_EQ(on_track({-5.5f, 0.0f, -30.0f}), GroundSurface::kerb);
  EXPECT_EQ(on_track({-7.0f, 0.0f, -30.0f}), GroundSurface::gravel);
  EXPECT_EQ(on_track({20.0f, 0.0f, -30.0f}), GroundSurface::grass);

  // A cell's code, clamped to the grid; one it doesn't know is asphalt.
  auto grid = std::make_shared<ground::SurfaceGrid>();
  // Two cells side by side, each 4 m wide. An x of 1 falls in the first cell, code 6, which is
  // mud; an x of 5 falls in the second, whose code 14 isn't known.
  grid->columns = 2;
  grid->rows = 1;
  grid->spacing = 4.0f;
  grid->cells = {6, 14};
  play::SurfaceSource on_grid = play::grid_surfaces(grid);
  EXPECT_EQ(on_grid({1.0f, 0.0f, 1.0f}), GroundSurface::mud);
  // A point outside takes the nearest cell, here the first. Its height plays no part.
  EXPECT_EQ(on_grid({-50.0f, 9.0f, 50.0f}), GroundSurface::mud);
  EXPECT_EQ(on_grid({5.0f, 0.0f, 1.0f}), GroundSurface::asphalt);
  // A grid without cells has none to clamp to, and it answers asphalt as an unknown code does.
  EXPECT_EQ(play::grid_surfaces(std::make_shared<ground::SurfaceGrid>())({0.0f, 0.0f, 0.0f}), GroundSurface::asphalt);

  // Set-up hands the track over, and a surfaces grid in its place.
  for (const bool with_grid : {false, true}) {
    Gameplay g;
    // With both lines present the grid must win. The point asked for lies on the track, so asphalt
    // instead of sand would mean that the track had answered.
    g.add("scene.game", std::string(with_grid ? "surfaces g.txt\n" : "") + "track t.txt\n");
    g.add("g.txt", "surfaces -100 -100 200 1 1\nl\n");
    g.add("t.txt", std::string(SQUARE_TRACK));
    FakeInstances scene;
    Game game = made(g, scene);
    ASSERT_TRUE(game.physics->surface_at);
    EXPECT_EQ(game.physics->surface_at({0.0f, 0.0f, -30.0f}), with_grid ? GroundSurface::sand : GroundSurface::asphalt);
  }
}

TEST(PlaySetUp, EachStageRunsItsSystemsInOrder) {
  Gameplay g = testing::truck_and_driver();
  FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  Game game = made(g, scene);
  world::Schedule& s = game.world.schedule();
  // The names are listed in the order in which they run, so two systems swapped within a stage
  // fail the test just as one moved to another stage does.
  EXPECT_EQ(s.names(0), (std::vector<std::string_view>{"scripts", "driving"}));
  EXPECT_EQ(s.names(1), (std::vector<std::string_view>{"physics"}));
  // These come in the stage after physics, so they work on the places where that step has left
  // things.
  EXPECT_EQ(s.names(2), (std::vector<std::string_view>{"racing", "animation", "touches"}));
  EXPECT_TRUE(s.names(3).empty());
  EXPECT_TRUE(s.names(4).empty());
}

TEST(PlaySetUp, ThePhysicsWorldsStartUpMessagesOpenTheLog) {
  Gameplay g;
  g.add("scene.game", "actor a.actor 0 0 0 0\n");
  g.add("a.actor", "name a\n");
  asset::SceneCollision collision = testing::flat_field(10.0f);
  collision.shapes.resize(1);  // no points: it builds no hull
  collision.shapes[0].convex = true;
  // The map gives shape 0 to the instances 0, 1 and 2, but the scene below has only the first two.
  collision.instance_map = {0, 0, 0};
  instances::Matrix flat = instances::testing::IDENTITY;
  // Element 5 is the scale along y. At 0 it squashes the instance into a plane, and such a matrix
  // has no inverse.
  flat[5] = 0.0f;
  FakeInstances scene({flat, instances::testing::IDENTITY});
  Game game = made(g, scene, &collision);
  const std::vector<play::LogEntry> expected = {
      {"instance 0 can't collide: its transform is degenerate", true},
      {"no convex hull of 0 points", true},
      {"collision names instance 2, which isn't there", true},
  };
  // No frame has run yet, so making the game has already moved the messages into the log, in the
  // order they arose and flagged as problems.
  EXPECT_EQ(std::vector<play::LogEntry>(game.log_queue.begin(), game.log_queue.end()), expected);
  // They were moved and not copied; otherwise the next flush would log them a second time.
  EXPECT_TRUE(game.physics->messages.empty());
}

TEST(AnimationStart, EachActorWithAGraphIsAnimatedThroughItsFirstSkinnedPiece) {
  std::vector<play::PlacedActor> placed(5);
  // Only the indices need to differ here. collect_animated is given the records and the skin
  // table, so no world stands behind these entities.
  for (std::size_t i = 0; i < placed.size(); ++i) placed[i].entity = ecs::Entity{1, static_cast<std::uint32_t>(i)};
  // The numbers are instance numbers in the scene, the same ones that index instance_skins below.
  const auto pieces = [](std::vector<std::uint32_t> numbers) {
    std::vector<play::Piece> out;
    for (std::uint32_t n : numbers) out.push_back(play::Piece{n, glm::mat4(1.0f)});
    return out;
  };
  // The new record is built in full before it is assigned, so it can still read the entity from
  // the old one.
  placed[0] = {pieces({1, 2, 3}), {}, "walker.graph", placed[0].entity};  // 1 has no skin: 2 is its first skinned piece
  placed[1] = {pieces({1, 9}), {}, "walker.graph", placed[1].entity};     // none skinned, 9 past the table: the first
  placed[2] = {pieces({0}), {}, std::nullopt, placed[2].entity};           // no graph
  placed[3] = {{}, {}, "walker.graph", placed[3].entity};                  // no pieces
  placed[4] = {pieces({3}), {}, "waver.graph", placed[4].entity};
  // One entry for each instance: 0, 2 and 3 have skins and 1 has none. The table ends at 3, so the
  // piece numbered 9 must be checked against its length before it is looked up.
  const std::vector<std::uint32_t> instance_skins = {0, asset::NO_SKIN, 1, 2};
  const auto actors = animation::collect_animated(placed, instance_skins);
  ASSERT_EQ(actors.size(), 3u);
  // Pairs of an index into `placed` and the instance expected for it. Actor 0 passes over its
  // unskinned piece 1 and takes 2; actor 1 has no skinned piece and falls back to its first.
  // Actors 2 and 3 are left out.
  const std::pair<std::size_t, std::uint32_t> expected[] = {{0, 2}, {1, 1}, {4, 3}};
  for (std::size_t i = 0; i < actors.size(); ++i) {
    EXPECT_EQ(actors[i].entity, placed[expected[i].first].entity);
    EXPECT_EQ(actors[i].instance, expected[i].second);
    EXPECT_EQ(actors[i].graph, *placed[expected[i].first].graph_path);
  }
}

TEST(AnimationStart, TheGamesAnimationStateIsReplacedOnlyWhenEveryActorBinds) {
  testing::SkinnedScene skinned = testing::walker_scene();
  Gameplay g;
  g.add("scene.game", "actor people/walker.actor 0 0 0 0 instances=3+1\nactor waver.actor 3 0 0 0 instances=0+1\n");
  g.add("people/walker.actor", "name walker\nanimation ../walker.graph\n");
  g.add("waver.actor", "name waver\nanimation waver.graph\n");
  // The graph files come from the fixture, so that they fit the skins handed to animation::start
  // below.
  for (const auto& f : skinned.gameplay) g.files.push_back(f);
  // Four instances, because the walker's line asks for number 3.
  FakeInstances scene(std::vector<instances::Matrix>(4, instances::testing::IDENTITY));
  Game game = made(g, scene);
  // The graph's path is resolved from the actor file's folder, so ../walker.graph seen from
  // people/ becomes walker.graph, the name it has among the files.
  EXPECT_EQ(game.placed[0].graph_path, "walker.graph");

  // Making the game only records the graph paths. Binding them to the skins is this separate call,
  // made before the first frame.
  auto started = animation::start(game, g.files, skinned.skins_view());
  ASSERT_TRUE(started) << started.error().front();
  EXPECT_EQ(game.animation.borrow()->records.size(), 2u);
  // Every frame evaluates the poses near the viewer for drawing.
  InputState input;
  game.frame(1.0 / 60.0, input, scene);
  EXPECT_EQ(game.draw_poses.size(), 2u);

  // A graph missing from the texts: the messages, and the old state kept.
  Gameplay without = g;
  std::erase_if(without.files, [](const asset::GameplayFile& f) { return f.name == "waver.graph"; });
  Game second = made(g, scene);
  // The second game is first started properly, so that there is a state for the failing call to
  // spoil.
  ASSERT_TRUE(animation::start(second, g.files, skinned.skins_view()));
  auto failed = animation::start(second, without.files, skinned.skins_view());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // walker.graph is still there, so one of the two actors could have been bound. Two records show
  // that the half-built state was dropped and the old one left as it was.
  EXPECT_EQ(second.animation.borrow()->records.size(), 2u);
}

}  // namespace
}  // namespace tarnwick::game
