#pragma once
// The viewer's state of play for one shown scene (PlayState) and the play
// screen's frame around the game's own: the detector the walker carries,
// the ground's wetness handed in, the game's frame, its skinned poses and
// camera taken, the truck's head lamp and lamp glows, spray off the wheels,
// plants pushed over, the sound cues, a trace line now and then, and the
// game's log handed back. Also the items the gold places in the world and
// the nugget display slots, and the player, the truck and those items put
// back on the map when they fall off it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "gold.h"
#include "nugget.h"
#include "sound.h"
#include "tarnwick/asset/collision.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/game/animation.h"
#include "tarnwick/game/input.h"
#include "tarnwick/game/play.h"
#include "tarnwick/instances/instances.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/renderer.h"

namespace tarnwick::viewer::gameplay::play {

inline constexpr std::string_view TARGET = "tarnwick_viewer::play";
// The plants file among a scene's gameplay files.
inline constexpr std::string_view PLANTS_NAME = "kestrow.plants";
// Plants are found through square cells this wide (metres).
inline constexpr float PLANT_CELL = 8.0f;
// A plant with an instance number this high or higher counts as hit but
// has nothing to bend.
inline constexpr std::uint32_t UNBENT_PLANT = 4294967294u;
inline constexpr std::uint32_t TRACE_EVERY = 30;

// The spray off one wheel, in the particle effect language.
extern const std::string_view WHEEL_SPRAY;

using game::play::LogEntry;

// The renderer's table of moving instances as the game sees them.
class MotionInstances final : public instances::SceneInstances {
 public:
  explicit MotionInstances(render::motion::Motion& motion) : motion_(motion) {}
  std::optional<instances::Matrix> transform(std::uint32_t instance) const override;
  // Play never asks for the flag; the table queues the transform either way.
  void set_transform(std::uint32_t instance, const instances::Matrix& matrix, bool flag) override;

 private:
  render::motion::Motion& motion_;
};

// What the play screen writes into the renderer and reads of it; the
// renderer's own, or a recording one in the tests.
class PlayRenderer {
 public:
  virtual ~PlayRenderer() = default;
  virtual render::motion::Motion& motion() = 0;
  // The particle effects: none when the pool has no room; a dead handle
  // or an unknown parameter changes nothing.
  virtual std::optional<render::particles::EffectHandle> add_effect(const render::particles::ParticleEffect& effect,
                                                                    const glm::mat4& placement) = 0;
  virtual void remove_effect(render::particles::EffectHandle handle) = 0;
  virtual void set_effect_parameter(render::particles::EffectHandle handle, std::string_view name, float value) = 0;
  virtual void set_effect_placement(render::particles::EffectHandle handle, const glm::mat4& placement) = 0;
  virtual void set_lamp(const std::optional<render::Lamp>& lamp) = 0;
  // A pose for the skinning's next frame: the posed skin it moves and one
  // matrix per bone; false, queuing nothing, for an unknown skin or a
  // wrong bone count.
  virtual bool queue_pose(std::uint32_t skin, std::span<const glm::mat4> matrices) = 0;
  // Queued for the renderer's next frame.
  virtual void overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes) = 0;
  virtual void change_material(std::uint32_t index, const asset::Material& material) = 0;
  virtual float ground_wetness() const = 0;  // 0 dry .. 1 wet
  virtual float rain_rate() const = 0;       // mm/h
  virtual float wind_speed() const = 0;      // m/s
};

class RendererPlay final : public PlayRenderer {
 public:
  explicit RendererPlay(render::Renderer& renderer) : renderer_(renderer) {}
  render::motion::Motion& motion() override;
  std::optional<render::particles::EffectHandle> add_effect(const render::particles::ParticleEffect& effect,
                                                            const glm::mat4& placement) override;
  void remove_effect(render::particles::EffectHandle handle) override;
  void set_effect_parameter(render::particles::EffectHandle handle, std::string_view name, float value) override;
  void set_effect_placement(render::particles::EffectHandle handle, const glm::mat4& placement) override;
  void set_lamp(const std::optional<render::Lamp>& lamp) override;
  bool queue_pose(std::uint32_t skin, std::span<const glm::mat4> matrices) override;
  void overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes) override;
  void change_material(std::uint32_t index, const asset::Material& material) override;
  float ground_wetness() const override;
  float rain_rate() const override;
  float wind_speed() const override;

 private:
  render::Renderer& renderer_;
};

// Where the metal detector is: slung (not drawn), in the walker's hand, or
// left lying at `detector_pose`.
enum class DetectorPlace : std::uint32_t { slung = 0, in_hand = 1, left_lying = 2 };

