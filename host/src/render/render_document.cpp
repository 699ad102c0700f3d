// The ray driver behind RenderDocument.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <deque>
#include <vector>

#include "host/base_draw.h"
#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/hierarchy_clone.h"
#include "host/console.h"
#include "host/memory.h"
#include "host/document_io.h"
#include "host/messages.h"
#include "host/modeling.h"
#include "host/render.h"
#include "host/threads.h"
#include "host/variable_tags.h"
#include "../doc/node_access.h"
#include "primitives.h"

namespace hostimpl {

namespace {

// Seed for shuffling the order in which workers enter the pool; 0 leaves them in order.
// RenderPixels reads it once per traced picture.
std::atomic<ULONG> g_workerShuffle{0};

// Hits nearer than this do not count, so that a ray starting on a surface does not find that
// surface again.
constexpr Real kHitEpsilon = 1e-7;
constexpr Real kFarDistance = 1e7;
// Bound on the steps of Trace and Shadow, so that a ray through many volume surfaces ends.
constexpr int kMaxLayers = 64;

struct Triangle {
  Vector a, e1, e2;  // a, b - a, c - a
  Vector normal;     // unit, (b - a) x (c - a)
  // Corner normals from the object's normal records, unit; all zero: shaded flat.
  Vector na, nb, nc;
  LONG object = 0;
};

// A node of the triangle hierarchy: a leaf holds `count` triangles from `first` of the ordered
// list, an inner node its two children at `first` and `first` + 1.
struct BoxNode {
  Vector lo, hi;
  // A count of 0 marks the inner node; leaves hold one to four triangles, so the two cannot be
  // confused.
  LONG first = 0, count = 0;
};

// The triangles one evaluated object contributed, a run in RenderScene::triangles. The source is
// the object in the document, not the evaluated copy they were read from.
struct RenderObject {
  BaseObject* source = nullptr;
  BaseMaterial* material = nullptr;
  LONG first = 0, count = 0;  // triangles
};

struct Hit {
  Real t = std::numeric_limits<Real>::infinity();
  LONG triangle = -1;
  Real u = 0.0, v = 0.0;  // where on the triangle: a + u e1 + v e2
};

// Möller-Trumbore; t in (tMin, tMax).
bool IntersectTriangle(const Triangle& tri, const Vector& o, const Vector& d, Real tMin, Real tMax, Real& t, Real& u,
                       Real& v) {
  // The determinant is the scale of all that follows: u, v and t are dot products divided by it.
  // Its sign tells which side is seen, and both sides count.
  const Vector p = d % tri.e2;
  const Real det = tri.e1 * p;
  // The ray runs almost within the triangle's plane, or the triangle has almost no area.
  if (std::abs(det) < 1e-14) return false;
  // Clear misses before the division: a barycentric numerator beyond the determinant's range by
  // a margin no rounding of the quotient can bridge. Everything else is decided as ever.
  const Real margin = 1e-9 * std::abs(det);
  const Vector s = o - tri.a;
  const Real un = s * p;
  // With a negative determinant the allowed range turns over. For det = -2 a numerator of -1 gives
  // u = 0.5 and stays, while 0.5 would give -0.25 and is dropped.
  if (det > 0.0 ? (un < -margin || un > det + margin) : (un > margin || un < det - margin)) return false;
  const Vector q = s % tri.e1;
  const Real vn = d * q;
  if (det > 0.0 ? vn < -margin : vn > margin) return false;
  const Real inv = 1.0 / det;
  u = un * inv;
  if (u < 0.0 || u > 1.0) return false;
  v = vn * inv;
  if (v < 0.0 || u + v > 1.0) return false;
  t = (tri.e2 * q) * inv;
  return t > tMin && t < tMax;
}

// A ray as the slab test takes it: the direction's reciprocals once per ray, not per box (the
// boxes' padding covers the last bit this changes), and the axes the ray runs parallel to.
struct SlabRay {
  Vector o;
  Real inv[3] = {0.0, 0.0, 0.0};
  bool parallel[3] = {false, false, false};
  SlabRay(const Vector& origin, const Vector& d) : o(origin) {
    for (int a = 0; a < 3; ++a) {
      // Below this size the reciprocal could overflow; such an axis is tested by position instead,
      // and inv stays 0 unused.
      parallel[a] = std::abs(d[a]) < 1e-300;
      if (!parallel[a]) inv[a] = 1.0 / d[a];
    }
  }
};

// Narrows the stretch of the ray from 0 to tMax by each axis in turn; the box is missed once
// nothing is left. A box from 1 to 3 along a ray from 0 gives 1 to 3, and with tMax 0.5 the end
// falls before the start. A stretch of length 0 still counts as a hit.
bool HitsBox(const Vector& lo, const Vector& hi, const SlabRay& r, Real tMax) {
  const Vector& o = r.o;
  Real t0 = 0.0, t1 = tMax;
  for (int a = 0; a < 3; ++a) {
    if (r.parallel[a]) {
      if (o[a] < lo[a] || o[a] > hi[a]) return false;
      continue;
    }
    Real ta = (lo[a] - o[a]) * r.inv[a], tb = (hi[a] - o[a]) * r.inv[a];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t1 < t0) return false;
  }
  return true;
}

// The nearest object upwards whose texture tag links to a material decides. A tag with an empty or
// foreign link does not stop the search. The type is checked here, which lets CollectGeometry cast
// the result without a check.
BaseList2D* LinkedMaterial(BaseObject* op, BaseDocument* doc) {
  for (BaseObject* o = op; o; o = o->GetUp()) {
    if (BaseTag* tag = o->GetTag(Ttexture)) {
      BaseList2D* m = tag->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc);
      if (m && dynamic_cast<BaseMaterial*>(m)) return m;
    }
  }
  return nullptr;
}

// The object's own setting comes before its parents'; an undefined one asks the next object up,
// and if none decides the object is visible.
Bool IsRenderVisible(BaseObject* op) {
  for (BaseObject* o = op; o; o = o->GetUp()) {
    const LONG mode = o->GetDataInstance()->GetLong(ID_BASEOBJECT_VISIBILITY_RENDER, MODE_UNDEF);
    if (mode == MODE_OFF) return FALSE;
    if (mode == MODE_ON) return TRUE;
  }
  return TRUE;
}

