#include "particles/particle_kdtree.h"

#include "core/frame_failures.h"
#include "host/memory.h"
#include "particles/particle_factory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace {

template <class T>
std::unique_ptr<T[]> AllocZeroed(std::size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Storage for the point arrays, left unfilled: the build writes every entry it keeps. Large arrays
// go on huge pages, which saves most of the page faults a fresh multi-megabyte array costs.
template <class T>
T* AllocPointArray(std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  const std::size_t bytes = n * sizeof(T);
  if (n == 0 || bytes / sizeof(T) != n) return nullptr;
  if (bytes < 2 * kHuge) return static_cast<T*>(std::malloc(bytes));
  void* p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
  if (p) madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<T*>(p);
}

// Summed as the point distances are, so that it is never above any of theirs.
inline double BoxDistance2Of(const double* lo, const double* hi, const double* p) {
  double o[3];
  for (int a = 0; a < 3; ++a) o[a] = p[a] < lo[a] ? p[a] - lo[a] : (p[a] > hi[a] ? p[a] - hi[a] : 0.0);
  return o[1] * o[1] + o[0] * o[0] + o[2] * o[2];
}

// Below every point distance of the node too: its float box holds the double one.
inline double FloatBoxDistance2(const QUARN_GLOBAL::QUARN_TOLUM::KdWalkNode& node, const double* p) {
  double o[3];
  for (int a = 0; a < 3; ++a) {
    const double lo = node.lo[a], hi = node.hi[a];
    o[a] = p[a] < lo ? p[a] - lo : (p[a] > hi ? p[a] - hi : 0.0);
  }
  return o[1] * o[1] + o[0] * o[0] + o[2] * o[2];
}

template <int Axis>
inline double Coord(const KdPointRecord& r) {
  if constexpr (Axis == 0) return r.x;
  else if constexpr (Axis == 1) return r.y;
  else return r.z;
}

template <int Axis>
void AxisRange(const KdPointRecord* run, std::int32_t m, double& lo, double& hi) {
  lo = hi = Coord<Axis>(run[0]);
  for (std::int32_t i = 1; i < m; ++i) {
    const double c = Coord<Axis>(run[i]);
    lo = c < lo ? c : lo;
    hi = c > hi ? c : hi;
  }
}

}  // namespace

// ---- NeighbourHeap ----

void NeighbourHeap::Push(std::int32_t index, double key) {
  if (count == capacity) {
    entries[1] = Entry{index, key};
    SiftDown(1, count);
    return;
  }
  std::int32_t i = ++count;
  while (i > 1 && entries[i >> 1].key < key) {
    entries[i] = entries[i >> 1];
    i >>= 1;
  }
  entries[i] = Entry{index, key};
}

void NeighbourHeap::SiftDown(std::int32_t i, std::int32_t n) {
  const Entry moving = entries[i];
  while (i <= n / 2) {
    std::int32_t child = 2 * i;
    if (child < n && entries[child].key < entries[child + 1].key) ++child;
    if (moving.key >= entries[child].key) break;
    entries[i] = entries[child];
    i = child;
  }
  entries[i] = moving;
}

// ---- nodes ----

void KdNode::Query(double d, NeighbourHeap& heap, const double* p, double* offsets) const {
  const double o = offsets[axis];
  const double diff = p[axis] - split;
  const double farDistance = d - o * o + diff * diff;
  const Node* nearChild = diff >= 0.0 ? children->high : children->low;
  const Node* farChild = diff >= 0.0 ? children->low : children->high;
  nearChild->Query(d, heap, p, offsets);
  if (farDistance < heap.MaxKey()) {
    offsets[axis] = diff;
    farChild->Query(farDistance, heap, p, offsets);
    offsets[axis] = o;
  }
}

KdLeaf::KdLeaf(const KdPointRecord* run, std::int32_t n) : points(run), count(n) {
  leaf_ = true;
  QUARN_GLOBAL::QUARN_TOLUM::ParticleKdTree::ComputeBounds(run, n, hi, lo);
}

double KdLeaf::BoxDistance2(const double* p) const { return BoxDistance2Of(lo, hi, p); }

void KdLeaf::Query(double, NeighbourHeap& heap, const double* p, double*) const {
  const double px = p[0], py = p[1], pz = p[2];
  double worst = heap.MaxKey();
  if (!(BoxDistance2(p) < worst)) return;
  for (std::int32_t i = 0; i < count; ++i) {
    const KdPointRecord& r = points[i];
    const double dx = r.x - px, dy = r.y - py, dz = r.z - pz;
    const double dist2 = dy * dy + dx * dx + dz * dz;
    if (dist2 < worst) {
      heap.Push(r.index, dist2);
      worst = heap.MaxKey();
    }
  }
}

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct alignas(64) ParticleKdTree::Slot {
  NeighbourHeap heap;
  std::unique_ptr<NeighbourHeap::Entry[]> entries;
  std::unique_ptr<Result[]> results;
  // The points below the radius in walk order, up to the limit.
  std::unique_ptr<Result[]> found;
  std::int32_t foundCapacity = 0;
  std::int32_t resultCount = 0;
  std::int32_t limit = 0;
};