struct DetectorPose {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// A plant the truck can push over: its base, its size and its instance
// (its second part is the instance after it).
struct Plant {
  float x = 0, y = 0, z = 0;
  float size = 0;
  std::uint32_t instance = 0;
  friend bool operator==(const Plant&, const Plant&) = default;
};

struct CellHash {
  std::size_t operator()(const std::array<std::int32_t, 2>& cell) const;
};
using PlantCells = std::unordered_map<std::array<std::int32_t, 2>, std::vector<std::uint32_t>, CellHash>;

// A scene's plants and the cells that list them.
struct Plants {
  std::vector<Plant> plants;
  PlantCells cells;
};

// The plants of the file named "kestrow.plants" (none without it): one per
// line of exactly five numbers x y z size instance once the comment is cut
// and the words that are not numbers are skipped.
Plants read_plants(std::span<const asset::GameplayFile> files);

// A display slot as play start makes it from the slot table.
struct NuggetSlot {
  std::vector<nugget::SlotWrite> runs;
  std::uint32_t instance = 0;
  std::uint32_t first_material = 0;
  bool built = false;
  std::uint32_t built_seed = 0;
};

// How far below a map's lowest ground a thing has fallen off the map. The
// line lies under every piece of the map's ground, so no pit or valley,
// however deep, reaches it: nothing that stands, lies or drives on the map
// gets there. Tens of metres leave room for a body pushed into what holds
// it and for turned shapes whose bounds reach lower than they do, and are
// fallen in some two and a half seconds.
inline constexpr float FALL_MARGIN = 30.0f;
// An item lies at rest once it has moved slower than REST_SPEED (m/s)
// through REST_STEPS steps: a falling one never does, as gravity alone
// speeds it up by 0.16 m/s a step.
inline constexpr float REST_SPEED = 0.3f;
inline constexpr std::uint64_t REST_STEPS = 15;

// Where a thing last lay or stood at rest on something, and the step from
// which it has been slow (items).
struct FallWatch {
  std::optional<physics::Pose> rest;
  std::optional<std::uint64_t> slow_since;
};

// An item the gold placed in the world, as a loose thing of the game.
struct PlacedItem {
  std::uint32_t id = 0;
  game::play::Entity entity;
  glm::vec3 size{0.0f};  // its box's full extents
  FallWatch watch;
};

struct PlayState {
  explicit PlayState(game::play::Game played) : game(std::move(played)) {}