// Depth first over every object, children before siblings.
template <class F>
void ForEachObject(BaseDocument* doc, F f) {
  // The result of f says whether to go down into the children, not whether to go on, so the
  // siblings of a refused object are still visited. op is read again after f, so f must leave it
  // in the tree.
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    const bool descend = f(op);
    if (descend && op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
}

void Notify(BaseDocument* doc, Bool start, Bool external) {
  RenderNotificationData rn;
  rn.doc = doc;
  rn.start = start ? 1 : 0;
  rn.external = external ? 1 : 0;
  for (BaseSceneHook* h = doc->GetFirstSceneHook(); h; h = h->GetNext()) h->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
  ForEachObject(doc, [&](BaseObject* op) {
    op->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) t->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
    return true;
  });
  for (BaseMaterial* m = doc->GetFirstMaterial(); m; m = m->GetNext()) m->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
}

MaterialData* DataOf(BaseMaterial* m) { return m ? dynamic_cast<MaterialData*>(m->GetNodeData()) : nullptr; }

// The shaders below a material or shader, depth first, owners before their own shaders.
void CollectShaders(GeListNode* owner, std::vector<BaseShader*>& out) {
  for (GeListNode* n = owner->GetDown(); n; n = n->GetNext()) {
    auto* sh = dynamic_cast<BaseShader*>(n);
    if (!sh) continue;
    out.push_back(sh);
    CollectShaders(sh, out);
  }
}

// A null shader is ignored. A predecessor that is not a direct child of the owner is disregarded,
// and the shader goes in under the owner as if none were given.
void InsertShaderBelow(GeListNode* owner, BaseShader* sh, BaseShader* pred) {
  if (!sh) return;
  if (pred && pred->GetUp() == owner)
    sh->InsertAfter(pred);
  else
    sh->InsertUnder(owner);
}

}  // namespace

// What the rays of one render read. RenderPixels fills it in order: geometry, then the hierarchy
// over it, then lights and materials. Workers share it without a lock, so it must not change while
// they run.
struct RenderScene {
  BaseDocument* doc = nullptr;
  std::vector<Triangle> triangles;
  std::vector<RenderObject> objects;
  // What the shaders may ask of the render objects: world points, polygons and corner normals.
  struct RayObjectData {
    std::vector<Vector> points;
    std::vector<CPolygon> polygons;
    std::vector<Vector> normals;
  };
  // A deque leaves its elements in place as it grows, so the raw pointers that rayObjects holds
  // into these vectors stay good.
  std::deque<RayObjectData> rayData;
  std::vector<RayObject> rayObjects;
  std::vector<BoxNode> nodes;  // the hierarchy over `triangles`, root first
  std::vector<LONG> order;     // triangle numbers, leaf by leaf
  std::vector<RayLight> lights;
  // Per material of the document: its data, whether it is volumetric, whether InitRender finished.
  struct MaterialEntry {
    BaseMaterial* node = nullptr;
    MaterialData* data = nullptr;
    Bool volumetric = FALSE;
    // Set once the material's InitRender is through. A material that asks for shadows during
    // preparation may meet volumes not yet ready, and Shadow passes those over.
    std::atomic<Bool> ready{FALSE};
  };
  // A fixed array, because an entry with an atomic member can be neither copied nor moved, as a
  // growing vector would need.
  std::unique_ptr<MaterialEntry[]> materials;
  LONG materialCount = 0;

  const MaterialEntry* EntryOf(const BaseMaterial* m) const {
    for (LONG i = 0; i < materialCount; ++i)
      if (materials[size_t(i)].node == m) return &materials[size_t(i)];
    return nullptr;
  }

