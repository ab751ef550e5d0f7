/*
 * Reduces a triangle mesh to given triangle counts by moving one vertex onto a neighbour at a
 * time, cheapest move first. The constructor renumbers the used positions, sums a plane quadric
 * per vertex and locks the ends of edges that lack exactly two triangles. `run` queues the
 * possible moves, then calls `collapse_next` until each target is met. Most queue entries start
 * with a lower bound and get their exact cost near the front; tickets tell current entries from
 * outdated ones. Collapses mark nearby vertex caches stale, so a cache must be brought up to date
 * before its lists or move records are read.
 */
#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/simplify.h>

#include "flat_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace tarnwick::builder::simplify {

namespace {

using D3 = std::array<double, 3>;

D3 sub(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(const D3& a, const D3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const D3& a) { return std::sqrt(dot(a, a)); }

// A skin word packs four bone indices in its low 32 bits and their four weights in the high 32.
// Slot 1, for instance, has its bone in bits 8 to 15 and its weight in bits 40 to 47.
std::uint32_t bone(std::uint64_t word, int slot) { return (word >> (8 * slot)) & 0xFF; }
std::uint32_t weight(std::uint64_t word, int slot) { return (word >> (8 * (slot + 4))) & 0xFF; }

// Weight of the first slot holding `b` with a non-zero weight, 0 when none.
std::uint32_t weight_of_bone(std::uint64_t word, std::uint32_t b) {
  for (int i = 0; i < 4; ++i)
    if (bone(word, i) == b && weight(word, i) != 0) return weight(word, i);
  return 0;
}

// The list must be ascending, since this is a binary search.
bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t x) {
  return std::binary_search(sorted.begin(), sorted.end(), x);
}

}  // namespace

// Adds up weight differences, not a number of matches: for each weighted slot of `a`, the absolute
// difference from the weight `b` gives the same bone, or the full weight when `b` lacks it. With
// bone 3 at 200 and bone 5 at 55 in `a`, and bone 3 at 255 in `b`, it adds 55 + 55 = 110.
std::uint32_t count_matches_a(std::uint32_t total, std::uint64_t a, std::uint64_t b) {
  for (int i = 0; i < 4; ++i) {
    if (weight(a, i) == 0) continue;
    const std::uint32_t wa = weight_of_bone(a, bone(a, i));
    const std::uint32_t wb = weight_of_bone(b, bone(a, i));
    total += wa > wb ? wa - wb : wb - wa;
  }
  return total;
}

// Second half of the skin distance: adds the weights of bones that `b` uses and `a` does not.
// Bones found in both are skipped because `count_matches_a` has already counted their difference.
std::uint32_t count_matches_b(std::uint32_t total, std::uint64_t a, std::uint64_t b) {
  for (int i = 0; i < 4; ++i) {
    if (weight(b, i) == 0) continue;
    if (weight_of_bone(a, bone(b, i)) != 0) continue;
    total += weight_of_bone(b, bone(b, i));
  }
  return total;
}

// The flags must cover each position that is asked about; a short or empty span ends in `fatal`
// rather than meaning unlocked.
bool locked_position(std::span<const std::uint8_t> flags, std::uint32_t position) {
  if (position >= flags.size()) fatal("position index beyond the lock flags");
  return flags[position] != 0;
}

// Quadrics add term by term, so a sum measures the distance to all planes that went into it. The
// area is summed as well, which lets `quadric_error` turn the total into an average.
Quadric& Quadric::operator+=(const Quadric& o) {
  xx += o.xx, xy += o.xy, xz += o.xz, xd += o.xd, yy += o.yy, yz += o.yz, yd += o.yd;
  zz += o.zz, zd += o.zd, dd += o.dd, area += o.area;
  return *this;
}

// Evaluates the area-weighted sum of squared distances from `p` to the collected planes. Mixed
// terms are stored once and so count twice here. One triangle of area 2 in the plane z = 0 has zz
// = 2, which gives 2 * 3 * 3 = 18 at z = 3.
double Quadric::value(const D3& p) const {
  const double x = p[0], y = p[1], z = p[2];
  return xx * x * x + 2 * xy * x * y + 2 * xz * x * z + 2 * xd * x + yy * y * y + 2 * yz * y * z +
         2 * yd * y + zz * z * z + 2 * zd * z + dd;
}


// Used for seeding: an edge is handled from its lower end, which queues both directions. For edge
// 3-7 the visit to 7 skips 3, and the visit to 3 queues 3 to 7 and 7 to 3.
bool skip_below(std::uint32_t vertex, std::uint32_t neighbour) { return neighbour < vertex; }

// Filter for visiting the ring of a receiver: leaves out edges to the receiver itself and edges to
// a smaller ring member, which that member's own visit covers. The returned function keeps the
// span, not a copy, so `around` must be ascending and must outlive it.
Simplifier::NeighbourFilter skip_done_neighbours(std::uint32_t receiver, std::span<const std::uint32_t> around) {
  return [receiver, around](std::uint32_t n, std::uint32_t m) {
    return m == receiver || (m < n && std::binary_search(around.begin(), around.end(), m));
  };
}

