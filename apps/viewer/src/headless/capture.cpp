/*
 * Runs a scene off screen for a fixed number of frames, saves the last one as a picture and prints
 * what was measured. Input and camera paths that can't work are refused first; then the renderer
 * is made, streaming settles, and each frame moves camera, sky and play before it renders and
 * waits for the GPU. That wait is what makes a frame's times its own. A failure on the way returns
 * before the report is printed, while collected GPU errors and damaged pages are judged only after
 * the picture is saved.
 */
#include "capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app_renderer.h"
#include "gpu_errors.h"
#include "play_setup.h"
#include "tarnwick/base/log.h"
#include "tarnwick/game/play.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/vg/materials.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::headless {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// The action the capture carries out itself rather than hand to the game.
constexpr std::string_view GET_OUT = "get_out";

// Streaming settles when, for this many frames in a row, no page was
// installed and no load is under way; it gives up after the most frames.
constexpr std::uint32_t CALM_FRAMES = 30;
constexpr std::uint32_t MOST_SETTLE_FRAMES = 20'000;

}  // namespace

// The length is passed along, so a zero byte inside the text doesn't cut it off, and the flush
// keeps the text from sitting in the buffer while the run goes on.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Expected<render::gpu::GpuContext, std::string> start_offscreen_gpu(const options::ViewerOptions& options) {
  auto instance = render::gpu::create_instance();
  if (!instance) return unexpected(instance.error());
  auto started = render::gpu::start(*instance, nullptr, options.limits, options.power);
  if (!started) return unexpected(started.error().text());
  // Cleared after the start, so the context reports no block compression even when the device
  // offers it.
  if (options.unpack_textures) started->compressed_textures = false;
  return std::move(*started);
}

// The format must match the one capture gives make_renderer, and read_capture counts on its 4
// bytes a pixel. Without CopySrc the picture could be drawn but not read back.
webgpu::Texture picture_target(const render::gpu::GpuContext& context, const char* label, std::uint32_t width,
                               std::uint32_t height) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = {width, height, 1};
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  desc.dimension = WGPUTextureDimension_2D;
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
}

// Neither polls nor collects, and doesn't ask whether the times belong to the newest frame;
// frame_section_times does both.
std::optional<SectionTimes> section_times(const render::Renderer& renderer) {
  const render::profiler::GpuProfiler& profiler = renderer.profiler();
  if (profiler.state() != render::profiler::GpuProfiler::TimingsValid) return std::nullopt;
  return profiler.timings();
}

// The result has two layers: an error is a failed wait and ends the run, while an empty optional
// only means that this frame adds nothing to the GPU totals.
Expected<std::optional<SectionTimes>, std::string> frame_section_times(const render::gpu::GpuContext& context,
                                                                       render::Renderer& renderer) {
  render::profiler::GpuProfiler& profiler = renderer.profiler();
  // The mapping's callback comes with a poll once the GPU is idle; a driver
  // that never sends it costs this frame its times, not the run.
  constexpr int MOST_WAITS = 100;
  for (int waits = 0; profiler.awaiting() && waits < MOST_WAITS; ++waits) {
    if (auto waited = wait_for_gpu(context); !waited) return unexpected(waited.error());
  }
  // Collecting comes after the polls, and timings_current then tells this frame's times from older
  // ones that the profiler may still hold.
  profiler.collect();
  if (!profiler.timings_current()) return std::optional<SectionTimes>{};
  return std::optional<SectionTimes>{profiler.timings()};
}

// With a daylight of 1000 the limit is 50, so a light of 20 is dark and one of 60 is not. Without
// daylight the light is compared with a twentieth of itself, which a light of 0 or more is never
// below, so such a sky doesn't count as dark.
bool is_dark(const render::sky::SkyLighting& sky) {
  const float light = sky.sun_illuminance, daylight = sky.daylight_illuminance;
  return light < 0.05f * (daylight > 0.0f ? daylight : light);
}

