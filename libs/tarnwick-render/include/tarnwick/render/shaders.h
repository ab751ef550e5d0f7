#pragma once
// The WGSL library carried inside the program, addressed by path
// ("common/frame.wgsl"), and the text steps that turn a library file into a
// pass's shader: `#include` expansion, the skinning and swaying switches,
// removable sections and the ocean's depth substitution.
//
// Every failure here is a fault of the program's own text, so each ends the
// run (tarnwick::fatal) with its message.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::shaders {

// One file of the library.
struct ShaderFile {
  std::string_view path;
  std::string_view source;
};

// The whole library, in a fixed order (generated at build time from the
// library's shaders/ folder).
std::span<const ShaderFile> library();

// The file at exactly this path (byte for byte) in a table, or null.
const ShaderFile* find(std::span<const ShaderFile> files, std::string_view path);
const ShaderFile* find(std::string_view path);

// Appends the expanded text of `path` to `out`, each file at most once
// (`seen` holds the paths expanded so far, the top-level file included). Line
// ends come out as "\n". The overload with a table reads that table in place
// of the library.
void expand_includes(std::span<const ShaderFile> files, std::string_view path, std::string& out,
                     std::set<std::string, std::less<>>& seen);
void expand_includes(std::string_view path, std::string& out, std::set<std::string, std::less<>>& seen);

// The expanded text of a file.
std::string source(std::span<const ShaderFile> files, std::string_view path);
std::string source(std::string_view path);

// The page pool's band plan, as far as the shaders read it: whether the pool
// is split into bands, the sizes of up to eight bands (the first three always
// present) and how many cluster records the first cluster binding holds.
struct BandPlan {
  bool banded = false;
  std::uint32_t sizes[8] = {};
  std::uint32_t cluster_chunk = 0;
};

// The number of page-pool bindings of a banded pool: 3, or one more than the
// last of bands 4 to 8 whose size is not zero.
std::uint32_t band_count(const BandPlan& plan);

// Rewrites a shader's single page-pool binding into one binding per band
// (text, band count, cluster chunk). Provided by the page streaming.
using BandRewrite = std::string (*)(std::string_view text, std::uint32_t bands, std::uint32_t cluster_chunk);

// The expanded text adapted to a scene: the switch lines turned false when
// nothing is skinned or nothing sways, and, for a banded pool, the pool
// bindings rewritten by `rewrite`. A banded plan without a rewrite ends the run.
std::string expand_for(std::string_view path, bool skinning, bool swaying, const BandPlan* bands = nullptr,
                       BandRewrite rewrite = nullptr);
std::string expand_for(std::span<const ShaderFile> files, std::string_view path, bool skinning, bool swaying,
                       const BandPlan* bands = nullptr, BandRewrite rewrite = nullptr);

// `text` with every occurrence of `from`, left to right, replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The text without its `name` sections: every line from a "// NAME:begin"
// line through the next "// NAME:end" line (markers compared trimmed), and
// any end marker met outside a section.
std::string strip_section(std::string_view text, std::string_view name);

// The ocean shading text reading mip 0 of the depth pyramid in place of the
// opaque depth, with its "opaque-depth" sections cut.
std::string depth_from_pyramid(std::string_view text);

// A shader module from WGSL text, labelled.
webgpu::ShaderModule module_from_text(const webgpu::Device& device, std::string_view text, std::string_view label);

// A shader module of a library file's expanded text, labelled with its path.
webgpu::ShaderModule module(const webgpu::Device& device, std::string_view path);

// As `module`, with the page-pool reads rewritten for a banded pool (no
// feature switches).
webgpu::ShaderModule module_with_regions(const webgpu::Device& device, std::string_view path,
                                         const BandPlan& bands, BandRewrite rewrite = nullptr);

}  // namespace tarnwick::render::shaders
