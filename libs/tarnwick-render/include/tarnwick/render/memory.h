#pragma once
// Where the renderer's GPU memory goes: every buffer and texture the shared
// GPU helpers make is counted at creation under the pass that asked for it,
// and the table of the passes, largest first, goes into the capture's report
// beside the process's peak resident size.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::render::gpu {
struct GpuContext;
}

namespace tarnwick::render::memory {

// Bytes of level 0 of a texture of this format, width x height x depth (or
// layers), with every smaller level down to `levels`.
std::uint64_t texture_bytes(WGPUTextureFormat format, std::uint32_t width, std::uint32_t height,
                            std::uint32_t depth_or_layers, std::uint32_t levels, WGPUTextureDimension dimension);

// One row of the table.
struct PassMemory {
  std::string pass;
  std::uint64_t buffer_bytes = 0;
  std::uint64_t texture_bytes = 0;
  std::uint32_t buffers = 0;
  std::uint32_t textures = 0;

  std::uint64_t bytes() const { return buffer_bytes + texture_bytes; }
};

struct MemoryTable {
  std::vector<PassMemory> passes;  // largest first, then by name
  std::uint64_t total = 0;
};

// The pass every object made outside a scope is counted under.
inline constexpr std::string_view UNSCOPED = "other";

// The objects counted so far, by pass and by part of a pass. A part is what
// one creation step of a pass makes as a whole: its first object made inside
// a scope replaces what the part held before (the old objects went with the
// step's old results), so a scope around a step that may make nothing keeps
// the part as it was.
class MemoryTally {
 public:
  enum class Kind { Buffer, Texture };

  void record(Kind kind, std::string_view label, std::uint64_t bytes);
  // A part the renderer let go of as a whole (the sea removed, say).
  void forget(std::string_view pass, std::string_view part = {});
  // Every part of every pass: a new renderer starts the table again.
  void clear();
  MemoryTable table() const;

  // The scope's bookkeeping; see Scope.
  void enter(std::string_view pass, std::string_view part);
  void leave();

 private:
  struct Object {
    Kind kind;
    std::string label;
    std::uint64_t bytes;
  };
  struct Open {
    std::pair<std::string, std::string> key;
    bool replaced = false;  // the part's old objects were dropped
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<Object>> parts_;
  std::vector<Open> open_;
};

// Counts what is made through the context while it lives under `pass`
// (and `part`, see MemoryTally). Scopes nest; the innermost counts.
class Scope {
 public:
  // Defined beside the gpu helpers, which hold the context.
  Scope(const gpu::GpuContext& context, std::string_view pass, std::string_view part = {});
  // Counts in `tally` (none: counts nothing).
  Scope(MemoryTally* tally, std::string_view pass, std::string_view part = {});
  ~Scope();
  // The same scope moved on to the next creation step.
  void move_to(std::string_view pass, std::string_view part = {});
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  MemoryTally* tally_;
};

// The process's peak resident size so far, in bytes.
std::uint64_t peak_resident_bytes();

// Gives back to the system the heap pages that malloc holds free. Making a
// renderer parses and creates its shaders on several threads, and the C
// library keeps what they freed in its arenas, about 90 MiB on a CPU driver;
// called once a renderer is made, it keeps that out of every later peak.
// The trim takes tens of milliseconds, and pages wanted again afterwards
// come back one fault each; it does nothing where the C library has none.
void release_free_heap();

// "gpu memory: 123.4 MiB in 12 passes | peak resident 456.7 MiB" and one line
// a pass: "  gi volume 148.0 MiB (5 buffers 113.2 MiB, 1 texture 34.8 MiB)".
std::string table_text(const MemoryTable& table, std::uint64_t peak_resident);

}  // namespace tarnwick::render::memory
