#pragma once
// The particle system's GPU records, byte for byte as "particles/common.wgsl",
// "particles/light_common.wgsl" and "particles/draw.wgsl" declare them, the
// sizes of the buffers that hold them, and the host's side of filling them:
// an emitter's record from its definition, its spawn request, and the
// curve tables.

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/render/particles/effect.h"

namespace tarnwick::render::particles {

// Emitter slots of the whole system.
inline constexpr std::uint32_t EMITTER_SLOTS = 64;
// The pool never holds fewer particles.
inline constexpr std::uint32_t MIN_POOL = 64;
inline constexpr std::uint32_t MOST_SORTED = MAX_SORTED_BUDGET;
inline constexpr std::uint32_t GROUP_SIZE = 64;
inline constexpr std::uint32_t EVENT_CAPACITY = 256;
inline constexpr std::uint32_t DRAWS_FIRST = 12;
inline constexpr std::uint32_t INDIRECT_WORDS = DRAWS_FIRST + 4 * EMITTER_SLOTS;
inline constexpr std::uint32_t CURVE_ENTRIES = 32;
inline constexpr std::uint32_t CURVE_STRIDE = 40;  // vec4s a slot: 32 colours, then 32 sizes four to a vec4
inline constexpr std::uint32_t NO_TARGET = 0xffffffffu;
inline constexpr std::uint32_t DRAW_BLOCK = 256;  // bytes of draw parameters a slot

// Emitter flags.
inline constexpr std::uint32_t FLAG_LIVE = 1;
inline constexpr std::uint32_t FLAG_ADD = 2;
inline constexpr std::uint32_t FLAG_SURFACE = 4;
inline constexpr std::uint32_t FLAG_LIT = 8;
inline constexpr std::uint32_t FLAG_GLOW = 16;
inline constexpr std::uint32_t FLAG_SOLID = 32;
inline constexpr std::uint32_t FLAG_SORT = 64;
inline constexpr std::uint32_t FLAG_FORCES = 128;
inline constexpr std::uint32_t FLAG_COLLIDE = 256;

inline constexpr std::uint32_t SHAPE_POINT = 0;
inline constexpr std::uint32_t SHAPE_SPHERE = 1;
inline constexpr std::uint32_t SHAPE_BOX = 2;

// Particle flags; the contact's normal sits in the top 24 bits.
inline constexpr std::uint32_t PARTICLE_STUCK = 1;
inline constexpr std::uint32_t PARTICLE_IN_CONTACT = 2;

// Twin of `Emitter` (288 bytes): one emitter slot, written every frame.
struct Emitter {
  glm::mat4 transform{1.0f};  // effect space to world
  glm::vec4 shape_size{0.0f};
  glm::vec4 offset_cone{0.0f};      // centre in effect space; w the cone's half-angle, radians
  glm::vec4 velocity_spread{0.0f};  // effect space; w the spread of speed
  glm::vec4 acceleration_drag{0.0f};
  glm::vec4 lifetime_size{0.0f};  // lifetime low, high; size low, high
  glm::vec4 color{0.0f};
  std::uint32_t base = 0;
  std::uint32_t budget = 0;
  std::uint32_t spawn_request = 0;
  std::uint32_t seed = 0;
  std::uint32_t shape_kind = 0;
  std::uint32_t flags = 0;
  float soft = 0.0f;
  float scale = 0.0f;
  glm::vec4 temperature_glow{0.0f};  // low, high kelvin; cooling; emissivity
  glm::vec4 phase{0.0f};
  glm::vec4 wind_curl{0.0f};  // wind share; curl speed, eddy size, rate of change
  glm::vec4 buoyancy_attract_vortex{0.0f};
  glm::vec4 restitution_friction{0.0f};
  std::uint32_t collide_against = 0;
  std::uint32_t response = 0;
  std::uint32_t event_target = NO_TARGET;
  std::uint32_t event_spawn = 0;
};
static_assert(sizeof(Emitter) == 288);
static_assert(offsetof(Emitter, shape_size) == 64);
static_assert(offsetof(Emitter, color) == 144);
static_assert(offsetof(Emitter, base) == 160);
static_assert(offsetof(Emitter, scale) == 188);
static_assert(offsetof(Emitter, temperature_glow) == 192);
static_assert(offsetof(Emitter, restitution_friction) == 256);
static_assert(offsetof(Emitter, collide_against) == 272);
static_assert(offsetof(Emitter, event_spawn) == 284);

// Twin of `Particle` (64 bytes); only the GPU writes them.
struct Particle {
  glm::vec3 position{0.0f};
  float age = 0.0f;
  glm::vec3 velocity{0.0f};
  float lifetime = 0.0f;
  glm::vec3 previous{0.0f};
  float size = 0.0f;
  std::uint32_t index = 0;
  float rotation = 0.0f;
  float temperature = 0.0f;
  std::uint32_t flags = 0;
};
static_assert(sizeof(Particle) == 64);
static_assert(offsetof(Particle, velocity) == 16);
static_assert(offsetof(Particle, previous) == 32);
static_assert(offsetof(Particle, index) == 48);

// Twin of `EmitterState` (64 bytes): the GPU's running state of a slot.
struct EmitterState {
  std::uint32_t free_count = 0;
  std::array<std::uint32_t, 2> alive{};
  std::uint32_t spawned = 0;
  std::uint32_t dropped = 0;
  std::uint32_t spawn_count = 0;
  std::uint32_t spawn_first = 0;
  std::uint32_t spawn_index = 0;
  std::uint32_t update_count = 0;
  std::uint32_t spawn_start = 0;
  std::uint32_t update_start = 0;
  std::uint32_t light_start = 0;
  std::uint32_t event_count = 0;
  std::uint32_t events_in = 0;
  std::array<std::uint32_t, 2> pad{};
};
static_assert(sizeof(EmitterState) == 64);
static_assert(offsetof(EmitterState, event_count) == 48);

// Twin of `Event` (32 bytes).
struct Event {
  glm::vec3 position{0.0f};
  float pad0 = 0.0f;
  glm::vec3 normal{0.0f};
  float pad1 = 0.0f;
};
static_assert(sizeof(Event) == 32);

// Twin of `SimParams` (64 bytes, a uniform).
struct SimParams {
  float seconds = 0.0f;
  std::uint32_t parity = 0;  // the alive lists read this frame
  std::uint32_t capacity = 0;
  std::uint32_t light_interval = 1;
  std::uint32_t ray_steps = 1;
  float time = 0.0f;
  glm::vec2 wind{0.0f};               // east, south
  glm::vec4 camera_position{0.0f};    // w: the height the wind's profile starts from
  glm::vec4 camera_forward{0.0f};
};
static_assert(sizeof(SimParams) == 64);
static_assert(offsetof(SimParams, wind) == 24);
static_assert(offsetof(SimParams, camera_position) == 32);

// Twin of `ParticleLight` (32 bytes): a = sun, ambient, lamps (RGB9E5), the
// spawn index; b = haze, glow (RGB9E5), transmittance and samples, the frame.
struct ParticleLight {
  glm::uvec4 a{0u};
  glm::uvec4 b{0u};
};
static_assert(sizeof(ParticleLight) == 32);

// Twin of `DrawParams` (16 bytes at the start of a slot's 256-byte block).
struct DrawParams {
  std::uint32_t list_offset = 0;
  std::uint32_t emitter = 0;
  std::array<std::uint32_t, 2> pad{};
};
static_assert(sizeof(DrawParams) == 16);

// Buffer sizes in bytes.
inline constexpr std::uint64_t EMITTERS_BYTES = sizeof(Emitter) * EMITTER_SLOTS;          // 18432
inline constexpr std::uint64_t STATES_BYTES = sizeof(EmitterState) * EMITTER_SLOTS;       // 4096
inline constexpr std::uint64_t CURVES_BYTES = 16ull * CURVE_STRIDE * EMITTER_SLOTS;       // 40960
inline constexpr std::uint64_t INDIRECT_BYTES = 4ull * INDIRECT_WORDS;                    // 1072
inline constexpr std::uint64_t EVENTS_BYTES = sizeof(Event) * EVENT_CAPACITY * EMITTER_SLOTS;  // 524288
inline constexpr std::uint64_t DRAWS_BYTES = std::uint64_t{DRAW_BLOCK} * EMITTER_SLOTS;  // 16384
static_assert(EMITTERS_BYTES == 18432 && CURVES_BYTES == 40960 && INDIRECT_BYTES == 1072 &&
              EVENTS_BYTES == 524288 && DRAWS_BYTES == 16384);

// Where an emitter sits in the pool, and its spawning state.
struct Placement {
  std::uint32_t slot = 0;   // emitter slot, 0 to 63
  std::uint32_t start = 0;  // the slice's first pool index
  std::uint32_t count = 0;  // the slice's length, the granted budget
  float remainder = 0.0f;   // the fraction of a particle carried over
  float burst_timer = 0.0f;
  bool started = false;
  bool operator==(const Placement&) const = default;
};

// `v` rounded with halves away from zero, within [low, high]; NaN gives low.
std::uint32_t rounded_within(float v, float low, float high);

// The emitter's seed: the shader hash of its index in the effect and the
// effect's serial.
std::uint32_t emitter_seed(std::uint32_t emitter_index, std::uint32_t serial);

// What the record of one emitter is made from besides its definition.
struct RecordInputs {
  std::span<const float> values;  // the effect's current parameter values
  glm::mat4 transform{1.0f};      // the effect's
  glm::vec3 camera{0.0f};         // for emitters that follow the camera
  Placement placement;
  std::uint32_t emitter_index = 0;  // in its effect
  std::uint32_t serial = 0;         // the effect's
  std::uint32_t event_target = NO_TARGET;
  std::uint32_t spawn_request = 0;
};

// The `Emitter` record of an emitter: its values evaluated, clamped and
// flagged.
Emitter emitter_record(const ParticleEmitter& emitter, const RecordInputs& in);

// How many particles an emitter asks for this frame, from its rate, bursts
// and `every`; advances the placement's remainder, timer and started flag.
std::uint32_t spawn_request(Placement& placement, const ParticleEmitter& emitter, std::span<const float> values,
                            float seconds, float rate_scale);

// The slot's 40 curve vec4s: the colour curve at i / 31, then the size
// curve at the same points, four to a vec4.
std::array<glm::vec4, CURVE_STRIDE> curve_table(const ParticleEmitter& emitter);

// The world centre of an emitter's shape: the record's transform applied to
// its offset.
glm::vec3 emitter_centre(const Emitter& record);

}  // namespace tarnwick::render::particles
