#include "play.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tarnwick/render/rain/mod.h"

namespace tarnwick::viewer::play {

std::optional<instances::Matrix> MotionInstances::transform(std::uint32_t instance) const {
  return motion_.transform(instance);
}

void MotionInstances::set_transform(std::uint32_t instance, const instances::Matrix& matrix, bool) {
  motion_.set_transform(instance, matrix);
}

Expected<PlayState, std::vector<std::string>> play_start(render::Renderer& renderer,
                                                        std::span<const asset::GameplayFile> gameplay,
                                                        const asset::SceneCollision* collision,
                                                        const game::animation::SceneSkins& skins) {
  render::motion::Motion& motion = renderer.gpu_scene().motion;
  MotionInstances instances(motion);
  auto made = game::play::Game::create(instances, gameplay, collision);
  if (!made) return unexpected(std::move(made).error());
  PlayState state(std::move(*made));
  if (auto started = game::animation::start(state.game, gameplay, skins); !started)
    return unexpected(std::move(started).error());
  // Queuing an instance's own transform makes it movable and leaves it
  // where it is.
  for (const game::play::PlacedActor& actor : state.game.placed)
    for (const game::play::Piece& piece : actor.pieces)
      if (const auto m = motion.transform(piece.instance)) motion.set_transform(piece.instance, *m);
  return state;
}

std::vector<LogEntry> play_frame(PlayState& state, render::Renderer& renderer, render::Camera& camera, float dt) {
  game::play::Game& game = state.game;
  game.viewer_point = camera.position;
  // fmax and fmin: a wetness that is not a number counts as dry.
  *game.drive_input = std::fmin(std::fmax(renderer.rain_state().wetness, 0.0f), 1.0f);
  MotionInstances instances(renderer.gpu_scene().motion);
  const std::optional<game::camera::FrameCamera> view = game.frame(dt, state.input, instances);
  state.skin_poses = std::exchange(game.draw_poses, {});
  if (view) {
    camera.position = view->eye;
    camera.yaw = view->heading;
    camera.pitch = view->pitch;
  }
  game.flush_log();
  std::vector<LogEntry> messages(std::make_move_iterator(game.log_queue.begin()),
                                 std::make_move_iterator(game.log_queue.end()));
  game.log_queue.clear();
  return messages;
}

std::vector<LogEntry> play_frame_with_mouse(PlayState& state, render::Renderer& renderer, render::Camera& camera,
                                            float dt, float pixels) {
  game::input::InputState fresh;
  fresh.add_control(game::input::InputDevice::Mouse, "x", pixels);
  fresh.add_control(game::input::InputDevice::Mouse, "y", 0.0f);
  std::swap(state.input, fresh);
  std::vector<LogEntry> messages = play_frame(state, renderer, camera, dt);
  std::swap(state.input, fresh);
  return messages;
}

}  // namespace tarnwick::viewer::play
