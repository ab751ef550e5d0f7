/*
 * Checks how raw HID reports from PlayStation controllers become gamepad controls, first step by
 * step and then through the whole polling loop. decode_report turns bytes into PadValues according
 * to family, bus and report id, and write_controls turns those values into InputState entries. The
 * polling tests hand open_controllers a fake HID layer whose state they share, so they can queue
 * reports, refuse an open or pull the plug between frames. Time passes through the seconds given
 * to poll_controllers, so no test here waits on a clock.
 */
#include "sony.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::devices::sony {
namespace {

using game::input::InputDevice;
using game::input::InputState;
using ::testing::HasSubstr;
using ::testing::Not;

using Report = std::vector<std::uint8_t>;

// A report of `size` bytes: the id, zeros up to `start`, then the data bytes.
Report report(std::uint8_t id, std::size_t start, std::vector<std::uint8_t> data, std::size_t size = 0) {
  // Without a size the report ends at its last data byte: nine data bytes from offset 1 make ten
  // bytes. start has to be at least 1, or the copy would overwrite the id.
  Report r(std::max(size, start + data.size()), 0);
  r[0] = id;
  std::copy(data.begin(), data.end(), r.begin() + static_cast<std::ptrdiff_t>(start));
  return r;
}

// Data bytes in the DualShock 4's order: sticks, buttons 0 and 1, a spare, triggers.
std::vector<std::uint8_t> older(std::uint8_t lx, std::uint8_t ly, std::uint8_t rx, std::uint8_t ry, std::uint8_t b0,
                                std::uint8_t b1, std::uint8_t l2, std::uint8_t r2) {
  // The spare is 0xEE rather than 0, so reading l2 one byte too early gives 238/255 and not a
  // believable rest.
  return {lx, ly, rx, ry, b0, b1, 0xEE, l2, r2};
}
// Data bytes in the DualSense's order: sticks, triggers, a spare, buttons 0 and 1.
std::vector<std::uint8_t> newer(std::uint8_t lx, std::uint8_t ly, std::uint8_t rx, std::uint8_t ry, std::uint8_t b0,
                                std::uint8_t b1, std::uint8_t l2, std::uint8_t r2) {
  return {lx, ly, rx, ry, l2, r2, 0xEE, b0, b1};
}

constexpr auto DS4 = ControllerFamily::DualShock4;
constexpr auto DUALSENSE = ControllerFamily::DualSense;

TEST(SonyReports, EachFamilyBusAndReportIdReadsItsOwnLayout) {
  // The same state in every case: left stick hard left and down, right stick
  // centred, hat 5 (down-left), cross, l1, r1, select, start, l2 full, r2 a fifth.
  const PadValues expected{-1.0f, 1.0f, 0.5f / 127.5f, -0.5f / 127.5f, 1.0f, 0.2f, 5, 0b0010, 0b0011'0011};
  // 0x25 carries the hat in its low four bits (5) and the face buttons in its high four (2,
  // cross). b1 comes to 0x3F, and the expected 0b0011'0011 is that with bits 2 and 3 masked out.
  const std::uint8_t b0 = 0x25, b1 = 0x33 | 0x0C;  // the triggers' digital bits are set but not used
  const struct {
    const char* what;
    ControllerFamily family;
    bool bluetooth;
    Report bytes;
  } cases[] = {
      {"DualShock 4 on USB, report 1", DS4, false, report(0x01, 1, older(0, 255, 128, 127, b0, b1, 255, 51), 64)},
      {"DualShock 4 on Bluetooth, short report 1", DS4, true, report(0x01, 1, older(0, 255, 128, 127, b0, b1, 255, 51))},
      {"DualShock 4 on Bluetooth, full report 0x11", DS4, true,
       report(0x11, 3, older(0, 255, 128, 127, b0, b1, 255, 51), 78)},
      {"DualSense on USB, report 1", DUALSENSE, false, report(0x01, 1, newer(0, 255, 128, 127, b0, b1, 255, 51), 64)},
      {"DualSense on Bluetooth, short report 1", DUALSENSE, true,
       report(0x01, 1, older(0, 255, 128, 127, b0, b1, 255, 51), 10)},
      {"DualSense on Bluetooth, full report 0x31", DUALSENSE, true,
       report(0x31, 2, newer(0, 255, 128, 127, b0, b1, 255, 51), 78)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto values = decode_report(c.family, c.bluetooth, c.bytes);
    ASSERT_TRUE(values.has_value());
    // A stick is (byte - 127.5) / 127.5, so 128 gives 0.5/127.5 and 255 gives 1; the trigger byte
    // 51 gives 51/255 = 0.2.
    EXPECT_EQ(*values, expected);
  }
}

TEST(SonyReports, TriggersOfADualSenseOnUsbAndOnBluetooth) {
  // On USB report 1 byte 5 is l2; on Bluetooth the same report puts the
  // triggers at bytes 8 and 9.
  Report usb(64, 0), bt(10, 0);
  usb[0] = bt[0] = 0x01;
  usb[5] = 255;
  bt[8] = 255;
  bt[9] = 102;
  EXPECT_EQ(decode_report(DUALSENSE, false, usb)->l2, 1.0f);
  EXPECT_EQ(decode_report(DUALSENSE, true, bt)->l2, 1.0f);
  EXPECT_EQ(decode_report(DUALSENSE, true, bt)->r2, 0.4f);
  // The USB buffer read as Bluetooth: l2 is looked for at byte 8, which is 0, and the 255 at byte
  // 5 counts as button data. The layout follows the bus flag, not the length of 64.
  EXPECT_EQ(decode_report(DUALSENSE, true, usb)->l2, 0.0f);
}

TEST(SonyReports, IgnoredReports) {
  // Nine data bytes are enough, so the first three cases can fail on nothing but their id. The
  // next three have a right id and stop one byte short.
  const auto data = older(1, 2, 3, 4, 0x10, 0x01, 5, 6);
  const struct {
    const char* what;
    ControllerFamily family;
    bool bluetooth;
    Report bytes;
  } cases[] = {
      {"a DualShock 4 sending the DualSense's 0x31", DS4, true, report(0x31, 2, data, 78)},
      {"a DualSense sending the DualShock 4's 0x11", DUALSENSE, true, report(0x11, 3, data, 78)},
      {"an unknown report id", DS4, false, report(0x05, 1, data, 64)},
      {"report 1 with 8 data bytes", DS4, false, Report{0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"report 0x11 with 8 data bytes", DS4, true, Report{0x11, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"report 0x31 with 8 data bytes", DUALSENSE, true, Report{0x31, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"an empty read", DUALSENSE, false, Report{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_report(c.family, c.bluetooth, c.bytes).has_value());
  }
  // One more byte makes each short report whole.
  EXPECT_TRUE(decode_report(DS4, false, Report{0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}).has_value());
  // The data starts at byte 3 here and at byte 2 for 0x31, so the shortest whole reports are 12
  // and 11 bytes long.
  EXPECT_TRUE(decode_report(DS4, true, Report{0x11, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}).has_value());
  EXPECT_TRUE(decode_report(DUALSENSE, true, Report{0x31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}).has_value());
}

// The hat counts clockwise from up in eighths of a turn, so odd values press two neighbours: 1 is
// up and right, 7 is up and left. 8 is the released state, and 15, also beyond 7, presses nothing
// either.
TEST(SonyControls, HatDirections) {
  const struct {
    std::uint8_t hat;
    bool up, right, down, left;
  } cases[] = {
      {0, true, false, false, false}, {1, true, true, false, false},  {2, false, true, false, false},
      {3, false, true, true, false},  {4, false, false, true, false}, {5, false, false, true, true},
      {6, false, false, false, true}, {7, true, false, false, true},   {8, false, false, false, false},
      {15, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.hat));
    InputState input;
    PadValues v;
    v.hat = c.hat;
    write_controls(v, input);
    EXPECT_EQ(input.value(InputDevice::Gamepad, "up"), c.up ? 1.0f : 0.0f);
    EXPECT_EQ(input.value(InputDevice::Gamepad, "right"), c.right ? 1.0f : 0.0f);
    EXPECT_EQ(input.value(InputDevice::Gamepad, "down"), c.down ? 1.0f : 0.0f);
    EXPECT_EQ(input.value(InputDevice::Gamepad, "left"), c.left ? 1.0f : 0.0f);
  }
}

// The expected sticks follow (|v| - 0.15) / 0.85 with the sign kept: byte 64 is -0.498 before the
// dead zone and -0.409 after it, byte 200 goes from 0.569 to 0.493. A trigger is its byte over
// 255, with no dead zone.
TEST(SonyControls, SticksThroughTheDeadZoneAndTriggersAsRead) {
  const struct {
    std::uint8_t byte;
    float stick;  // after the dead zone
    float trigger;
  } cases[] = {
      {0, -1.0f, 0.0f},
      {255, 1.0f, 1.0f},
      {128, 0.0f, 128.0f / 255.0f},  // 0.004 from the middle: inside the dead zone
      {127, 0.0f, 127.0f / 255.0f},
      {64, -((127.5f - 64.0f) / 127.5f - 0.15f) / 0.85f, 64.0f / 255.0f},
      {200, ((200.0f - 127.5f) / 127.5f - 0.15f) / 0.85f, 200.0f / 255.0f},
      {147, 0.0f, 147.0f / 255.0f},  // 0.153 before the dead zone: just past its edge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    const auto v = decode_report(DS4, false, report(0x01, 1, older(c.byte, c.byte, c.byte, c.byte, 8, 0, c.byte, c.byte)));
    ASSERT_TRUE(v.has_value());
    InputState input;
    write_controls(*v, input);
    for (const char* name : {"left_x", "left_y", "right_x", "right_y"}) {
      // Byte 147 gives 19.5/127.5 = 0.153, which leaves the dead zone at about 0.0035. The check
      // is for a small positive value, and the 0 in this row's stick column isn't used.
      if (c.byte == 147) {
        EXPECT_GT(input.value(InputDevice::Gamepad, name), 0.0f) << name;
        EXPECT_LT(input.value(InputDevice::Gamepad, name), 0.01f) << name;
      } else {
        EXPECT_NEAR(input.value(InputDevice::Gamepad, name), c.stick, 1e-6f) << name;
      }
    }
    EXPECT_FLOAT_EQ(input.value(InputDevice::Gamepad, "l2"), c.trigger);
    EXPECT_FLOAT_EQ(input.value(InputDevice::Gamepad, "r2"), c.trigger);
  }
}

// Each b0 keeps the released hat, 8, in its low four bits and sets at most one bit above it.
// Checking all ten names per case catches a bit that presses a second button as well as one that
// presses the wrong one.
TEST(SonyControls, EveryButtonBitAndOnlyItsControl) {
  const std::vector<std::string> buttons = {"west", "south", "east", "north", "l1", "r1", "select", "start", "l3", "r3"};
  const struct {
    std::uint8_t b0, b1;
    const char* control;
  } cases[] = {
      {0x18, 0, "west"}, {0x28, 0, "south"},  {0x48, 0, "east"},  {0x88, 0, "north"}, {0x08, 0x01, "l1"},
      {0x08, 0x02, "r1"}, {0x08, 0x10, "select"}, {0x08, 0x20, "start"}, {0x08, 0x40, "l3"}, {0x08, 0x80, "r3"},
      {0x08, 0x0C, nullptr},  // the triggers' digital bits press nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control ? c.control : "trigger bits");
    // DualSense on USB puts the buttons after the triggers.
    const auto v = decode_report(DUALSENSE, false, report(0x01, 1, newer(128, 128, 128, 128, c.b0, c.b1, 0, 0), 64));
    ASSERT_TRUE(v.has_value());
    InputState input;
    write_controls(*v, input);
    for (const std::string& name : buttons) {
      // The null check comes first because comparing a std::string with a null pointer is
      // undefined. For the trigger bits it makes 0 the expected value of every name.
      EXPECT_EQ(input.value(InputDevice::Gamepad, name), c.control && name == c.control ? 1.0f : 0.0f) << name;
    }
  }
}

// --- A stand-in HID layer --------------------------------------------------------

struct FakeDevice final : HidDevice {
  // Shared between the test and the device, so the test can still queue reports or unplug after
  // the device has been handed over.
  struct Wire {
    std::deque<Report> reports;
    bool unplugged = false;
    bool nonblocking = false;
    int reads = 0;
  };
  explicit FakeDevice(std::shared_ptr<Wire> wire) : wire(std::move(wire)) {}
  bool set_nonblocking() override {
    wire->nonblocking = true;
    return false;  // refused: the controller is read all the same
  }
  int read(std::span<std::uint8_t> buffer) override {
    ++wire->reads;
    // A reader has to tell three results apart: -1 for a device that is gone, 0 for nothing
    // waiting, otherwise the number of bytes copied. The unplug is tested first, so reports still
    // queued are not delivered after it.
    if (wire->unplugged) return -1;
    if (wire->reports.empty()) return 0;
    Report r = std::move(wire->reports.front());
    wire->reports.pop_front();
    const std::size_t n = std::min(r.size(), buffer.size());
    std::copy_n(r.begin(), n, buffer.begin());
    return static_cast<int>(n);
  }
  std::shared_ptr<Wire> wire;
};

struct FakeHid final : HidApi {
  struct State {
    std::vector<HidDeviceInfo> devices;
    std::map<std::string, std::string> refusals;                  // path → error
    std::map<std::string, std::shared_ptr<FakeDevice::Wire>> wires;  // path → what it sends
    std::vector<std::string> opened;
    int searches = 0;
    bool list_fails = false;
  };
  explicit FakeHid(std::shared_ptr<State> state) : state(std::move(state)) {}
  std::optional<std::vector<HidDeviceInfo>> enumerate() override {
    ++state->searches;
    if (state->list_fails) return std::nullopt;
    return state->devices;
  }
  Expected<std::unique_ptr<HidDevice>, std::string> open(const HidDeviceInfo& info) override {
    // Recorded before the refusal is looked up, so opened lists attempts in order, not successes.
    state->opened.push_back(info.path);
    if (auto refused = state->refusals.find(info.path); refused != state->refusals.end()) {
      return unexpected(refused->second);
    }
    // A path no test prepared gets an empty Wire stored in the map, so a later wire(path) reaches
    // the one the device reads.
    auto& wire = state->wires[info.path];
    if (!wire) wire = std::make_shared<FakeDevice::Wire>();
    return std::unique_ptr<HidDevice>(std::make_unique<FakeDevice>(wire));
  }
  std::shared_ptr<State> state;
};

struct Logged {
  std::string text;
  template <class F>
  explicit Logged(F&& body) {
    // body runs inside the constructor, so text and whatever body assigned by reference are ready
    // once the Logged exists. Messages written later aren't in text.
    tarnwick::CapturedStderr captured;
    body();
    text = captured.end();
  }
};

class SonyPolling : public ::testing::Test {
 protected:
  PlayStationPads open() {
    auto pads = open_controllers(std::unique_ptr<HidApi>(std::make_unique<FakeHid>(hid)));
    EXPECT_TRUE(pads.has_value());
    return std::move(*pads);
  }
  std::shared_ptr<FakeDevice::Wire> wire(const std::string& path) {
    auto& w = hid->wires[path];
    if (!w) w = std::make_shared<FakeDevice::Wire>();
    return w;
  }
  std::shared_ptr<FakeHid::State> hid = std::make_shared<FakeHid::State>();
  InputState input;
};

// The fields are path, vendor, product and whether the bus is Bluetooth. KEYBOARD and OTHER_SONY
// must never be opened: one has another vendor, the other a product that find_product doesn't
// know.
const HidDeviceInfo KEYBOARD{"/dev/hidraw0", 0x046D, 0xC31C, false};
const HidDeviceInfo OTHER_SONY{"/dev/hidraw1", SONY_VENDOR, 0x0268, false};  // a controller we don't read
const HidDeviceInfo DUALSENSE_USB{"/dev/hidraw2", SONY_VENDOR, 0x0CE6, false};
const HidDeviceInfo DS4_BLUETOOTH{"/dev/hidraw3", SONY_VENDOR, 0x09CC, true};
const HidDeviceInfo EDGE_USB{"/dev/hidraw4", SONY_VENDOR, 0x0DF2, false};

TEST_F(SonyPolling, SearchesAtOnceThenEveryTwoSecondsWritingNothingMeanwhile) {
  PlayStationPads pads = open();
  // The timer starts full, which is why the first poll below searches with 0 seconds passed.
  EXPECT_EQ(pads.rescan, SEARCH_PERIOD);
  EXPECT_EQ(pads.values, PadValues{});
  // A gamepad from SDL owns device 2 while no controller is open.
  input.set_control(InputDevice::Gamepad, "south", 1.0f);
  input.set_gamepad_axis("left_x", -1.0f);

  EXPECT_FALSE(poll_controllers(pads, input, 0.0f));
  EXPECT_EQ(hid->searches, 1);
  // Three half seconds make 1.5 s, short of the period; the fourth reaches exactly 2.0 s, which is
  // enough.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll_controllers(pads, input, 0.5f));
  EXPECT_EQ(hid->searches, 1);
  EXPECT_FALSE(poll_controllers(pads, input, 0.5f));
  EXPECT_EQ(hid->searches, 2);
  hid->list_fails = true;  // a list that can't be made ends that search quietly
  EXPECT_FALSE(poll_controllers(pads, input, 2.0f));
  EXPECT_EQ(hid->searches, 3);
  hid->list_fails = false;
  hid->devices = {KEYBOARD, OTHER_SONY};
  EXPECT_FALSE(poll_controllers(pads, input, 2.5f));
  EXPECT_EQ(hid->searches, 4);
  EXPECT_TRUE(hid->opened.empty());

  EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "left_x"), -1.0f);
  // Just the two values set above. Had an idle poll written its resting state, both would be back
  // at 0.
  EXPECT_EQ(input.value_count(), 2u);
}

TEST_F(SonyPolling, AnOpenFailureIsWarnedAndTheNextControllerTaken) {
  hid->devices = {KEYBOARD, DUALSENSE_USB, DS4_BLUETOOTH, EDGE_USB};
  hid->refusals[DUALSENSE_USB.path] = "Permission denied";
  wire(DS4_BLUETOOTH.path)->reports.push_back(report(0x11, 3, older(128, 128, 128, 128, 0x20, 0, 0, 0), 78));
  PlayStationPads pads = open();

  bool wrote = false;
  const Logged log([&] { wrote = poll_controllers(pads, input, 0.016f); });
  EXPECT_TRUE(wrote);
  EXPECT_THAT(log.text, HasSubstr("DualSense: can't be opened: Permission denied"));
  EXPECT_THAT(log.text, HasSubstr("controller: DualShock 4, by Bluetooth"));
  EXPECT_THAT(log.text, HasSubstr("tarnwick_viewer::sony"));
  // The first that opens wins; the one after it is left alone.
  EXPECT_EQ(hid->opened, (std::vector<std::string>{DUALSENSE_USB.path, DS4_BLUETOOTH.path}));
  EXPECT_EQ(pads.family, ControllerFamily::DualShock4);
  EXPECT_TRUE(pads.bluetooth);
  EXPECT_TRUE(wire(DS4_BLUETOOTH.path)->nonblocking);
  // Its first report is read in the same frame.
  EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 1.0f);

  // No other search while it stays.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(poll_controllers(pads, input, 1.0f));
  EXPECT_EQ(hid->searches, 1);
}

TEST_F(SonyPolling, EveryReportOfAFrameIsReadAndTheLastWins) {
  hid->devices = {DUALSENSE_USB};
  auto w = wire(DUALSENSE_USB.path);
  PlayStationPads pads = open();
  ASSERT_TRUE(poll_controllers(pads, input, 0.0f));
  // Every control is written, at rest before any report.
  EXPECT_EQ(input.value_count(), 0u);

  // The first report holds the stick right, hat up and l1; the second the stick left, hat right,
  // r1 and r2. l1 reading 0 below shows that a report replaces the state and isn't merged into it.
  // The third would move left_y and press r3 if its id were accepted.
  w->reports = {report(0x01, 1, newer(255, 128, 128, 128, 0x0, 0x01, 0, 0), 64),
                report(0x01, 1, newer(0, 128, 128, 128, 0x2, 0x02, 0, 255), 64),
                report(0x11, 3, older(128, 0, 128, 128, 0x4, 0x80, 255, 0), 78)};  // not this family's: ignored
  const int reads_before = w->reads;
  ASSERT_TRUE(poll_controllers(pads, input, 0.016f));
  EXPECT_EQ(w->reads - reads_before, 4);  // three reports and the empty read that ends the drain
  EXPECT_EQ(input.value(InputDevice::Gamepad, "left_x"), -1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "left_y"), 0.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "r2"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "l1"), 0.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "r1"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "right"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "r3"), 0.0f);

