/*
 * Turns shader files into finished WGSL text and compiled modules. expand_includes pastes the
 * files together, and the result is then edited as plain text: constants are switched off, marked
 * sections cut, and a banded pool's bindings rewritten. module_from_text hands the outcome to
 * WebGPU and notes it for the warm-up. The edits look for exact spellings in the shader sources,
 * so a constant, marker or call respelt there has to be changed here too. Overloads without a file
 * list work on library().
 */
#include "tarnwick/render/shaders.h"

#include <webgpu/webgpu.h>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/warmup_notes.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::shaders {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// Returns a view into `s`, so the caller's text must outlive it. For "  a b \n", `first` is 2 and
// `last` is 4, giving the 3 characters "a b". Blank text is answered early, since `first` would be
// npos.
std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(WHITE_SPACE);
  return s.substr(first, last - first + 1);
}

// Strips every quote at either end without asking for pairs; quotes inside the text stay.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Calls `each` with every line of `text` without its line end ("\n" or
// "\r\n"); a last line without "\n" counts, and nothing follows a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" right before a "\n" is dropped; one that ends a last line without "\n" is kept.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A missing `on` is fatal, because the replacement would otherwise change nothing and the feature
// would silently stay on. `verb` completes the message, as in "doesn't skin".
std::string switch_off(std::string text, std::string_view path, std::string_view on, std::string_view off,
                       std::string_view verb) {
  if (text.find(on) == std::string::npos) fatal("{} doesn't {}", path, verb);
  return replace_all(std::move(text), on, off);
}

}  // namespace