void ParticleKdTree::FreeBuffer::operator()(void* p) const { std::free(p); }

// Bump allocation in blocks: a build makes about n / 5 nodes, and one allocation per node would
// cost as much as the splitting. Nodes own nothing, so the pool frees blocks without running them.
class ParticleKdTree::NodePool {
 public:
  template <class T, class... Args>
  T* Make(Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    used_ = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
    if (blocks_.empty() || used_ + sizeof(T) > kBlockSize) {
      blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[kBlockSize]));
      used_ = 0;
    }
    void* mem = blocks_.back().get() + used_;
    used_ += sizeof(T);
    return ::new (mem) T(std::forward<Args>(args)...);
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t(64) << 10;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::size_t used_ = 0;
};

namespace {

// Duplicates a node tree whose leaves point into `from`, pointing the copy's leaves into `to`.
template <class Pool>
Node* CloneNode(Pool& pool, const Node* node, const KdPointRecord* from, const KdPointRecord* to) {
  if (auto* leaf = dynamic_cast<const KdLeaf*>(node)) return pool.template Make<KdLeaf>(to + (leaf->points - from), leaf->count);
  auto* inner = static_cast<const KdNode*>(node);
  auto* copy = pool.template Make<KdNode>();
  copy->split = inner->split;
  copy->axis = inner->axis;
  copy->children = pool.template Make<KdNode::Children>();
  copy->children->low = CloneNode(pool, inner->children->low, from, to);
  copy->children->high = CloneNode(pool, inner->children->high, from, to);
  return copy;
}

}  // namespace

ParticleKdTree::ParticleKdTree() = default;

ParticleKdTree::ParticleKdTree(const ParticleKdTree& other)
    : source_(other.source_), startOffset_(other.startOffset_), leafSize_(other.leafSize_) {
  const std::int32_t n = other.pointCount_;
  std::copy(other.lo_, other.lo_ + 3, lo_);
  std::copy(other.hi_, other.hi_ + 3, hi_);
  slots_.resize(other.slots_.size());
  for (auto& s : slots_) s = std::make_unique<Slot>();
  if (other.root_ && n > 0) {
    points_.reset(AllocPointArray<KdPointRecord>(std::size_t(n)));
    positions_.reset(AllocPointArray<Vec3D<double>>(std::size_t(n)));
    if (points_ && positions_) {
      std::copy(other.points_.get(), other.points_.get() + n, points_.get());
      std::copy(other.positions_.get(), other.positions_.get() + n, positions_.get());
      nodes_ = std::make_unique<NodePool>();
      root_ = static_cast<KdNode*>(CloneNode(*nodes_, other.root_, other.points_.get(), points_.get()));
      pointCount_ = n;
      walk_ = other.walk_;
    } else {
      points_.reset();
      positions_.reset();
    }
  }
  for (std::size_t t = 0; t < slots_.size(); ++t) {
    // Each slot alone: their limits may differ.
    if (other.slots_[t]->limit > 0) SizeSlot(*slots_[t], other.slots_[t]->limit);
  }
}

ParticleKdTree& ParticleKdTree::operator=(const ParticleKdTree& other) {
  if (this == &other) return *this;
  ParticleKdTree copy(other);
  std::swap(source_, copy.source_);
  std::swap(startOffset_, copy.startOffset_);
  std::swap(points_, copy.points_);
  std::swap(positions_, copy.positions_);
  std::swap(leafSize_, copy.leafSize_);
  std::swap(nodes_, copy.nodes_);
  std::swap(root_, copy.root_);
  std::swap(pointCount_, copy.pointCount_);
  std::swap(slots_, copy.slots_);
  std::swap(lo_, copy.lo_);
  std::swap(hi_, copy.hi_);
  std::swap(walk_, copy.walk_);
  std::swap(held_, copy.held_);
  return *this;
}

ParticleKdTree::~ParticleKdTree() { Clear(); }

