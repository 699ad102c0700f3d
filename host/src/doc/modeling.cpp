#include "host/modeling.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "host/base_document.h"
#include "host/threads.h"
#include "host/variable_tags.h"
#include "node_access.h"

namespace {

// Cache trees are built by plug-ins; a depth this large means a cache that holds itself.
constexpr int kMaxCacheDepth = 256;

// Geometry of one object of the tree and the matrix from its frame into the object's frame.
struct Part {
  const PointObject* geometry;
  Matrix toObject;
};

// The objects whose caches the outermost current-state walk of this thread has built. A walk
// builds each cache once: instances inside a cache ask for their target's state from within the
// walk, and building a cache again would free geometry the walk has collected already.
thread_local std::unordered_set<ULLONG>* builtInWalk = nullptr;

void CollectParts(BaseObject* node, const Matrix& toObject, HierarchyHelp& hh, int depth, std::vector<Part>& parts) {
  if (depth > kMaxCacheDepth) return;
  if (!builtInWalk || builtInWalk->insert(node->GetUniqueId()).second) hostimpl::BuildCache(node, hh);
  if (BaseObject* deformed = node->GetDeformCache()) {
    // The deformed copy stands in for the object, in the object's own frame.
    if (auto* po = dynamic_cast<const PointObject*>(deformed)) parts.push_back({po, toObject});
  } else if (BaseObject* cache = node->GetCache()) {
    for (BaseObject* c = cache; c; c = c->GetNext()) CollectParts(c, toObject * c->GetMl(), hh, depth + 1, parts);
  } else if (auto* po = dynamic_cast<const PointObject*>(node)) {
    parts.push_back({po, toObject});
  } else if (SplineObject* contour = (node->GetInfo() & OBJECT_ISSPLINE) ? node->GetRealSpline() : nullptr) {
    // A spline generator stands for its contour.
    parts.push_back({contour, toObject});
  }
  // Inside a cache the children are part of the geometry; the object's own children are not.
  if (depth > 0)
    for (BaseObject* c = node->GetDown(); c; c = c->GetNext())
      CollectParts(c, toObject * c->GetMl(), hh, depth + 1, parts);
}

void FreeObject(PolygonObject* op) {
  BaseObject* b = op;
  BaseObject::Free(b);
}

PolygonObject* JoinPolygons(const std::vector<Part>& parts) {
  LONG pointCount = 0, polyCount = 0;
  bool uvw = false, normals = false;
  for (const Part& part : parts) {
    auto* p = static_cast<const PolygonObject*>(part.geometry);
    if (pointCount > MAXLONGl - p->GetPointCount() || polyCount > MAXLONGl - p->GetPolygonCount()) return nullptr;
    pointCount += p->GetPointCount();
    polyCount += p->GetPolygonCount();
    uvw = uvw || p->GetTag(Tuvw);
    normals = normals || p->GetTag(Tnormal);
  }
  PolygonObject* out = PolygonObject::Alloc(pointCount, polyCount);
  if (!out) return nullptr;
  UVWTag* outUvw = uvw ? UVWTag::Alloc(polyCount) : nullptr;
  NormalTag* outNormals = normals ? NormalTag::Alloc(polyCount) : nullptr;
  out->InsertTag(outUvw);
  out->InsertTag(outNormals);
  if ((uvw && !outUvw) || (normals && !outNormals)) {
    FreeObject(out);
    return nullptr;
  }

  Vector* points = out->GetPointW();
  CPolygon* polygons = out->GetPolygonW();
  LONG pointBase = 0, polyBase = 0;
  for (const Part& part : parts) {
    auto* p = static_cast<const PolygonObject*>(part.geometry);
    const Matrix& m = part.toObject;
    for (LONG i = 0; i < p->GetPointCount(); ++i) points[pointBase + i] = m * p->GetPointR()[i];
    const auto* uv = static_cast<const UVWTag*>(p->GetTag(Tuvw));
    const auto* nt = static_cast<const NormalTag*>(p->GetTag(Tnormal));
    for (LONG j = 0; j < p->GetPolygonCount(); ++j) {
      const CPolygon& c = p->GetPolygonR()[j];
      polygons[polyBase + j] = CPolygon(c.a + pointBase, c.b + pointBase, c.c + pointBase, c.d + pointBase);
      if (uv) outUvw->SetSlow(polyBase + j, uv->GetSlow(j));
      if (nt) {
        NormalStruct n = nt->Get(j);
        for (Vector* v : {&n.a, &n.b, &n.c, &n.d}) *v = m.TransformVector(*v).GetNormalized();
        outNormals->Set(polyBase + j, n);
      }
    }
    pointBase += p->GetPointCount();
    polyBase += p->GetPolygonCount();
  }
  return out;
}

BaseObject* CurrentState(BaseDocument* doc, BaseObject* op) {
  HierarchyHelp hh(doc, nullptr, 0);
  std::vector<Part> parts;
  std::unordered_set<ULLONG> built;
  const bool outermost = !builtInWalk;
  if (outermost) builtInWalk = &built;
  CollectParts(op, Matrix(), hh, 0, parts);
  if (outermost) builtInWalk = nullptr;

  std::vector<Part> polys;
  const Part* other = nullptr;
  for (const Part& p : parts) {
    if (dynamic_cast<const PolygonObject*>(p.geometry))
      polys.push_back(p);
    else if (!other)
      other = &p;
  }
  BaseObject* out = nullptr;
  if (!polys.empty()) {
    out = JoinPolygons(polys);
  } else if (other) {
    out = static_cast<BaseObject*>(other->geometry->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
    if (auto* po = dynamic_cast<PointObject*>(out))
      for (LONG i = 0; i < po->GetPointCount(); ++i) po->GetPointW()[i] = other->toObject * po->GetPointR()[i];
  } else {
    out = BaseObject::Alloc(Onull);
  }
  if (!out) return nullptr;
  out->SetName(op->GetName());
  out->SetMl(op->GetMg());
  return out;
}

// ---- MCOMMAND_OPTIMIZE

// Kept points by cell of a uniform lattice: an open-addressing table from cell to the newest kept
// point of the cell, older ones chained through `next`. With cells twice the tolerance wide, the
// box of a point's reach meets at most two cells per axis, and kept points of one cell lie more
// than the tolerance apart, so a cell never holds more than a few of them.
class WeldLattice {
 public:
  WeldLattice(const Vector* points, LONG count, Real tolerance)
      : points_(points), tolerance_(tolerance), tolerance2_(tolerance * tolerance), next_(size_t(count), -1) {
    cell_ = 2.0 * tolerance;
    // At most one slot per point is claimed: a third of the slots stays free, which keeps probes
    // short, and small slots keep meshes of millions of points within the cache.
    size_t capacity = 16;
    while (capacity * 2 < size_t(count) * 3) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    // Most of the cells a point's reach meets are empty: a bit per hashed cell, eight times as
    // many bits as slots, answers those from a table an eighth of the slots' size.
    occupied_.assign(capacity / 8, 0);
  }

  // The lowest kept point within the tolerance of point i, or -1.
  LONG FindPartner(LONG i) const {
    const Vector& p = points_[i];
    std::int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = CellOf(p[a] - tolerance_);
      hi[a] = CellOf(p[a] + tolerance_);
    }
    LONG best = -1;
    for (std::int32_t z = lo[2]; z <= hi[2]; ++z)
      for (std::int32_t y = lo[1]; y <= hi[1]; ++y)
        for (std::int32_t x = lo[0]; x <= hi[0]; ++x) {
          const Slot* s = Lookup(x, y, z);
          for (LONG k = s ? s->head : -1; k >= 0; k = next_[size_t(k)])
            if ((best < 0 || k < best) && (points_[k] - p).GetSquaredLength() <= tolerance2_) best = k;
        }
    return best;
  }

  void Keep(LONG i) {
    const Vector& p = points_[i];
    const std::int32_t x = CellOf(p.x), y = CellOf(p.y), z = CellOf(p.z);
    Slot& s = Claim(x, y, z);
    next_[size_t(i)] = s.head;
    s.head = i;
    const std::uint64_t bit = Bit(x, y, z);
    occupied_[bit >> 6] |= std::uint64_t(1) << (bit & 63);
  }

 private:
  struct Slot {
    std::int32_t x = 0, y = 0, z = 0;
    LONG head = -1;  // -1: free slot
  };

  // Far cells clamp: points out there still compare by distance, only in longer chains.
  std::int32_t CellOf(Real v) const {
    constexpr Real kFar = 1073741824.0;
    const Real c = std::floor(v / cell_);
    if (!(c > -kFar)) return std::int32_t(-kFar);
    if (c > kFar) return std::int32_t(kFar);
    return std::int32_t(c);
  }
  size_t Home(std::int64_t x, std::int64_t y, std::int64_t z) const {
    std::uint64_t h = std::uint64_t(x) * 0x9E3779B97F4A7C15ull;
    h ^= std::uint64_t(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= std::uint64_t(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return size_t(h ^ (h >> 29)) & mask_;
  }
  std::uint64_t Bit(std::int64_t x, std::int64_t y, std::int64_t z) const {
    std::uint64_t h = (std::uint64_t(x) * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t(y) * 0xC2B2AE3D27D4EB4Full) ^
                      (std::uint64_t(z) * 0x165667B19E3779F9ull);
    return (h ^ (h >> 31)) & (occupied_.size() * 64 - 1);
  }
  const Slot* Lookup(std::int32_t x, std::int32_t y, std::int32_t z) const {
    const std::uint64_t bit = Bit(x, y, z);
    if (!(occupied_[bit >> 6] >> (bit & 63) & 1)) return nullptr;
    for (size_t i = Home(x, y, z);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.head < 0) return nullptr;
      if (s.x == x && s.y == y && s.z == z) return &s;
    }
  }
  // The table holds half as many slots again as points, so a free slot is always found.
  Slot& Claim(std::int32_t x, std::int32_t y, std::int32_t z) {
    for (size_t i = Home(x, y, z);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.head < 0) {
        s.x = x, s.y = y, s.z = z;
        return s;
      }
      if (s.x == x && s.y == y && s.z == z) return s;
    }
  }

  const Vector* points_;
  Real tolerance_, tolerance2_, cell_;
  std::vector<LONG> next_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> occupied_;
  size_t mask_ = 0;
};

bool IsFinite(const Vector& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Runs body(chunk) for chunks 0 .. chunks-1 on up to the host's CPU count of pool workers, each
// taking the next chunk when it is done. A chunk writes only its own results, so the outcome is the
// same for any number of workers and any order of finishing.
class ChunkRunner : public C4DThread {
 public:
  ChunkRunner(std::atomic<LONG>& next, LONG chunks, void (*run)(void*, LONG), void* body)
      : next_(next), chunks_(chunks), run_(run), body_(body) {}
  ~ChunkRunner() override { End(); }
  void Main() override {
    for (LONG c = next_.fetch_add(1, std::memory_order_relaxed); c < chunks_;
         c = next_.fetch_add(1, std::memory_order_relaxed))
      run_(body_, c);
  }
  const CHAR* GetThreadName() override { return "Optimize"; }

 private:
  std::atomic<LONG>& next_;
  LONG chunks_;
  void (*run_)(void*, LONG);
  void* body_;
};

template <class Body>
void ForEachChunk(LONG chunks, Body&& body) {
  const LONG workers = std::clamp<LONG>(std::min(GeGetCPUCount(), chunks), 1, MPThreadPool::MAX_WORKERS);
  std::atomic<LONG> next{0};
  auto run = [](void* b, LONG c) { (*static_cast<std::remove_reference_t<Body>*>(b))(c); };
  if (workers > 1) {
    std::vector<std::unique_ptr<ChunkRunner>> runners;
    C4DThread* threads[MPThreadPool::MAX_WORKERS] = {};
    for (LONG w = 0; w < workers; ++w) {
      runners.push_back(std::make_unique<ChunkRunner>(next, chunks, run, &body));
      threads[w] = runners.back().get();
    }
    MPThreadPool pool;
    if (pool.Init(nullptr, workers, threads) == 1 && pool.Start()) {
      pool.Wait();
      return;
    }
  }
  // One worker, or no threads to be had: the same chunks here.
  for (LONG c = next.load(); c < chunks; ++c) body(c);
}

// Runs of items cut from the count alone: about 64 of them, none shorter than 1024 items.
struct ItemChunks {
  LONG count = 0, grain = 1;
  explicit ItemChunks(LONG n) : count(n), grain(std::max<LONG>(1024, LONG((std::int64_t(n) + 63) / 64))) {}
  LONG Chunks() const { return LONG((std::int64_t(count) + grain - 1) / grain); }
  LONG Begin(LONG c) const { return LONG(std::min<std::int64_t>(std::int64_t(c) * grain, count)); }
  LONG End(LONG c) const { return LONG(std::min<std::int64_t>(std::int64_t(c + 1) * grain, count)); }
};

// Storage for n trivially copyable items that the caller writes before reading: no zero fill.
struct FreeStorage {
  void operator()(void* p) const { ::operator delete(p); }
};
template <class T>
using Storage = std::unique_ptr<T[], FreeStorage>;
template <class T>
Storage<T> Uninitialised(size_t n) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  return Storage<T>(static_cast<T*>(::operator new(std::max<size_t>(n, 1) * sizeof(T))));
}

// target[i] = the point that point i merges into (itself when kept), within the tolerance. A kept
// point depends on every decision before it, so this runs in index order.
void WeldWithin(const Vector* points, LONG count, Real tolerance, LONG* target) {
  WeldLattice lattice(points, count, tolerance);
  for (LONG i = 0; i < count; ++i) {
    target[size_t(i)] = i;
    if (!IsFinite(points[i])) continue;
    const LONG partner = lattice.FindPartner(i);
    if (partner >= 0) target[size_t(i)] = partner;
    else lattice.Keep(i);
  }
}

std::uint64_t PositionHash(const Vector& p) {
  std::uint64_t h = 0;
  for (Real v : {p.x, p.y, p.z}) {
    std::uint64_t b = 0;
    v += 0.0;  // -0 hashes as +0
    std::memcpy(&b, &v, sizeof b);
    h = (h ^ b) * 0x100000001B3ull;
  }
  return h ^ (h >> 31);
}

// Zero tolerance: target[i] = the lowest point equal to point i (+0 and -0 alike, as == has them).
// Equal points hash alike, so the points are first sorted, in index order, into parts by the top
// bits of their hash; each part then finds its equals alone, in an open-addressed table of its own
// small enough to stay in the cache, on whichever worker takes it.
void WeldEqual(const Vector* points, LONG count, LONG* target) {
  const ItemChunks chunks(count);
  const LONG chunkCount = chunks.Chunks();
  int bits = 0;
  while (bits < 12 && (std::int64_t(2048) << bits) < std::int64_t(count)) ++bits;
  const LONG parts = LONG(1) << bits;
  auto partOf = [bits](std::uint64_t h) { return bits ? LONG(h >> (64 - bits)) : LONG(0); };
  // Per chunk and part, the count of finite points, then where the chunk's points of the part go.
  std::vector<LONG> at(size_t(chunkCount) * size_t(parts), 0);
  ForEachChunk(chunkCount, [&](LONG c) {
    LONG* n = &at[size_t(c) * size_t(parts)];
    for (LONG i = chunks.Begin(c); i < chunks.End(c); ++i) {
      target[size_t(i)] = i;
      if (IsFinite(points[i])) ++n[partOf(PositionHash(points[i]))];
    }
  });
  std::vector<LONG> partBegin(size_t(parts) + 1);
  LONG total = 0;
  for (LONG p = 0; p < parts; ++p) {
    partBegin[size_t(p)] = total;
    for (LONG c = 0; c < chunkCount; ++c) {
      LONG& slot = at[size_t(c) * size_t(parts) + size_t(p)];
      const LONG n = slot;
      slot = total;
      total += n;
    }
  }
  partBegin[size_t(parts)] = total;
  struct Entry {
    std::uint32_t tag;  // the low bits of the hash
    LONG index;
  };
  const Storage<Entry> entries = Uninitialised<Entry>(size_t(total));
  ForEachChunk(chunkCount, [&](LONG c) {
    LONG* next = &at[size_t(c) * size_t(parts)];
    for (LONG i = chunks.Begin(c); i < chunks.End(c); ++i)
      if (IsFinite(points[i])) {
        const std::uint64_t h = PositionHash(points[i]);
        entries[size_t(next[partOf(h)]++)] = Entry{std::uint32_t(h), i};
      }
  });
  ForEachChunk(parts, [&](LONG p) {
    const LONG first = partBegin[size_t(p)], end = partBegin[size_t(p) + 1];
    size_t slots = 16;
    while (slots < 2 * size_t(end - first)) slots *= 2;
    const size_t mask = slots - 1;
    std::vector<Entry> table(slots, Entry{0, -1});
    for (LONG e = first; e < end; ++e) {
      const Entry& entry = entries[size_t(e)];
      const Vector& v = points[entry.index];
      for (size_t s = entry.tag & mask;; s = (s + 1) & mask) {
        Entry& held = table[s];
        if (held.index < 0) {
          held = entry;
          break;
        }
        if (held.tag != entry.tag) continue;
        const Vector& q = points[held.index];
        if (q.x == v.x && q.y == v.y && q.z == v.z) {
          target[size_t(entry.index)] = held.index;
          break;
        }
      }
    }
  });
}

Bool Optimize(BaseObject* op, const BaseContainer* bc) {
  auto* poly = dynamic_cast<PolygonObject*>(op);
  if (!poly) return FALSE;
  const Real tolerance = bc ? bc->GetReal(MDATA_OPTIMIZE_TOLERANCE, 0.01) : 0.01;
  const bool weld = bc ? bc->GetBool(MDATA_OPTIMIZE_POINTS, TRUE) : true;
  const bool dropUnused = bc ? bc->GetBool(MDATA_OPTIMIZE_UNUSEDPOINTS, TRUE) : true;
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) return FALSE;
  const LONG count = poly->GetPointCount();
  const LONG polyCount = poly->GetPolygonCount();
  CPolygon* polygons = poly->GetPolygonW();
  const ItemChunks polyChunks(polyCount), pointChunks(count);
  std::vector<char> bad(size_t(polyChunks.Chunks()), 0);
  ForEachChunk(polyChunks.Chunks(), [&](LONG c) {
    for (LONG j = polyChunks.Begin(c); j < polyChunks.End(c); ++j)
      for (LONG k : {polygons[j].a, polygons[j].b, polygons[j].c, polygons[j].d})
        if (k < 0 || k >= count) bad[size_t(c)] = 1;
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return FALSE;  // nothing changed yet

  const Storage<LONG> target = Uninitialised<LONG>(size_t(count));
  if (weld && tolerance > 0.0) WeldWithin(poly->GetPointR(), count, tolerance, target.get());
  else if (weld) WeldEqual(poly->GetPointR(), count, target.get());
  else
    ForEachChunk(pointChunks.Chunks(), [&](LONG c) {
      for (LONG i = pointChunks.Begin(c); i < pointChunks.End(c); ++i) target[size_t(i)] = i;
    });

  if (!dropUnused) {
    ForEachChunk(polyChunks.Chunks(), [&](LONG c) {
      for (LONG j = polyChunks.Begin(c); j < polyChunks.End(c); ++j) {
        CPolygon& p = polygons[j];
        p = CPolygon(target[size_t(p.a)], target[size_t(p.b)], target[size_t(p.c)], target[size_t(p.d)]);
      }
    });
    return TRUE;
  }
  // Kept points keep their order; a merged point's slot is left to its target's new index. Corners
  // of polygons in different chunks may name one point: each marks it with the same value.
  std::vector<unsigned char> used(size_t(count), 0);
  ForEachChunk(polyChunks.Chunks(), [&](LONG c) {
    for (LONG j = polyChunks.Begin(c); j < polyChunks.End(c); ++j)
      for (LONG k : {polygons[j].a, polygons[j].b, polygons[j].c, polygons[j].d})
        std::atomic_ref<unsigned char>(used[size_t(target[size_t(k)])]).store(1, std::memory_order_relaxed);
  });
  std::vector<LONG> keptBefore(size_t(pointChunks.Chunks()) + 1, 0);
  ForEachChunk(pointChunks.Chunks(), [&](LONG c) {
    LONG n = 0;
    for (LONG i = pointChunks.Begin(c); i < pointChunks.End(c); ++i) n += used[size_t(i)];
    keptBefore[size_t(c) + 1] = n;
  });
  for (size_t c = 1; c < keptBefore.size(); ++c) keptBefore[c] += keptBefore[c - 1];
  const LONG kept = keptBefore.back();
  // New indices only of used points: every corner's target is one. The kept points go through a
  // copy, since a chunk's points may move onto those another chunk still reads.
  const Storage<LONG> newIndex = Uninitialised<LONG>(size_t(count));
  const Storage<Vector> keptPoints = Uninitialised<Vector>(size_t(kept));
  Vector* points = poly->GetPointW();
  ForEachChunk(pointChunks.Chunks(), [&](LONG c) {
    LONG n = keptBefore[size_t(c)];
    for (LONG i = pointChunks.Begin(c); i < pointChunks.End(c); ++i)
      if (used[size_t(i)]) {
        keptPoints[size_t(n)] = points[i];
        newIndex[size_t(i)] = n++;
      }
  });
  const ItemChunks keptChunks(kept);
  ForEachChunk(keptChunks.Chunks(), [&](LONG c) {
    std::copy(&keptPoints[size_t(keptChunks.Begin(c))], &keptPoints[0] + keptChunks.End(c),
              points + keptChunks.Begin(c));
  });
  ForEachChunk(polyChunks.Chunks(), [&](LONG c) {
    auto at = [&](LONG k) { return newIndex[size_t(target[size_t(k)])]; };
    for (LONG j = polyChunks.Begin(c); j < polyChunks.End(c); ++j) {
      CPolygon& p = polygons[j];
      p = CPolygon(at(p.a), at(p.b), at(p.c), at(p.d));
    }
  });
  return poly->ResizeObject(kept, polyCount);
}

}  // namespace

Bool SendModelingCommand(LONG command, ModelingCommandData& data) {
  if (command == MCOMMAND_OPTIMIZE) {
    if (!Optimize(data.op, data.bc)) return FALSE;
    data.op->Message(MSG_UPDATE);
    return TRUE;
  }
  if (command != MCOMMAND_CURRENTSTATETOOBJECT || !data.op) return FALSE;
  BaseObject* state = CurrentState(data.doc, data.op);
  if (!state) return FALSE;
  if (!data.result && !(data.result = AtomArray::Alloc())) {
    BaseObject::Free(state);
    return FALSE;
  }
  data.result->Append(state);
  return TRUE;
}
