#include "sony.h"

#include <hidapi.h>

#include <atomic>
#include <mutex>

#include "tarnwick/base/log.h"

namespace tarnwick::viewer::devices::sony {

using game::input::InputDevice;
using game::input::InputState;

namespace {

// Where a used report's data begins and in which of the two orders it is.
enum class Layout { DualShock4Order, DualSenseOrder };
struct ReportShape {
  std::size_t start;
  Layout layout;
};

std::optional<ReportShape> shape_of(ControllerFamily family, bool bluetooth, std::uint8_t id) {
  switch (id) {
    case 0x01:
      // On Bluetooth both families send their short report in the older order.
      if (family == ControllerFamily::DualSense && !bluetooth) return ReportShape{1, Layout::DualSenseOrder};
      return ReportShape{1, Layout::DualShock4Order};
    case 0x11:
      if (family == ControllerFamily::DualShock4) return ReportShape{3, Layout::DualShock4Order};
      return std::nullopt;
    case 0x31:
      if (family == ControllerFamily::DualSense) return ReportShape{2, Layout::DualSenseOrder};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

float stick(std::uint8_t b) { return (static_cast<float>(b) - 127.5f) / 127.5f; }
float trigger(std::uint8_t b) { return static_cast<float>(b) / 255.0f; }

float bit(std::uint8_t bits, int n) { return (bits >> n) & 1 ? 1.0f : 0.0f; }

std::string utf8_of(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    auto c = static_cast<char32_t>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// hidapi's last error of the library as a whole.
std::string hidapi_error() {
  std::string text = utf8_of(hid_error(nullptr));
  return text.empty() ? std::string("unknown error") : text;
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* device) : device_(device) {}
  ~HidapiDevice() override { hid_close(device_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  bool set_nonblocking() override { return hid_set_nonblocking(device_, 1) == 0; }
  int read(std::span<std::uint8_t> buffer) override { return hid_read(device_, buffer.data(), buffer.size()); }

 private:
  hid_device* device_;
};

// hid_init and hid_exit are process-wide: the last handle to go ends it.
std::mutex g_hidapi_mutex;
int g_hidapi_users = 0;

class Hidapi final : public HidApi {
 public:
  Hidapi() = default;
  ~Hidapi() override {
    std::lock_guard lock(g_hidapi_mutex);
    if (--g_hidapi_users == 0) hid_exit();
  }
  Hidapi(const Hidapi&) = delete;
  Hidapi& operator=(const Hidapi&) = delete;

  std::optional<std::vector<HidDeviceInfo>> enumerate() override {
    // hidapi gives no list both when it failed and when nothing is plugged
    // in; either way there is nothing to open.
    hid_device_info* all = hid_enumerate(0, 0);
    std::vector<HidDeviceInfo> out;
    for (const hid_device_info* d = all; d; d = d->next) {
      out.push_back(HidDeviceInfo{d->path ? d->path : "", d->vendor_id, d->product_id,
                                  d->bus_type == HID_API_BUS_BLUETOOTH});
    }
    hid_free_enumeration(all);
    return out;
  }

  Expected<std::unique_ptr<HidDevice>, std::string> open(const HidDeviceInfo& info) override {
    hid_device* device = hid_open_path(info.path.c_str());
    if (!device) return unexpected(hidapi_error());
    return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(device));
  }
};

// Looks for a controller; true when one was opened.
bool search(PlayStationPads& pads) {
  std::optional<std::vector<HidDeviceInfo>> devices = pads.api->enumerate();
  if (!devices) return false;
  for (const HidDeviceInfo& info : *devices) {
    const Product* product = find_product(info.vendor, info.product);
    if (!product) continue;
    auto opened = pads.api->open(info);
    if (!opened) {
      log::warn(TARGET, "{}: can't be opened: {}", product->name, opened.error());
      continue;
    }
    (*opened)->set_nonblocking();  // a controller that blocks still reads; not worth refusing
    log::info(TARGET, "controller: {}, by {}", product->name, info.bluetooth ? "Bluetooth" : "USB");
    pads.device = std::move(*opened);
    pads.family = product->family;
    pads.bluetooth = info.bluetooth;
    return true;
  }
  return false;
}

}  // namespace

const Product* find_product(std::uint16_t vendor, std::uint16_t product) {
  if (vendor != SONY_VENDOR) return nullptr;
  for (const Product& p : PRODUCTS) {
    if (p.id == product) return &p;
  }
  return nullptr;
}

std::optional<PadValues> decode_report(ControllerFamily family, bool bluetooth, std::span<const std::uint8_t> report) {
  if (report.empty()) return std::nullopt;
  const std::optional<ReportShape> shape = shape_of(family, bluetooth, report[0]);
  if (!shape || report.size() < shape->start + 9) return std::nullopt;
  const std::span<const std::uint8_t> data = report.subspan(shape->start);

  const bool older = shape->layout == Layout::DualShock4Order;
  const std::uint8_t buttons0 = older ? data[4] : data[7];
  const std::uint8_t buttons1 = older ? data[5] : data[8];
  PadValues v;
  v.left_x = stick(data[0]);
  v.left_y = stick(data[1]);
  v.right_x = stick(data[2]);
  v.right_y = stick(data[3]);
  v.l2 = trigger(older ? data[7] : data[4]);
  v.r2 = trigger(older ? data[8] : data[5]);
  v.hat = buttons0 & 0x0F;
  v.face = buttons0 >> 4;
  // Bits 2 and 3 are the triggers' own digital bits: the analogue values serve.
  v.buttons = buttons1 & 0xF3;
  return v;
}

Expected<std::unique_ptr<HidApi>, std::string> open_hidapi() {
  std::lock_guard lock(g_hidapi_mutex);
  if (g_hidapi_users == 0 && hid_init() != 0) return unexpected(hidapi_error());
  ++g_hidapi_users;
  return std::unique_ptr<HidApi>(std::make_unique<Hidapi>());
}

std::optional<PlayStationPads> open_controllers() { return open_controllers(open_hidapi()); }

std::optional<PlayStationPads> open_controllers(Expected<std::unique_ptr<HidApi>, std::string> api) {
  if (!api) {
    log::warn(TARGET, "PlayStation controllers can't be read: {}", api.error());
    return std::nullopt;
  }
  PlayStationPads pads;
  pads.api = std::move(*api);
  return pads;
}

void write_controls(const PadValues& v, InputState& input) {
  input.set_gamepad_axis("left_x", v.left_x);
  input.set_gamepad_axis("left_y", v.left_y);
  input.set_gamepad_axis("right_x", v.right_x);
  input.set_gamepad_axis("right_y", v.right_y);
  input.set_control(InputDevice::Gamepad, "l2", v.l2);
  input.set_control(InputDevice::Gamepad, "r2", v.r2);
  input.set_control(InputDevice::Gamepad, "west", bit(v.face, 0));
  input.set_control(InputDevice::Gamepad, "south", bit(v.face, 1));
  input.set_control(InputDevice::Gamepad, "east", bit(v.face, 2));
  input.set_control(InputDevice::Gamepad, "north", bit(v.face, 3));
  input.set_control(InputDevice::Gamepad, "l1", bit(v.buttons, 0));
  input.set_control(InputDevice::Gamepad, "r1", bit(v.buttons, 1));
  input.set_control(InputDevice::Gamepad, "select", bit(v.buttons, 4));
  input.set_control(InputDevice::Gamepad, "start", bit(v.buttons, 5));
  input.set_control(InputDevice::Gamepad, "l3", bit(v.buttons, 6));
  input.set_control(InputDevice::Gamepad, "r3", bit(v.buttons, 7));
  const std::uint8_t h = v.hat;
  input.set_control(InputDevice::Gamepad, "up", h == 7 || h == 0 || h == 1 ? 1.0f : 0.0f);
  input.set_control(InputDevice::Gamepad, "right", h >= 1 && h <= 3 ? 1.0f : 0.0f);
  input.set_control(InputDevice::Gamepad, "down", h >= 3 && h <= 5 ? 1.0f : 0.0f);
  input.set_control(InputDevice::Gamepad, "left", h >= 5 && h <= 7 ? 1.0f : 0.0f);
}

bool poll_controllers(PlayStationPads& pads, InputState& input, float dt) {
  if (!pads.device) {
    pads.rescan += dt;
    if (pads.rescan < SEARCH_PERIOD) return false;
    pads.rescan = 0.0f;
    if (!search(pads)) return false;
  }

  std::array<std::uint8_t, REPORT_BUFFER> buffer{};
  while (true) {
    const int n = pads.device->read(buffer);
    if (n == 0) break;
    if (n < 0) {
      log::info(TARGET, "controller: unplugged");
      pads.device.reset();
      pads.values = PadValues{};
      pads.rescan = 0.0f;
      break;
    }
    const auto report = std::span<const std::uint8_t>(buffer).first(std::min<std::size_t>(n, buffer.size()));
    if (auto values = decode_report(pads.family, pads.bluetooth, report)) pads.values = *values;
  }
  write_controls(pads.values, input);
  return true;
}

}  // namespace tarnwick::viewer::devices::sony
