// The C++ layer's own rules: string views, the error route, the Vulkan-only
// adapter check and the device's optional features.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/testing.h"

namespace {

using namespace tarnwick::webgpu;
using tarnwick::scaled_timeout;

TEST(GpuLayer, TextReadsEveryKindOfStringView) {
  static const char storage[] = "hello world";
  struct Case {
    WGPUStringView view;
    std::string_view want;
  };
  // WGPU_STRLEN means "read up to the terminator", while an explicit length cuts the text short.
  // The last case makes sure that a length of 0 on a real pointer gives nothing, not the whole
  // string.
  const Case cases[] = {
      {{nullptr, 0}, ""},
      {{nullptr, WGPU_STRLEN}, ""},
      {{storage, WGPU_STRLEN}, "hello world"},
      {{storage, 5}, "hello"},
      {{storage, 0}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(c.view), c.want) << "length " << c.view.length;
  }
  const std::string s = "label";
  EXPECT_EQ(text(view(s)), "label");
  // The view carries an explicit length, not WGPU_STRLEN.
  EXPECT_EQ(view(s).length, 5u);
}

TEST(GpuLayer, ErrorRouteCallsTheHandlerAndHandsBackThePreviousOne) {
  ErrorRoute route;
  std::vector<std::string> first;
  std::vector<std::string> second;
  // A new route has no handler yet, so what comes back is empty.
  EXPECT_FALSE(route.set_handler([&](WGPUErrorType, std::string_view m) { first.emplace_back(m); }));
  route.report(WGPUErrorType_Validation, "one");
  auto previous = route.set_handler([&](WGPUErrorType, std::string_view m) { second.emplace_back(m); });
  route.report(WGPUErrorType_Internal, "two");
  ASSERT_TRUE(previous);
  // Calling the returned handler directly shows it still works: "three" joins "one" in `first`,
  // while "two" went to `second` alone.
  previous(WGPUErrorType_Validation, "three");
  EXPECT_THAT(first, ::testing::ElementsAre("one", "three"));
  EXPECT_THAT(second, ::testing::ElementsAre("two"));
  EXPECT_FALSE(route.device_lost());
  route.mark_lost();
  EXPECT_TRUE(route.device_lost());
}

TEST(GpuLayer, CapturedErrorsCollectThenPutThePreviousHandlerBack) {
  // No device is opened, so this test needs no adapter and is not skipped without one.
  Gpu gpu;  // only the route is used
  gpu.errors = std::make_shared<ErrorRoute>();
  std::vector<std::string> outer;
  gpu.errors->set_handler([&](WGPUErrorType, std::string_view m) { outer.emplace_back(m); });
  {
    gpu_testing::CapturedErrors captured(gpu);
    gpu.errors->report(WGPUErrorType_OutOfMemory, "inner");
    EXPECT_THAT(captured.take(), ::testing::ElementsAre("out of memory: inner"));
    // The first take emptied the list.
    EXPECT_THAT(captured.take(), ::testing::IsEmpty());
  }
  gpu.errors->report(WGPUErrorType_Validation, "after");
  // "inner" is missing here because the capture replaces the outer handler and does not forward to
  // it.
  EXPECT_THAT(outer, ::testing::ElementsAre("after"));
}

// Dawn hands out its Null adapter when no real one qualifies; it draws
// nothing, so it must never pass for a GPU.
TEST(GpuLayer, NullAdapterIsRefused) {
  // Outlives the instance, which may still call back when it goes.
  struct Answer {
    Adapter adapter;
    bool called = false;
  } answer;
  auto instance = create_instance();
  ASSERT_TRUE(instance) << instance.error().message;
  WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  // Asked for by name, so the test does not depend on which real adapters the machine has.
  options.backendType = WGPUBackendType_Null;
  WGPURequestAdapterCallbackInfo callback = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  // In this mode the callback runs while the instance's events are being waited on or processed,
  // not at an arbitrary moment, so `answer` needs no lock.
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = [](WGPURequestAdapterStatus, WGPUAdapter adapter, WGPUStringView, void* userdata1, void*) {
    auto* a = static_cast<Answer*>(userdata1);
    // Takes over the reference the callback is given. A failed request gives a null adapter, which
    // the assertion on `answer.adapter` catches, so the status can be ignored.
    a->adapter = Adapter::adopt(adapter);
    a->called = true;
  };
  callback.userdata1 = &answer;
  ASSERT_TRUE(wait(*instance, wgpuInstanceRequestAdapter(instance->get(), &options, callback)));
  ASSERT_TRUE(answer.called);
  ASSERT_TRUE(answer.adapter) << "this Dawn build has no Null back end to test with";
  // Makes sure the refusal below is about a Null adapter and not some other one.
  ASSERT_EQ(describe(answer.adapter).backend, WGPUBackendType_Null);

  auto checked = require_vulkan(answer.adapter);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, ::testing::HasSubstr("runs on the Null back end, not Vulkan"));
}

TEST(GpuLayer, RequestedAdapterIsVulkan) {
  TARNWICK_REQUIRE_GPU(gpu);
  EXPECT_TRUE(require_vulkan(gpu.adapter));
  EXPECT_EQ(describe(gpu.adapter).backend, WGPUBackendType_Vulkan);
}

TEST(GpuLayer, OptionalFeaturesFollowTheAdapter) {
  TARNWICK_REQUIRE_GPU(gpu);
  for (WGPUFeatureName feature : gpu_testing::default_options().device.optional_features) {
    // Both sides must agree: a feature the adapter offers has to be enabled on the device, and one
    // it lacks has to be absent. This holds while the shared device is opened with the default
    // feature list.
    EXPECT_EQ(wgpuDeviceHasFeature(gpu.device.get(), feature), wgpuAdapterHasFeature(gpu.adapter.get(), feature))
        << "feature 0x" << std::hex << feature;
  }
}

// The device-lost future stays pending while the device lives.
TEST(GpuLayer, WaitGivesUpAfterItsTimeout) {
  TARNWICK_REQUIRE_GPU(gpu);
  const auto start = std::chrono::steady_clock::now();
  auto waited = wait(gpu.instance, wgpuDeviceGetLostFuture(gpu.device.get()), std::chrono::milliseconds(30));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  // The wait stretches its timeout by the same scale, so the message and the elapsed time are
  // checked against the scaled value: a scale of 4 would make it 120 ms.
  const auto limit = scaled_timeout(std::chrono::milliseconds(30));
  EXPECT_EQ(waited.error().message, fmt::format("the GPU did not answer within {} ms", limit.count()));
  // Only a lower bound is checked; how late the wait returns depends on the load of the machine.
  EXPECT_GE(took, limit);
  // Giving up must leave the device usable, since other tests share it.
  EXPECT_FALSE(gpu.errors->device_lost());
}

TEST(GpuLayer, DeviceQueueAndInstanceBelongTogether) {
  TARNWICK_REQUIRE_GPU(gpu);
  // The getters return a new reference each time, which `adopt` takes over; the handles themselves
  // must equal those stored in the shared Gpu.
  Queue queue = Queue::adopt(wgpuDeviceGetQueue(gpu.device.get()));
  EXPECT_EQ(queue, gpu.queue);
  EXPECT_EQ(Adapter::adopt(wgpuDeviceGetAdapter(gpu.device.get())), gpu.adapter);
  EXPECT_FALSE(gpu.errors->device_lost());
}

}  // namespace
