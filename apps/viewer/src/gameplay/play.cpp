/*
 * Steps the game once a frame and passes what came of it to the renderer and the sound. play_start
 * builds the PlayState that the other functions share: the game, the plants, the nugget slots, the
 * spray handles and the detector's motion. play_frame reads the game, places the detector, steps
 * the game, then reads it again; lamps, spray, plants, cues and trace work from that second
 * readout. Items and nuggets are changed by separate calls on the same state, driven by records.
 * The renderer is reached through PlayRenderer, and the overloads taking a render::Renderer wrap
 * it for one call.
 */
#include "play.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "tarnwick/base/log.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/render/particles/effect.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/wind/mod.h"

namespace tarnwick::viewer::gameplay::play {

// The emission rates are multiples of mud, dust and water, so setting those three to 0 stops the
// emitters: mud 1.2 gives 320 * 1.2 = 384 clods a second. throw_spray sets the parameters by name,
// so a name changed here has to change there too. Velocities are in the placement's frame, where
// +z points behind the car.
const std::string_view WHEEL_SPRAY = R"(param mud 0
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

namespace {

using Surface = vehicle::GroundSurface;

// Indexed by the same number that wheel_spray casts to Surface, so the order has to follow
// GroundSurface. The array's size is also the bound both readers check before they use a surface
// number.
constexpr std::array<std::string_view, 12> SURFACE_NAMES = {"asphalt", "kerb",   "grass", "gravel", "concrete", "dirt",
                                                            "mud",     "bog",    "litter", "rock",  "ford",     "sand"};

// The detector's grip is its origin; its coil hangs 0.91 m below and 1.25 m
// ahead of it.
constexpr float REST_ANGLE = 0.6292718f;
// About 1.546 m in a straight line from grip to coil. place_detector divides the grip's height
// over the coil by it to get the sine of the shaft's pitch.
const float SHAFT = std::hypot(0.91f, 1.25f);

// With -z as forward, a positive angle here turns forward towards -x, and a positive angle in
// about_x lifts the forward end.
glm::quat about_y(float a) { return glm::angleAxis(a, glm::vec3(0.0f, 1.0f, 0.0f)); }
glm::quat about_x(float a) { return glm::angleAxis(a, glm::vec3(1.0f, 0.0f, 0.0f)); }

// The negated comparison also catches a length that is not a number, so callers get zero where a
// division would have spread NaN through their placements.
glm::vec3 unit_or_zero(glm::vec3 v) {
  const float length = std::sqrt(glm::dot(v, v));
  if (!(length > 0.0f) || !std::isfinite(length)) return glm::vec3(0.0f);
  return v / length;
}

// All four wheels count, touching the ground or not, so the centre doesn't jump when one lifts
// off.
glm::vec3 wheel_centre(const FrameReadout& r) {
  glm::vec3 sum(0.0f);
  for (const sound::WheelContact& w : r.wheels) sum += glm::vec3(w.x, w.y, w.z);
  return sum / 4.0f;
}

glm::mat4 to_mat4(const instances::Matrix& m) { return glm::make_mat4(m.data()); }
// Copies sizeof(out) bytes from glm's sixteen column-major floats, so Matrix has to be exactly
// that large and hold them in the same order.
instances::Matrix from_mat4(const glm::mat4& m) {
  instances::Matrix out;
  std::memcpy(out.data(), glm::value_ptr(m), sizeof(out));
  return out;
}

// Rounds down, not towards zero: at x = -0.1 the cell is -1, where a plain cast would give 0 and
// make the cells around the origin twice as wide. The saturating cast is there for coordinates
// beyond the integer range.
std::array<std::int32_t, 2> cell_of(float x, float z) {
  return {saturating_cast<std::int32_t>(std::floor(x / PLANT_CELL)), saturating_cast<std::int32_t>(std::floor(z / PLANT_CELL))};
}

}  // namespace

// ---------------------------------------------------------------- renderers

std::optional<instances::Matrix> MotionInstances::transform(std::uint32_t instance) const {
  return motion_.transform(instance);
}

void MotionInstances::set_transform(std::uint32_t instance, const instances::Matrix& matrix, bool) {
  motion_.set_transform(instance, matrix);
}

// The methods from here on forward to renderer_ and store nothing, so a RendererPlay can be made
// on the stack for a single call.
render::motion::Motion& RendererPlay::motion() { return renderer_.gpu_scene().motion; }
std::optional<render::particles::EffectHandle> RendererPlay::add_effect(const render::particles::ParticleEffect& effect,
                                                                        const glm::mat4& placement) {
  return render::particles::add_effect(renderer_.particle_system(), effect, placement);
}
void RendererPlay::remove_effect(render::particles::EffectHandle handle) {
  render::particles::remove_effect(renderer_.particle_system(), handle);
}
void RendererPlay::set_effect_parameter(render::particles::EffectHandle handle, std::string_view name, float value) {
  render::particles::set_parameter(renderer_.particle_system(), handle, name, value);
}
void RendererPlay::set_effect_placement(render::particles::EffectHandle handle, const glm::mat4& placement) {
  render::particles::set_transform(renderer_.particle_system(), handle, placement);
}
void RendererPlay::set_lamp(const std::optional<render::Lamp>& lamp) { renderer_.set_lamp(lamp); }
bool RendererPlay::queue_pose(std::uint32_t skin, std::span<const glm::mat4> matrices) {
  return renderer_.gpu_scene().skin.queue_pose(skin, matrices);
}
void RendererPlay::overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes) {
  renderer_.overwrite_page(page, offset, std::move(bytes));
}
void RendererPlay::change_material(std::uint32_t index, const asset::Material& material) {
  renderer_.change_material(index, material);
}
float RendererPlay::ground_wetness() const { return renderer_.rain_state().wetness; }
float RendererPlay::rain_rate() const { return renderer_.rain_state().rate; }
float RendererPlay::wind_speed() const { return glm::length(renderer_.wind_state().now.mean); }

