// Play set-up and a few frames over any gameplay texts: the input is split
// into named texts at lines "@@ NAME". Set-up either fails with at least one
// message or gives a Game whose frames run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/game/play.h"
#include "tarnwick/instances/testing/fake_instances.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<asset::GameplayFile> texts;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    if (line.starts_with("@@ ")) {
      texts.push_back({std::string(line.substr(3)), std::string()});
    } else if (!texts.empty()) {
      texts.back().text.append(line).push_back('\n');
    }
    at = end + 1;
  }
  instances::testing::FakeInstances scene(std::vector<instances::Matrix>(8, instances::testing::IDENTITY));
  asset::SceneCollision ground;
  ground.height_field = asset::HeightField{std::vector<float>(9, 0.0f), -50.0f, -50.0f, 50.0f, 50.0f, 3, 3};
  auto game = game::play::Game::create(scene, texts, &ground);
  if (!game) {
    if (game.error().empty()) std::abort();
    return 0;
  }
  game::input::InputState input_state;
  input_state.set_control(game::input::InputDevice::Key, "KeyW", 1.0f);
  for (int i = 0; i < 3; ++i) game->frame(1.0 / 60.0, input_state, scene);
  game->flush_log();
  if (game->log_queue.size() > game::play::LOG_QUEUE_LIMIT) std::abort();
  return 0;
}
