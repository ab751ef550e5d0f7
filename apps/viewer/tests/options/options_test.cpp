/*
 * Checks the command-line parser from argument strings to the finished options record or the exact
 * error text. Tables of cases go through one small wrapper. Accepted lines are compared field by
 * field with a default record that a lambda has edited, so a stray write to another field shows up
 * too, and refused lines are compared with the full message. Further tests cover the number
 * readers the options rest on, preset files, the day clock, the quality rows and the help text,
 * which is held against the parser's own list of names. The cases are independent, apart from one
 * that changes the process's current folder for a moment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <glm/geometric.hpp>
#include <optional>

#include "child.h"
#include "options.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/numbers.h"

namespace tarnwick::viewer::options {
namespace {

using render::clouds::WeatherPreset;
using render::ocean::OceanPreset;
using render::particles::ParticleEffect;
using testing_support::TempDir;
using testing_support::write_file;

// Taking the vector by value lets a test pass a braced list straight in. The arguments start with
// the first real option, not the program's name: an empty list is a run without arguments.
Expected<ViewerOptions, std::string> parse(std::vector<std::string> args) { return parse_options(args); }

// The comparison is exact, without a tolerance, because both sides are expected to come from the
// same operations on the same inputs. EXPECT rather than ASSERT lets one run report each field
// that differs. A field added to the sky needs a line here before a difference in it can fail a
// test.
void expect_same_sky(const render::sky::SkyLighting& a, const render::sky::SkyLighting& b) {
  EXPECT_EQ(a.sun_disc, b.sun_disc);
  EXPECT_EQ(a.moon_disc, b.moon_disc);
  EXPECT_EQ(a.sun_direction, b.sun_direction);
  EXPECT_EQ(a.sun_illuminance, b.sun_illuminance);
  EXPECT_EQ(a.sun_color, b.sun_color);
  EXPECT_EQ(a.sky_intensity, b.sky_intensity);
  EXPECT_EQ(a.gi_intensity, b.gi_intensity);
  EXPECT_EQ(a.daylight_illuminance, b.daylight_illuminance);
  EXPECT_EQ(a.night_sky, b.night_sky);
  EXPECT_EQ(a.stars, b.stars);
  EXPECT_EQ(a.star_pole, b.star_pole);
  EXPECT_EQ(a.star_equinox, b.star_equinox);
  EXPECT_EQ(a.moon_radiance, b.moon_radiance);
}

// WGPULimits is a plain C struct without an equality operator, so five of its members are compared
// by hand. The ASSERT on presence guards the dereferences below, and two empty optionals count as
// equal.
void expect_same_limits(const std::optional<WGPULimits>& a, const std::optional<WGPULimits>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->maxStorageBuffersPerShaderStage, b->maxStorageBuffersPerShaderStage);
  EXPECT_EQ(a->maxStorageTexturesPerShaderStage, b->maxStorageTexturesPerShaderStage);
  EXPECT_EQ(a->maxSampledTexturesPerShaderStage, b->maxSampledTexturesPerShaderStage);
  EXPECT_EQ(a->maxTextureDimension2D, b->maxTextureDimension2D);
  EXPECT_EQ(a->maxBufferSize, b->maxBufferSize);
}

// Every field of the two records.
void expect_same(const ViewerOptions& a, const ViewerOptions& b) {
  // A failed ASSERT inside the helper returns from the helper only, so the fields below are still
  // compared and reported.
  expect_same_limits(a.limits, b.limits);
  EXPECT_EQ(a.scene, b.scene);
  EXPECT_EQ(a.scene_given, b.scene_given);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.ponds, b.ponds);
  EXPECT_EQ(a.effects, b.effects);
  EXPECT_EQ(a.scripts, b.scripts);
  EXPECT_EQ(a.ui_runs, b.ui_runs);
  EXPECT_EQ(a.taps, b.taps);
  EXPECT_EQ(a.presses, b.presses);
  EXPECT_EQ(a.holds, b.holds);
  EXPECT_EQ(a.mouse_moves, b.mouse_moves);
  EXPECT_EQ(a.mouse_downs, b.mouse_downs);
  EXPECT_EQ(a.capture, b.capture);
  EXPECT_EQ(a.flyover, b.flyover);
  EXPECT_EQ(a.game, b.game);
  EXPECT_EQ(a.ui, b.ui);
  EXPECT_EQ(a.world, b.world);
  EXPECT_EQ(a.trial, b.trial);
  EXPECT_EQ(a.camera, b.camera);
  EXPECT_EQ(a.strike_at, b.strike_at);
  EXPECT_EQ(a.ocean, b.ocean);
  EXPECT_EQ(a.sea_level, b.sea_level);
  EXPECT_EQ(a.bob, b.bob);
  // Both clocks are dereferenced below, so a clock on one side only has to stop here. In that case
  // the fields from the render settings down are not compared for this pair.
  ASSERT_EQ(a.clock.has_value(), b.clock.has_value());
  if (a.clock) {
    expect_same_sky(a.clock->sky, b.clock->sky);
    EXPECT_EQ(a.clock->day, b.clock->day);
    EXPECT_EQ(a.clock->hour, b.clock->hour);
    EXPECT_EQ(a.clock->latitude, b.clock->latitude);
    EXPECT_EQ(a.clock->turn, b.clock->turn);
    EXPECT_EQ(a.clock->day_length, b.clock->day_length);
  }
  EXPECT_EQ(a.render, b.render);
  EXPECT_EQ(a.geometry_budget, b.geometry_budget);
  EXPECT_EQ(a.texture_budget, b.texture_budget);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // This sky is held apart from the clock's sky compared above, so a run can differ in one and
  // agree in the other.
  expect_same_sky(a.sky, b.sky);
  EXPECT_EQ(a.instances_near, b.instances_near);
  EXPECT_EQ(a.power, b.power);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.move_step, b.move_step);
  EXPECT_EQ(a.weather, b.weather);
  EXPECT_EQ(a.weathered, b.weathered);
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_EQ(a.unpack_textures, b.unpack_textures);
  EXPECT_EQ(a.stability, b.stability);
  EXPECT_EQ(a.play, b.play);
  EXPECT_EQ(a.fly, b.fly);
  EXPECT_EQ(a.night_eyes, b.night_eyes);
  EXPECT_EQ(a.help, b.help);
  EXPECT_EQ(a.version, b.version);
}

// The defaults stand here as literal values. The table tests start from a default-built
// ViewerOptions, so a changed default would shift both of their sides alike and pass; this test is
// the one that notices it.
TEST(Options, NoArgumentsGiveEveryDefault) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed) << parsed.error();
  const ViewerOptions& o = *parsed;
  EXPECT_EQ(o.scene, "assets/temple.tarnwick");
  EXPECT_FALSE(o.scene_given);
  EXPECT_EQ(o.out, "screenshots/flyover");
  EXPECT_EQ(o.scripts, "scenes");
  EXPECT_EQ(o.width, 1600u);
  EXPECT_EQ(o.height, 900u);
  EXPECT_EQ(o.frames, 60u);
  // The budget options count in units of 1'048'576 bytes, so this default equals
  // --geometry-budget-mb 128, and the texture default below equals 64.
  EXPECT_EQ(o.geometry_budget, 134'217'728u);
  EXPECT_EQ(o.texture_budget, 67'108'864u);
  EXPECT_EQ(o.weather, *WeatherPreset::built_in("fair"));
  EXPECT_EQ(o.power, WGPUPowerPreference_HighPerformance);
  EXPECT_FALSE(o.clock);
  EXPECT_FALSE(o.limits);

  // The default render settings are the "high" row.
  RenderSettings high;
  // The row is written over default-built settings, so the equality below also needs the fields
  // outside the row, such as the debug view and TAA, to be at their defaults in the parsed record.
  ASSERT_TRUE(high.apply_quality("high"));
  EXPECT_EQ(o.render, high);
  EXPECT_EQ(o.render.debug_view, 0u);
  EXPECT_TRUE(o.render.taa);
  EXPECT_TRUE(o.render.clouds);

  // The fixed sun.
  EXPECT_FALSE(o.sky.sun_disc);
  EXPECT_FALSE(o.sky.moon_disc);
  // The three parts form a unit vector: their squares are about 0.4741, 0.2176 and 0.3083, which
  // add up to 1. Floats between 0.5 and 1 lie about 6e-8 apart, so the tolerance of 1e-7 leaves
  // room for roughly one rounding step.
  EXPECT_NEAR(o.sky.sun_direction.x, 0.68854892f, 1e-7f);
  EXPECT_NEAR(o.sky.sun_direction.y, 0.46643636f, 1e-7f);
  EXPECT_NEAR(o.sky.sun_direction.z, 0.55528140f, 1e-7f);
  EXPECT_EQ(o.sky.sun_illuminance, 14.0f);
  EXPECT_EQ(o.sky.sun_color, glm::vec3(1.0f));
  EXPECT_EQ(o.sky.sky_intensity, 3.0f);
  EXPECT_EQ(o.sky.gi_intensity, 0.85f);
  EXPECT_EQ(o.sky.daylight_illuminance, 0.0f);
  EXPECT_EQ(o.sky.stars, 0.0f);
  // The default pole and equinox are unit vectors at right angles, along y and x. A change to one
  // has to keep that relation with the other.
  EXPECT_EQ(o.sky.star_pole, glm::vec3(0, 1, 0));
  EXPECT_EQ(o.sky.star_equinox, glm::vec3(1, 0, 0));
}

// One command line with the edit that turns a default record into the expected one. Since the
// whole record is compared afterwards, a case also states which fields stay untouched.
struct GoodCase {
  std::vector<std::string> args;
  std::function<void(ViewerOptions&)> expect;  // applied to the defaults
};

// Several rows pin how options act on each other. They are applied in the order given: --game also
// sets the scripts folder and turns play on, so "--scripts mine --game g" ends with g, while the
// reverse order ends with mine. Giving --day, --latitude or --day-length alone leaves the record
// without a clock and raises no error.
TEST(Options, EveryOptionWritesItsField) {
  // Timed values split at the last @, so "a@b@2-5" is the tap "a@b" from 2 to 5. A tap without an
  // end lasts 0.15 seconds: "quit@10" runs from 10 to 10.15. A --ui-run keeps its start alone, so
  // "go()@3-9" is stored with 3. Whole numbers may carry a plus sign, as in "640x+480".
  const std::vector<GoodCase> cases = {
      {{"scenes/quarry.tarnwick"}, [](ViewerOptions& o) { o.scene = "scenes/quarry.tarnwick", o.scene_given = true; }},
      {{""}, [](ViewerOptions& o) { o.scene = "", o.scene_given = true; }},
      {{"a.tarnwick", "b.tarnwick"}, [](ViewerOptions& o) { o.scene = "b.tarnwick", o.scene_given = true; }},
      {{"--stream"}, [](ViewerOptions& o) { o.stream = true; }},
      {{"--game", "games/quarry"},
       [](ViewerOptions& o) { o.game = "games/quarry", o.scripts = "games/quarry", o.play = true; }},
      {{"--scripts", "mine", "--game", "g"}, [](ViewerOptions& o) { o.game = "g", o.scripts = "g", o.play = true; }},
      {{"--game", "g", "--scripts", "mine"}, [](ViewerOptions& o) { o.game = "g", o.scripts = "mine", o.play = true; }},
      {{"--trial", "trials/one"}, [](ViewerOptions& o) { o.trial = "trials/one"; }},
      {{"--play", "--fly", "--night-eyes"}, [](ViewerOptions& o) { o.play = o.fly = o.night_eyes = true; }},
      {{"--ui", "ui"}, [](ViewerOptions& o) { o.ui = "ui"; }},
      {{"--size", "640x+480"}, [](ViewerOptions& o) { o.width = 640, o.height = 480; }},
      {{"--capture", "shot.png", "--frames", "+5", "--move", "0.5", "--strike-at", "12"},
       [](ViewerOptions& o) { o.capture = "shot.png", o.frames = 5, o.move_step = 0.5f, o.strike_at = 12; }},
      {{"--flyover", "path.txt", "--out", "shots", "--stability", "--unpack-textures"},
       [](ViewerOptions& o) { o.flyover = "path.txt", o.out = "shots", o.stability = o.unpack_textures = true; }},
      // Both parse; the run picks the flyover.
      {{"--flyover", "p.txt", "--capture", "c.png"}, [](ViewerOptions& o) { o.flyover = "p.txt", o.capture = "c.png"; }},
      {{"--instances-near", "1,-2,3.5,1e9"}, [](ViewerOptions& o) { o.instances_near = InstancesNear{{1, -2, 3.5f}, 1e9f}; }},
      {{"--camera", "1,2,3,0.5,-0.25"},
       [](ViewerOptions& o) {
         // The numbers come as x, y, z, then yaw, then pitch. Yaw and pitch differ in size and
         // sign here, so swapping them would fail the comparison.
         Camera c;
         c.position = {1, 2, 3};
         c.yaw = 0.5f;
         c.pitch = -0.25f;
         o.camera = c;
       }},
      {{"--sun", "0,2,0"}, [](ViewerOptions& o) { o.sky.sun_direction = glm::vec3(0, 1, 0); }},
      // No clock without --time or --world.
      {{"--day", "10", "--latitude", "60", "--day-length", "100"}, [](ViewerOptions&) {}},
      {{"--weather", "storm", "--weathered", "90"},
       [](ViewerOptions& o) { o.weather = *WeatherPreset::built_in("storm"), o.weathered = 90.0f; }},
      {{"--ocean", "murky", "--sea-level", "-1.5"},
       [](ViewerOptions& o) { o.ocean = OceanPreset::built_in("murky"), o.sea_level = -1.5f; }},
      {{"--pond", "0,0,10,10,1;", "--pond", "5,5,1,1,2"},
       [](ViewerOptions& o) {
         // The argument ends in a semicolon and the expected text does not: a trailing separator
         // adds no empty pond. A second --pond appends to the list instead of replacing it. Both
         // sides use the same pond parser, so this row shows the joining; the numbers themselves
         // are checked against literals in a later test.
         o.ponds = *render::ocean::pond::parse_ponds("0,0,10,10,1");
         o.ponds.push_back((*render::ocean::pond::parse_ponds("5,5,1,1,2"))[0]);
       }},
      {{"--effect", "motes", "--effect", "fountain@1,2,3"},
       [](ViewerOptions& o) {
         // An effect without an @ part stands at the origin. Repeated --effect options append, so
         // the order on the command line is the order in the list.
         o.effects.push_back(PlacedEffect{*ParticleEffect::built_in("motes"), {0, 0, 0}});
         o.effects.push_back(PlacedEffect{*ParticleEffect::built_in("fountain"), {1, 2, 3}});
       }},
      {{"--bob", "1,2,3"}, [](ViewerOptions& o) { o.bob = Bob{1, 2, 3, 0.0f, 1.0f}; }},
      {{"--bob", "1,2,3,4,5"}, [](ViewerOptions& o) { o.bob = Bob{1, 2, 3, 4, 5}; }},
      {{"--limits", "webgpu", "--low-power"},
       [](ViewerOptions& o) { o.limits = render::gpu::webgpu_default_limits(), o.power = WGPUPowerPreference_LowPower; }},
      {{"--lod", "3", "--scale", "0.5", "--prefetch", "40", "--specks", "2", "--debug", "particle-light", "--no-taa",
        "--no-clouds"},
       [](ViewerOptions& o) {
         // The debug view is stored as its place in the list of view names, counted from 0, and
         // particle-light is number 14. Inserting a name before it would move this number.
         o.render.lod_threshold = 3, o.render.render_scale = 0.5f, o.render.prefetch_radius = 40;
         o.render.speck_texels = 2, o.render.debug_view = 14, o.render.taa = false, o.render.clouds = false;
       }},
      // --quality writes its whole row, leaving the view, prefetch, specks, TAA and clouds alone.
      {{"--lod", "3", "--debug", "normals", "--no-taa", "--quality", "low"},
       [](ViewerOptions& o) {
         // The row comes last, so its own threshold of 2 replaces the 3 given before it. The
         // normals view, number 6, and the switched-off TAA lie outside the row and survive.
         o.render.apply_quality("low");
         o.render.debug_view = 6, o.render.taa = false;
       }},
      {{"--quality", "low", "--lod", "3"},
       [](ViewerOptions& o) {
         // The same two options the other way round: the row writes 2 first and --lod then sets 3.
         // A single setting therefore has to follow --quality to have an effect.
         o.render.apply_quality("low");
         o.render.lod_threshold = 3;
       }},
      {{"--geometry-budget-mb", "512", "--texture-budget-mb", "0"},
       [](ViewerOptions& o) { o.geometry_budget = 512ull * 1'048'576, o.texture_budget = 0; }},
      {{"--geometry-budget-mb", "17592186044415"},
       [](ViewerOptions& o) { o.geometry_budget = 17'592'186'044'415ull * 1'048'576; }},
      {{"--tap", "quit@10", "--tap", "a@b@2-5"},
       [](ViewerOptions& o) { o.taps = {Tap{"quit", 10.0f, 10.0f + 0.15f}, Tap{"a@b", 2.0f, 5.0f}}; }},
      {{"--ui-run", "go()@3-9", "--ui-run", "x@1"}, [](ViewerOptions& o) { o.ui_runs = {UiRun{"go()", 3}, UiRun{"x", 1}}; }},
      {{"--press", "get_out@7", "--press", "jump@0"}, [](ViewerOptions& o) { o.presses = {Press{"get_out", 7}, Press{"jump", 0}}; }},
      {{"--hold", "KeyW@10-20"}, [](ViewerOptions& o) { o.holds = {Hold{"KeyW", 10, 20}}; }},
      {{"--mouse", "-12.5@3", "--mouse-down", "4@5"},
       [](ViewerOptions& o) { o.mouse_moves = {MouseStep{-12.5f, 3}}, o.mouse_downs = {MouseStep{4, 5}}; }},
      // A value is the next argument, whatever it looks like.
      {{"--out", "--stream"}, [](ViewerOptions& o) { o.out = "--stream"; }},
      // A later value replaces an earlier one.
      {{"--frames", "1", "--frames", "2"}, [](ViewerOptions& o) { o.frames = 2; }},
  };
  for (const GoodCase& c : cases) {
    // The failures are raised inside expect_same, on lines shared by all the cases, so the trace
    // is what tells which command line went wrong.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error();
    // A fresh record for each case keeps the edits of one lambda out of the next comparison.
    ViewerOptions expected;
    c.expect(expected);
    expect_same(*parsed, expected);
  }
}

// These readers supply the message endings that the option tests expect. A number too large for a
// float becomes infinity and one too small becomes 0, neither of them an error, so "1e39" reads
// well here and it is up to an option to refuse the infinity.
TEST(Options, NumbersReadAsTheFloatSyntaxSays) {
  const std::vector<std::pair<std::string, float>> good = {
      {"1", 1.0f},     {"-1.5", -1.5f}, {"+.5", 0.5f},    {"2.", 2.0f},          {"1e3", 1000.0f},
      {"1.E-2", 0.01f}, {"1e39", INFINITY}, {"-inf", -INFINITY}, {"Infinity", INFINITY}, {"1e-50", 0.0f},
  };
  for (const auto& [text, value] : good) {
    auto read = text::numbers::parse_f32(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, value) << text;
  }
  // Not-a-number compares unequal to itself, so it cannot stand in the table above and is checked
  // with isnan.
  auto nan = text::numbers::parse_f32("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  // The whole text has to be a number. A space on either side, a comma, a lone exponent or letters
  // after a valid beginning, as in "infinite", make it fail rather than being skipped.
  for (const std::string text : {".", "e5", "1e", "1 ", " 1", "0x10", "1,5", "+", "--1", "infinite", "1_0"}) {
    auto read = text::numbers::parse_f32(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "invalid float literal") << text;
  }
  // Empty text has a message of its own, which the option errors pass on for an empty value or an
  // empty piece between commas.
  EXPECT_EQ(text::numbers::parse_f32("").error(), "cannot parse float from empty string");

  // The largest 32-bit value, 2^32 - 1, passes and the next number is refused instead of wrapping
  // round to 0.
  EXPECT_EQ(*text::numbers::parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(text::numbers::parse_u32("4294967296").error(), "number too large to fit in target type");
  // Read left to right: whichever fault comes first.
  EXPECT_EQ(text::numbers::parse_u32("12x99999999999").error(), "invalid digit found in string");
  // The first ten nines already exceed 4294967295, so the overflow is met before the x is reached.
  EXPECT_EQ(text::numbers::parse_u32("99999999999x").error(), "number too large to fit in target type");
  // A plus sign is accepted before digits, but alone it counts as an invalid digit, not as empty
  // text.
  EXPECT_EQ(text::numbers::parse_u32("+").error(), "invalid digit found in string");
  EXPECT_EQ(text::numbers::parse_u32("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(*text::numbers::parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(text::numbers::parse_u64("18446744073709551616").error(), "number too large to fit in target type");
}

TEST(Options, WrongValuesGiveTheirMessage) {
  // Pieces of a list are read as numbers before they are counted: "1,2,3,4" reads well and then
  // fails for having four pieces instead of five. For the budgets, 17592186044416 is 2^44, and
  // times 2^20 bytes that makes 2^64, one more than 64 bits hold; the number just below it is
  // accepted in the table of good cases. Names such as those of limits and views match by exact
  // case.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "unknown argument: -x (see --help)"},
      {{"-"}, "unknown argument: - (see --help)"},
      {{"--frames=5"}, "unknown argument: --frames=5; did you mean --frames? (see --help)"},
      {{"--fram", "5"}, "unknown argument: --fram; did you mean --frames? (see --help)"},
      {{"--time"}, "--time needs a value"},
      {{"--world"}, "--world needs a value"},
      {{"--time", "--play"}, "--time expects HH:MM, not --play"},
      {{"--time", "24:01"}, "--time expects HH:MM, not 24:01"},
      {{"--time", "-1"}, "--time expects HH:MM, not -1"},
      {{"--size", "640"}, "--size expects WxH"},
      {{"--size", "640X480"}, "--size expects WxH"},
      {{"--size", "x480"}, "--size: cannot parse integer from empty string"},
      {{"--size", "640x-1"}, "--size: invalid digit found in string"},
      {{"--frames", "-5"}, "--frames: invalid digit found in string"},
      {{"--frames", "4294967296"}, "--frames: number too large to fit in target type"},
      {{"--strike-at", ""}, "--strike-at: cannot parse integer from empty string"},
      {{"--move", "fast"}, "--move: invalid float literal"},
      {{"--day", ""}, "--day: cannot parse float from empty string"},
      {{"--latitude", "north"}, "--latitude: invalid float literal"},
      {{"--day-length", "1h"}, "--day-length: invalid float literal"},
      {{"--weathered", "x"}, "--weathered: invalid float literal"},
      {{"--sea-level", "x"}, "--sea-level: invalid float literal"},
      {{"--lod", "x"}, "--lod: invalid float literal"},
      {{"--scale", "x"}, "--scale: invalid float literal"},
      {{"--prefetch", "x"}, "--prefetch: invalid float literal"},
      {{"--specks", "x"}, "--specks: invalid float literal"},
      {{"--geometry-budget-mb", "1.5"}, "--geometry-budget-mb: invalid digit found in string"},
      // The byte count would not fit in 64 bits.
      {{"--texture-budget-mb", "17592186044416"}, "--texture-budget-mb: number too large to fit in target type"},
      {{"--camera", "1,2,3,4"}, "--camera expects x,y,z,yaw,pitch"},
      {{"--camera", "1,2,3,4,five"}, "--camera: five: invalid float literal"},
      // An empty piece is shown as the whole value.
      {{"--camera", ",,,,"}, "--camera: ,,,,: cannot parse float from empty string"},
      {{"--sun", "1,,2"}, "--sun: 1,,2: cannot parse float from empty string"},
      // Spaces after the commas fail on the second piece.
      {{"--instances-near", "0, 0, 0, 5"}, "--instances-near:  0: invalid float literal"},
      {{"--instances-near", "0,0,0"}, "--instances-near expects x,y,z,radius"},
      {{"--sun", "1,1"}, "--sun expects x,y,z"},
      {{"--sun", "0,0,0"}, "--sun expects x,y,z pointing somewhere, not 0,0,0"},
      {{"--sun", "inf,0,0"}, "--sun expects x,y,z pointing somewhere, not inf,0,0"},
      {{"--bob", "1,2"}, "--bob expects x,z,radius[,height[,amplitude]]"},
      {{"--bob", "1,2,3,4,5,6"}, "--bob expects x,z,radius[,height[,amplitude]]"},
      {{"--effect", "motes@1,2"}, "--effect expects NAME@x,y,z"},
      {{"--effect", "motes@1,,2"}, "--effect: 1,,2: cannot parse float from empty string"},
      {{"--fetch-maps", "https://maps.example"}, "--fetch-maps must be the first argument"},
      // A name outside the list names the ones accepted.
      {{"--limits", "WebGPU"}, "unknown limits: WebGPU; expected webgpu"},
      {{"--limits", "foo"}, "unknown limits: foo; expected webgpu"},
      {{"--quality", "High"}, "unknown quality: High; expected one of low, medium, high"},
      {{"--debug", "Lit"},
       "unknown debug view: Lit; expected one of lit, clusters, triangles, raster, instances, albedo, normals, gi, "
       "reflections, voxels, ocean, wetness, motion, particles, particle-light, wind"},
      {{"--debug", "albedos"},
       "unknown debug view: albedos; expected one of lit, clusters, triangles, raster, instances, albedo, normals, gi, "
       "reflections, voxels, ocean, wetness, motion, particles, particle-light, wind"},
      {{"--pond", "1,2,3"}, "--pond: a pond is x0,z0,x1,z1,level; found 3 numbers"},
      {{"--tap", "quit"}, "--tap expects WHAT@SECONDS"},
      {{"--tap", "quit@soon"}, "--tap expects WHAT@SECONDS"},
      {{"--tap", "quit@2-"}, "--tap expects WHAT@SECONDS"},
      {{"--ui-run", "go()"}, "--ui-run expects WHAT@SECONDS"},
      {{"--press", "jump"}, "--press expects ACTION@FRAME"},
      {{"--press", "jump@-1"}, "--press expects ACTION@FRAME"},
      {{"--hold", "KeyW@10"}, "--hold expects KEY@FROM-TO"},
      {{"--hold", "KeyW10-20"}, "--hold expects KEY@FROM-TO"},
      {{"--hold", "KeyW@10-x"}, "--hold expects KEY@FROM-TO"},
      {{"--mouse", "left@3"}, "--mouse expects PIXELS@FRAME"},
      {{"--mouse-down", "4"}, "--mouse-down expects PIXELS@FRAME"},
      // The first fault ends the parse.
      {{"--frames", "x", "--move", "y"}, "--frames: invalid digit found in string"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = parse(args);
    // error() is read only from a failed parse, so a line that is wrongly accepted ends the test
    // here, and the cases after it do not run.
    ASSERT_FALSE(parsed) << ::testing::PrintToString(args);
    EXPECT_EQ(parsed.error(), message) << ::testing::PrintToString(args);
  }
}

// Infinity and not-a-number, however written, are refused by the options
// that need a real number; the message names the option and the value.
TEST(Options, NonFiniteNumbersAreRefused) {
  // Eight names with five values make 40 lines. --prefetch and --specks are left out because they
  // accept infinity, and have rows of their own in the next test.
  const std::vector<std::string> names = {"--move", "--day",     "--latitude", "--day-length",
                                          "--weathered", "--sea-level", "--lod",  "--scale"};
  // "1e39" is finite as written but overflows a float to infinity. The check therefore has to look
  // at the number after reading, while the message repeats the text as it was typed.
  const std::vector<std::string> values = {"nan", "-NaN", "inf", "-Infinity", "1e39"};
  for (const std::string& name : names) {
    for (const std::string& value : values) {
      auto parsed = parse({name, value});
      ASSERT_FALSE(parsed) << name << " " << value;
      // The finite check comes before the range check: --day with inf gets this message and not
      // the one about 1 to 365, and --lod with -Infinity is not told about 0.
      EXPECT_EQ(parsed.error(), name + " expects a finite number, not " + value);
    }
  }
  // The bad number stands first, fourth or fifth, so the position and both angles are covered. The
  // message repeats the whole value, not just the piece at fault.
  const std::vector<std::string> cameras = {"nan,0,0,0,0", "0,0,0,inf,0", "0,0,0,0,-1e39"};
  for (const std::string& camera : cameras) {
    auto parsed = parse({"--camera", camera});
    ASSERT_FALSE(parsed) << camera;
    EXPECT_EQ(parsed.error(), "--camera expects finite x,y,z,yaw,pitch, not " + camera);
  }
  // The largest finite values still pass where no bound is set.
  auto largest = parse({"--lod", "3.4e38", "--camera", "0,0,0,-3.4e38,3.4e38"});
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->render.lod_threshold, 3.4e38f);
  EXPECT_EQ(largest->camera->yaw, -3.4e38f);
}

// Numbers that parse but mean nothing for their option are refused in the
// option's own words; infinity stays "everything" where it can mean that.
TEST(Options, ValuesThatMeanNothingAreRefused) {
  // Where several numbers are wrong, the order of the checks decides the message. For --bob the
  // place comes before the radius and the radius before the amplitude, so "0,0,1e30,1e30,1e30" is
  // told about x, z and height. Not-a-number has to fail the range checks as well, though a plain
  // "less than" or "greater than" test is false for it. Minus zero equals 0, so --scale -0 is
  // refused, and -1e-45 is a real float below 0. The --frames message shows the number read:
  // "+000" becomes 0.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--prefetch", "nan"}, "--prefetch expects a number or inf, not nan"},
      {{"--specks", "-NaN"}, "--specks expects a number or inf, not -NaN"},
      // A place past the scene's reach, a radius past its width, or a
      // motion that throws the instances away draws nothing of them.
      {{"--bob", "nan,nan,nan"}, "--bob expects x, z and height from -1000000 to 1000000, not nan,nan,nan"},
      {{"--bob", "1,2,3,inf"}, "--bob expects x, z and height from -1000000 to 1000000, not 1,2,3,inf"},
      {{"--bob", "0,0,1e30,1e30,1e30"},
       "--bob expects x, z and height from -1000000 to 1000000, not 0,0,1e30,1e30,1e30"},
      {{"--bob", "1000001,0,1"}, "--bob expects x, z and height from -1000000 to 1000000, not 1000001,0,1"},
      {{"--bob", "0,-1e7,1"}, "--bob expects x, z and height from -1000000 to 1000000, not 0,-1e7,1"},
      {{"--bob", "0,0,1,-2e6"}, "--bob expects x, z and height from -1000000 to 1000000, not 0,0,1,-2e6"},
      {{"--bob", "1,2,-3"}, "--bob expects a radius of 0 to 3000000, not 1,2,-3"},
      {{"--bob", "1,2,nan"}, "--bob expects a radius of 0 to 3000000, not 1,2,nan"},
      {{"--bob", "1,2,1e30"}, "--bob expects a radius of 0 to 3000000, not 1,2,1e30"},
      {{"--bob", "1,2,3000001"}, "--bob expects a radius of 0 to 3000000, not 1,2,3000001"},
      {{"--bob", "1,2,3,0,30.5"}, "--bob expects an amplitude from -30 to 30, not 1,2,3,0,30.5"},
      {{"--bob", "1,2,3,0,-1e30"}, "--bob expects an amplitude from -30 to 30, not 1,2,3,0,-1e30"},
      {{"--bob", "1,2,3,0,-inf"}, "--bob expects an amplitude from -30 to 30, not 1,2,3,0,-inf"},
      // A camera or effect past the scene's reach sees or is nothing of it.
      {{"--camera", "1e30,1e30,1e30,0,0"}, "--camera expects x,y,z from -1000000 to 1000000, not 1e30,1e30,1e30,0,0"},
      {{"--camera", "0,-1000001,0,0,0"}, "--camera expects x,y,z from -1000000 to 1000000, not 0,-1000001,0,0,0"},
      {{"--camera", "0,0,2e6,0,0"}, "--camera expects x,y,z from -1000000 to 1000000, not 0,0,2e6,0,0"},
      {{"--effect", "fountain@0,2e6,0"}, "--effect expects x,y,z from -1000000 to 1000000, not fountain@0,2e6,0"},
      {{"--effect", "motes@-1e30,0,0"}, "--effect expects x,y,z from -1000000 to 1000000, not motes@-1e30,0,0"},
      // A sea or a pond past the scene's reach shows no water in it.
      {{"--sea-level", "3e38"}, "--sea-level expects -1000000 to 1000000, not 3e38"},
      {{"--sea-level", "-1000001"}, "--sea-level expects -1000000 to 1000000, not -1000001"},
      {{"--pond", "0,0,2e6,1,0"}, "--pond expects numbers from -1000000 to 1000000, not 0,0,2e6,1,0"},
      {{"--pond", "0,0,1,1,1;0,0,1,1,3e38"}, "--pond expects numbers from -1000000 to 1000000, not 0,0,1,1,1;0,0,1,1,3e38"},
      {{"--pond", "-1e7,0,1,1,0"}, "--pond expects numbers from -1000000 to 1000000, not -1e7,0,1,1,0"},
      // A pond whose corners share an x or a z holds no water.
      {{"--pond", "0,0,0,0,0"}, "--pond expects ponds with an area (X0 and X1 apart, and Z0 and Z1), not 0,0,0,0,0"},
      {{"--pond", "5,0,5,10,1"}, "--pond expects ponds with an area (X0 and X1 apart, and Z0 and Z1), not 5,0,5,10,1"},
      {{"--pond", "0,0,10,10,1;0,3,10,3,1"},
       "--pond expects ponds with an area (X0 and X1 apart, and Z0 and Z1), not 0,0,10,10,1;0,3,10,3,1"},
      // A press of no action and a hold of no key reach nothing.
      {{"--press", "@1"}, "--press expects ACTION@FRAME with an action before the @, not @1"},
      {{"--hold", "@1-2"}, "--hold expects KEY@FROM-TO with a key before the @, not @1-2"},
      {{"--sun", "nan,1,0"}, "--sun expects x,y,z pointing somewhere, not nan,1,0"},
      {{"--sun", "-0,0,0"}, "--sun expects x,y,z pointing somewhere, not -0,0,0"},
      // One step past the reach leaves the scene behind in the first frame.
      {{"--move", "1e30"}, "--move expects -1000000 to 1000000, not 1e30"},
      {{"--move", "-1000001"}, "--move expects -1000000 to 1000000, not -1000001"},
      {{"--effect", "fountain@nan,nan,nan"}, "--effect expects NAME@x,y,z with finite numbers, not fountain@nan,nan,nan"},
      {{"--effect", "motes@0,inf,0"}, "--effect expects NAME@x,y,z with finite numbers, not motes@0,inf,0"},
      {{"--mouse", "nan@0"}, "--mouse expects PIXELS@FRAME"},
      {{"--mouse-down", "-inf@3"}, "--mouse-down expects PIXELS@FRAME"},
      {{"--tap", "x@nan"}, "--tap expects WHAT@SECONDS"},
      {{"--tap", "x@1-nan"}, "--tap expects WHAT@SECONDS"},
      {{"--tap", "x@5-1"}, "--tap expects WHAT@SECONDS"},
      {{"--ui-run", "x@inf"}, "--ui-run expects WHAT@SECONDS"},
      {{"--tap", "x@1e39"}, "--tap expects WHAT@SECONDS"},
      {{"--instances-near", "nan,nan,nan,nan"},
       "--instances-near expects a finite x,y,z and a radius of 0 or more, not nan,nan,nan,nan"},
      {{"--instances-near", "inf,0,0,5"},
       "--instances-near expects a finite x,y,z and a radius of 0 or more, not inf,0,0,5"},
      {{"--instances-near", "0,0,0,-1"},
       "--instances-near expects a finite x,y,z and a radius of 0 or more, not 0,0,0,-1"},
      {{"--hold", "KeyW@5-1"}, "--hold expects KEY@FROM-TO"},
      {{"--day-length", "1e-38"}, "--day-length expects 0 or less for a still clock, or at least 1, not 1e-38"},
      {{"--day-length", "0.99"}, "--day-length expects 0 or less for a still clock, or at least 1, not 0.99"},
      {{"--weathered", "-1e8"}, "--weathered expects at least 0, not -1e8"},
      {{"--weathered", "-1e-30"}, "--weathered expects at least 0, not -1e-30"},
      {{"--prefetch", "-1"}, "--prefetch expects at least 0, not -1"},
      {{"--prefetch", "-inf"}, "--prefetch expects at least 0, not -inf"},
      {{"--specks", "-1"}, "--specks expects at least 0, not -1"},
      {{"--specks", "-inf"}, "--specks expects at least 0, not -inf"},
      {{"--scale", "0"}, "--scale expects more than 0, not 0"},
      {{"--scale", "-0"}, "--scale expects more than 0, not -0"},
      {{"--scale", "-1"}, "--scale expects more than 0, not -1"},
      {{"--day", "1e30"}, "--day expects 1 to 365, not 1e30"},
      {{"--day", "0.5"}, "--day expects 1 to 365, not 0.5"},
      {{"--day", "365.5"}, "--day expects 1 to 365, not 365.5"},
      {{"--latitude", "1e30"}, "--latitude expects -90 to 90, not 1e30"},
      {{"--latitude", "-90.5"}, "--latitude expects -90 to 90, not -90.5"},
      // No frame at all draws nothing into the picture of a whole scene.
      {{"--frames", "0"}, "--frames expects at least 1 for a scene that is not streamed (--stream), not 0"},
      {{"--frames", "+000"}, "--frames expects at least 1 for a scene that is not streamed (--stream), not 0"},
      // Below 0 pixels no cluster is ever fine enough: only the sky is drawn.
      {{"--lod", "-1"}, "--lod expects at least 0, not -1"},
      {{"--lod", "-1e30"}, "--lod expects at least 0, not -1e30"},
      {{"--lod", "-1e-45"}, "--lod expects at least 0, not -1e-45"},
      // A clock reads digits: no sign, no exponent, in either part.
      {{"--time", "12:-1"}, "--time expects HH:MM, not 12:-1"},
      {{"--time", "-1:00"}, "--time expects HH:MM, not -1:00"},
      {{"--time", "1e-45:00"}, "--time expects HH:MM, not 1e-45:00"},
      {{"--time", "12:1e-45"}, "--time expects HH:MM, not 12:1e-45"},
  };
  for (const auto& [args, message] : refused) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(args);
    EXPECT_EQ(parsed.error(), message) << ::testing::PrintToString(args);
  }

  // The edges that still mean something.
  auto bounds = parse({"--bob", "-1000000,1000000,3000000,-1000000,-30", "--camera", "1000000,-1000000,1000000,0,0",
                       "--move", "-1000000", "--effect", "fountain@1000000,0,-1000000", "--time", "23:60"});
  ASSERT_TRUE(bounds) << bounds.error();
  // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces, but not at commas inside parentheses.
  EXPECT_EQ(bounds->bob, (Bob{-1e6f, 1e6f, 3e6f, -1e6f, -30.0f}));
  EXPECT_EQ(bounds->camera->position, (std::array<float, 3>{1e6f, -1e6f, 1e6f}));
  EXPECT_EQ(bounds->move_step, -1e6f);
  // at(0) throws when the list is empty, which GoogleTest reports as a failure, where plain
  // indexing would be undefined.
  EXPECT_EQ(bounds->effects.at(0).position, (std::array<float, 3>{1e6f, 0.0f, -1e6f}));
  // 23:60 is the end of the day, as 24:00 is: a real moment.
  EXPECT_EQ(bounds->clock->hour, 24.0f);
  // The pond uses the whole permitted range with its corners at opposite ends, so it has an area
  // and passes that check as well.
  auto sea = parse({"--sea-level", "-1000000", "--pond", "-1000000,-1000000,1000000,1000000,1000000"});
  ASSERT_TRUE(sea) << sea.error();
  EXPECT_EQ(sea->sea_level, -1e6f);
  EXPECT_EQ(sea->ponds, (std::vector<render::ocean::pond::Pond>{{-1e6f, -1e6f, 1e6f, 1e6f, 1e6f}}));
  // Zero is a valid middle value for both: no motion in the instances and no step of the camera
  // are accepted, unlike a scale of 0.
  auto still = parse({"--bob", "1,2,3,0,0", "--move", "0"});
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->bob->amplitude, 0.0f);

  // One line holds many edge values at once, which works because none of these options overwrites
  // another's field. --time has to be among them: without it there is no clock, and the clock
  // checks below would dereference an empty optional.
  auto kept = parse({"--prefetch", "inf", "--specks", "inf", "--bob", "1,2,0", "--instances-near", "1,2,3,inf",
                     "--hold", "KeyW@5-5", "--tap", "x@2-2", "--ui-run", "go()@0", "--day-length", "1",
                     "--time", "6:00", "--mouse", "-3.5@2", "--weathered", "0", "--scale", "1e-30", "--day", "365",
                     "--latitude", "-90", "--frames", "1", "--lod", "0"});
  ASSERT_TRUE(kept) << kept.error();
  // Infinity passes for the prefetch and speck settings because their check refuses just
  // not-a-number and values below 0.
  EXPECT_EQ(kept->render.prefetch_radius, std::numeric_limits<float>::infinity());
  EXPECT_EQ(kept->render.speck_texels, std::numeric_limits<float>::infinity());
  EXPECT_EQ(kept->weathered, 0.0f);
  // The bound for the scale is "more than 0" with no smallest step, so even 1e-30 is kept as
  // given.
  EXPECT_EQ(kept->render.render_scale, 1e-30f);
  EXPECT_EQ(kept->clock->day, 365.0f);
  EXPECT_EQ(kept->clock->latitude, -90.0f);
  EXPECT_EQ(kept->bob->radius, 0.0f);
  EXPECT_EQ(kept->instances_near->radius, std::numeric_limits<float>::infinity());
  // A hold may start and end on the same frame; only an end before the start, such as 5-1, is
  // refused.
  EXPECT_EQ(kept->holds, (std::vector<Hold>{{"KeyW", 5, 5}}));
  // An end that is given is kept as it stands, even when it equals the start. The default length
  // of 0.15 seconds is added just when there is no end.
  EXPECT_EQ(kept->taps, (std::vector<Tap>{{"x", 2.0f, 2.0f}}));
  EXPECT_EQ(kept->clock->day_length, 1.0f);
  EXPECT_EQ(kept->mouse_moves, (std::vector<MouseStep>{{-3.5f, 2}}));
  EXPECT_EQ(kept->frames, 1u);
  EXPECT_EQ(kept->render.lod_threshold, 0.0f);

  // A streamed capture with no frames saves what the streaming settled on,
  // whichever of the two options comes first.
  for (const auto& args : {std::vector<std::string>{"--frames", "0", "--stream"}, std::vector<std::string>{"--stream", "--frames", "0"}}) {
    auto streamed = parse(args);
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->frames, 0u);
  }
}

// Every vector that points somewhere is a sun's direction, however long or
// short: it is scaled to unit length without its squares overflowing or
// vanishing.
TEST(Options, TheSunTakesAnyDirection) {
  // Two equal parts of a unit vector are each the square root of one half, about 0.7071.
  const float h = std::sqrt(0.5f);
  // The square of 1e30 is 1e60, far above the largest float of about 3.4e38, and the square of
  // 1e-30 is far below the smallest, about 1.4e-45. Dividing by a length taken directly from such
  // squares would give zeros or a division by 0. The plain row is easy to follow: 3,4,0 has length
  // 5, which gives 0.6 and 0.8.
  const std::vector<std::pair<std::string, glm::vec3>> cases = {
      {"1e30,1e30,0", {h, h, 0}},
      {"3.4e38,-3.4e38,0", {h, -h, 0}},
      {"0,-3.4e38,0", {0, -1, 0}},
      {"1e-30,0,1e-30", {h, 0, h}},
      {"0,0,-1e-45", {0, 0, -1}},
      {"3,4,0", {0.6f, 0.8f, 0}},
  };
  for (const auto& [value, direction] : cases) {
    SCOPED_TRACE(value);
    auto parsed = parse({"--sun", value});
    ASSERT_TRUE(parsed) << parsed.error();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(parsed->sky.sun_direction[i], direction[i], 1e-6f);
    // Parts that are each within the tolerance can still add up to a slightly larger error in the
    // length, so the length is checked by itself.
    EXPECT_NEAR(glm::length(parsed->sky.sun_direction), 1.0f, 1e-6f);
  }
}

// --press, --hold, --mouse, --mouse-down and --move drive only the capture:
// any other run names those given in one line of the log.
TEST(Options, TheCapturesOwnInputsAreNamedForOtherRuns) {
  // The names come in a fixed order, not the typed one: --mouse-down, --mouse, --press is reported
  // as --press, --mouse and --mouse-down, and an option given twice is named once. The wording
  // follows the count, "drives" and "it" for one, "drive" and "them" for more. A --move of 0 is
  // not reported, and --tap is not one of these inputs.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"--move", "0", "--tap", "quit@1"}, std::nullopt},
      {{"--press", "jump@1"}, "--press only drives a capture (--capture): this run leaves it out"},
      {{"--move", "0.5", "--hold", "KeyW@0-9"},
       "--hold and --move only drive a capture (--capture): this run leaves them out"},
      {{"--mouse-down", "3@1", "--mouse", "2@1", "--press", "jump@1", "--press", "run@2"},
       "--press, --mouse and --mouse-down only drive a capture (--capture): this run leaves them out"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto parsed = parse(args);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(unused_capture_inputs(*parsed), line);
  }
}

// An unknown option points to --help, and to the option meant when one is
// a slip away; nothing far from every name gets a guess.
TEST(Options, UnknownOptionsPointToTheNearestName) {
  // The slips covered are a missing letter, a doubled one, two swapped ones, a difference in case
  // and a missing dash. A short name such as -v gets no suggestion although -h is one letter away.
  // The long row, 102 characters in all, is still repeated in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--frame", "unknown argument: --frame; did you mean --frames? (see --help)"},
      {"--FRAMES", "unknown argument: --FRAMES; did you mean --frames? (see --help)"},
      {"--weatherred", "unknown argument: --weatherred; did you mean --weathered? (see --help)"},
      {"--captur", "unknown argument: --captur; did you mean --capture? (see --help)"},
      {"--no-tta", "unknown argument: --no-tta; did you mean --no-taa? (see --help)"},
      {"--verison", "unknown argument: --verison; did you mean --version? (see --help)"},
      {"-help", "unknown argument: -help; did you mean --help? (see --help)"},
      {"--colour", "unknown argument: --colour (see --help)"},
      {"-v", "unknown argument: -v (see --help)"},
      {"--" + std::string(100, 'f'), "unknown argument: --" + std::string(100, 'f') + " (see --help)"},
  };
  for (const auto& [arg, message] : cases) {
    auto parsed = parse({arg});
    ASSERT_FALSE(parsed) << arg;
    EXPECT_EQ(parsed.error(), message);
  }
}

// --help and --version answer alone: what follows them is not read, what
// stands before them is.
TEST(Options, HelpAndVersionEndTheParse) {
  for (const std::string& name : std::vector<std::string>{"--help", "-h", "--version"}) {
    SCOPED_TRACE(name);
    // What follows the name would fail twice if it were read, once for the bad number and once for
    // the unknown option, so success shows that the parse stopped there.
    auto parsed = parse({"--frames", "5", name, "--frames", "x", "--unknown"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->help, name != "--version");
    EXPECT_EQ(parsed->version, name == "--version");
    EXPECT_EQ(parsed->frames, 5u);
    // A fault before the name still wins: the arguments are handled from left to right and the
    // parse ends at the first error.
    EXPECT_EQ(parse({"--frames", "x", name}).error(), "--frames: invalid digit found in string");
  }
  // The expected text is built from TARNWICK_VERSION, so a new version number needs no change
  // here.
  EXPECT_EQ(version_text(), std::string("tarnwick ") + TARNWICK_VERSION + "\n");
}

// The usage text is made from the parse's own table: each name the parse
// takes stands once at the start of a line, with its value's form and a
// meaning, and every option line names an option the parse takes.
TEST(Options, HelpListsEveryOptionTheParseTakesOnce) {
  const std::string usage = usage_text();
  const std::vector<std::string_view> names = option_names();
  // A lower limit on the count: with an empty or cut-down list the loops below would have nothing
  // to check and would pass.
  ASSERT_GE(names.size(), 50u);

  // The option lines: two spaces, then a name.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < usage.size();) {
    const std::size_t end = usage.find('\n', start);
    // On a last line without a newline, end is npos and the length becomes huge; substr cuts it to
    // what is left, and the step below then moves start to the end of the text, which stops the
    // loop.
    const std::string line = usage.substr(start, end - start);
    if (line.starts_with("  -")) lines.push_back(line);
    start = end == std::string::npos ? usage.size() : end + 1;
  }
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    std::size_t listed = 0;
    for (const std::string& line : lines) {
      // The names of a line end at the first space that follows no comma.
      std::string_view head = std::string_view(line).substr(2);
      // The head holds the names and the form of the value, and the first double space after the
      // indent closes it. A name mentioned in the meaning text is therefore not counted as a
      // listing.
      head = head.substr(0, head.find("  "));
      for (std::size_t at = head.find(name); at != std::string_view::npos; at = head.find(name, at + 1)) {
        // A bare search would also hit parts of longer names. Searching for -h finds the inside of
        // --help, which fails here because a dash stands before it, and --mouse inside
        // --mouse-down fails the test of the end because a dash follows.
        const bool starts = at == 0 || head.substr(0, at).ends_with(", ");
        const std::size_t after = at + name.size();
        // The comparison with the size comes first, so head[after] is not read past the end when
        // the name closes the head.
        const bool ends = after == head.size() || head[after] == ' ' || head[after] == ',';
        if (starts && ends) ++listed;
      }
    }
    EXPECT_EQ(listed, 1u) << usage;

    // The parse takes it: whatever it says, never that the name is unknown.
    const std::vector<std::string> args = {std::string(name), "1"};
    auto parsed = parse(args);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().starts_with("unknown argument")) << parsed.error();
    }
  }
  // Each option line begins with a name the parse knows and has a meaning.
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The first name runs from the end of the indent to the next space or comma, so a line that
    // starts with "  --tap " gives --tap. This is the reverse check: a help line for an option the
    // parser does not take fails here.
    const std::string first = line.substr(2, line.find_first_of(" ,", 2) - 2);
    EXPECT_NE(std::find(names.begin(), names.end(), first), names.end());
    // The search starts after the indent, which is itself two spaces and would otherwise be found
    // as the gap.
    const std::size_t gap = line.find("  ", 2);
    ASSERT_NE(gap, std::string::npos);
    EXPECT_FALSE(text::trim(line.substr(gap)).empty());
  }
  EXPECT_EQ(lines.size(), names.size() - 1) << "one line for --help and -h";
  EXPECT_TRUE(usage.starts_with("Usage: tarnwick [OPTION]... [SCENE]\n")) << usage;
  // The newlines on both sides make the heading fill a whole line, so the same words inside a
  // sentence do not count.
  for (std::string_view group : {"\nWhat to run:\n", "\nThe scene and the world:\n", "\nThe sky and weather:\n",
                                 "\nQuality and limits:\n", "\nAutomation:\n", "\nDebugging:\n"}) {
    EXPECT_NE(usage.find(group), std::string::npos) << group;
  }
  EXPECT_NE(usage.find("Debug views: lit, clusters,"), std::string::npos);
}

// The help ends with where the log goes and what game.txt may hold.
TEST(Options, HelpSaysWhereTheLogGoesAndWhatGameTxtHolds) {
  const std::string usage = usage_text();
  const std::size_t log = usage.find("\nThe log goes to standard error. A game.txt beside the program");
  ASSERT_NE(log, std::string::npos) << usage;
  // If the list of debug views were gone, find would return npos, the largest value of its type,
  // and this comparison would fail as well.
  EXPECT_GT(log, usage.find("\nDebug views: ")) << "after the option groups and their names";
  for (std::string_view line : {"\n  log PATH  ", "\n  run WORDS  ", "\n  maps SITE...  ", "\n  title TEXT  "}) {
    // The search begins at the log paragraph, so a matching line earlier in the help does not
    // satisfy it.
    EXPECT_NE(usage.find(line, log), std::string::npos) << line;
  }
}

// The automation's times are the game clock's, which a slow frame moves on by
// all of its time: the help says so rather than "at that time".
TEST(Options, HelpSaysWhichClockTimesTheAutomation) {
  const std::string usage = usage_text();
  for (std::string_view option : {"--ui-run", "--tap"}) {
    // The newline and indent tie the match to the start of an option line, and the space after the
    // name keeps a longer name with the same beginning from matching.
    const std::size_t at = usage.find("\n  " + std::string(option) + " ");
    ASSERT_NE(at, std::string::npos) << option << " is not in: " << usage;
    // The text is cut to this one line, without its newline, so the phrases below have to stand in
    // the option's own description and not in that of a neighbour.
    const std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
    for (std::string_view says : {"@SECONDS", "once the game clock", "the frames' summed time since the scene was shown",
                                   "reaches SECONDS", "one slow frame"}) {
      EXPECT_NE(line.find(says), std::string::npos) << says << " is not in: " << line;
    }
    EXPECT_EQ(line.find("at that time"), std::string::npos) << line;
  }
}

// However long the input, a message repeats at most an excerpt of it.
TEST(Options, MessagesRepeatAnExcerptOfLongInput) {
  TempDir dir;
  const std::string long_word(1'000'000, 'w');
  const std::string cut = excerpt(long_word);
  // The expected messages below are built with excerpt itself, so its form is fixed here first:
  // the first EXCERPT_BYTES bytes and then three dots. Otherwise an excerpt that cut nothing would
  // match on both sides.
  ASSERT_EQ(cut, std::string(EXCERPT_BYTES, 'w') + "...");
  write_file(dir / "long.weather", long_word + " 1\n");
  write_file(dir / "long.ocean", "absorption " + long_word + " 0 0\n");
  write_file(dir / "long.effect", long_word + "\n");
  const std::string weather = (dir / "long.weather").string();
  const std::string ocean = (dir / "long.ocean").string();
  const std::string effect = (dir / "long.effect").string();
  // For an unknown argument the dash takes one byte of the excerpt, which leaves EXCERPT_BYTES - 1
  // letters before the dots. "1,2," and the long word make three pieces, yet the message is about
  // the number, because numbers are read before pieces are counted. The long --weather value is no
  // built-in name, so it is tried as a file, and the ending is the system's own text for a path
  // that is too long.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-" + long_word}, "unknown argument: -" + cut.substr(0, EXCERPT_BYTES - 1) + "... (see --help)"},
      {{"--camera", "1,2," + long_word}, "--camera: " + cut + ": invalid float literal"},
      {{"--camera", std::string(1'000'000, ',')}, "--camera: " + excerpt(std::string(1'000'000, ',')) +
                                                       ": cannot parse float from empty string"},
      {{"--time", long_word}, "--time expects HH:MM, not " + cut},
      {{"--quality", long_word}, "unknown quality: " + cut + "; expected one of low, medium, high"},
      {{"--lod", "nan" + long_word}, "--lod: invalid float literal"},
      {{"--weather", weather}, weather + ": line 1: unknown setting " + cut},
      {{"--ocean", ocean}, ocean + ": line 1: " + cut + " is not a number"},
      {{"--effect", effect}, effect + ": line 1: " + cut + " must come after an emitter"},
      {{"--weather", long_word}, "--weather: " + cut +
                                     " is neither clear, calm, fair, broken, overcast, storm, cirrus nor a file: "
                                     "File name too long"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = parse(args);
    // Only the option's name is printed on a failure; printing the full arguments would put a
    // million characters in the log.
    ASSERT_FALSE(parsed) << args[0];
    EXPECT_EQ(parsed.error(), message) << args[0];
  }
}

TEST(Options, PresetsAreBuiltInNamesFirstThenFiles) {
  TempDir dir;
  // A file named like a built-in is never read.
  write_file(dir / "storm", "this is not a weather");
  // The file holds the text of a built-in under another name, so reading it has to give a preset
  // equal to that built-in.
  write_file(dir / "windy.weather", std::string(*WeatherPreset::built_in_text("storm")));
  write_file(dir / "bad.ocean", "colour of the sea\n");
  write_file(dir / "glow.effect", std::string(*ParticleEffect::built_in_text("fireflies")));
  const std::string windy = (dir / "windy.weather").string();
  const std::string bad = (dir / "bad.ocean").string();
  const std::string missing = (dir / "missing").string();

  auto from_file = parse({"--weather", windy, "--effect", (dir / "glow.effect").string() + "@0,1,0"});
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->weather, *WeatherPreset::built_in("storm"));
  ASSERT_EQ(from_file->effects.size(), 1u);
  EXPECT_EQ(from_file->effects[0].effect, *ParticleEffect::built_in("fireflies"));
  EXPECT_EQ(from_file->effects[0].position, (std::array<float, 3>{0, 1, 0}));

  // The current folder belongs to the whole process. It is put back right after the parse and
  // before the ASSERT, since a failed ASSERT leaves the test at once and would strand later tests
  // in the temporary folder. The "storm" file written there is no valid weather, so the parse can
  // succeed only if the built-in name is tried first.
  const std::string old_folder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto by_name = parse({"--weather", "storm"});
  std::filesystem::current_path(old_folder);
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->weather, *WeatherPreset::built_in("storm"));

  EXPECT_EQ(parse({"--ocean", missing}).error(),
            "--ocean: " + missing + " is neither coastal, clear, ocean, murky nor a file: No such file or directory");
  EXPECT_EQ(parse({"--weather", missing}).error(),
            "--weather: " + missing +
                " is neither clear, calm, fair, broken, overcast, storm, cirrus nor a file: No such file or directory");
  // The position is split off before the name is looked up, so the message shows the path without
  // "@1,2,3".
  EXPECT_EQ(parse({"--effect", missing + "@1,2,3"}).error(),
            "--effect: " + missing + " is neither fountain, motes, fireflies nor a file: No such file or directory");
  auto bad_ocean = parse({"--ocean", bad});
  ASSERT_FALSE(bad_ocean);
  // A fault inside a file is reported under the file's path, without the option's name, followed
  // by what the preset parser says for the same text.
  EXPECT_EQ(bad_ocean.error(), bad + ": " + OceanPreset::parse("colour of the sea\n").error());
  EXPECT_TRUE(bad_ocean.error().starts_with(bad + ": line 1: ")) << bad_ocean.error();
}

TEST(Options, TheDayClockIsMadeByTimeOrWorld) {
  // An empty clock means that the arguments must not make one; otherwise the four numbers are
  // compared exactly.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::array<float, 4>> clock;  // day, hour, latitude, day length
  };
  // --time alone gives a clock that stands still, with a day length of 0, while --world gives one
  // that starts at 10 and takes 86'400 seconds, or 24 times 3600, for a day. Day 172 and latitude
  // 38 hold for both unless they are replaced. With --world, --time moves the hour and leaves the
  // day length. A day length of -1 is stored as given, not turned into 0.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--day", "3", "--latitude", "10", "--day-length", "50"}, std::nullopt},
      {{"--time", "7.5"}, std::array{172.0f, 7.5f, 38.0f, 0.0f}},
      {{"--time", "24:00"}, std::array{172.0f, 24.0f, 38.0f, 0.0f}},
      {{"--time", "23:60"}, std::array{172.0f, 24.0f, 38.0f, 0.0f}},
      {{"--time", "6:30", "--day", "200", "--latitude", "-33", "--day-length", "600"},
       std::array{200.0f, 6.5f, -33.0f, 600.0f}},
      {{"--world", "game.txt"}, std::array{172.0f, 10.0f, 38.0f, 86'400.0f}},
      {{"--world", "game.txt", "--time", "6:00"}, std::array{172.0f, 6.0f, 38.0f, 86'400.0f}},
      {{"--world", "game.txt", "--day-length", "0"}, std::array{172.0f, 10.0f, 38.0f, 0.0f}},
      {{"--world", "game.txt", "--day-length", "-1"}, std::array{172.0f, 10.0f, 38.0f, -1.0f}},
      {{"--world", "game.txt", "--day-length", "1"}, std::array{172.0f, 10.0f, 38.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error();
    // The two sides have to agree on whether there is a clock before either is dereferenced below.
    ASSERT_EQ(parsed->clock.has_value(), c.clock.has_value());
    if (!c.clock) continue;
    const TimeOfDay& clock = *parsed->clock;
    EXPECT_EQ(clock.day, (*c.clock)[0]);
    EXPECT_EQ(clock.hour, (*c.clock)[1]);
    EXPECT_EQ(clock.latitude, (*c.clock)[2]);
    EXPECT_EQ(clock.day_length, (*c.clock)[3]);
    EXPECT_EQ(clock.turn, 0.0f);
  }

  // The clock's sky starts from the options' sky, --sun included, wherever
  // --sun stands.
  auto sunny = parse({"--time", "12:00", "--sun", "0,0,3"});
  ASSERT_TRUE(sunny);
  EXPECT_EQ(sunny->clock->sky.sun_direction, glm::vec3(0, 0, 1));
  expect_same_sky(sunny->clock->sky, sunny->sky);

  // --world does more than make a clock: it also turns on play and the night eyes, without their
  // own options.
  auto world = parse({"--world", "game.txt"});
  ASSERT_TRUE(world);
  EXPECT_TRUE(world->play);
  EXPECT_TRUE(world->night_eyes);
  EXPECT_EQ(world->world, "game.txt");
}

// The particle scale is held in two places, in the settings and in the rain detail. A row that
// changes one has to change the other, and this check covers the three rows.
TEST(Options, QualityRowsKeepRainDetailWithParticleScale) {
  for (std::string_view name : {"low", "medium", "high"}) {
    RenderSettings settings;
    ASSERT_TRUE(settings.apply_quality(name));
    EXPECT_EQ(settings.rain_detail.scale, settings.particle_scale) << name;
  }
  // The loop above has already shown that the name is accepted, so the result is not checked
  // again. The values are literals, so an edit to the row has to be made here as well.
  RenderSettings low;
  low.apply_quality("low");
  EXPECT_EQ(low.lod_threshold, 2.0f);
  EXPECT_EQ(low.aux_lod_scale, 4.0f);
  EXPECT_EQ(low.render_scale, 0.6f);
  EXPECT_EQ(low.ocean_fft_size, 128u);
  EXPECT_EQ(low.probe_rays, 6u);
  EXPECT_EQ(low.ocean_surface_size, 16u);
  // The low row allows 65'536 particles, which is 2^16, and the medium row below twice as many.
  EXPECT_EQ(low.particle_capacity, 65'536u);
  EXPECT_EQ(low.particle_tuning, (std::array<std::uint32_t, 2>{4, 8}));
  EXPECT_EQ(low.sway_fade, (std::array<float, 2>{20, 30}));
  EXPECT_EQ(low.rain_detail.sizes, (std::array<std::uint32_t, 3>{32, 16, 32}));
  EXPECT_EQ(low.rain_detail.spacing, 2.0f);
  EXPECT_EQ(low.pond_rays, 1u);
  // Medium lies between the other rows: its threshold of 1.5 is finer than the 2 of low, and its
  // render scale of 0.8 is above 0.6. The high row is tied to the default settings in the test of
  // the defaults.
  RenderSettings medium;
  medium.apply_quality("medium");
  EXPECT_EQ(medium.lod_threshold, 1.5f);
  EXPECT_EQ(medium.render_scale, 0.8f);
  EXPECT_EQ(medium.particle_capacity, 131'072u);
  EXPECT_EQ(medium.rain_detail.spacing, 1.33f);
  EXPECT_EQ(medium.pond_rays, 2u);

  // The views are numbered from 0 for lit to 15 for wind, sixteen in all. Names are matched by
  // exact case, and an unknown one gives the marker UNKNOWN_DEBUG_VIEW instead of falling back to
  // lit.
  EXPECT_EQ(debug_view_from_name("lit"), 0u);
  EXPECT_EQ(debug_view_from_name("wind"), 15u);
  EXPECT_EQ(debug_view_from_name("Lit"), UNKNOWN_DEBUG_VIEW);
}

}  // namespace
}  // namespace tarnwick::viewer::options