// The search resumes behind the inserted text, so a `to` that contains `from` isn't replaced
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, as it would match at
// every step and the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Matches the path exactly; the first of two equal paths wins. The pointer leads into `files`, and
// is null when nothing matches.
const ShaderFile* find(std::span<const ShaderFile> files, std::string_view path) {
  for (const ShaderFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const ShaderFile* find(std::string_view path) { return find(library(), path); }

// Appends to `out`, and shares `seen` through the recursion, so a file's text lands only where it
// is first included.
void expand_includes(std::span<const ShaderFile> files, std::string_view path, std::string& out,
                     std::set<std::string, std::less<>>& seen) {
  const ShaderFile* file = find(files, path);
  if (file == nullptr) fatal("unknown shader file: {}", path);
  // Entered before the lines are read, which ends include cycles: if a includes b and b includes
  // a, the second visit to a adds nothing.
  if (!seen.emplace(path).second) return;
  for_each_line(file->source, [&](std::string_view line) {
    const std::string_view trimmed = trim(line);
    // Exactly one space belongs to the match. An indented directive is found, as the line is
    // trimmed, but one with a tab after "#include" is copied as ordinary text.
    constexpr std::string_view directive = "#include ";
    if (trimmed.size() >= directive.size() && trimmed.substr(0, directive.size()) == directive) {
      const std::string_view included = trim_quotes(trim(trimmed.substr(directive.size())));
      if (find(files, included) == nullptr) fatal("unknown shader include: {}", included);
      expand_includes(files, included, out, seen);
      return;
    }
    out.append(line);
    // Gives each copied line a plain "\n", even a last line that had none, so the next file's text
    // starts on its own line.
    out.push_back('\n');
  });
}

void expand_includes(std::string_view path, std::string& out, std::set<std::string, std::less<>>& seen) {
  expand_includes(library(), path, out, seen);
}

std::string source(std::span<const ShaderFile> files, std::string_view path) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  expand_includes(files, path, out, seen);
  return out;
}

std::string source(std::string_view path) { return source(library(), path); }

// Finds the highest band with a size, but never answers less than 3. If `sizes[4]` is the last
// nonzero entry the answer is 5, and empty bands below it still count.
std::uint32_t band_count(const BandPlan& plan) {
  for (std::uint32_t band = 8; band > 3; --band) {
    if (plan.sizes[band - 1] != 0) return band;
  }
  return 3;
}

namespace {
// A null or unbanded plan returns the text as it came; only a banded one needs `rewrite` to be
// set.
std::string rewrite_bands(std::string text, const BandPlan* bands, BandRewrite rewrite) {
  if (bands == nullptr || !bands->banded) return text;
  if (rewrite == nullptr) fatal("a banded page pool needs the band rewrite of its bindings");
  return rewrite(text, band_count(*bands), bands->cluster_chunk);
}
}  // namespace

std::string expand_for(std::string_view path, bool skinning, bool swaying, const BandPlan* bands,
                       BandRewrite rewrite) {
  return expand_for(library(), path, skinning, swaying, bands, rewrite);
}

// Edits after the includes are expanded, so the constants may stand in an included file. They are
// only required when their feature is to be off.
std::string expand_for(std::span<const ShaderFile> files, std::string_view path, bool skinning, bool swaying,
                       const BandPlan* bands, BandRewrite rewrite) {
  std::string text = source(files, path);
  if (!skinning) {
    text = switch_off(std::move(text), path, "const SKINNING: bool = true;", "const SKINNING: bool = false;", "skin");
  }
  if (!swaying) {
    text = switch_off(std::move(text), path, "const SWAYING: bool = true;", "const SWAYING: bool = false;", "sway");
  }
  return rewrite_bands(std::move(text), bands, rewrite);
}

// Drops the marker lines along with what lies between them. A marker must fill its line apart from
// white space. Without an end marker the cut runs to the end of the text.
std::string strip_section(std::string_view text, std::string_view name) {
  const std::string begin = fmt::format("// {}:begin", name);
  const std::string end = fmt::format("// {}:end", name);
  std::string out;
  out.reserve(text.size());
  bool cutting = false;
  while (!text.empty()) {
    const std::size_t stop = text.find('\n');
    // Counts the "\n" into the line, so kept lines are copied with their own line ends unchanged.
    const std::size_t length = stop == std::string_view::npos ? text.size() : stop + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    const std::string_view trimmed = trim(line);
    if (trimmed == begin) {
      cutting = true;
    } else if (trimmed == end) {
      cutting = false;
    } else if (!cutting) {
      out.append(line);
    }
  }
  return out;
}

// Swaps only the start of each call, so the arguments stay: `textureLoad(opaque_depth, p, 0)`
// becomes `textureLoad(depth_pyramid, p, 0)`. The check reads the text before the section is cut.
std::string depth_from_pyramid(std::string_view text) {
  constexpr std::string_view opaque = "textureLoad(opaque_depth,";
  if (text.find(opaque) == std::string_view::npos) fatal("the shader doesn't read opaque_depth");
  return replace_all(strip_section(text, "opaque-depth"), opaque, "textureLoad(depth_pyramid,");
}

webgpu::ShaderModule module_from_text(const webgpu::Device& device, std::string_view text, std::string_view label) {
  WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
  wgsl.code = webgpu::view(text);
  WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  // The descriptor has no field for source text; WebGPU takes the WGSL through this chain, so
  // `wgsl` must live until the create call returns.
  desc.nextInChain = &wgsl.chain;
  desc.label = webgpu::view(label);
  webgpu::ShaderModule module = webgpu::ShaderModule::adopt(wgpuDeviceCreateShaderModule(device.get(), &desc));
  warmup::note_module(module.get(), text, label);
  return module;
}

webgpu::ShaderModule module(const webgpu::Device& device, std::string_view path) {
  return module_from_text(device, source(path), path);
}

// With an unbanded plan this gives the same text as module().
webgpu::ShaderModule module_with_regions(const webgpu::Device& device, std::string_view path,
                                         const BandPlan& bands, BandRewrite rewrite) {
  return module_from_text(device, rewrite_bands(source(path), &bands, rewrite), path);
}

}  // namespace tarnwick::render::shaders