  // The nearest hit in (kHitEpsilon, tMax); of hits at the same distance the lowest triangle
  // number wins, so the answer does not depend on the order the hierarchy visits them in.
  Hit Nearest(const Vector& o, const Vector& d, Real tMax, LONG skip) const {
    Hit best;
    best.t = tMax;
    if (nodes.empty()) return Hit();
    const SlabRay slab(o, d);
    // Each level leaves one waiting sibling on the stack, and each split halves the count, so even
    // two thousand million triangles need some thirty levels.
    LONG stack[128];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
      const BoxNode& n = nodes[size_t(stack[--depth])];
      // A box that begins exactly at best.t is still opened, since it may hold a triangle with the
      // same distance and a lower number.
      if (!HitsBox(n.lo, n.hi, slab, best.t)) continue;
      if (n.count == 0) {
        // Both children are pushed; the one nearer along the ray is taken first.
        const LONG near = d[SplitAxis(n)] >= 0.0 ? n.first : n.first + 1;
        // The far child goes in first so that the near one comes off the stack next, and a hit
        // there can rule out the far box. A wrong guess costs time, not correctness.
        stack[depth++] = near == n.first ? n.first + 1 : n.first;
        stack[depth++] = near;
        continue;
      }
      for (LONG k = n.first; k < n.first + n.count; ++k) {
        const LONG i = order[size_t(k)];
        if (i == skip) continue;
        Real t = 0.0, u = 0.0, v = 0.0;
        // Takes tMax and not best.t: the upper end is excluded, so a triangle at the same distance
        // as the best would never reach the comparison of numbers below.
        if (!IntersectTriangle(triangles[size_t(i)], o, d, kHitEpsilon, tMax, t, u, v)) continue;
        if (t < best.t || (t == best.t && best.triangle >= 0 && i < best.triangle)) {
          best.t = t;
          best.triangle = i;
          best.u = u;
          best.v = v;
        }
      }
    }
    if (best.triangle < 0) best.t = std::numeric_limits<Real>::infinity();
    return best;
  }

  // The axis along which the children of an inner node lie apart the most.
  int SplitAxis(const BoxNode& n) const {
    const BoxNode& a = nodes[size_t(n.first)];
    const BoxNode& b = nodes[size_t(n.first) + 1];
    int axis = 0;
    Real widest = -1.0;
    for (int k = 0; k < 3; ++k) {
      const Real gap = std::abs((a.lo[k] + a.hi[k]) - (b.lo[k] + b.hi[k]));
      if (gap > widest) {
        widest = gap;
        axis = k;
      }
    }
    return axis;
  }

  // Median splits of the triangles' centres along the longest side, four or fewer to a leaf.
  void BuildHierarchy() {
    nodes.clear();
    order.resize(triangles.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = LONG(i);
    if (order.empty()) return;
    std::vector<Vector> centre(triangles.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
      const Triangle& t = triangles[i];
      centre[i] = t.a + (t.e1 + t.e2) * (1.0 / 3.0);
    }
    struct Pending {
      LONG node, first, count;
    };
    std::vector<Pending> work;
    nodes.emplace_back();
    work.push_back({0, 0, LONG(order.size())});
    while (!work.empty()) {
      const Pending p = work.back();
      work.pop_back();
      Vector lo(std::numeric_limits<Real>::infinity()), hi(-std::numeric_limits<Real>::infinity());
      // Two boxes: lo and hi enclose the corners and become the node's box, clo and chi enclose
      // just the centres and choose the axis to split.
      Vector clo = lo, chi = hi;
      for (LONG k = p.first; k < p.first + p.count; ++k) {
        const Triangle& t = triangles[size_t(order[size_t(k)])];
        for (const Vector& q : {t.a, t.a + t.e1, t.a + t.e2})
          for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], q[a]);
            hi[a] = std::max(hi[a], q[a]);
          }
        const Vector& c = centre[size_t(order[size_t(k)])];
        for (int a = 0; a < 3; ++a) {
          clo[a] = std::min(clo[a], c[a]);
          chi[a] = std::max(chi[a], c[a]);
        }
      }
      // A little room, so rounding in the slab test never loses a hit on a box's face.
      const Vector pad = (hi - lo) * 1e-9 + Vector(1e-9);
      BoxNode& n = nodes[size_t(p.node)];
      n.lo = lo - pad;
      n.hi = hi + pad;
      if (p.count <= 4) {
        n.first = p.first;
        n.count = p.count;
        continue;
      }
      int axis = 0;
      for (int a = 1; a < 3; ++a)
        if (chi[a] - clo[a] > chi[axis] - clo[axis]) axis = a;
      // Splitting by count makes progress even where all centres coincide: 9 triangles become 4
      // and 5.
      const LONG half = p.count / 2;
      auto begin = order.begin() + p.first;
      std::nth_element(begin, begin + half, begin + p.count, [&](LONG x, LONG y) {
        const Real cx = centre[size_t(x)][axis], cy = centre[size_t(y)][axis];
        // Equal centres are ordered by number, so which triangles land in which half is settled by
        // the input alone.
        return cx < cy || (cx == cy && x < y);
      });
      // Both children are added together, because the parent stores one index and takes the other
      // as the next.
      const LONG children = LONG(nodes.size());
      nodes[size_t(p.node)].first = children;
      nodes[size_t(p.node)].count = 0;
      // Growing the list may move its nodes, so the reference n must not be used from here on.
      nodes.emplace_back();
      nodes.emplace_back();
      work.push_back({children, p.first, half});
      work.push_back({children + 1, p.first + half, p.count - half});
    }
  }

  const RenderObject& ObjectOf(const Hit& h) const { return objects[size_t(triangles[size_t(h.triangle)].object)]; }

  // A volumetric material at the hit that may be called now; none for opaque surfaces.
  const MaterialEntry* Volumetric(const Hit& h, bool* opaque) const {
    const MaterialEntry* e = EntryOf(ObjectOf(h).material);
    const bool vol = e && e->volumetric;
    // An object without a material counts as opaque too.
    if (opaque) *opaque = !vol;
    return vol ? e : nullptr;
  }

  void Fill(VolumeData& vd, const Ray& ray, const Hit& h, LONG raybits) const {
    const Triangle& tri = triangles[size_t(h.triangle)];
    // Keeps the address, so the ray has to outlive vd.
    vd.ray = &ray;
    vd.p = ray.p + ray.v * h.t;
    vd.dist = h.t;
    // Turned to face the ray, so shading treats both sides of a surface alike.
    vd.n = tri.normal * ray.v > 0.0 ? -tri.normal : tri.normal;
    // Testing one corner is enough, since CollectGeometry sets all three normals or none.
    if (tri.na.GetSquaredLength() > 0.0) {
      // Smooth: the corner normals blended where the ray hit, on the side the ray sees.
      const Vector s = (tri.na * (1.0 - h.u - h.v) + tri.nb * h.u + tri.nc * h.v).GetNormalized();
      if (s.GetSquaredLength() > 0.0) vd.n = s * vd.n >= 0.0 ? s : -s;
    }
    vd.op = ObjectOf(h).source;
    vd.optype = 1;
    vd.raybits = raybits;
  }

  // A segment inside a volume, its results cleared.
  static void SetSegment(VolumeData& vd, const Vector& start, const Vector& end) {
    // A zero normal stands for a point in space: IlluminateSurfacePoint then accepts light from
    // any direction. Transparency starts at 1, so a material that writes nothing lets all light
    // pass.
    vd.p = start;
    vd.back_p = end;
    vd.n = Vector();
    vd.col = Vector();
    vd.trans = Vector(1.0);
  }

  // Colour along a ray: opaque hits shaded, volumetric materials composited front to back.
  Vector Trace(const Ray& ray, LONG raybits, LONG cpu, LONG cpuCount) const {
    // through is the share of light that still gets past the layers in front. After a layer that
    // passes 0.5, a surface of 0.8 adds 0.4.
    Vector colour, through(1.0);
    Vector origin = ray.p;
    LONG skip = -1;
    for (int layer = 0; layer < kMaxLayers; ++layer) {
      const Hit h = Nearest(origin, ray.v, kFarDistance, skip);
      if (h.triangle < 0) break;
      Ray segmentRay{origin, ray.v};
      VolumeData vd = MakeVolumeData(cpu, cpuCount);
      Fill(vd, segmentRay, h, raybits);
      bool opaque = false;
      const MaterialEntry* vol = Volumetric(h, &opaque);
      if (!vol) {
        const RenderObject& ro = ObjectOf(h);
        const MaterialEntry* e = EntryOf(ro.material);
        if (e && e->data) {
          vd.col = Vector();
          e->data->CalcSurface(e->node, &vd);
          colour += MulComponents(through, vd.col);
        } else {
          colour += MulComponents(through, ShadeLambert(vd, Vector(0.8)));  // no material: the default
        }
        break;
      }
      // The stored normal, not the one turned to the ray, tells whether this is the way out of the
      // volume. That needs polygons that face outwards.
      const bool leaving = triangles[size_t(h.triangle)].normal * ray.v > 0.0;
      Vector start = vd.p, end;
      LONG nextSkip = h.triangle;
      Vector nextOrigin = vd.p;
      bool closed = false;  // an opaque surface ends the segment
      if (leaving) {
        // Inside the volume already: the segment runs from here to where the ray leaves it.
        start = origin;
        end = vd.p;
      } else {
        // Entering: the surface itself is shaded first, then the stretch behind it up to whatever
        // comes next, or to the far limit.
        vd.col = Vector();
        vd.trans = Vector(1.0);
        vol->data->CalcSurface(vol->node, &vd);
        colour += MulComponents(through, vd.col);
        through = MulComponents(through, vd.trans);
        const Hit next = Nearest(vd.p, ray.v, kFarDistance, h.triangle);
        end = next.triangle >= 0 ? vd.p + ray.v * next.t : vd.p + ray.v * kFarDistance;
        // The same object again means the ray leaves it, so the next step starts at the exit and
        // skips that triangle. For any other object the next step starts from the entry point and
        // finds that object as its own hit.
        if (next.triangle >= 0 && ObjectOf(next).source == ObjectOf(h).source) {
          nextSkip = next.triangle;
          nextOrigin = end;
        } else if (next.triangle >= 0) {
          closed = Volumetric(next, nullptr) == nullptr;
        }
      }
      SetSegment(vd, start, end);
      if (closed) vd.optype = VOLUMEHIT_CLOSED;
      vol->data->CalcVolumetric(vol->node, &vd);
      colour += MulComponents(through, vd.col);
      through = MulComponents(through, vd.trans);
      origin = nextOrigin;
      skip = nextSkip;
    }
    return colour;
  }

  Vector Shadow(const RayLight* light, const Vector& p, LONG raybits, LONG cpu, LONG cpuCount) const {
    Vector toLight = light->pos - p;
    const Real distance = toLight.GetLength();
    if (!(distance > 0.0)) return Vector(1.0);
    const Vector d = toLight / distance;
    Vector through(1.0);
    Vector origin = p;
    Real left = distance;
    LONG skip = -1;
    for (int layer = 0; layer < kMaxLayers; ++layer) {
      // Limited to the distance that is left, so what lies behind the light casts no shadow.
      const Hit h = Nearest(origin, d, left, skip);
      if (h.triangle < 0) break;
      bool opaque = false;
      const MaterialEntry* vol = Volumetric(h, &opaque);
      if (opaque) return Vector();
      const Vector at = origin + d * h.t;
      const bool leaving = triangles[size_t(h.triangle)].normal * d > 0.0;
      Vector start = at, end;
      Real advance = h.t;
      LONG nextSkip = h.triangle;
      if (leaving) {
        start = origin;
        end = at;
      } else {
        const Hit next = Nearest(at, d, left - h.t, h.triangle);
        const bool exits = next.triangle >= 0 && ObjectOf(next).source == ObjectOf(h).source;
        // With the light inside the volume the segment ends at the light.
        end = exits ? at + d * next.t : origin + d * left;
        // Entry and exit are handled in one step. An entry at 4 with the exit 3 further on moves
        // the origin by 7, and of 10 units to the light 3 are left.
        if (exits) {
          advance = h.t + next.t;
          nextSkip = next.triangle;
        }
      }
      // The acquire pairs with the release in RenderPixels, so a material seen as ready has all
      // its prepared data visible to this thread.
      if (vol->ready.load(std::memory_order_acquire)) {
        Ray r{origin, d};
        VolumeData vd = MakeVolumeData(cpu, cpuCount);
        Fill(vd, r, h, raybits);
        SetSegment(vd, start, end);
        vd.light = light;
        vol->data->CalcTransparency(vol->node, &vd);
        through = MulComponents(through, vd.trans);
      }
      origin = origin + d * advance;
      left -= advance;
      skip = nextSkip;
      if (left <= kHitEpsilon) break;
    }
    return through;
  }

  // The result points into the scene and so must not outlive it. cpu and cpuCount let a material
  // pick its own scratch per worker.
  VolumeData MakeVolumeData(LONG cpu, LONG cpuCount) const {
    VolumeData vd;
    vd.scene_ = this;
    vd.objects_ = &rayObjects;
    vd.cpu_ = cpu;
    vd.cpuCount_ = cpuCount;
    vd.trans = Vector(1.0);
    return vd;
  }
};

