/*
 * Implements a chained hash map from polygon keys to pairs of triangle indices, and the storage
 * side of a triangle mesh. The map keeps its entries in one array linked by index: an entry is
 * either in a bucket's chain or on the free list, and Grow extends both arrays while keeping
 * existing chains valid. The mesh keeps per-vertex properties in step with its vertices and
 * reserves room for three corner UVs per triangle. Copying takes over geometry, UVs and
 * properties, but not the polygon map or the random generators.
 */
#include "geometry/tri_mesh.h"

#include <algorithm>
#include <new>

#include "core/frame_failures.h"

namespace QUARN_GLOBAL {

// ---- polygon map ----

void PolygonTriangleMap::ChainFree(std::uint32_t from, std::uint32_t tail) {
  // Links entries `from` to the end in rising order and hangs `tail` behind the last. Grow passes
  // the old free head as `tail`, so entries still free are not lost; with `from` at the capacity
  // the list is just `tail`.
  const std::uint32_t n = GetCapacity();
  for (std::uint32_t e = from; e < n; ++e) entries_[e].next = e + 1 < n ? e + 1 : tail;
  freeHead_ = from < n ? from : tail;
}

// Makes buckets and entries twice the power of two that holds `n`, with a floor of 32: n = 16
// gives 32, n = 17 gives 64 and n = 100 gives 256.
void PolygonTriangleMap::Initialise(std::uint32_t n) {
  count_ = 0;
  std::uint32_t bits = 4;
  if (n > 16) {
    bits = 5;
    while (bits < 30 && (std::uint32_t(1) << bits) < n) ++bits;
  }
  bits_ = bits + 1;
  mask_ = (std::uint32_t(1) << bits_) - 1;
  buckets_.assign(std::size_t(mask_) + 1, kNone);
  entries_.assign(std::size_t(mask_) + 1, Entry{});
  ChainFree(0, kNone);
}

// Adds without looking for an equal key, so duplicates are kept and Find returns the newest. False
// means the map could not grow, and nothing was inserted.
bool PolygonTriangleMap::Insert(std::uint32_t first, std::uint32_t second, std::uint32_t key) {
  if (freeHead_ == kNone) {
    if (bits_ >= 31 || !Grow(std::uint32_t(1) << (bits_ + 1))) return false;
  }
  const std::uint32_t e = freeHead_;
  freeHead_ = entries_[e].next;
  // Taken only after a possible Grow, which can move buckets_ and change mask_; an earlier
  // reference would dangle.
  std::uint32_t& head = buckets_[Hash(key, mask_)];
  entries_[e] = Entry{key, first, second, head};
  head = e;
  ++count_;
  return true;
}

// Rounds `n` up to a power of two and never shrinks. On failure the map stays usable with its old
// contents.
bool PolygonTriangleMap::Grow(std::uint32_t n) {
  const std::uint32_t oldCount = GetCapacity();
  if (n <= oldCount) return true;
  std::uint32_t bits = bits_;
  while (bits < 31 && (std::uint32_t(1) << bits) < n) ++bits;
  const std::uint32_t size = std::uint32_t(1) << bits;
  const std::uint32_t oldBuckets = GetBucketCount();
  try {
    entries_.resize(size);
    buckets_.resize(size, kNone);
  } catch (const std::bad_alloc&) {
    QUARN_TOLUM::NoteMemoryRanOut("a mesh's polygon map",
                                  std::int64_t(size) * std::int64_t(sizeof(entries_[0]) + sizeof(buckets_[0])));
    // The second resize may be the one that failed, so both arrays go back to their old sizes.
    // bits_, mask_ and the free list have not been touched yet.
    entries_.resize(oldCount);
    buckets_.resize(oldBuckets);
    return false;
  }
  bits_ = bits;
  mask_ = size - 1;
  ChainFree(oldCount, freeHead_);
  // A key's new bucket keeps the old bucket's low bits, so entries only move to buckets beyond the
  // old ones. They keep their order, so the later of two equal keys is still found first.
  for (std::uint32_t b = 0; b < oldBuckets; ++b) {
    std::uint32_t prev = kNone;
    std::uint32_t e = buckets_[b];
    while (e != kNone) {
      // Saved first, because moving the entry overwrites its link.
      const std::uint32_t next = entries_[e].next;
      const std::uint32_t nb = Hash(entries_[e].key, mask_);
      if (nb == b) {
        prev = e;
      } else {
        if (prev == kNone)
          buckets_[b] = next;
        else
          entries_[prev].next = next;
        entries_[e].next = kNone;
        // Appending at the tail is what keeps the order. Going from 32 to 64 buckets, an entry of
        // bucket 5 either stays or moves to bucket 37.
        std::uint32_t* link = &buckets_[nb];
        while (*link != kNone) link = &entries_[*link].next;
        *link = e;
      }
      e = next;
    }
  }
  return true;
}

void PolygonTriangleMap::Clear() {
  count_ = 0;
  std::fill(buckets_.begin(), buckets_.end(), kNone);
  ChainFree(0, kNone);
}

PolygonTriangles PolygonTriangleMap::Find(std::uint32_t key) const {
  // Without buckets there is no slot for the hash to index, so an empty table answers here.
  if (buckets_.empty()) return {};
  for (std::uint32_t e = buckets_[Hash(key, mask_)]; e != kNone; e = entries_[e].next)
    if (entries_[e].key == key) return {entries_[e].first, entries_[e].second};
  return {};
}

// ---- triangle mesh ----

template <class TriT, class TriVec, class VertT, class VertVec>
TriMeshSTL<TriT, TriVec, VertT, VertVec>::TriMeshSTL() {
  generators_.emplace_back(10001u);
}

template <class TriT, class TriVec, class VertT, class VertVec>
TriMeshSTL<TriT, TriVec, VertT, VertVec>::TriMeshSTL(const TriMeshSTL& other)
    : Base(other), triangles_(other.triangles_), vertices_(other.vertices_), properties_(other.properties_) {
  // Reserved before the assignment, so there is room for three UVs per triangle even when the
  // source has none.
  cornerUVs_.reserve(triangles_.size() * 3);
  cornerUVs_ = other.cornerUVs_;
  generators_.emplace_back(10001u);
}

template <class TriT, class TriVec, class VertT, class VertVec>
TriMeshSTL<TriT, TriVec, VertT, VertVec>& TriMeshSTL<TriT, TriVec, VertT, VertVec>::operator=(const TriMeshSTL& other) {
  if (this == &other) return *this;
  // Element-wise, so that the vectors keep their room: a mesh assigned each frame fills memory
  // it has written before rather than fresh pages.
  Base::operator=(other);
  triangles_ = other.triangles_;
  vertices_ = other.vertices_;
  cornerUVs_ = other.cornerUVs_;
  // Copy-constructed records, as the copy constructor makes them: they start at rest.
  properties_.clear();
  properties_.insert(properties_.end(), other.properties_.begin(), other.properties_.end());
  // The source's map is not taken over, so polygon lookups need it filled again after an
  // assignment.
  polygonMap_ = PolygonTriangleMap(256);
  // Back to one generator in its starting state, however many SeedThreadRandomGenerators had made.
  generators_.assign(1, std::mt19937(10001u));
  return *this;
}

template <class TriT, class TriVec, class VertT, class VertVec>
void TriMeshSTL<TriT, TriVec, VertT, VertVec>::CopyFrom(const Base& source) {
  if (&source == this) return;
  // Sizes the properties too, which a source of another type cannot supply.
  Resize(source.GetTriangleCount(), source.GetVertexCount());
  vertices_ = source.GetVertices();
  triangles_ = source.GetTriangles();
  if (const auto* mesh = dynamic_cast<const TriMeshSTL*>(&source)) {
    cornerUVs_ = mesh->cornerUVs_;
    properties_ = mesh->properties_;
  } else {
    // The old UVs belonged to the triangles just replaced.
    cornerUVs_.clear();
  }
  this->placement_ = source.GetPlacement();
}

// Negative counts act as zero. Returns true if either count changed; corner UVs only get room
// reserved, their number stays as it was.
template <class TriT, class TriVec, class VertT, class VertVec>
bool TriMeshSTL<TriT, TriVec, VertT, VertVec>::Resize(std::int32_t t, std::int32_t v) {
  const std::size_t nt = std::size_t(std::max(t, 0));
  const std::size_t nv = std::size_t(std::max(v, 0));
  bool changed = false;
  if (vertices_.size() != nv) {
    changed = true;
    vertices_.resize(nv);
    properties_.resize(nv);
  }
  if (triangles_.size() == nt) return changed;
  triangles_.resize(nt);
  if (cornerUVs_.capacity() < 3 * nt) cornerUVs_.reserve(3 * nt);
  return true;
}

template <class TriT, class TriVec, class VertT, class VertVec>
void TriMeshSTL<TriT, TriVec, VertT, VertVec>::Clear() {
  triangles_.clear();
  vertices_.clear();
  cornerUVs_.clear();
  properties_.clear();
  polygonMap_.Clear();
}

template <class TriT, class TriVec, class VertT, class VertVec>
void TriMeshSTL<TriT, TriVec, VertT, VertVec>::SeedThreadRandomGenerators(std::int32_t count, std::int32_t fallback) {
  // A count below 1 uses the fallback: (0, 4) makes four generators. Each gets its own fixed seed,
  // so every thread's sequence differs but repeats from run to run.
  const std::int32_t n = count < 1 ? std::max(fallback, 0) : count;
  generators_.resize(std::size_t(n));
  for (std::int32_t i = 0; i < n; ++i) generators_[std::size_t(i)].seed(12243510u + std::uint32_t(i));
}

template <class TriT, class TriVec, class VertT, class VertVec>
VertT TriMeshSTL<TriT, TriVec, VertT, VertVec>::GetFaceNormal(std::int32_t i) const {
  const TriT& t = triangles_[std::size_t(i)];
  return TriangleNormal(vertices_[std::size_t(t[0])], vertices_[std::size_t(t[1])], vertices_[std::size_t(t[2])]);
}

Vec3D<double> TriangleNormal(const Vec3D<double>& a, const Vec3D<double>& b, const Vec3D<double>& c) {
  const Vec3D<double> n = Cross(b - a, c - a);
  const double length = Length(n);
  // A triangle with no area gives the zero vector instead of dividing by zero.
  if (length == 0.0) return Vec3D<double>(0.0, 0.0, 0.0);
  return Vec3D<double>(n.x / length, n.y / length, n.z / length);
}

// The member templates are defined in this source file, so other element types need their own
// instantiation here to link.
template class TriMeshSTL<VecInt3D, std::vector<VecInt3D>, Vec3D<double>, std::vector<Vec3D<double>>>;

}  // namespace QUARN_GLOBAL
