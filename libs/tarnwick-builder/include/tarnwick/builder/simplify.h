#pragma once
// Edge-collapse simplification of one triangle set, run down a list of
// descending triangle targets.

#include <tarnwick/builder/records.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::builder::simplify {

struct SkinInput {
  // One skin word per position index; null when the mesh has none.
  const std::vector<std::uint64_t>* words = nullptr;
  float skin_scale = 0.0f;
};

struct SimplifyResult {
  std::vector<BuildTriangle> triangles;
  float error = 0.0f;
};

// The L1 distance of two bone-weight words in two halves (0 to 510 together).
std::uint32_t count_matches_a(std::uint32_t total, std::uint64_t a, std::uint64_t b);
std::uint32_t count_matches_b(std::uint32_t total, std::uint64_t a, std::uint64_t b);

// Lock flag of a position, read with an index check.
bool locked_position(std::span<const std::uint8_t> flags, std::uint32_t position);

struct Quadric {
  double xx = 0, xy = 0, xz = 0, xd = 0, yy = 0, yz = 0, yd = 0, zz = 0, zd = 0, dd = 0, area = 0;
  Quadric& operator+=(const Quadric& o);
  double value(const std::array<double, 3>& p) const;
};

struct VertexCache {
  std::vector<std::uint32_t> neighbours;
  std::vector<std::uint32_t> corner_attributes;
  std::vector<std::uint32_t> seam_neighbours;
  std::uint32_t touch_stamp = 0;
  Vec3 normal{0.0f, 1.0f, 0.0f};
  std::uint8_t valid = 0;
};

struct CollapseCandidate {
  double cost = 0.0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t from_stamp = 0;
  std::uint32_t to_stamp = 0;
};

// Orders the queue: lowest cost (IEEE total order) first, then lower from,
// then lower to.
struct CandidateAfter {
  static std::int64_t key(double cost) {
    const auto x = std::bit_cast<std::int64_t>(cost);
    return x ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(x >> 63) >> 1);
  }
  bool operator()(const CollapseCandidate& a, const CollapseCandidate& b) const {
    const std::int64_t ka = key(a.cost), kb = key(b.cost);
    if (ka != kb) return ka > kb;
    if (a.from != b.from) return a.from > b.from;
    return a.to > b.to;
  }
};

class Simplifier {
 public:
  using LockPredicate = std::function<bool(std::uint32_t)>;
  // Skips a neighbour of the vertex whose candidates are being queued.
  using NeighbourFilter = std::function<bool(std::uint32_t vertex, std::uint32_t neighbour)>;

  Simplifier(std::span<const BuildTriangle> triangles, std::span<const Vec3> positions,
             std::span<const VertexAttributes> attributes, SkinInput skin, const LockPredicate& locked);

  std::vector<SimplifyResult> run(std::span<const std::uint64_t> descending_targets);
  void push_candidates(std::uint32_t vertex, const NeighbourFilter& filter);
  bool collapse_next();
  void refresh_vertex(std::uint32_t v);
  double surface_error(std::uint32_t from, std::uint32_t to);
  double uv_error(std::uint32_t from, std::uint32_t to);
  double skin_error(std::uint32_t from, std::uint32_t to);
  std::pair<std::uint32_t, double> moved_corner_attribute(std::uint32_t triangle, std::uint32_t from,
                                                          std::uint32_t to,
                                                          std::span<const std::uint32_t> candidates) const;
  bool is_seam_edge(std::uint32_t vertex, std::uint32_t neighbour) const;
  std::vector<BuildTriangle> current_triangles() const;

  std::uint64_t live_triangles() const { return live_triangles_; }
  double max_error_sq() const { return max_error_sq_; }
  std::size_t vertex_count() const { return position_of_.size(); }
  const VertexCache& cache(std::uint32_t v) const { return caches_[v]; }

