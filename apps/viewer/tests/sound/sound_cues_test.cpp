// One frame of play turned into sound: hand-made readouts through the
// surface cues, and what reaches the mixer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sound.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::viewer::sound {
namespace {

using vehicle::GroundSurface;
constexpr float DT = 1.0f / 60.0f;

// The cues' random draws, made here the same way: xorshift on 32 bits.
struct Draws {
  // The same word a new Sound starts from, so a fresh Draws follows a fresh Sound draw for draw.
  // It must not be zero, since xorshift never leaves zero.
  std::uint32_t x = 0x9e3779b9u;
  float next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The upper 24 bits divided by 2^24. A float holds 24 bits exactly, so the result is at least
    // 0 and stays below 1 without rounding up to it.
    return static_cast<float>(x >> 8) / 16777216.0f;
  }
};

// Every name the cues and loops use, each a short tone.
Names all_names(std::vector<LoadedSound>& sounds) {
  Names names;
  for (const char* n : {"tyre_dirt", "tyre_gravel", "tyre_mud", "tyre_litter", "tyre_rock", "tyre_water",
                        "tyre_spin_dirt", "tyre_spin_mud", "bush_day", "bush_wind", "rain_leaves", "detector_tone",
                        "splash_big", "splash_small", "suspension_thud", "brush_snap", "sapling_crack", "coins", "dig"}) {
    // The index is taken before the sound is pushed, so each name points at the entry added on the
    // next line.
    names[n] = static_cast<std::uint32_t>(sounds.size());
    sounds.push_back({std::vector<float>(4000, 0.1f), 48000});
  }
  return names;
}

// A sound with no output: the mixer is only written, as on the main thread.
Sound offline_sound() {
  std::vector<LoadedSound> sounds;
  // Fills both the sounds and the names, so it has to run before the sounds are moved into the
  // mixer.
  Names names = all_names(sounds);
  auto mixer = std::make_shared<LockedMixer>(Mixer(std::move(sounds), {}, std::nullopt));
  return Sound(std::nullopt, std::move(mixer), std::move(names), std::make_shared<std::atomic<bool>>(false));
}

WheelContact wheel(GroundSurface surface, float load = 1, float slip = 0) {
  WheelContact c;
  c.surface = static_cast<std::uint8_t>(surface);
  c.contact = 1;
  c.load = load;
  c.slip = slip;
  return c;
}

PlayReadout driving(float speed, GroundSurface surface = GroundSurface::dirt) {
  PlayReadout r;
  // The speed lies along -z. The cues are expected to use its size, so the tests can speak of
  // metres per second alone.
  r.velocity = {0, 0, -speed};
  r.rpm = 2000;
  r.load = 0.5f;
  for (auto& w : r.wheels) w = wheel(surface);
  return r;
}

std::vector<std::string_view> names_of(const CueFrame& f) {
  std::vector<std::string_view> out;
  for (const auto& c : f.cues) out.push_back(c.name);
  return out;
}