std::int64_t ParticleKdTree::BuildBytes(std::int32_t n, std::int32_t leafSize) {
  if (n <= 0) return 0;
  const auto points = std::int64_t(n), leaves = 2 * points / std::max(1, leafSize) + 8;
  // Records and positions, the walk copy's buckets (reserved at four doubles a point), about n / 5
  // build nodes of at most 64 bytes and the walk copy's nodes.
  return points * std::int64_t(sizeof(KdPointRecord) + sizeof(Vec3D<double>) + 4 * sizeof(double)) +
         (points / 5 + 1) * 64 + leaves * std::int64_t(sizeof(KdWalkNode));
}

void ParticleKdTree::Clear() {
  GeReleaseMemoryBudget(LLONG(held_));
  held_ = 0;
  root_ = nullptr;
  nodes_.reset();
  points_.reset();
  positions_.reset();
  slots_.clear();
  walk_ = KdWalkTree{};
  pointCount_ = 0;
  std::fill(lo_, lo_ + 3, 0.0);
  std::fill(hi_, hi_ + 3, 0.0);
}

template <class ReadItem>
bool ParticleKdTree::BuildWith(const void* source, const KdPointFilter* filter, std::int32_t count,
                               std::int32_t start, std::int32_t leafSize, std::int32_t threadCount,
                               std::int32_t maxNeighbours, const ReadItem& read) {
  Clear();
  source_ = source;
  startOffset_ = start;
  leafSize_ = std::max(1, leafSize);
  const std::int32_t threads = std::clamp(threadCount, 1, kMaxQuerySlots);
  slots_.resize(std::size_t(threads));
  for (auto& s : slots_) s = std::make_unique<Slot>();
  SetMaxNeighbours(maxNeighbours);
  if (count <= 0 || start < 0) return false;
  const std::int32_t n = filter ? std::min(filter->count, count) : count;
  if (n <= 0) return false;
  // Held against the budget as grids are: a tree refused ends the frame, never its queries.
  const std::int64_t bytes = BuildBytes(n, leafSize_);
  if (!GeReserveMemoryBudget(LLONG(bytes))) {
    NoteGridBudgetRefusal(0, bytes, GeMemoryBudgetInUse());
    return false;
  }
  held_ = bytes;

  points_.reset(AllocPointArray<KdPointRecord>(std::size_t(n)));
  positions_.reset(AllocPointArray<Vec3D<double>>(std::size_t(n)));
  if (!points_ || !positions_) {
    // Within the budget and still refused: a tree its callers go without would skip their work.
    NoteMemoryRanOut("a neighbour tree", bytes);
    Clear();
    return false;
  }
  // A filter that lets more items through than it announced cannot overrun the arrays, and one
  // that lets fewer through leaves no unread records in the tree.
  std::int32_t k = 0;
  for (std::int64_t i = start; i < std::int64_t(start) + count && k < n; ++i) {
    Vec3D<double> p;
    if (!read(i, p)) continue;
    points_[k] = KdPointRecord{p.x, p.y, p.z, k, 0};
    positions_[k] = p;
    ++k;
  }
  if (k == 0) {
    Clear();
    return false;
  }
  pointCount_ = k;

  try {
    ComputeAllBounds();
    nodes_ = std::make_unique<NodePool>();
    root_ = nodes_->Make<KdNode>();
    double hi[3], lo[3];
    ComputeBounds(points_.get(), pointCount_, hi, lo);
    BuildNode(root_, 0, pointCount_, hi, lo);
    MakeWalkCopy();
  } catch (const std::bad_alloc&) {
    NoteMemoryRanOut("a neighbour tree", bytes);
    Clear();
    return false;
  }
  return true;
}

bool ParticleKdTree::BuildFromPoints(const Vec3D<double>* positions, const KdPointFilter* filter,
                                     std::int32_t count, std::int32_t start, std::int32_t leafSize,
                                     std::int32_t threadCount, std::int32_t maxNeighbours) {
  if (!positions) count = 0;
  return BuildWith(positions, filter, count, start, leafSize, threadCount, maxNeighbours,
                   [&](std::int64_t i, Vec3D<double>& p) {
                     if (filter && !filter->MaskPasses(i - start)) return false;
                     p = positions[i];
                     return true;
                   });
}

namespace {

const TolumParticle* ItemAt(const std::vector<TolumParticle*>* list, std::int64_t i) {
  return list && i >= 0 && std::size_t(i) < list->size() ? (*list)[std::size_t(i)] : nullptr;
}

const std::vector<TolumParticle*>* FirstCell(const ParticleFactory* f) { return f ? f->GetCell(0) : nullptr; }

// Without a filter container every item passes; with one, only items whose particle there carries
// the surface marker.
bool SurfacePasses(const std::vector<TolumParticle*>* filterList, bool hasContainer, std::int64_t i) {
  if (!hasContainer) return true;
  const TolumParticle* f = ItemAt(filterList, i);
  return f && (f->flags & ParticleFlag::Surface);
}

Vec3D<double> IndexedPoint(const TolumParticle* p, std::int32_t propertyId) {
  if (!p) return Vec3D<double>();
  if (propertyId == ParticlePropertyId::Position) return p->GetPosition();
  Vec3D<double> out;
  return p->GetVector(out, p->GetPosition(), propertyId);
}

}  // namespace

