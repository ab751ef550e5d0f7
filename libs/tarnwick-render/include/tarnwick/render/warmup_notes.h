#pragma once
// A scope whose pipelines the shader warm-up leaves alone.

namespace tarnwick::render::warmup {

// While one lives on a thread, the pipelines it makes are not noted: a bake's
// own pipelines run on the renderer's queue at once, and compiling them on a
// helper as well would only take a core from the others.
class Unnoted {
 public:
  Unnoted();
  ~Unnoted();
  Unnoted(const Unnoted&) = delete;
  Unnoted& operator=(const Unnoted&) = delete;
};

}  // namespace tarnwick::render::warmup
