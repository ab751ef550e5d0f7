#include "tarnwick/render/particles/effect.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarnwick/base/fatal.h"

using namespace tarnwick::render::particles;

namespace {

constexpr EffectValue num(float n) { return EffectValue::constant(n); }
constexpr EffectValue par(std::uint64_t i, float f) { return EffectValue::product(i, f); }

ParticleEffect parsed_effect(const std::string& text) {
  auto effect = ParticleEffect::parse(text);
  if (!effect) {
    ADD_FAILURE() << text << "\n-> " << effect.error();
    return {};
  }
  return std::move(*effect);
}

// The one emitter of "param strength 1 / param power 2 / emitter e" plus `lines`.
ParticleEmitter emitter_of(const std::string& lines) {
  const auto effect = parsed_effect("param strength 1\nparam power 2\nemitter e\n" + lines);
  if (effect.emitters.size() != 1) return {};
  return effect.emitters[0];
}

ParticleEmitter changed(const std::function<void(ParticleEmitter&)>& change) {
  ParticleEmitter e;
  e.name = "e";
  change(e);
  return e;
}

std::string error_of(const std::string& text) {
  const auto effect = ParticleEffect::parse(text);
  return effect ? std::string("(parsed)") : effect.error();
}

}  // namespace

TEST(EffectLanguage, EmitterLineAloneGivesTheDefaults) {
  const auto e = emitter_of("");
  EXPECT_EQ(e.name, "e");
  EXPECT_EQ(e.budget, 1000u);
  EXPECT_TRUE(std::holds_alternative<PointShape>(e.shape));
  EXPECT_EQ(e.lifetime, (EffectRange{num(1), num(1)}));
  EXPECT_EQ(e.size, (EffectRange{num(0.05f), num(0.05f)}));
  EXPECT_EQ(e.temperature, (EffectRange{num(0), num(0)}));
  EXPECT_EQ(e.phase, num(0.2f));
  EXPECT_EQ(e.soft, num(0.25f));
  EXPECT_EQ(e.curl_scale, num(4));
  EXPECT_EQ(e.curl_change, num(0.2f));
  EXPECT_EQ(e.glow, num(1));
  EXPECT_FALSE(e.on_event.has_value());
  EXPECT_FALSE(e.collision.has_value());
  EXPECT_EQ(e.color_life, (std::vector<ColorKey>{{0, {1, 1, 1, 1}}}));
  EXPECT_EQ(e.size_life, (std::vector<SizeKey>{{0, 1}}));
}