// ---------------------------------------------------------------- plants

std::size_t CellHash::operator()(const std::array<std::int32_t, 2>& cell) const {
  // Going through 32 unsigned bits first stops the sign of a negative z from spreading: cell (0,
  // -1) becomes 0x00000000FFFFFFFF. Widened directly, z would fill the upper half with ones and
  // wipe out x.
  const auto x = static_cast<std::uint64_t>(static_cast<std::uint32_t>(cell[0]));
  const auto z = static_cast<std::uint64_t>(static_cast<std::uint32_t>(cell[1]));
  return std::hash<std::uint64_t>{}(x << 32 | z);
}

// Takes the first file of that name and ignores later ones; with none, both the list and the cells
// stay empty. The cells hold indices into the plant list, so that list must not be reordered
// afterwards.
Plants read_plants(std::span<const asset::GameplayFile> files) {
  Plants out;
  const auto file = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == PLANTS_NAME; });
  if (file == files.end()) return out;
  for (const std::string_view line : text::split_lines(file->text)) {
    std::vector<float> numbers;
    for (const std::string_view word : text::split_words(text::drop_comment(line)))
      if (const auto n = text::read_f32(word)) numbers.push_back(*n);
    // A line counts when exactly five of its words read as numbers: x, y, z, size and instance.
    // Other words are dropped before the count, so a label on the line does no harm, while a
    // missing or extra number skips the whole line.
    if (numbers.size() != 5) continue;
    // The instance number passes through a float, which holds whole numbers exactly only up to
    // 16777216.
    const Plant plant{numbers[0], numbers[1], numbers[2], numbers[3], saturating_cast<std::uint32_t>(numbers[4])};
    out.cells[cell_of(plant.x, plant.z)].push_back(static_cast<std::uint32_t>(out.plants.size()));
    out.plants.push_back(plant);
  }
  return out;
}

// ---------------------------------------------------------------- the readout

FrameReadout read_game(const game::play::Game& game) {
  FrameReadout r;
  r.has_player = game.played.has_value();
  r.on_foot = game.on_foot;
  // Without a car readout the remaining fields keep their defaults, though has_player may still be
  // true.
  if (!game.readout) return r;
  const game::drive::CarReadout& c = *game.readout;
  r.walker = c.walker_position;
  r.walker_yaw = c.walker_heading;
  r.forward = c.forward;
  r.velocity = c.velocity;
  r.forward_speed = c.speed;
  r.brake = c.driver_brake;
  r.rpm = c.rpm;
  // The readout has no engine load of its own: the throttle stands for it.
  r.load = c.throttle;
  r.limiter = c.limiter;
  for (std::size_t k = 0; k < 4; ++k) {
    const game::drive::WheelReadout& w = c.wheels[k];
    // Filled by position, so the order must follow WheelContact's declaration; two floats swapped
    // here would still compile.
    r.wheels[k] = sound::WheelContact{w.contact_point.x, w.contact_point.y, w.contact_point.z,
                                      w.surface_speed_difference, w.sink, w.load_ratio, w.surface,
                                      static_cast<std::uint8_t>(w.contact ? 1 : 0)};
  }
  return r;
}

sound::PlayReadout cue_readout(const FrameReadout& r) {
  sound::PlayReadout out;
  out.on_foot = r.on_foot;
  out.velocity = {r.velocity.x, r.velocity.y, r.velocity.z};
  out.rpm = r.rpm;
  out.load = r.load;
  out.rev_limiter = r.limiter;
  out.bump = r.bump;
  out.wheels = r.wheels;
  return out;
}