 private:
  double quadric_error(std::uint32_t from, std::uint32_t to) const;
  template <class Skip>
  void push_candidates_with(std::uint32_t vertex, const Skip& skip);
  void push(const CollapseCandidate& c);
  CollapseCandidate pop();
  void heapify();
  // Moves the front of the held entries into the heap when it is empty;
  // false when nothing is left at all.
  bool refill();
  void sift_down(std::size_t i, CollapseCandidate x);
  bool stale(const CollapseCandidate& c) const;
  void bump(std::uint32_t v);
  double seam_term(std::uint32_t from, std::uint32_t to) const;
  // The queue's cost of a move; with `bound` the texture term is left out,
  // which gives a lower bound of the full cost.
  double move_cost(std::uint32_t from, std::uint32_t to, bool bound);
  double exact_cost(const CollapseCandidate& c);
  void settle_moves_of(std::uint32_t vertex);
  const Vec2& uv_of(std::uint32_t attribute) const { return attributes_[attribute].uv; }
  const Vec3& normal_of(std::uint32_t attribute) const { return attributes_[attribute].normal; }

  std::vector<double> skin_bound_;
  std::vector<std::uint32_t> position_of_;
  std::vector<std::array<double, 3>> points_;
  std::vector<std::uint8_t> locked_;
  std::vector<Quadric> quadrics_;
  std::vector<std::uint32_t> stamps_;
  std::vector<double> surface_bound_;
  std::vector<std::vector<std::uint32_t>> vertex_triangles_;
  std::vector<BuildTriangle> triangles_;
  std::vector<std::uint8_t> alive_;
  // A four-way min-heap in CandidateAfter order; stale entries are dropped
  // when popped, or all at once when they outgrow the live ones. Entries equal
  // in that order name the same move, so which of them comes out first never
  // changes what is collapsed.
  std::vector<CollapseCandidate> queue_;
  std::size_t compact_at_ = 0;
  // Entries that come after `split_` wait unsorted in `held_`; the heap holds
  // only those up to it, so it stays small and the pop order is unchanged.
  std::optional<CollapseCandidate> split_;
  std::vector<CollapseCandidate> held_;
  std::vector<CollapseCandidate> sample_;
  std::size_t hold_compact_at_ = 0;
  std::vector<std::uint32_t> touch_;
  std::span<const VertexAttributes> attributes_;
  SkinInput skin_;
  std::uint64_t live_triangles_ = 0;
  double max_error_sq_ = 0.0;
  std::vector<VertexCache> caches_;
  // Set in a queued entry's to_stamp: its cost is a lower bound of the move's
  // cost, to be made exact when it reaches the front.
  static constexpr std::uint32_t kBoundFlag = 0x80000000u;
  struct Settled {
    std::uint32_t from_stamp = 0;
    std::uint32_t to_stamp = 0;
    double cost = 0.0;
  };
  // Exact costs of moves worked out ahead of a change to one of their ends,
  // keyed by from << 32 | to.
  std::unordered_map<std::uint64_t, Settled> settled_;
  std::vector<std::uint32_t> settle_scratch_;
  std::vector<std::uint32_t> rare_;
  std::vector<std::uint32_t> kept_;
  // Scratch lists of one collapse, kept to save allocations.
  std::vector<std::uint32_t> receiver_attributes_;
  std::vector<std::uint32_t> taken_;
  std::vector<std::uint32_t> dirty_;
  std::vector<std::uint32_t> around_;
};

// The first pass's filter: skip neighbours numbered below the vertex.
bool skip_below(std::uint32_t vertex, std::uint32_t neighbour);

// After a collapse onto `receiver` whose neighbours are `around` (ascending):
// skip the receiver, and lower-numbered neighbours that are themselves in
// `around` (that edge was queued from their side).
Simplifier::NeighbourFilter skip_done_neighbours(std::uint32_t receiver, std::span<const std::uint32_t> around);

// One result per target, in the order the targets were given.
std::vector<SimplifyResult> simplify_to_targets(std::span<const BuildTriangle> triangles,
                                                std::span<const Vec3> positions,
                                                std::span<const VertexAttributes> attributes, SkinInput skin,
                                                std::span<const std::uint64_t> targets,
                                                std::span<const std::uint8_t> lock_flags);

SimplifyResult simplify_to_target(std::span<const BuildTriangle> triangles, std::span<const Vec3> positions,
                                  std::span<const VertexAttributes> attributes, SkinInput skin,
                                  std::uint64_t target, std::span<const std::uint8_t> lock_flags);

}  // namespace tarnwick::builder::simplify
