/*
 * Has a CPU driver compile the renderer's shaders before the first frame waits for them. While a
 * session records, each pipeline noted is copied into a Recipe; its digest drops repeats and
 * pipelines compiled by earlier starts, and the rest are queued for helper threads, each on a
 * device of its own, which make the pipeline and use it once without drawing. Recording stops
 * before the waits: finish_first() leaves out what was made under a Later, finish() does not. At
 * the end the digests and the recipes are stored, and the next start makes the listed pipelines at
 * once.
 */
#include "tarnwick/render/pipeline_warmup.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/base/log.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/warmup_notes.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::warmup {

namespace {

using Digest = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// Raised whenever what a helper does with a pipeline changes.
constexpr std::uint32_t KNOWN_LIST_VERSION = 1;
// The most each list may hold; a larger file is passed over with a warning
// (the start compiles as a first start does) and written anew. The sample
// scene's lists on lavapipe: 54 digests (1.7 KB; the bound holds 32768,
// every pipeline ever compiled under one setup) and their recipes (1.1 MB,
// most of it their shaders' text; the bound holds fifty times that).
constexpr std::size_t LARGEST_KNOWN_LIST = std::size_t{1} << 20;
constexpr std::size_t LARGEST_RECIPES_LIST = std::size_t{64} << 20;
constexpr std::uint64_t UNIFORM_BYTES = 65536;
constexpr std::uint64_t STORAGE_BYTES = 1 << 20;
constexpr std::uint64_t VERTEX_BYTES = 65536;
// The least time between two counts shown. wait() and make_listed() show their last count without
// keeping to it.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(500);
// One large shader can take minutes on a busy machine; a helper that gave up
// on it sooner would leave it to the renderer's first frame.
constexpr auto COMPILE_TIMEOUT = std::chrono::minutes(10);

// One shader stage, copied out of its descriptor. The strings are owned here because the
// descriptor's views and pointers may be gone once the noting call returns.
struct Stage {
  std::string source;
  std::string entry;
  std::vector<std::pair<std::string, double>> constants;
  std::string label;  // the module's, which its errors name
};

// A pipeline as another device can make it again.
struct Recipe {
  // The label and the two marks below stay out of the digest. Of two pipelines that differ only in
  // these, the first one noted is kept, with its own label and marks.
  std::string label;
  bool render = false;
  bool later = false;     // made under a Later: compiled by finish(), not finish_first()
  bool unlisted = false;  // made under an Unlisted: not made at once by the next start
  // How much text the driver compiles: the largest go first, so that the
  // last one to finish is not a large one started late.
  std::size_t weight() const { return compute.source.size() + (fragment ? fragment->source.size() : 0); }
  // One list of entries for each bind group, in the order of the group's index; group_labels runs
  // parallel to it.
  std::vector<std::vector<WGPUBindGroupLayoutEntry>> groups;
  std::vector<std::string> group_labels;
  Stage compute;  // or the vertex stage
  std::optional<Stage> fragment;
  // Parallel to attributes: a layout's own attribute pointer is null while it sits in a recipe,
  // and RenderDescription points its copy at attributes[i].
  std::vector<WGPUVertexBufferLayout> buffers;
  std::vector<std::vector<WGPUVertexAttribute>> attributes;
  // Parallel to blends in the same way: the blend pointer is null here, and an empty optional in
  // blends[i] means that target i does not blend.
  std::vector<WGPUColorTargetState> targets;
  std::vector<std::optional<WGPUBlendState>> blends;
  std::optional<WGPUDepthStencilState> depth;
  WGPUPrimitiveState primitive = WGPU_PRIMITIVE_STATE_INIT;
  WGPUMultisampleState multisample = WGPU_MULTISAMPLE_STATE_INIT;
  // All zeros until add() or read_recipe() works it out.
  Digest digest{};
};

// The recipe's bytes in a fixed order, for its digest.
class Hasher {
 public:
  // Takes the value's bytes as they lie in memory. A structure with padding or pointers must be
  // passed field by field, or equal recipes could get different digests.
  template <class T>
  void pod(const T& v) {
    const auto* p = reinterpret_cast<const char*>(&v);
    bytes_.append(p, sizeof v);
  }
  // The length goes first, so that "ab" followed by "c" does not hash like "a" followed by "bc".
  void text(std::string_view t) {
    pod(t.size());
    bytes_.append(t);
  }
  // Hashes the gathered bytes in one go; SHA-256 gives 32 bytes, which fill a Digest exactly.
  Digest finish() const {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size(), d.data());
    return d;
  }

 private:
  std::string bytes_;
};

// The module's label is left out: the same text under another name compiles to the same thing.
void hash_stage(Hasher& h, const Stage& s) {
  h.text(s.source);
  h.text(s.entry);
  h.pod(s.constants.size());
  for (const auto& [name, value] : s.constants) {
    h.text(name);
    h.pod(value);
  }
}

// Entries are hashed field by field: their padding is not part of them.
void hash_entry(Hasher& h, const WGPUBindGroupLayoutEntry& e) {
  // nextInChain is left out as well: an address differs from run to run, and the digest has to
  // match one stored by an earlier start.
  h.pod(e.binding);
  h.pod(e.visibility);
  h.pod(e.buffer.type);
  h.pod(e.buffer.hasDynamicOffset);
  h.pod(e.buffer.minBindingSize);
  h.pod(e.sampler.type);
  h.pod(e.texture.sampleType);
  h.pod(e.texture.viewDimension);
  h.pod(e.texture.multisampled);
  h.pod(e.storageTexture.access);
  h.pod(e.storageTexture.format);
  h.pod(e.storageTexture.viewDimension);
}

// Two pipelines with the same digest are treated as one throughout. A field hashed here must also
// be written by write_recipe() and restored by read_recipe(), or stored recipes would fail the
// check against their own digest.
Digest digest_of(const Recipe& r) {
  Hasher h;
  h.pod(r.render);
  h.pod(r.groups.size());
  for (const auto& group : r.groups) {
    h.pod(group.size());
    for (const auto& e : group) hash_entry(h, e);
  }
  hash_stage(h, r.compute);
  // Whether the stage is there is hashed too, so that a recipe without a fragment stage differs
  // from one with an empty stage.
  h.pod(r.fragment.has_value());
  if (r.fragment) hash_stage(h, *r.fragment);
  h.pod(r.buffers.size());
  for (std::size_t i = 0; i < r.buffers.size(); ++i) {
    h.pod(r.buffers[i].stepMode);
    h.pod(r.buffers[i].arrayStride);
    for (const WGPUVertexAttribute& a : r.attributes[i]) {
      h.pod(a.format);
      h.pod(a.offset);
      h.pod(a.shaderLocation);
    }
  }
  h.pod(r.targets.size());
  for (std::size_t i = 0; i < r.targets.size(); ++i) {
    // Taken field by field, with the blend state coming from blends, since the target's own
    // pointers say nothing about the pipeline.
    h.pod(r.targets[i].format);
    h.pod(r.targets[i].writeMask);
    h.pod(r.blends[i].has_value());
    if (r.blends[i]) h.pod(*r.blends[i]);
  }
  h.pod(r.depth.has_value());
  if (r.depth) {
    h.pod(r.depth->format);
    h.pod(r.depth->depthWriteEnabled);
    h.pod(r.depth->depthCompare);
    h.pod(r.depth->stencilFront);
    h.pod(r.depth->stencilBack);
    h.pod(r.depth->stencilReadMask);
    h.pod(r.depth->stencilWriteMask);
    h.pod(r.depth->depthBias);
    h.pod(r.depth->depthBiasSlopeScale);
    h.pod(r.depth->depthBiasClamp);
  }
  h.pod(r.primitive.topology);
  h.pod(r.primitive.stripIndexFormat);
  h.pod(r.primitive.frontFace);
  h.pod(r.primitive.cullMode);
  h.pod(r.primitive.unclippedDepth);
  h.pod(r.multisample.count);
  h.pod(r.multisample.mask);
  h.pod(r.multisample.alphaToCoverageEnabled);
  return h.finish();
}

// ---- A recipe's descriptors ----

std::vector<WGPUConstantEntry> constants_of(const Stage& stage) {
  // The keys are views of the stage's strings, so the stage must outlive the entries returned and
  // must not change meanwhile.
  std::vector<WGPUConstantEntry> out;
  for (const auto& [name, value] : stage.constants) {
    WGPUConstantEntry e = WGPU_CONSTANT_ENTRY_INIT;
    e.key = webgpu::view(name);
    e.value = value;
    out.push_back(e);
  }
  return out;
}

// A compute recipe's descriptor over a layout and a module of some device.
struct ComputeDescription {
  // Declared before desc and filled first, because desc keeps a pointer into it. desc also points
  // into the recipe, which must outlive this object.
  std::vector<WGPUConstantEntry> constants;
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;