// Presses, holds and mouse steps are matched by equality with the frame number, so the caller must
// pass every number once, counting up from 0; a skipped number would lose its input. All input is
// set before play_frame runs, so it acts in the same frame.
void play_capture_frame(gameplay::play::PlayState& state, const options::ViewerOptions& options, std::uint32_t frame, bool dark,
                        render::Renderer& renderer, render::Camera& camera) {
  using game::input::InputDevice;
  state.lamps_on = dark;
  for (const options::Press& press : options.presses) {
    if (press.frame != frame) continue;
    if (press.action == GET_OUT) {
      state.game.get_out();
    } else {
      state.game.presses.push_back(press.action);
    }
  }
  // Only the two edges of a hold are written. A hold of 10-20 sets the key in frame 10 and clears
  // it in frame 20, so frame 19 is the last one played with it down. If the run ends before the
  // second edge, the key is not released.
  for (const options::Hold& hold : options.holds) {
    if (hold.from == frame) {
      state.input.set_control(InputDevice::Key, hold.key, 1.0f);
    } else if (hold.to == frame) {
      state.input.set_control(InputDevice::Key, hold.key, 0.0f);
    }
  }
  for (const options::MouseStep& step : options.mouse_moves) {
    if (step.frame != frame) continue;
    state.input.add_control(InputDevice::Mouse, "x", step.pixels);
    state.input.add_control(InputDevice::Mouse, "y", 0.0f);
  }
  for (const options::MouseStep& step : options.mouse_downs) {
    if (step.frame != frame) continue;
    state.input.add_control(InputDevice::Mouse, "x", 0.0f);
    state.input.add_control(InputDevice::Mouse, "y", step.pixels);
  }
  scene::log_play_messages(gameplay::play::play_frame(state, renderer, camera, FRAME_STEP));
}

// With a daylight of 1000 and a light of 5, the floor of 12 wins and daylight becomes 9 x 12 =
// 108. With a light of 200 the bound would be 1800, so fmin leaves the 1000 as it is: daylight is
// only ever lowered.
render::sky::SkyLighting night_adjusted(render::sky::SkyLighting sky, bool night_eyes) {
  const float light = sky.sun_illuminance, daylight = sky.daylight_illuminance;
  if (night_eyes && daylight > 0.0f) {
    sky.daylight_illuminance = std::fmin(daylight, 9.0f * std::fmax(light, 0.012f * daylight));
  }
  return sky;
}

// Yaw 0 moves along +x and a quarter turn along -z. The step is a distance per frame, not per
// second, so the way covered depends on the frame count alone.
void step_camera(render::Camera& camera, float step) {
  camera.position.x += step * std::cos(camera.yaw);
  camera.position.z -= step * std::sin(camera.yaw);
}

// Works out in one go where step_camera ends after all frames, which holds because the yaw doesn't
// change without play. From x 0 and z 10 at yaw 0, a step of 0.5 over 600 frames ends at x 300, z
// 10. Only the end is tested, not the points between.
common::RunResult check_camera_path(const options::ViewerOptions& options, const render::Camera& start) {
  // In doubles: the step is taken once a frame, and its sum must not
  // overflow on the way to the answer.
  const double travelled = static_cast<double>(options.move_step) * options.frames;
  const double x = start.position.x + travelled * std::cos(static_cast<double>(start.yaw));
  const double z = start.position.z - travelled * std::sin(static_cast<double>(start.yaw));
  const double reach = options::FARTHEST;
  // Written as what is accepted, so a position that is not a number fails the comparison and is
  // refused too.
  if (std::fabs(x) <= reach && std::fabs(z) <= reach) return {};
  return unexpected(fmt::format(
      "--move {} takes the camera to x {:.0f}, z {:.0f} by frame {}, past the {:.0f} m a scene reaches along x and z",
      options.move_step, x, z, options.frames, reach));
}

namespace {

// "a, b and c" of the names in their first order, each once.
std::string names_once(const std::vector<std::string_view>& names) {
  std::vector<std::string_view> once;
  for (std::string_view name : names) {
    // A linear search keeps the first order, which a sorted set would lose; an action bound to
    // several controls is then named once in the message.
    if (std::find(once.begin(), once.end(), name) == once.end()) once.push_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < once.size(); ++i) {
    out += i == 0 ? "" : i + 1 == once.size() ? " or " : ", ";
    out += once[i];
  }
  return out;
}

}  // namespace

