// The bakes kept on disk: where they go, what keys them, which stored files
// are read back and which are baked again (and rewritten), a folder that
// cannot be written, and the cloud noise and Milky Way read back bit for bit
// equal to a fresh bake. Then what Dawn compiles, kept the same way: read
// back as stored or not at all, and a second device that reads its shaders
// back and draws the same picture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache_damage_testing.h"
#include "cloud_noise_bytes.h"
#include "environment_testing.h"
#include "gpu_objects.h"
#include "render_gpu_testing.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/lighting/mod.h"
#include "tarnwick/render/shader_cache.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render {
namespace {

namespace fs = std::filesystem;
using bake_cache::Key;
using bake_cache::Miss;
using bake_cache::Outcome;
using testing::noise_bytes;
using webgpu::gpu_testing::CapturedErrors;

// A fresh folder of the test's own, removed afterwards.
class TempFolder {
 public:
  // The process number keeps test programs running side by side apart, and the counter keeps
  // folders within one process apart, since a test may hold two at once. Process numbers are
  // reused, so whatever already stands at the name is removed before the folder is made.
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("tarnwick-bake-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The overload taking an error code is used because a destructor must not throw: a folder that
  // cannot be removed is left behind instead of ending the test program.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the characters by the view's size, so a literal's closing zero is not among them: "half"
// gives 4 bytes. The result owns its bytes and may outlive the text.
std::vector<std::byte> bytes_of(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

// Reads in binary to the end of the file. A file that cannot be opened gives the same empty vector
// as an empty one, so callers use it on files they expect to be there.
std::vector<std::byte> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const std::byte*>(chars.data());
  return {p, p + chars.size()};
}

// Replaces the file's whole content, and an empty vector leaves a file of zero bytes. The stream
// closes on return, so a read that follows sees what was written. The parent folder must already
// exist.
void put_file(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Holds the number and the device text fixed, so two keys made here differ by name or input alone.
// The cases with another key's file rely on this: same name, other input.
Key key_named(std::string_view name, std::string_view input = "input") {
  const std::array<std::string_view, 1> inputs{input};
  return bake_cache::make_key(name, 1, inputs, "test device");
}

// ---- Where the bakes go and what keys them ----

TEST(BakeCache, FolderFollowsTheCacheVariablesThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> want;
  };
  // The first variable counts only as an absolute path: unset, empty and relative values all fall
  // through to the home folder's .cache. With no usable home either, the answer is no folder at
  // all, not one relative to the working directory.
  const Case cases[] = {
      {"/xdg", "/home/u", fs::path("/xdg/tarnwick")},
      {nullptr, "/home/u", fs::path("/home/u/.cache/tarnwick")},
      {"", "/home/u", fs::path("/home/u/.cache/tarnwick")},
      {"relative/cache", "/home/u", fs::path("/home/u/.cache/tarnwick")},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, so an unset variable is replaced by a word
    // before it reaches the failure message.
    EXPECT_EQ(bake_cache::folder_from(c.xdg, c.home), c.want)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

// Builds one base key and then varies one part at a time: name, number, inputs and device. Each
// variant must change the digest, or a bake made from other inputs would be taken for this one.
TEST(BakeCache, KeyFollowsEveryInputAndNoOther) {
  const std::array<std::string_view, 2> inputs{"shader", "128"};
  const Key base = bake_cache::make_key("noise", 1, inputs, "llvmpipe|Mesa 25");
  EXPECT_EQ(bake_cache::make_key("noise", 1, inputs, "llvmpipe|Mesa 25").digest, base.digest);
  const std::array<std::string_view, 2> other_inputs{"shader", "64"};
  // Run together, these two inputs spell the same "shader128" as the base's "shader" and "128",
  // and so does the single joined input below. They differ from the base only if the key keeps
  // where each input ends.
  const std::array<std::string_view, 2> moved{"shader1", "28"};
  const std::array<std::string_view, 1> joined{"shader128"};
  const Key others[] = {
      bake_cache::make_key("nois", 1, inputs, "llvmpipe|Mesa 25"),
      bake_cache::make_key("noise", 2, inputs, "llvmpipe|Mesa 25"),
      bake_cache::make_key("noise", 1, other_inputs, "llvmpipe|Mesa 25"),
      bake_cache::make_key("noise", 1, moved, "llvmpipe|Mesa 25"),
      bake_cache::make_key("noise", 1, joined, "llvmpipe|Mesa 25"),
      bake_cache::make_key("noise", 1, inputs, "llvmpipe|Mesa 24"),
  };
  for (const Key& other : others) EXPECT_NE(other.digest, base.digest) << other.name;
  // Searching backwards from position 0 can match at the very start only, so this asks whether the
  // file name begins with the bake's name and a dash.
  EXPECT_EQ(base.file_name().rfind("noise-", 0), 0u);
  // For this bake that is 6 + 16 + 4 = 26 characters: the name and its dash, then a tail of fixed
  // length.
  EXPECT_EQ(base.file_name().size(), std::string("noise-").size() + 16 + 4);
}

// The identity must change when either the device or its driver text changes, since another driver
// may compute a bake differently on the same hardware. An equal copy must give the same identity,
// so it rests on the values and not on which object holds them.
TEST(BakeCache, DeviceIdentityNamesTheAdapterAndItsDriver) {
  webgpu::AdapterDescription a;
  a.backend = WGPUBackendType_Vulkan;
  a.vendor = "Mesa";
  a.device = "llvmpipe (LLVM 19.1.7, 256 bits)";
  a.description = "Mesa 25.0.7";
  webgpu::AdapterDescription newer_driver = a;
  newer_driver.description = "Mesa 25.1.0";
  webgpu::AdapterDescription other_gpu = a;
  other_gpu.device = "AMD Radeon";
  EXPECT_NE(bake_cache::device_identity(a), bake_cache::device_identity(newer_driver));
  EXPECT_NE(bake_cache::device_identity(a), bake_cache::device_identity(other_gpu));
  EXPECT_EQ(bake_cache::device_identity(a), bake_cache::device_identity(webgpu::AdapterDescription(a)));
}

// The setup text starts with the device's identity and then has to reflect the limits as well. The
// test raises one limit at a time and requires all the resulting texts to differ from each other
// and from the unchanged one.
TEST(BakeCache, DeviceSetupFollowsTheIdentityAndEveryLimit) {
  webgpu::AdapterDescription adapter;
  adapter.backend = WGPUBackendType_Vulkan;
  adapter.device = "llvmpipe (LLVM 19.1.7, 256 bits)";
  adapter.description = "Mesa 25.0.7";
  const WGPULimits limits = gpu::webgpu_default_limits();
  const std::string base = bake_cache::device_setup(adapter, limits);
  EXPECT_EQ(bake_cache::device_setup(webgpu::AdapterDescription(adapter), WGPULimits(limits)), base);
  EXPECT_EQ(base.rfind(bake_cache::device_identity(adapter), 0), 0u);
  webgpu::AdapterDescription newer_driver = adapter;
  newer_driver.description = "Mesa 25.1.0";
  EXPECT_NE(bake_cache::device_setup(newer_driver, limits), base);

  using U32 = std::uint32_t WGPULimits::*;
  using U64 = std::uint64_t WGPULimits::*;
  // Pointers to members let one loop raise each limit by name. The 64-bit limits need a list of
  // their own because a pointer to member carries the field's type.
  const U32 u32_limits[] = {
      &WGPULimits::maxTextureDimension1D,
      &WGPULimits::maxTextureDimension2D,
      &WGPULimits::maxTextureDimension3D,
      &WGPULimits::maxTextureArrayLayers,
      &WGPULimits::maxBindGroups,
      &WGPULimits::maxBindGroupsPlusVertexBuffers,
      &WGPULimits::maxBindingsPerBindGroup,
      &WGPULimits::maxDynamicUniformBuffersPerPipelineLayout,
      &WGPULimits::maxDynamicStorageBuffersPerPipelineLayout,
      &WGPULimits::maxSampledTexturesPerShaderStage,
      &WGPULimits::maxSamplersPerShaderStage,
      &WGPULimits::maxStorageBuffersPerShaderStage,
      &WGPULimits::maxStorageTexturesPerShaderStage,
      &WGPULimits::maxUniformBuffersPerShaderStage,
      &WGPULimits::minUniformBufferOffsetAlignment,
      &WGPULimits::minStorageBufferOffsetAlignment,
      &WGPULimits::maxVertexBuffers,
      &WGPULimits::maxVertexAttributes,
      &WGPULimits::maxVertexBufferArrayStride,
      &WGPULimits::maxInterStageShaderVariables,
      &WGPULimits::maxColorAttachments,
      &WGPULimits::maxColorAttachmentBytesPerSample,
      &WGPULimits::maxComputeWorkgroupStorageSize,
      &WGPULimits::maxComputeInvocationsPerWorkgroup,
      &WGPULimits::maxComputeWorkgroupSizeX,
      &WGPULimits::maxComputeWorkgroupSizeY,
      &WGPULimits::maxComputeWorkgroupSizeZ,
      &WGPULimits::maxComputeWorkgroupsPerDimension,
      &WGPULimits::maxImmediateSize,
  };
  const U64 u64_limits[] = {&WGPULimits::maxUniformBufferBindingSize, &WGPULimits::maxStorageBufferBindingSize,
                            &WGPULimits::maxBufferSize};
  // Every limit of the record is in one of the two lists: the record is its
  // chain, these limits and four bytes of padding before maxBufferSize.
  static_assert(sizeof(WGPULimits) == sizeof(void*) + 29 * 4 + 3 * 8 + 4, "a limit was added or removed");
  // Ties the list to the 29 in the size sum above. With 8-byte pointers that sum is 8 + 116 + 24 +
  // 4 = 152 bytes, so a limit added to the record stops the build until the lists and the sum are
  // both brought up to date.
  EXPECT_EQ(std::size(u32_limits), 29u);
  // The unchanged setup goes in first: a limit that the text left out would yield a copy of it and
  // show up as a duplicate.
  std::vector<std::string> setups{base};
  for (const U32 member : u32_limits) {
    WGPULimits other = limits;
    // The fields are unsigned, so even a limit already at its largest value would wrap round to a
    // different one.
    other.*member += 1;
    setups.push_back(bake_cache::device_setup(adapter, other));
  }
  for (const U64 member : u64_limits) {
    WGPULimits other = limits;
    other.*member += 1;
    setups.push_back(bake_cache::device_setup(adapter, other));
  }
  // Sorting brings equal texts next to each other, so one pass over neighbours finds a duplicate
  // among all 1 + 29 + 3 = 33 setups. Two limits whose changes gave the same text would be caught
  // too.
  std::sort(setups.begin(), setups.end());
  EXPECT_EQ(std::adjacent_find(setups.begin(), setups.end()), setups.end()) << "each limit changes the setup";
}

// ---- Stored files ----

TEST(BakeCache, StoredBytesReadBackWhole) {
  const TempFolder folder;
  const Key key = key_named("round");
  const std::vector<std::byte> payload = bytes_of("the baked bytes, any length at all");
  // An empty optional means the write succeeded; otherwise it holds what went wrong.
  EXPECT_EQ(bake_cache::write(folder.path(), key, payload), std::nullopt);
  const bake_cache::ReadResult got = bake_cache::read(folder.path(), key, payload.size());
  ASSERT_TRUE(got.bytes);
  EXPECT_EQ(*got.bytes, payload);
  // Only the file itself is left: the temporary was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// Each case writes a good file, spoils it in one way and reads it with the case's size. The kind
// of miss is compared as well as the missing bytes, so a file refused for the wrong reason also
// fails.
TEST(BakeCache, AFileThatIsNotWholeOrNotTheKeysIsNeverReadBack) {
  const std::vector<std::byte> payload = bytes_of("0123456789abcdef0123456789abcdef");
  const Key key = key_named("rules");
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& file)> spoil;
    std::size_t size;
    Miss want;
  };
  // Takes the file through memory and writes it back whole, so a change may shorten or lengthen it
  // as well as alter a byte.
  const auto edit = [](const fs::path& file, const std::function<void(std::vector<std::byte>&)>& change) {
    std::vector<std::byte> bytes = file_bytes(file);
    change(bytes);
    put_file(file, bytes);
  };
  // The payload is 32 bytes at the end of the file, so changing the last byte damages the payload
  // and dropping it cuts the payload short. One byte too many is Unreadable, not Damaged. The case
  // of another size leaves the file alone and asks for 36 bytes, which is Damaged, not Short.
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path& file) { fs::remove(file); }, payload.size(), Miss::Missing},
      {"empty", [&](const fs::path&, const fs::path& file) { put_file(file, {}); }, payload.size(), Miss::Short},
      {"cut in its header",
       [&](const fs::path&, const fs::path& file) { edit(file, [](auto& b) { b.resize(20); }); }, payload.size(),
       Miss::Short},
      {"cut in its payload",
       [&](const fs::path&, const fs::path& file) { edit(file, [](auto& b) { b.pop_back(); }); }, payload.size(),
       Miss::Short},
      {"a payload byte changed",
       [&](const fs::path&, const fs::path& file) { edit(file, [](auto& b) { b.back() ^= std::byte{1}; }); },
       payload.size(), Miss::Damaged},
      {"its magic changed",
       [&](const fs::path&, const fs::path& file) { edit(file, [](auto& b) { b[0] = std::byte{'X'}; }); },
       payload.size(), Miss::Damaged},
      {"a byte too many",
       [&](const fs::path&, const fs::path& file) { edit(file, [](auto& b) { b.push_back(std::byte{0}); }); },
       payload.size(), Miss::Unreadable},
      {"another size than the bake's", [](const fs::path&, const fs::path&) {}, payload.size() + 4, Miss::Damaged},
      {"another key's file under this name",
       [&](const fs::path& folder, const fs::path& file) {
         // This file is whole and of the right size, with the same bake name and the same payload.
         // Once renamed, only what it records of its own key can give it away.
         const Key other = key_named("rules", "other input");
         ASSERT_EQ(bake_cache::write(folder, other, payload), std::nullopt);
         fs::rename(folder / other.file_name(), file);
       },
       payload.size(), Miss::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    // Each case starts from a new folder and a good file, so one case's damage cannot carry over
    // into the next.
    ASSERT_EQ(bake_cache::write(folder.path(), key, payload), std::nullopt);
    c.spoil(folder.path(), folder.path() / key.file_name());
    const bake_cache::ReadResult got = bake_cache::read(folder.path(), key, c.size);
    EXPECT_FALSE(got.bytes);
    EXPECT_EQ(got.miss, c.want) << bake_cache::miss_text(got.miss);
  }
}

// Leftovers are told apart by their names, which carry the number of the process that wrote them.
// The test needs one number whose process has certainly ended, and gets it by starting a child and
// waiting for it.
TEST(BakeCache, WhatRunsThatEndedMidWriteLeftIsRemovedAndNothingElse) {
  const TempFolder folder;
  const Key key = key_named("kept");
  ASSERT_EQ(bake_cache::write(folder.path(), key, bytes_of("a whole bake")), std::nullopt);
  // A process that has ended: its number names no running process.
  const ::pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // The child must leave here: going on into the test would end by removing the parent's folder.
  // The underscore form also skips exit handlers and the flushing of output buffers copied from
  // the parent.
  if (ended == 0) ::_exit(0);
  // Waiting also reaps the child. Until then its process number stays in use, and the child could
  // still pass for a running process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Spells a temporary's name: a dot, the final file name, the process number, a count and ".tmp".
  // For process 4242 and count 0 the name ends in ".4242.0.tmp".
  const auto leftover = [&](::pid_t pid, int n) {
    return "." + key.file_name() + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
  };
  struct Case {
    std::string name;
    bool removed;
  };
  // Two names are to go, both from the ended process. The others each miss one part of the rule:
  // the writer still runs, the name holds no process number, it lacks the leading dot, or it is
  // the finished bake itself.
  const Case cases[] = {
      {leftover(ended, 0), true},
      {leftover(ended, 7), true},
      {leftover(::getpid(), 0), false},  // this run may yet rename it
      {leftover(1, 0), false},           // a process still running
      {".notes.tmp", false},
      {"notes." + std::to_string(ended) + ".0.tmp", false},
      {key.file_name(), false},
  };
  for (const Case& c : cases) {
    // The last case names the bake written above. It already exists, so it is skipped here and
    // keeps its whole content for the read at the end.
    if (!fs::exists(folder.path() / c.name)) put_file(folder.path() / c.name, bytes_of("half a ba"));
  }
  // A leftover that matches in every way but lies one folder down shows that the removal does not
  // descend.
  ASSERT_TRUE(fs::create_directories(folder.path() / "dawn"));
  put_file(folder.path() / "dawn" / leftover(ended, 1), bytes_of("half"));

  // Two is the number of cases marked as removed; the one in the subfolder would make it three.
  EXPECT_EQ(bake_cache::remove_leftovers(folder.path()), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(folder.path() / "dawn" / leftover(ended, 1))) << "only the folder given";
  const bake_cache::ReadResult read = bake_cache::read_up_to(folder.path(), key, 1024);
  ASSERT_TRUE(read.bytes);
  EXPECT_EQ(*read.bytes, bytes_of("a whole bake"));
  // A folder that does not exist counts as having nothing to remove, so a first start needs no
  // check beforehand.
  EXPECT_EQ(bake_cache::remove_leftovers(folder.path() / "missing"), 0u);
}

// A bake of a few bytes with no GPU: counts its bakes and restores.
struct FakeBake {
  std::vector<std::byte> result;
  int bakes = 0;
  // Each restore adds an entry, so a test can see both how often it was called and with which
  // bytes.
  std::vector<std::vector<std::byte>> restored;