// ---------------------------------------------------------------- start

Expected<PlayState, std::vector<std::string>> play_start(PlayRenderer& renderer,
                                                        std::span<const asset::GameplayFile> gameplay,
                                                        const asset::SceneCollision* collision,
                                                        const game::animation::SceneSkins& skins) {
  render::motion::Motion& motion = renderer.motion();
  MotionInstances instances(motion);
  auto made = game::play::Game::create(instances, gameplay, collision);
  if (!made) return unexpected(std::move(made).error());
  PlayState state(std::move(*made));
  if (auto started = game::animation::start(state.game, gameplay, skins); !started)
    return unexpected(std::move(started).error());
  // A piece that motion has no index for is passed over and doesn't fail the start.
  for (const game::play::PlacedActor& actor : state.game.placed)
    for (const game::play::Piece& piece : actor.pieces)
      if (const auto index = motion.instance_of(piece.instance)) motion.set_movable(*index, true);

  Plants plants = read_plants(gameplay);
  state.plants = std::move(plants.plants);
  state.plant_cells = std::move(plants.cells);
  // One flag per plant, at the same index as in state.plants; push_plants indexes it with the
  // numbers from plant_cells without a bounds check.
  state.plant_hit.assign(state.plants.size(), 0);

  // The order of the table gives the slot numbers that display records use. Slots start hidden and
  // marked as not built, so the first show_nugget that makes one visible writes its mesh.
  for (nugget::SlotLayout& layout : nugget::read_slot_table(gameplay)) {
    motion.set_hidden(layout.instance, true);
    state.nugget_slots.push_back(NuggetSlot{std::move(layout.runs), layout.instance, layout.material, false, 0});
  }
  // Setting the variable to anything, even to an empty value, turns the trace on. It is read once,
  // at the start.
  state.trace = std::getenv("TARNWICK_TRACE") != nullptr;

  // The scene's ground is all there once the game is made.
  state.fall_line = fall_line(state.game);
  // transform_of gives position then rotation, while Pose takes the rotation first, hence the
  // swap. A missing entity or transform leaves the start pose empty.
  const auto start_of = [&state](std::optional<game::play::Entity> e) -> std::optional<physics::Pose> {
    if (!e) return std::nullopt;
    const auto pose = state.game.transform_of(*e);
    if (!pose) return std::nullopt;
    return physics::Pose{pose->second, pose->first};
  };
  state.truck_start = start_of(state.game.truck());
  // A separate walker comes first; otherwise the played entity stands in, unless it is a car. With
  // neither, walker_start stays empty.
  if (state.game.walker) {
    state.walker_start = start_of(state.game.walker->entity);
  } else if (state.game.played && !state.game.played->car) {
    state.walker_start = start_of(state.game.played->entity);
  }
  return state;
}

Expected<PlayState, std::vector<std::string>> play_start(render::Renderer& renderer,
                                                        std::span<const asset::GameplayFile> gameplay,
                                                        const asset::SceneCollision* collision,
                                                        const game::animation::SceneSkins& skins) {
  RendererPlay play(renderer);
  return play_start(play, gameplay, collision, skins);
}

// ---------------------------------------------------------------- the detector