Simplifier::Simplifier(std::span<const BuildTriangle> triangles, std::span<const Vec3> positions,
                       std::span<const VertexAttributes> attributes, SkinInput skin, const LockPredicate& locked)
    : attributes_(attributes), skin_(skin) {
  detail::FlatMap<std::uint32_t> local(triangles.size() + 16);
  triangles_.assign(triangles.begin(), triangles.end());
  for (BuildTriangle& t : triangles_)
    for (Corner& c : t.corners) {
      if (c.position >= positions.size()) fatal("position index beyond the positions");
      if (c.attribute >= attributes.size()) fatal("attribute index beyond the attributes");
      // Positions get dense local numbers in order of first use: 40, 7, 40 become 0, 1, 0. From
      // here on the corners hold local numbers, and `position_of_` leads back to the caller's.
      auto [slot, fresh] = local.insert(c.position, static_cast<std::uint32_t>(position_of_.size()));
      if (fresh) position_of_.push_back(c.position);
      c.position = *slot;
    }
  const std::size_t nv = position_of_.size();
  points_.resize(nv);
  locked_.resize(nv);
  for (std::size_t v = 0; v < nv; ++v) {
    const Vec3& p = positions[position_of_[v]];
    points_[v] = {p[0], p[1], p[2]};
    // The predicate is asked with the caller's index, not the local one.
    locked_[v] = locked(position_of_[v]) ? 1 : 0;
  }
  skin_bound_.assign(nv, 0.0);
  surface_bound_.assign(nv, 0.0);
  quadrics_.assign(nv, Quadric{});
  touch_.assign(nv, 0);
  caches_.assign(nv, VertexCache{});
  moves_.resize(nv);
  // Starting stale makes the first use of each vertex build its cache.
  marks_.assign(nv, kStale);
  // One bit per ticket, 64 to a word: 800 vertices get 116 words, room for tickets below 7424.
  // `reissue` grows it when the numbers run past the end.
  live_tickets_.assign(nv / 8 + 16, 0);
  vertex_triangles_.resize(nv);
  {
    // Counting the uses first lets each triangle list be reserved at its starting size.
    std::vector<std::uint32_t> uses(nv, 0);
    for (const BuildTriangle& t : triangles_)
      for (const Corner& c : t.corners) ++uses[c.position];
    for (std::size_t v = 0; v < nv; ++v) vertex_triangles_[v].reserve(uses[v]);
  }
  alive_.assign(triangles_.size(), 1);
  live_triangles_ = triangles_.size();
  compact_at_ = 8 * nv + 4096;
  hold_compact_at_ = compact_at_;
  // About what the seeding queues: both directions of each edge.
  held_.reserve(6 * nv + 16);
  // The first of all entries in the queue order: the seeding pushes all wait
  // in `held_` and the first pop sorts only the front of them.
  split_ = QueuedMove{std::bit_cast<double>(~std::uint64_t{0}), 0, 0, 0};

  // Counts how many triangle sides lie on each undirected edge. The smaller vertex goes in the
  // high half of the key, so 2-5 and 5-2 share one counter.
  detail::FlatMap<std::uint32_t> edges(triangles_.size() * 3 / 2 + 16);
  for (std::size_t i = 0; i < triangles_.size(); ++i) {
    const auto& c = triangles_[i].corners;
    const D3& p0 = points_[c[0].position];
    const D3 n = cross(sub(points_[c[1].position], p0), sub(points_[c[2].position], p0));
    const double l = length(n);
    // A triangle without area has no plane and adds no quadric, yet it still enters the triangle
    // lists and the edge counts below.
    if (l > 0) {
      const D3 u{n[0] / l, n[1] / l, n[2] / l};
      const double a = l / 2;
      const double d = -dot(u, p0);
      // With a unit normal u and offset d, the signed distance of a point is dot(u, p) + d. These
      // are the ten distinct products of its square, scaled by the triangle's area so that large
      // faces weigh more.
      Quadric q{a * u[0] * u[0], a * u[0] * u[1], a * u[0] * u[2], a * u[0] * d, a * u[1] * u[1],
                a * u[1] * u[2], a * u[1] * d,     a * u[2] * u[2], a * u[2] * d, a * d * d,
                a};
      for (int k = 0; k < 3; ++k) quadrics_[c[k].position] += q;
    }
    for (int k = 0; k < 3; ++k) vertex_triangles_[c[k].position].push_back(static_cast<std::uint32_t>(i));
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t a = c[k].position, b = c[(k + 1) % 3].position;
      ++*edges.insert((std::min(a, b) << 32) | std::max(a, b), 0).first;
    }
  }
  for (const BuildTriangle& t : triangles_)
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t a = t.corners[k].position, b = t.corners[(k + 1) % 3].position;
      // An edge with a count of 1 is a border, and one above 2 joins several sheets. Both ends are
      // locked, which keeps them from moving while still letting other vertices move onto them.
      if (*edges.find((std::min(a, b) << 32) | std::max(a, b)) != 2) {
        locked_[a] = 1;
        locked_[b] = 1;
      }
    }
  for (std::size_t v = 0; v < nv; ++v)
    if (locked_[v]) marks_[v] |= kLocked;
}


namespace {
// Returns -1 when the triangle does not hold `v`, so callers also use it as a membership test.
int corner_at(const BuildTriangle& t, std::uint32_t v) {
  for (int k = 0; k < 3; ++k)
    if (t.corners[k].position == v) return k;
  return -1;
}
}  // namespace

void Simplifier::refresh_vertex(std::uint32_t v) { fresh(v); }

