// Lap timing: starts and finishes, the half-length rule, sector splits,
// validity and the lap lines; the "racing" system's wheel poses and lines.

#include "tarnwick/game/race.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driving_fixtures.h"

namespace tarnwick::game::race {
namespace {

using testing::at;
using testing::Transform;

// Checks the lap rules on a closed track, the text made from lap events, the judgement of being
// off the track, and the racing system that joins them in a world. The lap tests work on a Lap
// directly: Driver asks the track for the point at its distance along, hands it to the lap with an
// off-track flag and gathers the events that come back. The system tests place cars by writing
// their Transform, step the world and read the lines from the state. In both, the first update
// only gives the lap a position to measure from, so a crossing needs a second one.
constexpr double DT = STEP_SECONDS;

// A car driven along a track's centre line, one update a step.
struct Driver {
  // Held by reference, so the track must outlive the Driver; the tests keep it in a local declared
  // before the Driver.
  const track::Track& track;
  Lap lap;
  float s;  // along the track, may run past its length
  std::vector<LapEvent> events;

  Driver(const track::Track& t, float start) : track(t), lap(t), s(start) {}

  void update(bool off_track = false) {
    for (LapEvent& e : lap.update(track, track.point_at(s).position, off_track, DT)) events.push_back(e);
  }
  // Moves by `by` metres a step until `to`, updating at each.
  void drive_to(float to, float by = 0.5f, bool off_track = false) {
    // The sign of `by` picks the direction, and the millimetre of slack keeps float error from
    // dropping the last step. Only whole steps are taken: from 990 to 999.5 by 0.5 makes 19
    // updates, and a target already passed makes none. `by` must not be zero, or the loop may
    // never end.
    while (by > 0.0f ? s + by <= to + 1e-3f : s + by >= to - 1e-3f) {
      s += by;
      update(off_track);
    }
  }
  // Picks out the events of one type in the order they came, as copies, so a result stays as it
  // was while the drive goes on and `events` grows.
  template <class T>
  std::vector<T> only() const {
    std::vector<T> out;
    for (const LapEvent& e : events)
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

// 1000 m round, sector lines at 300 m and 700 m.
track::Track thousand() { return testing::rectangle(400.0f, 100.0f, 50.0f, {6, 14}); }

TEST(Laps, ANewLapWaitsForTheStartLineWithAnEmptyBestSplitPerSector) {
  const track::Track track = thousand();
  const Lap lap(track);
  EXPECT_FALSE(lap.running);
  // Two sector lines cut the round into three sectors, the last of them ending at the start line,
  // so there are three empty bests rather than two.
  EXPECT_EQ(lap.best_splits, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(lap.valid);
  EXPECT_TRUE(lap.last_valid);
  EXPECT_EQ(lap.next_line, 0u);
  EXPECT_FLOAT_EQ(line_position(track, 0), 0.0f);
  EXPECT_FLOAT_EQ(line_position(track, 1), 300.0f);
  EXPECT_FLOAT_EQ(line_position(track, 2), 700.0f);
}

TEST(Laps, CrossingTheStartLineStartsTheFirstLapOnceAndItsClockRunsAStepAtATime) {
  const track::Track track = thousand();
  Driver d(track, 990.0f);
  d.update();
  EXPECT_TRUE(d.events.empty()) << "the first update only finds the car";
  d.drive_to(999.5f);
  EXPECT_TRUE(d.events.empty());
  EXPECT_FALSE(d.lap.running);
  d.drive_to(1000.5f);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LapStarted>(d.events[0]));
  EXPECT_TRUE(d.lap.running);
  // The line lies at exactly 1000 m, where one of the two steps lands. The bound holds whether the
  // crossing is seen on that step or on the one after it.
  EXPECT_LE(d.lap.time, DT);
  d.drive_to(d.s + 0.5f);
  // The clock is compared with a reading taken while it runs, not with zero, so the test doesn't
  // depend on where in a step the lap began.
  const double start = d.lap.time;
  for (int k = 1; k <= 120; ++k) {
    d.drive_to(d.s + 0.5f);
    ASSERT_NEAR(d.lap.time, start + k * DT, 1e-12) << k;
  }
  EXPECT_EQ(d.events.size(), 1u);
}

TEST(Laps, AValidLapSplitsIntoItsSectorsAndSetsTheBests) {
  const track::Track track = thousand();
  Driver d(track, 995.0f);
  d.update();
  d.drive_to(2000.0f);
  const auto splits = d.only<LapSplit>();
  const auto finished = d.only<LapFinished>();
  ASSERT_EQ(splits.size(), 3u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LapStarted>(d.events.front()));
  // The split of the last sector comes before the finish. The next lap is already running here
  // without a LapStarted of its own, or that event would be the last one.
  EXPECT_TRUE(std::holds_alternative<LapFinished>(d.events.back()));
  // 0.5 m a step is 30 m/s: sectors of 300 m, 400 m and 300 m.
  const double expected[3] = {10.0, 400.0 / 30.0, 10.0};
  double sum = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(splits[i].sector, i);
    // 300 m at 0.5 m a step is 600 steps, or 10 s. A crossing may be seen up to a step from the
    // exact place, hence the tolerance of one step.
    EXPECT_NEAR(splits[i].time, expected[i], DT + 1e-9) << i;
    EXPECT_FALSE(splits[i].best_before);
    sum += splits[i].time;
    EXPECT_EQ(d.lap.best_splits[i], splits[i].time);
  }
  EXPECT_TRUE(finished[0].valid);
  EXPECT_EQ(finished[0].lap, 1u);
  EXPECT_FALSE(finished[0].best_before);
  // The splits must add up to the lap time with far less than a step of error, so no time is lost
  // or counted twice at a sector line.
  EXPECT_NEAR(finished[0].time, sum, 1e-9);
  EXPECT_NEAR(finished[0].time, 1000.0 / 30.0, DT + 1e-9);
  EXPECT_EQ(d.lap.laps, 1u);
  EXPECT_EQ(d.lap.last, finished[0].time);
  EXPECT_EQ(d.lap.best, finished[0].time);
  EXPECT_TRUE(d.lap.last_valid);
  // The next lap started at once.
  EXPECT_TRUE(d.lap.running);
  EXPECT_EQ(d.lap.sector, 0u);
  EXPECT_TRUE(d.lap.splits.empty());

  // A slower second lap leaves the bests; its splits name them.
  d.drive_to(3002.0f, 0.4f);
  // 0.4 m a step is 24 m/s, so this lap takes about 41.7 s against 33.3 s. The drive aims 2 m past
  // the line because 0.4 has no exact float value and the error adds up over 2500 steps.
  const auto second = d.only<LapFinished>();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].lap, 2u);
  EXPECT_EQ(second[1].best_before, finished[0].time);
  EXPECT_GT(second[1].time, finished[0].time);
  EXPECT_EQ(d.lap.best, finished[0].time);
  const auto all_splits = d.only<LapSplit>();
  ASSERT_EQ(all_splits.size(), 6u);
  // The first three splits belong to lap one, so 3 + i is the same sector a lap later, and its
  // earlier best must be the time set then.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all_splits[3 + i].best_before, splits[i].time);
}

TEST(Laps, RockingOverTheLineCompletesNothingUntilHalfTheTrackIsDriven) {
  const track::Track track = testing::rectangle(400.0f, 100.0f, 50.0f);  // no sector lines
  Driver d(track, 990.0f);
  d.update();
  d.drive_to(1005.0f);
  ASSERT_EQ(d.events.size(), 1u);
  // Back over the line, and forwards again, twice.
  for (int i = 0; i < 2; ++i) {
    // Each pass over the line comes within tens of metres of the start of the lap, far short of
    // the 500 m that is half of this track, so neither a finish nor a second start may come of it.
    d.drive_to(995.0f, -0.5f);
    d.drive_to(1005.0f);
  }
  EXPECT_EQ(d.events.size(), 1u);
  EXPECT_FALSE(d.lap.last);
  EXPECT_EQ(d.lap.next_line, 0u);
  // A whole lap on finishes it.
  d.drive_to(2001.0f);
  EXPECT_EQ(d.only<LapFinished>().size(), 1u);
}

TEST(Laps, JumpsOfMoreThanFortyMetresAndMovesAwayCrossNoLine) {
  const track::Track track = thousand();
  struct Case {
    const char* what;
    float jump;
    bool moved_away;
  };
  // The first two cases pass the line at 1000 m, landing at 1035 m and 1031 m, and are refused for
  // their length alone. The third moves just 10 m, which the length limit would let through, so
  // there it is moved_away that must stop the crossing.
  for (const Case c : {Case{"a 45 m jump", 45.0f, false}, Case{"a 41 m jump", 41.0f, false},
                       Case{"a placement", 10.0f, true}}) {
    SCOPED_TRACE(c.what);
    Driver d(track, 990.0f);
    d.update();
    if (c.moved_away) d.lap.moved_away();
    // Changing `s` directly, instead of through drive_to, makes the lap see the whole jump in a
    // single update.
    d.s += c.jump;
    d.update();
    EXPECT_TRUE(d.events.empty());
    EXPECT_FALSE(d.lap.running);
  }
  // Up to 40 m in a step is still driving.
  Driver d(track, 990.0f);
  d.update();
  d.s += 39.5f;
  d.update();
  EXPECT_EQ(d.events.size(), 1u);
}

TEST(Laps, OffTrackLapsCountButNeverBecomeTheBest) {
  const track::Track track = thousand();
  Driver d(track, 995.0f);
  d.update();
  d.drive_to(1500.0f);
  d.drive_to(1500.5f, 0.5f, true);  // one step with no wheel on the track
  EXPECT_FALSE(d.lap.valid);
  // Back on the track for the remaining 499.5 m, yet the lap stays invalid: one bad step marks it
  // until the next lap begins.
  d.drive_to(2000.0f);
  auto finished = d.only<LapFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].valid);
  EXPECT_EQ(d.lap.laps, 1u);
  EXPECT_EQ(d.lap.last, finished[0].time);
  EXPECT_FALSE(d.lap.last_valid);
  EXPECT_FALSE(d.lap.best);
  // Its sector 1 and 2 splits came after leaving the track: not bests.
  EXPECT_TRUE(d.lap.best_splits[0]);
  EXPECT_FALSE(d.lap.best_splits[1]);
  EXPECT_FALSE(d.lap.best_splits[2]);
  // The next lap starts valid.
  EXPECT_TRUE(d.lap.valid);
  EXPECT_EQ(lap_line(finished[0]), "lap 1: " + lap_time_text(finished[0].time) + "  (off track: doesn't count)");

  // Starting a lap off the track marks it at once.
  Driver e(track, 995.0f);
  e.update();
  e.drive_to(1001.0f, 0.5f, true);
  EXPECT_TRUE(e.lap.running);
  EXPECT_FALSE(e.lap.valid);
}

