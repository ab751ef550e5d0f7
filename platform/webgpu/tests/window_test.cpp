// A Dawn surface on an SDL2 window of the X server (Xvfb under the test
// command): a cleared frame is presented and read back from the server.
//
// The window outlives the shared device: the device lets the surface's
// swapchain go only when it is destroyed, and until then the driver's present
// thread waits on the window's X connection. A window closed first leaves that
// thread reading a closed connection (a crash or a hang at the program's end).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/testing.h"

// Last: Xlib defines macros such as None and Bool that clash with GoogleTest.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace tarnwick::webgpu;

constexpr int SIZE = 64;

// The video subsystem and one shown window, closed in reverse order, once
// nothing presents to the window any more.
class SdlWindow {
 public:
  SdlWindow() {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      error_ = SDL_GetError();
      return;
    }
    video_ = true;
    // Other windowed test programs may share the X server: a place of our
    // own makes overlapping windows unlikely (and each frame raises ours).
    const int x = static_cast<int>(getpid() * 97 % 1200);
    const int y = static_cast<int>(getpid() * 61 % 900);
    window_ = SDL_CreateWindow("tarnwick surface test", x, y, SIZE, SIZE, SDL_WINDOW_SHOWN);
    if (window_ == nullptr) error_ = SDL_GetError();
  }
  ~SdlWindow() {
    EXPECT_THAT(gpu_testing::presenting_threads_left(), ::testing::IsEmpty())
        << "the window closes while the driver still presents to it";
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  SDL_Window* get() const { return window_; }
  const std::string& error() const { return error_; }

 private:
  bool video_ = false;
  SDL_Window* window_ = nullptr;
  std::string error_;
};

struct Rgb {
  int r, g, b;
};