// Rebuilds from the triangle list all that is cached for `v`: neighbours, seam neighbours,
// distinct corner attributes and normal. Move records of surviving neighbours are carried over,
// and marks note what changed so that `requeue` can tell which queued costs still hold. Pointers
// from `record` into this vertex's moves must not be kept across a call.
void Simplifier::recompute_vertex(std::uint32_t v) {
  VertexCache& c = caches_[v];
  const bool had = c.valid != 0;
  // One pass over the triangles finds each neighbour with the first two
  // triangles holding it, which is all the seam test reads.
  links_.clear();
  attributes_scratch_.clear();
  const std::vector<std::uint32_t>& list = vertex_triangles_[v];
  for (std::uint32_t t : list) {
    const BuildTriangle& tri = triangles_[t];
    const int k = corner_at(tri, v);
    const std::uint32_t own = tri.corners[k].attribute;
    attributes_scratch_.push_back(own);
    // Keeps a triangle that names the same neighbour twice from counting as two triangles on that
    // edge.
    std::uint32_t previous = v;
    for (const Corner& corner : tri.corners) {
      const std::uint32_t n = corner.position;
      if (n == v || n == previous) continue;
      previous = n;
      Link* found = nullptr;
      for (Link& l : links_)
        if (l.vertex == n) {
          found = &l;
          break;
        }
      if (found == nullptr) {
        // The first triangle on an edge leaves its attributes at both ends. The second is compared
        // with them, and the edge is a seam if the texture coordinates differ at either end;
        // further triangles are ignored.
        links_.push_back(Link{n, own, corner.attribute, 1, 0});
      } else if (found->seen == 1) {
        found->seen = 2;
        found->seam = uv_differs(found->own, own) || uv_differs(found->other, corner.attribute);
      }
    }
  }
  // Insertion sort by vertex number. The ascending order is needed by the merge below, by the
  // binary search in `record` and by the shared neighbour test in `collapse_next`.
  for (std::size_t i = 1; i < links_.size(); ++i) {
    const Link l = links_[i];
    std::size_t j = i;
    for (; j > 0 && links_[j - 1].vertex > l.vertex; --j) links_[j] = links_[j - 1];
    links_[j] = l;
  }
  std::vector<std::uint32_t>& attrs = attributes_scratch_;
  // Sorting is needed only when the attributes differ; when all are equal, keeping the first gives
  // the same list.
  if (attrs.size() > 1 && std::adjacent_find(attrs.begin(), attrs.end(), std::not_equal_to<>()) != attrs.end()) {
    std::sort(attrs.begin(), attrs.end());
    attrs.erase(std::unique(attrs.begin(), attrs.end()), attrs.end());
  } else if (attrs.size() > 1) {
    attrs.erase(attrs.begin() + 1, attrs.end());
  }
  // A vertex left without triangles gets a fixed upward normal. Otherwise the corner in its first
  // listed triangle supplies it, with no averaging over the others.
  Vec3 normal{0.0f, 1.0f, 0.0f};
  if (!list.empty()) {
    const BuildTriangle& first = triangles_[list.front()];
    normal = normal_of(first.corners[corner_at(first, v)].attribute);
  }

  // Carry the move records over to the new neighbour list.
  std::vector<MoveRecord>& moves = moves_[v];
  // Both lists ascend, so one walk pairs them up. Going from neighbours 2, 5, 9 to 2, 7, 9 keeps
  // the records of 2 and 9, retires the ticket for 5 so its queue entry reads as stale, and leaves
  // 7 with a blank record.
  moves_scratch_.assign(links_.size(), MoveRecord{});
  bool refused = false;
  bool seams_same = true;
  std::size_t j = 0;
  std::size_t seams = 0;
  for (std::size_t i = 0; i < c.neighbours.size(); ++i) {
    while (j < links_.size() && links_[j].vertex < c.neighbours[i]) ++j;
    if (j < links_.size() && links_[j].vertex == c.neighbours[i]) {
      moves_scratch_[j] = moves[i];
      refused |= moves[i].state == MoveState::refused;
    } else {
      retire(moves[i].ticket);
    }
  }
  c.neighbours.resize(links_.size());
  for (std::size_t i = 0; i < links_.size(); ++i) {
    c.neighbours[i] = links_[i].vertex;
    if (!links_[i].seam) continue;
    seams_same &= seams < c.seam_neighbours.size() && c.seam_neighbours[seams] == links_[i].vertex;
    ++seams;
  }
  seams_same &= seams == c.seam_neighbours.size();
  if (!seams_same) {
    c.seam_neighbours.clear();
    for (const Link& l : links_)
      if (l.seam) c.seam_neighbours.push_back(l.vertex);
  }
  moves.assign(moves_scratch_.begin(), moves_scratch_.end());
  if (!refused) marks_[v] &= static_cast<std::uint8_t>(~kRefusedOut);
  const bool attributes_same = attrs == c.corner_attributes;
  if (!attributes_same) c.corner_attributes.assign(attrs.begin(), attrs.end());
  // On the first build there are no earlier costs to invalidate. After that, a rebuild always
  // counts as a mover change, because the triangles that the texture term walks may differ; the
  // other two marks depend on what really changed.
  if (had) {
    const bool normal_moved =
        !(c.normal[0] == normal[0]) || !(c.normal[1] == normal[1]) || !(c.normal[2] == normal[2]);
    marks_[v] |= kMoverChanged;
    if (normal_moved || !seams_same) marks_[v] |= kBoundChanged;
    if (normal_moved || !attributes_same) marks_[v] |= kReceiverChanged;
  }
  c.normal = normal;
  c.touch_stamp = touch_[v];
  c.valid = 1;
  marks_[v] &= static_cast<std::uint8_t>(~kStale);
}

// Compares exactly, without a tolerance; written so that a NaN coordinate counts as different.
bool Simplifier::uv_differs(std::uint32_t a, std::uint32_t b) const {
  const Vec2& x = uv_of(a);
  const Vec2& y = uv_of(b);
  return !(x[0] == y[0]) || !(x[1] == y[1]);
}

// Applies the seam test of `recompute_vertex` to a single edge, straight from the triangles. An
// edge with fewer than two triangles is not a seam.
bool Simplifier::is_seam_edge(std::uint32_t c, std::uint32_t n) const {
  const std::vector<std::uint32_t>& list = vertex_triangles_[c];
  std::size_t i = 0;
  while (i < list.size() && corner_at(triangles_[list[i]], n) < 0) ++i;
  if (i == list.size()) return false;
  std::size_t j = i + 1;
  while (j < list.size() && corner_at(triangles_[list[j]], n) < 0) ++j;
  if (j == list.size()) return false;
  const BuildTriangle& t1 = triangles_[list[i]];
  const BuildTriangle& t2 = triangles_[list[j]];
  auto differs = [&](std::uint32_t v) {
    const Vec2& a = uv_of(t1.corners[corner_at(t1, v)].attribute);
    const Vec2& b = uv_of(t2.corners[corner_at(t2, v)].attribute);
    return !(a[0] == b[0]) || !(a[1] == b[1]);
  };
  return differs(c) || differs(n);
}

// Average squared distance from the position of `t` to the planes gathered by both vertices, which
// is the shape error of moving `v` there. Without any area it is 0, and rounding that dips below
// zero is cut off.
double Simplifier::quadric_error(std::uint32_t v, std::uint32_t t) const {
  // Quadric::operator+= and Quadric::value spelled out in place (same sums in
  // the same order): this runs for every queued move.
  const Quadric& a = quadrics_[v];
  const Quadric& b = quadrics_[t];
  const double area = a.area + b.area;
  if (!(area > 0)) return 0.0;
  const double xx = a.xx + b.xx, xy = a.xy + b.xy, xz = a.xz + b.xz, xd = a.xd + b.xd, yy = a.yy + b.yy;
  const double yz = a.yz + b.yz, yd = a.yd + b.yd, zz = a.zz + b.zz, zd = a.zd + b.zd, dd = a.dd + b.dd;
  const double x = points_[t][0], y = points_[t][1], z = points_[t][2];
  const double value = xx * x * x + 2 * xy * x * y + 2 * xz * x * z + 2 * xd * x + yy * y * y + 2 * yz * y * z +
                       2 * yd * y + zz * z * z + 2 * zd * z + dd;
  return std::max(0.0, value) / area;
}

