// Reads arbitrary text as a vehicle file; whatever it accepts must build a
// vehicle that can take a step.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwick/vehicle/vehicle.h"

namespace {

using namespace tarnwick::vehicle;

class Flat final : public GroundQuery {
 public:
  std::optional<GroundHit> cast(glm::vec3 origin, glm::vec3 dir, float length) const override {
    if (dir.y >= 0.0f) return std::nullopt;
    const float t = -origin.y / dir.y;
    if (!(t >= 0.0f && t <= length)) return std::nullopt;
    return GroundHit{t, glm::vec3(0.0f, 1.0f, 0.0f), GroundSurface::mud};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = spec::parse(text);
  if (!parsed) {
    (void)parsed.error().to_string();
    return 0;
  }
  const VehicleSpec& s = *parsed;
  (void)s.torque_at(s.engine_idle);
  Vehicle v(s, 9.81f);
  BodyState body;
  DriveControls c;
  c.throttle = 1.0f;
  c.shift_up = true;
  c.steer = 0.5f;
  v.step(body, c, Flat{}, 1.0f / 60.0f);
  for (int i = 0; i < 4; ++i) (void)v.wheel_pose(i);
  return 0;
}
