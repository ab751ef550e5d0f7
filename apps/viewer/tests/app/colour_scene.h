#pragma once
// Test helpers: scenes of glowing coloured squares on the ground, seen from
// straight above, and the X window under an SDL window.

#include <array>

#include "tarnwick/asset/testing/writer.h"
#include "window.h"

// Last: Xlib's macros.
#include <SDL_syswm.h>

namespace tarnwick::viewer::testing_support {

// A glowing square of this colour, `metres` on each side, centred at (x, z)
// on the ground.
inline void add_square(asset::SceneFile& scene, std::array<float, 3> colour, float x, float z, float metres) {
  namespace writer = asset::testing;
  const std::uint32_t mesh = writer::add_mesh(scene, writer::quad_mesh());
  const std::uint32_t material = writer::add_material(scene);
  scene.index.materials[material].base_color = {colour[0], colour[1], colour[2], 1.0f};
  scene.index.materials[material].emissive = colour;
  const float scale = metres / (64.0f / 1024.0f);
  std::array<float, 16> m = writer::translation(x - metres / 2, 0.0f, z - metres / 2);
  m[0] = scale;
  m[10] = scale;
  writer::add_instance(scene, mesh, material, m);
}

// One colour over the whole ground, seen from straight above, with a
// gameplay that places nothing (so the scene is played).
inline asset::SceneFile one_colour(std::array<float, 3> colour) {
  asset::SceneFile scene;
  add_square(scene, colour, 0.0f, 0.0f, 40.0f);
  scene.index.starting_view = asset::StartingView{{0.0f, 12.0f, 0.0f}, 0.0f, -1.5f};
  scene.index.gameplay_files = {{"scene.game", "# nothing placed\n"}};
  return scene;
}

inline ::Window x_window_of(const devices::Window& window, Display** display) {
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window.sdl(), &wm) != SDL_TRUE) return 0;
  *display = wm.info.x11.display;
  return wm.info.x11.window;
}

}  // namespace tarnwick::viewer::testing_support