// Chooses the attribute for the corner at `from` once it sits at `to`, and returns it with the
// texture shift that results, as a length in space. The triangle's own texture mapping is extended
// to the new place, and the closest candidate whose normal agrees is taken. The triangle must
// still hold `from`.
std::pair<std::uint32_t, double> Simplifier::moved_corner_attribute(std::uint32_t triangle, std::uint32_t from,
                                                                    std::uint32_t to,
                                                                    std::span<const std::uint32_t> candidates) const {
  const BuildTriangle& tri = triangles_[triangle];
  const int k = corner_at(tri, from);
  if (k < 0) fatal("triangle touches the vertex being moved");
  const std::uint32_t own = tri.corners[k].attribute;
  const Corner& cq = tri.corners[(k + 1) % 3];
  const Corner& cr = tri.corners[(k + 2) % 3];
  const D3 e1 = sub(points_[cq.position], points_[from]);
  const D3 e2 = sub(points_[cr.position], points_[from]);
  const double a = dot(e1, e1), b = dot(e1, e2), c = dot(e2, e2);
  // Squared length of the cross product of the two edges, so its root is twice the triangle's
  // area.
  const double det = a * c - b * b;
  const Vec2& uo = uv_of(own);
  const double duq[2] = {double(uv_of(cq.attribute)[0]) - uo[0], double(uv_of(cq.attribute)[1]) - uo[1]};
  const double dur[2] = {double(uv_of(cr.attribute)[0]) - uo[0], double(uv_of(cr.attribute)[1]) - uo[1]};
  const double cr_uv = duq[0] * dur[1] - duq[1] * dur[0];
  double target[2] = {uo[0], uo[1]};
  // Near-slivers and triangles with no area in texture space give no usable mapping. Their target
  // stays at the corner's own coordinates and the reported error is 0.
  const bool mapped = det > 1e-12 * a * c && cr_uv != 0.0;
  if (mapped) {
    const D3 d = sub(points_[to], points_[from]);
    const double d1 = dot(d, e1), d2 = dot(d, e2);
    // Solves for the move as s * e1 + r * e2 within the triangle's plane. With unit edges at right
    // angles and a move of half of e1, s is 0.5 and r is 0, so the target lies halfway to the next
    // corner's coordinates. The clamp limits how far a thin triangle can throw the target.
    const double s = std::clamp((c * d1 - b * d2) / det, -16.0, 16.0);
    const double r = std::clamp((a * d2 - b * d1) / det, -16.0, 16.0);
    target[0] += s * duq[0] + r * dur[0];
    target[1] += s * duq[1] + r * dur[1];
  }
  auto uv_distance = [&](std::uint32_t attr) {
    const double du = double(uv_of(attr)[0]) - target[0], dv = double(uv_of(attr)[1]) - target[1];
    return std::sqrt(du * du + dv * dv);
  };
  const Vec3& own_normal = normal_of(own);
  // Candidates whose normal turns too far from the corner's own are passed over, so a hard edge is
  // not smoothed across. If none agrees, the corner keeps its own attribute.
  auto agrees = [&](std::uint32_t attr) {
    const Vec3& n = normal_of(attr);
    return n[0] * own_normal[0] + n[1] * own_normal[1] + n[2] * own_normal[2] > 0.7f;
  };
  std::uint32_t choice = own;
  double chosen = -1.0;  // uv distance of the choice, once known
  std::size_t i = 0;
  while (i < candidates.size() && !agrees(candidates[i])) ++i;
  if (i < candidates.size()) {
    choice = candidates[i];
    double best = uv_distance(choice);
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (!agrees(candidates[j])) continue;
      const double d = uv_distance(candidates[j]);
      if (d < best) {
        best = d;
        choice = candidates[j];
      }
    }
    const double d_own = uv_distance(own);
    chosen = best;
    // The corner's own attribute wins only when strictly closer; on a tie the receiver's is taken.
    if (d_own < best) {
      choice = own;
      chosen = d_own;
    }
  }
  if (!mapped) return {choice, 0.0};
  if (chosen < 0.0) chosen = uv_distance(choice);
  // The root of spatial area over texture area is the length in space of one texture unit. Legs of
  // 2 in space and 0.5 in texture give sqrt(4 / 0.25) = 4, so a distance of 0.1 becomes 0.4.
  return {choice, chosen * std::sqrt(std::sqrt(det) / std::abs(cr_uv))};
}

// Worst texture shift over the triangles that survive the move. Those holding `t` disappear in the
// collapse and are skipped.
double Simplifier::uv_error(std::uint32_t v, std::uint32_t t) {
  fresh(v);
  fresh(t);
  double worst = 0.0;
  for (std::uint32_t tri : vertex_triangles_[v]) {
    if (corner_at(triangles_[tri], t) >= 0) continue;
    worst = std::max(worst, moved_corner_attribute(tri, v, t, caches_[t].corner_attributes).second);
  }
  return worst;
}

// How far a texture seam shifts when `v` moves to `t`; 0 when `v` is on no seam. Reads the cached
// seam list without refreshing it, so the caller must do that first.
double Simplifier::seam_term(std::uint32_t v, std::uint32_t t) const {
  const std::vector<std::uint32_t>& seams = caches_[v].seam_neighbours;
  if (seams.empty()) return 0.0;
  const D3& pv = points_[v];
  const D3& pt = points_[t];
  double h = length(sub(pv, pt));
  // Moving along a simple seam replaces its two edges at `v` by one segment, so the distance to
  // that segment is what counts. With `v` at (1,1,0), `t` at (2,0,0) and the other end at the
  // origin, s is 0.5 and the result is 1 instead of sqrt(2).
  if (seams.size() == 2 && (seams[0] == t || seams[1] == t)) {
    const D3& po = points_[seams[0] == t ? seams[1] : seams[0]];
    const D3 seg = sub(pt, po);
    const double l2 = dot(seg, seg);
    if (!(l2 > 0)) {
      h = length(sub(pv, po));
    } else {
      const double s = std::clamp(dot(sub(pv, po), seg) / l2, 0.0, 1.0);
      h = length(sub(pv, D3{po[0] + seg[0] * s, po[1] + seg[1] * s, po[2] + seg[2] * s}));
    }
  }
  return h;
}

// The larger of texture and seam shift, plus the error `v` has already taken on from earlier
// collapses, so that errors add up along a chain of moves.
double Simplifier::surface_error(std::uint32_t v, std::uint32_t t) {
  fresh(v);
  fresh(t);
  const double uv = uv_error(v, t);
  return std::max(uv, seam_term(v, t)) + surface_bound_[v];
}