bool ParticleKdTree::Build(const ParticleFactory* factory, const KdPointFilter* filter, std::int32_t count,
                           std::int32_t start, std::int32_t leafSize, std::int32_t threadCount,
                           std::int32_t maxNeighbours, std::int32_t propertyId) {
  const auto* items = FirstCell(factory);
  const bool hasContainer = filter && filter->particles;
  const auto* filterItems = hasContainer ? FirstCell(filter->particles) : nullptr;
  return BuildWith(factory, filter, count, start, leafSize, threadCount, maxNeighbours,
                   [&](std::int64_t i, Vec3D<double>& p) {
                     if (!SurfacePasses(filterItems, hasContainer, i)) return false;
                     p = IndexedPoint(ItemAt(items, i), propertyId);
                     return true;
                   });
}

bool ParticleKdTree::BuildFromParticleList(const std::vector<TolumParticle*>* list, const KdPointFilter* filter,
                                           std::int32_t count, std::int32_t start, std::int32_t leafSize,
                                           std::int32_t threadCount, std::int32_t maxNeighbours,
                                           std::int32_t propertyId) {
  const bool hasContainer = filter && filter->particleList;
  const auto* filterItems = hasContainer ? filter->particleList : nullptr;
  return BuildWith(list, filter, count, start, leafSize, threadCount, maxNeighbours,
                   [&](std::int64_t i, Vec3D<double>& p) {
                     if (!SurfacePasses(filterItems, hasContainer, i)) return false;
                     p = IndexedPoint(ItemAt(list, i), propertyId);
                     return true;
                   });
}

void ParticleKdTree::SetMaxNeighbours(std::int32_t n) {
  n = std::max(1, n);
  for (auto& slot : slots_) {
    if (slot->limit != n || slot->foundCapacity < n + leafSize_) SizeSlot(*slot, n);
  }
}

void ParticleKdTree::SizeSlot(Slot& s, std::int32_t n) {
  s.entries.reset();
  s.results.reset();
  s.found.reset();
  s.foundCapacity = 0;
  s.heap = NeighbourHeap{};
  s.resultCount = 0;
  s.limit = 0;
  s.entries = AllocZeroed<NeighbourHeap::Entry>(std::size_t(n) + 1);
  s.results = AllocZeroed<Result>(std::size_t(n));
  // Room for one leaf past the limit: the walk writes a leaf's points before it counts them.
  s.found = AllocZeroed<Result>(std::size_t(n) + std::size_t(leafSize_));
  if (!s.entries || !s.results || !s.found) {
    // The slot stays unsized: its queries find nothing, and the frame that asks them is given up.
    NoteMemoryRanOut("a neighbour search's lists",
                     std::int64_t((std::size_t(n) + 1) * sizeof(NeighbourHeap::Entry) +
                                  (2 * std::size_t(n) + std::size_t(leafSize_)) * sizeof(Result)));
    s.entries.reset();
    s.results.reset();
    s.found.reset();
    return;
  }
  s.foundCapacity = n + leafSize_;
  s.limit = n;
  s.heap.capacity = n;
  s.heap.count = 0;
  s.heap.entries = s.entries.get();
}

void ParticleKdTree::ComputeAllBounds() {
  if (pointCount_ <= 0) return;
  const KdPointRecord& first = points_[0];
  lo_[0] = hi_[0] = first.x;
  lo_[1] = hi_[1] = first.y;
  lo_[2] = hi_[2] = first.z;
  for (std::int32_t i = 1; i < pointCount_; ++i) {
    const double c[3] = {points_[i].x, points_[i].y, points_[i].z};
    for (int a = 0; a < 3; ++a) {
      if (c[a] > hi_[a]) hi_[a] = c[a];
      else if (c[a] < lo_[a]) lo_[a] = c[a];
    }
  }
}

void ParticleKdTree::ComputeBounds(const KdPointRecord* run, std::int32_t count, double* hi, double* lo) {
  if (count <= 0) {
    std::fill(hi, hi + 3, 0.0);
    std::fill(lo, lo + 3, 0.0);
    return;
  }
  lo[0] = hi[0] = run[0].x;
  lo[1] = hi[1] = run[0].y;
  lo[2] = hi[2] = run[0].z;
  for (std::int32_t i = 1; i < count; ++i) {
    const double c[3] = {run[i].x, run[i].y, run[i].z};
    for (int a = 0; a < 3; ++a) {
      if (c[a] > hi[a]) hi[a] = c[a];
      else if (c[a] < lo[a]) lo[a] = c[a];
    }
  }
}

