#pragma once
// GPU timing of the frame's sections and the read-backs that bring small
// results from the GPU without ever waiting for it.
//
// Every read-back follows one protocol over a shared slot:
//   1. collect: when the mapping completed (`ready`, taken with a swap), read
//      the mapped bytes, unmap, clear `pending`;
//   2. copy: when no mapping is pending, record the copy into the read-back
//      buffer and set `copied`;
//   3. after the submission: when `copied` was set, clear it, set `pending` and
//      request the mapping;
//   4. the frame's one non-blocking poll runs the completion callbacks.
// So a result takes at least one frame, and a buffer is never copied into
// while it is mapped or waiting to be.

#include <webgpu/webgpu.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::profiler {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::profiler";

// The frame's GPU sections in frame order; mark END_SECTION ends the frame.
inline constexpr std::array<std::string_view, 26> GPU_SECTIONS = {
    "sky",         "clouds",       "ocean",       "wind",     "shadows",  "wet line", "rain",
    "gi cull",     "gi voxelize",  "gi flood",    "gi write", "light shadows", "gi light", "cull 1",
    "raster 1",    "cull 2",       "raster 2",    "resolve",  "clouds on screen", "screen gi", "lighting",
    "water",       "particles",    "particle draw", "rain draw", "post"};
inline constexpr std::uint32_t END_SECTION = 26;
inline constexpr std::uint32_t QUERY_COUNT = END_SECTION + 1;
inline constexpr std::uint64_t TIMESTAMP_BYTES = QUERY_COUNT * sizeof(std::uint64_t);

// The state one read-back shares with its mapping callback. Callbacks run
// inside the frame's poll on the main thread; `ready` is still taken with an
// atomic swap.
struct ReadbackSlot {
  bool copied = false;            // the copy was recorded this frame
  bool pending = false;           // a mapping was requested and has not completed
  std::atomic<bool> ready{false};  // the mapping completed; the data can be read
  std::vector<std::byte> data;    // the last data read
};

// Asks for the whole buffer to be mapped for reading; `done` gets true when
// the mapping completed. A buffer that is already mapped (or being mapped)
// fails at once, through `done`, before this returns.
void request_read_map(const webgpu::Buffer& buffer, std::function<void(bool mapped)> done);

// One read-back buffer (copy destination, mappable for reading) and its slot.
class Readback {
 public:
  Readback() = default;
  Readback(const gpu::GpuContext& context, std::string_view label, std::uint64_t size);

  // Step 1: when a mapping completed, reads it into the slot's data, unmaps
  // and clears `pending`; tells whether new data arrived.
  bool collect();
  // Step 2: records the copy of `size` bytes from `source` at `offset`, unless
  // a mapping is pending; tells whether the copy was recorded.
  bool copy(const webgpu::CommandEncoder& encoder, const webgpu::Buffer& source, std::uint64_t offset = 0);
  // Step 3, after the submission: requests the mapping when a copy was made.
  void request_map();

  const ReadbackSlot& slot() const { return *slot_; }
  const std::vector<std::byte>& data() const { return slot_->data; }
  const webgpu::Buffer& buffer() const { return buffer_; }

 private:
  webgpu::Buffer buffer_;
  std::uint64_t size_ = 0;
  std::shared_ptr<ReadbackSlot> slot_ = std::make_shared<ReadbackSlot>();
};

// Times the frame's sections with timestamps written by the frame's encoder.
class GpuProfiler {
 public:
  enum State : std::uint32_t { NoTimingsYet = 0, TimingsValid = 1, Disabled = 2 };

  // Enabled only when the device has timestamp queries and may write them
  // from the encoder; otherwise disabled, with no GPU objects.
  explicit GpuProfiler(const gpu::GpuContext& context);

  // Writes the start of `section` (0 to END_SECTION); every section skipped
  // since the last mark of this frame (or since the frame began) takes the
  // same timestamp, so its duration is 0.
  void mark(const webgpu::CommandEncoder& encoder, std::uint32_t section);
  // Once a frame after the end mark: takes completed timings, resolves this
  // frame's queries and copies them for reading unless a mapping is pending.
  void resolve(const webgpu::CommandEncoder& encoder);
  // After the submission: requests the mapping when this frame copied.
  void request_map();
  // Takes timings whose read-back has landed, as the next resolve would;
  // tells whether new timings arrived. For a caller that waited for the GPU
  // and wants the frame's own timings now rather than a frame late.
  bool collect();
  // Whether a copy's mapping was requested and has not landed yet.
  bool awaiting() const { return staging_.slot().pending && !staging_.slot().ready.load(); }

  State state() const { return state_; }
  bool enabled() const { return state_ != Disabled; }
  // Milliseconds per section; valid when state() is TimingsValid.
  const std::array<float, GPU_SECTIONS.size()>& timings() const { return timings_; }
  // Whether the timings are those of the last frame resolved (not of one
  // before it, whose read-back the frame still had to take).
  bool timings_current() const { return state_ == TimingsValid && timings_frame_ == frames_; }
  const ReadbackSlot& slot() const { return staging_.slot(); }

 private:
  webgpu::QuerySet queries_;
  webgpu::Buffer resolved_;
  // The resolved timestamps' read-back.
  Readback staging_;
  bool started_ = false;
  std::uint32_t last_ = 0;
  // Per query, the query whose timestamp it takes: itself when written, the
  // next mark's when its section was skipped. For this frame, and for the
  // frame whose copy is being read back.
  std::array<std::uint8_t, QUERY_COUNT> stamp_of_{};
  std::array<std::uint8_t, QUERY_COUNT> copied_stamp_of_{};
  State state_ = Disabled;
  std::array<float, GPU_SECTIONS.size()> timings_{};
  // Frames resolved so far, and of which (counted so) the copy under way
  // and the timings came.
  std::uint64_t frames_ = 0;
  std::uint64_t copied_frame_ = 0;
  std::uint64_t timings_frame_ = 0;
  float period_ = 1.0f;  // nanoseconds per tick
};

// Milliseconds per section from END_SECTION + 1 timestamps: a later stamp
// below an earlier one gives 0.
std::array<float, GPU_SECTIONS.size()> section_milliseconds(const std::array<std::uint64_t, QUERY_COUNT>& stamps,
                                                           float period_ns);

}  // namespace tarnwick::render::profiler