// Skin weight change of the move plus what `v` has already taken on. Two skins whose weights each
// sum to 255 and share no bone differ by 510, which scales to 1. The words are indexed by the
// caller's positions, and a mesh without skin gives 0.
double Simplifier::skin_error(std::uint32_t v, std::uint32_t t) {
  if (skin_.words == nullptr) return 0.0;
  const std::vector<std::uint64_t>& w = *skin_.words;
  if (position_of_[v] >= w.size() || position_of_[t] >= w.size()) fatal("position index beyond the skin words");
  const std::uint64_t a = w[position_of_[v]], b = w[position_of_[t]];
  const std::uint32_t d = count_matches_b(count_matches_a(0, a, b), a, b);
  const float scaled = skin_.skin_scale * (static_cast<float>(d) / 510.0f);
  return static_cast<double>(scaled) + skin_bound_[v];
}

// Finds the record of one directed move through its slot in the sorted neighbour list, or null
// when the two are not neighbours. The pointer lasts until the next rebuild of `from`.
Simplifier::MoveRecord* Simplifier::record(std::uint32_t from, std::uint32_t to) {
  fresh(from);
  const std::vector<std::uint32_t>& around = caches_[from].neighbours;
  const auto it = std::lower_bound(around.begin(), around.end(), to);
  if (it == around.end() || *it != to) return nullptr;
  return &moves_[from][static_cast<std::size_t>(it - around.begin())];
}

// An entry is current while its ticket's bit is set: ticket 130 is bit 2 of word 2. Outdated
// entries can therefore stay in the queue until they are popped or swept out.
bool Simplifier::stale(const QueuedMove& c) const {
  return !((live_tickets_[c.ticket / 64] >> (c.ticket % 64)) & 1);
}

void Simplifier::retire(std::uint32_t ticket) {
  live_tickets_[ticket / 64] &= ~(std::uint64_t{1} << (ticket % 64));
}

// Retires the old ticket and hands out the next number, so at most one entry per move is current.
// Counting up before use, with a wrap being fatal, means 0 is never issued and can stand for no
// entry.
std::uint32_t Simplifier::reissue(std::uint32_t old) {
  retire(old);
  if (++tickets_ == 0) fatal("queue tickets fit in 32 bits");
  if (tickets_ / 64 >= live_tickets_.size()) live_tickets_.resize(live_tickets_.size() * 2 + 1024, 0);
  live_tickets_[tickets_ / 64] |= std::uint64_t{1} << (tickets_ % 64);
  return tickets_;
}

// Cost that orders the moves: squared surface error, quadric error, squared skin error and a term
// for the edge length. With `bound` set, the texture walk is left out, which gives a lower bound
// for the same state.
double Simplifier::move_cost(std::uint32_t v, std::uint32_t t, bool bound) {
  const double eq = quadric_error(v, t);
  fresh(v);
  fresh(t);
  // The texture term is the one costly part; without it (it is never below
  // 0) the sum below can only come out lower or equal, rounding included.
  const double h = seam_term(v, t);
  const double f = bound ? std::max(0.0, h) + surface_bound_[v] : std::max(uv_error(v, t), h) + surface_bound_[v];
  const double g = skin_error(v, t);
  const Vec3& nv = caches_[v].normal;
  const Vec3& nt = caches_[t].normal;
  // For unit normals this is 0 when they agree and 1 when they are opposite, so the weight runs
  // from 0.0001 to 0.0201. The small constant still makes the shorter of two otherwise equal moves
  // cheaper.
  const float bracket = (1.0f - (nv[0] * nt[0] + nv[1] * nt[1] + nv[2] * nt[2])) * 0.5f;
  const double w = 0.02 * static_cast<double>(bracket) + 0.0001;
  const D3 e = sub(points_[v], points_[t]);
  return (f * 0.5) * (f * 0.5) + eq + g * g + w * dot(e, e);
}

// Queues the bound already stored in the record, so `r.bound` must be valid for the current state.
void Simplifier::queue_bound(std::uint32_t from, std::uint32_t to, MoveRecord& r) {
  r.state = MoveState::bound;
  r.ticket = reissue(r.ticket);
  push(QueuedMove{r.bound, from, to, r.ticket});
}

void Simplifier::queue_fresh(std::uint32_t from, std::uint32_t to) {
  // Costing refreshes both ends first, so the record found after it stays put.
  const double bound = move_cost(from, to, true);
  MoveRecord* r = record(from, to);
  if (r == nullptr) fatal("a queued move joins two neighbours");
  r->bound = bound;
  queue_bound(from, to, *r);
}

// The move is queued again after a collapse changed its surroundings: its
// current entry stands when nothing its cost reads has changed since, and
// otherwise its bound is queued, worked out again only when its inputs moved.
void Simplifier::requeue(std::uint32_t from, std::uint32_t to, MoveRecord& r) {
  const std::uint8_t f = marks_[from], t = marks_[to];
  // The bound reads normals, seams and the error carried by both ends. The exact cost also reads
  // the mover's triangles and the receiver's attributes, so it needs two more marks to be clear.
  const bool bound_holds = r.state != MoveState::none && !((f | t) & kBoundChanged);
  const bool exact_holds = bound_holds && !(f & kMoverChanged) && !(t & kReceiverChanged);
  switch (r.state) {
    case MoveState::bound:
      if (bound_holds) return;
      break;
    case MoveState::exact:
      if (exact_holds) return;
      break;
    case MoveState::refused:
      // The cost of a refused move still holds, but the surroundings that ruled it out may have
      // changed, so it goes back with its old cost and no new computation.
      if (exact_holds) {
        r.state = MoveState::exact;
        r.ticket = reissue(r.ticket);
        push(QueuedMove{r.exact, from, to, r.ticket});
        return;
      }
      break;
    case MoveState::none:
      break;
  }
  if (bound_holds)
    queue_bound(from, to, r);
  else
    queue_fresh(from, to);
}