TEST(Laps, AMoveAwayMidLapKeepsTheClockButTheLapNoLongerCounts) {
  const track::Track track = thousand();
  Driver d(track, 995.0f);
  d.update();
  d.drive_to(1200.0f);
  const double time = d.lap.time;
  d.lap.moved_away();
  EXPECT_TRUE(d.lap.running);
  EXPECT_FALSE(d.lap.valid);
  // Both are emptied, so the next update has no earlier position from which to measure a step or
  // find a crossing.
  EXPECT_FALSE(d.lap.previous_along);
  EXPECT_FALSE(d.lap.locate_hint);
  // Put down right on the sector line: the first update only finds the car.
  d.s = 1300.2f;
  const std::size_t before = d.events.size();
  d.update();
  EXPECT_EQ(d.events.size(), before);
  // The update after the move still adds its step to the clock, though it can't cross a line.
  EXPECT_NEAR(d.lap.time, time + DT, 1e-12);
}

TEST(LapLines, TimesAndSuffixes) {
  struct Case {
    LapEvent event;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {LapStarted{}, "lap 1 started"},
      {LapSplit{1, 12.0, std::nullopt}, std::nullopt},
      {LapFinished{true, 1, 83.4567, std::nullopt}, "lap 1: 1:23.457"},
      {LapFinished{true, 2, 82.9, 83.4567}, "lap 2: 1:22.900  best, by 0.557"},
      {LapFinished{true, 3, 83.0, 82.9}, "lap 3: 1:23.000  +0.100"},
      {LapFinished{true, 4, 82.9, 82.9}, "lap 4: 1:22.900  +0.000"},
      {LapFinished{false, 5, 70.0, 82.9}, "lap 5: 1:10.000  (off track: doesn't count)"},
      {LapFinished{false, 6, 90.0, std::nullopt}, "lap 6: 1:30.000  (off track: doesn't count)"},
  };
  for (const Case& c : cases) EXPECT_EQ(lap_line(c.event), c.line);
}

