#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tarnwick/vehicle/vehicle_spec.h"

namespace tarnwick::vehicle {
namespace {

TEST(VehicleFile, EmptyOrCommentOnlyTextIsTheDefaultTruck) {
  for (const char* text : {"", "\n\n", "# a truck\n   # nothing else\n\t\n", "\r\n# crlf\r\n"}) {
    auto s = spec::parse(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, VehicleSpec{}) << text;
  }
  EXPECT_TRUE(spec::validate(VehicleSpec{}));
  EXPECT_FALSE(VehicleSpec{}.tray);
  EXPECT_FALSE(VehicleSpec{}.transfer);
}

struct ParseError {
  const char* text;
  unsigned line;
  const char* message;
};

class VehicleFileErrors : public ::testing::TestWithParam<ParseError> {};

TEST_P(VehicleFileErrors, StopsOnTheLineWithTheMessage) {
  const ParseError& c = GetParam();
  auto s = spec::parse(c.text);
  ASSERT_FALSE(s) << c.text;
  EXPECT_EQ(s.error().line, c.line) << c.text;
  EXPECT_EQ(s.error().message, c.message) << c.text;
  EXPECT_EQ(s.error().to_string(), "line " + std::to_string(c.line) + ": " + c.message);
}

const char* const UNKNOWN =
    "unknown line `wheels`: a vehicle file has mass, inertia, centre, body, front, rear, tyre, engine, torque, "
    "gears, final, reverse, gearbox, diff, front_diff, transfer, aero, steering, geometry and assists lines";

INSTANTIATE_TEST_SUITE_P(
    Table, VehicleFileErrors,
    ::testing::Values(
        ParseError{"mass 1400\nmass 1500", 2, "`mass` is given twice: first on line 1"},
        ParseError{"\nfront spring=1\n\n\n\n\nfront spring=2\n", 7, "`front spring` is given twice: first on line 2"},
        ParseError{"tyre load=4000 load=5000", 1, "`tyre load` is given twice: first on line 1"},
        ParseError{"gears 3 2 1\ngears 4 3", 2, "`gears` is given twice: first on line 1"},
        ParseError{"wheels 4", 1, UNKNOWN},
        ParseError{"mass\n", 1, "expected `mass KILOGRAMS`"},
        ParseError{"mass 1 2", 1, "expected `mass KILOGRAMS`"},
        ParseError{"inertia 1 2", 1, "expected `inertia PITCH YAW ROLL`"},
        ParseError{"centre 0 0", 1, "expected `centre X Y Z`"},
        ParseError{"torque 1000", 1, "expected `torque RPM NEWTON_METRES`"},
        ParseError{"final", 1, "expected `final RATIO`"},
        ParseError{"reverse 1 2", 1, "expected `reverse RATIO`"},
        ParseError{"gears", 1, "expected `gears RATIO...`, first gear first"},
        ParseError{"body 1 1 4 on 0 0 0", 1, "expected `body SX SY SZ at X Y Z`"},
        ParseError{"body 1 1 4 at 0 0", 1, "expected `body SX SY SZ at X Y Z`"},
        ParseError{"tray 1 1 1 at 0 0 0 0", 1, "expected `tray WIDTH DEPTH LENGTH at X Y Z`"},
        ParseError{"tray 0.05 0.5 1.6 at 0 1 1", 1, "a tray is from 5 cm to 10 m each way"},
        ParseError{"tray 1.2 10 1.6 at 0 1 1", 1, "a tray is from 5 cm to 10 m each way"},
        ParseError{"tray 1.2 0.5 1.6 at 0 x 1", 1, "`x` is not a number"},
        ParseError{"mass heavy", 1, "`heavy` is not a number"},
        ParseError{"mass inf", 1, "`inf` is not a number"},
        ParseError{"mass nan", 1, "`nan` is not a number"},
        ParseError{"mass 1e39", 1, "`1e39` is not a number"},
        ParseError{"mass 12kg", 1, "`12kg` is not a number"},
        ParseError{"# ok\nreverse 2.9.1", 2, "`2.9.1` is not a number"},
        ParseError{"tyre grip=1.5", 1, "`1.5` should be two numbers with a comma between"},
        ParseError{"tyre grip=1,2,3", 1, "`2,3` is not a number"},
        ParseError{"front travel=0.1", 1, "`0.1` should be two numbers with a comma between"},
        ParseError{"assists abs=maybe", 1, "`maybe` should be yes or no"},
        ParseError{"rear driven=Yes", 1, "`Yes` should be yes or no"},
        ParseError{"front", 1, "expected `KEY=VALUE` after it"},
        ParseError{"front spring", 1, "`spring` should be `KEY=VALUE`"},
        ParseError{"front =5", 1, "`=5` should be `KEY=VALUE`"},
        ParseError{"front spring=", 1, "`spring=` should be `KEY=VALUE`"},
        ParseError{"front spring=1 bump", 1, "`bump` should be `KEY=VALUE`"},
        ParseError{"aero lift=1", 1, "a `aero` line has no `lift`"},
        ParseError{"aero lift=x", 1, "`x` is not a number"},
        ParseError{"rear wheels=1", 1, "a `front or rear` line has no `wheels`"},
        ParseError{"front wheels=x", 1, "a `front or rear` line has no `wheels`"},
        ParseError{"tyre width=x", 1, "a `tyre` line has no `width`"},
        ParseError{"engine power=1", 1, "a `engine` line has no `power`"},
        ParseError{"gearbox speed=x", 1, "`x` is not a number"},
        ParseError{"assists nitro=yes", 1, "a `assists` line has no `nitro`"},
        ParseError{"assists nitro=7", 1, "`7` should be yes or no"},
        ParseError{"transfer range=2", 1, "a `transfer` line has no `range`"},
        ParseError{"Mass 1500", 1, "unknown line `Mass`: a vehicle file has mass, inertia, centre, body, front, rear, "
                                   "tyre, engine, torque, gears, final, reverse, gearbox, diff, front_diff, transfer, "
                                   "aero, steering, geometry and assists lines"},
        // A refusal of the checks is reported on line 1.
        ParseError{"\n\nmass 0", 1, "mass must be from 50 to 100000, not 0"},
        ParseError{"torque 1000 300", 1, "the engine needs at least two `torque` points"},
        ParseError{"front driven=yes", 1, "four-wheel drive needs a `transfer` line: what joins the two axles"}));

TEST(VehicleFile, ReadsValuesIntoTheirFields) {
  const char* text =
      "mass 1500 # heavier than the default\r\n"
      "# mass 9999\n"
      "inertia 1800 2000 600\n"
      "centre 0 0.45 +0.1\n"
      "body 2 1 4.6 at 0 0.7 0.1\n"
      "tray 1.2 0.5 1.6 at 0 1 1.5\n"
      "front spring=120000 travel=0.07,0.08 driven=on grip=1.1\n"
      "rear spring=130000 driven=true\n"
      "tyre along=1.5,0.3 across=1.4,0.1 grip=1.6,1.5 peak=0.1,8 load=4200 sensitivity=0.1 relaxation=0.3\n"
      "engine idle=900 limit=7000 inertia=0.2 friction=30,0.01\n"
      "torque 1000 250\n"
      "torque 6000 400\n"
      "gears 4 2.5 1.5 1\n"
      "final 4.1\n"
      "reverse 3.5\n"
      "gearbox shift=0.1 efficiency=0.9 clutch=1000 cruise=0.8\n"
      "diff preload=50 power=0.5 coast=0.2\n"
      "front_diff preload=10 power=0.1 coast=0.05\n"
      "transfer low=3\n"
      "transfer locker=20000\n"
      "aero drag=0.8 downforce=1 balance=0.5\n"
      "steering lock=30 ackermann=0.5 quick=1.2\n"
      "geometry anti_dive=0.2 anti_squat=0.1\n"
      "assists abs=off traction=no stability=false descent=yes";
  auto parsed = spec::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const VehicleSpec& s = *parsed;
  EXPECT_EQ(s.mass, 1500.0f);
  EXPECT_EQ(s.pitch_inertia, 1800.0f);
  EXPECT_EQ(s.roll_inertia, 600.0f);
  EXPECT_EQ(s.centre, glm::vec3(0.0f, 0.45f, 0.1f));
  EXPECT_EQ(s.body_size, glm::vec3(2.0f, 1.0f, 4.6f));
  EXPECT_EQ(s.body_middle, glm::vec3(0.0f, 0.7f, 0.1f));
  ASSERT_TRUE(s.tray);
  EXPECT_EQ(*s.tray, (TraySpec{1.2f, 0.5f, 1.6f, {0.0f, 1.0f, 1.5f}}));
  EXPECT_EQ(s.front.spring, 120000.0f);
  EXPECT_EQ(s.front.travel_up, 0.07f);
  EXPECT_EQ(s.front.travel_down, 0.08f);
  EXPECT_EQ(s.front.grip, 1.1f);
  EXPECT_TRUE(s.front.driven);
  EXPECT_EQ(s.front.at, AxleSpec::front_default().at);  // untouched keys keep their default
  EXPECT_EQ(s.rear.spring, 130000.0f);
  EXPECT_EQ(s.tyre.along_c, 1.5f);
  EXPECT_EQ(s.tyre.across_e, 0.1f);
  EXPECT_EQ(s.tyre.grip_across, 1.5f);
  EXPECT_EQ(s.tyre.peak_ratio, 0.1f);
  EXPECT_EQ(s.tyre.peak_angle, 8.0f * 0.017453292f);
  EXPECT_EQ(s.tyre.relaxation, 0.3f);
  EXPECT_EQ(s.engine_idle, 900.0f);
  EXPECT_EQ(s.engine_friction_constant, 30.0f);
  EXPECT_EQ(s.engine_friction_per_rpm, 0.01f);
  ASSERT_EQ(s.torque.size(), 2u);
  EXPECT_EQ(s.torque[1], (TorquePoint{6000.0f, 400.0f}));
  EXPECT_EQ(s.gears, (std::vector<float>{4.0f, 2.5f, 1.5f, 1.0f}));
  EXPECT_EQ(s.final_drive, 4.1f);
  EXPECT_EQ(s.reverse, 3.5f);
  EXPECT_EQ(s.shift_time, 0.1f);
  EXPECT_EQ(s.cruise, 0.8f);
  EXPECT_EQ(s.diff, (DiffSpec{50.0f, 0.5f, 0.2f}));
  EXPECT_EQ(s.front_diff, (DiffSpec{10.0f, 0.1f, 0.05f}));
  ASSERT_TRUE(s.transfer);
  // The first transfer line creates it with its defaults; keys overwrite them.
  EXPECT_EQ(*s.transfer, (TransferSpec{3.0f, 0.5f, 30000.0f, 20000.0f}));
  EXPECT_EQ(s.aero_balance, 0.5f);
  EXPECT_EQ(s.steering_lock, 30.0f * 0.017453292f);
  EXPECT_EQ(s.steering_quickness, 1.2f);
  EXPECT_EQ(s.anti_squat, 0.1f);
  EXPECT_FALSE(s.abs);
  EXPECT_FALSE(s.traction);
  EXPECT_FALSE(s.stability);
  EXPECT_TRUE(s.descent);
}

TEST(VehicleFile, SwitchWords) {
  for (const char* word : {"yes", "true", "on"}) {
    auto s = spec::parse(std::string("assists descent=") + word);
    ASSERT_TRUE(s) << word;
    EXPECT_TRUE(s->descent) << word;
  }
  for (const char* word : {"no", "false", "off"}) {
    auto s = spec::parse(std::string("assists abs=") + word);
    ASSERT_TRUE(s) << word;
    EXPECT_FALSE(s->abs) << word;
  }
}

TEST(VehicleFile, TheSameKeyOnFrontAndRearIsNoRepeat) {
  auto s = spec::parse("front spring=100000\nrear spring=110000");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->front.spring, 100000.0f);
  EXPECT_EQ(s->rear.spring, 110000.0f);
}

TEST(VehicleFile, TorqueLinesReplaceTheWholeCurve) {
  auto s = spec::parse("torque 0 100\ntorque 30000 0");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->torque, (std::vector<TorquePoint>{{0.0f, 100.0f}, {30000.0f, 0.0f}}));
}