// Bindings of null mean that nothing plays, so the first input option found is the error, looked
// for in the order press, hold, mouse, mouse-down. With bindings, presses and holds are checked by
// name, while mouse steps pass unchecked.
common::RunResult check_play_input(const options::ViewerOptions& options, const game::input::Bindings* bindings) {
  using game::input::InputDevice;
  if (bindings == nullptr) {
    const std::string first =
        !options.presses.empty()
            ? fmt::format("--press {}@{}", excerpt(options.presses[0].action), options.presses[0].frame)
        : !options.holds.empty()
            ? fmt::format("--hold {}@{}-{}", excerpt(options.holds[0].key), options.holds[0].from, options.holds[0].to)
        : !options.mouse_moves.empty()
            ? fmt::format("--mouse {}@{}", options.mouse_moves[0].pixels, options.mouse_moves[0].frame)
        : !options.mouse_downs.empty()
            ? fmt::format("--mouse-down {}@{}", options.mouse_downs[0].pixels, options.mouse_downs[0].frame)
            : std::string();
    if (first.empty()) return {};
    return unexpected(fmt::format("{} does nothing without play: the capture plays with --play, --game or --world and "
                                  "a scene whose gameplay starts",
                                  first));
  }
  // Actions count whatever device they are bound to, since a press goes to the game by its action
  // name. A hold works the key itself, so only controls of the Key device are taken. Both lists
  // are views into the bindings, which must outlive them.
  std::vector<std::string_view> actions, keys;
  for (const game::input::Binding& line : bindings->lines) {
    actions.push_back(line.action);
    if (line.device == InputDevice::Key) keys.push_back(line.control);
  }
  // Added last and by hand, because play_capture_frame handles it without a binding; the message
  // then lists it after the scene's own actions.
  actions.push_back(GET_OUT);
  for (const options::Press& press : options.presses) {
    if (std::find(actions.begin(), actions.end(), press.action) != actions.end()) continue;
    return unexpected(fmt::format("--press expects an action of the scene's bindings ({}), not {}@{}",
                                  names_once(actions), excerpt(press.action), press.frame));
  }
  for (const options::Hold& hold : options.holds) {
    if (std::find(keys.begin(), keys.end(), hold.key) != keys.end()) continue;
    if (keys.empty()) {
      return unexpected(fmt::format("--hold expects a key that the scene's bindings use, and they use none, not {}@{}-{}",
                                    excerpt(hold.key), hold.from, hold.to));
    }
    return unexpected(fmt::format("--hold expects a key that the scene's bindings use ({}), not {}@{}-{}",
                                  names_once(keys), excerpt(hold.key), hold.from, hold.to));
  }
  return {};
}

// Turns the streaming's list of damaged loads into the run's error. The picture must already be
// saved when this is called, since the message says so.
common::RunResult damaged_scene(const fs::path& scene, const render::streaming::Streaming& streaming, const fs::path& picture) {
  const auto& damaged = streaming.damaged_loads;
  if (damaged.empty()) return {};
  std::string parts;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    parts += i == 0 ? "" : i + 1 == damaged.size() ? " and " : ", ";
    parts += render::streaming::load_name(damaged[i].key);
  }
  return unexpected(fmt::format("{} is damaged: {} can't be read, so {} was saved without {}", path_excerpt(scene), parts,
                                path_excerpt(picture), damaged.size() == 1 ? "it" : "them"));
}

