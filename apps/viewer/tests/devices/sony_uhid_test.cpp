// A virtual DualSense made through the kernel's uhid, read through hidapi's
// hidraw back end as a real one would be. Needs /dev/uhid (root, or a udev
// rule granting it); elsewhere the test skips.

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sony.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::devices::sony {
namespace {

using game::input::InputDevice;
using ::testing::HasSubstr;

// Vendor-defined reports of a DualSense's sizes on USB: input 1, output 2,
// and the feature reports a kernel driver asks for when it binds.
const std::uint8_t DESCRIPTOR[] = {
    0x06, 0x00, 0xFF,                                                        // usage page (vendor)
    0x09, 0x01, 0xA1, 0x01,                                                  // application collection
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,                                // bytes 0..255
    0x85, 0x01, 0x09, 0x02, 0x95, 0x3F, 0x81, 0x02,                          // input 1, 63 bytes
    0x85, 0x02, 0x09, 0x03, 0x95, 0x2F, 0x91, 0x02,                          // output 2, 47 bytes
    0x85, 0x05, 0x09, 0x04, 0x95, 0x28, 0xB1, 0x02,                          // feature 5, 40 bytes
    0x85, 0x09, 0x09, 0x05, 0x95, 0x13, 0xB1, 0x02,                          // feature 9, 19 bytes
    0x85, 0x20, 0x09, 0x06, 0x95, 0x3F, 0xB1, 0x02,                          // feature 0x20, 63 bytes
    0xC0,
};

void put_le16(std::uint8_t* at, int value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

bool send(int fd, const uhid_event& event) {
  return ::write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

// Answers the kernel's requests while the device lives: feature reports
// with plausible calibration (a driver divides by its ranges), and nothing
// else.
class Responder {
 public:
  explicit Responder(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uhid_event ev{};
      if (::read(fd_, &ev, sizeof ev) <= 0) continue;
      if (ev.type != UHID_GET_REPORT) continue;
      uhid_event reply{};
      reply.type = UHID_GET_REPORT_REPLY;
      reply.u.get_report_reply.id = ev.u.get_report.id;
      reply.u.get_report_reply.err = 0;
      reply.u.get_report_reply.size = 64;
      std::uint8_t* data = reply.u.get_report_reply.data;
      data[0] = ev.u.get_report.rnum;
      if (ev.u.get_report.rnum == 0x05) {
        for (int i = 0; i < 3; ++i) put_le16(data + 1 + 2 * i, 0);  // gyro biases
        for (int i = 0; i < 3; ++i) {
          put_le16(data + 7 + 4 * i, 8000);
          put_le16(data + 9 + 4 * i, -8000);
        }
        put_le16(data + 19, 540);
        put_le16(data + 21, 540);
        for (int i = 0; i < 3; ++i) {
          put_le16(data + 23 + 4 * i, 8192);
          put_le16(data + 25 + 4 * i, -8192);
        }
      }
      send(fd_, reply);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Closing the uhid node removes the device.
struct UhidNode {
  int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  ~UhidNode() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(SonyOverUhid, AVirtualDualSenseIsFoundReadAndUnplugged) {
  const UhidNode node;
  const int fd = node.fd;
  if (fd < 0) {
    GTEST_SKIP() << "/dev/uhid can't be opened (" << std::strerror(errno)
                 << "): this machine can't make a virtual controller";
  }
  Responder responder(fd);

  uhid_event create{};
  create.type = UHID_CREATE2;
  std::strcpy(reinterpret_cast<char*>(create.u.create2.name), "Tarnwick test DualSense");
  create.u.create2.rd_size = sizeof DESCRIPTOR;
  create.u.create2.bus = BUS_USB;
  create.u.create2.vendor = SONY_VENDOR;
  create.u.create2.product = 0x0CE6;
  std::memcpy(create.u.create2.rd_data, DESCRIPTOR, sizeof DESCRIPTOR);
  ASSERT_TRUE(send(fd, create)) << std::strerror(errno);

  auto pads = open_controllers();
  ASSERT_TRUE(pads.has_value());
  game::input::InputState input;
  tarnwick::CapturedStderr captured;
  // The hidraw node appears once the kernel has bound the device.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pads->device && std::chrono::steady_clock::now() < give_up) {
    poll_controllers(*pads, input, SEARCH_PERIOD);
    if (!pads->device) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(pads->device, nullptr) << captured.end();
  EXPECT_EQ(pads->family, ControllerFamily::DualSense);
  EXPECT_FALSE(pads->bluetooth);

  // Left stick hard left, hat right, cross, l2 full.
  uhid_event input_report{};
  input_report.type = UHID_INPUT2;
  input_report.u.input2.size = 64;
  std::uint8_t* r = input_report.u.input2.data;
  r[0] = 0x01;
  r[1] = 0;
  r[2] = r[3] = r[4] = 128;
  r[5] = 255;
  r[8] = 0x22;
  ASSERT_TRUE(send(fd, input_report));
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (input.value(InputDevice::Gamepad, "south") == 0.0f && std::chrono::steady_clock::now() < wait_until) {
    poll_controllers(*pads, input, 0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "right"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "left_x"), -1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "l2"), 1.0f);

  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  ASSERT_TRUE(send(fd, destroy));
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (pads->device && std::chrono::steady_clock::now() < gone_by) {
    poll_controllers(*pads, input, 0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string log = captured.end();
  EXPECT_EQ(pads->device, nullptr);
  EXPECT_THAT(log, HasSubstr("controller: DualSense, by USB"));
  EXPECT_THAT(log, HasSubstr("controller: unplugged"));
  EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 0.0f);
}

}  // namespace
}  // namespace tarnwick::viewer::devices::sony