namespace {

struct Camera {
  Matrix mg;
  // In units of the picture's width: at 1, with unit axes, the picture spans about 53 degrees
  // across.
  Real focal = 1.0;
};

// Where the render view's camera stands in the document, depth first; -1 for none of its objects.
LONG SceneCameraIndex(BaseDocument* doc) {
  // A position is returned because a render may work on a copy of the document, whose objects are
  // different nodes in the same order.
  BaseDraw* view = doc->GetRenderBaseDraw();
  const BaseObject* camera = view ? view->GetSceneCamera(doc) : nullptr;
  LONG index = -1, at = 0;
  if (camera)
    ForEachObject(doc, [&](BaseObject* op) {
      if (op == camera) index = at;
      ++at;
      return index < 0;
    });
  return index;
}

// The camera object at `index` (the render view's camera), else the first camera object.
Camera FindCamera(BaseDocument* doc, LONG index) {
  Camera cam;
  bool found = false;
  LONG at = 0;
  const BaseObject* chosen = nullptr;
  if (index >= 0)
    ForEachObject(doc, [&](BaseObject* op) {
      if (at++ == index && op->GetType() == Ocamera) chosen = op;
      return !chosen && at <= index;
    });
  ForEachObject(doc, [&](BaseObject* op) {
    if (!found && op->GetType() == Ocamera && (!chosen || op == chosen)) {
      cam.mg = op->GetMg();
      cam.focal = op->GetDataInstance()->GetReal(CAMERA_FOCUS, 1.0);
      found = true;
    }
    return !found;
  });
  if (!(cam.focal > 0.0) || !std::isfinite(cam.focal)) cam.focal = 1.0;
  return cam;
}

bool CollectGeometry(RenderScene& scene) {
  bool ok = true;
  ForEachObject(scene.doc, [&](BaseObject* op) {
    // After a failure the walk still runs to its end, but does no more work.
    if (!ok || !IsRenderVisible(op)) return false;
    const bool polygons = dynamic_cast<PolygonObject*>(op) != nullptr;
    // Polygon objects and objects with a cache yield geometry. Others add nothing themselves,
    // though the walk may go on to their children.
    if (polygons || op->GetCache()) {
      ModelingCommandData mcd;
      mcd.doc = scene.doc;
      mcd.op = op;
      if (SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) {
        for (LONG k = 0; k < mcd.result->GetCount(); ++k) {
          auto* state = dynamic_cast<PolygonObject*>(mcd.result->GetIndex(k));
          if (state && state->GetPolygonCount() > 0) {
            RenderObject ro;
            ro.source = op;
            ro.material = static_cast<BaseMaterial*>(LinkedMaterial(op, scene.doc));
            ro.first = LONG(scene.triangles.size());
            const Matrix mg = state->GetMg();
            const Vector* pts = state->GetPointR();
            const LONG pc = state->GetPointCount();
            std::vector<Vector> world(static_cast<size_t>(pc));
            for (LONG i = 0; i < pc; ++i) world[size_t(i)] = mg * pts[i];
            const auto* normals = static_cast<const NormalTag*>(state->GetTag(Tnormal));
            const CPolygon* polys = state->GetPolygonR();
            auto add = [&](LONG a, LONG b, LONG c, const Vector* corner) {
              // Drops the one triangle, not the polygon: the other half of a quad may still be
              // valid.
              if (a < 0 || b < 0 || c < 0 || a >= pc || b >= pc || c >= pc) return;
              Triangle t;
              t.a = world[size_t(a)];
              t.e1 = world[size_t(b)] - t.a;
              t.e2 = world[size_t(c)] - t.a;
              t.normal = (t.e1 % t.e2).GetNormalized();
              if (corner) {
                Vector n[3];
                bool all = true;
                for (int k = 0; k < 3; ++k) {
                  n[k] = mg.TransformVector(corner[k]).GetNormalized();
                  all = all && n[k].GetSquaredLength() > 0.0;
                }
                // A record with a zero normal shades its triangle flat.
                if (all) {
                  t.na = n[0];
                  t.nb = n[1];
                  t.nc = n[2];
                }
              }
              // The number this object will get when it is added below. It is added if at least
              // one triangle was made, so no number is used without its object.
              t.object = LONG(scene.objects.size());
              scene.triangles.push_back(t);
            };
            for (LONG i = 0; i < state->GetPolygonCount(); ++i) {
              const CPolygon& p = polys[i];
              if (normals && i < normals->GetDataCount()) {
                const NormalStruct n = normals->Get(i);
                // A quad is split along a to c, and its normals are dealt out the same way.
                const Vector abc[3] = {n.a, n.b, n.c}, acd[3] = {n.a, n.c, n.d};
                add(p.a, p.b, p.c, abc);
                if (p.c != p.d) add(p.a, p.c, p.d, acd);
              } else {
                add(p.a, p.b, p.c, nullptr);
                if (p.c != p.d) add(p.a, p.c, p.d, nullptr);
              }
            }
            ro.count = LONG(scene.triangles.size()) - ro.first;
            if (ro.count > 0) scene.objects.push_back(ro);
            RenderScene::RayObjectData& data = scene.rayData.emplace_back();
            // Moves the points out, so add must not be called after this.
            data.points = std::move(world);
            data.polygons.assign(polys, polys + state->GetPolygonCount());
            // All polygons or none, since GetNormals finds the four normals of polygon i from 4 *
            // i and has no gaps to allow for.
            if (normals && normals->GetDataCount() >= state->GetPolygonCount()) {
              data.normals.reserve(data.polygons.size() * 4);
              for (LONG i = 0; i < state->GetPolygonCount(); ++i) {
                const NormalStruct n = normals->Get(i);
                for (const Vector& c : {n.a, n.b, n.c, n.d}) data.normals.push_back(mg.TransformVector(c).GetNormalized());
              }
            }
            RayObject& ray = scene.rayObjects.emplace_back();
            ray.link = op;
            ray.pcnt = LONG(data.points.size());
            ray.padr = data.points.data();
            ray.vcnt = LONG(data.polygons.size());
            ray.vadr = data.polygons.data();
            ray.normals = data.normals.empty() ? nullptr : data.normals.data();
            ray.m1 = op->GetMg();
          }
          auto* node = dynamic_cast<BaseObject*>(mcd.result->GetIndex(k));
          // The command's result objects belong to this loop and are released once copied. The
          // array itself is freed further down, also after a failure.
          BaseObject::Free(node);
        }
      } else {
        ok = false;
      }
      AtomArray::Free(mcd.result);
    }
    // A generator that takes its children as input has shown them already.
    return !(op->GetInfo() & OBJECT_INPUT) && !op->GetBit(BIT_CHILDREN_ARE_INPUT);
  });
  return ok;
}

void CollectLights(RenderScene& scene) {
  ForEachObject(scene.doc, [&](BaseObject* op) {
    if (!IsRenderVisible(op)) return false;
    if (op->GetType() == Olight && op->GetDeformMode()) {
      RayLight l;
      l.link = op;
      l.pos = op->GetMg().off;
      l.m = op->GetMg();
      const BaseContainer* bc = op->GetDataInstance();
      l.color = bc->GetVector(LIGHT_COLOR, Vector(1.0)) * bc->GetReal(LIGHT_BRIGHTNESS, 1.0);
      scene.lights.push_back(l);
    }
    return true;
  });
}

// What the workers of one picture share. They read the scene and camera, draw tile numbers from
// nextTile and write pixels; since no tile is given out twice, no two of them write the same
// pixel.
struct Frame {
  const RenderScene* scene = nullptr;
  Camera camera;
  LONG width = 0, height = 0, tilesX = 0, tiles = 0;
  std::atomic<LONG> nextTile{0};
  std::vector<Vector> pixels;
};

class RenderWorker final : public C4DThread {
 public:
  Bool TestDBreak() override { return FALSE; }
  const CHAR* GetThreadName() override { return "Render Thread"; }
  // Tiles one at a time from the frame's counter, each row by row, so that a worker whose tiles
  // are cheap takes more of them. Which CPU draws a pixel then follows the timing: a material may
  // keep scratch per CPU, but its colours must follow from the ray alone.
  void Main() override {
    const Camera& cam = frame->camera;
    const Real f = cam.focal * frame->width;
    // Relaxed order is enough, because the counter just has to give out each number once and
    // guards no other data. Counts past the last tile end the loop.
    for (LONG k; (k = frame->nextTile.fetch_add(1, std::memory_order_relaxed)) < frame->tiles;) {
      // Asked once per tile, so a break waits for the tile in hand.
      if (breakThread && breakThread->TestBreak()) {
        broke = true;
        return;
      }
      // Tiles are numbered row by row: with 5 tiles across, number 7 is column 2 in row 1.
      const LONG x0 = (k % frame->tilesX) * kRenderTileSize, y0 = (k / frame->tilesX) * kRenderTileSize;
      for (LONG y = y0; y < std::min(y0 + kRenderTileSize, frame->height); ++y) {
        for (LONG x = x0; x < std::min(x0 + kRenderTileSize, frame->width); ++x) {
          // Through the pixel's middle: at width 320 the columns run from -159.5 to 159.5.
          const Real sx = x + 0.5 - frame->width * 0.5, sy = y + 0.5 - frame->height * 0.5;
          Ray ray;
          ray.p = cam.mg.off;
          // Rows count downwards in the picture, so the v2 part is subtracted.
          ray.v = (cam.mg.v3 * f + cam.mg.v1 * sx - cam.mg.v2 * sy).GetNormalized();
          frame->pixels[size_t(y) * size_t(frame->width) + size_t(x)] = frame->scene->Trace(ray, 0, cpu, cpuCount);
        }
      }
    }
  }

