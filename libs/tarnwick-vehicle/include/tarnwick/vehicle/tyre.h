#pragma once
// The shape of the tyre's force curve sin(C atan(B x - E (B x - atan(B x)))),
// with B chosen so that x = 1 is the curve's peak.

namespace tarnwick::vehicle {

struct TyreShape {
  float b = 0.0f;
  float c = 0.0f;
  float e = 0.0f;

  // Needs 1 < C < 2 and E < 1 (the file's checks keep other values out);
  // anything else is a broken rule and ends the run.
  static TyreShape make(float c, float e);

  // The curve's value at x, in -1..1; 1 at x = 1.
  float curve(float x) const;
};

}  // namespace tarnwick::vehicle