TEST(VehicleFile, WordsSplitAtAnyWhiteSpace) {
  // Tabs, a no-break space and an ideographic space between words.
  auto s = spec::parse("mass\t1500\nfinal\xc2\xa0" "4.2\nreverse\xe3\x80\x80" "3.1  \x0b\n");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->mass, 1500.0f);
  EXPECT_EQ(s->final_drive, 4.2f);
  EXPECT_EQ(s->reverse, 3.1f);
}

TEST(VehicleFile, LastLineWithoutNewlineCounts) {
  auto s = spec::parse("mass 1400\r\nfinal 4");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->final_drive, 4.0f);
  auto e = spec::parse("mass 1400\r\nfinal four");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().line, 2u);
}

TEST(VehicleFile, PeakSlipAngleOfThirtyDegreesIsAccepted) {
  // 30 degrees goes through a float round trip; the bound still holds.
  auto s = spec::parse("tyre peak=0.1,30");
  ASSERT_TRUE(s) << s.error().to_string();
  auto low = spec::parse("tyre peak=0.1,0.5");
  ASSERT_TRUE(low) << low.error().to_string();
  auto over = spec::parse("tyre peak=0.1,30.5");
  ASSERT_FALSE(over);
  // The message gives the stored angle turned back into degrees.
  EXPECT_EQ(over.error().message, "the tyre's peak slip angle is from 0.5 to 30 degrees, not " +
                                      spec::format_number(30.5f * DEG_TO_RAD * RAD_TO_DEG));
}