  ComputeDescription(const Recipe& r, WGPUPipelineLayout layout, WGPUShaderModule module)
      : constants(constants_of(r.compute)) {
    desc.label = webgpu::view(r.label);
    desc.layout = layout;
    desc.compute.module = module;
    desc.compute.entryPoint = webgpu::view(r.compute.entry);
    desc.compute.constantCount = constants.size();
    desc.compute.constants = constants.data();
  }
  // A copy's desc would still point at the vector of the object it was copied from.
  ComputeDescription(const ComputeDescription&) = delete;
  ComputeDescription& operator=(const ComputeDescription&) = delete;
};

// The same for a render recipe (no fragment module without a fragment stage).
struct RenderDescription {
  std::vector<WGPUConstantEntry> vertex_constants;
  std::vector<WGPUConstantEntry> fragment_constants;
  // Copies, because the attribute and blend pointers that are null in the recipe have to be set
  // for this one use.
  std::vector<WGPUVertexBufferLayout> buffers;
  std::vector<WGPUColorTargetState> targets;
  // A member and not a local of the constructor, since desc.fragment points at it for as long as
  // the description is used.
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;

  RenderDescription(const Recipe& r, WGPUPipelineLayout layout, WGPUShaderModule vertex,
                    WGPUShaderModule fragment_module)
      : vertex_constants(constants_of(r.compute)), buffers(r.buffers), targets(r.targets) {
    // Points each copied layout at the recipe's own attributes; attributeCount was kept in the
    // layout when the recipe was made.
    for (std::size_t i = 0; i < buffers.size(); ++i) buffers[i].attributes = r.attributes[i].data();
    desc.label = webgpu::view(r.label);
    desc.layout = layout;
    desc.vertex.module = vertex;
    desc.vertex.entryPoint = webgpu::view(r.compute.entry);
    desc.vertex.constantCount = vertex_constants.size();
    desc.vertex.constants = vertex_constants.data();
    desc.vertex.bufferCount = buffers.size();
    desc.vertex.buffers = buffers.data();
    desc.primitive = r.primitive;
    desc.multisample = r.multisample;
    if (r.depth) desc.depthStencil = &*r.depth;
    // Without a fragment stage desc.fragment stays null, and fragment_module is not looked at.
    if (r.fragment) {
      fragment_constants = constants_of(*r.fragment);
      // A null blend pointer means that the target is written without blending. The pointers lead
      // into the recipe's blends.
      for (std::size_t i = 0; i < targets.size(); ++i) targets[i].blend = r.blends[i] ? &*r.blends[i] : nullptr;
      fragment.module = fragment_module;
      fragment.entryPoint = webgpu::view(r.fragment->entry);
      fragment.constantCount = fragment_constants.size();
      fragment.constants = fragment_constants.data();
      fragment.targetCount = targets.size();
      fragment.targets = targets.data();
      desc.fragment = &fragment;
    }
  }
  RenderDescription(const RenderDescription&) = delete;
  RenderDescription& operator=(const RenderDescription&) = delete;
};

// ---- Recipes on disk ----

class Writer {
 public:
  // Appends the value's bytes as they lie in memory. Nothing marks the type, so Reader must ask
  // for the same types in the same order.
  template <class T>
  void pod(const T& v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
  }
  // A 64-bit length and then the characters: "abc" takes 8 + 3 = 11 bytes, and an empty text takes
  // 8.
  void text(std::string_view t) {
    pod(static_cast<std::uint64_t>(t.size()));
    const auto* p = reinterpret_cast<const std::byte*>(t.data());
    bytes_.insert(bytes_.end(), p, p + t.size());
  }
  // Handed out by reference so that write_recipes() can move the bytes out instead of copying
  // them.
  std::vector<std::byte>& bytes() { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// Reads what Writer wrote; once anything is out of bounds, every read fails.
class Reader {
 public:
  // Only a view is kept: the bytes must outlive the reader.
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  template <class T>
  bool pod(T& v) {
    // at_ never passes the end, so the subtraction cannot wrap around. A failed read leaves v as
    // it was and sets ok_ to false for good, which is why callers may check once after several
    // reads.
    if (!ok_ || bytes_.size() - at_ < sizeof v) return ok_ = false;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  bool text(std::string& t) {
    std::uint64_t size = 0;
    // The length is held against what is left before anything is allocated, so a huge one fails
    // here and not in assign().
    if (!pod(size) || bytes_.size() - at_ < size) return ok_ = false;
    t.assign(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return true;
  }
  // A count of things at least `least` bytes each that the rest can hold.
  bool count(std::size_t& n, std::size_t least) {
    std::uint64_t v = 0;
    // Divides what is left instead of multiplying the count, which could overflow. With 100 bytes
    // left after the count and things of at least 16 bytes, 6 passes and 7 fails. This also bounds
    // the resize() calls that use the count.
    if (!pod(v) || v > (bytes_.size() - at_) / std::max<std::size_t>(least, 1)) return ok_ = false;
    n = static_cast<std::size_t>(v);
    return true;
  }
  bool ok() const { return ok_; }
  // Stricter than ok(): the bytes must also be used up, so a list with something left over is not
  // taken as whole.
  bool done() const { return ok_ && at_ == bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// read_stage() takes these back in the same order; the label is stored although the digest leaves
// it out, because make_listed() names the module with it.
void write_stage(Writer& w, const Stage& s) {
  w.text(s.source);
  w.text(s.entry);
  w.text(s.label);
  w.pod(static_cast<std::uint64_t>(s.constants.size()));
  for (const auto& [name, value] : s.constants) {
    w.text(name);
    w.pod(value);
  }
}

bool read_stage(Reader& rd, Stage& s) {
  std::size_t n = 0;
  // A constant takes at least 16 bytes: 8 for the length of its name and 8 for its value.
  if (!rd.text(s.source) || !rd.text(s.entry) || !rd.text(s.label) || !rd.count(n, 16)) return false;
  s.constants.resize(n);
  // Results are not looked at one by one: after a failed read those that follow fail too, and ok()
  // tells at the end.
  for (auto& [name, value] : s.constants) rd.text(name) && rd.pod(value);
  return rd.ok();
}

// Structures are kept whole, their pointers cleared when read: the list is
// only read by the program that wrote it (its key names the version).
void write_recipe(Writer& w, const Recipe& r) {
  // The order here is the order read_recipe() reads in, and the two must change together. The
  // later and unlisted marks are not stored, so a recipe read back has both false.
  w.text(r.label);
  w.pod(r.render);
  w.pod(static_cast<std::uint64_t>(r.groups.size()));
  for (std::size_t g = 0; g < r.groups.size(); ++g) {
    w.text(r.group_labels[g]);
    w.pod(static_cast<std::uint64_t>(r.groups[g].size()));
    for (const WGPUBindGroupLayoutEntry& e : r.groups[g]) w.pod(e);
  }
  write_stage(w, r.compute);
  // These marks stand before each optional part, so that the reader knows whether to expect it.
  w.pod(r.fragment.has_value());
  if (r.fragment) write_stage(w, *r.fragment);
  w.pod(static_cast<std::uint64_t>(r.buffers.size()));
  for (std::size_t i = 0; i < r.buffers.size(); ++i) {
    w.pod(r.buffers[i]);
    w.pod(static_cast<std::uint64_t>(r.attributes[i].size()));
    for (const WGPUVertexAttribute& a : r.attributes[i]) w.pod(a);
  }
  w.pod(static_cast<std::uint64_t>(r.targets.size()));
  for (std::size_t i = 0; i < r.targets.size(); ++i) {
    w.pod(r.targets[i]);
    w.pod(r.blends[i].has_value());
    if (r.blends[i]) w.pod(*r.blends[i]);
  }
  w.pod(r.depth.has_value());
  if (r.depth) w.pod(*r.depth);
  w.pod(r.primitive);
  w.pod(r.multisample);
  // Stored last, to be held against the digest worked out from the parts read before it.
  w.pod(r.digest);
}

// The recipe, when the bytes hold a whole one that hashes to its digest.
std::optional<Recipe> read_recipe(Reader& rd) {
  Recipe r;
  std::size_t n = 0;
  // A group takes at least 16 bytes: the length of its label and the count of its entries, 8 each.
  if (!rd.text(r.label) || !rd.pod(r.render) || !rd.count(n, 16)) return std::nullopt;
  r.groups.resize(n);
  r.group_labels.resize(n);
  for (std::size_t g = 0; g < n; ++g) {
    std::size_t entries = 0;
    if (!rd.text(r.group_labels[g]) || !rd.count(entries, sizeof(WGPUBindGroupLayoutEntry))) return std::nullopt;
    r.groups[g].resize(entries);
    for (WGPUBindGroupLayoutEntry& e : r.groups[g]) {
      // Not checked, since count() has just made sure that this many whole entries are left.
      rd.pod(e);
      e.nextInChain = nullptr;
      e.buffer.nextInChain = nullptr;
      e.sampler.nextInChain = nullptr;
      e.texture.nextInChain = nullptr;
      e.storageTexture.nextInChain = nullptr;
    }
  }
  bool has_fragment = false;
  if (!read_stage(rd, r.compute) || !rd.pod(has_fragment)) return std::nullopt;
  if (has_fragment && !read_stage(rd, r.fragment.emplace())) return std::nullopt;
  // Each layout is also followed by a count, so this bound is a little generous; it is there to
  // keep resize() in proportion to the bytes.
  if (!rd.count(n, sizeof(WGPUVertexBufferLayout))) return std::nullopt;
  r.buffers.resize(n);
  r.attributes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t attributes = 0;
    if (!rd.pod(r.buffers[i]) || !rd.count(attributes, sizeof(WGPUVertexAttribute))) return std::nullopt;
    r.buffers[i].nextInChain = nullptr;
    r.buffers[i].attributes = nullptr;
    // Taken from the count just read and not from the stored structure, so that it cannot disagree
    // with the size of the vector it will describe.
    r.buffers[i].attributeCount = attributes;
    r.attributes[i].resize(attributes);
    for (WGPUVertexAttribute& a : r.attributes[i]) {
      rd.pod(a);
      a.nextInChain = nullptr;
    }
  }
  if (!rd.count(n, sizeof(WGPUColorTargetState))) return std::nullopt;
  r.targets.resize(n);
  r.blends.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    bool blended = false;
    if (!rd.pod(r.targets[i]) || !rd.pod(blended)) return std::nullopt;
    r.targets[i].nextInChain = nullptr;
    r.targets[i].blend = nullptr;
    // The read is not checked here; if it fails, a checked read further down fails as well.
    if (blended) rd.pod(r.blends[i].emplace());
  }
  bool has_depth = false;
  if (!rd.pod(has_depth)) return std::nullopt;
  if (has_depth) {
    rd.pod(r.depth.emplace());
    r.depth->nextInChain = nullptr;
  }
  rd.pod(r.primitive);
  rd.pod(r.multisample);
  Digest stored{};
  // This check also covers the unchecked reads of the blend, depth, primitive and multisample
  // states above, because one failed read makes this one fail.
  if (!rd.pod(stored)) return std::nullopt;
  r.primitive.nextInChain = nullptr;
  r.multisample.nextInChain = nullptr;
  // Worked out afresh from what was read. If a byte of a hashed field has changed on disk, the two
  // digests differ and the recipe is refused.
  r.digest = digest_of(r);
  if (r.digest != stored) return std::nullopt;
  return r;
}

std::vector<std::byte> write_recipes(const std::vector<const Recipe*>& recipes) {
  // The recipes keep the order they are given in, which is the order the next start makes them in.
  Writer w;
  w.pod(static_cast<std::uint64_t>(recipes.size()));
  for (const Recipe* r : recipes) write_recipe(w, *r);
  // bytes() returns a reference, so without the move the whole list would be copied.
  return std::move(w.bytes());
}

// Every recipe of the bytes, or none when any is not whole.
std::vector<Recipe> read_recipes(std::span<const std::byte> bytes) {
  Reader rd(bytes);
  std::size_t n = 0;
  // A recipe takes more than 64 bytes, its digest alone being 32. The bound turns away a count
  // that the list could not hold.
  if (!rd.count(n, 64)) return {};
  std::vector<Recipe> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = read_recipe(rd);
    if (!r) return {};
    out.push_back(std::move(*r));
  }
  // Bytes left over after the last recipe mean that the count and the contents do not belong
  // together.
  if (!rd.done()) return {};
  return out;
}

// ---- Stand-in resources, 1 x 1 or a few bytes, that a use of a pipeline binds ----

webgpu::Buffer stand_in_buffer(const webgpu::Device& device, std::uint64_t size, WGPUBufferUsage usage) {
  // Nothing is ever written to these buffers. WebGPU hands out new buffers filled with zeros, and
  // the indirect arguments made here count on that to ask for no work.
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = size;
  desc.usage = usage;
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(device.get(), &desc));
}

// The texture's handle is let go on return; the view keeps the texture itself alive. The format
// must allow the usage and the sample count asked for, or the device reports an error.
webgpu::TextureView stand_in_view(const webgpu::Device& device, WGPUTextureFormat format,
                                  WGPUTextureViewDimension dimension, WGPUTextureUsage usage, std::uint32_t samples) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.format = format;
  desc.usage = usage;
  desc.sampleCount = samples;
  desc.size = {1, 1, 1};
  if (dimension == WGPUTextureViewDimension_3D) desc.dimension = WGPUTextureDimension_3D;
  if (dimension == WGPUTextureViewDimension_1D) desc.dimension = WGPUTextureDimension_1D;
  // A cube view covers six layers, and a cube array of a single cube covers six as well.
  if (dimension == WGPUTextureViewDimension_Cube || dimension == WGPUTextureViewDimension_CubeArray) {
    desc.size.depthOrArrayLayers = 6;
  }
  const auto texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(device.get(), &desc));
  WGPUTextureViewDescriptor view = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  // A layout that names no dimension means 2D, so the view is made as 2D to match.
  view.dimension = dimension == WGPUTextureViewDimension_Undefined ? WGPUTextureViewDimension_2D : dimension;
  return webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), &view));
}

