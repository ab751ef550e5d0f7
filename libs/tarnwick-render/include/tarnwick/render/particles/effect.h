#pragma once
// Particle effects written in the effect language: named parameters, then one
// to eight emitters, each refined by keyword lines. The parser only reads and
// checks; the particle pool turns a parsed effect into GPU records.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::render::particles {

inline constexpr std::size_t MAX_EMITTERS = 8;
// An emitter that sorts its particles keeps at most this many.
inline constexpr std::uint32_t MAX_SORTED_BUDGET = 4096;

// Collision targets (bits) and responses, as the particle shaders number them.
inline constexpr std::uint32_t COLLIDE_DEPTH = 1;
inline constexpr std::uint32_t COLLIDE_FIELD = 2;
inline constexpr std::uint32_t COLLIDE_WATER = 4;
inline constexpr std::uint8_t RESPONSE_BOUNCE = 0;
inline constexpr std::uint8_t RESPONSE_STICK = 1;
inline constexpr std::uint8_t RESPONSE_KILL = 2;

struct EffectParam {
  std::string name;
  float default_value = 0.0f;

  friend bool operator==(const EffectParam&, const EffectParam&) = default;
};

// A number, or a factor times a parameter's current value.
struct EffectValue {
  enum class Kind : std::uint8_t { Number, Param };
  Kind kind = Kind::Number;
  float number = 0.0f;        // the number, or the factor
  std::uint64_t param = 0;    // index into the effect's parameters (Param only)

  static constexpr EffectValue constant(float n) { return {Kind::Number, n, 0}; }
  static constexpr EffectValue product(std::uint64_t param, float factor) { return {Kind::Param, factor, param}; }

  // With the parameters' current values; an index past them counts as 0.
  float evaluate(std::span<const float> values) const;

  friend bool operator==(const EffectValue&, const EffectValue&) = default;
};

// Low then high; low may exceed high.
struct EffectRange {
  EffectValue low;
  EffectValue high;

  friend bool operator==(const EffectRange&, const EffectRange&) = default;
};

struct PointShape {
  friend bool operator==(const PointShape&, const PointShape&) = default;
};
struct SphereShape {
  EffectValue radius;
  bool surface = false;  // born on the surface rather than inside
  friend bool operator==(const SphereShape&, const SphereShape&) = default;
};
struct BoxShape {
  std::array<EffectValue, 3> size;
  friend bool operator==(const BoxShape&, const BoxShape&) = default;
};
using EmitterShape = std::variant<PointShape, SphereShape, BoxShape>;

// Particles born from the events of one name, `count` per event.
struct EventSpawn {
  std::string event;
  EffectValue count = EffectValue::constant(1.0f);
  friend bool operator==(const EventSpawn&, const EventSpawn&) = default;
};

struct EmitterCollision {
  std::uint32_t against = 0;  // COLLIDE_* bits, never empty
  std::uint8_t response = RESPONSE_BOUNCE;
  EffectValue restitution = EffectValue::constant(0.4f);
  EffectValue friction = EffectValue::constant(0.2f);
  std::optional<std::string> event;  // sent to the emitter that spawns on it
  friend bool operator==(const EmitterCollision&, const EmitterCollision&) = default;
};

struct ColorKey {
  float t = 0.0f;
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
  friend bool operator==(const ColorKey&, const ColorKey&) = default;
};

struct SizeKey {
  float t = 0.0f;
  float size = 1.0f;
  friend bool operator==(const SizeKey&, const SizeKey&) = default;
};

struct ParticleEmitter {
  std::string name;
  std::uint32_t budget = 1000;
  EffectValue rate = EffectValue::constant(0.0f);
  EffectValue burst = EffectValue::constant(0.0f);
  EffectValue every = EffectValue::constant(0.0f);
  std::optional<EventSpawn> on_event;
  EmitterShape shape = PointShape{};
  bool follow_camera = false;
  std::array<EffectValue, 3> offset{};
  EffectRange lifetime{EffectValue::constant(1.0f), EffectValue::constant(1.0f)};
  std::array<EffectValue, 3> velocity{};
  EffectValue cone = EffectValue::constant(0.0f);
  EffectValue spread = EffectValue::constant(0.0f);
  EffectRange size{EffectValue::constant(0.05f), EffectValue::constant(0.05f)};
  std::array<EffectValue, 4> color{EffectValue::constant(1.0f), EffectValue::constant(1.0f),
                                   EffectValue::constant(1.0f), EffectValue::constant(1.0f)};
  EffectValue brightness = EffectValue::constant(1.0f);
  EffectValue phase = EffectValue::constant(0.2f);
  EffectRange temperature{};
  EffectValue cooling = EffectValue::constant(0.0f);
  EffectValue glow = EffectValue::constant(1.0f);
  EffectValue gravity = EffectValue::constant(0.0f);
  EffectValue drag = EffectValue::constant(0.0f);
  EffectValue wind = EffectValue::constant(0.0f);
  EffectValue curl = EffectValue::constant(0.0f);
  EffectValue curl_scale = EffectValue::constant(4.0f);
  EffectValue curl_change = EffectValue::constant(0.2f);
  EffectValue buoyancy = EffectValue::constant(0.0f);
  EffectValue attract = EffectValue::constant(0.0f);
  EffectValue vortex = EffectValue::constant(0.0f);
  bool solid = false;
  bool sort = false;
  bool additive = false;
  bool unlit = false;
  EffectValue soft = EffectValue::constant(0.25f);
  EffectValue opacity = EffectValue::constant(1.0f);
  std::optional<EmitterCollision> collision;
  std::vector<ColorKey> color_life{ColorKey{}};
  std::vector<SizeKey> size_life{SizeKey{}};

  // The colour curve at life fraction t, linear between keys and held
  // beyond the ends; (1, 1, 1, 1) for an empty curve.
  std::array<float, 4> color_at(float t) const;
  // The size curve at t by the same rule; 1 for an empty curve.
  float size_at(float t) const;

  friend bool operator==(const ParticleEmitter&, const ParticleEmitter&) = default;
};

struct ParticleEffect {
  std::vector<EffectParam> params;
  std::vector<ParticleEmitter> emitters;  // 1 to MAX_EMITTERS

  // Reads a whole definition. An error on a line is "line N: message"; the
  // checks on the whole effect give their message alone.
  static Expected<ParticleEffect, std::string> parse(std::string_view text);

  // The built-in effect of that name (matched exactly), parsed; none for any
  // other name. A built-in text that fails to parse ends the run.
  static std::optional<ParticleEffect> built_in(std::string_view name);

  // The text of a built-in effect, none for any other name.
  static std::optional<std::string_view> built_in_text(std::string_view name);

  // Ends the run: "built-in effect NAME: ERROR".
  [[noreturn]] static void fail_built_in(std::string_view name, std::string_view error);

  friend bool operator==(const ParticleEffect&, const ParticleEffect&) = default;
};

// The built-in names, in the order they are listed to the user.
inline constexpr std::array<std::string_view, 3> EFFECT_NAMES = {"fountain", "motes", "fireflies"};

}  // namespace tarnwick::render::particles