  game::play::Game game;
  sound::SoundSlot sound;  // empty until the app starts the sound for this state
  // Lamp instances of the actors: behind (they glow red) and in front.
  std::vector<std::uint32_t> red_lamps;
  std::vector<std::uint32_t> plain_lamps;
  std::vector<Plant> plants;
  std::vector<std::uint8_t> plant_hit;  // 1 once pushed over
  PlantCells plant_cells;
  std::vector<NuggetSlot> nugget_slots;
  std::vector<PlacedItem> placed_items;
  bool spray_placed = false;
  std::array<render::particles::EffectHandle, 4> spray{};  // one per wheel, in wheel order
  bool spray_tried = false;  // placing the spray was tried once, whatever came of it
  DetectorPlace detector_place = DetectorPlace::in_hand;
  DetectorPose detector_pose;
  game::input::InputState input;
  // The carried detector's sway.
  glm::vec3 walker_last{0.0f};
  float walker_speed = 0.0f;    // m/s, smoothed
  float detector_pitch = 0.0f;  // rad
  float sway_phase = 0.0f;      // rad
  std::uint32_t frames = 0;
  bool lamps_on = false;  // written by the app before each frame: the scene is dark
  bool trace = false;     // TARNWICK_TRACE was set when play started
  // Below this a thing has fallen off the map; none on a map with no ground.
  std::optional<float> fall_line;
  // Where the player on foot and the truck last stood at rest, and where
  // the scene put them at its start.
  FallWatch walker_watch;
  FallWatch truck_watch;
  std::optional<physics::Pose> walker_start;
  std::optional<physics::Pose> truck_start;
  std::uint32_t set_down = 0;  // things set down beside the player so far
};

// What the play frame reads of the game's readout between frames.
struct FrameReadout {
  bool has_player = false;
  bool on_foot = false;
  glm::vec3 walker{0.0f};
  float walker_yaw = 0.0f;  // the walker faces (-sin, 0, -cos)
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  glm::vec3 velocity{0.0f};
  float forward_speed = 0.0f;
  float brake = 0.0f;  // 0..1
  float rpm = 0.0f;
  float load = 0.0f;  // 0..1
  bool limiter = false;
  float bump = 0.0f;  // m/s
  std::array<sound::WheelContact, 4> wheels{};  // 0 and 1 in front, 0 and 2 on the left
};

FrameReadout read_game(const game::play::Game& game);
// What the sound's cues read of it.
sound::PlayReadout cue_readout(const FrameReadout& readout);

// Builds the play state of a scene: the Game from its gameplay texts, the
// renderer's instances and its collision (or none), the animations started
// over its skins and clips, every instance an actor moves made movable,
// the plants, the nugget display slots hidden, and the trace flag. Every
// reason play can't start, when it can't.
Expected<PlayState, std::vector<std::string>> play_start(PlayRenderer& renderer,
                                                        std::span<const asset::GameplayFile> gameplay,
                                                        const asset::SceneCollision* collision,
                                                        const game::animation::SceneSkins& skins);
Expected<PlayState, std::vector<std::string>> play_start(render::Renderer& renderer,
                                                        std::span<const asset::GameplayFile> gameplay,
                                                        const asset::SceneCollision* collision,
                                                        const game::animation::SceneSkins& skins);

// One play frame of `dt` seconds (see the file's head); the game's camera,
// when it gives one, becomes the app's. Gives the game's log lines of the
// frame.
std::vector<LogEntry> play_frame(PlayState& state, PlayRenderer& renderer, render::Camera& camera, float dt);
std::vector<LogEntry> play_frame(PlayState& state, render::Renderer& renderer, render::Camera& camera, float dt);

// The same frame with a fresh input holding only `pixels` of mouse motion
// along x, for the title screen's slow turn; the real input is left as it
// was.
std::vector<LogEntry> play_frame_with_mouse(PlayState& state, PlayRenderer& renderer, render::Camera& camera,
                                            float dt, float pixels);
std::vector<LogEntry> play_frame_with_mouse(PlayState& state, render::Renderer& renderer, render::Camera& camera,
                                            float dt, float pixels);

// --- The steps of the frame, each over the readout it is given -------------

using GroundHeight = std::function<std::optional<float>(glm::vec3)>;

// Where the detector is drawn this frame (not shown when it isn't); moves
// the carried detector's sway on.
game::play::Held place_detector(PlayState& state, const FrameReadout& readout, const GroundHeight& ground, float dt);

// The head lamp's spot (none when it is off) and the lamp glows.
std::optional<render::Lamp> head_lamp(const FrameReadout& readout, bool lamps_on);
// The glow of the red lamps (drawn red) and of the others.
struct LampGlows {
  float red = 0;
  float plain = 0;
  friend bool operator==(const LampGlows&, const LampGlows&) = default;
};
LampGlows lamp_glows(const FrameReadout& readout, bool lamps_on);
void light_lamps(PlayState& state, PlayRenderer& renderer, const FrameReadout& readout);

// The spray off one wheel: its parameters and its placement.
struct WheelSpray {
  float mud = 0, dust = 0, water = 0;
  float vx = 0, vy = 0, vz = 0;
  glm::mat4 placement{1.0f};
  friend bool operator==(const WheelSpray&, const WheelSpray&) = default;
};
WheelSpray wheel_spray(const FrameReadout& readout, std::size_t wheel, float wetness);
// Places the four effects once, then drives them.
void throw_spray(PlayState& state, PlayRenderer& renderer, const FrameReadout& readout);

// Plants the truck drives through are pushed over; gives how many were hit
// this frame and the largest size among them.
struct PlantHits {
  std::uint32_t count = 0;
  float largest = 0;
  friend bool operator==(const PlantHits&, const PlantHits&) = default;
};
PlantHits push_plants(PlayState& state, PlayRenderer& renderer, const FrameReadout& readout);

// The sound's part of the frame.
void play_cues(PlayState& state, const PlayRenderer& renderer, const FrameReadout& readout, PlantHits hits,
               float dt);

// The trace line of a frame count, the readout and its car text.
std::string trace_line(std::uint32_t frames, const FrameReadout& readout, std::string_view hud);

// --- Falls off the map ----------------------------------------------------------

// FALL_MARGIN below the lowest ground of the game's physics world; none
// when it has no ground.
std::optional<float> fall_line(const game::play::Game& game);
// The actor the player walks as, while they walk: the truck's driver on
// foot, or a played actor that is no truck.
std::optional<game::play::Entity> walking_actor(const game::play::Game& game);
// Whether the walker stands on ground, with ground right under its middle
// (not on a rim it would slide off); whether the truck stands on all four
// wheels.
bool stands_at_rest(const game::play::Game& game, game::play::Entity walker, glm::vec3 at);
bool truck_at_rest(const game::play::Game& game, game::play::Entity truck);
// Takes note of an item slow enough to lie at rest, at this pose.
void watch_item(FallWatch& watch, const game::play::Game& game, game::play::Entity item, const physics::Pose& now);
// Puts the truck and the player on foot back on the ground when they fell
// below the fall line, where they last stood at rest (or, never having
// stood, the truck where the scene started it and the player beside the
// truck), one log line each time; else notes where they stand at rest.
// The play frame does it first.
void catch_falls(PlayState& state);
// Puts the placed item at `p` back when it fell below the fall line (where
// it last lay at rest, or, never having lain, on the ground beside the
// player), one log line each time; else notes whether it lies at rest.
// item_positions does it for every item.
void catch_item_fall(PlayState& state, PlacedItem& item, glm::vec3& p, glm::quat& rotation);

// --- Placed items and display slots -------------------------------------------

// Places, moves or takes away an item's thing in the game's world.
void place_item(PlayState& state, const gold::ItemRecord& record);
// Where each placed item is, lifting one that fell through the ground and
// putting back one that fell off the map: where it last lay at rest, or,
// never having lain, on the ground beside the player.
std::vector<gold::ItemPose> item_positions(PlayState& state);
// Shows (with the seed's nugget written into it when it held another),
// moves or hides a display slot.
void show_nugget(PlayState& state, PlayRenderer& renderer, const gold::DisplayRecord& record);
void show_nugget(PlayState& state, render::Renderer& renderer, const gold::DisplayRecord& record);

}  // namespace tarnwick::viewer::gameplay::play
