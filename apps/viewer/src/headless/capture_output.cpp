/*
 * Brings a rendered target back from the GPU, writes it as a PNG and puts the run's figures into
 * words. save_picture joins the first two: read_capture copies the texture into a padded staging
 * buffer, maps it and strips the padding, and write_png encodes the tight rows in memory before it
 * replaces the file. The report works only on figures already gathered, so its order and wording
 * can change without touching the run. start_camera and wait_for_gpu serve the frame loop.
 */
#include "capture.h"

#include <fmt/format.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "gpu_errors.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/replace_file.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::headless {

namespace fs = std::filesystem;

namespace {

// The run waits for the GPU in full; a wait has no practical limit.
constexpr auto GPU_WAIT = std::chrono::hours(24 * 365);

}  // namespace

// Passes on only the message of a failed wait, which the callers return as the run's own error.
common::RunResult wait_for_gpu(const render::gpu::GpuContext& context) {
  auto waited = webgpu::wait_for_queue(context.gpu(), GPU_WAIT);
  if (!waited) return unexpected(waited.error().message);
  return {};
}

// The defaults go in first because a scene's starting view sets only position, yaw and pitch. A
// given camera replaces all five values, so nothing of the starting view is mixed into it.
render::Camera start_camera(const options::ViewerOptions& options, const asset::SceneIndex& index) {
  render::Camera camera;
  const options::Camera defaults;
  camera.fov_y = defaults.fov;
  camera.near = defaults.near;
  if (options.camera) {
    const options::Camera& given = *options.camera;
    camera.position = glm::vec3(given.position[0], given.position[1], given.position[2]);
    camera.yaw = given.yaw;
    camera.pitch = given.pitch;
    camera.fov_y = given.fov;
    camera.near = given.near;
  } else if (index.starting_view) {
    const asset::StartingView& view = *index.starting_view;
    camera.position = glm::vec3(view.position[0], view.position[1], view.position[2]);
    camera.yaw = view.yaw;
    camera.pitch = view.pitch;
  } else {
    camera.position = glm::vec3(0.0f, 2.0f, 10.0f);
  }
  return camera;
}

// WebGPU wants the rows of a texture-to-buffer copy to start at multiples of 256 bytes. A width of
// 100 needs 400 bytes and gets 512; a width of 64 needs exactly 256 and gets no padding.
std::uint32_t capture_row_pitch(std::uint32_t width) { return (width * 4 + 255) / 256 * 256; }

// The target must have been made with CopySrc and be at least width by height. For 100 x 50 pixels
// the staging buffer takes 512 x 50 = 25600 bytes and the result 400 x 50 = 20000.
Expected<std::vector<std::uint8_t>, std::string> read_capture(const render::gpu::GpuContext& context,
                                                             const webgpu::Texture& target, std::uint32_t width,
                                                             std::uint32_t height) {
  const std::uint32_t row = width * 4;
  const std::uint32_t pitch = capture_row_pitch(width);
  // Widened before the multiplication, so a tall picture doesn't wrap around in 32 bits.
  const std::uint64_t size = std::uint64_t{pitch} * height;

  WGPUBufferDescriptor buffer_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  buffer_desc.label = webgpu::view("capture staging");
  buffer_desc.size = size;
  // WebGPU lets MapRead be combined with CopyDst only, which is why the picture goes through a
  // buffer of its own.
  buffer_desc.usage = WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead;
  buffer_desc.mappedAtCreation = false;
  const webgpu::Buffer staging = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &buffer_desc));

  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  source.texture = target.get();
  source.mipLevel = 0;
  source.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  destination.buffer = staging.get();
  destination.layout.offset = 0;
  destination.layout.bytesPerRow = pitch;
  destination.layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  const WGPUCommandBuffer raw = commands.get();
  // The copy is submitted before the mapping is asked for, so the mapping completes only after the
  // copy has filled the buffer.
  wgpuQueueSubmit(context.queue.get(), 1, &raw);

  // The callback only records the outcome: a failed mapping ends the run
  // once the wait is over, outside the GPU library's call.
  enum class Mapping { Waiting, Mapped, Failed };
  Mapping mapping = Mapping::Waiting;
  WGPUBufferMapCallbackInfo info = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  info.mode = WGPUCallbackMode_AllowProcessEvents;
  info.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* outcome, void*) {
    *static_cast<Mapping*>(outcome) = status == WGPUMapAsyncStatus_Success ? Mapping::Mapped : Mapping::Failed;
  };
  // The callback writes through this pointer to a local variable, so the wait below has to come
  // before the function returns.
  info.userdata1 = &mapping;
  const WGPUFuture future = wgpuBufferMapAsync(staging.get(), WGPUMapMode_Read, 0, static_cast<std::size_t>(size), info);
  auto waited = webgpu::wait(context.instance, future, GPU_WAIT);
  // A failed mapping is looked at before the wait's own error, so it ends the run with its own
  // message even if the wait failed too. The check after the wait's error catches a wait that
  // succeeded although the callback never reported.
  if (mapping == Mapping::Failed) fatal("mapping the capture buffer failed");
  if (!waited) return unexpected(waited.error().message);
  if (mapping != Mapping::Mapped) fatal("mapping the capture buffer failed");

  const auto* mapped =
      static_cast<const std::uint8_t*>(wgpuBufferGetConstMappedRange(staging.get(), 0, static_cast<std::size_t>(size)));
  if (mapped == nullptr) {
    wgpuBufferUnmap(staging.get());
    fatal("mapping the capture buffer failed");
  }
  // The mapped memory is gone after the unmap, so the pixels are copied out first, row by row,
  // leaving the padding behind.
  std::vector<std::uint8_t> pixels(std::size_t{row} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + std::size_t{y} * row, mapped + std::size_t{y} * pitch, row);
  }
  wgpuBufferUnmap(staging.get());
  return pixels;
}

