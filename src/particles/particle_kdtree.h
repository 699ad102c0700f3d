// Neighbour search over a fixed snapshot of points: a bucket kd-tree with sliding-midpoint splits.
//
// Queries answer the points strictly inside a radius, nearest first, at most the tree's neighbour
// limit of them. Each querying thread passes its own slot index (below the thread count of the
// build); a slot's results stay valid until its next query.
//
//   ParticleKdTree tree;
//   tree.BuildFromPoints(points, nullptr, n, 0, 16, threads, 72);
//   std::vector<KdNeighbour> near;
//   tree.CollectNeighbours(p, radius, near, threadIndex);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/vec3d.h"

// One point of the tree: position and its index among the points read. Leaves refer to runs of
// these records, so the build moves them as whole records.
struct KdPointRecord {
  double x, y, z;
  std::int32_t index;
  std::int32_t reserved;
};
static_assert(sizeof(KdPointRecord) == 32);

// Bounded max-heap on the squared distance; entries are numbered from 1.
class NeighbourHeap {
 public:
  struct Entry {
    std::int32_t index;
    double key;
  };
  static_assert(sizeof(Entry) == 16);

  void Push(std::int32_t index, double key);
  void SiftDown(std::int32_t i, std::int32_t n);
  double MaxKey() const { return entries[1].key; }

  std::int32_t capacity = 0;
  std::int32_t count = 0;
  Entry* entries = nullptr;  // capacity + 1 entries, owned by the tree
};

class Node {
 public:
  virtual ~Node() = default;
  // Set by leaves: the bounded walks below tell the two kinds apart without a virtual call.
  bool IsLeaf() const { return leaf_; }
  // Adds the node's points closer than the heap's largest key. `d` is the squared distance from p
  // to the node's cell as far as the splits above have narrowed it; `offsets` holds, per axis, the
  // part of `d` that axis contributes.
  virtual void Query(double d, NeighbourHeap& heap, const double* p, double* offsets) const = 0;

 protected:
  bool leaf_ = false;
};

// Inner nodes and leaves live in their tree's node pool, which frees them all at once; a node owns
// nothing itself.
class KdNode : public Node {
 public:
  struct Children {
    Node* low = nullptr;
    Node* high = nullptr;
  };

  void Query(double d, NeighbourHeap& heap, const double* p, double* offsets) const override;

  // First, so that it sits beside the base's leaf mark.
  std::uint8_t axis = 0;
  Children* children = nullptr;
  double split = 0.0;
};

// A bucket of points with the tight box around them: a walk passes over a bucket whose box is no
// nearer than its bound without reading the points.
class KdLeaf : public Node {
 public:
  KdLeaf(const KdPointRecord* run, std::int32_t n);
  void Query(double d, NeighbourHeap& heap, const double* p, double* offsets) const override;
  // Squared distance from p to the box, summed as the point distances are, so that it is never
  // above any of theirs.
  double BoxDistance2(const double* p) const;

  const KdPointRecord* points;
  std::int32_t count;
  double lo[3];
  double hi[3];
};

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The copy of a tree that its walks read. A node's two children sit side by side, so a descent
// reads one or two cache lines a level instead of a node and its child pair. A leaf's points are one
// block of coordinate arrays and indices, read in a few consecutive lines, whose distances the
// compiler computes two at a time. Each node keeps the box of its points rounded outwards to
// floats: a walk passes over a node when even that box is no nearer than its bound, which drops
// only points the walk would not have kept.
struct KdWalkNode {
  static constexpr std::int32_t kLeaf = 3;
  double split;
  std::int32_t axis;  // 0 to 2; for a leaf kLeaf plus its point count
  std::int32_t next;  // an inner node's low child (the high one follows it); a leaf's block
  float lo[3];
  float hi[3];
};
static_assert(sizeof(KdWalkNode) == 40);

struct KdWalkTree {
  std::vector<KdWalkNode> nodes;  // the root first
  // Per leaf of n points from its node's `next` on: n x, n y, n z, then the n indices as 32-bit
  // integers packed two a slot.
  std::vector<double> buckets;
};

