#pragma once
// Compiling the renderer's pipelines on every core at once. A CPU driver
// compiles a pipeline's shaders at its first use, on the one thread that runs
// its queue, and keeps them in its on-disk shader cache: the first frame of
// a first start pays for every shader one after another. While a Session
// lives (the renderer's creation), each pipeline made through the gpu
// helpers is also made again on one of several helper devices of the same
// adapter, each on a thread of its own, and used once there without drawing
// anything, so that the driver compiles it into its cache and the renderer's
// own first use finds it there. While the renderer waits for the helpers,
// its own queue compiles the device's check of indirect draws and its
// timestamp conversion, which the first frame would otherwise wait for. The
// renderer is ready once the pipelines its first frame starts with are
// compiled; that frame waits for the rest (its resolve and the passes after
// it) once its first part is under way. The renderer's pipelines themselves
// are made as before, with the same errors.
//
// A list in the bake folder remembers which pipelines were compiled on this
// adapter and driver: a later start makes no helpers for those. A second
// list keeps how they were made: a later start makes them all at once with
// the device's asynchronous creation, spread over its worker threads, and
// keeps them while the passes are built, which then get the same pipelines
// from the device without making them again.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/warmup_notes.h"

namespace tarnwick::render::warmup {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::shaders";

// "compiling shaders: 34 of 61"
std::string progress_text(std::uint32_t done, std::uint32_t total);

struct Figures {
  std::uint32_t compiled = 0;  // made and used on a helper
  std::uint32_t failed = 0;    // a helper could not make or use it
  std::uint32_t known = 0;     // compiled by an earlier start
  std::uint32_t made = 0;      // made at once from an earlier start's list
};

// Records (and compiles on helpers) the pipelines made while it lives, on a
// CPU adapter when the context has a bake folder; otherwise does nothing.
// One session at a time per process.
class Session {
 public:
  // Makes the pipelines an earlier start listed, all at once, and waits for
  // them (logging and reporting the progress).
  explicit Session(const gpu::GpuContext& context);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits until the helpers have compiled every pipeline noted so far,
  // logging and reporting the progress (context.compile_progress), and
  // remembers what they compiled. Further notes are ignored.
  Figures finish();
  // The same, but what was made under a Later may still be compiling when
  // it returns: the caller goes on and calls finish() before it first uses
  // any of it. That wait is logged, and reported only to report_to's
  // callback. Whether the helpers were given anything to compile.
  bool finish_first();
  // Where finish() reports its progress after finish_first(), which stops
  // reporting to the context's callback (the screen that showed it may be
  // gone by then); null for none. The new callback is told at least once,
  // last when the wait is over.
  void report_to(std::function<void(std::uint32_t done, std::uint32_t total)> progress);
  // Whether the helpers were given anything to compile so far: a first start.
  bool given_work() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::render::warmup