common::RunResult write_png(const fs::path& path, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& rgba) {
  // The encoder is told only the width and height and reads as many bytes as they imply, so a
  // shorter buffer would be read past its end.
  if (rgba.size() != std::size_t{width} * height * 4) {
    return unexpected(fmt::format("{}: {} bytes are no picture of {}x{} pixels", path_excerpt(path), rgba.size(), width,
                                  height));
  }
  // A bare file name has no parent, and there is then no folder to make.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(fmt::format("{}: {}", path_excerpt(path.parent_path()), ec.message()));
  }
  png_image image;
  // libpng needs the fields that are not set below to be zero, its opaque pointer above all.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // The stream is made whole in memory first (a first call sizes it), then
  // replaces the file at once: a full disk or a failed write leaves the
  // older picture, or none, never a cut-off or empty one.
  png_alloc_size_t size = 0;
  // The stride of 0 tells libpng that the rows lie one after another without padding, as
  // read_capture gives them.
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) {
    return unexpected(fmt::format("{}: {}", path_excerpt(path), image.message));
  }
  std::vector<std::byte> encoded(size);
  if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return unexpected(fmt::format("{}: {}", path_excerpt(path), image.message));
  }
  // The second call sets size to the bytes it really wrote, so nothing after the end of the stream
  // goes into the file.
  encoded.resize(size);
  if (auto written = replace_file(path, std::span<const std::byte>(encoded), Durability::Synced); !written) {
    return unexpected(fmt::format("{}: {}", path_excerpt(path), written.error()));
  }
  return {};
}

// A failed read-back returns before write_png, so an older picture at the path stays untouched.
common::RunResult save_picture(const render::gpu::GpuContext& context, const webgpu::Texture& target, std::uint32_t width,
                       std::uint32_t height, const fs::path& path) {
  auto pixels = read_capture(context, target, width, height);
  if (!pixels) return unexpected(pixels.error());
  return write_png(path, width, height, *pixels);
}

// The total counts the sections that are left out too. Times of 1.2, 0.004 and 0.5 name only the
// first and third and give a total of 1.70.
std::string gpu_ms_line(const SectionTimes& times) {
  std::string line;
  float total = 0.0f;
  for (std::size_t i = 0; i < times.size(); ++i) {
    total += times[i];
    // Written as a negated comparison so that a time that is not a number is left out as well.
    if (!(times[i] >= 0.005f)) continue;
    if (!line.empty()) line += ", ";
    line += fmt::format("{} {:.2f}", render::profiler::GPU_SECTIONS[i], times[i]);
  }
  return fmt::format("{} | total {:.2f}", line, total);
}

// Called once per measured frame that has times. The count therefore grows with the frames added
// and not with the frames rendered, and capture_report divides the sums by it.
void GpuTimeTotals::add(const SectionTimes& times) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    maxima[i] = std::fmax(maxima[i], times[i]);
    sums[i] += times[i];
  }
  ++count;
}

namespace {

// The cases follow the frame loop's test against FIRST_MEASURED_FRAME: runs of up to 11 frames
// measure nothing, 12 frames measure "one", and 60 frames measure the last 49. If that test
// changes, these texts must change with it.
std::string figures_scope_line(const FrameFigures& figures, bool settled) {
  // The average and the worst frame cover different frames; a reader who
  // compares them needs to know which.
  const std::string_view settling = settled ? " (settling included)" : "";
  if (figures.frames == 0) {
    return fmt::format("no frame was drawn: avg is the whole {:.2f} s after the renderer was made{}, and worst and "
                       "the gpu figures measure none\n",
                       figures.total_seconds, settling);
  }
  if (figures.frames == 1) {
    return fmt::format("avg is the {:.2f} s after the renderer was made{} for its one frame, which warms up, so worst "
                       "and the gpu figures measure none\n",
                       figures.total_seconds, settling);
  }
  if (figures.frames <= FIRST_MEASURED_FRAME) {
    return fmt::format("avg divides the {:.2f} s after the renderer was made{} by all {} frames; they all warm up, so "
                       "worst and the gpu figures measure none\n",
                       figures.total_seconds, settling, figures.frames);
  }
  const std::uint32_t measured = figures.frames - FIRST_MEASURED_FRAME;
  return fmt::format("avg divides the {:.2f} s after the renderer was made{} by all {} frames, the first {} of which "
                     "warm up; worst and the gpu figures are of the last {}\n",
                     figures.total_seconds, settling, figures.frames, FIRST_MEASURED_FRAME,
                     measured == 1 ? std::string("one") : std::to_string(measured));
}

}  // namespace