game::play::Held place_detector(PlayState& state, const FrameReadout& r, const GroundHeight& ground, float dt) {
  game::play::Held held;
  // detector_pose is the middle of the line from grip to coil, and the offset is half of that
  // line, taken back to the grip. The REST_ANGLE turn levels the shaft: (0.455, 0.625) in y and z
  // becomes about (0, 0.773), so the grip lies 0.773 m along the pose's own +z.
  if (state.detector_place == DetectorPlace::left_lying) {
    const glm::quat q = state.detector_pose.rotation * about_x(REST_ANGLE);
    held.shown = true;
    held.rotation = q;
    held.position = state.detector_pose.position + q * glm::vec3(0.035f, 0.455f, 0.625f);
    return held;
  }
  if (state.detector_place != DetectorPlace::in_hand || !r.has_player || !r.on_foot) return held;

  // walker_last isn't updated while the detector is out of the hand, so the first step after that
  // can look like a huge speed; the cap of 5 m/s limits it. The floor under dt prevents a division
  // by zero.
  const float moved = glm::length(r.walker - state.walker_last) / std::max(dt, 0.001f);
  // Closes a share of the gap each frame, a tenth at 60 frames a second. The cap at 1 makes a long
  // frame land on the target instead of overshooting it.
  state.walker_speed += (std::fmin(moved, 5.0f) - state.walker_speed) * std::min(1.0f, 6.0f * dt);
  state.walker_last = r.walker;
  // The phase moves on at 1.2 a second even at a standstill, so the sweep never stops, and faster
  // when walking. The swing's width goes from 0.096 rad at rest to 0.24 rad at 1.5 m/s. play_cues
  // uses the same factor 1.9 to keep the sound in step, so change both together.
  state.sway_phase += (0.9f * state.walker_speed + 1.2f) * dt;
  const float swing =
      std::sin(1.9f * state.sway_phase) * 0.24f * std::clamp(state.walker_speed / 1.5f, 0.4f, 1.0f);

  const float yaw = r.walker_yaw;
  const glm::vec3 grip = r.walker + about_y(yaw) * glm::vec3(0.27f, 0.98f, -0.30f);
  glm::vec3 coil = grip + about_y(yaw + swing) * glm::vec3(-0.07f, 0.0f, -1.25f);
  // The ground is asked for from 0.9 m above the walker's own height. An answer more than 0.9 m
  // above or below the walker, as at a ledge, is ignored and the walker's height is used.
  coil.y = r.walker.y + 0.9f;
  float floor = r.walker.y;
  if (const std::optional<float> found = ground(coil); found && std::fabs(*found - r.walker.y) <= 0.9f) floor = *found;
  // Finds the pitch that holds the coil 0.07 m over the floor. On level ground that is (0.98 -
  // 0.07) / 1.546 = 0.589, whose arcsine is REST_ANGLE, so the tilt applied below comes to zero.
  // The clamp keeps asin in its domain and the shaft pointing down, between about 0.12 and 1.37
  // rad.
  const float target = std::asin(std::clamp((grip.y - (floor + 0.07f)) / SHAFT, 0.12f, 0.98f));
  state.detector_pitch += (target - state.detector_pitch) * std::min(1.0f, 10.0f * dt);

  held.shown = true;
  held.position = grip;
  held.rotation = about_y(yaw) * about_y(swing) * about_x(REST_ANGLE - state.detector_pitch);
  return held;
}

// ---------------------------------------------------------------- lamps

std::optional<render::Lamp> head_lamp(const FrameReadout& r, bool lamps_on) {
  // on_foot isn't asked, so the lamp also stays lit while the player walks.
  if (!r.has_player || !lamps_on) return std::nullopt;
  const glm::vec3 f = unit_or_zero(r.forward);
  render::Lamp lamp;
  lamp.position = wheel_centre(r) + 2.5f * f + glm::vec3(0.0f, 1.05f, 0.0f);
  // Drops 0.045 m for each metre ahead: from 1.05 m up on a level car, the beam's middle meets
  // flat ground about 23 m in front of the lamp.
  lamp.direction = unit_or_zero(f - glm::vec3(0.0f, 0.045f, 0.0f));
  lamp.half_angle = 0.6f;
  lamp.range = 150.0f;
  lamp.intensity = {560.0f, 532.0f, 470.4f};
  return lamp;
}

// Without a player the glows are those of a car that isn't braking. With the lamps on, braking
// raises red from 0.05 to 0.2; with them off, from 0 to 1.
LampGlows lamp_glows(const FrameReadout& r, bool lamps_on) {
  if (!r.has_player) return lamps_on ? LampGlows{0.05f, 0.05f} : LampGlows{0.0f, 0.4f};
  const bool braking = r.brake > 0.05f;
  if (lamps_on) return braking ? LampGlows{0.2f, 0.05f} : LampGlows{0.05f, 0.05f};
  return braking ? LampGlows{1.0f, 0.4f} : LampGlows{0.0f, 0.4f};
}

void light_lamps(PlayState& state, PlayRenderer& renderer, const FrameReadout& r) {
  // Set each frame, since an empty lamp is what puts the light out.
  renderer.set_lamp(head_lamp(r, state.lamps_on));
  const LampGlows glows = lamp_glows(r, state.lamps_on);
  render::motion::Motion& motion = renderer.motion();
  // A glow below zero draws the lamp red.
  for (std::uint32_t lamp : state.red_lamps) motion.set_glow(lamp, -glows.red);
  for (std::uint32_t lamp : state.plain_lamps) motion.set_glow(lamp, glows.plain);
}

// ---------------------------------------------------------------- spray