// After a collapse, updates the queued moves along each edge that touches the receiver or one of
// its neighbours, in both directions where the mover is not locked. The change marks are read
// throughout and cleared only at the end, since clearing them earlier would hide changes from
// edges not yet visited.
void Simplifier::requeue_around(std::uint32_t receiver) {
  fresh(receiver);
  // Kept as a member copy because `collapse_next` checks against this ring afterwards.
  around_ = caches_[receiver].neighbours;
  marks_[receiver] |= kInRing;
  for (std::uint32_t n : around_) {
    marks_[n] |= kInRing;
    fresh(n);
  }
  auto requeue_vertex = [&](std::uint32_t x) {
    // Refreshing other vertices leaves x's lists in place.
    const std::vector<std::uint32_t>& nb = caches_[x].neighbours;
    for (std::size_t i = 0; i < nb.size(); ++i) {
      const std::uint32_t m = nb[i];
      if ((marks_[m] & kInRing) && m < x) continue;  // done from m's side
      fresh(m);
      // Records run parallel to the neighbour list, so the same index serves both.
      if (!(marks_[x] & kLocked)) requeue(x, m, moves_[x][i]);
      if (marks_[m] & kLocked) continue;
      const std::uint8_t fm = marks_[m], fx = marks_[x];
      // Without these marks the move from m holds its entry as it is.
      if (!((fm | fx) & kBoundChanged) && !(fm & (kMoverChanged | kRefusedOut)) && !(fx & kReceiverChanged))
        continue;
      MoveRecord* r = record(m, x);
      if (r == nullptr) fatal("neighbour lists agree");
      requeue(m, x, *r);
    }
  };
  requeue_vertex(receiver);
  for (std::uint32_t n : around_) requeue_vertex(n);
  // Every move of these vertices is queued as it should be now.
  constexpr std::uint8_t keep = kLocked | kStale;
  marks_[receiver] &= keep;
  for (std::uint32_t n : around_) marks_[n] &= keep;
}

// Replaces a queued bound by the exact cost at once, while the mesh is still in the state the
// bound was made for. Locked movers, vertices that are not neighbours and moves not waiting on a
// bound are left alone.
void Simplifier::settle(std::uint32_t from, std::uint32_t to) {
  if (marks_[from] & kLocked) return;
  MoveRecord* r = record(from, to);
  if (r == nullptr || r->state != MoveState::bound) return;
  const double exact = move_cost(from, to, false);
  // Looked up again because costing may have rebuilt the records.
  r = record(from, to);
  r->exact = exact;
  r->state = MoveState::exact;
  r->ticket = reissue(r->ticket);
  push(QueuedMove{exact, from, to, r->ticket});
}

void Simplifier::settle_moves_of(std::uint32_t a) {
  fresh(a);
  // The loop runs over a copy, so refreshing inside `settle` cannot change the list under it.
  settle_scratch_ = caches_[a].neighbours;
  for (std::uint32_t x : settle_scratch_) {
    settle(a, x);
    settle(x, a);
  }
}

// Entries behind the split are parked unsorted, and the others go into a heap with four children
// per node. Everything in the heap thus comes before everything parked, which is what lets `pop`
// look at the heap alone.
void Simplifier::push(const QueuedMove& c) {
  const CandidateAfter after;
  if (split_ && after(c, *split_)) {
    // Behind everything in the heap: parked unsorted until the heap runs dry,
    // by which time most such entries are stale and never get sorted.
    held_.push_back(c);
    if (held_.size() > hold_compact_at_) {
      std::erase_if(held_, [this](const QueuedMove& e) { return stale(e); });
      // The next sweep waits until the list has doubled, and never comes below 8 entries per
      // vertex plus 4096. The extra reserved slot holds the push that triggers it.
      hold_compact_at_ = std::max(held_.size() * 2, 8 * position_of_.size()) + 4096;
      held_.reserve(hold_compact_at_ + 1);
    }
    return;
  }
  std::size_t i = queue_.size();
  queue_.push_back(c);
  // The new entry rises past parents that come after it, and is written once at its final place.
  // Node 1 has children 5 to 8, and (8 - 1) / 4 leads back to 1.
  while (i > 0) {
    const std::size_t parent = (i - 1) / 4;
    if (!after(queue_[parent], c)) break;
    queue_[i] = queue_[parent];
    i = parent;
  }
  queue_[i] = c;
  // Stale entries never come out as collapses; dropping them keeps the heap
  // small without changing which candidate is taken next.
  // The bound doubles with what stays live, so the sweeps cost O(1) a push.
  if (queue_.size() > compact_at_) {
    std::erase_if(queue_, [this](const QueuedMove& e) { return stale(e); });
    heapify();
    compact_at_ = std::max(queue_.size() * 2, 8 * position_of_.size()) + 4096;
  }
}

// Sifts from the last node that can have children up to the root, so both subtrees and leaves
// below a node are in order before it is placed. The size check covers queues too short for the
// starting index.
void Simplifier::heapify() {
  for (std::size_t k = queue_.size() / 4 + 1; k-- > 0;)
    if (k < queue_.size()) sift_down(k, queue_[k]);
}

// Makes sure the heap has an entry, and returns false when no current move is left anywhere. Must
// run before `pop`, which expects a non-empty heap.
bool Simplifier::refill() {
  if (!queue_.empty()) return true;
  std::erase_if(held_, [this](const QueuedMove& e) { return stale(e); });
  split_.reset();
  if (held_.empty()) return false;
  // Only the front part of what is held goes into the heap; the rest stays
  // parked behind the new split. The split is read off an even sample, which
  // is cheaper than an exact selection; any split keeps the order right.
  const CandidateAfter after;
  if (held_.size() > 4096) {
    // For 40960 parked entries the step is 40, giving 1024 samples; the one at rank 32 becomes the
    // split, so roughly a thirty-second of them enters the heap.
    const std::size_t step = held_.size() / 1024;
    sample_.clear();
    for (std::size_t k = 0; k < held_.size(); k += step) sample_.push_back(held_[k]);
    const auto before = [&](const QueuedMove& a, const QueuedMove& b) { return after(b, a); };
    const auto nth = sample_.begin() + static_cast<std::ptrdiff_t>(sample_.size() / 32);
    std::nth_element(sample_.begin(), nth, sample_.end(), before);
    split_ = *nth;
    // Entries after the split stay parked and the rest move to the heap. The split entry itself is
    // among those moved, so the heap cannot come out empty.
    const auto front = std::partition(held_.begin(), held_.end(),
                                      [&](const QueuedMove& e) { return after(e, *split_); });
    queue_.assign(front, held_.end());
    held_.erase(front, held_.end());
  } else {
    // A short list moves over whole. With no split set, later pushes all go to the heap.
    queue_.swap(held_);
    held_.clear();
  }
  heapify();
  hold_compact_at_ = std::max(held_.size() * 2, 8 * position_of_.size()) + 4096;
  return true;
}