  // The callbacks hold a pointer to this object, so it must stay in place while the Bake or a copy
  // of it may still call them. The tests run store_pending before their FakeBake goes out of scope
  // for that reason.
  bake_cache::Bake bake(const Key& key) {
    bake_cache::Bake b;
    b.title = "fake";
    b.key = key;
    // Must equal the length of the text baked below, 24 bytes, because the read asks for a file of
    // exactly this size.
    b.size = 24;
    b.bake = [this] {
      ++bakes;
      result = bytes_of("twenty-four bytes baked.");
    };
    b.read_back = [this](const gpu::GpuContext&) { return result; };
    // The span is only a view, so its bytes are copied to be compared after the call.
    b.restore = [this](std::span<const std::byte> bytes) { restored.emplace_back(bytes.begin(), bytes.end()); };
    return b;
  }
};

// Runs three bakes of one key over the same folder. The first fills the cache, the second meets
// the spoiled file and must bake and rewrite it, and the third must find the rewritten file good
// and bake nothing.
TEST(BakeCache, ABadFileIsBakedAgainAndRewrittenAndThenReadBack) {
  const Key key = key_named("fake");
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> spoil;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& file) { fs::remove(file); }},
      {"short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 3); }},
      {"damaged",
       [](const fs::path& file) {
         std::vector<std::byte> b = file_bytes(file);
         // Flips one bit inside the 24-byte payload and keeps the length, so the file's size gives
         // nothing away.
         b[b.size() - 5] ^= std::byte{0x40};
         put_file(file, b);
       }},
      {"another key's",
       [&](const fs::path& file) {
         const TempFolder elsewhere;
         // The other text is 24 bytes long too, so neither the length nor a damaged byte marks the
         // file; it is whole, but belongs to another key.
         ASSERT_EQ(bake_cache::write(elsewhere.path(), key_named("fake", "other"), bytes_of("twenty-four other bytes!")),
                   std::nullopt);
         fs::copy_file(elsewhere.path() / key_named("fake", "other").file_name(), file,
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    gpu::GpuContext context;
    context.bake_folder = folder.path();
    FakeBake first;
    ASSERT_EQ(bake_cache::bake_or_read(context, first.bake(key)), Outcome::Baked);
    // Storing is a separate step after the bake, so the file is looked for only once this has run.
    bake_cache::store_pending(context);
    const fs::path file = folder.path() / key.file_name();
    const std::vector<std::byte> good = file_bytes(file);
    c.spoil(file);

    FakeBake again;
    EXPECT_EQ(bake_cache::bake_or_read(context, again.bake(key)), Outcome::Baked);
    bake_cache::store_pending(context);
    EXPECT_EQ(again.bakes, 1);
    EXPECT_TRUE(again.restored.empty()) << "a bad file is never trusted";
    // Equality with the first file also requires that nothing in the format varies from one write
    // to the next, such as a time.
    EXPECT_EQ(file_bytes(file), good) << "the file is written anew";

    // This object has baked nothing, so the bytes it is given to restore can have come from the
    // stored file alone.
    FakeBake later;
    EXPECT_EQ(bake_cache::bake_or_read(context, later.bake(key)), Outcome::ReadBack);
    EXPECT_EQ(later.bakes, 0);
    ASSERT_EQ(later.restored.size(), 1u);
    EXPECT_EQ(later.restored[0], bytes_of("twenty-four bytes baked."));
  }
}

// Unlike read, which is told the exact size, read_up_to takes a limit. The payload is 20 bytes:
// limits of 20 and 120 return it whole, and 19 refuses it without returning a part.
TEST(BakeCache, AReadUpToALimitTakesAnySizeUpToItAndNoMore) {
  const TempFolder folder;
  const Key key = key_named("list");
  const std::vector<std::byte> payload = bytes_of("a list of any length");
  ASSERT_EQ(bake_cache::write(folder.path(), key, payload), std::nullopt);
  for (const std::size_t most : {payload.size(), payload.size() + 100}) {
    const bake_cache::ReadResult got = bake_cache::read_up_to(folder.path(), key, most);
    ASSERT_TRUE(got.bytes) << most;
    EXPECT_EQ(*got.bytes, payload);
  }
  const bake_cache::ReadResult over = bake_cache::read_up_to(folder.path(), key, payload.size() - 1);
  EXPECT_FALSE(over.bytes);
  EXPECT_EQ(over.miss, Miss::Unreadable);
}

// Whatever is at a bake's name (a folder, a FIFO, a device, a huge file) is
// a miss told once in the run, never read whole or waited on; the bake is
// made and stored in its place, unless a folder stands there.
TEST(BakeCache, WhatStandsInABakesPlaceIsAMissWithOneWarning) {
  const Key key = key_named("fake");
  for (const testing::CacheDamage& damage : testing::cache_damages()) {
    SCOPED_TRACE(damage.name);
    const TempFolder folder;
    gpu::GpuContext context;
    context.bake_folder = folder.path();
    const fs::path file = folder.path() / key.file_name();
    damage.put(file);

    // Capturing begins before the first read, since that is where the warning may come.
    tarnwick::CapturedStderr captured;
    FakeBake first;
    EXPECT_EQ(bake_cache::bake_or_read(context, first.bake(key)), Outcome::Baked);
    EXPECT_EQ(first.bakes, 1);
    // Read again in the same run, then stored.
    EXPECT_EQ(bake_cache::read(folder.path(), key, 24).miss, Miss::Unreadable);
    bake_cache::store_pending(context);
    const std::string log = captured.end();
    // The bake's read, the second read and the store have all met the same path by now, so what
    // has been told must be remembered from one call to the next.
    EXPECT_EQ(testing::warnings_naming(log, file), 1u) << log;

    FakeBake later;
    // What stays is a folder that the store cannot replace, so each later start bakes again.
    // Anything else has been replaced by the stored bake and is read back.
    if (damage.stays) {
      EXPECT_EQ(bake_cache::bake_or_read(context, later.bake(key)), Outcome::Baked);
      EXPECT_TRUE(fs::is_directory(file / "inside")) << "what stands there is left alone";
    } else {
      EXPECT_EQ(bake_cache::bake_or_read(context, later.bake(key)), Outcome::ReadBack);
      // symlink_status does not follow links, so this holds only if the entry itself is now a
      // regular file, not a link leading to one.
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    }
    bake_cache::store_pending(context);
    std::size_t entries = 0;
    // The iterator also lists names that start with a dot, as the temporaries do, so one left
    // behind would be counted.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary left beside it";
  }
}

// A cache that cannot be written must not turn into a failed bake: the write reports an error when
// called directly, while baking through the context still succeeds and simply repeats the work
// each time.
TEST(BakeCache, AFolderThatCannotBeWrittenOnlyCostsTheBake) {
  const TempFolder folder;
  // A plain file where the folder's parent should be: nothing can be made
  // under it, whoever runs the test.
  put_file(folder.path() / "plain", bytes_of("not a folder"));
  gpu::GpuContext context;
  context.bake_folder = folder.path() / "plain" / "tarnwick";
  const Key key = key_named("fake");
  EXPECT_TRUE(bake_cache::write(*context.bake_folder, key, bytes_of("x")).has_value());
  for (int start = 0; start < 2; ++start) {
    FakeBake fake;
    EXPECT_EQ(bake_cache::bake_or_read(context, fake.bake(key)), Outcome::Baked);
    bake_cache::store_pending(context);
    EXPECT_EQ(fake.bakes, 1);
  }
}

// ---- The GPU's bakes read back as baked ----

TEST(BakeCacheGpu, CloudNoiseReadBackEqualsAFreshBakeBitForBit) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const TempFolder folder;
  gpu::GpuContext fresh = render::testing::context_of(gpu);
  const webgpu::BindGroupLayout environment = environment::bind_group_layout(fresh);

  // The noise as the first frame's maps make it without a cache.
  clouds::Clouds made = clouds::build(fresh, environment);
  // Without a bake folder the build leaves the noise to be made with the first maps, which is why
  // the maps are encoded and submitted before the noise is read.
  ASSERT_FALSE(made.noise_ready);
  const testing::EnvironmentGroup group(fresh, environment, testing::EnvironmentData{});
  const auto encoder = render::testing::encoder(fresh);
  clouds::encode_maps(made, encoder, group.group);
  render::testing::submit(fresh, encoder);
  const std::vector<std::byte> want = noise_bytes(fresh, made);
  // Two failed reads would both be empty and compare equal, so the reference must hold something
  // before it is used.
  ASSERT_FALSE(want.empty());

  // The copy works on the same device and differs only in having a bake folder, so a difference in
  // the noise could come only from the path through the cache.
  gpu::GpuContext cached = fresh;
  cached.bake_folder = folder.path();
  // With a folder the noise is made during the build itself, leaving it ready and nothing for the
  // first frame to generate.
  const clouds::Clouds baked = clouds::build(cached, environment);
  bake_cache::store_pending(cached);
  EXPECT_TRUE(baked.noise_ready);
  EXPECT_TRUE(baked.generation.empty());
  EXPECT_EQ(noise_bytes(cached, baked), want) << "baked at build time";
  // The next build proves a read back only if a file is there to read, so the test stops here
  // without one.
  ASSERT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  const clouds::Clouds read_back = clouds::build(cached, environment);
  EXPECT_TRUE(read_back.noise_ready);
  EXPECT_EQ(noise_bytes(cached, read_back), want) << "read back from the cache";
  // Submitted work runs later, so the queue is waited for before the captured errors are taken;
  // otherwise an error could arrive after the look.
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

TEST(BakeCacheGpu, MilkyWayReadBackEqualsAFreshBakeBitForBit) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const TempFolder folder;
  const gpu::GpuContext fresh = render::testing::context_of(gpu);
  const webgpu::BindGroupLayout environment = environment::bind_group_layout(fresh);
  // Reads the texture as 4 bytes a texel. The pipeline owns the texture, and a temporary passed
  // here lives until the whole expression ends, which covers the read.
  const auto texels = [&](const gpu::GpuContext& context, const lighting::DeferredPipeline& deferred) {
    return bake_cache::read_texture(context, deferred.milky_way.texture.get(), lighting::MILKY_WAY_WIDTH,
                                    lighting::MILKY_WAY_HEIGHT, 1, 4);
  };
  const std::vector<std::byte> want = texels(fresh, lighting::build_deferred_pipeline(fresh, environment));
  // Fixes the reference at its full size, so the comparisons below cannot succeed on two empty
  // reads.
  ASSERT_EQ(want.size(), std::size_t{lighting::MILKY_WAY_WIDTH} * lighting::MILKY_WAY_HEIGHT * 4);

  gpu::GpuContext cached = fresh;
  cached.bake_folder = folder.path();
  EXPECT_EQ(texels(cached, lighting::build_deferred_pipeline(cached, environment)), want) << "baked";
  bake_cache::store_pending(cached);
  // The folder was empty before this bake, so the entry found is one that store_pending has just
  // written.
  const fs::path file = folder.path() / fs::directory_iterator(folder.path())->path().filename();
  const auto stored = fs::last_write_time(file);
  EXPECT_EQ(texels(cached, lighting::build_deferred_pipeline(cached, environment)), want) << "read back";
  EXPECT_EQ(fs::last_write_time(file), stored) << "a file read back is not written again";
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

// ---- What Dawn compiles ----

TEST(ShaderCache, AStoredValueLoadsBackAsStoredUnderANameOfBoundedLength) {
  const TempFolder folder;
  shader_cache::Store store(folder.path() / "dawn", "test device");
  // Dawn's keys run to kilobytes; the file's name does not.
  const std::vector<std::byte> key = bytes_of(std::string(4096, 'k') + "a module's entry point");
  const std::vector<std::byte> value = bytes_of("the translated shader's words");
  EXPECT_EQ(store.load(key), std::nullopt) << "nothing stored yet";
  store.store(key, value);
  EXPECT_EQ(store.load(key), value);
  EXPECT_EQ(store.load(bytes_of("another key")), std::nullopt);

  // The two misses are the load before anything was stored and the load of another key; the hit is
  // the load between them.
  const shader_cache::Counts counts = store.counts();
  EXPECT_EQ(counts.loaded, 1u);
  EXPECT_EQ(counts.missed, 2u);
  EXPECT_EQ(counts.stored, 1u);
  EXPECT_EQ(counts.unstored, 0u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path() / "dawn")) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], store.key_of(key).file_name());
  // That is 5 + 16 + 4 = 25 characters, made from a key of 4118 bytes. A file name holding the key
  // itself would pass what file systems allow.
  EXPECT_EQ(names[0].size(), std::string("dawn-").size() + 16 + std::string(".bin").size());
}

