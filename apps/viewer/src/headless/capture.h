#pragma once
// The headless capture run: the scene rendered off screen for a fixed
// number of frames from one camera, the last frame saved as a PNG picture,
// and the renderer's statistics and GPU timings printed. Also the read-back
// of a render target and its saving as a PNG, which the flyover shares.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "play.h"
#include "program.h"
#include "scene_open.h"
#include "tarnwick/game/input.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::viewer::headless {

using SectionTimes = std::array<float, render::profiler::GPU_SECTIONS.size()>;

// Every frame of the capture, and of a trial's window, steps the scene by
// 1/60 s whatever time it took.
inline constexpr float FRAME_STEP = 0.016666668f;

// The capture run (the branch of start::run for --capture).
common::RunResult capture(const options::ViewerOptions& options, const scene::OpenedScene& opened);

// The capture's end when the streamed scene had damaged pages or texture
// levels: an error that names the scene and them, and says the picture was
// saved without them.
common::RunResult damaged_scene(const std::filesystem::path& scene, const render::streaming::Streaming& streaming,
                        const std::filesystem::path& picture);

// The camera the capture starts from: --camera when given, else the scene's
// starting view, else (0, 2, 10) looking along yaw 0; the field of view and
// near distance are the defaults unless --camera gave them.
render::Camera start_camera(const options::ViewerOptions& options, const asset::SceneIndex& index);

// The camera's move before each frame: `step` metres along (cos yaw, 0,
// -sin yaw); its height stays.
void step_camera(render::Camera& camera, float step);

// Refuses a --move that takes the camera from `start` past the scene's
// reach (options::FARTHEST along x or z) by the last frame, whose picture
// would then show nothing of the scene. Only for a capture without play,
// whose view takes the camera over.
common::RunResult check_camera_path(const options::ViewerOptions& options, const render::Camera& start);

// Refuses play input that could only do nothing: a --press of an action
// that the game's bindings don't name ("get_out" the capture carries out
// itself), a --hold of a key that they don't bind, and any --press, --hold,
// --mouse or --mouse-down with no play (`bindings` none). The message
// names the option, the value and what would be taken. The capture checks
// before the GPU starts, with the bindings read from the gameplay files.
common::RunResult check_play_input(const options::ViewerOptions& options, const game::input::Bindings* bindings);

// With --night-eyes the eye adapts to the dark: a daylight illuminance D
// above 0 is held to at most 9 x max(L, 0.012 D), L the light's
// illuminance (a not-a-number operand gives way to the other). Everything
// else, and every sky without the option, is unchanged.
render::sky::SkyLighting night_adjusted(render::sky::SkyLighting sky, bool night_eyes);

// Whether the sky is dark enough for lamps: its light below a twentieth of
// its daylight (of its light when it has no daylight).
bool is_dark(const render::sky::SkyLighting& sky);

// The play part of capture frame `frame`: the lamps on in the dark, the frame's
// presses ("get_out" gets out of the truck, any other action joins the
// frame's pressed actions), key holds starting or ending, mouse steps, then
// one play frame whose messages go to the log.
void play_capture_frame(gameplay::play::PlayState& state, const options::ViewerOptions& options, std::uint32_t frame, bool dark,
                        render::Renderer& renderer, render::Camera& camera);

// Writes the text to standard output at once.
void write_stdout(const std::string& text);

// The GPU of a run without a window: no surface, the options' limits and
// power preference, and with --unpack-textures no block-compressed textures.
Expected<render::gpu::GpuContext, std::string> start_offscreen_gpu(const options::ViewerOptions& options);

// The off-screen picture a run renders into: RGBA8, one level, usable as a
// render attachment and as a copy source.
webgpu::Texture picture_target(const render::gpu::GpuContext& context, const char* label, std::uint32_t width,
                               std::uint32_t height);

// The GPU times of the frame the profiler read back last, when it has any.
std::optional<SectionTimes> section_times(const render::Renderer& renderer);

// The GPU times of the frame just rendered, called once wait_for_gpu has
// returned: its timings' read-back lands in a poll after the GPU's work and
// is taken now, not by the next frame (whose figures they would otherwise
// be counted with). None without timestamps, or when that frame's
// read-back failed. A failing wait is the run's error.
Expected<std::optional<SectionTimes>, std::string> frame_section_times(const render::gpu::GpuContext& context,
                                                                       render::Renderer& renderer);

// Waits until the GPU has done all work submitted so far, without a time
// limit in practice; the GPU's failure is returned.
common::RunResult wait_for_gpu(const render::gpu::GpuContext& context);

// Bytes per row of the read-back buffer: width * 4 rounded up to a multiple
// of 256.
std::uint32_t capture_row_pitch(std::uint32_t width);

// Copies the target (RGBA8, copy source) through a mapped buffer and gives
// its pixels, rows of exactly width * 4 bytes. A mapping that fails ends
// the run: "mapping the capture buffer failed".
Expected<std::vector<std::uint8_t>, std::string> read_capture(const render::gpu::GpuContext& context,
                                                             const webgpu::Texture& target, std::uint32_t width,
                                                             std::uint32_t height);

// Writes rows of RGBA8 pixels as an 8-bit RGBA PNG, creating the missing
// folders and replacing an older file.
common::RunResult write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& rgba);

// read_capture, then write_png.
common::RunResult save_picture(const render::gpu::GpuContext& context, const webgpu::Texture& target, std::uint32_t width,
                       std::uint32_t height, const std::filesystem::path& path);

// "{} | total {:.2}": the sections of at least 0.005 ms as "name 0.00",
// joined by ", ", then the sum of all of them.
std::string gpu_ms_line(const SectionTimes& times);

// The GPU times over the measured frames: per section the sum and the
// largest, and how many frames had times.
struct GpuTimeTotals {
  SectionTimes sums{};
  SectionTimes maxima{};
  std::uint32_t count = 0;

  // A not-a-number time is passed over by the maximum.
  void add(const SectionTimes& times);
};

// The first frames warm up caches and pipelines: they count towards the
// average, not towards the worst frame or the GPU figures.
constexpr std::uint32_t FIRST_MEASURED_FRAME = 11;

// What the frames measured.
struct FrameFigures {
  std::uint32_t frames = 0;
  double total_seconds = 0.0;  // since the target was made, settling included
  float worst_seconds = 0.0f;  // the slowest measured frame
  // The last frame's section times, when the renderer has them.
  std::optional<SectionTimes> latest;
  GpuTimeTotals totals;
};

// What a streamed scene adds to the report.
struct StreamedFigures {
  render::SceneMemory memory;
  std::string_view texture_mode;  // "BC7 + BC5", "RGBA8 + RG8" or "RGBA8 + RG8 unpacked from BC"
};

// The report's lines after the picture was saved, up to the GPU timings;
// the line about GPU errors comes after them.
std::string capture_report(const render::RenderStats& stats, const std::optional<StreamedFigures>& streamed,
                           const FrameFigures& figures);

// "saved {} with no GPU errors\n" when no error came, else the run's error
// "{} GPU errors, first:\n{}".
common::RunResult capture_outcome(const std::filesystem::path& path, const std::vector<std::string>& errors,
                          std::string& out);

}  // namespace tarnwick::viewer::headless
