/*
 * Keeps a ledger of GPU buffers and textures by pass and part, and prints it beside the process's
 * peak resident memory. A Scope holds an entry open for its lifetime, record files objects under
 * the innermost open entry, and table sums the parts of each pass for table_text. Rebuilding a
 * part replaces its old figures, because the first record in a newly opened scope drops them.
 */
#include "tarnwick/render/memory.h"

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick::render::memory {
namespace {

// Bytes of one texel, or of one 4 x 4 block of a block-compressed format.
struct Block {
  std::uint32_t bytes;
  std::uint32_t edge;
};

Block block_of(WGPUTextureFormat format) {
  switch (format) {
    case WGPUTextureFormat_R8Unorm:
    case WGPUTextureFormat_R8Snorm:
    case WGPUTextureFormat_R8Uint:
    case WGPUTextureFormat_R8Sint:
    case WGPUTextureFormat_Stencil8:
      return {1, 1};
    case WGPUTextureFormat_R16Uint:
    case WGPUTextureFormat_R16Sint:
    case WGPUTextureFormat_R16Float:
    case WGPUTextureFormat_RG8Unorm:
    case WGPUTextureFormat_RG8Snorm:
    case WGPUTextureFormat_RG8Uint:
    case WGPUTextureFormat_RG8Sint:
    case WGPUTextureFormat_Depth16Unorm:
      return {2, 1};
    case WGPUTextureFormat_RG32Float:
    case WGPUTextureFormat_RG32Uint:
    case WGPUTextureFormat_RG32Sint:
    case WGPUTextureFormat_RGBA16Uint:
    case WGPUTextureFormat_RGBA16Sint:
    case WGPUTextureFormat_RGBA16Float:
    // Four bytes of depth and one of stencil, counted as eight.
    case WGPUTextureFormat_Depth32FloatStencil8:
      return {8, 1};
    case WGPUTextureFormat_RGBA32Float:
    case WGPUTextureFormat_RGBA32Uint:
    case WGPUTextureFormat_RGBA32Sint:
      return {16, 1};
    case WGPUTextureFormat_BC1RGBAUnorm:
    case WGPUTextureFormat_BC1RGBAUnormSrgb:
    case WGPUTextureFormat_BC4RUnorm:
    case WGPUTextureFormat_BC4RSnorm:
      return {8, 4};
    default:
      break;
  }
  // BC4 lies inside this range but takes 8 bytes a block, so the switch must catch it first.
  if (format >= WGPUTextureFormat_BC2RGBAUnorm && format <= WGPUTextureFormat_BC7RGBAUnormSrgb) return {16, 4};
  // The rest of the uncompressed formats hold four bytes a texel.
  return {4, 1};
}

}  // namespace

// Adds up the mip levels in whole blocks, so partial blocks at the edges count in full. A 10 x 10
// BC1 texture with two levels has 3 * 3 and 2 * 2 blocks of 8 bytes, 72 + 32 = 104. Zero sizes or
// levels count as one.
std::uint64_t texture_bytes(WGPUTextureFormat format, std::uint32_t width, std::uint32_t height,
                            std::uint32_t depth_or_layers, std::uint32_t levels, WGPUTextureDimension dimension) {
  const Block block = block_of(format);
  const bool three_d = dimension == WGPUTextureDimension_3D;
  std::uint64_t total = 0;
  std::uint32_t w = std::max(width, 1u);
  std::uint32_t h = std::max(height, 1u);
  std::uint32_t d = std::max(depth_or_layers, 1u);
  for (std::uint32_t level = 0; level < std::max(levels, 1u); ++level) {
    const std::uint64_t across = (w + block.edge - 1) / block.edge;
    const std::uint64_t down = (h + block.edge - 1) / block.edge;
    total += across * down * d * block.bytes;
    w = std::max(w / 2, 1u);
    h = std::max(h / 2, 1u);
    // Only a 3D texture loses depth from level to level; array layers stay the same in number.
    if (three_d) d = std::max(d / 2, 1u);
  }
  return total;
}

void MemoryTally::record(Kind kind, std::string_view label, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  std::pair<std::string, std::string> key{std::string(UNSCOPED), std::string()};
  if (!open_.empty()) {
    Open& open = open_.back();
    key = open.key;
    // The old list goes at the first record rather than on entry, so a scope that records nothing
    // leaves the earlier figures standing.
    if (!open.replaced) {
      parts_.erase(key);
      open.replaced = true;
    }
  }
  parts_[key].push_back(Object{kind, std::string(label), bytes});
}

void MemoryTally::forget(std::string_view pass, std::string_view part) {
  const std::lock_guard lock(mutex_);
  parts_.erase({std::string(pass), std::string(part)});
}

void MemoryTally::clear() {
  const std::lock_guard lock(mutex_);
  // Open scopes stay open, and what they record afterwards is still filed under their keys.
  parts_.clear();
}

void MemoryTally::enter(std::string_view pass, std::string_view part) {
  const std::lock_guard lock(mutex_);
  open_.push_back(Open{{std::string(pass), std::string(part)}, false});
}

void MemoryTally::leave() {
  const std::lock_guard lock(mutex_);
  // Pops the latest entry whoever calls, so scopes on one tally must end in the reverse order of
  // their start.
  if (!open_.empty()) open_.pop_back();
}

MemoryTable MemoryTally::table() const {
  const std::lock_guard lock(mutex_);
  // Merges the parts of a pass and keeps passes in name order, which the stable sort below
  // preserves among passes of equal size.
  std::map<std::string, PassMemory> rows;
  for (const auto& [key, objects] : parts_) {
    PassMemory& row = rows[key.first];
    row.pass = key.first;
    for (const Object& o : objects) {
      if (o.kind == Kind::Buffer) {
        row.buffer_bytes += o.bytes;
        ++row.buffers;
      } else {
        row.texture_bytes += o.bytes;
        ++row.textures;
      }
    }
  }
  MemoryTable table;
  for (auto& [name, row] : rows) {
    table.total += row.bytes();
    table.passes.push_back(std::move(row));
  }
  std::stable_sort(table.passes.begin(), table.passes.end(),
                   [](const PassMemory& a, const PassMemory& b) { return a.bytes() > b.bytes(); });
  return table;
}

// A null tally turns the whole scope into a no-op, so callers need not test for one. Otherwise the
// tally must outlive the scope.
Scope::Scope(MemoryTally* tally, std::string_view pass, std::string_view part) : tally_(tally) {
  if (tally_ != nullptr) tally_->enter(pass, part);
}

Scope::~Scope() {
  if (tally_ != nullptr) tally_->leave();
}

// Opens a fresh entry, so moving back to an earlier part replaces its figures at the next record.
// This scope must be the innermost one, since leave pops the last entry.
void Scope::move_to(std::string_view pass, std::string_view part) {
  if (tally_ == nullptr) return;
  tally_->leave();
  tally_->enter(pass, part);
}

std::uint64_t peak_resident_bytes() {
  rusage usage{};
  // Zero stands for a failed query. The figure is a high-water mark and does not drop when memory
  // is released.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux gives kibibytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// Asks glibc to hand free heap pages back to the system; with other C libraries it does nothing.
void release_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

std::string table_text(const MemoryTable& table, std::uint64_t peak_resident) {
  constexpr double MIB = 1048576.0;
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / MIB; };
  std::string out = fmt::format("gpu memory: {:.1f} MiB in {} passes | peak resident {:.1f} MiB\n", mib(table.total),
                                table.passes.size(), mib(peak_resident));
  for (const PassMemory& row : table.passes) {
    out += fmt::format("  {} {:.1f} MiB ({} buffer{} {:.1f} MiB, {} texture{} {:.1f} MiB)\n", row.pass, mib(row.bytes()),
                       row.buffers, row.buffers == 1 ? "" : "s", mib(row.buffer_bytes), row.textures,
                       row.textures == 1 ? "" : "s", mib(row.texture_bytes));
  }
  return out;
}

}  // namespace tarnwick::render::memory