  // A frame without reports writes the last state again.
  input.clear_values();
  ASSERT_TRUE(poll_controllers(pads, input, 0.016f));
  EXPECT_EQ(input.value(InputDevice::Gamepad, "left_x"), -1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "right"), 1.0f);
}

TEST_F(SonyPolling, AnUnplugReleasesEveryControlAndTheNextSearchComesTwoSecondsLater) {
  hid->devices = {DS4_BLUETOOTH, DUALSENSE_USB};
  auto first = wire(DS4_BLUETOOTH.path);
  // Four stick axes, two triggers, four face buttons from 0xF0, six buttons from 0xF3 and the
  // hat's up make the 17 controls counted below.
  first->reports.push_back(report(0x11, 3, older(0, 255, 0, 255, 0xF0, 0xF3, 255, 255), 78));  // up and everything held
  wire(DUALSENSE_USB.path)->reports.push_back(report(0x01, 1, newer(128, 128, 128, 128, 0x42, 0, 0, 0), 64));
  PlayStationPads pads = open();
  ASSERT_TRUE(poll_controllers(pads, input, 0.0f));
  EXPECT_EQ(input.value(InputDevice::Gamepad, "up"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "north"), 1.0f);
  EXPECT_EQ(input.value_count(), 17u);  // all but right, down and left
  // With two controllers plugged in, only the first in the list is read.
  EXPECT_EQ(hid->opened, std::vector<std::string>{DS4_BLUETOOTH.path});

  first->unplugged = true;
  bool wrote = false;
  const Logged log([&] { wrote = poll_controllers(pads, input, 0.016f); });
  // The frame that notices the unplug returns true as well, because it writes the zeros that
  // release the held controls. Without them "up" would stay pressed.
  EXPECT_TRUE(wrote);
  EXPECT_THAT(log.text, HasSubstr("controller: unplugged"));
  EXPECT_EQ(input.value_count(), 0u);  // every control back at rest, "up" included
  EXPECT_EQ(pads.values, PadValues{});
  EXPECT_EQ(pads.device, nullptr);

  // Released, and nothing is written until the next search 2 s later.
  input.set_control(InputDevice::Gamepad, "east", 1.0f);
  // The wait starts over at the unplug: 1.0 + 0.5 = 1.5 s isn't enough, and the 0.5 s of the poll
  // after the list changes completes the 2 s.
  EXPECT_FALSE(poll_controllers(pads, input, 1.0f));
  EXPECT_FALSE(poll_controllers(pads, input, 0.5f));
  EXPECT_EQ(hid->searches, 1);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "east"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "up"), 0.0f);

  // The unplugged one is gone from the list; the other is taken now.
  hid->devices = {DUALSENSE_USB};
  Logged second_log([&] { wrote = poll_controllers(pads, input, 0.5f); });
  EXPECT_TRUE(wrote);
  EXPECT_EQ(hid->searches, 2);
  EXPECT_THAT(second_log.text, HasSubstr("controller: DualSense, by USB"));
  EXPECT_THAT(second_log.text, Not(HasSubstr("unplugged")));
  EXPECT_EQ(pads.family, ControllerFamily::DualSense);
  EXPECT_FALSE(pads.bluetooth);
  // 0x42 is hat 2 and circle, so the new controller holds east and right itself, read in the same
  // poll that opened it.
  EXPECT_EQ(input.value(InputDevice::Gamepad, "east"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "right"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "up"), 0.0f);
}