TEST(EffectLanguage, KeywordsSetTheirFields) {
  struct Case {
    const char* lines;
    ParticleEmitter want;
  };
  const Case cases[] = {
      {"budget 4097", changed([](ParticleEmitter& e) { e.budget = 4097; })},
      {"budget +4294967295", changed([](ParticleEmitter& e) { e.budget = 4294967295u; })},
      {"spawn rate=1500*strength", changed([](ParticleEmitter& e) { e.rate = par(0, 1500); })},
      {"spawn rate=strength*1500", changed([](ParticleEmitter& e) { e.rate = par(0, 1500); })},
      {"spawn rate=power", changed([](ParticleEmitter& e) { e.rate = par(1, 1); })},
      {"spawn rate=-2.5e1*power", changed([](ParticleEmitter& e) { e.rate = par(1, -25); })},
      {"spawn rate=5\nspawn burst=20", changed([](ParticleEmitter& e) {
         e.rate = num(5);
         e.burst = num(20);
       })},
      {"spawn every= 2 rate=1 rate=3", changed([](ParticleEmitter& e) {
         e.every = num(2);
         e.rate = num(3);
       })},
      {"spawn event=splash", changed([](ParticleEmitter& e) { e.on_event = EventSpawn{"splash", num(1)}; })},
      {"spawn event=splash count=4*strength\nspawn event=drip", changed([](ParticleEmitter& e) {
         e.on_event = EventSpawn{"drip", num(1)};
       })},
      {"spawn count=3 event=hit", changed([](ParticleEmitter& e) { e.on_event = EventSpawn{"hit", num(3)}; })},
      {"shape point", changed([](ParticleEmitter&) {})},
      {"shape sphere 0.3", changed([](ParticleEmitter& e) { e.shape = SphereShape{num(0.3f), false}; })},
      {"shape sphere power surface", changed([](ParticleEmitter& e) { e.shape = SphereShape{par(1, 1), true}; })},
      {"shape box 1 2 3", changed([](ParticleEmitter& e) { e.shape = BoxShape{{num(1), num(2), num(3)}}; })},
      {"shape box 1 2 3\nshape point", changed([](ParticleEmitter&) {})},
      {"follow camera", changed([](ParticleEmitter& e) { e.follow_camera = true; })},
      {"follow camera\nfollow effect", changed([](ParticleEmitter&) {})},
      {"offset 0 2*power 0", changed([](ParticleEmitter& e) { e.offset = {num(0), par(1, 2), num(0)}; })},
      {"lifetime 2", changed([](ParticleEmitter& e) { e.lifetime = {num(2), num(2)}; })},
      {"lifetime 3 2", changed([](ParticleEmitter& e) { e.lifetime = {num(3), num(2)}; })},
      {"velocity power 1 0 cone=7 spread=0.08", changed([](ParticleEmitter& e) {
         e.velocity = {par(1, 1), num(1), num(0)};
         e.cone = num(7);
         e.spread = num(0.08f);
       })},
      {"velocity 0 1 0 spread=0.5\nvelocity 0 2 0", changed([](ParticleEmitter& e) {
         e.velocity = {num(0), num(2), num(0)};
         e.spread = num(0.5f);
       })},
      {"size 0.1 0.2", changed([](ParticleEmitter& e) { e.size = {num(0.1f), num(0.2f)}; })},
      {"color 0.1 0.2 0.3 strength", changed([](ParticleEmitter& e) {
         e.color = {num(0.1f), num(0.2f), num(0.3f), par(0, 1)};
       })},
      {"brightness 2", changed([](ParticleEmitter& e) { e.brightness = num(2); })},
      {"temperature 1500 1800", changed([](ParticleEmitter& e) { e.temperature = {num(1500), num(1800)}; })},
      {"cooling 0.5", changed([](ParticleEmitter& e) { e.cooling = num(0.5f); })},
      {"glow 3", changed([](ParticleEmitter& e) { e.glow = num(3); })},
      {"gravity", changed([](ParticleEmitter& e) { e.gravity = num(9.81f); })},
      {"gravity 0.3\ngravity 0", changed([](ParticleEmitter& e) { e.gravity = num(0); })},
      {"drag 0.15", changed([](ParticleEmitter& e) { e.drag = num(0.15f); })},
      {"wind 1", changed([](ParticleEmitter& e) { e.wind = num(1); })},
      {"curl 0.4 scale=2 change=0.3", changed([](ParticleEmitter& e) {
         e.curl = num(0.4f);
         e.curl_scale = num(2);
         e.curl_change = num(0.3f);
       })},
      {"curl 0.4", changed([](ParticleEmitter& e) { e.curl = num(0.4f); })},
      {"buoyancy 1.5", changed([](ParticleEmitter& e) { e.buoyancy = num(1.5f); })},
      {"attract -2", changed([](ParticleEmitter& e) { e.attract = num(-2); })},
      {"vortex 0.7", changed([](ParticleEmitter& e) { e.vortex = num(0.7f); })},
      {"render sprite solid\nrender sprite", changed([](ParticleEmitter& e) { e.solid = true; })},
      {"render sprite sort solid blend=add shading=unlit soft=0.5 opacity=0.5 phase=0.7",
       changed([](ParticleEmitter& e) {
         e.sort = e.solid = e.additive = e.unlit = true;
         e.soft = num(0.5f);
         e.opacity = num(0.5f);
         e.phase = num(0.7f);
       })},
      {"render sprite blend=add shading=unlit\nrender sprite blend=alpha shading=lit", changed([](ParticleEmitter&) {})},
      {"collide depth", changed([](ParticleEmitter& e) {
         e.collision = EmitterCollision{COLLIDE_DEPTH, RESPONSE_BOUNCE, num(0.4f), num(0.2f), std::nullopt};
       })},
      {"collide kill water depth field water", changed([](ParticleEmitter& e) {
         e.collision = EmitterCollision{COLLIDE_DEPTH | COLLIDE_FIELD | COLLIDE_WATER, RESPONSE_KILL, num(0.4f),
                                        num(0.2f), std::nullopt};
       })},
      {"collide field stick restitution=0.1 friction=strength", changed([](ParticleEmitter& e) {
         e.collision = EmitterCollision{COLLIDE_FIELD, RESPONSE_STICK, num(0.1f), par(0, 1), std::nullopt};
       })},
      // Every collide line starts from the defaults again.
      {"collide depth restitution=0.9\ncollide water", changed([](ParticleEmitter& e) {
         e.collision = EmitterCollision{COLLIDE_WATER, RESPONSE_BOUNCE, num(0.4f), num(0.2f), std::nullopt};
       })},
      {"  spawn rate=200   # the mist", changed([](ParticleEmitter& e) { e.rate = num(200); })},
      {"spawn rate=200#burst=5", changed([](ParticleEmitter& e) { e.rate = num(200); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(emitter_of(c.lines), c.want);
  }
}

TEST(EffectLanguage, ParametersAndEmittersAreKeptInOrder) {
  const auto effect = parsed_effect(
      "# head\nparam a 1\nparam b_2 -0.5\nparam _c 1e3\n\nemitter first\nemitter 2nd-one\n  drag b_2\nemitter x\n");
  EXPECT_EQ(effect.params, (std::vector<EffectParam>{{"a", 1}, {"b_2", -0.5f}, {"_c", 1000}}));
  ASSERT_EQ(effect.emitters.size(), 3u);
  EXPECT_EQ(effect.emitters[0].name, "first");
  EXPECT_EQ(effect.emitters[1].name, "2nd-one");
  EXPECT_EQ(effect.emitters[1].drag, par(1, 1));
  EXPECT_EQ(effect.emitters[2].name, "x");

  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "emitter e" + std::to_string(i) + "\n";
  EXPECT_EQ(parsed_effect(eight).emitters.size(), 8u);
  EXPECT_EQ(error_of(eight + "emitter e8\n"), "line 9: an effect may have at most 8 emitters");
}

TEST(EffectLanguage, LineMessages) {
  const std::string head = "param strength 1\nemitter e\n";  // errors below land on line 3
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      // Parameters and emitters.
      {"emitter e\nparam strength 1", "line 2: parameters come before the first emitter"},
      {"param 2x 1", "line 1: 2x is not a valid parameter name"},
      {"param a-b 1", "line 1: a-b is not a valid parameter name"},
      {"param strength", "line 1: param takes a name and a default value"},
      {"param strength 1 2", "line 1: param takes a name and a default value"},
      {"param strength 1\nparam strength 2", "line 2: parameter strength is declared twice"},
      {"param a 1\nparam b a", "line 2: a is not a number"},
      {"param a inf", "line 1: inf is not a number"},
      {"emitter", "line 1: emitter takes a name"},
      {"emitter a b", "line 1: emitter takes a name"},
      {"emitter a\n\nemitter a", "line 3: emitter a is declared twice"},
      {"drag 0.15", "line 1: drag must come after an emitter"},
      {"\n# x\nfog 1", "line 3: fog must come after an emitter"},
      {head + "fog 1", "line 3: unknown module fog"},
      {head + "Drag 1", "line 3: unknown module Drag"},
      // Options.
      {head + "drag =1", "line 3: =1 has no name before its ="},
      {head + "fog =1", "line 3: =1 has no name before its ="},
      {head + "drag 1 amount=2", "line 3: drag has no option amount"},
      {head + "velocity 0 1 0 cone=5 bend=1 twist=2", "line 3: velocity has no option bend"},
      {head + "color 1 1 1 1 0=1", "line 3: color has no option 0"},
      // Values.
      {head + "spawn rate=2*3", "line 3: 2*3 must be a number times a parameter"},
      {head + "spawn rate=a*b", "line 3: a*b must be a number times a parameter"},
      {head + "spawn rate=2*power", "line 3: power is neither a number nor a parameter"},
      {head + "spawn rate=power*2", "line 3: power is neither a number nor a parameter"},
      {head + "spawn rate=2*x-y", "line 3: x-y is neither a number nor a parameter"},
      {head + "spawn rate=fast", "line 3: fast is neither a number nor a parameter"},
      {head + "spawn rate=-", "line 3: - is not a number"},
      {head + "spawn rate=1e39", "line 3: 1e39 is not a number"},
      {head + "spawn rate=10 5", "line 3: rate takes 1 values, not 2"},
      {head + "spawn rate=", "line 3: rate takes 1 values, not 0"},
      // Arities.
      {head + "drag 1 2", "line 3: drag takes 1 values, not 2"},
      {head + "brightness", "line 3: brightness takes 1 values, not 0"},
      {head + "gravity 1 2", "line 3: gravity takes 1 values, not 2"},
      {head + "offset 1 2", "line 3: offset takes 3 values, not 2"},
      {head + "velocity 1 2 3 4", "line 3: velocity takes 3 values, not 4"},
      {head + "velocity 0 1 0 cone=1 2", "line 3: cone takes 1 values, not 2"},
      {head + "color 1 1 1", "line 3: color takes 4 values, not 3"},
      {head + "curl 0.4 scale=", "line 3: scale takes 1 values, not 0"},
      {head + "lifetime", "line 3: lifetime takes one value or two for a range"},
      {head + "size 1 2 3", "line 3: size takes one value or two for a range"},
      {head + "temperature 1 2 3", "line 3: temperature takes one value or two for a range"},
      // Budget.
      {head + "budget 0", "line 3: 0 is not a count above zero"},
      {head + "budget -1", "line 3: -1 is not a count above zero"},
      {head + "budget 4294967296", "line 3: 4294967296 is not a count above zero"},
      {head + "budget 1.5", "line 3: 1.5 is not a count above zero"},
      {head + "budget strength", "line 3: strength is not a count above zero"},
      {head + "budget 5 6", "line 3: budget takes a count"},
      {head + "budget", "line 3: budget takes a count"},
      // Spawn.
      {head + "spawn count=3", "line 3: count= goes with event="},
      {head + "spawn 10", "line 3: spawn takes rate=, burst=, every=, and event= with count="},
      {head + "spawn event=", "line 3: event takes a name"},
      {head + "spawn event=a b", "line 3: event takes a name"},
      {head + "spawn event=2nd", "line 3: 2nd is not a valid event name"},
      {head + "spawn event=hit count=1 2", "line 3: count takes 1 values, not 2"},
      {head + "spawn burst=x event=hit", "line 3: x is neither a number nor a parameter"},
      // Shape and follow.
      {head + "shape box 1 2", "line 3: box takes 3 values, not 2"},
      {head + "shape box", "line 3: box takes 3 values, not 0"},
      {head + "shape cube", "line 3: shape takes point, sphere RADIUS [surface] or box X Y Z"},
      {head + "shape sphere", "line 3: shape takes point, sphere RADIUS [surface] or box X Y Z"},
      {head + "shape sphere 1 smooth", "line 3: shape takes point, sphere RADIUS [surface] or box X Y Z"},
      {head + "shape point 1", "line 3: shape takes point, sphere RADIUS [surface] or box X Y Z"},
      {head + "shape", "line 3: shape takes point, sphere RADIUS [surface] or box X Y Z"},
      {head + "shape sphere big", "line 3: big is neither a number nor a parameter"},
      {head + "follow", "line 3: follow takes camera or effect"},
      {head + "follow player", "line 3: follow takes camera or effect"},
      // Render.
      {head + "render solid", "line 3: render takes sprite, then solid or sort"},
      {head + "render", "line 3: render takes sprite, then solid or sort"},
      {head + "render sprite glossy", "line 3: render sprite has no glossy"},
      {head + "render sprite blend=mix", "line 3: blend takes alpha or add"},
      {head + "render sprite blend=", "line 3: blend takes alpha or add"},
      {head + "render sprite shading=flat", "line 3: shading takes lit or unlit"},
      {head + "render sprite soft=1 2", "line 3: soft takes 1 values, not 2"},
      {head + "render sprite glow=1", "line 3: render has no option glow"},
      // Collide.
      {head + "collide", "line 3: collide needs something to hit: depth, field or water"},
      {head + "collide kill", "line 3: collide needs something to hit: depth, field or water"},
      {head + "collide depth bounce kill", "line 3: collide takes one of bounce, stick or kill"},
      {head + "collide depth kill kill", "line 3: collide takes one of bounce, stick or kill"},
      {head + "collide depth splash",
       "line 3: collide takes depth, field or water, then bounce, stick or kill, not splash"},
      {head + "collide depth event=", "line 3: event takes a name"},
      {head + "collide depth event=two words", "line 3: event takes a name"},
      {head + "collide depth event=9lives", "line 3: 9lives isn't a name for an event"},
      {head + "collide depth restitution=high", "line 3: high is neither a number nor a parameter"},
      {head + "collide depth speed=1", "line 3: collide has no option speed"},
      // Curves.
      {head + "color life 0.5=1 1 1 1 0.5=1 1 1 0", "line 3: color life: keys must be in order of time"},
      {head + "color life 0.5=1 1 1 1 0.2=1 1 1 0", "line 3: color life: keys must be in order of time"},
      {head + "size life 1.5=2", "line 3: size life: key 1.5 lies outside 0 to 1"},
      {head + "size life 2.0=2", "line 3: size life: key 2 lies outside 0 to 1"},
      {head + "size life -0.25=2", "line 3: size life: key -0.25 lies outside 0 to 1"},
      {head + "size life 1e10=2", "line 3: size life: key 10000000000 lies outside 0 to 1"},
      {head + "size life x=2", "line 3: x is not a number"},
      {head + "size life 0=1 2", "line 3: size life: each key takes 1 values"},
      {head + "color life 0=1 1 1", "line 3: color life: each key takes 4 values"},
      {head + "size life 0=big", "line 3: big is not a number"},
      {head + "size life 0=strength", "line 3: strength is not a number"},
      {head + "size life", "line 3: size life needs at least one key"},
      {head + "color life", "line 3: color life needs at least one key"},
      {head + "size life 0=1 flat", "line 3: size life: each key takes 1 values"},
      {head + "size life now 0=1", "line 3: size life takes keys such as 0=\u2026, not now"},
      {head + "color life a b 0=1 1 1 1", "line 3: color life takes keys such as 0=\u2026, not a"},
      // The first error wins, and later lines are not read.
      {head + "drag x\nfog 1", "line 3: x is neither a number nor a parameter"},
      {"param strength 1\r\nemitter e\r\ndrag 1\r\nwind 1 2\r\n", "line 4: wind takes 1 values, not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

TEST(EffectLanguage, WholeEffectMessagesCarryNoLine) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", "an effect needs at least one emitter"},
      {"# only comments\n\n  # here\n", "an effect needs at least one emitter"},
      {"param strength 1\n", "an effect needs at least one emitter"},
      {"emitter drops\ncollide depth event=splash\n", "emitter drops sends event splash, but no emitter spawns on it"},
      {"emitter drops\ncollide depth event=splash\nemitter rings\nspawn event=splash\n", nullptr},
      // An emitter may spawn on the events it sends itself.
      {"emitter drops\ncollide depth event=splash\nspawn event=splash\n", nullptr},
      // Several may send to the one that spawns.
      {"emitter a\ncollide depth event=hit\nemitter b\ncollide water event=hit\nemitter c\nspawn event=hit\n", nullptr},
      {"emitter a\nspawn event=splash\nemitter b\nspawn event=splash\n",
       "emitters a and b both spawn on event splash; only one may"},
      {"emitter a\nspawn event=x\nemitter b\nspawn event=y\nemitter c\nspawn event=y\n",
       "emitters b and c both spawn on event y; only one may"},
      // Spawning on an event that nothing sends is allowed.
      {"emitter rings\nspawn event=splash\n", nullptr},
      {"emitter mist\nrender sprite sort\nbudget 4096\n", nullptr},
      {"emitter mist\nrender sprite sort\nbudget 4097\n",
       "emitter mist sorts its particles, so its budget can be at most 4096"},
      {"emitter mist\nbudget 4097\n", nullptr},
      // The checks run in order: events before budgets.
      {"emitter a\nrender sprite sort\nbudget 5000\ncollide depth event=e\n",
       "emitter a sends event e, but no emitter spawns on it"},
      {"emitter a\nrender sprite sort\nbudget 5000\nemitter b\nspawn event=e\nemitter c\nspawn event=e\n",
       "emitters b and c both spawn on event e; only one may"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error) EXPECT_EQ(error_of(c.text), c.error);
    else EXPECT_EQ(error_of(c.text), "(parsed)");
  }
}

TEST(EffectLanguage, CurvesAndColorAt) {
  const auto e = emitter_of("color life 0=1 1 1 0 0.5=1 1 1 1 1=1 1 1 0\nsize life 0.25=1 0.75=3");
  EXPECT_EQ(e.color_life,
            (std::vector<ColorKey>{{0, {1, 1, 1, 0}}, {0.5f, {1, 1, 1, 1}}, {1, {1, 1, 1, 0}}}));
  EXPECT_EQ(emitter_of("color life 0= 1 1 1 0 0.5=1 1 1 1 1=1 1 1 0").color_life, e.color_life);
  EXPECT_EQ(e.size_life, (std::vector<SizeKey>{{0.25f, 1}, {0.75f, 3}}));

  struct Case {
    float t;
    float alpha;
    float size;
  };
  const Case cases[] = {
      {-1, 0, 1}, {0, 0, 1}, {0.25f, 0.5f, 1}, {0.5f, 1, 2}, {0.625f, 0.75f, 2.5f}, {0.75f, 0.5f, 3},
      {1, 0, 3},  {2, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const auto color = e.color_at(c.t);
    EXPECT_FLOAT_EQ(color[3], c.alpha);
    EXPECT_FLOAT_EQ(color[0], 1);
    EXPECT_FLOAT_EQ(e.size_at(c.t), c.size);
  }

  // Between (0, alpha 0) and (1, alpha 1), halfway is half.
  const auto ramp = emitter_of("color life 0=0 0.2 0.4 0 1=1 1 1 1");
  const auto half = ramp.color_at(0.5f);
  EXPECT_FLOAT_EQ(half[0], 0.5f);
  EXPECT_FLOAT_EQ(half[1], 0.6f);
  EXPECT_FLOAT_EQ(half[2], 0.7f);
  EXPECT_FLOAT_EQ(half[3], 0.5f);

  ParticleEmitter bare;
  bare.color_life.clear();
  bare.size_life.clear();
  EXPECT_EQ(bare.color_at(0.3f), (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(bare.size_at(0.3f), 1.0f);
  // Keys that do not rise (only possible when built by hand): the later one holds.
  bare.size_life = {{0.5f, 2}, {0.5f, 4}};
  EXPECT_EQ(bare.size_at(0.5f), 2.0f);
  EXPECT_EQ(bare.size_at(0.6f), 4.0f);
}

TEST(EffectLanguage, ValuesEvaluateAgainstCurrentParameters) {
  const float values[] = {2, 10};
  EXPECT_EQ(num(3).evaluate(values), 3);
  EXPECT_EQ(par(1, 1500).evaluate(values), 15000);
  EXPECT_EQ(par(0, -0.5f).evaluate(values), -1);
  EXPECT_EQ(par(2, 4).evaluate(values), 0);  // names no parameter
}

TEST(BuiltInEffects, FountainMotesFireflies) {
  for (const auto name : EFFECT_NAMES) {
    SCOPED_TRACE(name);
    const auto effect = ParticleEffect::built_in(name);
    ASSERT_TRUE(effect.has_value());
    EXPECT_EQ(effect->params, (std::vector<EffectParam>{{"strength", 1}}));
    EXPECT_EQ(ParticleEffect::built_in_text(name)->substr(0, 2), "# ");
  }
  EXPECT_EQ(EFFECT_NAMES, (std::array<std::string_view, 3>{"fountain", "motes", "fireflies"}));

  const auto fountain = *ParticleEffect::built_in("fountain");
  ASSERT_EQ(fountain.emitters.size(), 2u);
  const auto& jet = fountain.emitters[0];
  const auto& mist = fountain.emitters[1];
  EXPECT_EQ(jet.name, "jet");
  EXPECT_EQ(jet.budget, 6000u);
  EXPECT_EQ(jet.rate, par(0, 1500));
  EXPECT_EQ(jet.gravity, num(9.81f));
  ASSERT_TRUE(jet.collision.has_value());
  EXPECT_EQ(jet.collision->against, COLLIDE_DEPTH | COLLIDE_FIELD | COLLIDE_WATER);
  EXPECT_EQ(jet.collision->response, RESPONSE_KILL);
  EXPECT_TRUE(jet.solid);
  EXPECT_EQ(jet.phase, num(0.7f));
  EXPECT_EQ(jet.color_life.size(), 4u);
  EXPECT_EQ(jet.size_life, (std::vector<SizeKey>{{0, 0.6f}, {1, 1.6f}}));
  EXPECT_EQ(mist.name, "mist");
  EXPECT_TRUE(mist.sort);
  EXPECT_LE(mist.budget, MAX_SORTED_BUDGET);
  EXPECT_EQ(mist.budget, 1500u);
  EXPECT_EQ(mist.soft, num(0.5f));
  EXPECT_EQ(mist.offset, (std::array<EffectValue, 3>{num(0), num(2), num(0)}));
  EXPECT_EQ(mist.curl_scale, num(2));

  const auto motes = *ParticleEffect::built_in("motes");
  ASSERT_EQ(motes.emitters.size(), 1u);
  EXPECT_EQ(motes.emitters[0].shape, (EmitterShape{BoxShape{{num(46), num(5), num(38)}}}));
  EXPECT_EQ(motes.emitters[0].size_life, (std::vector<SizeKey>{{0, 1}}));
  EXPECT_EQ(motes.emitters[0].lifetime, (EffectRange{num(24), num(32)}));

  const auto fireflies = *ParticleEffect::built_in("fireflies");
  ASSERT_EQ(fireflies.emitters.size(), 1u);
  const auto& flies = fireflies.emitters[0];
  EXPECT_TRUE(flies.additive);
  EXPECT_TRUE(flies.unlit);
  EXPECT_EQ(flies.brightness, num(0.6f));
  const float times[] = {0, 0.05f, 0.11f, 0.27f, 0.32f, 0.4f, 0.55f, 0.6f, 0.66f, 0.83f, 0.88f, 0.95f};
  const float alphas[] = {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0};
  ASSERT_EQ(flies.color_life.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(flies.color_life[i], (ColorKey{times[i], {1, 1, 1, alphas[i]}}));
  }

  for (const char* name : {"Fountain", "smoke", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParticleEffect::built_in(name).has_value());
  }
}

TEST(BuiltInEffects, AFailingBuiltInEndsTheRun) {
  const auto hook = tarnwick::set_panic_hook([](const tarnwick::PanicInfo&) {});
  try {
    ParticleEffect::fail_built_in("motes", "line 4: unknown module fog");
    ADD_FAILURE() << "returned";
  } catch (const tarnwick::FatalError& error) {
    EXPECT_STREQ(error.what(), "built-in effect motes: line 4: unknown module fog");
  }
  tarnwick::set_panic_hook(hook);
}

// The spray off a truck's wheels, written from its table: parameter
// references as velocities and number-times-parameter rates.
TEST(EffectLanguage, WheelSprayParses) {
  const std::string spray = R"(param mud 0
param dust 0
param water 0
param vx 0
param vy 2.5
param vz 3

emitter clods
  budget 900
  spawn rate=320*mud
  shape sphere 0.14
  lifetime 0.7 1.4
  velocity vx vy vz cone=26 spread=0.5
  size 0.012 0.04
  gravity
  drag 0.1
  color 0.1 0.048 0.022 1
  collide depth field kill
  render sprite solid

emitter dust
  budget 420
  spawn rate=34*dust
  shape sphere 0.3
  lifetime 2.4 4
  velocity 0 0.5 1.2 cone=45 spread=0.5
  size 0.3 0.6
  drag 1.3
  wind 0.8
  curl 0.5 scale=1.6 change=0.4
  color 0.6 0.36 0.2 0.14
  color life 0=1 1 1 0 0.1=1 1 1 1 1=1 1 1 0
  size life 0=0.5 1=3.4
  render sprite sort soft=0.5 phase=0.3

emitter splash
  budget 2600
  spawn rate=1100*water
  shape sphere 0.25
  lifetime 0.7 1.4
  velocity vx vy vz cone=36 spread=0.55
  size 0.008 0.024
  gravity
  drag 0.2
  color 0.62 0.55 0.45 1
  collide depth field water kill
  render sprite solid phase=0.65

emitter spume
  budget 320
  spawn rate=46*water
  shape sphere 0.4
  offset 0 0.3 0
  lifetime 1.2 2.2
  velocity 0 1.3 0.6 cone=60 spread=0.5
  size 0.2 0.45
  gravity 0.25
  drag 0.9
  wind 0.6
  color 0.82 0.8 0.74 0.07
  color life 0=1 1 1 0 0.2=1 1 1 1 1=1 1 1 0
  size life 0=0.6 1=2.8
  render sprite sort soft=0.5 phase=0.6
)";
  const auto effect = parsed_effect(spray);
  EXPECT_EQ(effect.params, (std::vector<EffectParam>{{"mud", 0}, {"dust", 0}, {"water", 0}, {"vx", 0},
                                                     {"vy", 2.5f}, {"vz", 3}}));
  ASSERT_EQ(effect.emitters.size(), 4u);
  const char* names[] = {"clods", "dust", "splash", "spume"};
  const std::uint32_t budgets[] = {900, 420, 2600, 320};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(effect.emitters[i].name, names[i]);
    EXPECT_EQ(effect.emitters[i].budget, budgets[i]);
  }
  const auto& clods = effect.emitters[0];
  EXPECT_EQ(clods.rate, par(0, 320));
  EXPECT_EQ(clods.velocity, (std::array<EffectValue, 3>{par(3, 1), par(4, 1), par(5, 1)}));
  EXPECT_EQ(clods.gravity, num(9.81f));
  EXPECT_EQ(clods.collision->against, COLLIDE_DEPTH | COLLIDE_FIELD);
  EXPECT_EQ(effect.emitters[2].rate, par(2, 1100));
  EXPECT_EQ(effect.emitters[3].gravity, num(0.25f));
  EXPECT_TRUE(effect.emitters[1].sort);
  EXPECT_TRUE(effect.emitters[3].sort);
}