// ---- A helper device and what it makes ----

class Helper {
 public:
  // Takes the device over. The error handler holds this object's address, so a Helper must stay
  // where it was made; run_helper() builds it in place for that reason.
  explicit Helper(webgpu::Gpu gpu) : gpu_(std::move(gpu)) {
    // A pipeline a helper cannot make costs only its warm-up: its errors
    // are counted here, never logged as the renderer's.
    gpu_.errors->set_handler([this](WGPUErrorType, std::string_view) { errors_.fetch_add(1); });
    // Twelve bytes are three 32-bit workgroup counts, x, y and z, left at zero.
    dispatch_args_ = stand_in_buffer(gpu_.device, 12, WGPUBufferUsage_Indirect);
  }
  // Taken off before the members go: an error that comes up while the device is torn down must not
  // reach a count that no longer exists.
  ~Helper() { gpu_.errors->set_handler({}); }

  // Makes the pipeline and records one use that draws nothing: no
  // workgroups, or three vertices with no fragments. False when the device
  // reported an error.
  bool compile(const Recipe& r) {
    // Errors come through the handler and not as return values, so this compile's own are the rise
    // in the count until the wait ends: 2 here and 3 at the end is a failure.
    const std::uint32_t before = errors_.load();
    std::vector<webgpu::BindGroupLayout> layouts;
    // The same layouts as bare handles, in the form the descriptor needs; the vector above owns
    // them.
    std::vector<WGPUBindGroupLayout> raw_layouts;
    for (const auto& entries : r.groups) {
      WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
      desc.entryCount = entries.size();
      desc.entries = entries.data();
      layouts.push_back(webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(gpu_.device.get(), &desc)));
      raw_layouts.push_back(layouts.back().get());
    }
    WGPUPipelineLayoutDescriptor layout_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    layout_desc.bindGroupLayoutCount = raw_layouts.size();
    layout_desc.bindGroupLayouts = raw_layouts.data();
    const auto layout =
        webgpu::PipelineLayout::adopt(wgpuDeviceCreatePipelineLayout(gpu_.device.get(), &layout_desc));

