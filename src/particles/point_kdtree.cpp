#include "particles/point_kdtree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/frame_failures.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Ranges this short are scanned rather than split: a split costs a cache line for one point.
constexpr std::int32_t kBucket = 8;

constexpr int NextAxis(int axis) { return axis == 2 ? 0 : axis + 1; }

}  // namespace

bool PointKdTree::Build(const Vec3D<double>* points, std::int64_t count) {
  Clear();
  if (count < 0 || count > std::numeric_limits<std::int32_t>::max() || (count > 0 && !points)) return false;
  try {
    nodes_.resize(std::size_t(count));
  } catch (const std::bad_alloc&) {
    // Its callers go without the tree: the frame that asked for it is given up.
    NoteMemoryRanOut("a neighbour tree", count * std::int64_t(sizeof(Node)));
    Clear();
    return false;
  }
  for (std::int32_t i = 0; i < std::int32_t(count); ++i) {
    const Vec3D<double>& p = points[i];
    Node& n = nodes_[std::size_t(i)];
    n.x[0] = p.x;
    n.x[1] = p.y;
    n.x[2] = p.z;
    // NaN would break the ordering of the splits; at infinity the point is only never found.
    for (double& c : n.x)
      if (std::isnan(c)) c = std::numeric_limits<double>::infinity();
    n.index = i;
  }
  BuildRange(0, std::int32_t(count), 0);
  return true;
}

void PointKdTree::Clear() {
  nodes_.clear();
  nodes_.shrink_to_fit();
}

// Ties on the split coordinate go by input index, so the points below the median are those before
// it in a stable sort along the axis.
void PointKdTree::BuildRange(std::int32_t lo, std::int32_t hi, int axis) {
  while (hi - lo > kBucket) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    std::nth_element(nodes_.begin() + lo, nodes_.begin() + mid, nodes_.begin() + hi,
                     [axis](const Node& a, const Node& b) {
                       return a.x[axis] < b.x[axis] || (a.x[axis] == b.x[axis] && a.index < b.index);
                     });
    const int next = NextAxis(axis);
    BuildRange(lo, mid, next);
    lo = mid + 1;
    axis = next;
  }
}

std::vector<std::int32_t> PointKdTree::GetPermutation() const {
  std::vector<std::int32_t> order(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) order[i] = nodes_[i].index;
  return order;
}

// One query's walk. Results are kept sorted (distance, index) in a fixed array of k entries, or
// collected unsorted when every point within the radius is asked for.
struct PointKdTree::Search {
  const Node* nodes;
  double p[3];
  double offsets[3] = {0.0, 0.0, 0.0};
  double radius2;
  std::int32_t k;
  std::int32_t count = 0;
  Neighbour* best = nullptr;            // k > 0
  std::vector<Neighbour>* all = nullptr;  // k = 0

  static bool Before(double d2, std::int32_t index, const Neighbour& n) {
    return d2 < n.distance2 || (d2 == n.distance2 && index < n.index);
  }

  // Whether a region at squared distance d could still give a result.
  bool Reaches(double d) const { return best && count == k ? d <= best[k - 1].distance2 : d < radius2; }

  void Offer(const Node& n) {
    const double dx = n.x[0] - p[0], dy = n.x[1] - p[1], dz = n.x[2] - p[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    if (!(d2 < radius2)) return;
    if (!best) {
      all->push_back({n.index, d2});
      return;
    }
    std::int32_t at;
    if (count < k) {
      at = count++;
    } else {
      if (!Before(d2, n.index, best[k - 1])) return;
      at = k - 1;
    }
    while (at > 0 && Before(d2, n.index, best[at - 1])) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = {n.index, d2};
  }

  void Walk(std::int32_t lo, std::int32_t hi, int axis, double reach) {
    if (hi - lo <= kBucket) {
      for (std::int32_t i = lo; i < hi; ++i) Offer(nodes[i]);
      return;
    }
    const std::int32_t mid = lo + (hi - lo) / 2;
    const Node& node = nodes[mid];
    const double diff = p[axis] - node.x[axis];
    const int next = NextAxis(axis);
    Offer(node);
    std::int32_t farLo, farHi;
    if (diff <= 0.0) {
      Walk(lo, mid, next, reach);
      farLo = mid + 1;
      farHi = hi;
    } else {
      Walk(mid + 1, hi, next, reach);
      farLo = lo;
      farHi = mid;
    }
    // The far side lies at least |diff| away along this axis.
    const double cut = diff * diff;
    const double saved = offsets[axis];
    const double farReach = reach - saved + cut;
    if (farLo < farHi && Reaches(farReach)) {
      offsets[axis] = cut;
      Walk(farLo, farHi, next, farReach);
      offsets[axis] = saved;
    }
  }
};

std::span<const PointKdTree::Neighbour> PointKdTree::FindNearestK(const Vec3D<double>& p, std::int32_t k, double r,
                                                                  Query& q) const {
  std::vector<Neighbour>& out = q.results_;
  out.clear();
  if (nodes_.empty() || k < 0 || (k == 0 && !(r > 0.0))) return {};
  Search s{nodes_.data(), {p.x, p.y, p.z}, {0.0, 0.0, 0.0},
           r > 0.0 ? r * r : std::numeric_limits<double>::infinity(), k};
  if (k > 0) {
    out.resize(std::size_t(std::min<std::int64_t>(k, std::int64_t(nodes_.size()))));
    s.k = std::int32_t(out.size());
    s.best = out.data();
  } else {
    s.all = &out;
  }
  s.Walk(0, std::int32_t(nodes_.size()), 0, 0.0);
  if (k > 0) {
    out.resize(std::size_t(s.count));
  } else {
    std::sort(out.begin(), out.end(), [](const Neighbour& a, const Neighbour& b) {
      return a.distance2 < b.distance2 || (a.distance2 == b.distance2 && a.index < b.index);
    });
  }
  return out;
}

std::int32_t PointKdTree::FindNearest(const Vec3D<double>& p, double r, Query& q) const {
  const auto found = FindNearestK(p, 1, r, q);
  return found.empty() ? -1 : found[0].index;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