TEST(VehicleFile, TorqueCurve) {
  const VehicleSpec s;
  EXPECT_EQ(s.torque_at(2500.0f), 415.0f);
  EXPECT_EQ(s.torque_at(500.0f), 300.0f);    // below the first point
  EXPECT_EQ(s.torque_at(12000.0f), 330.0f);  // above the last
  EXPECT_EQ(s.torque_at(6000.0f), 525.0f);   // on a point
  EXPECT_FLOAT_EQ(s.torque_at(6250.0f), 522.5f);
  EXPECT_TRUE(std::isnan(s.torque_at(std::nanf(""))));  // unknown speed, and no read past the curve
  VehicleSpec none;
  none.torque.clear();
  EXPECT_EQ(none.torque_at(3000.0f), 0.0f);
}

TEST(VehicleFile, NumbersInMessagesArePlainShortestDecimals) {
  struct Case {
    float value;
    const char* text;
  };
  for (const Case& c : {Case{50.0f, "50"}, Case{0.05f, "0.05"}, Case{100000.0f, "100000"},
                        Case{10000000.0f, "10000000"}, Case{-1.0f, "-1"}, Case{1e-7f, "0.0000001"},
                        Case{7.5f, "7.5"}, Case{1e20f, "100000002004087734272"}}) {
    EXPECT_EQ(spec::format_number(c.value), c.text);
  }
}