// Each case stores an entry and loads it once to show it was good, then spoils it. The load must
// miss and a new store must repair the entry under the same name.
TEST(ShaderCache, AnEntryNotWholeOrNotThisKeysAndDevicesIsAMiss) {
  const std::vector<std::byte> key = bytes_of("dawn's key");
  const std::vector<std::byte> value = bytes_of("0123456789abcdef0123456789abcdef");
  struct Case {
    const char* name;
    // Spoils the entry of `key` in the store's folder.
    std::function<void(const fs::path& folder, const fs::path& file)> spoil;
  };
  const Case cases[] = {
      {"short", [](const fs::path&, const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 3); }},
      {"damaged",
       [](const fs::path&, const fs::path& file) {
         std::vector<std::byte> b = file_bytes(file);
         b[b.size() - 5] ^= std::byte{0x40};
         put_file(file, b);
       }},
      {"another key's",
       [&](const fs::path& folder, const fs::path& file) {
         // The second Store shares the folder but is an object of its own, and it only stores, so
         // the miss counted below belongs to the spoiled entry alone.
         shader_cache::Store same_device(folder, "test device");
         same_device.store(bytes_of("another key"), value);
         fs::rename(folder / same_device.key_of(bytes_of("another key")).file_name(), file);
       }},
      {"another device's",
       [&](const fs::path& folder, const fs::path& file) {
         shader_cache::Store other_device(folder, "another device");
         // The device is part of the key, so entries of two devices do not overwrite each other.
         // The rename below then forces the other device's file under this one's name.
         EXPECT_NE(other_device.key_of(key).file_name(), file.filename()) << "kept side by side";
         other_device.store(key, value);
         fs::rename(folder / other_device.key_of(key).file_name(), file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    shader_cache::Store store(folder.path(), "test device");
    store.store(key, value);
    ASSERT_EQ(store.load(key), value);
    c.spoil(folder.path(), folder.path() / store.key_of(key).file_name());
    EXPECT_EQ(store.load(key), std::nullopt) << "never handed to Dawn";
    EXPECT_EQ(store.counts().missed, 1u);
    // Dawn compiles it again and stores it: whole, read back from then on.
    store.store(key, value);
    EXPECT_EQ(store.load(key), value);
  }
}

// Two stores and two loads all fail, and each is counted, but the warning is given for the folder
// and not for each value.
TEST(ShaderCache, AFolderThatCannotBeWrittenIsAMissAndOneWarning) {
  const TempFolder folder;
  put_file(folder.path() / "plain", bytes_of("not a folder"));
  shader_cache::Store store(folder.path() / "plain" / "dawn", "test device");
  tarnwick::CapturedStderr captured;
  for (const char* key : {"first", "second"}) {
    store.store(bytes_of(key), bytes_of("value"));
    EXPECT_EQ(store.load(bytes_of(key)), std::nullopt);
  }
  const std::string log = captured.end();
  const shader_cache::Counts counts = store.counts();
  EXPECT_EQ(counts.stored, 0u);
  EXPECT_EQ(counts.unstored, 2u);
  EXPECT_EQ(counts.missed, 2u);
  EXPECT_THAT(log, ::testing::HasSubstr("compiled shaders could not be stored in " +
                                        (folder.path() / "plain" / "dawn").string()));
  // The first and the last match are at the same place, so the text occurs once. The check above
  // is needed with it: with no match at all, both searches would return the same value too.
  EXPECT_EQ(log.find("could not be stored"), log.rfind("could not be stored")) << log;
}

// Dawn asks for a value more than once in a run: what stands in its place
// is told of once, however often it is asked for or stored.
TEST(ShaderCache, WhatStandsInAValuesPlaceIsAMissWithOneWarning) {
  const std::vector<std::byte> key = bytes_of("dawn's key");
  const std::vector<std::byte> value = bytes_of("the translated shader's words");
  for (const testing::CacheDamage& damage : testing::cache_damages()) {
    SCOPED_TRACE(damage.name);
    const TempFolder folder;
    shader_cache::Store store(folder.path() / "dawn", "test device");
    // The damage is put in place before anything has been stored, so the folder to hold it is made
    // here.
    fs::create_directories(store.folder());
    const fs::path file = store.folder() / store.key_of(key).file_name();
    damage.put(file);

    tarnwick::CapturedStderr captured;
    EXPECT_EQ(store.load(key), std::nullopt);
    EXPECT_EQ(store.load(key), std::nullopt);
    store.store(key, value);
    const std::string log = captured.end();
    // Two loads and a store have met the path, yet it is named once.
    EXPECT_EQ(testing::warnings_naming(log, file), 1u) << log;
    const shader_cache::Counts counts = store.counts();
    EXPECT_EQ(counts.missed, 2u);
    EXPECT_EQ(counts.stored, damage.stays ? 0u : 1u);
    EXPECT_EQ(store.load(key), damage.stays ? std::nullopt : std::optional(value));
  }
}

// The limit itself is still taken and one byte more is refused. Refusing at the store avoids
// writing a file that no load would return.
TEST(ShaderCache, AValueLargerThanALoadTakesIsNotStored) {
  const TempFolder folder;
  shader_cache::Store store(folder.path() / "dawn", "test device");
  const std::vector<std::byte> largest(shader_cache::LARGEST_VALUE);
  const std::vector<std::byte> larger(shader_cache::LARGEST_VALUE + 1);
  store.store(bytes_of("largest"), largest);
  store.store(bytes_of("larger"), larger);
  EXPECT_EQ(store.load(bytes_of("largest")), largest);
  EXPECT_EQ(store.load(bytes_of("larger")), std::nullopt);
  EXPECT_EQ(store.counts().stored, 1u);
  EXPECT_EQ(store.counts().unstored, 1u);
}

// Asks by address, since users of one folder and device are to share one Store and its counts. A
// change of either the device or the folder gives another Store.
TEST(ShaderCache, OneStorePerBakeFolderAndDevice) {
  const TempFolder folder;
  shader_cache::Store& store = shader_cache::store_for(folder.path(), "test device");
  EXPECT_EQ(store.folder(), folder.path() / shader_cache::FOLDER_NAME);
  EXPECT_EQ(&shader_cache::store_for(folder.path(), "test device"), &store);
  EXPECT_NE(&shader_cache::store_for(folder.path(), "another device"), &store);
  EXPECT_NE(&shader_cache::store_for(folder.path() / "elsewhere", "test device"), &store);
}

// A full-screen triangle whose colours vary from pixel to pixel.
constexpr std::string_view PATTERN = R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4f(p * 2.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs_main(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let h = fract(sin(dot(p.xy, vec2f(12.9898, 78.233))) * 43758.5453);
  return vec4f(fract(p.x / 7.0), fract(p.y / 5.0), h, 1.0);
}
)";

// The pattern drawn into a 64 x 64 picture on the context's device.
std::vector<std::uint8_t> draw_pattern(const gpu::GpuContext& context) {
  constexpr std::uint32_t SIZE = 64;
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, PATTERN, "cache pattern");
  const std::array<objects::BlendedTarget, 1> targets{{{WGPUTextureFormat_RGBA8Unorm, WGPU_BLEND_STATE_INIT}}};
  const webgpu::RenderPipeline pipeline = objects::blended_pipeline(context, "cache pattern", {}, module, targets);
  // The texture is drawn to and then copied out, so it needs both the attachment and the
  // copy-source use.
  const gpu::TextureTarget target =
      gpu::storage_texture(context, "cache pattern", SIZE, SIZE, WGPUTextureFormat_RGBA8Unorm,
                           WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
  WGPURenderPassColorAttachment color = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  color.view = target.view.get();
  color.loadOp = WGPULoadOp_Clear;
  // The pixels must be kept when the pass ends, because they are read back after it.
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.colorAttachmentCount = 1;
  pass_desc.colorAttachments = &color;
  const auto encoder = render::testing::encoder(context);
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline.get());
  // Three vertices and no vertex buffer: indices 0, 1 and 2 give (-1, -1), (3, -1) and (-1, 3), a
  // triangle that holds the whole square from -1 to 1, so every pixel is drawn.
  wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
  render::testing::submit(context, encoder);
  auto texels = webgpu::gpu_testing::read_texture(context.gpu(), target.texture, SIZE, SIZE, 4);
  // The function returns a value, so an ASSERT cannot be used in it. The failure is recorded and
  // an empty picture returned, which the caller's size check then stops on.
  if (!texels) ADD_FAILURE() << texels.error().message;
  return texels ? std::move(*texels) : std::vector<std::uint8_t>{};
}

TEST(ShaderCacheGpu, ASecondDeviceReadsItsShadersBackAndDrawsTheSame) {
  const TempFolder folder;
  // Set before any device starts, since the cache folder follows from it. It is declared after the
  // folder, so the variable is put back before the folder is removed.
  const webgpu::gpu_testing::ScopedEnv cache_home("XDG_CACHE_HOME", folder.path().c_str());
  auto instance = gpu::create_instance({WGPUBackendType_Vulkan});
  ASSERT_TRUE(instance) << instance.error();
  // Declared outside the block because the same Store is asked for its counts after the first
  // context is gone.
  const shader_cache::Store* store = nullptr;
  std::vector<std::uint8_t> first_picture;
  shader_cache::Counts first;
  {
    auto context = gpu::start(*instance);
    // A machine with no adapter cannot run this test at all; other reasons for a failed start go
    // on to the assertion and count as failures.
    if (!context && context.error().kind == gpu::GpuStartError::Kind::NoAdapter) {
      TARNWICK_WEBGPU_UNAVAILABLE_(context.error().text());
    }
    ASSERT_TRUE(context) << context.error().text();
    store = context->shader_cache;
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->folder(), folder.path() / "tarnwick" / shader_cache::FOLDER_NAME);
    CapturedErrors errors(context->gpu());
    first_picture = draw_pattern(*context);
    EXPECT_TRUE(errors.take().empty());
    // A copy of the counts, taken while only the first device has used the Store; the second
    // device's counts are measured against it.
    first = store->counts();
    EXPECT_EQ(first.loaded, 0u);
    EXPECT_GT(first.stored, 0u) << "the shaders' translations and the pipeline's cache";
  }
  // 64 x 64 pixels of 4 bytes, 16384 in all; an empty picture from a failed read stops the test
  // here, before two of them could compare equal.
  ASSERT_EQ(first_picture.size(), 64u * 64u * 4u);
  EXPECT_NE(std::adjacent_find(first_picture.begin(), first_picture.end(), std::not_equal_to<>()),
            first_picture.end())
      << "a picture, not one colour";

  // The first context ended with its block, so this device starts afresh and can get the earlier
  // shaders only through the cache.
  auto context = gpu::start(*instance);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->shader_cache, store) << "the same folder and adapter";
  CapturedErrors errors(context->gpu());
  EXPECT_EQ(draw_pattern(*context), first_picture);
  EXPECT_TRUE(errors.take().empty());
  const shader_cache::Counts second = store->counts();
  EXPECT_GT(second.loaded, 0u);
  // Both devices add to one Store's counts, so unchanged numbers mean that the second drawing
  // caused no miss and no store of its own.
  EXPECT_EQ(second.missed, first.missed) << "everything the first device stored is read back";
  EXPECT_EQ(second.stored, first.stored) << "nothing translated or built again";
}

}  // namespace
}  // namespace tarnwick::render
