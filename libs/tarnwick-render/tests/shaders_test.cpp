#include "tarnwick/render/shaders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "render_gpu_testing.h"

namespace tarnwick::render::shaders {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using render::testing::fatal_message;

// A small library of our own, so that expansion is tested apart from the
// real files.
constexpr std::array<ShaderFile, 9> FIXTURE{{
    {"a.wgsl", "// a\n#include \"b.wgsl\"\n#include \"c.wgsl\"\nfn a() {}\n"},
    {"b.wgsl", "// b\n#include \"d.wgsl\"\nfn b() {}\n"},
    {"c.wgsl", "// c\n  #include \"d.wgsl\"  \nfn c() {}"},
    {"d.wgsl", "fn d() {}\n"},
    {"self.wgsl", "fn s() {}\n#include \"self.wgsl\"\nfn t() {}\n"},
    {"plain.wgsl", "#include\t\"d.wgsl\"\n// #include \"d.wgsl\"\n#included \"d.wgsl\"\n"},
    {"crlf.wgsl", "x\r\ny\r\n\r\nz"},
    {"missing.wgsl", "fn m() {}\n#include \"nowhere.wgsl\"\n"},
    {"switches.wgsl",
     "const SKINNING: bool = true;\nconst SWAYING: bool = true;\nfn f() { if (SKINNING) {} }\n"},
}};

TEST(ShaderIncludes, ExpandsNestedAndRepeatedFilesOnceAtTheirFirstInclude) {
  EXPECT_EQ(source(FIXTURE, "a.wgsl"), "// a\n// b\nfn d() {}\nfn b() {}\n// c\nfn c() {}\nfn a() {}\n");
}

TEST(ShaderIncludes, FileIncludingItselfKeepsItsOwnTextWithoutTheIncludeLine) {
  EXPECT_EQ(source(FIXTURE, "self.wgsl"), "fn s() {}\nfn t() {}\n");
}

TEST(ShaderIncludes, OnlyASpaceAfterTheDirectiveMakesAnInclude) {
  // A tab, a comment in front or a longer word: ordinary lines, copied.
  EXPECT_EQ(source(FIXTURE, "plain.wgsl"), "#include\t\"d.wgsl\"\n// #include \"d.wgsl\"\n#included \"d.wgsl\"\n");
}

TEST(ShaderIncludes, LineEndsBecomeLineFeeds) {
  EXPECT_EQ(source(FIXTURE, "crlf.wgsl"), "x\ny\n\nz\n");
}

TEST(ShaderIncludes, SharedSeenSetSkipsFilesAlreadyExpanded) {
  std::string out;
  std::set<std::string, std::less<>> seen{"d.wgsl"};
  expand_includes(FIXTURE, "b.wgsl", out, seen);
  EXPECT_EQ(out, "// b\nfn b() {}\n");
  EXPECT_EQ(seen, (std::set<std::string, std::less<>>{"b.wgsl", "d.wgsl"}));
}

TEST(ShaderIncludes, UnknownFilesEndTheRun) {
  EXPECT_EQ(fatal_message([] { source(FIXTURE, "nothing.wgsl"); }), "unknown shader file: nothing.wgsl");
  EXPECT_EQ(fatal_message([] { source(FIXTURE, "missing.wgsl"); }), "unknown shader include: nowhere.wgsl");
  // Paths are compared exactly.
  EXPECT_EQ(fatal_message([] { source(FIXTURE, "A.wgsl"); }), "unknown shader file: A.wgsl");
}

TEST(ShaderSwitches, TurnOffSkinningAndSwayingWhereTheSceneHasNone) {
  const std::string on = source(FIXTURE, "switches.wgsl");
  const std::string off = expand_for(FIXTURE, "switches.wgsl", false, false);
  EXPECT_EQ(off, "const SKINNING: bool = false;\nconst SWAYING: bool = false;\nfn f() { if (SKINNING) {} }\n");
  EXPECT_EQ(expand_for(FIXTURE, "switches.wgsl", true, true), on);
  EXPECT_EQ(expand_for(FIXTURE, "switches.wgsl", false, true),
            "const SKINNING: bool = false;\nconst SWAYING: bool = true;\nfn f() { if (SKINNING) {} }\n");
}

TEST(ShaderSwitches, AFileWithoutTheSwitchLineEndsTheRun) {
  EXPECT_EQ(fatal_message([] { expand_for(FIXTURE, "d.wgsl", false, true); }), "d.wgsl doesn't skin");
  EXPECT_EQ(fatal_message([] { expand_for(FIXTURE, "d.wgsl", true, false); }), "d.wgsl doesn't sway");
}

TEST(ShaderBands, CountIsThreeOrOneMoreThanTheLastUsedSpareBand) {
  struct Case {
    std::array<std::uint32_t, 8> sizes;
    std::uint32_t count;
  };
  for (const Case& c : std::vector<Case>{{{5, 5, 5, 0, 0, 0, 0, 0}, 3},
                                         {{5, 5, 5, 1, 0, 0, 0, 0}, 4},
                                         {{5, 5, 5, 0, 0, 2, 0, 0}, 6},
                                         {{5, 5, 5, 1, 0, 0, 0, 9}, 8},
                                         {{0, 0, 0, 0, 0, 0, 0, 0}, 3}}) {
    BandPlan plan;
    plan.banded = true;
    std::memcpy(plan.sizes, c.sizes.data(), sizeof(plan.sizes));
    EXPECT_EQ(band_count(plan), c.count);
  }
}

std::string recorded_rewrite(std::string_view text, std::uint32_t bands, std::uint32_t chunk) {
  return fmt::format("{}// bands {} chunk {}\n", text, bands, chunk);
}

TEST(ShaderBands, BandedPlanRewritesThePoolAfterTheSwitches) {
  BandPlan plan;
  plan.banded = true;
  plan.sizes[0] = plan.sizes[1] = plan.sizes[2] = 4;
  plan.sizes[4] = 7;
  plan.cluster_chunk = 1000;
  EXPECT_EQ(expand_for(FIXTURE, "d.wgsl", true, true, &plan, recorded_rewrite), "fn d() {}\n// bands 5 chunk 1000\n");
  plan.banded = false;
  EXPECT_EQ(expand_for(FIXTURE, "d.wgsl", true, true, &plan, recorded_rewrite), "fn d() {}\n");
  plan.banded = true;
  EXPECT_THAT(fatal_message([&] { expand_for(FIXTURE, "d.wgsl", true, true, &plan); }), HasSubstr("band rewrite"));
}

TEST(ShaderSections, StripCutsEveryNamedSectionAndStrayEndMarkers) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view stripped;
  };
  const std::vector<Case> cases = {
      {"depth", "a\n// depth:begin\nb\n// depth:end\nc\n  // depth:begin  \nd\n\t// depth:end\ne", "a\nc\ne"},
      {"depth", "a\n// depth:end\nb\n", "a\nb\n"},
      {"glow", "a\n// depth:begin\nb\n// depth:end\n", "a\n// depth:begin\nb\n// depth:end\n"},
      {"depth", "a\r\n// depth:begin\r\nb\r\n// depth:end\r\nc\r\n", "a\r\nc\r\n"},
      {"depth", "a\n// depth:begin\nb\n", "a\n"},
      {"depth", "a\n// depth:beginning\n//depth:end\n", "a\n// depth:beginning\n//depth:end\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_section(c.text, c.name), c.stripped) << c.text;
}

TEST(ShaderSections, DepthFromPyramidReadsThePyramidAndDropsTheOpaqueDepthBinding) {
  const std::string text =
      "// opaque-depth:begin\n@group(0) @binding(1) var opaque_depth: texture_2d<f32>;\n// opaque-depth:end\n"
      "fn f(p: vec2i) -> f32 { return textureLoad(opaque_depth, p, 0).r + textureLoad(opaque_depth, p, 0).r; }\n";
  EXPECT_EQ(depth_from_pyramid(text),
            "fn f(p: vec2i) -> f32 { return textureLoad(depth_pyramid, p, 0).r + textureLoad(depth_pyramid, p, 0).r; }\n");
  EXPECT_EQ(fatal_message([] { depth_from_pyramid("fn f() {}\n"); }), "the shader doesn't read opaque_depth");
}

TEST(ShaderLibrary, PathsAreUniqueAndEveryFileExpands) {
  std::set<std::string_view> paths;
  ASSERT_FALSE(library().empty());
  for (const ShaderFile& file : library()) {
    EXPECT_TRUE(paths.insert(file.path).second) << file.path;
    EXPECT_TRUE(file.path.ends_with(".wgsl")) << file.path;
    const std::string expanded = source(file.path);
    EXPECT_EQ(expanded.find('\r'), std::string::npos) << file.path;
    EXPECT_EQ(expanded.find("#include "), std::string::npos) << file.path;
  }
  EXPECT_NE(find("common/frame.wgsl"), nullptr);
  EXPECT_EQ(find("common/Frame.wgsl"), nullptr);
  // Both switches on: the text of the plain expansion.
  EXPECT_EQ(expand_for("common/frame.wgsl", true, true), source("common/frame.wgsl"));
}

// ---- Compiling through Dawn ----

struct Diagnostics {
  bool answered = false;
  std::vector<std::string> messages;
};

void on_compilation(WGPUCompilationInfoRequestStatus status, const WGPUCompilationInfo* info, void* userdata1, void*) {
  callback_boundary([&] {
    auto* d = static_cast<Diagnostics*>(userdata1);
    d->answered = status == WGPUCompilationInfoRequestStatus_Success;
    if (info == nullptr) return;
    for (std::size_t i = 0; i < info->messageCount; ++i) {
      const WGPUCompilationMessage& m = info->messages[i];
      if (m.type == WGPUCompilationMessageType_Info) continue;
      d->messages.push_back(fmt::format("{}:{}: {}", m.lineNum, m.linePos, webgpu::text(m.message)));
    }
  });
}

// The errors and warnings Dawn reports for a module.
std::vector<std::string> diagnostics(const webgpu::Gpu& gpu, const webgpu::ShaderModule& module) {
  Diagnostics d;
  WGPUCompilationInfoCallbackInfo info = WGPU_COMPILATION_INFO_CALLBACK_INFO_INIT;
  info.mode = WGPUCallbackMode_AllowProcessEvents;
  info.callback = on_compilation;
  info.userdata1 = &d;
  auto waited = webgpu::wait(gpu.instance, wgpuShaderModuleGetCompilationInfo(module.get(), info));
  if (!waited) return {waited.error().message};
  if (!d.answered) return {"no compilation information"};
  return d.messages;
}

bool has_entry_point(std::string_view text) {
  return text.find("@compute") != std::string_view::npos || text.find("@vertex") != std::string_view::npos ||
         text.find("@fragment") != std::string_view::npos;
}

TEST(ShaderLibraryOnGpu, EveryFileWithAnEntryPointCompilesWithoutErrorsOrWarnings) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  std::vector<std::pair<std::string, std::string>> modules;  // label, text
  for (const ShaderFile& file : library()) {
    const std::string text = source(file.path);
    if (!has_entry_point(text)) continue;
    modules.emplace_back(std::string(file.path), text);
    if (file.path == "vg/resolve.wgsl") modules.emplace_back("vg/resolve.wgsl without depth", strip_section(text, "depth"));
  }
  // The shared include-only files, used the way a pass uses them.
  modules.emplace_back("common files",
                       source("common/math.wgsl") + source("common/frame.wgsl") +
                           "@group(0) @binding(0) var<uniform> frame: Frame;\n"
                           "@group(0) @binding(1) var<storage, read_write> out: array<vec4f>;\n"
                           "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3u) {\n"
                           "  let w = reconstruct_world(id.xy, 0.5);\n"
                           "  let n = oct_decode(oct_encode(normalize(w + vec3f(0.0, 0.0, 1.0))));\n"
                           "  let u = vec2f(hash_to_unit(id.x), interleaved_gradient_noise(vec2f(id.xy)));\n"
                           "  let d = cosine_sample(n, r2_sequence(id.y, u));\n"
                           "  out[id.x] = vec4f(d * luminance(frame.sun_color), sq(PI));\n"
                           "}\n");
  for (const auto& [label, text] : modules) {
    // A library file goes through `module`, as the passes make theirs.
    const webgpu::ShaderModule made =
        find(label) != nullptr ? module(gpu.device, label) : module_from_text(gpu.device, text, label);
    EXPECT_THAT(diagnostics(gpu, made), IsEmpty()) << label;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(ShaderLibraryOnGpu, AFaultyShaderIsReportedByTheGpuLayer) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const webgpu::ShaderModule module = module_from_text(gpu.device, "fn f() -> u32 { return 1.5; }\n", "faulty");
  EXPECT_THAT(diagnostics(gpu, module), ::testing::Not(IsEmpty()));
  gpu.process_events();
  EXPECT_THAT(errors.take(), ::testing::Not(IsEmpty()));
}

}  // namespace
}  // namespace tarnwick::render::shaders
