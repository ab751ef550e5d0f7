// Vehicle steps per second: one Vehicle::step of 1/60 s (ten substeps, four
// wheels) on one core. The target is at least 20,000.

#include <benchmark/benchmark.h>

#include <optional>

#include "tarnwick/vehicle/driver.h"
#include "tarnwick/vehicle/vehicle.h"

namespace {

using namespace tarnwick::vehicle;

class Flat final : public GroundQuery {
 public:
  explicit Flat(GroundSurface s) : surface_(s) {}
  std::optional<GroundHit> cast(glm::vec3 origin, glm::vec3 dir, float length) const override {
    if (dir.y >= 0.0f) return std::nullopt;
    const float t = -origin.y / dir.y;
    if (!(t >= 0.0f && t <= length)) return std::nullopt;
    return GroundHit{t, glm::vec3(0.0f, 1.0f, 0.0f), surface_};
  }

 private:
  GroundSurface surface_;
};

void run(benchmark::State& state, const VehicleSpec& spec, GroundSurface surface) {
  Vehicle v(spec, 9.81f);
  BodyState body;
  DriverState driver;
  const Flat ground(surface);
  DriveControls raw;
  raw.throttle = 1.0f;
  raw.steer = 0.2f;
  int n = 0;
  for (auto _ : state) {
    // Drive for a while, then start again so the truck stays near the origin.
    if (++n == 600) {
      n = 0;
      v = Vehicle(spec, 9.81f);
      body = BodyState{};
      driver = DriverState{};
    }
    v.step(body, driver::step(driver, raw, v, body, 9.81f, 1.0f / 60.0f), ground, 1.0f / 60.0f);
    benchmark::DoNotOptimize(body);
  }
  state.counters["steps_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

void BM_VehicleStepRearDrive(benchmark::State& state) { run(state, VehicleSpec{}, GroundSurface::asphalt); }

void BM_VehicleStepFourWheelDrive(benchmark::State& state) {
  VehicleSpec s;
  s.front.driven = true;
  s.transfer = TransferSpec{};
  run(state, s, GroundSurface::mud);
}

BENCHMARK(BM_VehicleStepRearDrive);
BENCHMARK(BM_VehicleStepFourWheelDrive);

}  // namespace