struct Refusal {
  const char* name;
  std::function<void(VehicleSpec&)> change;
  const char* message;  // nullptr: passes
};

class VehicleChecks : public ::testing::TestWithParam<Refusal> {};

TEST_P(VehicleChecks, FirstFailedCheck) {
  const Refusal& r = GetParam();
  VehicleSpec s;
  r.change(s);
  auto v = spec::validate(s);
  if (r.message == nullptr) {
    EXPECT_TRUE(v) << r.name << ": " << v.error();
  } else {
    ASSERT_FALSE(v) << r.name;
    EXPECT_EQ(v.error(), r.message) << r.name;
  }
}

const float NaN = std::numeric_limits<float>::quiet_NaN();
void four_wheel(VehicleSpec& s) {
  s.front.driven = true;
  s.transfer = TransferSpec{};
}

INSTANTIATE_TEST_SUITE_P(
    Table, VehicleChecks,
    ::testing::Values(
        Refusal{"mass0", [](VehicleSpec& s) { s.mass = 0; }, "mass must be from 50 to 100000, not 0"},
        Refusal{"massNeg", [](VehicleSpec& s) { s.mass = -5; }, "mass must be from 50 to 100000, not -5"},
        Refusal{"massNaN", [](VehicleSpec& s) { s.mass = NaN; }, "mass must be from 50 to 100000, not nan"},
        Refusal{"mass50", [](VehicleSpec& s) { s.mass = 50; }, nullptr},
        Refusal{"mass100000", [](VehicleSpec& s) { s.mass = 100000; }, nullptr},
        Refusal{"pitch", [](VehicleSpec& s) { s.pitch_inertia = 0.5f; },
                "pitch inertia must be from 1 to 10000000, not 0.5"},
        Refusal{"roll", [](VehicleSpec& s) { s.roll_inertia = 2e7f; },
                "roll inertia must be from 1 to 10000000, not 20000000"},
        Refusal{"bodyWidth", [](VehicleSpec& s) { s.body_size.x = 0; },
                "the body's width must be from 0.1 to 30, not 0"},
        Refusal{"bodyLength", [](VehicleSpec& s) { s.body_size.z = 31; },
                "the body's length must be from 0.1 to 30, not 31"},
        Refusal{"centreFar", [](VehicleSpec& s) { s.centre.y = 31; },
                "the centre of mass and the body's middle must be within 30 m of the car"},
        Refusal{"middleNaN", [](VehicleSpec& s) { s.body_middle.x = NaN; },
                "the centre of mass and the body's middle must be within 30 m of the car"},
        Refusal{"frontAt", [](VehicleSpec& s) { s.front.at = 0; }, "front at must be from 0.05 to 15, not 0"},
        Refusal{"rearTrack", [](VehicleSpec& s) { s.rear.track = 6; }, "rear track must be from 0.2 to 5, not 6"},
        Refusal{"frontTravelUp", [](VehicleSpec& s) { s.front.travel_up = 2; },
                "front travel up must be from 0.005 to 1, not 2"},
        Refusal{"rearTravelDown", [](VehicleSpec& s) { s.rear.travel_down = 0.001f; },
                "rear travel down must be from 0.005 to 1, not 0.001"},
        Refusal{"frontGrip", [](VehicleSpec& s) { s.front.grip = 4; }, "front grip must be from 0.1 to 3, not 4"},
        Refusal{"frontBump0", [](VehicleSpec& s) { s.front.bump = 0; }, nullptr},
        Refusal{"frontBumpNeg", [](VehicleSpec& s) { s.front.bump = -1; },
                "front bump must be from 0 to 1000000, not -1"},
        Refusal{"rearBar", [](VehicleSpec& s) { s.rear.bar = 2e7f; }, "rear bar must be from 0 to 10000000, not 20000000"},
        Refusal{"rearRollCentre", [](VehicleSpec& s) { s.rear.roll_centre = 2.5f; },
                "rear roll_centre must be from 0 to 2, not 2.5"},
        Refusal{"centreBehind",
                [](VehicleSpec& s) {
                  s.front.at = 1.2f;
                  s.rear.at = 1.4f;
                  s.centre.z = 1.4f;
                },
                "the centre of mass must be between the axles"},
        Refusal{"centreJustInside",
                [](VehicleSpec& s) {
                  s.front.at = 1.2f;
                  s.rear.at = 1.4f;
                  s.centre.z = 1.39f;
                },
                nullptr},
        Refusal{"noBrakes",
                [](VehicleSpec& s) {
                  s.front.brake = 0;
                  s.rear.brake = 0;
                },
                "a car needs brakes on at least one axle"},
        Refusal{"rearBrake0", [](VehicleSpec& s) { s.rear.brake = 0; }, nullptr},
        Refusal{"noDrive", [](VehicleSpec& s) { s.rear.driven = false; }, "one axle must be driven"},
        Refusal{"frontOnly",
                [](VehicleSpec& s) {
                  s.rear.driven = false;
                  s.front.driven = true;
                },
                nullptr},
        Refusal{"fourNoTransfer", [](VehicleSpec& s) { s.front.driven = true; },
                "four-wheel drive needs a `transfer` line: what joins the two axles"},
        Refusal{"transferOneAxle",
                [](VehicleSpec& s) {
                  s.front.driven = true;
                  s.rear.driven = false;
                  s.transfer = TransferSpec{};
                },
                "a `transfer` joins two driven axles: drive both"},
        Refusal{"fourWheel", four_wheel, nullptr},
        Refusal{"transferLow",
                [](VehicleSpec& s) {
                  four_wheel(s);
                  s.transfer->low = 0.5f;
                },
                "the transfer's low range must be from 1 to 10, not 0.5"},
        Refusal{"transferFront",
                [](VehicleSpec& s) {
                  four_wheel(s);
                  s.transfer->front = 1.5f;
                },
                "the transfer's front share is a share, between 0 and 1, not 1.5"},
        Refusal{"transferLock",
                [](VehicleSpec& s) {
                  four_wheel(s);
                  s.transfer->locker = 2e6f;
                },
                "the transfer's locks carry from 0 to 1,000,000 N m"},
        Refusal{"gripAlong", [](VehicleSpec& s) { s.tyre.grip_along = 0; },
                "tyre grip along must be from 0.1 to 5, not 0"},
        Refusal{"gripAcross", [](VehicleSpec& s) { s.tyre.grip_across = 6; },
                "tyre grip across must be from 0.1 to 5, not 6"},
        Refusal{"peakRatio", [](VehicleSpec& s) { s.tyre.peak_ratio = 0.6f; },
                "the tyre's peak slip ratio must be from 0.01 to 0.5, not 0.6"},
        Refusal{"nominalLoad", [](VehicleSpec& s) { s.tyre.load = 50; },
                "the tyre's nominal load must be from 100 to 100000, not 50"},
        Refusal{"relaxation", [](VehicleSpec& s) { s.tyre.relaxation = 0; },
                "the tyre's relaxation length must be from 0.01 to 5, not 0"},
        Refusal{"peakAngleLow", [](VehicleSpec& s) { s.tyre.peak_angle = 0.25f * 0.017453292f; },
                "the tyre's peak slip angle is from 0.5 to 30 degrees, not 0.25"},
        Refusal{"peakAngle30", [](VehicleSpec& s) { s.tyre.peak_angle = 30.0f * 0.017453292f; }, nullptr},
        Refusal{"shapeC1", [](VehicleSpec& s) { s.tyre.along_c = 1; },
                "the tyre's shape along, needs C between 1 and 2 and E below 1, not 1 and 0.4"},
        Refusal{"shapeC2", [](VehicleSpec& s) { s.tyre.across_c = 2; },
                "the tyre's shape across, needs C between 1 and 2 and E below 1, not 2 and 0.2"},
        Refusal{"shapeE1", [](VehicleSpec& s) { s.tyre.along_e = 1; },
                "the tyre's shape along, needs C between 1 and 2 and E below 1, not 1.6 and 1"},
        Refusal{"shapeOk",
                [](VehicleSpec& s) {
                  s.tyre.along_c = 1.99f;
                  s.tyre.along_e = -5;
                },
                nullptr},
        Refusal{"sensitivity1", [](VehicleSpec& s) { s.tyre.sensitivity = 1; },
                "the tyre's load sensitivity is between 0 and 1"},
        Refusal{"sensitivity0", [](VehicleSpec& s) { s.tyre.sensitivity = 0; }, nullptr},
        Refusal{"onePoint", [](VehicleSpec& s) { s.torque = {{1000, 300}}; },
                "the engine needs at least two `torque` points"},
        Refusal{"pointsAtLimits", [](VehicleSpec& s) { s.torque = {{0, 100}, {30000, 0}}; }, nullptr},
        Refusal{"negativeRpm", [](VehicleSpec& s) { s.torque = {{-100, 100}, {3000, 200}}; },
                "the `torque` points are from 0 to 30,000 rpm"},
        Refusal{"sameRpm", [](VehicleSpec& s) { s.torque = {{1000, 100}, {1000, 200}}; },
                "the `torque` points must rise in rpm"},
        Refusal{"bigTorque", [](VehicleSpec& s) { s.torque = {{1000, 100}, {2000, 100001}}; },
                "a `torque` point is from 0 to 100,000 N m"},
        Refusal{"idle", [](VehicleSpec& s) { s.engine_idle = 50; }, "engine idle must be from 100 to 20000, not 50"},
        Refusal{"engineInertia", [](VehicleSpec& s) { s.engine_inertia = 0; },
                "engine inertia must be from 0.001 to 100, not 0"},
        Refusal{"limit1500", [](VehicleSpec& s) { s.engine_limit = 1500; },
                "the engine's limit must be well above its idle, and at most 30,000"},
        Refusal{"limit1501", [](VehicleSpec& s) { s.engine_limit = 1501; }, nullptr},
        Refusal{"friction", [](VehicleSpec& s) { s.engine_friction_per_rpm = 2; },
                "engine friction is from 0 to 1000 N m, and 0 to 1 more a rpm"},
        Refusal{"noGears", [](VehicleSpec& s) { s.gears.clear(); }, "a gearbox has one to ten gears"},
        Refusal{"tenGears", [](VehicleSpec& s) { s.gears = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}; }, nullptr},
        Refusal{"elevenGears", [](VehicleSpec& s) { s.gears = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}; },
                "a gearbox has one to ten gears"},
        Refusal{"gearRatio", [](VehicleSpec& s) { s.gears = {60, 2}; }, "a gear's ratio must be from 0.1 to 50, not 60"},
        Refusal{"gearsEqual", [](VehicleSpec& s) { s.gears = {3, 3}; },
                "each gear must be taller than the one below: a smaller ratio"},
        Refusal{"finalDrive", [](VehicleSpec& s) { s.final_drive = 0; }, "the final drive must be from 0.1 to 50, not 0"},
        Refusal{"reverse", [](VehicleSpec& s) { s.reverse = 51; }, "the reverse ratio must be from 0.1 to 50, not 51"},
        Refusal{"clutch", [](VehicleSpec& s) { s.clutch_torque = 0.5f; },
                "the clutch's torque must be from 1 to 1000000, not 0.5"},
        Refusal{"shift2", [](VehicleSpec& s) { s.shift_time = 2; }, "a shift takes between 0 and 1 seconds"},
        Refusal{"shift0", [](VehicleSpec& s) { s.shift_time = 0; }, nullptr},
        Refusal{"efficiency", [](VehicleSpec& s) { s.gearbox_efficiency = 0.4f; },
                "the gearbox's efficiency is between 0.5 and 1"},
        Refusal{"cruise", [](VehicleSpec& s) { s.cruise = 0.1f; },
                "the gearbox's cruise is a share of its change-up speed, 0.2 to 1"},
        Refusal{"diffPreload", [](VehicleSpec& s) { s.diff.preload = 20000; },
                "the diff's preload is from 0 to 10,000 N m, and its power lock from 0 to 1"},
        Refusal{"frontDiffCoast", [](VehicleSpec& s) { s.front_diff.coast = 2; },
                "the diff's coast lock is a share, between 0 and 1, not 2"},
        Refusal{"drag", [](VehicleSpec& s) { s.drag = 60; }, "drag and downforce are from 0 to 50"},
        Refusal{"balance", [](VehicleSpec& s) { s.aero_balance = -0.1f; },
                "aero balance is a share, between 0 and 1, not -0.1"},
        Refusal{"lock68.5", [](VehicleSpec& s) { s.steering_lock = 68.5f * 0.017453292f; }, nullptr},
        Refusal{"lock69", [](VehicleSpec& s) { s.steering_lock = 69.0f * 0.017453292f; },
                "the steering lock is above 0 and below 68 degrees"},
        Refusal{"ackermann", [](VehicleSpec& s) { s.ackermann = 1.5f; },
                "ackermann is a share, between 0 and 1, not 1.5"},
        Refusal{"quick", [](VehicleSpec& s) { s.steering_quickness = 3; },
                "how quick the steering is, is from 0.1 to 2"},
        Refusal{"antiDive", [](VehicleSpec& s) { s.anti_dive = 2; }, "anti_dive is a share, between 0 and 1, not 2"},
        Refusal{"antiSquat", [](VehicleSpec& s) { s.anti_squat = NaN; },
                "anti_squat is a share, between 0 and 1, not nan"}),
    [](const ::testing::TestParamInfo<Refusal>& i) {
      std::string n = i.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(VehicleChecks, OnlyTheFirstFailureIsReported) {
  VehicleSpec s;
  s.mass = 0;
  s.reverse = 0;
  s.anti_squat = 5;
  auto v = spec::validate(s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "mass must be from 50 to 100000, not 0");
}

}  // namespace
}  // namespace tarnwick::vehicle