WheelSpray wheel_spray(const FrameReadout& r, std::size_t wheel, float wetness) {
  const sound::WheelContact& c = r.wheels[wheel];
  const float v = glm::length(r.velocity);
  // Squared, so dust dies away faster than the wetness grows: at wetness 0.5 a quarter of it is
  // left.
  const float dry = (1.0f - wetness) * (1.0f - wetness);
  const float s = std::fabs(c.slip);
  const glm::vec3 f = r.forward;
  WheelSpray out;
  // Sits 0.1 m over the contact point, turned by the car's heading alone, so the car's pitch and
  // roll don't tilt the spray.
  out.placement = glm::translate(glm::mat4(1.0f), glm::vec3(c.x, c.y + 0.1f, c.z)) *
                  glm::mat4_cast(about_y(std::atan2(-f.x, -f.z)));
  float vx = 0.5f;
  float vy = std::min(0.3f * s + 1.4f + 0.06f * v, 6.0f);
  float m = std::min(0.45f * s + 1.4f + 0.1f * v, 8.0f);
  float mud = 0, dust = 0, water = 0;
  // A wheel in the air, or one with a surface number beyond the table, throws nothing, but its
  // placement and velocities are still filled in.
  if (c.contact != 0 && c.surface < SURFACE_NAMES.size()) {
    switch (static_cast<Surface>(c.surface)) {
      case Surface::grass:
        dust = std::min(0.25f * s, 0.6f) * dry;
        break;
      case Surface::gravel:
      case Surface::litter:
      case Surface::dirt:
      case Surface::sand:
        // At 10 m/s with slip 2 and wetness 0.5, dust is min(0.7 + 0.9, 1.6) * 0.25 = 0.4 and mud
        // is min(0.5 + 0.8, 1.2) * 0.5 = 0.6. Loose ground thus passes from dust to mud as it gets
        // wet.
        dust = std::min(0.07f * v + 0.45f * s, 1.6f) * dry;
        mud = std::min(0.05f * v + 0.4f * s, 1.2f) * wetness;
        break;
      case Surface::mud:
      case Surface::bog:
        // Wetness plays no part here: mud and bog throw clods in dry weather too, and more of them
        // the larger the contact's value.
        mud = std::min((0.1f * v + 0.55f * s) * (0.5f + 7.0f * c.value), 1.6f);
        break;
      case Surface::ford:
        water = std::min(0.22f * v + 0.35f * s, 2.2f);
        // Water goes out sideways more than back: at 10 m/s vx is 4.1, vy 5.2 and the backward
        // part 1.6. A still wheel keeps the ordinary velocities, with no water to use them.
        if (water > 0.0f) {
          vx = std::min(0.28f * v + 1.3f, 6.0f);
          vy = std::min(0.32f * v + 2.0f, 7.5f);
          m = 0.12f * v + 0.4f;
        }
        break;
      default:
        break;
    }
  }
  // A wheel without load throws no mud or dust, and an overloaded one at most half as much again.
  // Water is left unscaled.
  const float l = std::clamp(c.load, 0.0f, 1.5f);
  out.mud = mud * l;
  out.dust = dust * l;
  out.water = water;
  // Wheels 1 and 3 are on the right.
  out.vx = wheel % 2 == 1 ? vx : -vx;
  out.vy = vy;
  // Slip plus the car's speed gives the direction the tyre's surface runs. Forward throws the
  // spray back; reversing at -3 with slip 1 gives -2 and throws it ahead.
  out.vz = c.slip + r.forward_speed >= 0.0f ? m : -m;
  return out;
}

void throw_spray(PlayState& state, PlayRenderer& renderer, const FrameReadout& r) {
  namespace particles = render::particles;
  // The emitters would go on at their last rates, so these are set to zero while nobody plays. The
  // effects stay placed for later.
  if (!r.has_player) {
    if (state.spray_placed)
      for (const particles::EffectHandle& handle : state.spray)
        for (std::string_view name : {"mud", "dust", "water"}) renderer.set_effect_parameter(handle, name, 0.0f);
    return;
  }
  if (!state.spray_placed && !state.spray_tried) {
    // Set before anything can fail, so a parse error or a full pool is logged once and not tried
    // again each frame.
    state.spray_tried = true;
    auto effect = particles::ParticleEffect::parse(WHEEL_SPRAY);
    if (!effect) {
      log::error(TARGET, "the spray off the wheels: {}", effect.error());
      return;
    }
    std::vector<particles::EffectHandle> placed;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto handle = renderer.add_effect(*effect, glm::mat4(1.0f));
      if (!handle) break;
      placed.push_back(*handle);
    }
    if (placed.size() < 4) {
      // Those placed would hold their room in the pool for nothing.
      for (const particles::EffectHandle& handle : placed) renderer.remove_effect(handle);
      log::warn(TARGET, "no room among the particles for the spray off the wheels");
      return;
    }
    std::copy(placed.begin(), placed.end(), state.spray.begin());
    state.spray_placed = true;
  }
  if (!state.spray_placed) return;
  const float wetness = renderer.ground_wetness();
  for (std::size_t k = 0; k < 4; ++k) {
    const WheelSpray spray = wheel_spray(r, k, wetness);
    const particles::EffectHandle handle = state.spray[k];
    renderer.set_effect_placement(handle, spray.placement);
    renderer.set_effect_parameter(handle, "mud", spray.mud);
    renderer.set_effect_parameter(handle, "dust", spray.dust);
    renderer.set_effect_parameter(handle, "water", spray.water);
    renderer.set_effect_parameter(handle, "vx", spray.vx);
    renderer.set_effect_parameter(handle, "vy", spray.vy);
    renderer.set_effect_parameter(handle, "vz", spray.vz);
  }
}