double ParticleKdTree::BoxDistance2(const Vec3D<double>& p) const {
  const double c[3] = {p.x, p.y, p.z};
  double d = 0.0;
  for (int a = 0; a < 3; ++a) {
    if (c[a] < lo_[a]) d += (lo_[a] - c[a]) * (lo_[a] - c[a]);
    if (c[a] > hi_[a]) d += (c[a] - hi_[a]) * (c[a] - hi_[a]);
  }
  return d;
}

void ParticleKdTree::BuildNode(KdNode* node, std::int32_t b, std::int32_t e, const double* hi, const double* lo) {
  const std::int32_t m = e - b;
  KdPointRecord* run = points_.get() + b;

  const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  const int axis = dx > dy ? (dx > dz ? 0 : 2) : (dy > dz ? 1 : 2);
  const double ideal = (hi[axis] + lo[axis]) * 0.5;

  double minC = 0.0, maxC = 0.0;
  if (m > 0) {
    if (axis == 0) AxisRange<0>(run, m, minC, maxC);
    else if (axis == 1) AxisRange<1>(run, m, minC, maxC);
    else AxisRange<2>(run, m, minC, maxC);
  }
  const bool belowAll = ideal < minC;
  const bool aboveAll = ideal > maxC;
  const double split = belowAll ? minC : (aboveAll ? maxC : ideal);
  node->axis = std::uint8_t(axis);
  node->split = split;

  std::int32_t br1 = 0, br2 = 0;
  PartitionPoints(run, m, axis, split, br1, br2);

  std::int32_t low;
  if (belowAll) low = 1;
  else if (aboveAll) low = m - 1;
  else if (br1 > m * 0.5) low = br1;
  else if (br2 >= m * 0.5) low = m / 2;
  else low = br2;
  // Only non-numeric coordinates can send a whole run to one side; halving keeps the build finite.
  if (m >= 2 && (low <= 0 || low >= m)) low = m / 2;
  const std::int32_t s = b + low;

  node->children = nodes_->Make<KdNode::Children>();
  if (low > leafSize_) {
    auto* child = nodes_->Make<KdNode>();
    node->children->low = child;
    double childHi[3] = {hi[0], hi[1], hi[2]};
    childHi[axis] = split;
    BuildNode(child, b, s, childHi, lo);
  } else {
    node->children->low = nodes_->Make<KdLeaf>(points_.get() + b, low);
  }
  if (e - s > leafSize_) {
    auto* child = nodes_->Make<KdNode>();
    node->children->high = child;
    double childLo[3] = {lo[0], lo[1], lo[2]};
    childLo[axis] = split;
    BuildNode(child, s, e, hi, childLo);
  } else {
    node->children->high = nodes_->Make<KdLeaf>(points_.get() + s, e - s);
  }
}

void ParticleKdTree::MakeWalkCopy() {
  const auto n = std::size_t(pointCount_);
  walk_.nodes.reserve(2 * n / std::size_t(leafSize_) + 8);
  walk_.buckets.reserve(4 * n);
  walk_.nodes.push_back(KdWalkNode{});
  double lo[3], hi[3];
  CopyNode(root_, 0, lo, hi);
}

