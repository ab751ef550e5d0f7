#pragma once
// The GPU error sink: the flyover and the capture collect the GPU's
// uncaptured errors here instead of logging them, render on, and turn them
// into the run's error at the end.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/render/gpu.h"

namespace tarnwick::viewer::headless {

// A shared list of error texts, in the order the errors were raised. Copies
// share one list; the handler on the device keeps one copy, the run another.
class ErrorSink {
 public:
  ErrorSink();

  void push(std::string text) const;
  // A copy of the texts collected so far.
  std::vector<std::string> texts() const;

 private:
  struct List {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<List> list_;
};

// The text a GPU error leaves in the sink: "Out of Memory" for running out
// of memory, else the error's own description.
std::string gpu_error_text(WGPUErrorType type, std::string_view message);

// The run's error when the sink holds texts: "{} GPU errors, first:\n{}"
// with their number and the first.
std::string gpu_errors_message(const std::vector<std::string>& texts);

// Sends the device's uncaptured errors to the sink from now on: nothing is
// logged and the run goes on.
void collect_gpu_errors(const render::gpu::GpuContext& context, const ErrorSink& sink);

}  // namespace tarnwick::viewer::headless
