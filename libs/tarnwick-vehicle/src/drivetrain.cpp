#include "tarnwick/vehicle/drivetrain.h"

#include <cmath>
#include <utility>

namespace tarnwick::vehicle::drivetrain {
namespace {

// A coupling between the unknown spins: relative speed = rel . w', the torque
// it gives unknown j is gain[j] * lambda.
template <int N>
struct Coupling {
  std::array<double, N> rel{};
  std::array<double, N> gain{};
  double stiffness = 0.0;
  double capacity = 0.0;  // not above 0: free
  bool fixed = false;
  double fixed_torque = 0.0;
};

template <int N>
struct System {
  std::array<std::array<double, N>, N> a{};
  std::array<double, N> b{};
};

// Gaussian elimination with partial pivoting; a singular column leaves its
// unknown at 0 rather than dividing by zero.
template <int N>
std::array<double, N> solve_linear(System<N> s) {
  auto& a = s.a;
  auto& b = s.b;
  for (int col = 0; col < N; ++col) {
    int pivot = col;
    for (int r = col + 1; r < N; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (pivot != col) {
      std::swap(a[pivot], a[col]);
      std::swap(b[pivot], b[col]);
    }
    if (a[col][col] == 0.0) continue;
    for (int r = col + 1; r < N; ++r) {
      const double f = a[r][col] / a[col][col];
      if (f == 0.0) continue;
      for (int c = col; c < N; ++c) a[r][c] -= f * a[col][c];
      b[r] -= f * b[col];
    }
  }
  std::array<double, N> x{};
  for (int r = N - 1; r >= 0; --r) {
    double sum = b[r];
    for (int c = r + 1; c < N; ++c) sum -= a[r][c] * x[c];
    x[r] = a[r][r] == 0.0 ? 0.0 : sum / a[r][r];
  }
  return x;
}

double dot(const auto& u, const auto& v) {
  double s = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
  return s;
}

double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

// Runs the active-set passes over the couplings on top of the base system
// (the bodies' own balance). Returns the last solution.
template <int N, int M>
std::array<double, N> active_set(const System<N>& base, std::array<Coupling<N>, M>& couplings, int max_passes) {
  std::array<double, N> x{};
  for (int pass = 0; pass < max_passes; ++pass) {
    System<N> s = base;
    for (const auto& c : couplings) {
      if (!(c.capacity > 0.0)) continue;
      if (c.fixed) {
        for (int j = 0; j < N; ++j) s.b[j] += c.gain[j] * c.fixed_torque;
      } else {
        // Torque received k * gain_j * (rel . w') moves to the left side.
        for (int j = 0; j < N; ++j) {
          if (c.gain[j] == 0.0) continue;
          for (int l = 0; l < N; ++l) s.a[j][l] -= c.stiffness * c.gain[j] * c.rel[l];
        }
      }
    }
    x = solve_linear(s);

    bool released = false;
    int candidate = -1;
    double worst = 1.0;
    for (int i = 0; i < M; ++i) {
      auto& c = couplings[i];
      if (!(c.capacity > 0.0)) continue;
      const double speed = dot(c.rel, x);
      if (c.fixed) {
        if (sign(c.fixed_torque) * speed < 0.0) {
          c.fixed = false;
          released = true;
        }
      } else {
        const double ratio = std::fabs(c.stiffness * speed) / c.capacity;
        if (ratio > worst) {
          worst = ratio;
          candidate = i;
        }
      }
    }
    if (released) continue;
    if (candidate < 0) break;
    auto& c = couplings[candidate];
    c.fixed = true;
    c.fixed_torque = sign(dot(c.rel, x)) * c.capacity;
  }
  return x;
}

template <class C, class X>
double coupling_torque(const C& c, const X& x) {
  if (!(c.capacity > 0.0)) return 0.0;
  return c.fixed ? c.fixed_torque : c.stiffness * dot(c.rel, x);
}

// The bodies' own balance: engine (index 0) and wheels, backward Euler with
// the tyre force linearised at the new spin.
template <int N>
System<N> base_system(const EngineInput& e, const WheelInput* wheels, double h) {
  System<N> s;
  s.a[0][0] = e.inertia / h;
  s.b[0] = e.inertia / h * e.spin + e.torque;
  for (int i = 1; i < N; ++i) {
    const WheelInput& w = wheels[i - 1];
    const double a = w.inertia / h + double(w.radius) * w.slope;
    s.a[i][i] = a;
    s.b[i] = a * w.spin - double(w.radius) * w.force;
  }
  return s;
}

template <int N>
Coupling<N> brake(int index, float capacity) {
  Coupling<N> c;
  c.rel[index] = 1.0;
  c.gain[index] = -1.0;
  c.stiffness = BRAKE_STIFFNESS;
  c.capacity = capacity;
  return c;
}

// Capacities that are not numbers leave the coupling free.
double capacity_of(float v) { return std::isnan(v) ? 0.0 : double(v); }

}  // namespace

TwoWheelResult solve_two_wheel(const TwoWheelInputs& in, float h) {
  const double dh = h;
  const System<3> base = base_system<3>(in.engine, in.wheels.data(), dh);
  std::array<Coupling<3>, 4> c{};
  const double ratio = in.ratio;
  // Clutch: free in neutral.
  c[0].rel = {1.0, -ratio / 2.0, -ratio / 2.0};
  const double m = double(in.efficiency) * ratio / 2.0;
  c[0].gain = {-1.0, m, m};
  c[0].stiffness = CLUTCH_STIFFNESS;
  c[0].capacity = ratio == 0.0 ? 0.0 : capacity_of(in.clutch_capacity);
  c[1].rel = {0.0, 1.0, -1.0};
  c[1].gain = {0.0, -1.0, 1.0};
  c[1].stiffness = DIFF_STIFFNESS;
  c[1].capacity = capacity_of(in.diff_capacity);
  c[2] = brake<3>(1, in.wheels[0].brake);
  c[3] = brake<3>(2, in.wheels[1].brake);
  const auto x = active_set<3, 4>(base, c, 12);
  TwoWheelResult r;
  r.engine_spin = static_cast<float>(x[0]);
  r.wheel_spin = {static_cast<float>(x[1]), static_cast<float>(x[2])};
  r.clutch_torque = static_cast<float>(coupling_torque(c[0], x));
  return r;
}

FourWheelResult solve_four_wheel(const FourWheelInputs& in, float h) {
  const double dh = h;
  const System<5> base = base_system<5>(in.engine, in.wheels.data(), dh);
  double s = in.front_share;
  s = std::isnan(s) ? 0.0 : std::fmin(std::fmax(s, 0.0), 1.0);
  const double ratio = in.ratio;
  const double eta = in.efficiency;
  std::array<Coupling<5>, 8> c{};
  c[0].rel = {1.0, -ratio * s / 2.0, -ratio * s / 2.0, -ratio * (1.0 - s) / 2.0, -ratio * (1.0 - s) / 2.0};
  c[0].gain = {-1.0, eta * ratio * s / 2.0, eta * ratio * s / 2.0, eta * ratio * (1.0 - s) / 2.0,
               eta * ratio * (1.0 - s) / 2.0};
  c[0].stiffness = CLUTCH_STIFFNESS;
  c[0].capacity = ratio == 0.0 ? 0.0 : capacity_of(in.clutch_capacity);
  c[1].rel = {0.0, 0.5, 0.5, -0.5, -0.5};
  c[1].gain = {0.0, -0.5, -0.5, 0.5, 0.5};
  c[1].stiffness = CENTRE_STIFFNESS;
  c[1].capacity = capacity_of(in.centre_capacity);
  c[2].rel = {0.0, 1.0, -1.0, 0.0, 0.0};
  c[2].gain = {0.0, -1.0, 1.0, 0.0, 0.0};
  c[2].stiffness = DIFF_STIFFNESS;
  c[2].capacity = capacity_of(in.front_diff_capacity);
  c[3].rel = {0.0, 0.0, 0.0, 1.0, -1.0};
  c[3].gain = {0.0, 0.0, 0.0, -1.0, 1.0};
  c[3].stiffness = DIFF_STIFFNESS;
  c[3].capacity = capacity_of(in.rear_diff_capacity);
  for (int i = 0; i < 4; ++i) c[4 + i] = brake<5>(1 + i, in.wheels[i].brake);
  const auto x = active_set<5, 8>(base, c, 24);
  FourWheelResult r;
  r.engine_spin = static_cast<float>(x[0]);
  for (int i = 0; i < 4; ++i) r.wheel_spin[i] = static_cast<float>(x[1 + i]);
  r.clutch_torque = static_cast<float>(coupling_torque(c[0], x));
  return r;
}

float solve_single_wheel(const WheelInput& w, float h) {
  const double a = double(w.inertia) / h + double(w.radius) * w.slope;
  const double rhs = a * w.spin - double(w.radius) * w.force;
  if (!(w.brake > 0.0f)) return static_cast<float>(rhs / a);
  const double elastic = rhs / (a + BRAKE_STIFFNESS);
  if (BRAKE_STIFFNESS * std::fabs(elastic) > w.brake) {
    return static_cast<float>((rhs - sign(elastic) * w.brake) / a);
  }
  return static_cast<float>(elastic);
}

}  // namespace tarnwick::vehicle::drivetrain