// Rounding to milliseconds comes before the split into minutes, so 59.9995 s carries over to
// 1:00.000 instead of showing 60 seconds. Minutes don't roll into hours, and negative times and
// NaN show as zero. The huge value is held at the largest unsigned 64-bit count,
// 18446744073709551615 ms.
TEST(LapLines, TimeTexts) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0:00.000"},
      {59.9994, "0:59.999"},
      {59.9995, "1:00.000"},
      {3599.999, "59:59.999"},
      {3600.0, "60:00.000"},
      {-3.0, "0:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "0:00.000"},
      // Beyond the largest count of milliseconds: the largest.
      {1e30, "307445734561825:51.615"},
  };
  for (const Case& c : cases) EXPECT_EQ(lap_time_text(c.seconds), c.text) << c.seconds;
}

TEST(OffTrack, OnlyTouchingWheelsCountAndAsphaltOrKerbKeepsTheCarOn) {
  using vehicle::GroundSurface;
  struct Wheel {
    bool contact;
    GroundSurface surface;
  };
  struct Case {
    const char* what;
    std::array<Wheel, 4> wheels;
    bool off;
  };
  // The wheel in the air also reports grass, so a rule that looked at the surface without the
  // contact would call a flying car off the track.
  const Wheel grass{true, GroundSurface::grass}, air{false, GroundSurface::grass};
  const Case cases[] = {
      {"all on grass", {grass, grass, grass, grass}, true},
      {"one on asphalt", {grass, grass, Wheel{true, GroundSurface::asphalt}, grass}, false},
      {"one on kerb", {grass, Wheel{true, GroundSurface::kerb}, grass, grass}, false},
      {"gravel and air", {Wheel{true, GroundSurface::gravel}, air, air, air}, true},
      {"in the air", {air, air, air, air}, false},
      {"asphalt in the air, grass below", {Wheel{false, GroundSurface::asphalt}, grass, air, air}, true},
  };
  for (const Case& c : cases) {
    std::array<vehicle::WheelState, 4> w{};
    for (std::size_t i = 0; i < 4; ++i) {
      w[i].contact = c.wheels[i].contact;
      w[i].surface = c.wheels[i].surface;
    }
    EXPECT_EQ(off_the_track(w), c.off) << c.what;
  }
}