// ---------------------------------------------------------------- plants

PlantHits push_plants(PlayState& state, PlayRenderer& renderer, const FrameReadout& r) {
  PlantHits hits;
  // Written as a negation so that a speed that is not a number also returns here.
  if (!r.has_player || state.plants.empty() || !(glm::length(r.velocity) >= 0.4f)) return hits;
  const glm::vec3 c = wheel_centre(r);
  const glm::vec3 f = unit_or_zero(glm::vec3(r.forward.x, 0.0f, r.forward.z));
  glm::vec3 u = unit_or_zero(glm::vec3(r.velocity.x, 0.0f, r.velocity.z));
  // The push follows the movement, so a reversing car bends plants backwards. The car's heading
  // stands in when the velocity has no horizontal part.
  if (u == glm::vec3(0.0f)) u = f;
  render::motion::Motion& motion = renderer.motion();
  const std::array<std::int32_t, 2> centre = cell_of(c.x, c.z);
  // Only the nine cells around the car are searched, so PLANT_CELL must not be smaller than the
  // reach of the test below. For a plant of size 1 that is 3.5 m along and 1.55 m across, or 3.83
  // m to the corner.
  for (std::int32_t i = -1; i <= 1; ++i) {
    for (std::int32_t j = -1; j <= 1; ++j) {
      const auto listed = state.plant_cells.find({centre[0] + i, centre[1] + j});
      if (listed == state.plant_cells.end()) continue;
      for (std::uint32_t index : listed->second) {
        if (state.plant_hit[index] != 0) continue;
        const Plant& plant = state.plants[index];
        const glm::vec3 base(plant.x, plant.y, plant.z);
        const glm::vec3 d = base - c;
        // A box turned with the car: the first term is the distance across its heading, the last
        // the distance along it. Half the plant's size widens both.
        const bool inside = std::fabs(d.z * f.x - d.x * f.z) <= plant.size / 2.0f + 1.05f &&
                            std::fabs(d.y) <= 2.5f && std::fabs(d.x * f.x + d.z * f.z) <= plant.size / 2.0f + 3.0f;
        if (!inside) continue;
        // Marked before the bend, since bending multiplies onto the current transform and a second
        // hit would lay the plant over further.
        state.plant_hit[index] = 1;
        ++hits.count;
        hits.largest = std::max(hits.largest, plant.size);
        // Such a plant still counts towards the hits and so is heard, but nothing of it is moved.
        if (plant.instance >= UNBENT_PLANT) continue;
        // Laid over towards the push, each a little off it, about its base.
        const float turn = (static_cast<float>(plant.instance % 7) - 3.0f) * 0.12f;
        // turn lies between -0.36 and 0.36 rad and depends on the instance number alone: instance
        // 12 gives (5 - 3) * 0.12 = 0.24.
        const glm::vec3 lean = about_y(turn) * u;
        const glm::vec3 axis = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), lean);
        // The steps act on the plant in reverse order: base to the origin, height squashed to
        // 0.82, tipped 1.36 rad (about 78 degrees) towards lean, then back. Without the two moves
        // it would swing about the scene's origin.
        glm::mat4 bend = glm::translate(glm::mat4(1.0f), base);
        if (glm::dot(axis, axis) > 0.0f) bend = glm::rotate(bend, 1.36f, glm::normalize(axis));
        bend = glm::scale(bend, glm::vec3(1.0f, 0.82f, 1.0f));
        bend = glm::translate(bend, -base);
        // A plant is two instances in a row, and both must get the same bend to stay together. A
        // part without a transform is skipped.
        for (std::uint32_t part : {plant.instance, plant.instance + 1}) {
          // Queuing a transform makes the instance movable.
          if (const auto now = motion.transform(part)) motion.set_transform(part, from_mat4(bend * to_mat4(*now)));
        }
      }
    }
  }
  return hits;
}

// ---------------------------------------------------------------- sound and trace

void play_cues(PlayState& state, const PlayRenderer& renderer, const FrameReadout& r, PlantHits hits, float dt) {
  if (!state.sound) return;
  // One turn is half a period of the detector's sine, a single pass from side to side: the phase
  // wraps to 0 as the coil crosses the middle and is 0.5 at either end.
  const float turns = state.sway_phase * 1.9f / 3.14159265f;
  state.sound->sweep_phase = turns - std::floor(turns);
  const sound::PlayReadout game = cue_readout(r);
  state.sound->play_surface_cues(r.has_player ? &game : nullptr, hits.count, hits.largest, renderer.wind_speed(),
                                 renderer.rain_rate(), dt);
}

