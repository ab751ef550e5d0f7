#pragma once
// Scene instances held in a list, for tests of what the game and the
// physics world do to them: every queued transform is applied at once and
// counted.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/instances/instances.h"

namespace tarnwick::instances::testing {

inline constexpr Matrix IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The transform of a translation.
inline Matrix translation(float x, float y, float z) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }

class FakeInstances final : public SceneInstances {
 public:
  FakeInstances() = default;
  explicit FakeInstances(std::vector<Matrix> transforms) : transforms(std::move(transforms)) {}

  std::optional<Matrix> transform(std::uint32_t instance) const override {
    if (instance >= transforms.size()) return std::nullopt;
    return transforms[instance];
  }

  void set_transform(std::uint32_t instance, const Matrix& matrix, bool flag) override {
    ++calls;
    if (flag) ++flagged_calls;
    if (instance >= transforms.size()) return;
    transforms[instance] = matrix;
    written.push_back(instance);
  }

  std::vector<Matrix> transforms;
  std::vector<std::uint32_t> written;  // instances written, in call order
  std::uint64_t calls = 0;
  std::uint64_t flagged_calls = 0;
};

}  // namespace tarnwick::instances::testing