class ParticleFactory;
class TolumParticle;

struct KdNeighbour {
  std::int32_t index;
  double distance2;
  double distance;
};

// Which items of the build range take part. For point arrays a bit per item of the range (an empty
// mask passes everything); for particle sources the particles of `particles` / `particleList` at
// the same offset that carry the surface marker (flag 0x10).
struct KdPointFilter {
  std::int32_t count = 0;  // items that pass
  std::vector<std::uint32_t> mask;
  const ParticleFactory* particles = nullptr;
  const std::vector<TolumParticle*>* particleList = nullptr;

  bool MaskPasses(std::int64_t offset) const {
    return mask.empty() || (mask[offset >> 5] >> (offset & 31)) & 1u;
  }
  void SetBit(std::int64_t offset) {
    if (mask.size() <= std::size_t(offset >> 5)) mask.resize((offset >> 5) + 1, 0u);
    mask[offset >> 5] |= 1u << (offset & 31);
  }
};

class ParticleKdTree {
 public:
  struct Result {
    std::int32_t index;
    double distance2;
  };
  static_assert(sizeof(Result) == 16);

  ParticleKdTree();
  // A copy owns its own node tree, point arrays and per-slot buffers.
  ParticleKdTree(const ParticleKdTree& other);
  ParticleKdTree& operator=(const ParticleKdTree& other);
  ~ParticleKdTree();

  // Up to 64 workers and one more slot for the thread that owns them.
  static constexpr std::int32_t kMaxQuerySlots = 65;

  // Each build reads [start, start + count) of its source and answers false, with an empty tree,
  // when no point passes or the arrays cannot be had. Leaf sizes below 1 count as 1, thread counts
  // are clamped to 1..kMaxQuerySlots.
  bool BuildFromPoints(const QUARN_GLOBAL::Vec3D<double>* positions, const KdPointFilter* filter,
                       std::int32_t count, std::int32_t start, std::int32_t leafSize,
                       std::int32_t threadCount, std::int32_t maxNeighbours);
  // Reads the factory's first cell list; a missing particle is a point at the origin. Property 40
  // indexes positions, any other id that vector property (position when absent).
  bool Build(const ParticleFactory* factory, const KdPointFilter* filter, std::int32_t count,
             std::int32_t start, std::int32_t leafSize, std::int32_t threadCount,
             std::int32_t maxNeighbours, std::int32_t propertyId);
  bool BuildFromParticleList(const std::vector<TolumParticle*>* list, const KdPointFilter* filter,
                             std::int32_t count, std::int32_t start, std::int32_t leafSize,
                             std::int32_t threadCount, std::int32_t maxNeighbours,
                             std::int32_t propertyId);

  // Sizes every slot for n results (limits below 1 count as 1).
  void SetMaxNeighbours(std::int32_t n);
  // Fills slot t with the points whose squared distance is below r2, nearest first.
  void QueryNearest(const QUARN_GLOBAL::Vec3D<double>& p, double r2, std::int32_t t);
  // QueryNearest with r * r, then appends the results to `out`.
  void CollectNeighbours(const QUARN_GLOBAL::Vec3D<double>& p, double r,
                         std::vector<KdNeighbour>& out, std::int32_t t);

  // Walks that keep their state on the caller's stack: any number of threads may run them at once,
  // and no slot's limit bounds them.
  // The points whose squared distance is below r2, counted up to `limit` (the walk stops there).
  std::int32_t CountWithin(const QUARN_GLOBAL::Vec3D<double>& p, double r2, std::int32_t limit) const;
  // The nearest point whose squared distance is below r2; false when there is none. Of points at
  // the same distance the first in tree order.
  bool NearestWithin(const QUARN_GLOBAL::Vec3D<double>& p, double r2, Result& nearest) const;
  // Appends every point whose squared distance is below r2, in tree order.
  void CollectWithin(const QUARN_GLOBAL::Vec3D<double>& p, double r2, std::vector<Result>& out) const;