// Time is counted as 60 frames a second whatever the real dt, so 600 frames read as 10.0s. Lean is
// the left wheels' mean height minus the right wheels', so it is positive when the right side is
// lower.
std::string trace_line(std::uint32_t frames, const FrameReadout& r, std::string_view hud) {
  const glm::vec3 c = wheel_centre(r);
  const float lean = ((r.wheels[0].y + r.wheels[2].y) - (r.wheels[1].y + r.wheels[3].y)) / 2.0f;
  std::string wheels;
  for (const sound::WheelContact& w : r.wheels) {
    if (!wheels.empty()) wheels += ' ';
    if (w.contact == 0) {
      wheels += "air";
    } else {
      const std::string_view name = w.surface < SURFACE_NAMES.size() ? SURFACE_NAMES[w.surface] : "???";
      wheels += fmt::format("{}:{:.2f}", name.substr(0, 3), w.value);
    }
  }
  return fmt::format("trace {:5.1f}s at {:7.1f} {:6.1f} {:7.1f}  {}  lean {:5.2f}  [{}]",
                     static_cast<double>(frames) / 60.0, c.x, c.y, c.z, hud, lean, wheels);
}

// ---------------------------------------------------------------- the frame

std::vector<LogEntry> play_frame(PlayState& state, PlayRenderer& renderer, render::Camera& camera, float dt) {
  game::play::Game& game = state.game;
  catch_falls(state);
  // The camera is moved at the end of this function, so this is the eye of the frame before.
  game.viewer_point = camera.position;
  const FrameReadout before = read_game(game);
  // The detector and the wetness are set before the step so that game.frame finds this frame's
  // values; the walker's position behind them is therefore one step old.
  game.held = place_detector(state, before, [&game](glm::vec3 p) { return game.ground_height(p); }, dt);
  // fmax and fmin: a wetness that is not a number counts as dry.
  *game.drive_input = std::fmin(std::fmax(renderer.ground_wetness(), 0.0f), 1.0f);
  MotionInstances instances(renderer.motion());
  const std::optional<game::camera::FrameCamera> view = game.frame(dt, state.input, instances);
  // Each pose names its posed skin (the animated instance's skin index):
  // the skinning draws it from this frame on.
  for (const game::animation::PoseForDrawing& pose : std::exchange(game.draw_poses, {}))
    renderer.queue_pose(pose.skin, pose.matrices);

  const FrameReadout after = read_game(game);
  light_lamps(state, renderer, after);
  throw_spray(state, renderer, after);
  // Has to come before play_cues, which turns the hits into sound.
  const PlantHits hits = push_plants(state, renderer, after);
  play_cues(state, renderer, after, hits, dt);
  ++state.frames;
  if (state.frames % TRACE_EVERY == 0 && state.trace && after.has_player) {
    const std::string hud = game.readout ? game::drive::format_car_hud(*game.readout) : std::string();
    log::info(TARGET, "{}", trace_line(state.frames, after, hud));
  }

  // With no view from the game, the camera stays as the caller left it.
  if (view) {
    camera.position = view->eye;
    camera.yaw = view->heading;
    camera.pitch = view->pitch;
  }
  // Flushed before the queue is emptied, so entries it adds still go out with this frame. Moving
  // leaves hollow entries behind, hence the clear.
  game.flush_log();
  std::vector<LogEntry> messages(std::make_move_iterator(game.log_queue.begin()),
                                 std::make_move_iterator(game.log_queue.end()));
  game.log_queue.clear();
  return messages;
}

std::vector<LogEntry> play_frame(PlayState& state, render::Renderer& renderer, render::Camera& camera, float dt) {
  RendererPlay play(renderer);
  return play_frame(state, play, camera, dt);
}

std::vector<LogEntry> play_frame_with_mouse(PlayState& state, PlayRenderer& renderer, render::Camera& camera,
                                            float dt, float pixels) {
  game::input::InputState fresh;
  fresh.add_control(game::input::InputDevice::Mouse, "x", pixels);
  fresh.add_control(game::input::InputDevice::Mouse, "y", 0.0f);
  // The caller's input is set aside for one frame that sees nothing but the mouse, then swapped
  // back, so whatever that frame does to its input is dropped with fresh.
  std::swap(state.input, fresh);
  std::vector<LogEntry> messages = play_frame(state, renderer, camera, dt);
  std::swap(state.input, fresh);
  return messages;
}

std::vector<LogEntry> play_frame_with_mouse(PlayState& state, render::Renderer& renderer, render::Camera& camera,
                                            float dt, float pixels) {
  RendererPlay play(renderer);
  return play_frame_with_mouse(state, play, camera, dt, pixels);
}

