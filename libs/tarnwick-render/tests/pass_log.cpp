/*
 * Defines three of the GPU library's entry points in the test program itself, so that calls to
 * them arrive here first, and records what they carry in the PassLog that is active. Each wrapper
 * finds the library's function once, keeps the pointer in a static and passes its arguments on as
 * they came. A compute pass enters the log when it begins, and its dispatches are matched to it by
 * encoder handle; of a render pass the label alone is kept. With no active log the wrappers just
 * forward.
 */
#include "pass_log.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

namespace tarnwick::render::testing {
namespace {

// Null while no log is recording. A log constructed later takes over from an earlier one, which
// does not get its place back.
PassLog* active = nullptr;

// The GPU library's own function of that name.
template <class F>
F library_function(const char* name) {
  // RTLD_NEXT searches the objects after this one; an ordinary lookup could find the wrapper
  // itself, which would then call itself without end.
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

}  // namespace

PassLog::PassLog() { active = this; }
PassLog::~PassLog() {
  // An older log that dies after a newer one took over must leave the newer one recording.
  if (active == this) active = nullptr;
}

std::size_t PassLog::count(std::string_view label) const {
  return static_cast<std::size_t>(
      std::count_if(passes_.begin(), passes_.end(), [&](const RecordedPass& p) { return p.label == label; }));
}

std::size_t PassLog::render_count(std::string_view label) const {
  return static_cast<std::size_t>(std::count(render_passes_.begin(), render_passes_.end(), label));
}

std::vector<glm::uvec3> PassLog::dispatches(std::string_view label) const {
  std::vector<glm::uvec3> out;
  for (const RecordedPass& p : passes_) {
    if (p.label == label) out.insert(out.end(), p.dispatches.begin(), p.dispatches.end());
  }
  return out;
}

void PassLog::begun(WGPUComputePassEncoder pass, std::string_view label) {
  passes_.push_back(RecordedPass{std::string(label), {}});
  // A handle value can come back once an earlier encoder is gone. Its old pair has to go, or
  // dispatched() would count the new pass's groups to both.
  std::erase_if(open_, [&](const auto& o) { return o.first == pass; });
  // An index, not a pointer, because passes_ moves its elements as it grows.
  open_.emplace_back(pass, passes_.size() - 1);
}

void PassLog::dispatched(WGPUComputePassEncoder pass, glm::uvec3 groups) {
  for (const auto& [encoder, index] : open_) {
    if (encoder == pass) passes_[index].dispatches.push_back(groups);
  }
}

}  // namespace tarnwick::render::testing

namespace {

std::string_view label_of(WGPUStringView label) {
  if (label.data == nullptr) return {};
  // WGPU_STRLEN marks a null-terminated label; with any other length the text need not end in a
  // null.
  return label.length == WGPU_STRLEN ? std::string_view(label.data) : std::string_view(label.data, label.length);
}

}  // namespace

// The three calls, seen by the log on their way to the library.
extern "C" WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder encoder,
                                                                     WGPUComputePassDescriptor const* descriptor) {
  using Begin = WGPUComputePassEncoder (*)(WGPUCommandEncoder, WGPUComputePassDescriptor const*);
  static const Begin begin = tarnwick::render::testing::library_function<Begin>("wgpuCommandEncoderBeginComputePass");
  // Begun before it is logged, since the returned handle is the key for its dispatches.
  WGPUComputePassEncoder pass = begin(encoder, descriptor);
  if (tarnwick::render::testing::active != nullptr) {
    tarnwick::render::testing::active->begun(pass, descriptor != nullptr ? label_of(descriptor->label) : std::string_view());
  }
  return pass;
}

extern "C" void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder pass, uint32_t x, uint32_t y,
                                                          uint32_t z) {
  using Dispatch = void (*)(WGPUComputePassEncoder, uint32_t, uint32_t, uint32_t);
  static const Dispatch dispatch =
      tarnwick::render::testing::library_function<Dispatch>("wgpuComputePassEncoderDispatchWorkgroups");
  if (tarnwick::render::testing::active != nullptr) tarnwick::render::testing::active->dispatched(pass, {x, y, z});
  dispatch(pass, x, y, z);
}

extern "C" WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder encoder,
                                                                   WGPURenderPassDescriptor const* descriptor) {
  using Begin = WGPURenderPassEncoder (*)(WGPUCommandEncoder, WGPURenderPassDescriptor const*);
  static const Begin begin = tarnwick::render::testing::library_function<Begin>("wgpuCommandEncoderBeginRenderPass");
  if (tarnwick::render::testing::active != nullptr && descriptor != nullptr) {
    tarnwick::render::testing::active->render_begun(label_of(descriptor->label));
  }
  return begin(encoder, descriptor);
}