  void ComputeAllBounds();
  static void ComputeBounds(const KdPointRecord* run, std::int32_t count, double* hi, double* lo);
  double BoxDistance2(const QUARN_GLOBAL::Vec3D<double>& p) const;
  // Splits records [b, e) under `node`, whose cell is the box lo..hi.
  void BuildNode(KdNode* node, std::int32_t b, std::int32_t e, const double* hi, const double* lo);

  // Splits a run on `axis` at `split`: afterwards [0, br1) lie below, [br1, br2) on and [br2, m)
  // above the value.
  static void PartitionPoints(KdPointRecord* run, std::int32_t m, std::int32_t axis, double split,
                              std::int32_t& br1, std::int32_t& br2);

  std::int32_t GetPointCount() const { return pointCount_; }
  std::int32_t GetThreadCount() const { return std::int32_t(slots_.size()); }
  std::int32_t GetLeafSize() const { return leafSize_; }
  std::int32_t GetStartOffset() const { return startOffset_; }
  const void* GetSource() const { return source_; }
  // Position of point k in index order (k below the point count).
  const QUARN_GLOBAL::Vec3D<double>& GetPosition(std::int32_t k) const { return positions_[k]; }
  const QUARN_GLOBAL::Vec3D<double>* GetPositions() const { return positions_.get(); }
  const KdPointRecord* GetPointRecords() const { return points_.get(); }
  const KdNode* GetRoot() const { return root_; }
  // Results of slot t's last query: GetResultCount(t) found entries, then the sentinel (index -1)
  // when fewer than the limit were found. Slots beyond the thread count have none.
  std::int32_t GetResultCount(std::int32_t t) const;
  const Result* GetResults(std::int32_t t) const;
  std::int32_t GetMaxNeighbours(std::int32_t t) const;
  void GetBounds(QUARN_GLOBAL::Vec3D<double>& lo, QUARN_GLOBAL::Vec3D<double>& hi) const;

 private:
  struct Slot;
  class NodePool;
  template <class ReadItem>
  bool BuildWith(const void* source, const KdPointFilter* filter, std::int32_t count,
                 std::int32_t start, std::int32_t leafSize, std::int32_t threadCount,
                 std::int32_t maxNeighbours, const ReadItem& read);
  void Clear();
  // What a build over n points holds in the run's memory account (its arrays and nodes), from n and
  // the leaf size alone.
  static std::int64_t BuildBytes(std::int32_t n, std::int32_t leafSize);
  void FreeSlots();
  // Buffers for n results; a slot that cannot have them stays without (limit 0).
  void SizeSlot(Slot& s, std::int32_t n);
  template <class Visit>
  void Walk(const QUARN_GLOBAL::Vec3D<double>& p, Visit& visit) const;
  // Fills walk_ from the node tree and the records.
  void MakeWalkCopy();
  // Copies the subtree of `node` to walk_.nodes[at] and after; lo and hi receive its points' box.
  void CopyNode(const Node* node, std::int32_t at, double* lo, double* hi);

  const void* source_ = nullptr;
  std::int32_t startOffset_ = 0;
  struct FreeBuffer {
    void operator()(void* p) const;
  };
  std::unique_ptr<KdPointRecord[], FreeBuffer> points_;
  std::unique_ptr<QUARN_GLOBAL::Vec3D<double>[], FreeBuffer> positions_;
  std::int32_t leafSize_ = 10;
  std::unique_ptr<NodePool> nodes_;
  KdNode* root_ = nullptr;
  std::int32_t pointCount_ = 0;
  // Heap, result list, result count and limit of each thread slot, each slot on its own cache
  // lines so that concurrent queries do not share them.
  std::vector<std::unique_ptr<Slot>> slots_;
  double lo_[3] = {0, 0, 0};
  double hi_[3] = {0, 0, 0};
  KdWalkTree walk_;
  std::int64_t held_ = 0;  // reserved in the memory account by the build (a copy holds none)
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
