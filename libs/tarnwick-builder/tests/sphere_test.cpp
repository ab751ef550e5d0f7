#include <gtest/gtest.h>
#include <tarnwick/builder/records.h>

#include <cmath>

namespace tarnwick::builder {
namespace {

float distance(const Sphere& a, const Vec3& p) {
  return std::sqrt((a[0] - p[0]) * (a[0] - p[0]) + (a[1] - p[1]) * (a[1] - p[1]) + (a[2] - p[2]) * (a[2] - p[2]));
}

TEST(BoundingSpheres, ClusterWithoutTrianglesHasTheZeroSphere) {
  const std::vector<Vec3> positions = {{1, 2, 3}};
  EXPECT_EQ(dag::cluster_sphere({}, positions), (Sphere{0, 0, 0, 0}));
}

TEST(BoundingSpheres, ClusterSphereHoldsEveryCorner) {
  std::vector<Vec3> positions;
  for (int i = 0; i < 40; ++i)
    positions.push_back({std::sin(i * 1.3f) * 5, std::cos(i * 0.7f) * 2 + i * 0.1f, std::sin(i * 2.9f)});
  std::vector<BuildTriangle> triangles;
  for (std::uint32_t i = 0; i + 2 < 40; i += 2) triangles.push_back({{Corner{i, 0}, Corner{i + 1, 0}, Corner{i + 2, 0}}});
  const Sphere s = dag::cluster_sphere(triangles, positions);
  for (const Vec3& p : positions) EXPECT_LE(distance(s, p), s[3] * 1.00001f);
  // A single point: box centre there, radius 0.
  const std::vector<BuildTriangle> one = {{{Corner{3, 0}, Corner{3, 0}, Corner{3, 0}}}};
  EXPECT_EQ(dag::cluster_sphere(one, positions), (Sphere{positions[3][0], positions[3][1], positions[3][2], 0}));
}

TEST(BoundingSpheres, UnionKeepsAContainingSphereAndPadsAnOverlap) {
  const Sphere big{0, 0, 0, 5}, inside{1, 1, 0, 1}, far{10, 0, 0, 2};
  EXPECT_EQ(dag::merge_two(big, inside), big);
  EXPECT_EQ(dag::merge_two(inside, big), big);
  const Sphere u = dag::merge_two(big, far);
  const float exact = (5.0f + 2.0f + 10.0f) / 2.0f;
  EXPECT_FLOAT_EQ(u[3], exact * 1.00001f);
  EXPECT_FLOAT_EQ(u[0], exact - 5.0f);
  // Folding is in order from the first sphere.
  const Sphere list[2] = {inside, far};
  EXPECT_EQ(dag::merge_spheres(big, list), dag::merge_two(dag::merge_two(big, inside), far));
}

}  // namespace
}  // namespace tarnwick::builder
