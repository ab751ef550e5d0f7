#include <gtest/gtest.h>

#include <cmath>

#include "tarnwick/base/fatal.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::vehicle {
namespace {

TEST(TyreShape, PeakIsAtOne) {
  struct Case {
    float c, e, b;
  };
  for (const Case& k : {Case{1.6f, 0.4f, 1.78723f}, Case{1.36f, 0.2f, 2.53231f}}) {
    const TyreShape s = TyreShape::make(k.c, k.e);
    EXPECT_NEAR(s.b, k.b, 1e-5f) << k.c << " " << k.e;
    EXPECT_NEAR(s.curve(1.0f), 1.0f, 1e-6f);
    // Either side of the peak the curve is lower.
    EXPECT_LT(s.curve(0.9f), s.curve(1.0f));
    EXPECT_LT(s.curve(1.1f), s.curve(1.0f));
  }
}

TEST(TyreShape, RefusesShapesWithoutAPeak) {
  for (auto [c, e] : {std::pair{1.0f, 0.4f}, std::pair{2.0f, 0.0f}, std::pair{1.5f, 1.0f}}) {
    try {
      TyreShape::make(c, e);
      ADD_FAILURE() << c << " " << e;
    } catch (const FatalError& err) {
      EXPECT_EQ(std::string(err.what()).rfind("no peak with C ", 0), 0u) << err.what();
    }
  }
}

// A tyre record on a surface at the given speed and load.
struct Tyre {
  VehicleSpec spec;
  TyreShape along = TyreShape::make(spec.tyre.along_c, spec.tyre.along_e);
  TyreShape across = TyreShape::make(spec.tyre.across_c, spec.tyre.across_e);
  TyreModel model{spec.tyre, along, across};
  float radius = 0.345f;

