#include "tarnwick/render/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/render/gpu.h"

namespace tarnwick::render::memory {
namespace {

using ::testing::HasSubstr;

struct TextureCase {
  const char* name;
  WGPUTextureFormat format;
  std::uint32_t width, height, depth, levels;
  WGPUTextureDimension dimension;
  std::uint64_t bytes;
};

TEST(MemoryTextureBytes, CountsEveryLevelOfEveryLayer) {
  const TextureCase cases[] = {
      {"one texel", WGPUTextureFormat_RGBA8Unorm, 1, 1, 1, 1, WGPUTextureDimension_2D, 4},
      {"half floats", WGPUTextureFormat_RGBA16Float, 320, 180, 1, 1, WGPUTextureDimension_2D, 320 * 180 * 8},
      {"five layers", WGPUTextureFormat_Depth32Float, 2048, 2048, 5, 1, WGPUTextureDimension_2D, 2048ull * 2048 * 5 * 4},
      // 4x4 + 2x2 + 1x1 texels, each level keeping its 3 layers.
      {"a mip chain of layers", WGPUTextureFormat_R32Float, 4, 4, 3, 3, WGPUTextureDimension_2D, (16 + 4 + 1) * 3 * 4},
      // A 3-D texture's depth halves with its levels: 8 + 1 texels.
      {"a 3-D chain", WGPUTextureFormat_R8Unorm, 2, 2, 2, 2, WGPUTextureDimension_3D, 8 + 1},
      // Blocks of 4 x 4: a 6 x 6 level is 2 x 2 blocks, its next (3 x 3) one block.
      {"blocks", WGPUTextureFormat_BC7RGBAUnorm, 6, 6, 1, 2, WGPUTextureDimension_2D, (4 + 1) * 16},
      {"small blocks", WGPUTextureFormat_BC4RUnorm, 8, 8, 1, 1, WGPUTextureDimension_2D, 4 * 8},
      {"two floats", WGPUTextureFormat_RG32Float, 10, 10, 1, 1, WGPUTextureDimension_2D, 800},
      {"four floats", WGPUTextureFormat_RGBA32Float, 10, 1, 1, 1, WGPUTextureDimension_2D, 160},
  };
  for (const TextureCase& c : cases) {
    EXPECT_EQ(texture_bytes(c.format, c.width, c.height, c.depth, c.levels, c.dimension), c.bytes) << c.name;
  }
}

TEST(MemoryTally, APartIsReplacedByItsNextStepAndKeptByAStepThatMakesNothing) {
  gpu::GpuContext context;
  MemoryTally& tally = *context.memory;
  {
    Scope scope(context, "sky");
    tally.record(MemoryTally::Kind::Texture, "sky view", 400);
    tally.record(MemoryTally::Kind::Buffer, "sky params", 100);
    scope.move_to("post", "targets");
    tally.record(MemoryTally::Kind::Texture, "bloom", 1000);
  }
  {
    // Made again, smaller: the old targets went with the old step.
    const Scope scope(context, "post", "targets");
    tally.record(MemoryTally::Kind::Texture, "bloom", 300);
  }
  {
    // A step that made nothing leaves the sky as it was.
    const Scope scope(context, "sky");
  }
  tally.record(MemoryTally::Kind::Buffer, "outside", 7);

  MemoryTable table = tally.table();
  ASSERT_EQ(table.passes.size(), 3u);
  EXPECT_EQ(table.passes[0].pass, "sky");
  EXPECT_EQ(table.passes[0].texture_bytes, 400u);
  EXPECT_EQ(table.passes[0].buffer_bytes, 100u);
  EXPECT_EQ(table.passes[0].textures, 1u);
  EXPECT_EQ(table.passes[0].buffers, 1u);
  EXPECT_EQ(table.passes[1].pass, "post");
  EXPECT_EQ(table.passes[1].bytes(), 300u);
  EXPECT_EQ(table.passes[2].pass, UNSCOPED);
  EXPECT_EQ(table.total, 807u);

  tally.forget("sky");
  table = tally.table();
  EXPECT_EQ(table.total, 307u);
  tally.clear();
  EXPECT_TRUE(tally.table().passes.empty());
  EXPECT_EQ(tally.table().total, 0u);
}

TEST(MemoryTally, NestedScopesCountTheInnermost) {
  gpu::GpuContext context;
  MemoryTally& tally = *context.memory;
  {
    const Scope outer(context, "scene");
    tally.record(MemoryTally::Kind::Buffer, "pages", 64);
    {
      const Scope inner(context, "streaming");
      tally.record(MemoryTally::Kind::Buffer, "requests", 8);
    }
    tally.record(MemoryTally::Kind::Buffer, "records", 32);
  }
  const MemoryTable table = tally.table();
  ASSERT_EQ(table.passes.size(), 2u);
  EXPECT_EQ(table.passes[0].pass, "scene");
  EXPECT_EQ(table.passes[0].bytes(), 96u);
  EXPECT_EQ(table.passes[0].buffers, 2u);
  EXPECT_EQ(table.passes[1].pass, "streaming");
}

TEST(MemoryTableText, GivesTheTotalThePeakAndAPassALineLargestFirst) {
  MemoryTable table;
  table.passes.push_back(PassMemory{"gi volume", 3u << 20, 1u << 20, 5, 1});
  table.passes.push_back(PassMemory{"sky", 0, 1u << 19, 0, 1});
  table.total = (4u << 20) + (1u << 19);
  EXPECT_EQ(table_text(table, 100ull << 20),
            "gpu memory: 4.5 MiB in 2 passes | peak resident 100.0 MiB\n"
            "  gi volume 4.0 MiB (5 buffers 3.0 MiB, 1 texture 1.0 MiB)\n"
            "  sky 0.5 MiB (0 buffers 0.0 MiB, 1 texture 0.5 MiB)\n");
}

TEST(MemoryPeakResident, IsAtLeastWhatThisProcessHolds) {
  const std::string held(8u << 20, 'x');
  EXPECT_GE(peak_resident_bytes(), held.size());
  EXPECT_THAT(table_text(MemoryTable{}, peak_resident_bytes()), HasSubstr("gpu memory: 0.0 MiB in 0 passes"));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TARNWICK_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_OWN_ALLOCATOR 1
#endif

// Resident bytes now, or 0 where /proc says nothing.
std::uint64_t resident_now() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(MemoryReleaseFreeHeap, GivesBackThePagesMallocHoldsFree) {
#if defined(TARNWICK_OWN_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator keeps a heap of its own";
#else
  if (resident_now() == 0) GTEST_SKIP() << "no /proc/self/statm here";
  // Blocks this small come from malloc's heap, not from mappings of their
  // own. free() would give back a free end of the heap by itself; that is
  // turned off here, so the freed pages stay resident until they are given
  // back, wherever in a heap left in pieces by earlier tests they lie.
  struct KeepFreedEnds {
    KeepFreedEnds() { mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()); }
    ~KeepFreedEnds() { mallopt(M_TRIM_THRESHOLD, 128 * 1024); }  // the C library's default
  } keep;
  constexpr std::size_t BLOCK = 32u << 10;
  constexpr std::size_t COUNT = 2048;  // 64 MiB
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < COUNT; ++i) {
    auto* block = static_cast<char*>(std::malloc(BLOCK));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, BLOCK);
    asm volatile("" : : "r"(block) : "memory");
    blocks.push_back(block);
  }
  for (char* block : blocks) std::free(block);
  const std::uint64_t before = resident_now();
  release_free_heap();
  const std::uint64_t after = resident_now();
  EXPECT_GE(before, after + (COUNT * BLOCK) / 2) << "resident " << before << " bytes before, " << after << " after";
#endif
}

}  // namespace
}  // namespace tarnwick::render::memory