    std::vector<webgpu::BindGroup> groups;
    std::vector<std::uint32_t> dynamic_counts;
    std::vector<webgpu::Buffer> buffers;
    std::vector<webgpu::TextureView> views;
    std::vector<webgpu::Sampler> samplers;
    for (std::size_t g = 0; g < r.groups.size(); ++g) {
      std::vector<WGPUBindGroupEntry> entries;
      std::uint32_t dynamic = 0;
      for (const WGPUBindGroupLayoutEntry& e : r.groups[g]) {
        WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
        entry.binding = e.binding;
        if (e.buffer.type != WGPUBufferBindingType_BindingNotUsed && e.buffer.type != WGPUBufferBindingType_Undefined) {
          const bool uniform = e.buffer.type == WGPUBufferBindingType_Uniform;
          const std::uint64_t size = std::max(uniform ? UNIFORM_BYTES : STORAGE_BYTES, e.buffer.minBindingSize);
          buffers.push_back(
              stand_in_buffer(gpu_.device, size, uniform ? WGPUBufferUsage_Uniform : WGPUBufferUsage_Storage));
          entry.buffer = buffers.back().get();
          entry.size = size;
          // Counted because setting the group later needs exactly one offset for each dynamic
          // buffer in it.
          if (e.buffer.hasDynamicOffset) ++dynamic;
        } else if (e.sampler.type != WGPUSamplerBindingType_BindingNotUsed &&
                   e.sampler.type != WGPUSamplerBindingType_Undefined) {
          samplers.push_back(sampler(e.sampler.type));
          entry.sampler = samplers.back().get();
        } else if (e.texture.sampleType != WGPUTextureSampleType_BindingNotUsed &&
                   e.texture.sampleType != WGPUTextureSampleType_Undefined) {
          // WebGPU textures have one sample or four, so a multisampled binding gets four.
          views.push_back(stand_in_view(gpu_.device, sampled_format(e.texture.sampleType), e.texture.viewDimension,
                                       WGPUTextureUsage_TextureBinding, e.texture.multisampled ? 4 : 1));
          entry.textureView = views.back().get();
        } else if (e.storageTexture.access != WGPUStorageTextureAccess_BindingNotUsed &&
                   e.storageTexture.access != WGPUStorageTextureAccess_Undefined) {
          views.push_back(stand_in_view(gpu_.device, e.storageTexture.format, e.storageTexture.viewDimension,
                                       WGPUTextureUsage_StorageBinding, 1));
          entry.textureView = views.back().get();
        }
        entries.push_back(entry);
      }
      WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
      desc.layout = raw_layouts[g];
      desc.entryCount = entries.size();
      desc.entries = entries.data();
      groups.push_back(webgpu::BindGroup::adopt(wgpuDeviceCreateBindGroup(gpu_.device.get(), &desc)));
      dynamic_counts.push_back(dynamic);
    }

    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(gpu_.device.get(), nullptr));
    // Offsets shared by the groups: a group with two dynamic buffers reads the first two zeros,
    // and one with none reads nothing. There is room for 16 in a group.
    const std::vector<std::uint32_t> zeros(16, 0);
    if (!r.render) {
      compute(r, layout, encoder, groups, dynamic_counts, zeros);
    } else {
      render(r, layout, encoder, groups, dynamic_counts, zeros);
    }
    const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(gpu_.queue.get(), 1, &raw);
    // The driver compiles while the submitted work runs, so the wait is what makes this call last
    // until the shaders are compiled and errors are in. A wait that times out counts as a failure.
    const bool waited = webgpu::wait_for_queue(gpu_, COMPILE_TIMEOUT).has_value();
    return waited && errors_.load() == before;
  }

 private:
  webgpu::ShaderModule module(const Stage& stage) {
    return webgpu::create_wgsl_module(gpu_, stage.source);
  }

  void compute(const Recipe& r, const webgpu::PipelineLayout& layout, const webgpu::CommandEncoder& encoder,
               const std::vector<webgpu::BindGroup>& groups, const std::vector<std::uint32_t>& dynamic_counts,
               const std::vector<std::uint32_t>& zeros) {
    const webgpu::ShaderModule shader = module(r.compute);
    const ComputeDescription d(r, layout.get(), shader.get());
    const auto pipeline =
        webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(gpu_.device.get(), &d.desc));
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Each group goes to the index it had in the recipe, with as many zero offsets as it has
      // dynamic buffers.
      wgpuComputePassEncoderSetBindGroup(pass.get(), static_cast<std::uint32_t>(g), groups[g].get(),
                                         dynamic_counts[g], zeros.data());
    }
    // Indirect, with no workgroups: the driver prepares the shader for the
    // dispatch, which then runs nothing.
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), dispatch_args_.get(), 0);
    wgpuComputePassEncoderEnd(pass.get());
  }

  void render(const Recipe& r, const webgpu::PipelineLayout& layout, const webgpu::CommandEncoder& encoder,
              const std::vector<webgpu::BindGroup>& groups, const std::vector<std::uint32_t>& dynamic_counts,
              const std::vector<std::uint32_t>& zeros) {
    const webgpu::ShaderModule vertex_shader = module(r.compute);
    // Stays empty for a pipeline without a fragment stage, such as one that writes depth alone.
    webgpu::ShaderModule fragment_shader;
    if (r.fragment) fragment_shader = module(*r.fragment);
    const RenderDescription d(r, layout.get(), vertex_shader.get(), fragment_shader.get());
    const auto pipeline = webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(gpu_.device.get(), &d.desc));
    const std::vector<WGPUColorTargetState>& targets = d.targets;

    // The attachments must have the pipeline's own sample count; a count of 0 is taken as 1.
    const std::uint32_t samples = std::max(r.multisample.count, 1u);
    std::vector<webgpu::TextureView> attachments;
    std::vector<WGPURenderPassColorAttachment> colors;
    for (const WGPUColorTargetState& t : targets) {
      WGPURenderPassColorAttachment a = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
      // A target without a format is a gap. It still gets an attachment, with no view, so that the
      // targets after it keep their index: with a gap at 1, the third target stays at 2.
      if (t.format != WGPUTextureFormat_Undefined) {
        attachments.push_back(stand_in_view(gpu_.device, t.format, WGPUTextureViewDimension_2D,
                                            WGPUTextureUsage_RenderAttachment, samples));
        a.view = attachments.back().get();
        a.loadOp = WGPULoadOp_Clear;
        a.storeOp = WGPUStoreOp_Store;
      }
      colors.push_back(a);
    }
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass_desc.colorAttachmentCount = colors.size();
    pass_desc.colorAttachments = colors.data();
    if (r.depth) {
      attachments.push_back(
          stand_in_view(gpu_.device, r.depth->format, WGPUTextureViewDimension_2D, WGPUTextureUsage_RenderAttachment,
                        samples));
      depth.view = attachments.back().get();
      // WebGPU wants load and store operations for the aspects that the format has, and rejects
      // them for an aspect that it lacks.
      if (has_depth(r.depth->format)) {
        depth.depthLoadOp = WGPULoadOp_Clear;
        depth.depthStoreOp = WGPUStoreOp_Store;
        depth.depthClearValue = 1.0f;
      }
      if (has_stencil(r.depth->format)) {
        depth.stencilLoadOp = WGPULoadOp_Clear;
        depth.stencilStoreOp = WGPUStoreOp_Store;
      }
      pass_desc.depthStencilAttachment = &depth;
    }
    std::vector<webgpu::Buffer> vertex_buffers;
    const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
    wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline.get());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      wgpuRenderPassEncoderSetBindGroup(pass.get(), static_cast<std::uint32_t>(g), groups[g].get(), dynamic_counts[g],
                                        zeros.data());
    }
    const std::vector<WGPUVertexBufferLayout>& buffers = d.buffers;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      // A slot with no step mode and no attributes is a gap too. Nothing is bound there, and the
      // slots after it keep their number because i still counts it.
      if (buffers[i].stepMode == WGPUVertexStepMode_Undefined && buffers[i].attributeCount == 0) continue;
      // Three vertices reach three strides into a buffer: at a stride of 32 bytes that is 96 of
      // these 65536.
      vertex_buffers.push_back(stand_in_buffer(gpu_.device, VERTEX_BYTES, WGPUBufferUsage_Vertex));
      wgpuRenderPassEncoderSetVertexBuffer(pass.get(), static_cast<std::uint32_t>(i), vertex_buffers.back().get(), 0,
                                           VERTEX_BYTES);
    }
    // Three vertices, where an empty draw shades none: a CPU driver compiles
    // a vertex stage at the first vertex it shades. The empty scissor keeps
    // the fragments of whatever the stand-ins make from being shaded.
    wgpuRenderPassEncoderSetScissorRect(pass.get(), 0, 0, 0, 0);
    wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass.get());
  }

  // Expects a depth or stencil format; among those, only Stencil8 has no depth. For a colour
  // format the answer would mean nothing.
  static bool has_depth(WGPUTextureFormat f) { return f != WGPUTextureFormat_Stencil8; }
  static bool has_stencil(WGPUTextureFormat f) {
    return f == WGPUTextureFormat_Stencil8 || f == WGPUTextureFormat_Depth24PlusStencil8 ||
           f == WGPUTextureFormat_Depth32FloatStencil8;
  }

  // Picks a format that gives the sample type the layout asks for. The default case serves
  // filterable floats.
  static WGPUTextureFormat sampled_format(WGPUTextureSampleType type) {
    switch (type) {
      case WGPUTextureSampleType_UnfilterableFloat:
        return WGPUTextureFormat_R32Float;
      case WGPUTextureSampleType_Depth:
        return WGPUTextureFormat_Depth32Float;
      case WGPUTextureSampleType_Sint:
        return WGPUTextureFormat_R32Sint;
      case WGPUTextureSampleType_Uint:
        return WGPUTextureFormat_R32Uint;
      default:
        return WGPUTextureFormat_RGBA8Unorm;
    }
  }

  webgpu::Sampler sampler(WGPUSamplerBindingType type) {
    WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
    // A sampler with linear filters does not fit a non-filtering binding, so only a filtering one
    // gets them.
    if (type == WGPUSamplerBindingType_Filtering) {
      desc.magFilter = desc.minFilter = WGPUFilterMode_Linear;
    }
    // Having a compare function is what makes it a comparison sampler; which function it is does
    // not matter, as no fragment is shaded.
    if (type == WGPUSamplerBindingType_Comparison) desc.compare = WGPUCompareFunction_Less;
    return webgpu::Sampler::adopt(wgpuDeviceCreateSampler(gpu_.device.get(), &desc));
  }


  // Declared first and so destroyed last, after the buffer made on its device.
  webgpu::Gpu gpu_;
  std::atomic<std::uint32_t> errors_{0};
  webgpu::Buffer dispatch_args_;
};

}  // namespace

// ---- The recording session ----

