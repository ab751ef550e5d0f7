#pragma once
// DualShock 4 and DualSense controllers read directly over HID, beside the
// gamepads SDL delivers. One controller at a time: searched for every 2 s
// while none is open, drained once a frame without blocking, and written
// into the InputState as the gamepad device under the gamepads' control
// names, so bindings and menus treat both alike. Nothing is ever written to
// the controller. Log lines begin "controller: ".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/input.h"

namespace tarnwick::viewer::devices::sony {

inline constexpr std::string_view TARGET = "tarnwick_viewer::sony";

inline constexpr std::uint16_t SONY_VENDOR = 0x054C;
// Seconds between two searches while no controller is open.
inline constexpr float SEARCH_PERIOD = 2.0f;
// Reports are read into a buffer of this size.
inline constexpr std::size_t REPORT_BUFFER = 128;

enum class ControllerFamily : std::uint8_t { DualShock4, DualSense };

struct Product {
  std::uint16_t id;
  std::string_view name;  // as the log lines name it
  ControllerFamily family;
};

inline constexpr std::array<Product, 5> PRODUCTS = {{
    {0x0CE6, "DualSense", ControllerFamily::DualSense},
    {0x0DF2, "DualSense Edge", ControllerFamily::DualSense},
    {0x05C4, "DualShock 4", ControllerFamily::DualShock4},
    {0x09CC, "DualShock 4", ControllerFamily::DualShock4},
    {0x0BA0, "DualShock 4 (wireless adaptor)", ControllerFamily::DualShock4},
}};

// The controller with this vendor and product, if it is one we read.
const Product* find_product(std::uint16_t vendor, std::uint16_t product);

// The hat's value when no direction is held.
inline constexpr std::uint8_t HAT_RELEASED = 8;

// A controller's state as its reports give it.
struct PadValues {
  float left_x = 0, left_y = 0, right_x = 0, right_y = 0;  // -1..1, y positive downwards
  float l2 = 0, r2 = 0;                                    // 0..1
  std::uint8_t hat = HAT_RELEASED;  // 0..7 clockwise from up
  std::uint8_t face = 0;            // bit 0 west, 1 south, 2 east, 3 north
  std::uint8_t buttons = 0;         // bit 0 l1, 1 r1, 4 select, 5 start, 6 l3, 7 r3
  friend bool operator==(const PadValues&, const PadValues&) = default;
};

// What one input report (its first byte the report id) says, or none for a
// report this controller's family and bus don't use or one too short to
// hold the sticks, triggers and buttons.
std::optional<PadValues> decode_report(ControllerFamily family, bool bluetooth, std::span<const std::uint8_t> report);

// --- The HID layer, behind a small seam so tests can stand in for it ----------

struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  bool bluetooth = false;  // found on the Bluetooth bus, else USB
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Makes reads return at once; false when that failed.
  virtual bool set_nonblocking() = 0;
  // The next input report's length in `buffer`, 0 when none is waiting, or
  // -1 when the device failed (unplugged, switched off, out of range).
  virtual int read(std::span<std::uint8_t> buffer) = 0;
};

class HidApi {
 public:
  virtual ~HidApi() = default;
  // Every HID device of every vendor, or none when the list can't be made.
  virtual std::optional<std::vector<HidDeviceInfo>> enumerate() = 0;
  virtual Expected<std::unique_ptr<HidDevice>, std::string> open(const HidDeviceInfo& info) = 0;
};

// hidapi over the kernel's hidraw nodes.
Expected<std::unique_ptr<HidApi>, std::string> open_hidapi();

// --- The controllers ---------------------------------------------------------

struct PlayStationPads {
  std::unique_ptr<HidApi> api;
  std::unique_ptr<HidDevice> device;  // the controller being read
  ControllerFamily family = ControllerFamily::DualShock4;  // with a device
  bool bluetooth = false;                                  // with a device
  // Seconds since the last search; the first poll searches at once.
  float rescan = SEARCH_PERIOD;
  PadValues values;  // the last report's, at rest without a device
};

// Opens the HID layer, with no controller yet; logs why and gives none when
// it can't be opened (the game goes on without PlayStation controllers).
std::optional<PlayStationPads> open_controllers();
std::optional<PlayStationPads> open_controllers(Expected<std::unique_ptr<HidApi>, std::string> api);

// Once a frame, `dt` seconds after the last: searches when no controller is
// open and the search period has passed, drains the open one's reports
// (the last wins), and writes the 20 controls of the gamepad device. Gives
// false, writing nothing, while no controller is open.
bool poll_controllers(PlayStationPads& pads, game::input::InputState& input, float dt);

// The 20 controls of the gamepad device from these values.
void write_controls(const PadValues& values, game::input::InputState& input);

}  // namespace tarnwick::viewer::devices::sony
