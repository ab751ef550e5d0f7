#pragma once
// Support for GPU test programs (link `tarnwick-webgpu-testing`).
//
// The rule every GPU test follows: with CI=true in the environment a missing
// GPU adapter (or X display, for windowed tests) FAILS the test; anywhere else
// the test is skipped with a message saying why. Tests run for real on
// lavapipe, Mesa's CPU Vulkan driver.
//
// One device is shared by all tests of a program: it is opened on first use
// and released after the last test. A test takes it with
//
//   TEST(Terrain, DrawsSomething) {
//     TARNWICK_REQUIRE_GPU(gpu);          // const tarnwick::webgpu::Gpu& gpu
//     CapturedErrors errors(gpu);         // optional: collect uncaptured errors
//     ... make objects with gpu.device, submit to gpu.queue ...
//     ASSERT_TRUE(wait_for_queue(gpu));
//     EXPECT_THAT(errors.take(), IsEmpty());
//   }
//
// and a windowed test first checks for a display with TARNWICK_REQUIRE_DISPLAY().
// Keep fixtures tiny: 64x64 targets, a handful of draws or dispatches.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/test_group.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::webgpu::gpu_testing {

// Whether the environment says this is CI (CI=true).
bool in_ci();

// The options the shared device is opened with. The defaults ask for the
// Vulkan adapter, the timestamp-query and texture-compression-bc features
// when offered, and the toggles that make timestamps usable
// ("allow_unsafe_apis" on, "timestamp_quantization" off).
struct SharedGpuOptions {
  AdapterOptions adapter;
  DeviceOptions device;
};
SharedGpuOptions default_options();

// Replaces the options of the shared device; only before its first use (a
// later call ends the run: the device would silently not match them).
void configure(SharedGpuOptions options);

// The program's shared device, opened on the first call with the configured
// options (and LP_NUM_THREADS=2 unless the environment sets it). A failure is
// kept too: every later call gives the same error.
Expected<const Gpu*, Error> shared_gpu();

// Why a windowed test cannot run here (no DISPLAY), or empty.
std::string missing_display();

// Holds `kept` until the shared device is released after the last test, then
// lets it go (the newest first). A window that the shared device presents to
// goes here: the device frees a surface's swapchain only when it is destroyed
// (unconfiguring or releasing the surface does not), and the driver's present
// thread still talks to the window's X connection until then.
void keep_until_device_released(std::shared_ptr<void> kept);

// The threads of this process whose name starts with `prefix`, alive now,
// each as its name, thread id and state ("WSI swapchain q (thread 812, S)").
// One that is exiting (as any that was joined is) or has ended and only
// waits to be reaped is not alive.
std::vector<std::string> threads_named(std::string_view prefix);

// Whether any such thread is alive now; when none is, says so on standard
// error and in the running test's record (property "presenting_threads").
bool note_threads_named(std::string_view prefix);

// The driver's threads that present to a window are Mesa's X11 present
// threads, named "WSI swapchain ...".
inline constexpr std::string_view PRESENTING_THREAD = "WSI swapchain";

// The driver's present threads alive now.
inline std::vector<std::string> presenting_threads() { return threads_named(PRESENTING_THREAD); }

// The driver's present threads still alive once the device that presented
// is released, judged at once: its release joins them, so none may be left,
// however briefly, when a window or its X connection closes.
inline std::vector<std::string> presenting_threads_left() { return threads_named(PRESENTING_THREAD); }

// Whether a driver present thread can be seen: call while a surface presents,
// after a frame was presented. The threads are known by Mesa's name only, so
// on a driver that names them otherwise, or presents without one,
// `presenting_threads_left` could find nothing; this makes that visible.
inline bool note_presenting_threads() { return note_threads_named(PRESENTING_THREAD); }

// Collects the device's uncaptured errors while it lives, in place of the
// logging, and puts the previous route back afterwards.
class CapturedErrors {
 public:
  explicit CapturedErrors(const Gpu& gpu);
  ~CapturedErrors();
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;

  // The errors collected so far ("validation: message"), which are forgotten.
  std::vector<std::string> take();

 private:
  std::shared_ptr<ErrorRoute> route_;
  ErrorRoute::Handler previous_;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<std::string>> errors_;
};

// Sets an environment variable (unsets it for a null value) for one scope
// and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Copies a 2-D texture's mip 0 (CopySrc usage) through a mapped buffer and
// gives its texels row after row without padding.
Expected<std::vector<std::uint8_t>, Error> read_texture(const Gpu& gpu, const Texture& texture,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bytes_per_texel);

}  // namespace tarnwick::webgpu::gpu_testing

// Ends the current test when a requirement is missing: a failure under CI,
// a skip with the reason elsewhere.
#define TARNWICK_WEBGPU_UNAVAILABLE_(reason)                                        \
  do {                                                                              \
    if (::tarnwick::webgpu::gpu_testing::in_ci()) {                                     \
      GTEST_FAIL() << "CI=true and " << (reason);                                   \
    } else {                                                                        \
      GTEST_SKIP() << "no GPU test here: " << (reason);                             \
    }                                                                               \
  } while (false)

// In a TEST body: declares `const tarnwick::webgpu::Gpu& name`, the shared
// device, or ends the test as above when there is no Vulkan adapter.
#define TARNWICK_REQUIRE_GPU(name)                                                  \
  auto name##_shared_ = ::tarnwick::webgpu::gpu_testing::shared_gpu();                  \
  if (!name##_shared_) {                                                            \
    TARNWICK_WEBGPU_UNAVAILABLE_(name##_shared_.error().message);                   \
  }                                                                                 \
  const ::tarnwick::webgpu::Gpu& name = **name##_shared_

// In a TEST body: ends the test as above when there is no X display. The
// test opens a window: under ctest it must run in a group labelled window.
#define TARNWICK_REQUIRE_DISPLAY()                                                  \
  do {                                                                              \
    TARNWICK_EXPECT_TEST_GROUP(::tarnwick::TestNeed::Window);                       \
    if (const std::string missing_ = ::tarnwick::webgpu::gpu_testing::missing_display(); \
        !missing_.empty()) {                                                        \
      TARNWICK_WEBGPU_UNAVAILABLE_(missing_);                                       \
    }                                                                               \
  } while (false)