struct Session::State {
  // Guards what the renderer's threads and the helpers share. It is let go around compiling,
  // progress callbacks and joining, as each of these can be slow or may need the mutex itself.
  std::mutex mutex;
  // Signalled when a recipe is queued, when one is done, when recording stops and when a helper
  // leaves.
  std::condition_variable changed;
  // stop() ends recording and sets closed together: notes are ignored from then on, and helpers
  // leave once the queue is empty.
  bool recording = true;
  bool closed = false;

  WGPULimits limits = WGPU_LIMITS_INIT;
  std::string identity;  // the adapter and driver, which the helpers must share
  std::string setup;     // the same with the limits and fallbacks, which key the lists
  std::uint32_t spread_runs = 1;
  // The renderer's own device, for the device's own passes below.
  webgpu::Device device;
  webgpu::Queue device_queue;
  bool timestamps = false;  // the frames resolve timestamps
  std::filesystem::path folder;
  std::function<void(std::uint32_t, std::uint32_t)> progress;

  struct NotedModule {
    // Holding a reference keeps the handle's address from being given to another module, so the
    // pointer stays good as a key of the map below.
    webgpu::ShaderModule kept;
    std::string text;
    std::string label;
  };
  struct NotedLayout {
    // Held for the same reason as a module.
    webgpu::BindGroupLayout kept;
    std::vector<WGPUBindGroupLayoutEntry> entries;
    std::string label;
  };
  std::map<WGPUShaderModule, NotedModule> modules;
  std::map<WGPUBindGroupLayout, NotedLayout> layouts;

  std::set<Digest> known;     // compiled by earlier starts
  std::set<Digest> noted;     // this session's
  std::vector<Recipe> seen;   // the same, to be listed for the next start
  std::set<Digest> listed;    // what the list read at the start held
  std::set<Digest> compiled;  // by this session's helpers
  // Not taken in order: run_helper() picks the recipe with the most text.
  std::deque<Recipe> queue;
  std::uint32_t first_left = 0;  // queued or compiling, and not made under a Later
  // Counts the recipes given to the helpers, without those already known.
  std::uint32_t total = 0;
  // Failed compiles count here too, so that it reaches total even when some pipelines cannot be
  // made.
  std::uint32_t done = 0;
  // A value no count reaches, so that the first real one differs from it and is shown.
  std::uint32_t reported = ~0u;  // the last progress shown
  std::uint32_t reported_total = ~0u;
  Clock::time_point last_told;  // of a count told while recording
  Clock::time_point waiting_since;
  Figures figures;
  std::vector<std::thread> helpers;
  std::uint32_t helpers_wanted = 0;
  // Threads that have been started and have not left. At zero nothing more will be compiled, and
  // wait() gives up on what is still queued.
  std::uint32_t helpers_alive = 0;

  // The pipelines made at once from the last start's list, kept alive until
  // the passes have made theirs: the device gives them the same objects.
  std::vector<webgpu::ComputePipeline> made_compute;
  std::vector<webgpu::RenderPipeline> made_render;
  std::uint32_t made = 0;

  bake_cache::Key list_key() const {
    return bake_cache::make_key("compiled-shaders", KNOWN_LIST_VERSION, {}, setup);
  }
  // The passes' pipelines also follow from how many runs the full-screen
  // passes deal their work out over: another count lists others.
  bake_cache::Key recipes_key() const {
    const std::string runs = fmt::format("{} runs", spread_runs);
    const std::array<std::string_view, 1> inputs{runs};
    return bake_cache::make_key("pipelines", KNOWN_LIST_VERSION, inputs, setup);
  }

  void make_listed(const gpu::GpuContext& context, const std::vector<Recipe>& recipes);

  void add(Recipe recipe);
  void start_helpers();
  void run_helper();
  void stop(std::unique_lock<std::mutex>& lock);
  // Until the helpers have compiled everything, or everything not made
  // under a Later.
  void wait(std::unique_lock<std::mutex>& lock, bool all);
};

namespace {

// Guards the pointer below and not what it points to. It is not held while a State's mutex is
// taken.
std::mutex active_mutex;
std::shared_ptr<Session::State> active;
// Depths and not flags, so that scopes can nest, and one set for each thread, so that a scope on
// one thread does not mark pipelines made on another.
thread_local int unnoted_depth = 0;
thread_local int later_depth = 0;
thread_local int unlisted_depth = 0;

// The copy returned keeps the State alive while a note is being taken, even if finish() drops the
// session on another thread meanwhile. It is null under an Unnoted or when no session records.
std::shared_ptr<Session::State> recording_session() {
  if (unnoted_depth > 0) return nullptr;
  std::lock_guard lock(active_mutex);
  return active;
}

std::optional<Stage> stage_of(Session::State& s, WGPUShaderModule module, WGPUStringView entry, std::size_t count,
                              const WGPUConstantEntry* constants) {
  // The caller holds the State's mutex. A module that was not noted has no text to give, so the
  // stage cannot be rebuilt elsewhere and there is none.
  const auto found = s.modules.find(module);
  if (found == s.modules.end()) return std::nullopt;
  Stage stage{found->second.text, std::string(webgpu::text(entry)), {}, found->second.label};
  for (std::size_t i = 0; i < count; ++i) {
    stage.constants.emplace_back(std::string(webgpu::text(constants[i].key)), constants[i].value);
  }
  return stage;
}

bool groups_of(Session::State& s, std::span<const WGPUBindGroupLayout> layouts, Recipe& r) {
  for (WGPUBindGroupLayout layout : layouts) {
    const auto found = s.layouts.find(layout);
    // The recipe may hold some of its groups by now; the callers drop it when this returns false.
    if (found == s.layouts.end()) return false;
    r.groups.push_back(found->second.entries);
    r.group_labels.push_back(found->second.label);
  }
  return true;
}

}  // namespace

// Keeps the text under the module's handle, since a handle does not give its text back. It must
// come before the note of a pipeline that uses the module, or that pipeline is passed over.
void note_module(WGPUShaderModule module, std::string_view text, std::string_view label) {
  const auto s = recording_session();
  if (!s || module == nullptr) return;
  std::lock_guard lock(s->mutex);
  // Asked again under the mutex: the session may have stopped between the lookup and the lock.
  if (!s->recording) return;
  webgpu::ShaderModule kept = webgpu::ShaderModule::retain(module);
  // A device can hand out the same handle for the same module again; the later note then replaces
  // the earlier one.
  s->modules.insert_or_assign(module, Session::State::NotedModule{std::move(kept), std::string(text), std::string(label)});
}

void note_layout(WGPUBindGroupLayout layout, std::span<const WGPUBindGroupLayoutEntry> entries,
                 std::string_view label) {
  const auto s = recording_session();
  if (!s || layout == nullptr) return;
  std::lock_guard lock(s->mutex);
  if (!s->recording) return;
  std::vector<WGPUBindGroupLayoutEntry> copied(entries.begin(), entries.end());
  // A chained structure belongs to the caller and may not outlive the call, so the copy does not
  // point to it.
  for (WGPUBindGroupLayoutEntry& e : copied) e.nextInChain = nullptr;
  webgpu::BindGroupLayout kept = webgpu::BindGroupLayout::retain(layout);
  s->layouts.insert_or_assign(layout, Session::State::NotedLayout{std::move(kept), std::move(copied), std::string(label)});
}

namespace {

// While the passes are made, the thread making them tells the count so
// far, at most every PROGRESS_EVERY: on a first start on a CPU driver their
// making takes longer than the wait for the helpers after it, and a
// loading screen would show no count meanwhile.
void tell_so_far(Session::State& s) {
  std::unique_lock lock(s.mutex);
  if (!s.recording || !s.progress || s.total == 0) return;
  // A count that has already been shown is not repeated.
  if (s.done == s.reported && s.total == s.reported_total) return;
  const Clock::time_point now = Clock::now();
  if (now - s.last_told < PROGRESS_EVERY) return;
  s.last_told = now;
  s.reported = s.done;
  s.reported_total = s.total;
  // Copied so that the callback can run without the mutex: helpers go on meanwhile, and a callback
  // that asks given_work() does not lock itself out.
  const std::uint32_t done = s.done, total = s.total;
  const auto report = s.progress;
  lock.unlock();
  log::info(LOG_TARGET, "{}", progress_text(done, total));
  report(done, total);
}

}  // namespace

void note_compute(const WGPUComputePipelineDescriptor& desc, std::span<const WGPUBindGroupLayout> layouts) {
  const auto s = recording_session();
  if (!s) return;
  {
    std::lock_guard lock(s->mutex);
    if (!s->recording) return;
    Recipe r;
    r.label = std::string(webgpu::text(desc.label));
    // The marks are read from the calling thread, so a Later has to live on the thread that makes
    // the pipeline.
    r.later = later_depth > 0;
    r.unlisted = unlisted_depth > 0;
    auto stage = stage_of(*s, desc.compute.module, desc.compute.entryPoint, desc.compute.constantCount,
                          desc.compute.constants);
    // A pipeline whose module or layout was not noted is left out without a word; it compiles at
    // its first use, as it would with no session.
    if (!stage || !groups_of(*s, layouts, r)) return;
    r.compute = std::move(*stage);
    s->add(std::move(r));
  }
  // Outside the block, because tell_so_far() takes the same mutex and a thread cannot lock it
  // twice.
  tell_so_far(*s);
}