// Every pixel of the window as the X server holds it.
std::vector<Rgb> read_window(Display* display, Window window) {
  XSync(display, False);
  XImage* image = XGetImage(display, window, 0, 0, SIZE, SIZE, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  auto channel = [](unsigned long pixel, unsigned long mask) {
    return static_cast<int>((pixel & mask) >> std::countr_zero(mask));
  };
  std::vector<Rgb> pixels;
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      pixels.push_back(
          {channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return pixels;
}

// The program's one window, made on first use and closed after the shared
// device is released.
const SdlWindow& shared_window() {
  static const SdlWindow* const window = [] {
    auto made = std::make_shared<SdlWindow>();
    const SdlWindow* raw = made.get();
    gpu_testing::keep_until_device_released(std::move(made));
    return raw;
  }();
  return *window;
}

TEST(Window, PresentedClearColourReachesTheXServer) {
  TARNWICK_REQUIRE_DISPLAY();
  TARNWICK_REQUIRE_GPU(gpu);
  gpu_testing::CapturedErrors errors(gpu);

  const SdlWindow& window = shared_window();
  ASSERT_NE(window.get(), nullptr) << window.error();
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window.get(), &wm)) << SDL_GetError();
  ASSERT_EQ(wm.subsystem, SDL_SYSWM_X11);
  Display* display = wm.info.x11.display;
  const Window x_window = wm.info.x11.window;

  WGPUSurfaceSourceXlibWindow source = WGPU_SURFACE_SOURCE_XLIB_WINDOW_INIT;
  source.display = display;
  source.window = x_window;
  WGPUSurfaceDescriptor surface_desc = WGPU_SURFACE_DESCRIPTOR_INIT;
  surface_desc.nextInChain = &source.chain;
  surface_desc.label = view("test window");
  Surface surface = Surface::adopt(wgpuInstanceCreateSurface(gpu.instance.get(), &surface_desc));
  ASSERT_TRUE(surface);

  WGPUSurfaceCapabilities capabilities = WGPU_SURFACE_CAPABILITIES_INIT;
  ASSERT_EQ(wgpuSurfaceGetCapabilities(surface.get(), gpu.adapter.get(), &capabilities), WGPUStatus_Success);
  const std::vector<WGPUTextureFormat> formats(capabilities.formats, capabilities.formats + capabilities.formatCount);
  wgpuSurfaceCapabilitiesFreeMembers(capabilities);
  ASSERT_THAT(formats, ::testing::Contains(WGPUTextureFormat_BGRA8Unorm));

  WGPUSurfaceConfiguration config = WGPU_SURFACE_CONFIGURATION_INIT;
  config.device = gpu.device.get();
  config.format = WGPUTextureFormat_BGRA8Unorm;
  config.usage = WGPUTextureUsage_RenderAttachment;
  config.width = SIZE;
  config.height = SIZE;
  config.presentMode = WGPUPresentMode_Fifo;
  wgpuSurfaceConfigure(surface.get(), &config);

  // One frame: the window's current texture cleared to 0.2, 0.6, 0.8 (exactly
  // 51, 153, 204 in a unorm format) and presented.
  const auto present_cleared_frame = [&]() -> ::testing::AssertionResult {
    WGPUSurfaceTexture frame = WGPU_SURFACE_TEXTURE_INIT;
    wgpuSurfaceGetCurrentTexture(surface.get(), &frame);
    Texture texture = Texture::adopt(frame.texture);
    if (frame.status != WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal &&
        frame.status != WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal) {
      return ::testing::AssertionFailure() << "no surface texture, status " << frame.status;
    }
    if (wgpuTextureGetFormat(texture.get()) != WGPUTextureFormat_BGRA8Unorm) {
      return ::testing::AssertionFailure() << "the surface texture is not BGRA8Unorm";
    }
    TextureView target = TextureView::adopt(wgpuTextureCreateView(texture.get(), nullptr));
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = target.get();
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = WGPUStoreOp_Store;
    attachment.clearValue = {0.2, 0.6, 0.8, 1.0};
    WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass_desc.colorAttachmentCount = 1;
    pass_desc.colorAttachments = &attachment;
    CommandEncoder encoder = CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(gpu.device.get(), nullptr));
    RenderPassEncoder pass =
        RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
    wgpuRenderPassEncoderEnd(pass.get());
    CommandBuffer commands = CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(gpu.queue.get(), 1, &raw);
    wgpuSurfacePresent(surface.get());
    if (auto done = wait_for_queue(gpu); !done) return ::testing::AssertionFailure() << done.error().message;
    return ::testing::AssertionSuccess();
  };

  // Like a game, keep presenting until the server shows the frame: a frame
  // presented before the server made the window viewable is simply lost,
  // and the driver hands images over on its own schedule.
  const auto matches = [](const Rgb& p) {
    return std::abs(p.r - 51) <= 1 && std::abs(p.g - 153) <= 1 && std::abs(p.b - 204) <= 1;
  };
  std::vector<Rgb> pixels;
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    XRaiseWindow(display, x_window);
    ASSERT_TRUE(present_cleared_frame()) << "frame " << frames;
    ++frames;
    SDL_PumpEvents();
    pixels = read_window(display, x_window);
    if (!pixels.empty() && std::all_of(pixels.begin(), pixels.end(), matches)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);

  ASSERT_EQ(pixels.size(), std::size_t{SIZE * SIZE}) << "XGetImage failed";
  const auto wrong = std::count_if(pixels.begin(), pixels.end(), [&](const Rgb& p) { return !matches(p); });
  EXPECT_EQ(wrong, 0) << "after " << frames << " frames, first pixel: " << pixels[0].r << ", " << pixels[0].g
                      << ", " << pixels[0].b;

  // The close's check looks for the driver's present threads by name. On
  // lavapipe they are known to exist: none seen means their name changed
  // and the check has become one that cannot fail.
  const bool seen = gpu_testing::note_presenting_threads();
  if (describe(gpu.adapter).description.find("llvmpipe") != std::string::npos) {
    EXPECT_TRUE(seen) << "lavapipe presents with no thread named \"" << gpu_testing::PRESENTING_THREAD << " ...\"";
  }

  wgpuSurfaceUnconfigure(surface.get());
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