// The lines for streaming, particles, overflowed lists and GPU times appear only when there is
// something to tell; the others are always there.
std::string capture_report(const render::RenderStats& stats, const std::optional<StreamedFigures>& streamed,
                           const FrameFigures& figures) {
  std::string out;
  if (streamed) {
    // The "pages" line and, with bands, the "bands" line.
    out += render::streaming::stats_text(stats.streaming);
    // The next line must start on its own even if the streaming text came without a final newline.
    if (!out.ends_with('\n')) out += '\n';
    constexpr double MIB = 1048576.0;
    out += fmt::format(
        "scene memory: {:.1f} MiB of records, {:.1f} MiB of pages, {:.1f} MiB of textures | textures: {}, {} at middle, "
        "{} at top\n",
        static_cast<double>(streamed->memory.records) / MIB, static_cast<double>(streamed->memory.pages) / MIB,
        static_cast<double>(streamed->memory.textures) / MIB, streamed->texture_mode,
        stats.streaming.textures_at_middle, stats.streaming.textures_at_top);
  }
  // With no frame drawn this divides by 1, so the average is the whole time, as the scope line
  // says. For 60 frames in 3 s the average is 50 ms.
  const double frames = std::max<double>(figures.frames, 1.0);
  out += fmt::format("avg {:.2f} ms, worst {:.2f} ms | {} clusters ({} software), {} triangles of {} source ({} unique), "
                     "{} instances\n",
                     figures.total_seconds / frames * 1000.0, figures.worst_seconds * 1000.0f, stats.main_clusters,
                     stats.main_software_clusters, stats.main_triangles, stats.source_triangles,
                     stats.unique_triangles, stats.instances);
  out += figures_scope_line(figures, streamed.has_value());
  if (stats.particle_emitters != 0) {
    out += fmt::format("particles: {} alive in {} emitters, {} of {} slots reserved, {} spawned, {} dropped\n",
                       stats.particles_alive, stats.particle_emitters, stats.particle_slots_reserved,
                       stats.particle_slots_total, stats.particles_spawned, stats.particles_dropped);
  }
  out += fmt::format("last shadow cascade: {} clusters, {} triangles\n", stats.cascade_clusters, stats.cascade_triangles);
  if (stats.main_dropped != 0 || stats.cascade_dropped != 0) {
    out += fmt::format("WARNING: the cull lists overflowed: {} dropped in the main view, {} in the last shadow cascade "
                       "redrawn\n",
                       stats.main_dropped, stats.cascade_dropped);
  }
  // All GPU lines depend on the latest times. This first line names every section, even those at
  // 0.00, while the two after it drop the small ones.
  if (figures.latest) {
    std::string sections;
    float total = 0.0f;
    for (std::size_t i = 0; i < figures.latest->size(); ++i) {
      if (i > 0) sections += ", ";
      sections += fmt::format("{} {:.2f}", render::profiler::GPU_SECTIONS[i], (*figures.latest)[i]);
      total += (*figures.latest)[i];
    }
    out += fmt::format("gpu ms: {} | total {:.2f}\n", sections, total);
    SectionTimes average{};
    // The count is 0 when every frame was a warm-up one; dividing by 1 then gives zeros instead of
    // values that are not numbers.
    const auto count = static_cast<float>(std::max<std::uint32_t>(figures.totals.count, 1));
    for (std::size_t i = 0; i < average.size(); ++i) average[i] = figures.totals.sums[i] / count;
    out += fmt::format("gpu ms on average: {}\n", gpu_ms_line(average));
    // The largest times may come from different frames, so this total can exceed that of any
    // single frame.
    out += fmt::format("gpu ms at most: {}\n", gpu_ms_line(figures.totals.maxima));
  }
  return out;
}

// On errors the report is left as it was, so the line about the saved picture stands only at the
// end of a good run.
common::RunResult capture_outcome(const fs::path& path, const std::vector<std::string>& errors, std::string& out) {
  if (!errors.empty()) return unexpected(gpu_errors_message(errors));
  out += fmt::format("saved {} with no GPU errors\n", path_excerpt(path));
  return {};
}

}  // namespace tarnwick::viewer::headless