// Sinks `x` from the hole at `i`, pulling up the foremost child each time. `x` is passed by value
// because the slot it came from may be overwritten on the way.
void Simplifier::sift_down(std::size_t i, QueuedMove x) {
  const CandidateAfter after;
  const std::size_t n = queue_.size();
  for (;;) {
    const std::size_t first = 4 * i + 1;
    if (first >= n) break;
    std::size_t best = first;
    const std::size_t end = std::min(first + 4, n);
    for (std::size_t c = first + 1; c < end; ++c)
      if (after(queue_[best], queue_[c])) best = c;
    if (!after(x, queue_[best])) break;
    queue_[i] = queue_[best];
    i = best;
  }
  queue_[i] = x;
}

Simplifier::QueuedMove Simplifier::pop() {
  const QueuedMove top = queue_.front();
  const QueuedMove last = queue_.back();
  queue_.pop_back();
  if (!queue_.empty()) sift_down(0, last);
  return top;
}

// An empty filter means no neighbour is skipped.
void Simplifier::push_candidates(std::uint32_t b, const NeighbourFilter& filter) {
  if (filter)
    push_candidates_with(b, filter);
  else
    push_candidates_with(b, [](std::uint32_t, std::uint32_t) { return false; });
}

// Queues both directions of each edge at `b` that `skip` lets through. A lock stops a vertex from
// moving, not from receiving, so each direction checks its own mover.
template <class Skip>
void Simplifier::push_candidates_with(std::uint32_t b, const Skip& skip) {
  fresh(b);
  // Costing refreshes only other vertices' caches, so b's list stays put.
  const std::vector<std::uint32_t>& around = caches_[b].neighbours;
  for (std::uint32_t m : around) {
    if (skip(b, m)) continue;
    // Queued with a lower bound; the exact cost is worked out only if the
    // entry reaches the front while still current, which few do.
    if (!(marks_[b] & kLocked)) queue_fresh(b, m);
    if (!(marks_[m] & kLocked)) queue_fresh(m, b);
  }
}

// Takes moves from the queue until one can be carried out, and returns false when none is left.
// Before touching the mesh it tests neighbours and triangle flips; a move that fails stays off the
// queue until a collapse nearby queues it again.
bool Simplifier::collapse_next() {
  while (refill()) {
    QueuedMove cand = pop();
    const std::uint32_t v = cand.from, t = cand.to;
    if (stale(cand)) continue;
    MoveRecord* r = record(v, t);
    if (r == nullptr || r->ticket != cand.ticket) fatal("a current entry has its move's record");
    if (r->state == MoveState::bound) {
      const double exact = move_cost(v, t, false);
      // The bound leaves out a term that is never negative, so the exact cost cannot sort below
      // it. If it did, an input had changed without the move being queued again, and the order so
      // far could not be relied on.
      if (CandidateAfter::key(exact) < CandidateAfter::key(cand.cost)) fatal("a candidate's cost is below its bound");
      r = record(v, t);
      r->exact = exact;
      cand.cost = exact;
      // Still first of everything queued: take it without a round trip.
      const CandidateAfter after;
      // Must come before both the parked entries and the heap's front; otherwise a cheaper move
      // would be overtaken.
      const bool first = !(split_ && after(cand, *split_)) && (queue_.empty() || !after(cand, queue_.front()));
      if (!first) {
        r->state = MoveState::exact;
        r->ticket = cand.ticket = reissue(r->ticket);
        push(cand);
        continue;
      }
    }
    // Off the queue until a later collapse queues it again.
    r->state = MoveState::refused;
    retire(r->ticket);
    r->ticket = 0;
    marks_[v] |= kRefusedOut;
    fresh(v);
    fresh(t);
    const std::vector<std::uint32_t>& nv = caches_[v].neighbours;
    const std::vector<std::uint32_t>& nt = caches_[t].neighbours;
    if (nv.empty() || nt.empty()) continue;
    int shared = 0;
    for (std::uint32_t n : nv)
      shared += nt.size() == 1 ? (nt[0] == n) : contains(nt, n);
    // The ends of an inner edge must share exactly the two vertices opposite it. With more, the
    // collapse would fold separate parts of the surface together.
    if (shared != 2) continue;
    bool refused = false;
    for (std::uint32_t tri : vertex_triangles_[v]) {
      const auto& c = triangles_[tri].corners;
      if (corner_at(triangles_[tri], t) >= 0) continue;
      D3 p[3], q[3];
      for (int k = 0; k < 3; ++k) {
        p[k] = points_[c[k].position];
        q[k] = c[k].position == v ? points_[t] : p[k];
      }
      const D3 old_n = cross(sub(p[1], p[0]), sub(p[2], p[0]));
      const D3 new_n = cross(sub(q[1], q[0]), sub(q[2], q[0]));
      const double ln = length(new_n);
      // Refuses a move that leaves a triangle without area or turns its normal so far that the
      // cosine falls below 0.2, about 78 degrees. One bad triangle is enough.
      if (!(ln > 0) || ln * length(old_n) * 0.2 > dot(new_n, old_n)) {
        refused = true;
        break;
      }
    }
    if (refused) continue;

    // A vertex of a dying triangle that keeps no triangle with the receiver
    // changes without its moves being queued again, so its queued bounds must
    // be costed now, against the state they were queued in.
    rare_.clear();
    for (std::uint32_t tri : vertex_triangles_[v]) {
      if (corner_at(triangles_[tri], t) < 0) continue;
      for (const Corner& k : triangles_[tri].corners) {
        const std::uint32_t a = k.position;
        if (a == v || a == t) continue;
        bool keeps = false;
        for (std::uint32_t other : vertex_triangles_[a]) {
          const bool has_t = corner_at(triangles_[other], t) >= 0, has_v = corner_at(triangles_[other], v) >= 0;
          // A triangle of `a` with just one of the two ends survives and holds `t` afterwards, so
          // `a` stays in the receiver's ring. One with both ends disappears and proves nothing.
          if (has_t != has_v) {
            keeps = true;
            break;
          }
        }
        if (!keeps) rare_.push_back(a);
        else kept_.push_back(a);
      }
    }
    for (std::uint32_t a : rare_) settle_moves_of(a);

    // Errors are measured before the mesh changes, because the costs read the triangles and bounds
    // of the state being left.
    const double f = surface_error(v, t);
    const double g = skin_error(v, t);
    max_error_sq_ = std::max({max_error_sq_, quadric_error(v, t), (f * 0.5) * (f * 0.5), g * g});
    skin_bound_[t] = std::max(skin_bound_[t], g);
    // Comes after the quadric error above, which adds both quadrics itself; merging first would
    // count `v` twice.
    quadrics_[t] += quadrics_[v];
    // `f` already contains what `v` had taken on. If `v` carried 0.1 and the move adds 0.3, a
    // receiver at 0.2 ends at 0.4.
    surface_bound_[t] = std::max(surface_bound_[t], f);
    fresh(t);
    std::vector<std::uint32_t>& receiver_attributes = receiver_attributes_;
    // A copy taken before any triangle is handed over, so all moved corners choose from the
    // attributes the receiver had at the start.
    receiver_attributes = caches_[t].corner_attributes;
    std::vector<std::uint32_t>& taken = taken_;
    // Empties the mover's list in one step, so the loop can edit other lists without touching the
    // one it walks.
    taken.swap(vertex_triangles_[v]);
    vertex_triangles_[v].clear();
    std::vector<std::uint32_t>& dirty = dirty_;
    dirty.assign({v, t});
    for (std::uint32_t tri : taken) {
      if (!alive_[tri]) continue;
      auto& c = triangles_[tri].corners;
      for (int k = 0; k < 3; ++k) dirty.push_back(c[k].position);
      if (corner_at(triangles_[tri], t) < 0) {
        const int k = corner_at(triangles_[tri], v);
        // The attribute is chosen while the triangle still holds the mover.
        const std::uint32_t attr = moved_corner_attribute(tri, v, t, receiver_attributes).first;
        c[k] = Corner{t, attr};
        vertex_triangles_[t].push_back(tri);
      } else {
        alive_[tri] = 0;
        --live_triangles_;
        for (int k = 0; k < 3; ++k) {
          if (c[k].position == v) continue;
          auto& list = vertex_triangles_[c[k].position];
          // The triangle must leave the lists of its remaining corners, or later rebuilds would
          // still see it as a neighbour link.
          list.erase(std::find(list.begin(), list.end(), tri));
        }
      }
    }
    for (std::uint32_t x : dirty) {
      ++touch_[x];
      marks_[x] |= kStale;
    }
    // The receiver's quadric and error bounds have grown, which a cache rebuild cannot notice, so
    // the mark is set by hand.
    marks_[t] |= kBoundChanged;
    requeue_around(t);
    // Drop the records of moves that no longer exist, so their entries read stale.
    fresh(v);
    for (std::uint32_t a : rare_) fresh(a);
    for (std::uint32_t a : kept_)
      if (!std::binary_search(around_.begin(), around_.end(), a)) fatal("a changed vertex is queued again");
    kept_.clear();
    return true;
  }
  return false;
}