TEST(SurfaceCues, FourWheelsIntoAFordSplashOnceAndNotWhileWading) {
  Sound sound = offline_sound();
  PlayReadout game = driving(6.0f);
  // A dry frame first, so that the next one is a real change from ground to water.
  EXPECT_TRUE(sound.surface_frame(&game, 0, 0, 0, 0, DT).cues.empty());
  for (auto& w : game.wheels) w.surface = static_cast<std::uint8_t>(GroundSurface::ford);
  Draws draws;
  const CueFrame entering = sound.surface_frame(&game, 0, 0, 0, 0, DT);
  ASSERT_EQ(entering.cues.size(), 1u);
  // The gain is 0.45 + 0.1 * 6 = 1.05, and the pitch lies between 0.9 and 1.1. Four wheels
  // entering at once make one cue and take one draw.
  EXPECT_EQ(entering.cues[0], (Cue{"splash_big", 1.05f, 0.9f + 0.2f * draws.next()}));
  EXPECT_EQ(sound.wheel_in_water, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // 120 frames are two seconds, far longer than the 0.35 s between splashes. The silence therefore
  // comes from the wheels being marked as in the water and not from the timer.
  for (int i = 0; i < 120; ++i) EXPECT_TRUE(sound.surface_frame(&game, 0, 0, 0, 0, DT).cues.empty()) << i;
  // One wheel climbs out and back in: a splash again.
  game.wheels[2].surface = static_cast<std::uint8_t>(GroundSurface::rock);
  EXPECT_TRUE(sound.surface_frame(&game, 0, 0, 0, 0, DT).cues.empty());
  EXPECT_EQ(sound.wheel_in_water[2], 0);
  game.wheels[2].surface = static_cast<std::uint8_t>(GroundSurface::ford);
  // One wheel entering is enough, even while the other three are still wading.
  EXPECT_EQ(names_of(sound.surface_frame(&game, 0, 0, 0, 0, DT)), (std::vector<std::string_view>{"splash_big"}));
}

TEST(SurfaceCues, SplashesBySpeedAndSpacing) {
  struct Case {
    const char* what;
    float speed;
    float since;  // seconds since the last splash, before this frame
    std::optional<Cue> want;  // pitch left out: it is a draw
  };
  // The gains follow 0.45 + 0.1 * speed: 1.6 m/s gives 0.61 and 5.1 m/s gives 0.96, while 30 m/s
  // would give 3.45 and is held at 1.2. Both speed limits are strict, so exactly 1.5 is silent and
  // exactly 5 is small.
  const std::vector<Case> cases = {
      {"1.5 m/s exactly is too slow", 1.5f, 1, std::nullopt},
      {"just faster: a small splash", 1.6f, 1, Cue{"splash_small", 0.61f, 0}},
      {"5 m/s is still small", 5.0f, 1, Cue{"splash_small", 0.95f, 0}},
      {"above 5 m/s a big one", 5.1f, 1, Cue{"splash_big", 0.96f, 0}},
      {"the gain stops at 1.2", 30.0f, 1, Cue{"splash_big", 1.2f, 0}},
      {"0.35 s after the last is too soon", 6.0f, 0.35f - DT, std::nullopt},
      {"a little later it splashes", 6.0f, 0.36f - DT, Cue{"splash_big", 1.05f, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sound sound = offline_sound();
    // The frame adds DT to the timer before comparing it. 0.35 - DT thus arrives at 0.35, which is
    // not yet enough, and 0.36 - DT arrives at 0.36, which is.
    sound.splash_timer = c.since;
    PlayReadout game = driving(c.speed, GroundSurface::ford);
    const CueFrame f = sound.surface_frame(&game, 0, 0, 0, 0, DT);
    ASSERT_EQ(f.cues.size(), c.want ? 1u : 0u);
    if (!c.want) {
      // A splash that is held back must not use up a draw, or each later pitch would shift.
      EXPECT_EQ(sound.random, 0x9e3779b9u);  // nothing drawn
      continue;
    }
    EXPECT_EQ(f.cues[0].name, c.want->name);
    EXPECT_FLOAT_EQ(f.cues[0].gain, c.want->gain);
    // A splash starts the spacing over.
    EXPECT_EQ(sound.splash_timer, 0.0f);
  }
}

TEST(SurfaceCues, TyreLoopsBySurface) {
  struct Case {
    GroundSurface surface;
    std::size_t rolling;
    std::size_t spinning;
  };
  // The order must match that of f.tyres and TYRE_LOOPS: six rolling loops, then the two spinning
  // ones.
  enum { DIRT, GRAVEL, MUD, LITTER, ROCK, WATER, SPIN_DIRT, SPIN_MUD };
  const std::vector<Case> cases = {
      {GroundSurface::dirt, DIRT, SPIN_DIRT},     {GroundSurface::gravel, GRAVEL, SPIN_DIRT},
      {GroundSurface::sand, GRAVEL, SPIN_DIRT},   {GroundSurface::mud, MUD, SPIN_MUD},
      {GroundSurface::bog, MUD, SPIN_MUD},        {GroundSurface::grass, LITTER, SPIN_DIRT},
      {GroundSurface::litter, LITTER, SPIN_DIRT}, {GroundSurface::ford, WATER, SPIN_MUD},
      {GroundSurface::asphalt, ROCK, SPIN_DIRT},  {GroundSurface::kerb, ROCK, SPIN_DIRT},
      {GroundSurface::concrete, ROCK, SPIN_DIRT}, {GroundSurface::rock, ROCK, SPIN_DIRT},
  };
  const float v = 4.5f;
  // At 4.5 m/s the level is about 0.616 and the pitch about 0.893.
  const float rolling_level = std::pow(0.5f, 0.7f);
  const float rolling_pitch = 0.7f + 0.6f * (4.5f / 14.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.surface));
    Sound sound = offline_sound();
    PlayReadout game = driving(v, c.surface);
    // Wheel 0 rolls, wheel 1 is pressed past the cap of 1.3, wheel 2 spins
    // at 3 m/s (the last wheel on the ground sets the pitches), wheel 3 is
    // in the air.
    game.wheels[1].load = 2.0f;
    game.wheels[2].slip = -3.0f;
    game.wheels[3].contact = 0;
    const CueFrame f = sound.surface_frame(&game, 0, 0, 0, 0, DT);
    // Each wheel counts for a quarter. Wheels 0 and 2 give 0.25 each and wheel 1 gives 1.3 * 0.25
    // = 0.325, so the sum is 0.825 and the rolling gain about 0.51. Wheel 3 is in the air and adds
    // nothing.
    const float l = 0.25f;
    EXPECT_FLOAT_EQ(f.tyres[c.rolling].gain, rolling_level * (l + l + 1.3f * l));
    EXPECT_FLOAT_EQ(f.tyres[c.rolling].pitch, rolling_pitch);
    // Only wheel 2 slips: 0.25 * 0.48 = 0.12, with a pitch of 0.95. Its slip is negative, so this
    // also checks that the direction of the spin does not matter.
    EXPECT_FLOAT_EQ(f.tyres[c.spinning].gain, l * (2.4f / 5.0f));
    EXPECT_FLOAT_EQ(f.tyres[c.spinning].pitch, 0.8f + 0.5f * (2.4f / 8.0f));
    // The other six loops must be exactly at rest, so that no surface leaks into a loop that is
    // not its own.
    for (std::size_t i = 0; i < 8; ++i) {
      if (i == c.rolling || i == c.spinning) continue;
      EXPECT_EQ(f.tyres[i], TyreChannel{}) << TYRE_LOOPS[i];
    }
    EXPECT_EQ(sound.wheel_in_water[3], 0);
  }
}

TEST(SurfaceCues, AWheelInTheAirAddsNothingAndLeavesTheWater) {
  Sound sound = offline_sound();
  PlayReadout game = driving(3.0f, GroundSurface::ford);
  // The result is dropped; this frame is here to mark all four wheels as in the water.
  sound.surface_frame(&game, 0, 0, 0, 0, DT);
  ASSERT_EQ(sound.wheel_in_water, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // The surface still says ford, and the slip and load would be loud on the ground. Contact alone
  // has to silence the wheel and clear its water mark, so that landing in the ford again counts as
  // entering it.
  for (auto& w : game.wheels) {
    w.contact = 0;
    w.slip = 20;
    w.load = 1;
  }
  const CueFrame f = sound.surface_frame(&game, 0, 0, 0, 0, DT);
  for (const auto& t : f.tyres) EXPECT_EQ(t, TyreChannel{});
  EXPECT_EQ(sound.wheel_in_water, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(f.cues.empty());
}

TEST(SurfaceCues, TheEngineFadesOutOnFootAndBackInTheTruck) {
  Sound sound = offline_sound();
  PlayReadout game = driving(0);
  game.rpm = 3000;
  game.load = 0.8f;
  game.rev_limiter = true;
  // A new Sound starts with the engine fully present, so the first frame gives the readout's rpm
  // and load unchanged.
  CueFrame f = sound.surface_frame(&game, 0, 0, 0, 0, DT);
  EXPECT_EQ(f.engine.rpm, 3000.0f);
  EXPECT_FLOAT_EQ(f.engine.load, 0.8f);
  EXPECT_FLOAT_EQ(f.engine.volume, 0.9f);
  EXPECT_TRUE(f.engine.limiter);

  game.on_foot = true;
  const float step = 0.01f;
  float t = 0;
  while (sound.engine_presence > 0) {
    f = sound.surface_frame(&game, 0, 0, 0, 0, step);
    t += step;
    // Picks out a moment in the middle of the fade. At t = 0.2 the presence is 1 - 0.44 = 0.56,
    // which makes the rpm 3000 * 0.714 = 2142, the load 0.448 and the volume about 0.38.
    if (t > 0.2f && t < 0.21f) {
      const float p = sound.engine_presence;
      EXPECT_NEAR(p, 1.0f - 2.2f * t, 1e-4f);
      EXPECT_FLOAT_EQ(f.engine.rpm, 3000.0f * (0.35f + 0.65f * p));
      EXPECT_FLOAT_EQ(f.engine.load, 0.8f * p);
      EXPECT_FLOAT_EQ(f.engine.volume, std::pow(p, 1.5f) * 0.9f);
    }
  }
  // Presence falls by 2.2 a second, so the fade takes about 0.45 s; the loop can see its end up to
  // one step late.
  EXPECT_NEAR(t, 1.0f / 2.2f, step);
  // The rpm sinks to 35 percent and not to zero, here 1050. It is the volume that makes the engine
  // silent.
  EXPECT_FLOAT_EQ(f.engine.rpm, 3000.0f * 0.35f);
  EXPECT_EQ(f.engine.volume, 0.0f);

  game.on_foot = false;
  t = 0;
  while (sound.engine_presence < 1) {
    sound.surface_frame(&game, 0, 0, 0, 0, step);
    t += step;
  }
  // Coming back is slower, 1.6 a second or about 0.63 s.
  EXPECT_NEAR(t, 1.0f / 1.6f, step);
}

TEST(SurfaceCues, WithoutAGameOnlyTheWeatherAndTheDetectorSound) {
  struct Case {
    float wind_speed, rain_rate;
    float wind, rain;
  };
  // The wanted levels fit (wind - 3) / 13 and the square root of rain / 12, each held between 0
  // and 1. A wind of 9.5 gives 6.5 / 13 = 0.5 and a rain of 3 gives the root of 0.25, also 0.5.
  // Negative input gives 0.
  const std::vector<Case> cases = {
      {0, 0, 0, 0}, {3, 3, 0, 0.5f}, {9.5f, 6, 0.5f, std::sqrt(0.5f)}, {16, 12, 1, 1}, {40, 100, 1, 1}, {-5, -1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wind_speed << " m/s, " << c.rain_rate << " mm/h");
    Sound sound = offline_sound();
    // Marks left from earlier play. A frame without a game must clear them, so that the next game
    // starts with dry wheels.
    sound.wheel_in_water = {1, 0, 1, 1};
    const CueFrame f = sound.surface_frame(nullptr, 5, 2.0f, c.wind_speed, c.rain_rate, DT);
    EXPECT_FLOAT_EQ(f.wind, c.wind);
    EXPECT_FLOAT_EQ(f.rain, c.rain);
    EXPECT_EQ(f.engine.volume, 0.0f);
    EXPECT_EQ(f.engine.rpm, 0.0f);
    for (const auto& t : f.tyres) EXPECT_EQ(t, TyreChannel{});
    EXPECT_TRUE(f.cues.empty());  // no brush without a game
    EXPECT_EQ(sound.wheel_in_water, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(sound.random, 0x9e3779b9u);
  }
}

TEST(SurfaceCues, ThudsAndBrush) {
  struct Case {
    const char* what;
    float bump;
    std::uint32_t plants;
    float largest;
    std::vector<std::string_view> names;
    // How many random draws the frame should take. A large plant takes two, one to choose the
    // sound and one for its pitch.
    int draws;
  };
  // With the starting random word the first draw is below 0.5 and the
  // second above.
  Draws check;
  // The large plant case below expects sapling_crack, which rests on its choosing draw being below
  // 0.5.
  ASSERT_LT(check.next(), 0.5f);
  ASSERT_GE(check.next(), 0.5f);
  const std::vector<Case> cases = {
      {"a small bump", 2.3f, 0, 0, {}, 0},
      {"a hard bump", 2.4f, 0, 0, {"suspension_thud"}, 1},
      {"small plants always snap", 0, 3, 0.5f, {"brush_snap"}, 1},
      {"a large plant: the first draw chooses", 0, 1, 0.51f, {"sapling_crack"}, 2},
      {"both, thud first", 4.0f, 9, 0.2f, {"suspension_thud", "brush_snap"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sound sound = offline_sound();
    PlayReadout game = driving(2.0f);
    game.bump = c.bump;
    const CueFrame f = sound.surface_frame(&game, c.plants, c.largest, 0, 0, DT);
    EXPECT_EQ(names_of(f), c.names);
    // Comparing the generator's word after the same number of steps catches a draw too many or too
    // few, even where the cues look right.
    Draws expected;
    for (int i = 0; i < c.draws; ++i) expected.next();
    EXPECT_EQ(sound.random, expected.x);
    for (const auto& cue : f.cues) {
      // A bump of 2.4 gives 0.05 + 0.4 = 0.45, and one of 4.0 would give 1.25 and is held at 1.2.
      // Three plants give 0.95, and nine would give 1.85 and are held at 1.
      const float gain = cue.name == "suspension_thud" ? std::min((c.bump - 2.3f) * 0.5f + 0.4f, 1.2f)
                                                      : std::min(0.15f * static_cast<float>(c.plants) + 0.5f, 1.0f);
      EXPECT_FLOAT_EQ(cue.gain, gain) << cue.name;
    }
  }
  // Spacing: a thud waits 0.4 s, the brush 0.12 s.
  Sound sound = offline_sound();
  PlayReadout game = driving(2.0f);
  game.bump = 3;
  std::vector<int> thuds;
  std::vector<int> snaps;
  const float exact = 1.0f / 64.0f;  // sums without rounding
  for (int i = 0; i < 120; ++i) {
    // The loop binds to a data member of the returned frame, which keeps the whole temporary alive
    // while it runs. One small plant in each frame means that only the spacing decides when the
    // brush snaps.
    for (const auto& cue : sound.surface_frame(&game, 1, 0, 0, 0, exact).cues) {
      if (cue.name == "suspension_thud") thuds.push_back(i);
      if (cue.name == "brush_snap") snaps.push_back(i);
    }
  }
  // As soon as more than the spacing has passed: every 26th frame (25
  // make 0.39 s) and every 8th (7 make 0.11 s).
  EXPECT_EQ(thuds, (std::vector<int>{0, 26, 52, 78, 104}));
  EXPECT_EQ(snaps, (std::vector<int>{0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112}));
}

TEST(SurfaceCues, DrawsComeInTheirOrder) {
  // Splash, thud, the brush's two draws, the detector's wobble.
  Sound sound = offline_sound();
  // Set up so that each source of a draw fires in one and the same frame: new water, a hard bump,
  // a large plant and the detector.
  PlayReadout game = driving(3.0f, GroundSurface::ford);
  game.bump = 3.0f;
  sound.detector_on = true;
  const CueFrame f = sound.surface_frame(&game, 2, 1.0f, 0, 0, DT);
  Draws d;
  // Each draw has its own statement because the order is the thing under test. Swapping two of the
  // sources would change the pitches below.
  const float splash = d.next();
  const float thud = d.next();
  const float choose = d.next();
  const float brush = d.next();
  const float wobble = d.next();
  // The wobble is a draw but not a cue, so five draws make three cues.
  ASSERT_EQ(f.cues.size(), 3u);
  EXPECT_EQ(f.cues[0], (Cue{"splash_small", std::min(0.3f + 0.45f, 1.2f), 0.9f + 0.2f * splash}));
  EXPECT_EQ(f.cues[1], (Cue{"suspension_thud", std::min(0.7f * 0.5f + 0.4f, 1.2f), 0.9f + 0.2f * thud}));
  // Two plants give 0.15 * 2 + 0.5 = 0.8, whichever of the two sounds is chosen.
  EXPECT_EQ(f.cues[2], (Cue{choose < 0.5f ? "sapling_crack" : "brush_snap", 0.8f, 0.85f + 0.3f * brush}));
  // The wobble starts at 0, so one step leaves just the new noise times 0.92, at most about 0.0055
  // either way.
  EXPECT_FLOAT_EQ(sound.tone_wobble, (wobble - 0.5f) * 0.012f * 0.92f);
  EXPECT_EQ(sound.random, d.x);
}

// The detector's tone from the formulas, in double precision.
std::pair<double, double> expected_detector_tone(double s, double phase, double wobble) {
  // Without a signal the tone idles at a gain of 0.2, its pitch moved by the wobble alone.
  double gain = 0.2;
  double pitch = 1 + wobble;
  if (s > 0) {
    // The strength reaches 1 at a signal of 0.88 and stays there. The height h then runs from just
    // above 0.07 for a faint signal up to 1.
    const double a = std::min(s / 0.88, 1.0);
    const double h = std::pow(a, 1.5) * 0.93 + 0.07;
    // Turns the phase into a distance from the middle of a sweep: 0.9 becomes -0.1, so the times
    // just before and just after the middle lie on either side of 0.
    const double l = phase >= 0.5 ? phase - 1 : phase;
    // The peak widens with the signal, from 0.07 to 0.24 of a sweep.
    const double w = 0.17 * a + 0.07;
    const double m = std::exp(-(l / w) * (l / w));
    // A second, narrower bell centred at -1.7 * w, shortly before the peak. It lowers the pitch by
    // up to 0.1 * h ahead of the rise.
    const double o = std::exp(-std::pow((1.7 * w + l) / (0.8 * w), 2));
    // The signal is a 32-bit float, and so is the threshold it is held to.
    const double f = static_cast<float>(s) >= 0.88f ? std::max(m, 0.72) : m;
    gain = 0.72 * h * f + 0.2;
    pitch = 1 + wobble + 1.2 * h * f - 0.1 * h * o;
  }
  return {gain, pitch};
}

TEST(SurfaceCues, TheDetectorTone) {
  Sound off = offline_sound();
  CueFrame f = off.surface_frame(nullptr, 0, 0, 0, 0, DT);
  EXPECT_FALSE(f.detector_on);
  EXPECT_EQ(f.tone_gain, 0.0f);
  EXPECT_EQ(f.tone_pitch, 1.0f);

  // 0.87 and 0.88 lie on either side of the threshold from which the tone is held up between
  // sweeps.
  for (const float signal : {0.0f, 0.1f, 0.5f, 0.87f, 0.88f, 1.0f}) {
    Sound sound = offline_sound();
    sound.detector_on = true;
    sound.detector_signal = signal;
    double least_share = 1;
    for (int i = 0; i < 100; ++i) {
      sound.sweep_phase = static_cast<float>(i) / 100.0f;
      // The wobble carries over from frame to frame, so its old value and the generator's word
      // have to be read before the frame changes them.
      const float wobble_before = sound.tone_wobble;
      Draws d;
      d.x = sound.random;
      const float u = d.next();
      f = sound.surface_frame(nullptr, 0, 0, 0, 0, DT);
      const double wobble = ((u - 0.5f) * 0.012f + wobble_before) * 0.92f;
      // Uses the phase as it stands after the frame, since the frame moves it on before working
      // out the tone.
      const auto [gain, pitch] = expected_detector_tone(signal, sound.sweep_phase, wobble);
      EXPECT_NEAR(f.tone_gain, gain, 1e-5) << signal << " at " << sound.sweep_phase;
      EXPECT_NEAR(f.tone_pitch, pitch, 1e-5) << signal << " at " << sound.sweep_phase;
      if (signal > 0) {
        const double h = std::pow(std::min(signal / 0.88, 1.0), 1.5) * 0.93 + 0.07;
        // Solves the gain formula for f, the share of the full height, and keeps the smallest over
        // the hundred phases.
        least_share = std::min(least_share, (f.tone_gain - 0.2) / (0.72 * h));
      }
    }
    // Right over the gold the tone holds at least 0.72 of its height; short
    // of it, it falls away between the middles of the sweeps.
    if (signal >= 0.88f) {
      EXPECT_GE(least_share, 0.72 - 1e-5) << signal;
    } else if (signal > 0) {
      EXPECT_LT(least_share, 0.1) << signal;
    }
  }
}

TEST(SurfaceCues, PlayingAFrameWritesTheMixer) {
  SoundSlot slot = offline_sound();
  Sound& sound = *slot;
  PlayReadout game = driving(12.0f, GroundSurface::mud);
  for (auto& w : game.wheels) w.load = 1.3f;  // the rolling loop sums past 1
  game.wheels[0].slip = 8;
  game.rpm = 2500;
  game.load = 1;
  game.bump = 3;
  sound.detector_on = true;
  sound.detector_signal = 0.9f;
  // Queued before the frame is played, which must empty the queue, the unknown name included.
  queue_cue(slot, "coins");
  queue_cue(slot, "dig");
  queue_cue(slot, "not_a_sound");

  // An equal second sound works out the expected frame. Calling surface_frame on `sound` itself
  // would use up draws and restart its timers, and the frame played next would differ.
  Sound twin = offline_sound();
  twin.detector_on = true;
  twin.detector_signal = 0.9f;
  const CueFrame f = twin.surface_frame(&game, 0, 0, 10.0f, 3.0f, DT);
  sound.play_surface_cues(&game, 0, 0, 10.0f, 3.0f, DT);

  EXPECT_TRUE(sound.cues.empty());
  const Mixer& m = sound.mixer->mixer;
  EXPECT_EQ(m.synth().rpm_target, 2500.0);
  EXPECT_EQ(m.synth().load_target, 1.0);
  EXPECT_FLOAT_EQ(static_cast<float>(m.synth().volume_target), 0.9f);
  const auto loop = [&](const char* name) { return m.loop_of(sound.names.at(name)); };
  // Makes sure the next check means something: the frame asks for more than 1 and the mixer must
  // be given exactly 1.
  ASSERT_GT(f.tyres[2].gain, 1.0f);
  EXPECT_EQ(loop("tyre_mud")->target_gain, 1.0);
  EXPECT_FLOAT_EQ(static_cast<float>(loop("tyre_mud")->target_pitch), f.tyres[2].pitch);
  EXPECT_FLOAT_EQ(static_cast<float>(loop("tyre_spin_mud")->target_gain), f.tyres[7].gain);
  EXPECT_EQ(loop("tyre_dirt")->target_gain, 0.0);
  // All twelve loops are there at once, the silent ones with a target gain of 0, as tyre_dirt
  // shows.
  EXPECT_EQ(m.loops().size(), 12u);  // eight tyres, three of ambience, the tone
  // A rain of 3 gives a level of 0.5, so the daytime bush drops to (1 - 0.375) * 0.3 = 0.1875
  // while the rain loop rises to 0.275.
  EXPECT_FLOAT_EQ(static_cast<float>(loop("bush_day")->target_gain), (1 - 0.75f * f.rain) * 0.3f);
  EXPECT_FLOAT_EQ(static_cast<float>(loop("bush_wind")->target_gain), f.wind * 0.35f);
  EXPECT_FLOAT_EQ(static_cast<float>(loop("rain_leaves")->target_gain), f.rain * 0.55f);
  EXPECT_FLOAT_EQ(static_cast<float>(loop("detector_tone")->target_gain), f.tone_gain);
  EXPECT_FLOAT_EQ(static_cast<float>(loop("detector_tone")->target_pitch), f.tone_pitch);
  // The frame's cues, then the app's at 0.9 and pitch 1; unknown names are
  // left out.
  ASSERT_EQ(m.voices().size(), 3u);
  EXPECT_EQ(m.voices()[0].sound, sound.names.at("suspension_thud"));
  EXPECT_EQ(m.voices()[0].gain, f.cues[0].gain);
  EXPECT_EQ(m.voices()[1].sound, sound.names.at("coins"));
  EXPECT_EQ(m.voices()[2].sound, sound.names.at("dig"));
  EXPECT_EQ(m.voices()[2].gain, 0.9f);
  EXPECT_EQ(m.voices()[2].pitch, 1.0f);

  // The menus stop play: no game, so the engine and tyres fall silent.
  sound.play_surface_cues(nullptr, 0, 0, 10.0f, 3.0f, DT);
  // `m` refers to the live mixer, so these lines see the second frame. Weather and detector do not
  // depend on a game and go on sounding.
  EXPECT_EQ(m.synth().volume_target, 0.0);
  EXPECT_EQ(loop("tyre_mud")->target_gain, 0.0);
  EXPECT_GT(loop("bush_wind")->target_gain, 0.0);
  EXPECT_GT(loop("detector_tone")->target_gain, 0.0);
}

TEST(SoundSlot, CuesAndHandOversWithAndWithoutASound) {
  SoundSlot empty;
  // With no sound in the slot the cue is dropped; queueing must not create one.
  queue_cue(empty, "coins");
  EXPECT_FALSE(empty.has_value());

  SoundSlot slot;
  Sound sound = offline_sound();
  // Values a new Sound would not have, so that what the hand-over keeps can be told from what it
  // resets.
  sound.wheel_in_water = {1, 1, 0, 1};
  sound.engine_presence = 0.25f;
  sound.random = 77;
  sound.splash_timer = 0.5f;
  sound.cues.push_back("dig");
  // Taken before the move, to show below that the slot ends up with this very mixer and not a
  // copy.
  const auto* shared = sound.mixer.get();
  install_loaded_sound(slot, std::move(sound));
  ASSERT_TRUE(slot.has_value());
  // The water marks are the one thing cleared here. Presence, random word, splash timer and queued
  // cues all come through unchanged.
  EXPECT_EQ(slot->wheel_in_water, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(slot->engine_presence, 0.25f);
  EXPECT_EQ(slot->random, 77u);
  EXPECT_EQ(slot->splash_timer, 0.5f);
  EXPECT_EQ(slot->cues, (std::vector<std::string_view>{"dig"}));
  EXPECT_EQ(slot->mixer.get(), shared);

  // A second hand-over drops the sound that was there.
  const std::weak_ptr<LockedMixer> first = slot->mixer;
  install_loaded_sound(slot, offline_sound());
  EXPECT_TRUE(first.expired());
  queue_cue(slot, "coins");
  // The new sound has its own queue; the "dig" waiting in the old one went with it.
  EXPECT_EQ(slot->cues, (std::vector<std::string_view>{"coins"}));

  const std::weak_ptr<LockedMixer> second = slot->mixer;
  Sound taken = std::move(*slot);
  // Moving the value out leaves the optional still engaged with a moved-from Sound, so the slot
  // has to be emptied separately.
  slot.reset();
  drop_sound(std::move(taken));
  // `taken` is still in scope here, so it is the call to drop_sound that released the mixer.
  EXPECT_TRUE(second.expired());
}

}  // namespace
}  // namespace tarnwick::viewer::sound