  Frame* frame = nullptr;
  LONG cpu = 0, cpuCount = 1;
  BaseThread* breakThread = nullptr;
  bool broke = false;
};

}  // namespace

UCHAR ToByte(Real v) {
  // Written so that NaN gives 0 along with negative values. In between, 0.5 becomes 127.5 and
  // rounds to 128.
  if (!(v > 0.0)) return 0;
  if (v >= 1.0) return 255;
  return UCHAR(std::lround(v * 255.0));
}

void SetRenderWorkerShuffle(ULONG seed) { g_workerShuffle.store(seed); }

}  // namespace hostimpl

using hostimpl::RenderScene;

LONG VolumeData::GetLightCount() const { return scene_ ? LONG(scene_->lights.size()) : 0; }

const RayLight* VolumeData::GetLight(LONG index) const {
  if (!scene_ || index < 0 || index >= LONG(scene_->lights.size())) return nullptr;
  return &scene_->lights[size_t(index)];
}

Bool VolumeData::IlluminateSurfacePoint(const RayLight* light, Vector* col, Vector* lightVector, const Vector& p,
                                        const Vector& normal) const {
  if (!light) return FALSE;
  // The direction runs from the point to the light. Both outputs are filled even when the answer
  // is FALSE for a light behind the surface.
  const Vector l = (light->pos - p).GetNormalized();
  if (lightVector) *lightVector = l;
  if (col) *col = light->color;
  return normal.GetSquaredLength() == 0.0 || normal * l > 0.0;
}