// The racing system alone over a World whose cars the test moves.
struct RacingWorld {
  world::World world;
  RacingState state;
  explicit RacingWorld(std::shared_ptr<const track::Track> track, bool off_road = false) {
    state.track = std::move(track);
    state.off_road = off_road;
    add_system(world, state);
  }
  // One call must run the system exactly once, since the lap time checked below is counted in
  // calls. With no actions, cars move only when a test writes their Transform.
  void step() { world.advance(1.0 / 60.0, world::Actions{}); }
};

TEST(RacingSystem, RunsInTheThirdStageAndKeepsTheLastTwoWheelPoses) {
  RacingWorld r(nullptr);
  EXPECT_EQ(r.world.schedule().names(2), std::vector<std::string_view>{"racing"});
  auto car = testing::truck();
  // Built while `car` still holds its vehicle, because the spawn below moves the car into the
  // world.
  const drive::Wheels fresh(car);
  EXPECT_EQ(fresh.current, fresh.previous);
  const auto e = r.world.spawn(at({0, 0, 0}), std::move(car), fresh);
  auto& wheels = r.world.get<physics::car::Car>(e)->vehicle.wheels;
  for (std::size_t i = 0; i < 4; ++i) {
    wheels[i].steer_angle = 0.1f * static_cast<float>(i);
    wheels[i].spin_angle = 1.0f + static_cast<float>(i);
    wheels[i].spin = 10.0f;
    wheels[i].compression = 0.05f;
  }
  r.step();
  const drive::Wheels& after = *r.world.get<drive::Wheels>(e);
  // A step shifts the old poses into `previous` before taking new ones from the vehicle, which
  // leaves a pair to blend between.
  EXPECT_EQ(after.previous, fresh.current);
  const auto& vehicle = r.world.get<physics::car::Car>(e)->vehicle;
  for (int i = 0; i < 4; ++i) {
    const auto& p = after.current[static_cast<std::size_t>(i)];
    EXPECT_EQ(p.offset, vehicle.wheel_pose(i).translation);
    EXPECT_EQ(p.steer, 0.1f * static_cast<float>(i));
    EXPECT_EQ(p.spin, 1.0f + static_cast<float>(i));
    EXPECT_EQ(p.spin_rate, 10.0f);
  }
  EXPECT_NE(after.current[0].offset, fresh.current[0].offset) << "the compression moved the wheel";
  r.step();
  // Nothing changed between the two steps, so the shift makes both poses equal and the wheels come
  // to rest.
  EXPECT_EQ(r.world.get<drive::Wheels>(e)->previous, r.world.get<drive::Wheels>(e)->current);
}

