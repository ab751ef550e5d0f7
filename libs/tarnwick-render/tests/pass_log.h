#pragma once
// What the code under test records: every compute pass begun while a
// PassLog lives, by label, with the workgroup counts of its dispatches, and
// the labels of the render passes begun. The test program stands between
// the renderer and the GPU library for the three calls involved
// (pass_log.cpp) and hands each on unchanged.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::render::testing {

struct RecordedPass {
  std::string label;
  std::vector<glm::uvec3> dispatches;
};

class PassLog {
 public:
  PassLog();
  ~PassLog();
  PassLog(const PassLog&) = delete;
  PassLog& operator=(const PassLog&) = delete;

  const std::vector<RecordedPass>& passes() const { return passes_; }
  // The passes of that label recorded so far.
  std::size_t count(std::string_view label) const;
  // The dispatches of the passes of that label, in order.
  std::vector<glm::uvec3> dispatches(std::string_view label) const;
  // The render passes of that label recorded so far.
  std::size_t render_count(std::string_view label) const;
  void clear() {
    passes_.clear();
    render_passes_.clear();
  }

  // Called by the stand-ins of the GPU library's calls.
  void begun(WGPUComputePassEncoder pass, std::string_view label);
  void dispatched(WGPUComputePassEncoder pass, glm::uvec3 groups);
  void render_begun(std::string_view label) { render_passes_.emplace_back(label); }

 private:
  std::vector<RecordedPass> passes_;
  std::vector<std::string> render_passes_;
  std::vector<std::pair<WGPUComputePassEncoder, std::size_t>> open_;
};

}  // namespace tarnwick::render::testing