// A light record outside a render, under the same conditions on type and deform mode as
// CollectLights. Null means no usable light; otherwise the caller releases it with FreeRayLight.
RayLight* AllocRayLight(BaseDocument* doc, BaseObject* op) {
  if (!op || op->GetType() != Olight || !op->GetDeformMode()) return nullptr;
  if (doc && op->GetDocument() != doc) return nullptr;
  RayLight* l = gNew(RayLight);
  if (!l) return nullptr;
  l->link = op;
  l->pos = op->GetMg().off;
  const BaseContainer* bc = op->GetDataInstance();
  l->color = bc->GetVector(LIGHT_COLOR, Vector(1.0)) * bc->GetReal(LIGHT_BRIGHTNESS, 1.0);
  return l;
}

void FreeRayLight(RayLight*& light) {
  gDelete(light);
  light = nullptr;
}

Bool IlluminateRayLight(const RayLight* light, Vector* color, Vector* lightVector, const Vector& p,
                        const Vector& normal) {
  if (!light) return FALSE;
  const Vector d = light->pos - p;
  // A point exactly at the light has no direction; it gets a zero vector, and with a real normal
  // the answer is then FALSE.
  const Vector l = d.GetSquaredLength() > 0.0 ? d.GetNormalized() : Vector(0.0);
  if (lightVector) *lightVector = l;
  if (color) *color = light->color;
  return normal.GetSquaredLength() == 0.0 || normal * l > 0.0;
}

Vector VolumeData::CalcShadow(const RayLight* light, const Vector& p, LONG raybits) const {
  if (!scene_ || !light) return Vector(1.0);
  return scene_->Shadow(light, p, raybits, cpu_, cpuCount_);
}

void VolumeData::StatusSetText(const String& text) const { ::StatusSetText(text); }

void VolumeData::StatusSetBar(Real fraction) const {
  // Non-finite input becomes 0 and the rest is held to 0 to 1: 0.256 shows as 26.
  const Real f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  ::StatusSetBar(LONG(std::lround(f * 100.0)));
}

Bool VolumeData::TestBreak() const { return thread_ && thread_->TestBreak(); }

const RayObject* VolumeData::GetObj(LONG index) const {
  if (!objects_ || index < 0 || index >= LONG(objects_->size())) return nullptr;
  return &(*objects_)[size_t(index)];
}

void VolumeData::GetNormals(const RayObject* op, LONG index, Vector* a, Vector* b, Vector* c, Vector* d) const {
  // These stay zero for an object or index that does not fit, and are written out all the same.
  Vector n[4];
  if (op && index >= 0 && index < op->vcnt && op->vadr) {
    if (op->normals) {
      // Four normals per polygon: those of polygon 2 are at 8 to 11.
      for (int k = 0; k < 4; ++k) n[k] = op->normals[size_t(index) * 4 + size_t(k)];
    } else if (op->padr) {
      const CPolygon& p = op->vadr[index];
      auto point = [&](LONG i) { return i >= 0 && i < op->pcnt ? op->padr[i] : Vector(); };
      const Vector face = ((point(p.b) - point(p.a)) % (point(p.c) - point(p.a))).GetNormalized();
      for (Vector& v : n) v = face;
    }
  }
  if (a) *a = n[0];
  if (b) *b = n[1];
  if (c) *c = n[2];
  if (d) *d = n[3];
}

namespace hostimpl {
// These three setters store the address they are given, so the caller keeps the target alive as
// long as vd is used.
void SetRayObjects(VolumeData* vd, const std::vector<RayObject>* objects) {
  if (vd) vd->objects_ = objects;
}
void SetRayCamera(VolumeData* vd, const RayCamera* camera) {
  if (vd) vd->camera_ = camera;
}
void SetRenderThread(VolumeData* vd, BaseThread* thread) {
  if (vd) vd->thread_ = thread;
}
}  // namespace hostimpl

BaseMaterial* BaseMaterial::Alloc(LONG type) {
  return static_cast<BaseMaterial*>(hostimpl::NodeAccess::Alloc(type, hostimpl::NodeKind::Material));
}

void BaseMaterial::Free(BaseMaterial*& mat) {
  hostimpl::NodeAccess::Free(mat);
  mat = nullptr;
}

void BaseMaterial::InsertShader(BaseShader* sh, BaseShader* pred) { hostimpl::InsertShaderBelow(this, sh, pred); }

BaseShader* BaseShader::Alloc(LONG type) {
  return static_cast<BaseShader*>(hostimpl::NodeAccess::Alloc(type, hostimpl::NodeKind::Shader));
}

void BaseShader::Free(BaseShader*& sh) {
  hostimpl::NodeAccess::Free(sh);
  sh = nullptr;
}