// Copies the surviving triangles in input order, with their positions turned back into the
// caller's numbering.
std::vector<BuildTriangle> Simplifier::current_triangles() const {
  std::vector<BuildTriangle> out;
  out.reserve(live_triangles_);
  for (std::size_t i = 0; i < triangles_.size(); ++i) {
    if (!alive_[i]) continue;
    BuildTriangle t = triangles_[i];
    for (Corner& c : t.corners) c.position = position_of_[c.position];
    out.push_back(t);
  }
  return out;
}

// Returns one result per target. Targets must not rise, because collapses are never undone and
// each result continues from the one before. When no move is left, the remaining targets get the
// mesh as it stands, which may have more triangles than asked.
std::vector<SimplifyResult> Simplifier::run(std::span<const std::uint64_t> targets) {
  for (std::size_t i = 0; i + 1 < targets.size(); ++i)
    if (targets[i] < targets[i + 1]) fatal("targets descend");
  for (std::uint32_t i = 0; i < position_of_.size(); ++i) push_candidates_with(i, skip_below);
  std::vector<SimplifyResult> results;
  for (const std::uint64_t target : targets) {
    while (live_triangles_ > target)
      if (!collapse_next()) break;
    // The error is the root of the largest squared error of any collapse so far, so it never falls
    // from one target to the next.
    results.push_back(SimplifyResult{current_triangles(), static_cast<float>(std::sqrt(max_error_sq_))});
  }
  return results;
}

std::vector<SimplifyResult> simplify_to_targets(std::span<const BuildTriangle> triangles,
                                                std::span<const Vec3> positions,
                                                std::span<const VertexAttributes> attributes, SkinInput skin,
                                                std::span<const std::uint64_t> targets,
                                                std::span<const std::uint8_t> lock_flags) {
  // Targets may come in any order: they are run from largest to smallest and the results put back.
  // For 100, 500, 300 the order is 1, 2, 0, the run sees 500, 300, 100, and its results land in
  // slots 1, 2 and 0.
  std::vector<std::size_t> order(targets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return targets[a] > targets[b]; });
  std::vector<std::uint64_t> descending(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) descending[k] = targets[order[k]];
  Simplifier s(triangles, positions, attributes, skin,
               [lock_flags](std::uint32_t p) { return locked_position(lock_flags, p); });
  std::vector<SimplifyResult> results = s.run(descending);
  std::vector<std::optional<SimplifyResult>> slots(targets.size());
  for (std::size_t k = 0; k < results.size() && k < order.size(); ++k) slots[order[k]] = std::move(results[k]);
  std::vector<SimplifyResult> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) fatal("one result for each target");
    out.push_back(std::move(*slot));
  }
  return out;
}

SimplifyResult simplify_to_target(std::span<const BuildTriangle> triangles, std::span<const Vec3> positions,
                                  std::span<const VertexAttributes> attributes, SkinInput skin,
                                  std::uint64_t target, std::span<const std::uint8_t> lock_flags) {
  Simplifier s(triangles, positions, attributes, skin,
               [lock_flags](std::uint32_t p) { return locked_position(lock_flags, p); });
  // A single target needs no sorting, so it goes straight to `run`.
  const std::uint64_t one[1] = {target};
  std::vector<SimplifyResult> results = s.run(one);
  if (results.empty()) fatal("one target");
  return std::move(results.back());
}

}  // namespace tarnwick::builder::simplify