// Copies the descriptor piece by piece, since a recipe outlives what the descriptor points to.
// Each pointer is followed, its contents stored in the recipe, and the pointer then set to null.
void note_render(const WGPURenderPipelineDescriptor& desc, std::span<const WGPUBindGroupLayout> layouts) {
  const auto s = recording_session();
  if (!s) return;
  {
    std::lock_guard lock(s->mutex);
    if (!s->recording) return;
    Recipe r;
    r.render = true;
    r.label = std::string(webgpu::text(desc.label));
    r.later = later_depth > 0;
    r.unlisted = unlisted_depth > 0;
    auto vertex = stage_of(*s, desc.vertex.module, desc.vertex.entryPoint, desc.vertex.constantCount,
                           desc.vertex.constants);
    if (!vertex || !groups_of(*s, layouts, r)) return;
    r.compute = std::move(*vertex);
    for (std::size_t i = 0; i < desc.vertex.bufferCount; ++i) {
      WGPUVertexBufferLayout b = desc.vertex.buffers[i];
      b.nextInChain = nullptr;
      // The attributes are copied before the pointer to them is cleared below; attributeCount
      // stays in the layout for RenderDescription.
      r.attributes.emplace_back(b.attributes, b.attributes + b.attributeCount);
      for (WGPUVertexAttribute& a : r.attributes.back()) a.nextInChain = nullptr;
      b.attributes = nullptr;
      r.buffers.push_back(b);
    }
    if (desc.fragment != nullptr) {
      const WGPUFragmentState& f = *desc.fragment;
      r.fragment = stage_of(*s, f.module, f.entryPoint, f.constantCount, f.constants);
      // Warming up the vertex stage alone would be a different pipeline, so the whole recipe is
      // dropped.
      if (!r.fragment) return;
      for (std::size_t i = 0; i < f.targetCount; ++i) {
        WGPUColorTargetState t = f.targets[i];
        t.nextInChain = nullptr;
        // Read out before the next line clears the pointer. The entry is added for a target
        // without blending too, which keeps blends and targets parallel.
        r.blends.push_back(t.blend != nullptr ? std::optional(*t.blend) : std::nullopt);
        t.blend = nullptr;
        r.targets.push_back(t);
      }
    }
    if (desc.depthStencil != nullptr) {
      r.depth = *desc.depthStencil;
      r.depth->nextInChain = nullptr;
    }
    r.primitive = desc.primitive;
    r.primitive.nextInChain = nullptr;
    r.multisample = desc.multisample;
    r.multisample.nextInChain = nullptr;
    s->add(std::move(r));
  }
  tell_so_far(*s);
}

// The caller holds the mutex. A new recipe is remembered for the lists and goes to the helpers
// unless an earlier start compiled it. Of three new pipelines, one of them made under a Later,
// total grows by 3 and first_left by 2.
void Session::State::add(Recipe recipe) {
  recipe.digest = digest_of(recipe);
  if (!noted.insert(recipe.digest).second) return;
  // Copied before the known ones are turned away, so that the next start's list holds these as
  // well.
  seen.push_back(recipe);
  if (known.count(recipe.digest) != 0) {
    ++figures.known;
    return;
  }
  if (!recipe.later) ++first_left;
  queue.push_back(std::move(recipe));
  ++total;
  // The threads start with the first recipe that needs them, so a start at which everything is
  // known opens no helper device.
  if (helpers.empty()) start_helpers();
  // While recording goes on only helpers wait on this, and one recipe needs one of them.
  changed.notify_one();
}

// Runs under the mutex that add()'s caller holds, so the new threads stop at their first lock
// until it is released.
void Session::State::start_helpers() {
  for (std::uint32_t i = 0; i < helpers_wanted; ++i) {
    // Counted here and not in the thread, so that wait() cannot find zero before the threads have
    // begun.
    ++helpers_alive;
    helpers.emplace_back([this] { run_helper(); });
  }
}

// Opens a device of its own and compiles recipes from the queue until the session is closed and
// the queue is empty. Without a usable device it leaves at once, and the others take the work.
void Session::State::run_helper() {
  webgpu::DeviceOptions options;
  options.label = "shader warm-up";
  {
    std::lock_guard lock(mutex);
    // The same limits as the renderer's device, so that a pipeline allowed there is allowed here.
    options.required_limits = limits;
  }
  auto gpu = webgpu::open_gpu({}, options);
  bool same = false;
  if (gpu) {
    // What another adapter or driver compiles is of no use to the renderer, so a helper that was
    // given one does no work.
    same = bake_cache::device_identity(webgpu::describe(gpu->adapter)) == identity;
  } else {
    log::debug(LOG_TARGET, "no helper device: {}", gpu.error().message);
  }
  std::optional<Helper> helper;
  if (same) helper.emplace(std::move(*gpu));
  std::unique_lock lock(mutex);
  while (helper) {
    changed.wait(lock, [&] { return !queue.empty() || closed; });
    // Awake with an empty queue means closed. Recipes still queued at closing are compiled first.
    if (queue.empty()) break;
    // The queue is searched from end to end for each recipe. Of equal weights the first one queued
    // is taken: 10, 40, 40 gives the first 40.
    const auto largest = std::max_element(queue.begin(), queue.end(),
                                           [](const Recipe& a, const Recipe& b) { return a.weight() < b.weight(); });
    Recipe r = std::move(*largest);
    queue.erase(largest);
    // Compiling can take minutes; with the mutex held, neither the notes nor the other helpers
    // could go on.
    lock.unlock();
    const auto start = Clock::now();
    const bool made = helper->compile(r);
    log::debug(LOG_TARGET, "{} compiled on a helper in {:.2f}s", r.label,
               std::chrono::duration<double>(Clock::now() - start).count());
    lock.lock();
    // Raised on failure too, or wait() would stay for a pipeline that never comes.
    ++done;
    if (!r.later) --first_left;
    if (made) {
      ++figures.compiled;
      compiled.insert(r.digest);
    } else {
      ++figures.failed;
      log::debug(LOG_TARGET, "a helper could not compile {}", r.label);
    }
    // Wakes all, since the thread in wait() and idle helpers wait on the same condition.
    changed.notify_all();
  }
  --helpers_alive;
  changed.notify_all();
  lock.unlock();
  // After the unlock, so that closing the device holds up nobody. finish() joins this thread and
  // so waits for it too.
  helper.reset();
}

Unnoted::Unnoted() { ++unnoted_depth; }
Unnoted::~Unnoted() { --unnoted_depth; }

Later::Later() { ++later_depth; }
Later::~Later() { --later_depth; }

Unlisted::Unlisted() { ++unlisted_depth; }
Unlisted::~Unlisted() { --unlisted_depth; }

std::string progress_text(std::uint32_t done, std::uint32_t total) {
  return fmt::format("compiling shaders: {} of {}", done, total);
}

// Leaves state_ null when there is nothing to gain or another session is already recording; the
// other methods then do nothing. Otherwise it reads both lists, starts recording, and makes the
// listed pipelines before it returns.
Session::Session(const gpu::GpuContext& context) {
  // A GPU compiles when a pipeline is made; only a CPU driver waits for the
  // first use. Without a folder nothing remembers what was compiled.
  if (context.cpu_threads == 0 || !context.bake_folder) return;
  auto s = std::make_shared<State>();
  s->limits = context.limits;
  // The chain belongs to the context and is not followed from a copy that helpers read later.
  s->limits.nextInChain = nullptr;
  s->device = context.device;
  s->device_queue = context.queue;
  s->timestamps = context.timestamp_query && context.encoder_timestamps;
  s->identity = bake_cache::device_identity(context.info);
  s->setup = bake_cache::device_setup(context.info, context.limits);
  s->spread_runs = static_cast<std::uint32_t>(gpu::spread_runs(context).second);
  s->folder = *context.bake_folder;
  s->progress = context.compile_progress;
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  // One core is left to the renderer: 4 cores give 3 helpers, and 16 give 7, the most.
  // hardware_concurrency() may return 0, which counts as one core and gives one helper.
  s->helpers_wanted = std::clamp(cores - 1, 1u, 7u);
  if (auto list = bake_cache::read_up_to(s->folder, s->list_key(), LARGEST_KNOWN_LIST); list.bytes) {
    // Digests lie back to back, 32 bytes each. A rest too short for one is passed over: 70 bytes
    // give two, and the last 6 are ignored.
    for (std::size_t at = 0; at + 32 <= list.bytes->size(); at += 32) {
      Digest d{};
      std::memcpy(d.data(), list.bytes->data() + at, 32);
      s->known.insert(d);
    }
  }
  {
    std::lock_guard lock(active_mutex);
    // One session records at a time. This one is dropped with state_ still null.
    if (active) return;
    active = s;
  }
  if (auto list = bake_cache::read_up_to(s->folder, s->recipes_key(), LARGEST_RECIPES_LIST); list.bytes) {
    const std::vector<Recipe> recipes = read_recipes(*list.bytes);
    // Kept so that finish() can tell whether the list has changed and needs writing.
    for (const Recipe& r : recipes) s->listed.insert(r.digest);
    s->make_listed(context, recipes);
  }
  state_ = std::move(s);
}