TEST(SonyOpening, AHidLayerThatWontOpenGivesNoControllers) {
  std::optional<PlayStationPads> pads;
  // The error is passed in place of a HID layer; out come an empty optional and a warning that
  // carries the error's text.
  const Logged log([&] { pads = open_controllers(unexpected(std::string("hidraw is not available"))); });
  EXPECT_FALSE(pads.has_value());
  EXPECT_THAT(log.text, HasSubstr("WARN  tarnwick_viewer::sony] PlayStation controllers can't be read: hidraw is not available"));
}

// Both ids have to match: a known product under vendor 0x054D finds nothing. Where the name is
// null the family is filler, since the loop moves on before comparing it.
TEST(SonyOpening, TheProductTable) {
  const struct {
    std::uint16_t vendor, product;
    const char* name;
    ControllerFamily family;
  } cases[] = {
      {SONY_VENDOR, 0x0CE6, "DualSense", DUALSENSE},
      {SONY_VENDOR, 0x0DF2, "DualSense Edge", DUALSENSE},
      {SONY_VENDOR, 0x05C4, "DualShock 4", DS4},
      {SONY_VENDOR, 0x09CC, "DualShock 4", DS4},
      {SONY_VENDOR, 0x0BA0, "DualShock 4 (wireless adaptor)", DS4},
      {SONY_VENDOR, 0x0268, nullptr, DS4},
      {0x054D, 0x0CE6, nullptr, DS4},
  };
  for (const auto& c : cases) {
    const Product* p = find_product(c.vendor, c.product);
    ASSERT_EQ(p != nullptr, c.name != nullptr) << std::hex << c.vendor << ":" << c.product;
    if (!p) continue;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->family, c.family);
  }
}

}  // namespace
}  // namespace tarnwick::viewer::devices::sony