  TyreContact contact(GroundSurface s, float speed, float load, float wetness = 0.0f, bool aired = false) const {
    TyreContact c;
    c.valid = true;
    tyre_surface(c, s, speed, load, 0.0f, radius, 1.0f, wetness, aired);
    return c;
  }
  // The spin that gives slip ratio kappa at the record's speed.
  float spin_for(const TyreContact& c, float kappa) const {
    return (kappa * c.reference_speed + c.longitudinal_speed) / radius;
  }
  float load_scale(float load) const {
    return std::clamp(1.0f - (load / spec.tyre.load - 1.0f) * spec.tyre.sensitivity, 0.55f, 1.2f);
  }
};

TEST(TyreForces, PureSlipAtThePeakGivesThePeakForce) {
  Tyre t;
  for (GroundSurface s : {GroundSurface::asphalt, GroundSurface::gravel, GroundSurface::bog, GroundSurface::sand}) {
    const TyreContact c = t.contact(s, 10.0f, 4000.0f);
    const float kp = t.spec.tyre.peak_ratio * c.peak_stretch;
    const float fx = tyre_longitudinal_force(t.model, c, 4000.0f, 0.0f, t.radius, t.spin_for(c, kp));
    const float peak = t.load_scale(4000.0f) * 4000.0f * c.grip * t.spec.tyre.grip_along;
    EXPECT_NEAR(fx, peak, peak * 1e-4f) << static_cast<int>(s);
    // Braking gives the same force backward.
    const float back = tyre_longitudinal_force(t.model, c, 4000.0f, 0.0f, t.radius, t.spin_for(c, -kp));
    EXPECT_NEAR(back, -peak, peak * 1e-4f);
  }
}

TEST(TyreForces, PastThePeakHardGroundFallsAndSoftGroundHolds) {
  Tyre t;
  const TyreContact asphalt = t.contact(GroundSurface::asphalt, 10.0f, 4000.0f);
  const TyreContact bog = t.contact(GroundSurface::bog, 10.0f, 4000.0f);
  auto force = [&](const TyreContact& c, float kappa) {
    return tyre_longitudinal_force(t.model, c, 4000.0f, 0.0f, t.radius, t.spin_for(c, kappa));
  };
  const float asphalt_peak = force(asphalt, t.spec.tyre.peak_ratio);
  const float bog_peak = force(bog, t.spec.tyre.peak_ratio * 3.0f);
  // Locked wheel (slip ratio -1) and a wheel spinning far past the peak.
  EXPECT_LT(std::fabs(force(asphalt, -1.0f)), 0.85f * asphalt_peak);
  EXPECT_LT(force(asphalt, 1.0f), 0.85f * asphalt_peak);
  EXPECT_GT(force(bog, 1.0f), 0.95f * bog_peak);
  EXPECT_LE(force(bog, 1.0f), bog_peak * 1.0001f);
  // Below the peak the force rises with slip on both.
  EXPECT_LT(force(asphalt, 0.03f), force(asphalt, 0.06f));
}

TEST(TyreForces, LoadSensitivity) {
  Tyre t;
  struct Case {
    float load, scale;
  };
  // Twice the nominal load: 1 - 0.14; a very large load floors at 0.55.
  for (const Case& k : {Case{8000.0f, 0.86f}, Case{4000.0f, 1.0f}, Case{40000.0f, 0.55f}, Case{100.0f, 1.1365f}}) {
    const TyreContact c = t.contact(GroundSurface::asphalt, 10.0f, k.load);
    const float fx =
        tyre_longitudinal_force(t.model, c, k.load, 0.0f, t.radius, t.spin_for(c, t.spec.tyre.peak_ratio));
    EXPECT_NEAR(fx, k.scale * k.load * c.grip * t.spec.tyre.grip_along, k.load * 1e-4f) << k.load;
  }
  // A very small load on a sensitive tyre caps at 1.2.
  Tyre sensitive;
  sensitive.spec.tyre.sensitivity = 0.5f;
  const TyreContact light = sensitive.contact(GroundSurface::asphalt, 10.0f, 100.0f);
  EXPECT_NEAR(tyre_longitudinal_force(sensitive.model, light, 100.0f, 0.0f, sensitive.radius,
                                      sensitive.spin_for(light, sensitive.spec.tyre.peak_ratio)),
              1.2f * 100.0f * light.grip * sensitive.spec.tyre.grip_along, 1e-3f);
  const TyreContact c = t.contact(GroundSurface::asphalt, 10.0f, 0.0f);
  EXPECT_EQ(tyre_longitudinal_force(t.model, c, 0.0f, 0.0f, t.radius, t.spin_for(c, 0.2f)), 0.0f);
}

TEST(TyreForces, FreeRollingHasOnlyRollingResistance) {
  Tyre t;
  const float load = 3500.0f;
  for (float speed : {0.0f, 0.05f, 20.0f, -20.0f}) {
    const TyreContact c = t.contact(GroundSurface::asphalt, speed, load);
    EXPECT_EQ(tyre_longitudinal_force(t.model, c, load, 0.0f, t.radius, speed / t.radius), 0.0f);
    EXPECT_NEAR(c.rolling_force, -load * 0.012f * std::tanh(2.0f * speed), 1e-3f) << speed;
  }
  EXPECT_EQ(t.contact(GroundSurface::asphalt, 0.0f, load).rolling_force, 0.0f);
  EXPECT_NEAR(t.contact(GroundSurface::asphalt, 20.0f, load).rolling_force, -load * 0.012f, 1e-2f);
  // Gravel resists more at speed than at a crawl.
  EXPECT_LT(t.contact(GroundSurface::gravel, 20.0f, load).rolling_force,
            2.0f * t.contact(GroundSurface::gravel, 2.0f, load).rolling_force);
}

TEST(TyreForces, WetnessAndPressureChangeGrip) {
  Tyre t;
  auto grip = [&](GroundSurface s, float wet, bool aired) { return t.contact(s, 5.0f, 3000.0f, wet, aired).grip; };
  EXPECT_NEAR(grip(GroundSurface::asphalt, 1.0f, false), 0.78f, 1e-6f);
  EXPECT_NEAR(grip(GroundSurface::sand, 1.0f, false) / grip(GroundSurface::sand, 0.0f, false), 1.15f, 1e-6f);
  EXPECT_NEAR(grip(GroundSurface::asphalt, 5.0f, false), 0.78f, 1e-6f);  // wetness read clamped
  EXPECT_NEAR(grip(GroundSurface::mud, 0.0f, true) / grip(GroundSurface::mud, 0.0f, false), 1.17f, 1e-6f);
  EXPECT_NEAR(grip(GroundSurface::concrete, 0.0f, true) / grip(GroundSurface::concrete, 0.0f, false), 0.93f, 1e-6f);
  // Aired down rolls harder on hard ground only.
  const float hard = t.contact(GroundSurface::asphalt, 20.0f, 3000.0f, 0.0f, true).rolling_force;
  EXPECT_NEAR(hard / t.contact(GroundSurface::asphalt, 20.0f, 3000.0f).rolling_force, 1.6f, 1e-4f);
  const float soft = t.contact(GroundSurface::sand, 20.0f, 3000.0f, 0.0f, true).rolling_force;
  EXPECT_EQ(soft, t.contact(GroundSurface::sand, 20.0f, 3000.0f).rolling_force);
}

TEST(TyreForces, FrictionEllipseLimitsCombinedSlip) {
  Tyre t;
  const float load = 4000.0f;
  const TyreContact c = t.contact(GroundSurface::asphalt, 15.0f, load);
  const float l = t.load_scale(load) * load * c.grip;
  for (float slip_angle_tan : {0.0f, 0.05f, 0.2f, -0.4f}) {
    for (float kappa : {0.0f, 0.05f, 0.3f, -1.0f}) {
      const float spin = t.spin_for(c, kappa);
      const float fx = tyre_longitudinal_force(t.model, c, load, slip_angle_tan, t.radius, spin);
      const TyreForces f = tyre_final_forces(t.model, c, load, slip_angle_tan, t.radius, spin, fx * 1.5f);
      const float u = std::hypot(f.longitudinal / (t.spec.tyre.grip_along * l), f.lateral / (t.spec.tyre.grip_across * l));
      EXPECT_LE(u, 1.0f + 1e-5f) << kappa << " " << slip_angle_tan;
      EXPECT_NEAR(f.slip_ratio, kappa, 1e-5f);
      // The lateral force opposes the sideways slide.
      if (slip_angle_tan != 0.0f) {
        EXPECT_GT(f.lateral * slip_angle_tan, 0.0f);
      }
    }
  }
}

TEST(TyreForces, SlipAngleRelaxesFasterWhenRolling) {
  // Rate 3 / relaxation per second at a standstill, (|v| + 3) / relaxation rolling.
  const float relaxation = 0.28f, h = 1.0f / 600.0f;
  struct Case {
    float speed, rate;
  };
  for (const Case& c : {Case{0.0f, 3.0f}, Case{17.0f, 20.0f}, Case{-17.0f, 20.0f}}) {
    const float moved = relax_slip(0.0f, 1.0f, c.speed, relaxation, h);
    EXPECT_NEAR(moved, 1.0f - std::exp(-c.rate / relaxation * h), 1e-6f) << c.speed;
    // Many substeps converge on the target without passing it.
    float r = 0.5f;
    for (int i = 0; i < 6000; ++i) r = relax_slip(r, -0.2f, c.speed, relaxation, h);
    EXPECT_NEAR(r, -0.2f, 1e-5f);
  }
}

}  // namespace
}  // namespace tarnwick::vehicle