TEST(RacingSystem, WritesLapLinesAndJudgesTheTrackByTheWheels) {
  struct Case {
    const char* what;
    bool off_road;
    bool on_grass;
    bool valid;
  };
  for (const Case c : {Case{"on asphalt", false, false, true}, Case{"on grass", false, true, false},
                       Case{"on grass off road", true, true, true}}) {
    SCOPED_TRACE(c.what);
    auto track = std::make_shared<const track::Track>(thousand());
    RacingWorld r(track, c.off_road);
    const auto e = r.world.spawn(at(testing::vec(track->point_at(990.0f).position)), testing::truck(),
                                 drive::Wheels(testing::truck()), Lap(*track));
    // Set once and left alone: no vehicle physics runs in this world to overwrite the contacts and
    // surfaces.
    for (auto& w : r.world.get<physics::car::Car>(e)->vehicle.wheels) {
      w.contact = true;
      w.surface = c.on_grass ? vehicle::GroundSurface::grass : vehicle::GroundSurface::asphalt;
    }
    // 20 m a step, round once and over the start line.
    for (float s = 990.0f; s <= 2010.0f; s += 20.0f) {
      // The positions run 990, 1010, up to 2010. The first only finds the car, the second starts
      // the lap and the last finishes it, 50 steps later; 20 m a step stays below the 40 m limit.
      r.world.get<Transform>(e)->translation = testing::vec(track->point_at(s).position);
      r.step();
    }
    // The car also crosses both sector lines, but splits have no text, so only the start and the
    // finish leave a line.
    ASSERT_EQ(r.state.laps->size(), 2u);
    EXPECT_EQ((*r.state.laps)[0], "lap 1 started");
    const Lap& lap = *r.world.get<Lap>(e);
    EXPECT_EQ(lap.last_valid, c.valid);
    EXPECT_EQ((*r.state.laps)[1], *lap_line(LapFinished{c.valid, 1, *lap.last, std::nullopt}));
    // 50 steps of 1/60 s for 1000 m.
    EXPECT_NEAR(*lap.last, 50.0 * DT, 1e-9);
  }
}

TEST(RacingSystem, WithoutATrackOrALapOnlyTheWheelsAreKept) {
  auto track = std::make_shared<const track::Track>(thousand());
  RacingWorld without_track(nullptr);
  RacingWorld with_track(track);
  for (RacingWorld* r : {&without_track, &with_track}) {
    // The car gets its Lap in both worlds, so what differs between them is the track in the state
    // alone.
    const auto timed = r->world.spawn(at({0, 0, 0}), testing::truck(), drive::Wheels(testing::truck()), Lap(*track));
    const auto untimed = r->world.spawn(at({0, 0, 0}), testing::truck(), drive::Wheels(testing::truck()));
    for (float s = 990.0f; s <= 1010.0f; s += 5.0f) {
      for (auto e : {timed, untimed}) r->world.get<Transform>(e)->translation = testing::vec(track->point_at(s).position);
      r->step();
    }
    // With a track, the single line is the start of the timed car; the untimed one follows the
    // same path over the line and adds nothing.
    EXPECT_EQ(r->state.laps->size(), r == &with_track ? 1u : 0u);
    EXPECT_EQ(r->world.get<Lap>(timed)->running, r == &with_track);
  }
}

}  // namespace
}  // namespace tarnwick::game::race
