/*
 * Renders a camera path offscreen at a fixed step of path time, measures each frame, and turns the
 * measurements into files and a printed report. The path text, the output folder and the render
 * size are checked before the renderer is made. In the loop a frame is rendered and waited for,
 * and then its section times, counters and pixels are read. The loop fills the frame and sample
 * lists, which become text after the last frame. A failed step returns its error at once, while
 * GPU errors gather in a sink and decide the result at the end.
 */
#include "flyover.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app_renderer.h"
#include "camera_path.h"
#include "files.h"
#include "gpu_errors.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"

namespace tarnwick::viewer::headless {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A picture for every second of path time.
constexpr std::uint64_t FRAMES_PER_PICTURE = 60;

}  // namespace

common::RunResult flyover(const options::ViewerOptions& options, const scene::OpenedScene& opened) {
  if (!options.flyover) fatal("flyover mode requires a path");
  const fs::path& path_file = *options.flyover;
  auto text = common::files::read_text(path_file, common::files::LIST_LIMIT);
  if (!text) return unexpected(fmt::format("{}: {}", path_excerpt(path_file), text.error()));
  auto path = paths::camera_path::CameraPath::parse(*text);
  if (!path) return unexpected(path.error());
  std::error_code made;
  fs::create_directories(options.out, made);
  if (made) return unexpected(fmt::format("{}: {}", path_excerpt(options.out), made.message()));

  auto started = start_offscreen_gpu(options);
  if (!started) return unexpected(started.error());
  const render::gpu::GpuContext& context = *started;
  if (auto fits = scene::check_render_size("flyover", options, context.limits); !fits) return fits;
  const ErrorSink sink;
  // Set before the renderer and the target are made, so that errors raised while they are created
  // reach the sink too.
  collect_gpu_errors(context, sink);
  log::info(common::NATIVE_TARGET, "flying on {}", render::gpu::adapter_name(context.info));

  scene::AppRenderer app = scene::make_renderer(opened, context, WGPUTextureFormat_RGBA8Unorm, options);
  render::Renderer& renderer = app.renderer;
  const std::uint32_t width = options.width, height = options.height;
  const webgpu::Texture target = picture_target(context, "flyover", width, height);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));

  const std::uint64_t last = flyover_last_frame(path->duration());
  // A copy, since options is const. It advances by path time and not by wall time, so a slow frame
  // does not change the light of the frames after it.
  std::optional<options::TimeOfDay> clock = options.clock;
  std::vector<FlyoverFrame> frames;
  std::vector<StabilitySample> samples;
  std::optional<LuminanceGrid> previous;
  std::uint32_t main_dropped = 0, cascade_dropped = 0;

  // The bound is inclusive: a path of length 0 still renders frame 0. The counter has 64 bits
  // because last can be the largest u32, which a 32-bit counter could never pass.
  for (std::uint64_t o = 0; o <= last; ++o) {
    const float t = static_cast<float>(o) * FLYOVER_STEP;
    const Clock::time_point start = Clock::now();
    const render::sky::SkyLighting sky = clock ? clock->advance(FLYOVER_STEP) : options.sky;
    renderer.render_frame(context, path->sample(t), sky, view, width, height, FLYOVER_STEP);
    if (auto waited = wait_for_gpu(context); !waited) return waited;
    const float ms = std::chrono::duration<float>(Clock::now() - start).count() * 1000.0f;

    // Read-backs and pictures come after the frame's time was taken. The
    // row's GPU times are this frame's own, whose work lay inside its ms.
    auto times = frame_section_times(context, renderer);
    if (!times) return unexpected(times.error());
    const render::RenderStats stats = renderer.stats();
    main_dropped = std::max(main_dropped, stats.main_dropped);
    cascade_dropped = std::max(cascade_dropped, stats.cascade_dropped);
    frames.push_back(FlyoverFrame{t, ms, stats.main_triangles, times->value_or(SectionTimes{})});

    if (options.stability) {
      auto pixels = read_capture(context, target, width, height);
      if (!pixels) return unexpected(pixels.error());
      const LuminanceGrid grid = luminance_grid(*pixels, width, height);
      // The first frame has nothing to be compared with, so there is one sample fewer than frames.
      if (previous) samples.push_back(compare_grids(*previous, grid, t));
      previous = grid;
    }
    // Frames 0, 60 and 120 give 000.png, 001.png and 002.png.
    if (o % FRAMES_PER_PICTURE == 0) {
      const fs::path picture = options.out / fmt::format("{:03}.png", o / FRAMES_PER_PICTURE);
      if (auto saved = save_picture(context, target, width, height, picture); !saved) return saved;
    }
  }

  const fs::path table = options.out / "frames.csv";
  // Written only after the loop: a run that fails midway leaves the pictures saved so far, but no
  // new table.
  if (auto written = common::files::write_text(table, frames_csv(frames)); !written) {
    return unexpected(fmt::format("{}: {}", path_excerpt(table), written.error()));
  }
  std::string out = flyover_summary(frames);
  if (options.stability) out += stability_report(samples);
  out += overflow_warning(main_dropped, cascade_dropped);
  // GPU errors never stop the frames: the whole report comes first.
  const std::vector<std::string> errors = sink.texts();
  if (errors.empty()) out += "no GPU errors\n";
  write_stdout(out);
  if (!errors.empty()) return unexpected(gpu_errors_message(errors));
  return {};
}

}  // namespace tarnwick::viewer::headless