void BaseShader::InsertShader(BaseShader* sh, BaseShader* pred) { hostimpl::InsertShaderBelow(this, sh, pred); }

Vector BaseShader::Sample(ChannelData* cd) {
  auto* data = dynamic_cast<ShaderData*>(GetNodeData());
  return data ? data->Output(this, cd) : Vector();
}

LONG hostimpl::RenderPixels(BaseDocument* doc, const BaseContainer& rdata, LONG renderflags, BaseThread* thread,
                            std::vector<Vector>& pixels) {
  using namespace hostimpl;
  const LONG width = rdata.GetLong(RDATA_XRES, 320), height = rdata.GetLong(RDATA_YRES, 240);
  // Refuses bad sizes before anything is allocated or announced, so this return and the two for a
  // failed copy need no cleanup.
  if (!doc || width < 1 || height < 1 || width > 16384 || height > 16384) return RENDERRESULT_OUTOFMEMORY;

  // The copy renders through the camera the document's render view names.
  const LONG cameraIndex = SceneCameraIndex(doc);
  // A copy starts its simulations afresh: it shows only what it can play from caches.
  const bool inPlace = (renderflags & RENDERFLAGS_NODOCUMENTCLONE) != 0;
  BaseDocument* copy = doc;
  if (!inPlace) {
    // The copy is made by saving to memory and loading back, so it shares no nodes with the
    // document.
    std::vector<UCHAR> bytes;
    if (!SaveDocumentToMemory(doc, &bytes)) return RENDERRESULT_OUTOFMEMORY;
    copy = LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
    if (!copy) return RENDERRESULT_OUTOFMEMORY;
    copy->SetTime(doc->GetTime());
    // The copy stands where the document stands: what it reads beside itself (caches) it finds.
    copy->SetDocumentPath(doc->GetDocumentPath());
  }
  const Bool external = (renderflags & RENDERFLAGS_EXTERNAL) != 0;
  // Clears the mark when the function returns, whichever way, and so after the closing
  // notification.
  struct ExternalRun {
    Bool on;
    explicit ExternalRun(Bool e) : on(e) {
      if (on) hostimpl::SetExternalRenderRunning(TRUE);
    }
    ~ExternalRun() {
      if (on) hostimpl::SetExternalRenderRunning(FALSE);
    }
  } externalRun(external);
  Notify(copy, TRUE, external);
  if (!inPlace) copy->ExecutePasses(thread, TRUE, TRUE, TRUE, EXECUTIONFLAGS_RENDER);

  LONG result = RENDERRESULT_OK;
  RenderScene scene;
  scene.doc = copy;
  // No early return: the flow runs on to the closing calls, and the later steps check result
  // themselves.
  if (!CollectGeometry(scene)) result = RENDERRESULT_OUTOFMEMORY;
  scene.BuildHierarchy();
  CollectLights(scene);
  for (BaseMaterial* m = copy->GetFirstMaterial(); m; m = m->GetNext()) ++scene.materialCount;
  scene.materials = std::make_unique<RenderScene::MaterialEntry[]>(size_t(scene.materialCount));
  {
    LONG i = 0;
    for (BaseMaterial* m = copy->GetFirstMaterial(); m; m = m->GetNext(), ++i) {
      RenderScene::MaterialEntry& e = scene.materials[size_t(i)];
      e.node = m;
      e.data = DataOf(m);
      e.volumetric = e.data && (e.data->GetRenderInfo(m) & VOLUMEINFO_VOLUMETRIC) != 0;
    }
  }

  // Shaders first, so that a material finds its shaders ready in its own InitRender.
  std::vector<BaseShader*> shaders;
  for (BaseMaterial* m = copy->GetFirstMaterial(); m; m = m->GetNext()) CollectShaders(m, shaders);

  // Preparation sees the render's worker count, so that per-thread state is sized for every worker.
  const LONG n = std::clamp(GeGetCPUCount(), LONG(1), LONG(MPThreadPool::MAX_WORKERS));
  InitRenderStruct irs;
  VolumeData initData = scene.MakeVolumeData(0, n);
  irs.doc = copy;
  irs.vd = &initData;
  irs.thread = thread;
  irs.flags = (renderflags & RENDERFLAGS_PREVIEWRENDER) ? INITRENDERFLAG_PREVIEWRENDER : 0;
  irs.linear_workflow = copy->GetDataInstance()->GetBool(DOCUMENT_LINEARWORKFLOW, FALSE);
  irs.document_colorprofile = copy->GetDataInstance()->GetLong(DOCUMENT_COLORPROFILE, DOCUMENT_COLORPROFILE_SRGB);
  // How many shaders are ready for FreeRender. The break skips the increment, so one whose
  // InitRender fails is not counted.
  size_t shadersReady = 0;
  for (; result == RENDERRESULT_OK && shadersReady < shaders.size(); ++shadersReady) {
    BaseShader* sh = shaders[shadersReady];
    auto* data = dynamic_cast<ShaderData*>(sh->GetNodeData());
    const LONG r = data ? data->InitRender(sh, irs) : INITRENDERRESULT_OK;
    if (r != INITRENDERRESULT_OK) {
      result = r;
      break;
    }
  }
  LONG initialised = 0;
  for (; result == RENDERRESULT_OK && initialised < scene.materialCount; ++initialised) {
    RenderScene::MaterialEntry& e = scene.materials[size_t(initialised)];
    if (!e.data) {
      e.ready = TRUE;
      continue;
    }
    const LONG r = e.data->InitRender(e.node, irs);
    if (r != INITRENDERRESULT_OK) {
      result = r;
      break;
    }
    // Published after InitRender returns, so a worker that sees it also sees what was prepared.
    e.ready.store(TRUE, std::memory_order_release);
  }

  // The video posts of the copy's render settings, with the render record they share.
  std::vector<std::pair<BaseVideoPost*, VideoPostData*>> videoPosts;
  if (RenderData* rd = copy->GetActiveRenderData())
    for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext())
      if (auto* data = dynamic_cast<VideoPostData*>(vp->GetNodeData()); data && data->RenderEngineCheck(vp, 0))
        videoPosts.emplace_back(vp, data);
  const Camera camera = FindCamera(copy, cameraIndex);
  RayCamera rayCamera;
  rayCamera.m = camera.mg;
  rayCamera.focus = camera.focal * rayCamera.aperture;
  rayCamera.xres = width;
  rayCamera.yres = height;
  rayCamera.centerX = width * 0.5;
  rayCamera.centerY = height * 0.5;
  RenderCall render(width, height);
  VolumeData renderData = scene.MakeVolumeData(0, 1);
  SetRayCamera(&renderData, &rayCamera);
  SetRenderThread(&renderData, thread);
  render.SetVolumeData(&renderData);
  VideoPostStruct vps;
  vps.fps = copy->GetFps();
  vps.render = &render;
  vps.doc = copy;
  vps.thread = thread;
  vps.flags = VIDEOPOSTFLAG_EXTRABUFFERS;
  // Each video post is called even after an error; vps.error reports the result as it stood before
  // the round. The first error is the one kept.
  auto callVideoPosts = [&](LONG kind, Bool open) {
    vps.vp = kind;
    vps.open = open;
    vps.error = result;
    for (auto& [node, data] : videoPosts) {
      const LONG r = data->Execute(node, &vps);
      if (r != RENDERRESULT_OK && result == RENDERRESULT_OK) result = r;
    }
  };
  // Decides about the closing calls as well, so that each opening has its counterpart.
  const Bool opened = result == RENDERRESULT_OK && !videoPosts.empty();
  if (opened) {
    callVideoPosts(VIDEOPOSTCALL_FRAMESEQUENCE, TRUE);
    for (auto& [node, data] : videoPosts) data->AllocateBuffers(node, &render, copy);
    callVideoPosts(VIDEOPOSTCALL_RENDER, TRUE);
  }
  // A video post may ask to leave out the ray tracing and supply the picture itself through the
  // colour buffer.
  const Bool traced = result == RENDERRESULT_OK && !render.RenderSkipped();

  if (traced) {
    Frame frame;
    frame.scene = &scene;
    frame.camera = camera;
    frame.width = width;
    frame.height = height;
    // Rounded up, so a rest at the right or bottom edge gets tiles of its own; Main cuts them at
    // the border.
    frame.tilesX = (width + kRenderTileSize - 1) / kRenderTileSize;
    frame.tiles = frame.tilesX * ((height + kRenderTileSize - 1) / kRenderTileSize);
    frame.pixels.assign(size_t(width) * size_t(height), Vector());
    std::vector<std::unique_ptr<RenderWorker>> workers;
    std::vector<C4DThread*> order;
    for (LONG i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<RenderWorker>());
      workers.back()->frame = &frame;
      workers.back()->cpu = i;
      workers.back()->cpuCount = n;
      workers.back()->breakThread = thread;
      order.push_back(workers.back().get());
    }
    if (const ULONG seed = g_workerShuffle.load()) std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    MPThreadPool pool;
    if (pool.Init(nullptr, n, order.data()) == 1 && pool.Start()) pool.Wait();
    else result = RENDERRESULT_OUTOFMEMORY;
    // A break wins over the result so far. The pixels drawn until then are still handed on, the
    // others being black.
    for (const auto& w : workers)
      if (w->broke) result = RENDERRESULT_USERBREAK;
    // The flag is touched last, so the message is used up by a black picture and not by a good
    // one. It appears once per run of the program.
    if (static std::atomic_flag said; result == RENDERRESULT_OK && std::all_of(frame.pixels.begin(), frame.pixels.end(), [](const Vector& c) { return c == Vector(); }) && !said.test_and_set()) GePrint("Render of frame " + LongToString(copy->GetTime().GetFrame(copy->GetFps())) + ": nothing in the scene gives the picture light (no lit object, no material of its own light in view), the picture is black");
    // The colour buffer holds the traced picture, opaque, for the video posts to work on.
    if (opened) {
      std::vector<SReal>& rgba = render.GetBuffer(VPBUFFER_RGBA, 0)->Pixels();
      for (size_t i = 0; i < frame.pixels.size(); ++i) {
        for (int c = 0; c < 3; ++c) rgba[i * 4 + size_t(c)] = SReal(frame.pixels[i][c]);
        rgba[i * 4 + 3] = 1.0f;
      }
    }
    pixels = std::move(frame.pixels);
  }
  // Every video post that saw the opening sees the closing, told how the render went.
  if (opened) {
    callVideoPosts(VIDEOPOSTCALL_RENDER, FALSE);
    callVideoPosts(VIDEOPOSTCALL_FRAMESEQUENCE, FALSE);
  }
  // The buffer replaces the traced pixels, since video posts may have changed it. If tracing was
  // skipped, it is the whole picture.
  if (opened && (traced || render.RenderSkipped())) {
    const std::vector<SReal>& rgba = render.GetBuffer(VPBUFFER_RGBA, 0)->Pixels();
    pixels.assign(size_t(width) * size_t(height), Vector());
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = Vector(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]);
  }

  // Materials go before shaders, the reverse of their preparation, so a material can still reach
  // its shaders in FreeRender.
  for (LONG i = 0; i < initialised && i < scene.materialCount; ++i) {
    RenderScene::MaterialEntry& e = scene.materials[size_t(i)];
    if (e.data && e.ready.load()) e.data->FreeRender(e.node);
  }
  for (size_t i = 0; i < shadersReady; ++i)
    if (auto* data = dynamic_cast<ShaderData*>(shaders[i]->GetNodeData())) data->FreeRender(shaders[i]);
  Notify(copy, FALSE, external);
  // The nodes that scene points to die with the copy, so nothing may use them from here on.
  if (!inPlace) BaseDocument::Free(copy);
  return result;
}

LONG RenderDocument(BaseDocument* doc, const BaseContainer& rdata, BaseBitmap* bmp, LONG renderflags,
                    BaseThread* thread) {
  if (!doc || !bmp) return RENDERRESULT_OUTOFMEMORY;
  const LONG width = rdata.GetLong(RDATA_XRES, 320), height = rdata.GetLong(RDATA_YRES, 240);
  if (bmp->Init(width, height, 24) != IMAGERESULT_OK) return RENDERRESULT_OUTOFMEMORY;
  std::vector<Vector> pixels;
  const LONG result = hostimpl::RenderPixels(doc, rdata, renderflags, thread, pixels);
  // A render that failed early leaves no pixels, and the bitmap stays as Init made it. After a
  // user break the size does match and the partial picture is written.
  if (pixels.size() != size_t(width) * size_t(height)) return result;
  for (LONG y = 0; y < height; ++y)
    for (LONG x = 0; x < width; ++x) {
      const Vector& c = pixels[size_t(y) * size_t(width) + size_t(x)];
      bmp->SetPixel(x, y, hostimpl::ToByte(c.x), hostimpl::ToByte(c.y), hostimpl::ToByte(c.z));
    }
  return result;
}