// Needs options.capture to be set, as the path is read without a check. The scene is rendered with
// the same fixed step each frame, so how fast the machine is changes the measured times but not
// the time that passes in the scene.
common::RunResult capture(const options::ViewerOptions& options, const scene::OpenedScene& opened) {
  const fs::path& path = *options.capture;
  const std::uint32_t width = options.width, height = options.height;

  // Input that can reach nothing is refused before the GPU starts. Bindings
  // that can't be read are left to the game's start, which says why.
  const std::optional<scene::PlayInputs> inputs = scene::play_inputs(options, opened);
  const std::optional<game::input::Bindings> bindings =
      inputs ? game::play::Game::bindings_of(inputs->gameplay) : std::nullopt;
  // There are three cases. With no play inputs any input option is refused; with readable bindings
  // the options are checked against them; with play inputs whose bindings can't be read the check
  // is left out here, since passing null would wrongly say that nothing plays.
  if (!inputs || bindings) {
    if (auto reached = check_play_input(options, bindings ? &*bindings : nullptr); !reached) return reached;
  }
  if (!inputs) {
    if (auto inside = check_camera_path(options, start_camera(options, opened.index())); !inside) return inside;
  }

  auto started = start_offscreen_gpu(options);
  if (!started) return unexpected(started.error());
  render::gpu::GpuContext& context = *started;
  // This waits for the GPU to start because the limits come from the device.
  if (auto fits = scene::check_render_size("capture", options, context.limits); !fits) return fits;
  // Errors are gathered here from before the renderer is made and are read only once the picture
  // is saved, so they don't stop the frames.
  const ErrorSink sink;
  collect_gpu_errors(context, sink);

  const Clock::time_point making = Clock::now();
  scene::AppRenderer app = scene::make_renderer(opened, context, WGPUTextureFormat_RGBA8Unorm, options);
  log::info(common::NATIVE_TARGET, "renderer created in {:.2f}s", seconds_since(making));
  std::optional<gameplay::Bobbing> bobbing = scene::start_bobbing(options, app.renderer);
  std::optional<gameplay::play::PlayState> playing =
      inputs ? scene::start_play(options, *inputs, opened, app.renderer) : std::nullopt;
  // A game that did not start leaves the input nothing to reach.
  if (inputs && !playing) {
    if (auto reached = check_play_input(options, nullptr); !reached) return reached;
    if (auto inside = check_camera_path(options, start_camera(options, opened.index())); !inside) return inside;
  }

  const webgpu::Texture target = picture_target(context, "capture", width, height);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));

  const Clock::time_point start = Clock::now();
  // The first frame is timed from here, so its time takes in the settling below. That can't spoil
  // the worst frame, because the first frames are not measured.
  Clock::time_point mark = start;
  FrameFigures figures;
  figures.frames = options.frames;
  render::Camera camera = start_camera(options, opened.index());
  // The frame loop advances this copy; the options stay as they were given.
  std::optional<options::TimeOfDay> clock = options.clock;

  if (app.loader) {
    // Render from the start camera until every page it needs has arrived.
    const Clock::time_point settling = Clock::now();
    std::uint32_t frames = 0, calm = 0;
    // Taken once for the starting hour: while streaming settles, the clock, the play and the
    // camera all stand still, so the counted frames begin from the same state however long the
    // loading took.
    const render::sky::SkyLighting sky =
        clock ? render::sky::SkyLighting::at(clock->sky, {clock->day, clock->hour}, {clock->latitude, clock->turn})
              : options.sky;
    render::RenderStats stats = app.renderer.stats();
    // A single page installed or load under way sets calm back to 0, so 29 quiet frames followed
    // by a busy one start the count again. Even a scene that needs nothing renders 30 frames here.
    // Reaching the upper bound is no error: the run goes on with the pages it has.
    while (frames < MOST_SETTLE_FRAMES && calm < CALM_FRAMES) {
      // The count from before this frame, compared below with the one after it to see whether the
      // frame installed anything.
      const std::uint32_t installed = stats.streaming.pages_installed;
      scene::pump_page_requests(*app.loader, app.renderer);
      app.renderer.render_frame(context, camera, sky, view, width, height, FRAME_STEP);
      if (auto waited = wait_for_gpu(context); !waited) return waited;
      stats = app.renderer.stats();
      ++frames;
      const bool still = stats.streaming.pages_installed == installed && stats.streaming.textures_in_flight == 0 &&
                         app.loader->in_flight == 0;
      calm = still ? calm + 1 : 0;
    }
    write_stdout(fmt::format("streaming settled after {} frames, {:.2f}s: {} of {} pages\n", frames,
                             seconds_since(settling), stats.streaming.pages_installed, stats.streaming.pages));
  }

  for (std::uint32_t i = 0; i < options.frames; ++i) {
    if (options.strike_at == i) app.renderer.lightning().forced = true;
    // The step comes before the render, so the last picture is taken after options.frames steps,
    // the sum that check_camera_path works out. Play gets the camera later in the frame and so has
    // the last word on it.
    step_camera(camera, options.move_step);
    if (app.loader) scene::pump_page_requests(*app.loader, app.renderer);
    const render::sky::SkyLighting unadjusted = clock ? clock->advance(FRAME_STEP) : options.sky;
    const render::sky::SkyLighting sky = night_adjusted(unadjusted, options.night_eyes);
    if (bobbing) bobbing->update(app.renderer, FRAME_STEP);
    // Darkness is judged on the unadjusted sky. With a daylight of 1000 and a light of 20 that is
    // dark, but night eyes lower the daylight to 180, whose twentieth is 9, and the lamps would
    // stay off.
    if (playing) play_capture_frame(*playing, options, i, is_dark(unadjusted), app.renderer, camera);
    app.renderer.render_frame(context, camera, sky, view, width, height, FRAME_STEP);
    // Without this wait the time below would cover only the recording of the commands and not the
    // GPU's work.
    if (auto waited = wait_for_gpu(context); !waited) return waited;
    const float seconds = static_cast<float>(seconds_since(mark));
    // Each frame's figures are its own: its timings are taken as soon as
    // they land.
    auto times = frame_section_times(context, app.renderer);
    if (!times) return unexpected(times.error());
    // Frames 0 to 10 are left out, so a run of 12 frames measures just one.
    if (i >= FIRST_MEASURED_FRAME) {
      figures.worst_seconds = std::fmax(figures.worst_seconds, seconds);
      if (*times) figures.totals.add(**times);
    }
    // Set after the timings are read, so the polling for them isn't charged to the next frame,
    // though it does count in the total.
    mark = Clock::now();
  }

  if (playing)
    log::info(common::NATIVE_TARGET, "the camera ended at {:.2f}, {:.2f}, {:.2f}", camera.position.x, camera.position.y,
              camera.position.z);
  // Taken before the picture is read back and written, which keeps the saving out of the average.
  figures.total_seconds = seconds_since(start);
  if (auto saved = save_picture(context, target, width, height, path); !saved) return saved;
  figures.latest = section_times(app.renderer);
  std::optional<StreamedFigures> streamed;
  if (app.loader) {
    const render::scene::MaterialTextures& textures = app.renderer.gpu_scene().textures;
    // Blocks is asked first, so the unpacked flag only matters for textures that are not held as
    // blocks.
    streamed = StreamedFigures{app.renderer.scene_memory(),
                               render::scene::mode_text(textures.blocks     ? render::scene::TextureMode::Blocks
                                                        : textures.unpacked ? render::scene::TextureMode::Unpacked
                                                                            : render::scene::TextureMode::Plain)};
  }
  std::string out = capture_report(app.renderer.stats(), streamed, figures);
  out += render::memory::table_text(app.renderer.memory_table(), render::memory::peak_resident_bytes());
  // GPU errors come first; a damaged scene is no success either.
  common::RunResult outcome;
  // The damage is looked at only when no GPU error came, as it would otherwise hide that error.
  // capture_outcome then runs only for an outcome that is still good, and adds the line about the
  // saved picture.
  if (app.loader && sink.texts().empty()) outcome = damaged_scene(options.scene, app.renderer.streaming(), path);
  if (outcome) outcome = capture_outcome(path, sink.texts(), out);
  // Printed whatever the outcome, so a run that fails this late still shows its figures.
  write_stdout(out);
  return outcome;
}

}  // namespace tarnwick::viewer::headless