namespace {

// What an asynchronous creation reports back to.
struct Making {
  // Bare pointers are enough here: make_listed() does not return before the callbacks have come.
  Session::State* state;
  std::size_t slot;
};

// While one lives, the errors the device reports on this thread are caught
// here instead of going to its uncaptured-error route.
class CaughtErrors {
 public:
  CaughtErrors(webgpu::Instance instance, WGPUDevice device) : instance_(std::move(instance)), device_(device) {
    // A scope catches a single kind of error, hence one for each. They come off in the opposite
    // order, so end() meets the internal errors first.
    for (WGPUErrorFilter filter : FILTERS) wgpuDevicePushErrorScope(device_, filter);
  }
  ~CaughtErrors() { (void)end(); }
  CaughtErrors(const CaughtErrors&) = delete;
  CaughtErrors& operator=(const CaughtErrors&) = delete;

  // Stops catching; the first error of each kind caught.
  std::vector<std::string> end() {
    std::vector<std::string> caught;
    // end() is called by hand and again by the destructor; the scopes must come off once only.
    if (ended_) return caught;
    ended_ = true;
    for (std::size_t i = 0; i < FILTERS.size(); ++i) {
      // The callback may come after a wait that gave up: it owns its slot.
      auto reply = std::make_shared<std::string>();
      WGPUPopErrorScopeCallbackInfo info = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
      info.mode = WGPUCallbackMode_AllowProcessEvents;
      info.userdata1 = new std::shared_ptr<std::string>(reply);
      info.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u,
                         void*) {
        // Takes back the pointer put in userdata1, so that it is freed whatever the status.
        const std::unique_ptr<std::shared_ptr<std::string>> slot(static_cast<std::shared_ptr<std::string>*>(u));
        if (status == WGPUPopErrorScopeStatus_Success && type != WGPUErrorType_NoError) {
          **slot = fmt::format("{}: {}", webgpu::error_type_name(type), webgpu::text(message));
        }
      };
      const WGPUFuture future = wgpuDevicePopErrorScope(device_, info);
      // After a wait that gave up the callback may still write its reply, so the reply is not
      // read.
      if (!webgpu::wait(instance_, future)) continue;
      if (!reply->empty()) caught.push_back(std::move(*reply));
    }
    return caught;
  }

 private:
  static constexpr std::array<WGPUErrorFilter, 3> FILTERS = {WGPUErrorFilter_Validation, WGPUErrorFilter_OutOfMemory,
                                                             WGPUErrorFilter_Internal};
  webgpu::Instance instance_;
  WGPUDevice device_;
  bool ended_ = false;
};

}  // namespace

void Session::State::make_listed(const gpu::GpuContext& context, const std::vector<Recipe>& recipes) {
  if (recipes.empty()) return;
  const auto start = Clock::now();
  const WGPUDevice device = context.device.get();
  // A listed pipeline this device cannot make is a miss, never an error of
  // the run: its pass makes it again (reporting whatever is wrong with it).
  CaughtErrors caught(context.instance, device);
  // Made the way the passes make theirs, labels included: the device hands
  // the passes these same objects, and their messages name them.
  std::map<std::pair<std::string_view, std::string_view>, webgpu::ShaderModule> shader_modules;
  const auto module_of = [&](const Stage& stage) {
    // An empty slot is made first and filled when it is new. The keys are views into the recipes,
    // which outlive the map, and recipes with the same text and label share one module.
    auto& m = shader_modules[{stage.source, stage.label}];
    if (!m) {
      WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
      wgsl.code = webgpu::view(stage.source);
      WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
      desc.nextInChain = &wgsl.chain;
      desc.label = webgpu::view(stage.label);
      m = webgpu::ShaderModule::adopt(wgpuDeviceCreateShaderModule(device, &desc));
    }
    return m.get();
  };
  // Sized once and never grown, because the callbacks hold the addresses of its elements.
  std::vector<Making> makings(recipes.size());
  // Both vectors have a slot for each recipe; recipe i fills its slot in one of them and leaves
  // the other empty.
  made_compute.resize(recipes.size());
  made_render.resize(recipes.size());
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    const Recipe& r = recipes[i];
    makings[i] = Making{this, i};
    std::vector<webgpu::BindGroupLayout> groups;
    std::vector<WGPUBindGroupLayout> raw_groups;
    for (std::size_t g = 0; g < r.groups.size(); ++g) {
      WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
      desc.label = webgpu::view(r.group_labels[g]);
      desc.entryCount = r.groups[g].size();
      desc.entries = r.groups[g].data();
      groups.push_back(webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(device, &desc)));
      raw_groups.push_back(groups.back().get());
    }
    WGPUPipelineLayoutDescriptor layout_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    layout_desc.label = webgpu::view(r.label);
    layout_desc.bindGroupLayoutCount = raw_groups.size();
    layout_desc.bindGroupLayouts = raw_groups.data();
    const auto layout = webgpu::PipelineLayout::adopt(wgpuDeviceCreatePipelineLayout(device, &layout_desc));
    if (!r.render) {
      // The device reads the descriptor during the call, so d may go before the pipeline is ready.
      const ComputeDescription d(r, layout.get(), module_of(r.compute));
      WGPUCreateComputePipelineAsyncCallbackInfo info = WGPU_CREATE_COMPUTE_PIPELINE_ASYNC_CALLBACK_INFO_INIT;
      info.mode = WGPUCallbackMode_AllowProcessEvents;
      info.userdata1 = &makings[i];
      info.callback = [](WGPUCreatePipelineAsyncStatus status, WGPUComputePipeline pipeline, WGPUStringView, void* u,
                         void*) {
        auto* m = static_cast<Making*>(u);
        // One that fails is made again by its pass, which reports it.
        if (status == WGPUCreatePipelineAsyncStatus_Success) {
          m->state->made_compute[m->slot] = webgpu::ComputePipeline::adopt(pipeline);
        } else if (pipeline != nullptr) {
          wgpuComputePipelineRelease(pipeline);
        }
        // Counted for failures as well, or the loop below would not end. The callbacks come
        // through process_events() on this thread, so the count needs no lock.
        ++m->state->made;
      };
      (void)wgpuDeviceCreateComputePipelineAsync(device, &d.desc, info);
    } else {
      const RenderDescription d(r, layout.get(), module_of(r.compute), r.fragment ? module_of(*r.fragment) : nullptr);
      WGPUCreateRenderPipelineAsyncCallbackInfo info = WGPU_CREATE_RENDER_PIPELINE_ASYNC_CALLBACK_INFO_INIT;
      info.mode = WGPUCallbackMode_AllowProcessEvents;
      info.userdata1 = &makings[i];
      info.callback = [](WGPUCreatePipelineAsyncStatus status, WGPURenderPipeline pipeline, WGPUStringView, void* u,
                         void*) {
        auto* m = static_cast<Making*>(u);
        if (status == WGPUCreatePipelineAsyncStatus_Success) {
          m->state->made_render[m->slot] = webgpu::RenderPipeline::adopt(pipeline);
        } else if (pipeline != nullptr) {
          wgpuRenderPipelineRelease(pipeline);
        }
        ++m->state->made;
      };
      (void)wgpuDeviceCreateRenderPipelineAsync(device, &d.desc, info);
    }
  }
  const auto total = static_cast<std::uint32_t>(recipes.size());
  auto last = Clock::now();
  std::uint32_t reported = ~0u;
  while (true) {
    webgpu::process_events(context.instance);
    const bool over = made == total;
    if (made != reported && (over || Clock::now() - last >= PROGRESS_EVERY)) {
      reported = made;
      last = Clock::now();
      log::info(LOG_TARGET, "{}", progress_text(made, total));
      if (progress) progress(made, total);
    }
    // Leaving sooner would free makings while callbacks still point into it.
    if (over) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    if (made_compute[i] || made_render[i]) ++figures.made;
  }
  const std::vector<std::string> errors = caught.end();
  log::info(LOG_TARGET, "{} of {} pipelines made at once in {:.2f}s", figures.made, total,
            std::chrono::duration<double>(Clock::now() - start).count());
  if (!errors.empty()) {
    // The number comes from the empty slots and not from errors, which holds at most one message
    // of each kind.
    log::debug(LOG_TARGET, "{} listed pipelines could not be made here, first: {}", total - figures.made,
               errors.front());
  }
}

