#pragma once
// The viewer's state of play for one shown scene (PlayState) and the play
// screen's frame around the game's own: the viewer point and the ground's
// wetness handed in, the game's frame, its skinned poses taken, its camera
// taken over by the app's, and the game's log handed back.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "sound.h"
#include "tarnwick/asset/collision.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/game/animation.h"
#include "tarnwick/game/input.h"
#include "tarnwick/game/play.h"
#include "tarnwick/instances/instances.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/renderer.h"

namespace tarnwick::viewer::play {

inline constexpr std::string_view TARGET = "tarnwick_viewer::play";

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

// Where the metal detector is: slung (not drawn), in the walker's hand, or
// left lying at `detector_pose`.
enum class DetectorPlace : std::uint8_t { slung = 0, in_hand = 1, left_lying = 2 };

struct DetectorPose {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

struct PlayState {
  explicit PlayState(game::play::Game played) : game(std::move(played)) {}

  game::play::Game game;
  sound::SoundSlot sound;  // empty until the app starts the sound for this state
  // Lamp instances of the actors: behind (they glow red) and in front.
  std::vector<std::uint32_t> red_lamps;
  std::vector<std::uint32_t> plain_lamps;
  DetectorPlace detector_place = DetectorPlace::in_hand;
  DetectorPose detector_pose;
  game::input::InputState input;
  bool darkness = false;                  // written by the app before each frame
  std::vector<std::string_view> cues;     // queued sound cues, by name
  // The poses the game evaluated in the last frame, each for one skinned
  // instance: what the renderer's skinning takes once it draws skinned
  // vertices (it does not yet).
  std::vector<game::animation::PoseForDrawing> skin_poses;
};

// Builds the play state of a scene: the Game from its gameplay texts, the
// renderer's instances and its collision (or none), the animations started
// over its skins and clips, and every instance an actor moves made movable.
// Every reason play can't start, when it can't.
Expected<PlayState, std::vector<std::string>> play_start(render::Renderer& renderer,
                                                        std::span<const asset::GameplayFile> gameplay,
                                                        const asset::SceneCollision* collision,
                                                        const game::animation::SceneSkins& skins);

// One play frame of `dt` seconds: the game's frame with the app's camera as
// the viewer point and the renderer's ground wetness (clamped to 0..1) as
// the drive input; the game's camera, when it gives one, becomes the app's.
// Gives the game's log lines of the frame.
std::vector<LogEntry> play_frame(PlayState& state, render::Renderer& renderer, render::Camera& camera, float dt);

// The same frame with a fresh input holding only `pixels` of mouse motion
// along x, for the title screen's slow turn; the real input is left as it
// was.
std::vector<LogEntry> play_frame_with_mouse(PlayState& state, render::Renderer& renderer, render::Camera& camera,
                                            float dt, float pixels);

}  // namespace tarnwick::viewer::play
