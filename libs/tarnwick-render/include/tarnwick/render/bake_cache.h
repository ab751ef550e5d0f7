#pragma once
// The one-off bakes (cloud noise, Milky Way...) kept on disk between starts.
// A file holds one bake: a header naming its key, the payload's size and
// checksum, then the payload. A later start with the same key reads it back;
// anything else about the file (missing, short, damaged, another key's) means
// baking again and writing it anew. Nothing here is ever fatal: a folder that
// cannot be written only costs the bake.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "tarnwick/render/gpu_context.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::bake_cache {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::bakes";

// $XDG_CACHE_HOME/tarnwick, else $HOME/.cache/tarnwick; none when neither
// variable is set (or either is not an absolute path).
std::optional<std::filesystem::path> default_folder();
// The same from given values of the two variables (null: unset).
std::optional<std::filesystem::path> folder_from(const char* xdg_cache_home, const char* home);

// The adapter's name and driver as a key takes them: a bake from another
// GPU or driver version is never read back.
std::string device_identity(const webgpu::AdapterDescription& info);

// The identity, every limit the device was opened with and the fallbacks
// those limits choose, as a key takes them: what is compiled for a device
// (shaders, pipelines and the lists of them) follows from all of it, and a
// start under smaller limits could not make what a start under larger ones
// kept.
std::string device_setup(const webgpu::AdapterDescription& info, const WGPULimits& limits);

// What a bake's bytes follow from: the bake's name (also its file's name),
// the version of the code that bakes it, its inputs and the device.
struct Key {
  std::string name;
  std::array<std::uint8_t, 32> digest{};

  // "cloud-noise-1f2e3d4c5b6a7988.bin": the name and the digest's first
  // eight bytes, so keys of one bake on several GPUs live side by side.
  std::string file_name() const;
};

Key make_key(std::string_view name, std::uint32_t version, std::span<const std::string_view> inputs,
             std::string_view device);

// Why a stored bake was not read back. Unreadable: no regular file (a
// folder, a FIFO, a device), one larger than the bake can be, or a failed
// read; it is never waited on or read past that size.
enum class Miss { Missing, Short, Damaged, Foreign, Unreadable };
std::string_view miss_text(Miss miss);

struct ReadResult {
  std::optional<std::vector<std::byte>> bytes;  // the payload
  Miss miss = Miss::Missing;                    // why not, when none
};

// The payload stored under `key` when its file is whole, is the key's own
// and holds exactly `size` bytes. An unreadable file is logged as a warning
// naming it, once a run (warn_once).
ReadResult read(const std::filesystem::path& folder, const Key& key, std::size_t size);
// The same for a payload of at most `most` bytes: what a file of its kind
// can hold, so that nothing larger is read.
ReadResult read_up_to(const std::filesystem::path& folder, const Key& key, std::size_t most);

// Logs a warning about a cache file, unless one was logged about it earlier
// in the run (at debug level then): a file in the way would otherwise be
// told of at each read and each store. Whether it warned.
bool warn_once(const std::filesystem::path& file, std::string_view message);

// Stores the payload under `key`: written beside the file under a name of
// its own, then renamed over it, so a reader sees the old file or the whole
// new one (and what was at the name, a link or a FIFO, is replaced, never
// written through). A failure is logged as a warning (warn_once) and given
// back as its reason.
std::optional<std::string> write(const std::filesystem::path& folder, const Key& key,
                                 std::span<const std::byte> payload);
// The same without the warning, for callers that report failures their way.
std::optional<std::string> write_quietly(const std::filesystem::path& folder, const Key& key,
                                         std::span<const std::byte> payload);

// Removes what writes of runs that ended before their rename left in the
// folder (not its subfolders): the unfinished files of processes no longer
// running, nothing else. Never fails; gives back how many it removed.
std::size_t remove_leftovers(const std::filesystem::path& folder);

// ---- Bakes on the GPU ----

// A bake whose result lives in GPU textures and buffers, and its stored form.
struct Bake {
  std::string_view title;  // how the log names it: "cloud noise"
  Key key;
  std::size_t size = 0;  // bytes of the stored form
  // Records and submits the bake.
  std::function<void()> bake;
  // The baked result's stored form (empty when it could not be read). It
  // runs later (store_pending), so it holds what it reads, not references.
  std::function<std::vector<std::byte>(const gpu::GpuContext&)> read_back;
  // Puts a stored form back where the bake writes.
  std::function<void(std::span<const std::byte>)> restore;
};

enum class Outcome { ReadBack, Baked };

// Restores the bake from the context's bake folder when it holds the key's
// file whole, else bakes it and (with a folder) keeps it to be stored by
// store_pending, so that the GPU bakes while the caller goes on. Logs which,
// and why a file there was not read back.
Outcome bake_or_read(const gpu::GpuContext& context, const Bake& bake);

// The same in two steps, for a bake whose pipelines are made in between (the
// shader warm-up then compiles them with the others, before the bake runs).
struct Stored {
  bool restored = false;     // read back: nothing to bake
  std::optional<Miss> miss;  // why not, with a folder
};
// Restores the bake when the folder holds it whole, and logs it.
Stored restore_stored(const gpu::GpuContext& context, const Bake& bake);
// Bakes one restore_stored did not restore, logging it and keeping it to be
// stored as bake_or_read does.
void bake_unstored(const gpu::GpuContext& context, const Bake& bake, const Stored& stored);

// Reads back and stores the bakes of the context's device made since the
// last call (the renderer calls it once it is made).
void store_pending(const gpu::GpuContext& context);

// A texture's mip 0 (CopySrc usage) texel row after row, slice after slice,
// without padding; empty when it could not be read.
std::vector<std::byte> read_texture(const gpu::GpuContext& context, WGPUTexture texture, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t depth, std::uint32_t texel_bytes);
// Writes the same layout back (CopyDst usage).
void write_texture(const gpu::GpuContext& context, WGPUTexture texture, std::uint32_t width, std::uint32_t height,
                   std::uint32_t depth, std::uint32_t texel_bytes, std::span<const std::byte> texels);
// The first `size` bytes of a buffer (CopySrc usage); empty when unreadable.
std::vector<std::byte> read_buffer(const gpu::GpuContext& context, WGPUBuffer buffer, std::uint64_t size);

}  // namespace tarnwick::render::bake_cache