namespace {

// Dawn checks the arguments of indirect draws with a compute pass of its
// own, and turns resolved timestamps into nanoseconds with another; a CPU
// driver compiles each at the device's first use: on a first start, the
// first frame would wait for them. One empty indirect draw and one resolve
// of unwritten timestamps submitted now have the renderer's queue, idle
// while the helpers work, compile them first.
void compile_device_passes(const webgpu::Device& device, const webgpu::Queue& queue, bool timestamps) {
  // Keeps this throwaway pipeline out of whatever session is recording.
  const Unnoted unnoted;
  constexpr std::string_view SOURCE = R"(
@vertex fn vertex_main() -> @builtin(position) vec4f { return vec4f(0.0, 0.0, 0.0, 1.0); }
@fragment fn fragment_main() -> @location(0) vec4f { return vec4f(0.0); }
)";
  const webgpu::ShaderModule module = shaders::module_from_text(device, SOURCE, "indirect draw check");

  WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
  target.format = WGPUTextureFormat_RGBA8Unorm;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fragment_main");
  fragment.targetCount = 1;
  fragment.targets = &target;
  WGPURenderPipelineDescriptor pipeline_desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  pipeline_desc.label = webgpu::view("indirect draw check");
  pipeline_desc.vertex.module = module.get();
  pipeline_desc.vertex.entryPoint = webgpu::view("vertex_main");
  pipeline_desc.fragment = &fragment;
  const auto pipeline = webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(device.get(), &pipeline_desc));

  const webgpu::TextureView view =
      stand_in_view(device, WGPUTextureFormat_RGBA8Unorm, WGPUTextureViewDimension_2D,
                    WGPUTextureUsage_RenderAttachment, 1);
  // Zeros: no vertices.
  const webgpu::Buffer arguments = stand_in_buffer(device, 16, WGPUBufferUsage_Indirect);

  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(device.get(), nullptr));
  WGPURenderPassColorAttachment color = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  color.view = view.get();
  color.loadOp = WGPULoadOp_Clear;
  // The picture is not wanted; the pass is there for the work the device does around it.
  color.storeOp = WGPUStoreOp_Discard;
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.colorAttachmentCount = 1;
  pass_desc.colorAttachments = &color;
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuRenderPassEncoderDrawIndirect(pass.get(), arguments.get(), 0);
  wgpuRenderPassEncoderEnd(pass.get());
  webgpu::QuerySet queries;
  webgpu::Buffer resolved;
  if (timestamps) {
    WGPUQuerySetDescriptor query_desc = WGPU_QUERY_SET_DESCRIPTOR_INIT;
    query_desc.type = WGPUQueryType_Timestamp;
    query_desc.count = 2;
    queries = webgpu::QuerySet::adopt(wgpuDeviceCreateQuerySet(device.get(), &query_desc));
    // Two timestamps of 8 bytes each, so 16 bytes.
    resolved = stand_in_buffer(device, 2 * sizeof(std::uint64_t), WGPUBufferUsage_QueryResolve);
    wgpuCommandEncoderResolveQuerySet(encoder.get(), queries.get(), 0, 2, resolved.get(), 0);
  }
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  const WGPUCommandBuffer raw = commands.get();
  // Not waited for: the renderer's queue compiles these while the helpers work on theirs.
  wgpuQueueSubmit(queue.get(), 1, &raw);
}

}  // namespace

Session::~Session() {
  // finish() joins the helpers, which must happen before their std::thread objects are destroyed.
  // After an explicit finish() state_ is null and nothing is done.
  if (state_) (void)finish();
}

// Stops recording, lets the idle helpers go, and has the renderer's queue
// compile the device's own passes; once.
void Session::State::stop(std::unique_lock<std::mutex>& lock) {
  if (closed) return;
  recording = false;
  closed = true;
  // Gives back the references held on modules and layouts; queued recipes own copies and do not
  // need them.
  modules.clear();
  layouts.clear();
  changed.notify_all();
  waiting_since = Clock::now();
  // With no new pipelines no helper was started, and there is nothing for the queue to do
  // meanwhile.
  if (total == 0) return;
  // Released so that helpers can take recipes while the passes are recorded. closed is already
  // set, so a second call would return at the top.
  lock.unlock();
  compile_device_passes(device, device_queue, timestamps);
  lock.lock();
}

void Session::State::wait(std::unique_lock<std::mutex>& lock, bool all) {
  if (total == 0) return;
  // With 5 recipes, 2 of them made under a Later, finish_first() goes on once the other 3 are
  // done. Having no helper left also ends the wait, as when none could open a device.
  const auto enough = [&] { return helpers_alive == 0 || (all ? done == total : first_left == 0); };
  // The clock's zero, long past on a running machine, so that the first count is shown without a
  // delay.
  auto last = Clock::time_point{};
  while (true) {
    // Decided before the lock is let go for the callback, so that the count shown on the last
    // round is the one that ended the wait.
    const bool over = enough();
    // A count told while recording may have had a smaller total.
    if ((done != reported || total != reported_total) && (over || Clock::now() - last >= PROGRESS_EVERY)) {
      reported = done;
      reported_total = total;
      last = Clock::now();
      const std::uint32_t now_done = done, now_total = total;
      const auto report = progress;
      lock.unlock();
      log::info(LOG_TARGET, "{}", progress_text(now_done, now_total));
      if (report) report(now_done, now_total);
      lock.lock();
    }
    if (over) break;
    // Wakes at least every 100 ms, so that a count held back by PROGRESS_EVERY is shown even when
    // no helper signals.
    changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// True when the helpers were given work. finish() must still be called, or left to the destructor,
// for the rest and for the lists.
bool Session::finish_first() {
  if (!state_) return false;
  State& s = *state_;
  {
    std::lock_guard lock(active_mutex);
    // Done first, so that new notes no longer find the session. One that already holds it sees
    // recording turned off. The test leaves another session's pointer alone.
    if (active == state_) active.reset();
  }
  std::unique_lock lock(s.mutex);
  s.stop(lock);
  s.wait(lock, false);
  // The caller goes on, and the screen that showed the count may go with it:
  // what finish() waits for is logged, and reported only through report_to.
  s.progress = nullptr;
  return s.total > 0;
}

void Session::report_to(std::function<void(std::uint32_t, std::uint32_t)> progress) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // wait() copies the callback each time it shows a count, so a new one takes effect with the next
  // count.
  state_->progress = std::move(progress);
  // A new screen is shown where things stand at least once.
  state_->reported = ~0u;
}

bool Session::given_work() const {
  // Once finish() has dropped the State this is false, whatever was compiled before.
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->total > 0;
}

Figures Session::finish() {
  if (!state_) return {};
  State& s = *state_;
  {
    std::lock_guard lock(active_mutex);
    if (active == state_) active.reset();
  }
  std::unique_lock lock(s.mutex);
  // Does nothing when finish_first() has already stopped the session.
  s.stop(lock);
  if (s.total > 0) {
    s.wait(lock, true);
    log::info(LOG_TARGET, "{} shaders compiled on {} helpers in {:.2f}s ({} could not be)", s.figures.compiled,
              s.helpers.size(), std::chrono::duration<double>(Clock::now() - s.waiting_since).count(),
              s.figures.failed);
  }
  // Nothing is reported after this: the caller's screen may go.
  s.progress = nullptr;
  // Moved out and joined without the mutex, because each helper needs it once more on its way out.
  std::vector<std::thread> helpers = std::move(s.helpers);
  lock.unlock();
  for (std::thread& t : helpers) t.join();
  lock.lock();
  // Written only when something new was compiled. Failed pipelines are not in the list, so the
  // next start tries them again.
  if (!s.compiled.empty()) {
    std::set<Digest> all = s.known;
    all.insert(s.compiled.begin(), s.compiled.end());
    std::vector<std::byte> bytes;
    // Plain digests one after another, as the constructor reads them: 54 of them make 54 x 32 =
    // 1728 bytes.
    for (const Digest& d : all) {
      const auto* p = reinterpret_cast<const std::byte*>(d.data());
      bytes.insert(bytes.end(), p, p + d.size());
    }
    (void)bake_cache::write(s.folder, s.list_key(), bytes);
  }
  // The next start makes at once what this one compiled or found compiled.
  std::vector<const Recipe*> listing;
  std::set<Digest> listed;
  for (const Recipe& r : s.seen) {
    if (r.unlisted || (s.compiled.count(r.digest) == 0 && s.known.count(r.digest) == 0)) continue;
    // Pointers into seen stay good, since nothing is added to it once recording has stopped.
    listing.push_back(&r);
    listed.insert(r.digest);
  }
  // The same set of digests as at the start leaves the stored list untouched, even if the order
  // differs.
  if (!listing.empty() && listed != s.listed) (void)bake_cache::write(s.folder, s.recipes_key(), write_recipes(listing));
  // The passes have made their own by now, so the early references are no longer needed to keep
  // the pipelines alive.
  s.made_compute.clear();
  s.made_render.clear();
  // Copied out first, since dropping the State below may destroy it.
  const Figures figures = s.figures;
  // The mutex lives inside the State and must not be locked when the State goes.
  lock.unlock();
  state_.reset();
  return figures;
}

}  // namespace tarnwick::render::warmup
