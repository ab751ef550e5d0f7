#pragma once
// Edge-collapse simplification of one triangle set, run down a list of
// descending triangle targets.

#include <tarnwick/builder/records.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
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
  // One queue entry; `ticket` names the push that made it, so an entry is
  // current only while its move's record still holds that ticket.
  struct QueuedMove {
    double cost = 0.0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t ticket = 0;
  };
  enum class MoveState : std::uint8_t { none, bound, exact, refused };
  // What the queue holds for one move (from a vertex to one of its
  // neighbours), kept beside the neighbour list of its from vertex.
  struct MoveRecord {
    double bound = 0.0;  // cost without the texture term, a lower bound
    double exact = 0.0;  // the full cost, once worked out
    std::uint32_t ticket = 0;
    MoveState state = MoveState::none;
  };
  // Per-vertex marks of what changed since the vertex's moves were last
  // queued again; they decide which queued costs still hold.
  static constexpr std::uint8_t kMoverChanged = 1;     // its triangles, quadric or bounds
  static constexpr std::uint8_t kBoundChanged = 2;     // quadric, bounds, normal or seam neighbours
  static constexpr std::uint8_t kReceiverChanged = 4;  // its corner attributes or normal
  static constexpr std::uint8_t kRefusedOut = 8;       // one of its moves was refused
  // Other per-vertex bits kept in the same byte, so the walks over
  // neighbours read one byte per vertex.
  static constexpr std::uint8_t kInRing = 16;  // the receiver or one of its neighbours, while queued again
  static constexpr std::uint8_t kStale = 32;   // the cache must be worked out again
  static constexpr std::uint8_t kLocked = 64;  // never moves

  double quadric_error(std::uint32_t from, std::uint32_t to) const;
  bool current(std::uint32_t v) const { return !(marks_[v] & kStale); }
  void recompute_vertex(std::uint32_t v);
  void fresh(std::uint32_t v) {
    if (!current(v)) recompute_vertex(v);
  }
  template <class Skip>
  void push_candidates_with(std::uint32_t vertex, const Skip& skip);
  void push(const QueuedMove& c);
  QueuedMove pop();
  void heapify();
  // Moves the front of the held entries into the heap when it is empty;
  // false when nothing is left at all.
  bool refill();
  void sift_down(std::size_t i, QueuedMove x);
  bool stale(const QueuedMove& c) const;
  // The record of the move, or null when `to` is no neighbour of `from`.
  MoveRecord* record(std::uint32_t from, std::uint32_t to);
  // A new live ticket for a move whose entry held `old` (0: none).
  std::uint32_t reissue(std::uint32_t old);
  void retire(std::uint32_t ticket);
  void queue_bound(std::uint32_t from, std::uint32_t to, MoveRecord& r);
  void queue_fresh(std::uint32_t from, std::uint32_t to);
  void requeue(std::uint32_t from, std::uint32_t to, MoveRecord& r);
  void requeue_around(std::uint32_t receiver);
  double seam_term(std::uint32_t from, std::uint32_t to) const;
  // The queue's cost of a move; with `bound` the texture term is left out,
  // which gives a lower bound of the full cost.
  double move_cost(std::uint32_t from, std::uint32_t to, bool bound);
  void settle_moves_of(std::uint32_t vertex);
  void settle(std::uint32_t from, std::uint32_t to);
  bool uv_differs(std::uint32_t a, std::uint32_t b) const;
  const Vec2& uv_of(std::uint32_t attribute) const { return attributes_[attribute].uv; }
  const Vec3& normal_of(std::uint32_t attribute) const { return attributes_[attribute].normal; }

  std::vector<double> skin_bound_;
  std::vector<std::uint32_t> position_of_;
  std::vector<std::array<double, 3>> points_;
  std::vector<std::uint8_t> locked_;
  std::vector<Quadric> quadrics_;
  std::vector<double> surface_bound_;
  std::vector<std::vector<std::uint32_t>> vertex_triangles_;
  std::vector<BuildTriangle> triangles_;
  std::vector<std::uint8_t> alive_;
  // A four-way min-heap in CandidateAfter order; stale entries are dropped
  // when popped, or all at once when they outgrow the live ones. Each move
  // has at most one current entry, so the pop order is the cost order.
  std::vector<QueuedMove> queue_;
  std::size_t compact_at_ = 0;
  // Entries that come after `split_` wait unsorted in `held_`; the heap holds
  // only those up to it, so it stays small and the pop order is unchanged.
  std::optional<QueuedMove> split_;
  std::vector<QueuedMove> held_;
  std::vector<QueuedMove> sample_;
  std::size_t hold_compact_at_ = 0;
  std::vector<std::uint32_t> touch_;
  std::span<const VertexAttributes> attributes_;
  SkinInput skin_;
  std::uint64_t live_triangles_ = 0;
  double max_error_sq_ = 0.0;
  std::vector<VertexCache> caches_;
  // moves_[v][i] is the move from v to caches_[v].neighbours[i].
  std::vector<std::vector<MoveRecord>> moves_;
  std::vector<std::uint8_t> marks_;
  std::uint32_t tickets_ = 0;
  // Bit per ticket: set while the entry with that ticket is current.
  std::vector<std::uint64_t> live_tickets_;
  std::vector<std::uint32_t> rare_;
  std::vector<std::uint32_t> kept_;
  // Scratch lists, kept to save allocations.
  std::vector<std::uint32_t> receiver_attributes_;
  std::vector<std::uint32_t> taken_;
  std::vector<std::uint32_t> dirty_;
  std::vector<std::uint32_t> around_;
  std::vector<std::uint32_t> settle_scratch_;
  std::vector<std::uint32_t> attributes_scratch_;
  std::vector<MoveRecord> moves_scratch_;
  // A neighbour met while refreshing a vertex: the vertex's and its own
  // corner attributes in the first triangle holding both, and whether the
  // second such triangle carries other uvs.
  struct Link {
    std::uint32_t vertex;
    std::uint32_t own;
    std::uint32_t other;
    std::uint8_t seen;
    std::uint8_t seam;
  };
  std::vector<Link> links_;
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