// ---------------------------------------------------------------- placed items

void place_item(PlayState& state, const gold::ItemRecord& record) {
  game::play::Game& game = state.game;
  auto& items = state.placed_items;
  const auto placed = std::find_if(items.begin(), items.end(), [&](const PlacedItem& i) { return i.id == record.id; });
  // Removing an unknown id does nothing. The last item takes the removed one's place, so the order
  // of placed_items isn't kept; tell items apart by id, not by index.
  if (record.kind == gold::ITEM_REMOVE) {
    if (placed == items.end()) return;
    game.world.despawn(placed->entity);
    *placed = items.back();
    items.pop_back();
    return;
  }
  glm::vec3 p = record.position;
  if (record.snap == 1) {
    // Set down on the ground below, unless that lies far beneath.
    if (const std::optional<float> ground = game.ground_height(p); ground && *ground > p.y - 4.0f)
      p.y = *ground + 0.03f + record.size.y / 2.0f;
  }
  // A known id is moved and keeps its entity, and its fall watch starts afresh. The record's mass
  // is used only when the item is first spawned.
  if (placed != items.end()) {
    game.set_transform(placed->entity, p, record.rotation);
    placed->size = record.size;
    placed->watch.slow_since.reset();
  } else {
    const game::play::Entity thing = game.spawn_thing(p, record.rotation, record.size, record.mass);
    items.push_back(PlacedItem{record.id, thing, record.size, {}});
  }
}

std::vector<gold::ItemPose> item_positions(PlayState& state) {
  game::play::Game& game = state.game;
  std::vector<gold::ItemPose> out;
  // This also moves items. The surface is looked up from 60 m above, so that one which has sunk
  // still finds the ground over it. With the surface at 10, an item at 9.3 is below the 9.4 limit
  // and is put at 10.3.
  for (PlacedItem& item : state.placed_items) {
    const auto pose = game.transform_of(item.entity);
    if (!pose) continue;
    auto [p, rotation] = *pose;
    const std::optional<float> surface = game.surface_height({p.x, p.y + 60.0f, p.z});
    const bool finite = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    if (surface && finite && p.y < *surface - 0.6f) {
      // It fell through the ground: back on top.
      p.y = *surface + 0.3f;
      game.set_transform(item.entity, p, rotation);
    }
    catch_item_fall(state, item, p, rotation);
    out.push_back(gold::ItemPose{item.id, p, rotation});
  }
  return out;
}

// ---------------------------------------------------------------- display slots

void show_nugget(PlayState& state, PlayRenderer& renderer, const gold::DisplayRecord& record) {
  if (record.slot >= state.nugget_slots.size()) return;
  NuggetSlot& slot = state.nugget_slots[record.slot];
  render::motion::Motion& motion = renderer.motion();
  // Hiding keeps the mesh and its seed, so showing the same nugget again skips the rebuild.
  if (record.visible == 0) {
    motion.set_hidden(slot.instance, true);
    return;
  }
  if (!slot.built || slot.built_seed != record.seed) {
    const nugget::SlotMesh mesh = nugget::slot_mesh(record.seed);
    const std::uint64_t vertices = mesh.vertices.size();
    for (const nugget::SlotWrite& run : slot.runs) {
      // Added in 64 bits, since a large first plus count could wrap round in 32 and pass the test.
      // A run that reaches past the mesh is left out and the others are still written.
      if (std::uint64_t{run.first} + run.count > vertices) continue;
      std::vector<std::uint8_t> bytes(std::size_t{run.count} * sizeof(asset::PackedVertex));
      if (!bytes.empty()) std::memcpy(bytes.data(), &mesh.vertices[run.first], bytes.size());
      renderer.overwrite_page(run.page, run.offset, std::move(bytes));
    }
    // The slot's three materials lie in a row, in the order slot_materials gives them: gold, clay,
    // rock.
    for (std::uint32_t i = 0; i < 3; ++i) renderer.change_material(slot.first_material + i, mesh.materials[i]);
    slot.built = true;
    slot.built_seed = record.seed;
  }
  // Shown only after the vertices and materials are handed over, so the slot isn't revealed ahead
  // of its new nugget.
  motion.set_hidden(slot.instance, false);
  const glm::mat4 placed = glm::translate(glm::mat4(1.0f), record.position) * glm::mat4_cast(record.rotation) *
                           glm::scale(glm::mat4(1.0f), glm::vec3(record.scale));
  // Queuing a transform makes the instance movable.
  motion.set_transform(slot.instance, from_mat4(placed));
}

void show_nugget(PlayState& state, render::Renderer& renderer, const gold::DisplayRecord& record) {
  RendererPlay play(renderer);
  show_nugget(state, play, record);
}

}  // namespace tarnwick::viewer::gameplay::play