namespace {

// Float bounds on either side of a double; NaN stays NaN, which no box test passes over.
float FloatBelow(double v) {
  if (v > double(std::numeric_limits<float>::max())) return std::numeric_limits<float>::max();
  if (v < -double(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  const float f = float(v);
  return double(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

float FloatAbove(double v) { return -FloatBelow(-v); }

// The smaller or larger of two bounds, NaN when either is: a NaN bound stands for points no
// comparison placed.
double LowerOf(double a, double b) { return std::isnan(a) || std::isnan(b) ? a + b : (a < b ? a : b); }
double UpperOf(double a, double b) { return std::isnan(a) || std::isnan(b) ? a + b : (a > b ? a : b); }

}  // namespace

void ParticleKdTree::CopyNode(const Node* node, std::int32_t at, double* lo, double* hi) {
  KdWalkNode copy{};
  if (node->IsLeaf()) {
    const auto& leaf = *static_cast<const KdLeaf*>(node);
    const auto c = std::size_t(leaf.count);
    const std::size_t at0 = walk_.buckets.size();
    copy.axis = KdWalkNode::kLeaf + leaf.count;
    copy.next = std::int32_t(at0);
    walk_.buckets.resize(at0 + 3 * c + (c + 1) / 2);
    double* block = walk_.buckets.data() + at0;
    for (std::size_t i = 0; i < c; ++i) {
      block[i] = leaf.points[i].x;
      block[c + i] = leaf.points[i].y;
      block[2 * c + i] = leaf.points[i].z;
      std::memcpy(reinterpret_cast<char*>(block + 3 * c) + 4 * i, &leaf.points[i].index, 4);
    }
    std::copy(leaf.lo, leaf.lo + 3, lo);
    std::copy(leaf.hi, leaf.hi + 3, hi);
  } else {
    const auto* inner = static_cast<const KdNode*>(node);
    const auto first = std::int32_t(walk_.nodes.size());
    walk_.nodes.resize(walk_.nodes.size() + 2);
    double highLo[3], highHi[3];
    CopyNode(inner->children->low, first, lo, hi);
    CopyNode(inner->children->high, first + 1, highLo, highHi);
    for (int a = 0; a < 3; ++a) {
      lo[a] = LowerOf(lo[a], highLo[a]);
      hi[a] = UpperOf(hi[a], highHi[a]);
    }
    copy.split = inner->split;
    copy.axis = inner->axis;
    copy.next = first;
  }
  for (int a = 0; a < 3; ++a) {
    copy.lo[a] = FloatBelow(lo[a]);
    copy.hi[a] = FloatAbove(hi[a]);
  }
  walk_.nodes[std::size_t(at)] = copy;
}

void ParticleKdTree::CollectNeighbours(const Vec3D<double>& p, double r, std::vector<KdNeighbour>& out, std::int32_t t) {
  QueryNearest(p, r * r, t);
  const std::int32_t n = GetResultCount(t);
  if (n <= 0) return;
  const Result* results = slots_[std::size_t(t)]->results.get();
  out.reserve(out.size() + std::size_t(n));
  for (std::int32_t k = 0; k < n; ++k)
    out.push_back(KdNeighbour{results[k].index, results[k].distance2, std::sqrt(results[k].distance2)});
}

namespace {

// A leaf's block in the walk copy.
struct LeafPoints {
  const double* x;
  std::int32_t count;
  std::int32_t Index(std::int32_t k) const {
    std::int32_t i;
    std::memcpy(&i, reinterpret_cast<const char*>(x + 3 * count) + 4 * k, 4);
    return i;
  }
};

// The descent of KdNode::Query without the heap: near child first, the far one only while its cell
// can still hold a point below the visitor's bound.
template <class Visit>
void Descend(const KdWalkTree& tree, std::int32_t at, double d, Visit& visit, const double* p, double* offsets) {
  const KdWalkNode& node = tree.nodes[std::size_t(at)];
  if (node.axis >= KdWalkNode::kLeaf) {
    if (FloatBoxDistance2(node, p) < visit.Bound())
      visit.Leaf(LeafPoints{tree.buckets.data() + node.next, node.axis - KdWalkNode::kLeaf}, p);
    return;
  }
  const int axis = node.axis;
  const double o = offsets[axis];
  const double diff = p[axis] - node.split;
  const double farDistance = d - o * o + diff * diff;
  const bool high = diff >= 0.0;
  Descend(tree, high ? node.next + 1 : node.next, d, visit, p, offsets);
  if (visit.Done() || !(farDistance < visit.Bound())) return;
  const std::int32_t far = high ? node.next : node.next + 1;
  if (!(FloatBoxDistance2(tree.nodes[std::size_t(far)], p) < visit.Bound())) return;
  offsets[axis] = diff;
  Descend(tree, far, farDistance, visit, p, offsets);
  offsets[axis] = o;
}

// Calls each(k, d2) for the leaf's points in order; the distances are summed as KdLeaf::Query sums
// them.
template <class Each>
inline void ForLeafPoints(const LeafPoints& leaf, const double* p, Each&& each) {
  constexpr std::int32_t kBlock = 32;
  const double px = p[0], py = p[1], pz = p[2];
  double d2[kBlock];
  for (std::int32_t b = 0; b < leaf.count; b += kBlock) {
    const std::int32_t m = std::min(kBlock, leaf.count - b);
    const double* x = leaf.x + b;
    const double* y = leaf.x + leaf.count + b;
    const double* z = leaf.x + 2 * leaf.count + b;
    for (std::int32_t i = 0; i < m; ++i) {
      const double dx = x[i] - px, dy = y[i] - py, dz = z[i] - pz;
      d2[i] = dy * dy + dx * dx + dz * dz;
    }
    for (std::int32_t i = 0; i < m; ++i) each(b + i, d2[i]);
  }
}

struct CountVisit {
  double r2;
  std::int32_t limit;
  std::int32_t count = 0;
  double Bound() const { return r2; }
  bool Done() const { return count >= limit; }
  void Leaf(const LeafPoints& leaf, const double* p) {
    std::int32_t c = 0;
    ForLeafPoints(leaf, p, [&](std::int32_t, double d2) { c += d2 < r2 ? 1 : 0; });
    count += c;
  }
};

struct NearestVisit {
  double bound;
  std::int32_t index = -1;
  double Bound() const { return bound; }
  bool Done() const { return false; }
  void Leaf(const LeafPoints& leaf, const double* p) {
    ForLeafPoints(leaf, p, [&](std::int32_t k, double d2) {
      if (d2 < bound) {
        bound = d2;
        index = leaf.Index(k);
      }
    });
  }
};

struct CollectVisit {
  double r2;
  std::vector<ParticleKdTree::Result>* out;
  double Bound() const { return r2; }
  bool Done() const { return false; }
  void Leaf(const LeafPoints& leaf, const double* p) {
    ForLeafPoints(leaf, p, [&](std::int32_t k, double d2) {
      if (d2 < r2) out->push_back(ParticleKdTree::Result{leaf.Index(k), d2});
    });
  }
};

// The sentinel, then the points in walk order, as the heap's own walk pushes them.
void PushAll(NeighbourHeap& heap, double r2, const ParticleKdTree::Result* points, std::int32_t n) {
  heap.count = 0;
  heap.Push(-1, r2);
  for (std::int32_t k = 0; k < n; ++k) heap.Push(points[k].index, points[k].distance2);
}

// The heap's walk, with the heap left out until it would be full: before that its largest key is
// the sentinel's r2, so the points go to a plain buffer in walk order. The point that fills it
// pushes them all, and the walk goes on exactly as the heap's would.
struct NearestFirstVisit {
  double r2;
  ParticleKdTree::Result* found;
  NeighbourHeap* heap;
  std::int32_t limit;
  std::int32_t count = 0;
  bool full = false;
  double Bound() const { return full ? heap->MaxKey() : r2; }
  bool Done() const { return false; }
  // `found` has room for a leaf beyond the limit: every point is written, only the near ones kept.
  void Leaf(const LeafPoints& leaf, const double* p) {
    if (full) {
      ForLeafPoints(leaf, p, [&](std::int32_t k, double d2) {
        if (d2 < heap->MaxKey()) heap->Push(leaf.Index(k), d2);
      });
      return;
    }
    ForLeafPoints(leaf, p, [&](std::int32_t k, double d2) {
      found[count] = ParticleKdTree::Result{leaf.Index(k), d2};
      count += d2 < r2 ? 1 : 0;
    });
    if (count < limit) return;
    // The rest of the leaf meets the heap as the heap's walk would have it.
    PushAll(*heap, r2, found, limit);
    full = true;
    for (std::int32_t k = limit; k < count; ++k)
      if (found[k].distance2 < heap->MaxKey()) heap->Push(found[k].index, found[k].distance2);
  }
};

}  // namespace

template <class Visit>
void ParticleKdTree::Walk(const Vec3D<double>& p, Visit& visit) const {
  if (walk_.nodes.empty()) return;
  const double pp[3] = {p.x, p.y, p.z};
  // As in QueryNearest: each axis starts with its share of the distance to the tree's box.
  double offsets[3] = {0.0, 0.0, 0.0};
  double d = 0.0;
  for (int a = 0; a < 3; ++a) {
    if (pp[a] < lo_[a]) offsets[a] = pp[a] - lo_[a];
    if (pp[a] > hi_[a]) offsets[a] = pp[a] - hi_[a];
    d += offsets[a] * offsets[a];
  }
  if (!(d < visit.Bound())) return;
  Descend(walk_, 0, d, visit, pp, offsets);
}

namespace {

// Sorts a copy of the entries, all keys below r2, by key; false when two keys are equal, where only
// the heap knows the order. Up to a few dozen entries are first dealt into as many equal slices of
// 0..r2, which leaves the insertion sort after it little to move: partitioning them instead
// mispredicted a branch on about every other comparison. A handful goes straight to the insertion.
bool SortByKey(const ParticleKdTree::Result* from, std::int32_t n, double r2, ParticleKdTree::Result* to) {
  constexpr std::int32_t kFew = 16, kDealt = 128;
  if (n > kDealt) {
    std::copy(from, from + n, to);
    std::sort(to, to + n, [](const auto& a, const auto& b) { return a.distance2 < b.distance2; });
  } else {
    if (n <= kFew) {
      std::copy(from, from + n, to);
    } else {
      std::uint8_t slice[kDealt];
      std::int32_t first[kDealt + 1];
      std::fill(first, first + n + 1, 0);
      const double scale = double(n) / r2;
      for (std::int32_t k = 0; k < n; ++k) {
        const double at = from[k].distance2 * scale;
        slice[k] = std::uint8_t(at > 0.0 ? (at < double(n) ? std::int32_t(at) : n - 1) : 0);
        ++first[slice[k] + 1];
      }
      for (std::int32_t i = 1; i < n; ++i) first[i] += first[i - 1];
      for (std::int32_t k = 0; k < n; ++k) to[first[slice[k]]++] = from[k];
    }
    for (std::int32_t k = 1; k < n; ++k) {
      const ParticleKdTree::Result moving = to[k];
      std::int32_t j = k;
      for (; j > 0 && moving.distance2 < to[j - 1].distance2; --j) to[j] = to[j - 1];
      to[j] = moving;
    }
  }
  for (std::int32_t k = 1; k < n; ++k)
    if (to[k - 1].distance2 == to[k].distance2) return false;
  return true;
}

}  // namespace

// Sorting the found points gives the heap's answer whenever no two keys are equal; with a tie, or
// once the limit is reached, the heap decides as it always did.
void ParticleKdTree::QueryNearest(const Vec3D<double>& p, double r2, std::int32_t t) {
  if (t < 0 || t >= std::int32_t(slots_.size())) return;
  Slot& s = *slots_[std::size_t(t)];
  if (!s.results) return;
  s.heap.count = 0;
  s.heap.Push(-1, r2);
  NearestFirstVisit visit{r2, s.found.get(), &s.heap, s.limit};
  Walk(p, visit);
  NeighbourHeap& heap = s.heap;
  Result* sorted = s.results.get();
  const std::int32_t n = visit.full ? heap.count : visit.count;
  const Result* from = s.found.get();
  if (visit.full) {
    // The heap's entries go to the found buffer, which the heap's own path below no longer reads.
    for (std::int32_t k = 0; k < n; ++k) s.found[k] = Result{heap.entries[k + 1].index, heap.entries[k + 1].key};
  }
  const bool tie = !SortByKey(from, n, r2, sorted);
  if (!tie) {
    std::int32_t found = 0;
    while (found < n && sorted[found].index != -1) ++found;
    if (!visit.full) sorted[n] = Result{-1, r2};
    s.resultCount = found;
    return;
  }
  if (!visit.full) PushAll(heap, r2, s.found.get(), n);
  std::int32_t found = 0;
  for (std::int32_t i = heap.count - 1; i >= 0; --i) {
    const NeighbourHeap::Entry top = heap.entries[1];
    s.results[i] = Result{top.index, top.key};
    if (top.index != -1) ++found;
    heap.entries[1] = heap.entries[heap.count];
    --heap.count;
    if (heap.count > 0) heap.SiftDown(1, heap.count);
  }
  s.resultCount = found;
}

std::int32_t ParticleKdTree::CountWithin(const Vec3D<double>& p, double r2, std::int32_t limit) const {
  if (limit < 1) return 0;
  CountVisit visit{r2, limit};
  Walk(p, visit);
  return std::min(visit.count, limit);
}

bool ParticleKdTree::NearestWithin(const Vec3D<double>& p, double r2, Result& nearest) const {
  NearestVisit visit{r2};
  Walk(p, visit);
  if (visit.index < 0) return false;
  nearest = Result{visit.index, visit.bound};
  return true;
}

void ParticleKdTree::CollectWithin(const Vec3D<double>& p, double r2, std::vector<Result>& out) const {
  CollectVisit visit{r2, &out};
  Walk(p, visit);
}

std::int32_t ParticleKdTree::GetResultCount(std::int32_t t) const {
  if (t < 0 || t >= std::int32_t(slots_.size())) return 0;
  return slots_[std::size_t(t)]->resultCount;
}

const ParticleKdTree::Result* ParticleKdTree::GetResults(std::int32_t t) const {
  if (t < 0 || t >= std::int32_t(slots_.size())) return nullptr;
  return slots_[std::size_t(t)]->results.get();
}

std::int32_t ParticleKdTree::GetMaxNeighbours(std::int32_t t) const {
  if (t < 0 || t >= std::int32_t(slots_.size())) return 0;
  return slots_[std::size_t(t)]->limit;
}

void ParticleKdTree::GetBounds(Vec3D<double>& lo, Vec3D<double>& hi) const {
  lo = Vec3D<double>(lo_[0], lo_[1], lo_[2]);
  hi = Vec3D<double>(hi_[0], hi_[1], hi_[2]);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
