#pragma once
// The program's command line: every option read into one ViewerOptions
// record, or the one-line message of the first argument that is wrong.

#include <webgpu/webgpu.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "tarnwick/asset/collision.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/pond.h"
#include "tarnwick/render/particles/effect.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/sky/mod.h"

namespace tarnwick::viewer::options {

// The renderer's settings with the command line's quality rows; the
// defaults are the "high" row.
struct RenderSettings : render::RenderSettings {
  // Writes a quality row ("low", "medium" or "high"); false for another name.
  bool apply_quality(std::string_view name);

  friend bool operator==(const RenderSettings&, const RenderSettings&) = default;
};

// The debug views by number: 0 "lit" to 15 "wind".
inline constexpr std::array<std::string_view, 16> DEBUG_VIEW_NAMES = {
    "lit",     "clusters",    "triangles", "raster", "instances", "albedo",    "normals",        "gi",
    "reflections", "voxels", "ocean",     "wetness", "motion",   "particles", "particle-light", "wind"};
// What debug_view_from_name gives for a name that is no view.
inline constexpr std::uint32_t UNKNOWN_DEBUG_VIEW = 16;
// The view's number, compared exactly; UNKNOWN_DEBUG_VIEW for another text.
std::uint32_t debug_view_from_name(std::string_view name);

// The camera that --camera asks for.
struct Camera {
  std::array<float, 3> position{};
  float yaw = 0.0f;    // radians
  float pitch = 0.0f;  // radians
  float fov = 0.95993108f;  // vertical, radians (55 degrees)
  float near = 0.05f;
  friend bool operator==(const Camera&, const Camera&) = default;
};

struct UiRun {
  std::string script;
  float at = 0.0f;  // seconds since start
  friend bool operator==(const UiRun&, const UiRun&) = default;
};

struct Tap {
  std::string what;
  float from = 0.0f, to = 0.0f;  // seconds
  friend bool operator==(const Tap&, const Tap&) = default;
};

struct Press {
  std::string action;
  std::uint32_t frame = 0;
  friend bool operator==(const Press&, const Press&) = default;
};

struct Hold {
  std::string key;
  std::uint32_t from = 0, to = 0;  // frame numbers
  friend bool operator==(const Hold&, const Hold&) = default;
};

struct MouseStep {
  float pixels = 0.0f;
  std::uint32_t frame = 0;
  friend bool operator==(const MouseStep&, const MouseStep&) = default;
};

// Scene instances near (x, z) float up and down.
struct Bob {
  float x = 0.0f, z = 0.0f, radius = 0.0f;
  float height = 0.0f;
  float amplitude = 1.0f;
  friend bool operator==(const Bob&, const Bob&) = default;
};

struct PlacedEffect {
  render::particles::ParticleEffect effect;
  std::array<float, 3> position{};
  friend bool operator==(const PlacedEffect&, const PlacedEffect&) = default;
};

struct InstancesNear {
  std::array<float, 3> centre{};
  float radius = 0.0f;
  friend bool operator==(const InstancesNear&, const InstancesNear&) = default;
};

inline constexpr std::uint64_t MEBIBYTE = 1'048'576;

// How far from the origin, along any axis, a scene reaches (what its
// collision holds; a float still steps by 6 cm there). A camera, an effect
// or a bobbing centre past it stands in empty space, and a camera step past
// it leaves the scene in one frame: nothing of the scene is drawn.
inline constexpr float FARTHEST = asset::collision::MAX_COORDINATE;

// The fixed sun used while no day clock runs.
render::sky::SkyLighting default_sky();

struct ViewerOptions {
  std::optional<WGPULimits> limits;
  std::filesystem::path scene = "assets/temple.tarnwick";
  bool scene_given = false;
  std::filesystem::path out = "screenshots/flyover";
  std::vector<render::ocean::pond::Pond> ponds;
  std::vector<PlacedEffect> effects;
  std::filesystem::path scripts = "scenes";
  std::vector<UiRun> ui_runs;
  std::vector<Tap> taps;
  std::vector<Press> presses;
  std::vector<Hold> holds;
  std::vector<MouseStep> mouse_moves;
  std::vector<MouseStep> mouse_downs;
  std::optional<std::filesystem::path> capture;
  std::optional<std::filesystem::path> flyover;
  std::optional<std::filesystem::path> game;
  std::optional<std::filesystem::path> ui;
  std::optional<std::filesystem::path> world;
  std::optional<std::filesystem::path> trial;
  std::optional<Camera> camera;
  std::optional<std::uint32_t> strike_at;
  std::optional<render::ocean::OceanPreset> ocean;
  std::optional<float> sea_level;
  std::optional<Bob> bob;
  std::optional<TimeOfDay> clock;
  RenderSettings render;
  std::uint64_t geometry_budget = 128 * MEBIBYTE;
  std::uint64_t texture_budget = 64 * MEBIBYTE;
  std::uint32_t width = 1600, height = 900;
  render::sky::SkyLighting sky = default_sky();
  std::optional<InstancesNear> instances_near;
  WGPUPowerPreference power = WGPUPowerPreference_HighPerformance;
  std::uint32_t frames = 60;
  float move_step = 0.0f;  // metres a frame
  render::clouds::WeatherPreset weather;
  float weathered = 0.0f;  // seconds
  bool stream = false;
  bool unpack_textures = false;
  bool stability = false;
  bool play = false;
  bool fly = false;
  bool night_eyes = false;
  // --help or --version: the parse stopped there, and nothing runs.
  bool help = false;
  bool version = false;

  // Every default; the weather is the built-in "fair".
  ViewerOptions();
};

inline constexpr std::string_view PROGRAM_NAME = "tarnwick";
// The map download: a command of its own when it is the first argument.
inline constexpr std::string_view FETCH_MAPS = "--fetch-maps";

// Reads the arguments in order; the first wrong one ends the parse with its
// message. No combination of options is refused here. --help and --version
// end the parse where they stand.
Expected<ViewerOptions, std::string> parse_options(std::span<const std::string> args);

// The text of --help: every option of the parse's own table, grouped, each
// with its value's form and what it does.
std::string usage_text();
// Every name the parse takes, in the order of the table.
std::vector<std::string_view> option_names();
// The capture's own inputs (--press, --hold, --mouse, --mouse-down and a
// --move other than 0), named in a line that says a run other than the
// capture leaves them out; none when none was given.
std::optional<std::string> unused_capture_inputs(const ViewerOptions& options);
// "tarnwick" and the project's version, on one line.
std::string version_text();

// "--ocean: VALUE is neither coastal, clear, ocean, murky nor a file: ERROR".
std::string not_a_preset(std::string_view option, std::string_view value,
                         std::span<const std::string_view> names, std::string_view error);
// The value, ": " and the parse error.
std::string file_error(std::string_view value, std::string_view error);
// The argument after `i` (which is advanced), or "NAME needs a value".
Expected<std::string, std::string> next_value(std::span<const std::string> args, std::size_t& i,
                                              std::string_view name);
}  // namespace tarnwick::viewer::options
