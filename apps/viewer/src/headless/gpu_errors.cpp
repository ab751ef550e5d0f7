/*
 * Carries GPU error texts from the device's handler to the run that reports them. The handler's
 * lambda holds its own copy of the sink, so the list lives on while either side needs it, and
 * adding and reading both take the list's mutex.
 */
#include "gpu_errors.h"

#include <fmt/format.h>

#include <utility>

namespace tarnwick::viewer::headless {

ErrorSink::ErrorSink() : list_(std::make_shared<List>()) {}

void ErrorSink::push(std::string text) const {
  std::lock_guard lock(list_->mutex);
  list_->texts.push_back(std::move(text));
}

std::vector<std::string> ErrorSink::texts() const {
  std::lock_guard lock(list_->mutex);
  return list_->texts;
}

std::string gpu_error_text(WGPUErrorType type, std::string_view message) {
  if (type == WGPUErrorType_OutOfMemory) return "Out of Memory";
  return std::string(message);
}

std::string gpu_errors_message(const std::vector<std::string>& texts) {
  // front() must not be called on an empty list.
  return fmt::format("{} GPU errors, first:\n{}", texts.size(), texts.empty() ? std::string() : texts.front());
}

void collect_gpu_errors(const render::gpu::GpuContext& context, const ErrorSink& sink) {
  context.errors->set_handler(
      [sink](WGPUErrorType type, std::string_view message) { sink.push(gpu_error_text(type, message)); });
}

}  // namespace tarnwick::viewer::headless
