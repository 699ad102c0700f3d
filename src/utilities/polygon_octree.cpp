/*
 * Sorts an object's polygons into a tree of cubes by the octants their corners fall in, and lists
 * the leaves near a point or crossed by a ray. Build takes the object's points and bounds, then
 * BuildNode either splits through MakeChild or stores copies of polygons and normals through
 * MakeLeaf. A polygon with corners in several octants is listed in each of them, so results can
 * repeat it. Node centres are in the space the matrix maps to, and queries and rays must use that
 * space too.
 */
#include "utilities/polygon_octree.h"

#include <algorithm>
#include <cmath>

#include "host/base_draw.h"
#include "utilities/geometric_queries.h"
#include "utilities/sweep_geometry.h"

namespace {

// Children are built, queried and drawn in this order.
constexpr LONG kChildOrder[8] = {2, 3, 7, 6, 0, 1, 5, 4};

// Stands in for a zero direction component so that no entry, exit or mid parameter is NaN.
constexpr Real kTinyDirection = 1e-12;

// Bit 4 stands for the high side in x, 2 in y and 1 in z. Both sides include the centre plane, so
// a corner on it belongs to both, and one at the centre to all eight. Only the centre is compared,
// so a corner outside the cube still finds an octant.
bool InOctant(const Vector& p, const Vector& centre, LONG octant) {
  for (int axis = 0; axis < 3; ++axis) {
    const bool high = (octant & (4 >> axis)) != 0;
    if (high ? !(p[axis] >= centre[axis]) : !(p[axis] <= centre[axis])) return false;
  }
  return true;
}

bool ValidCorner(LONG index, LONG pointCount) { return index >= 0 && index < pointCount; }

// A corner outside the point array gives a zero normal rather than a read past it.
Vector FaceNormal(const CPolygon& poly, const Vector* points, LONG pointCount) {
  if (!ValidCorner(poly.a, pointCount) || !ValidCorner(poly.b, pointCount) || !ValidCorner(poly.c, pointCount) ||
      !ValidCorner(poly.d, pointCount))
    return Vector();
  return QuadNormal(points[poly.a], points[poly.b], points[poly.c], points[poly.d]);
}

// The host object's bounding box of its points: centre and half extent (zero without points).
void PointBounds(const Vector* points, LONG count, Vector& mid, Vector& radius) {
  mid = radius = Vector();
  if (points == nullptr || count <= 0) return;
  Vector lo = points[0], hi = points[0];
  for (LONG i = 1; i < count; ++i)
    for (int axis = 0; axis < 3; ++axis) {
      lo[axis] = std::min(lo[axis], points[i][axis]);
      hi[axis] = std::max(hi[axis], points[i][axis]);
    }
  mid = (lo + hi) * 0.5;
  radius = (hi - lo) * 0.5;
}

// Next child state: the axis whose exit parameter comes first.
LONG NextState(Real tx, LONG sx, Real ty, LONG sy, Real tz, LONG sz) {
  // On a tie the later axis wins: equal tx and ty below tz give sy.
  if (tx < ty && tx < tz) return sx;
  if (!(tx < ty) && ty < tz) return sy;
  return sz;
}

// One above the last child index; as a state it means that the ray has left the node.
constexpr LONG kEnd = 8;

}  // namespace

Bool PointInsideBox(const Vector& min, const Vector& max, const Vector& p) {
  return min.x < p.x && p.x < max.x && min.y < p.y && p.y < max.y && min.z < p.z && p.z < max.z;
}

// A point inside the box leaves s at 0 and is accepted for a positive r; with r = 0 the result is
// false.
Bool SphereTouchesBox(const Vector& min, const Vector& max, const Vector& p, float r) {
  float s = 0.0f;
  for (int axis = 0; axis < 3; ++axis) {
    if (p[axis] < min[axis]) {
      if (min[axis] > p[axis] + r) return false;
      s += float(std::sqrt(min[axis] - p[axis]));
    } else if (p[axis] > max[axis]) {
      if (max[axis] < p[axis] - r) return false;
      s += float(std::sqrt(p[axis] - max[axis]));
    }
  }
  return std::sqrt(r) > s;
}

// The ray enters through the plane with the largest entry parameter. An axis gets its high bit if
// its mid plane was crossed before that. With entries 2, 1, 0 and tym = 1.5, tzm = 3 the entry is
// through x at 2, y is already past its middle, and the state is 2. Directions must be positive,
// as TraceRay makes them.
LONG FirstChildNode(Real tx0, Real ty0, Real tz0, Real txm, Real tym, Real tzm) {
  LONG state = 0;
  if (tx0 > ty0 && tx0 > tz0) {
    if (tym < tx0) state |= 2;
    if (tzm < tx0) state |= 1;
  } else if (ty0 > tz0) {
    if (txm < ty0) state |= 4;
    if (tzm < ty0) state |= 1;
  } else {
    if (txm < tz0) state |= 4;
    if (tym < tz0) state |= 2;
  }
  return state;
}

// edge is the parent's: for edge 8 around the origin, octant 6 is centred at (2, 2, -2).
Vector QuOctree::ChildCentre(const Vector& centre, float edge, LONG octant) {
  if (octant < 0 || octant > 7) return Vector();
  const Real quarter = Real(edge) * 0.25;
  Vector c = centre;
  c.x += (octant & 4) ? quarter : -quarter;
  c.y += (octant & 2) ? quarter : -quarter;
  c.z += (octant & 1) ? quarter : -quarter;
  return c;
}

// Leaves the object, matrix, point pointer and the leaf and built flags alone; Build sets those
// itself. The depth limit returns to 10.
void QuOctree::Reset() {
  firstQuery = 1;
  subdivided = 0;
  edgeLength = 0.0f;
  polygonCount = 0;
  size = centre = Vector();
  // Released, not just forgotten.
  polygons = {};
  normals = {};
  depth = 0;
  maximumDepth = 10;
}

void QuOctree::Clear() {
  for (auto& child : children) {
    if (child) child->Clear();
    child.reset();
  }
  Reset();
}

// Keeps the object's own point array without copying it, so object and array must stay valid while
// the tree is built. Without an object even the matrix stays as it was.
void QuOctree::SetObject(const Matrix& m) {
  if (object == nullptr) return;
  matrix = m;
  points = object->GetPointR();
  pointCount = object->GetPointCount();
  polygonCount = object->GetPolygonCount();
}

void QuOctree::ComputeBounds() {
  if (object == nullptr) return;
  Vector mid, radius;
  PointBounds(object->GetPointR(), object->GetPointCount(), mid, radius);
  centre = matrix * mid;
  // The factor 2.001 makes the box slightly larger than the points, and the minimum of 1 gives a
  // flat axis some thickness: half extents 5 and 0 become 10.01 and 1.
  for (int axis = 0; axis < 3; ++axis) size[axis] = std::max(radius[axis] * 2.001, 1.0);
  edgeLength = float(std::max({size.x, size.y, size.z}));
}

void QuOctree::Build(PolygonObject* obj, const Matrix& m) {
  // A rebuilt root must not keep children or a leaf flag of its former tree.
  Clear();
  leaf = 0;
  built = 0;
  object = obj;
  points = nullptr;
  pointCount = 0;
  SetObject(m);
  // Needs the matrix that SetObject has just stored.
  ComputeBounds();
  firstQuery = 1;
  // Without an object the count is 0 and the root becomes an empty leaf that can still be queried.
  const LONG count = object != nullptr ? object->GetPolygonCount() : 0;
  std::vector<Vector> buffer(size_t(std::max<LONG>(count, 0)));
  BuildNode(object != nullptr ? object->GetPolygonR() : nullptr, buffer.data(), count, centre, edgeLength, 0);
}

void QuOctree::BuildNode(const CPolygon* polys, Vector* norms, LONG count, const Vector& c, float edge,
                         LONG ready) {
  built = 1;
  centre = c;
  edgeLength = edge;
  // Also for a node that stays a leaf, so that no leaf copies normals never computed.
  if (ready == 0)
    for (LONG i = 0; i < count; ++i) norms[i] = FaceNormal(polys[i], points, pointCount);
  // Ten polygons still make a leaf. Count alone would not end the splitting of many polygons that
  // share a corner, since they land in the same child each time; hence the depth test.
  if (!(count > 10 && depth < maximumDepth)) {
    MakeLeaf(polys, norms, count);
    return;
  }
  subdivided = 1;
  leaf = 0;
  std::vector<char> flags[8];
  LONG counters[8] = {};
  for (auto& f : flags) f.assign(size_t(count), 0);
  for (LONG i = 0; i < count; ++i) {
    const CPolygon& poly = polys[i];
    const LONG corners[4] = {poly.a, poly.b, poly.c, poly.d};
    // A triangle repeats its third corner as the fourth, which need not be tested twice.
    const int cornerCount = poly.c == poly.d ? 3 : 4;
    for (int k = 0; k < cornerCount; ++k) {
      if (!ValidCorner(corners[k], pointCount)) continue;
      const Vector p = matrix * points[corners[k]];
      for (LONG octant = 0; octant < 8; ++octant) {
        // The flag makes a polygon count once per octant, however many of its corners lie there.
        if (flags[octant][size_t(i)] != 0 || !InOctant(p, c, octant)) continue;
        flags[octant][size_t(i)] = 1;
        ++counters[octant];
      }
    }
  }
  for (LONG octant : kChildOrder)
    MakeChild(polys, norms, flags[octant], count, c, edge, counters[octant], octant);
}

void QuOctree::MakeChild(const CPolygon* polys, const Vector* norms, const std::vector<char>& flags, LONG count,
                         const Vector& c, float edge, LONG childCount, LONG octant) {
  // An empty octant keeps a null child, which Query, TraceSubtree and Draw accept.
  if (childCount == 0) return;
  std::vector<CPolygon> childPolygons;
  std::vector<Vector> childNormals;
  childPolygons.reserve(size_t(childCount));
  childNormals.reserve(size_t(childCount));
  for (LONG i = 0; i < count; ++i)
    if (flags[size_t(i)] != 0) {
      childPolygons.push_back(polys[i]);
      childNormals.push_back(norms[i]);
    }
  auto child = std::make_unique<QuOctree>();
  child->object = object;
  child->SetObject(matrix);
  QuOctree& node = *child;
  // Moving the pointer does not move the node, so the reference taken before stays valid.
  children[octant] = std::move(child);
  ++depth;
  node.BuildNode(childPolygons.data(), childNormals.data(), childCount, ChildCentre(c, edge, octant), edge * 0.5f,
                 normalsReady);
  --depth;
}

void QuOctree::MakeLeaf(const CPolygon* polys, const Vector* norms, LONG count) {
  subdivided = 0;
  leaf = 1;
  polygonCount = count;
  polygons.assign(polys, polys + std::max<LONG>(count, 0));
  normals.assign(norms, norms + std::max<LONG>(count, 0));
}

// Appends leaves to result without clearing it; the pointers last until the tree is cleared or
// rebuilt. Mode 0 tests spheres around p and q, mode 1 a line from p along q with length radius,
// and other modes accept every built node.
LONG QuOctree::Query(QuOctree* node, const Vector& p, const Vector& q, LeafList& result, LONG mode, float radius) {
  if (node == nullptr || node->built == 0) return 0;
  // The tested box reaches a full edge from the centre: edge 4 gives -4 to 4, where the cube
  // itself spans -2 to 2.
  const Vector reach(node->edgeLength, node->edgeLength, node->edgeLength);
  const Vector lo = node->centre - reach, hi = node->centre + reach;
  bool accepted = true;
  if (firstQuery != 0) {
    if (mode == 0) accepted = SphereTouchesBox(lo, hi, p, 2.0f * radius);
    // Only the first call has the doubled radius around p alone; the recursion runs on the same
    // object and sees the flag cleared.
    firstQuery = 0;
  } else if (mode == 0) {
    accepted = SphereTouchesBox(lo, hi, q, radius) || SphereTouchesBox(lo, hi, p, radius);
  }
  if (mode == 1) accepted = LineHitsBox(p, q.GetNormalized() * Real(radius), lo, hi) != 0;
  if (!accepted) return 0;
  if (node->subdivided == 0) {
    result.push_back(node);
    return 1;
  }
  for (LONG octant : kChildOrder) Query(node->children[octant].get(), p, q, result, mode, 10.0f);
  // Says that this node's box was accepted, not that a leaf was added.
  return 1;
}

// Mirrors the ray about the centre on axes where it runs backwards, so the walk below handles
// positive directions only. The mask a records those axes and turns a mirrored child index into
// the real one: with x mirrored, a is 4 and state 0 visits child 4.
void QuOctree::TraceRay(const OctreeRay& ray, LeafList& result) const {
  Vector o = ray.origin, d = ray.direction;
  for (int axis = 0; axis < 3; ++axis)
    if (!std::isfinite(o[axis]) || !std::isfinite(d[axis])) return;
  const Vector c = centre;
  const float h = edgeLength * 0.5f;
  LONG a = 0;
  for (int axis = 0; axis < 3; ++axis) {
    if (d[axis] == 0.0) d[axis] = kTinyDirection;
    if (!(d[axis] >= 0.0)) {
      d[axis] = -d[axis];
      o[axis] = 2.0 * c[axis] - o[axis];
      a |= 4 >> axis;
    }
  }
  Real t0[3], t1[3];
  for (int axis = 0; axis < 3; ++axis) {
    t0[axis] = (c[axis] - h - o[axis]) / d[axis];
    t1[axis] = (c[axis] + h - o[axis]) / d[axis];
  }
  // The strict comparison leaves out a ray that only touches an edge or corner of the cube.
  if (std::max({t0[0], t0[1], t0[2]}) < std::min({t1[0], t1[1], t1[2]}))
    TraceSubtree(t0[0], t0[1], t0[2], t1[0], t1[1], t1[2], this, result, a);
}

// Takes the ray parameters at which it enters and leaves the node's slab on each axis. A negative
// exit means that the node lies behind the origin. Leaves are appended in the order the ray meets
// them.
void QuOctree::TraceSubtree(Real tx0, Real ty0, Real tz0, Real tx1, Real ty1, Real tz1, const QuOctree* node,
                            LeafList& result, LONG a) {
  if (node == nullptr || tx1 < 0.0 || ty1 < 0.0 || tz1 < 0.0) return;
  if (node->leaf != 0) {
    result.push_back(node);
    return;
  }
  const Real txm = (tx0 + tx1) * 0.5, tym = (ty0 + ty1) * 0.5, tzm = (tz0 + tz1) * 0.5;
  LONG state = FirstChildNode(tx0, ty0, tz0, txm, tym, tzm);
  // Every candidate state is above the current one, so the walk ends after at most four children.
  while (state != kEnd) {
    const QuOctree* child = node->children[state ^ a].get();
    // A child on the low side of an axis gets the range from entry to middle, one on the high side
    // from middle to exit. Leaving a low half sets that axis's bit, leaving a high half ends the
    // walk: from state 1, x leads to 5, y to 3 and z to kEnd.
    switch (state) {
      case 0:
        TraceSubtree(tx0, ty0, tz0, txm, tym, tzm, child, result, a);
        state = NextState(txm, 4, tym, 2, tzm, 1);
        break;
      case 1:
        TraceSubtree(tx0, ty0, tzm, txm, tym, tz1, child, result, a);
        state = NextState(txm, 5, tym, 3, tz1, kEnd);
        break;
      case 2:
        TraceSubtree(tx0, tym, tz0, txm, ty1, tzm, child, result, a);
        state = NextState(txm, 6, ty1, kEnd, tzm, 3);
        break;
      case 3:
        TraceSubtree(tx0, tym, tzm, txm, ty1, tz1, child, result, a);
        state = NextState(txm, 7, ty1, kEnd, tz1, kEnd);
        break;
      case 4:
        TraceSubtree(txm, ty0, tz0, tx1, tym, tzm, child, result, a);
        state = NextState(tx1, kEnd, tym, 6, tzm, 5);
        break;
      case 5:
        TraceSubtree(txm, ty0, tzm, tx1, tym, tz1, child, result, a);
        state = NextState(tx1, kEnd, tym, 7, tz1, kEnd);
        break;
      case 6:
        TraceSubtree(txm, tym, tz0, tx1, ty1, tzm, child, result, a);
        state = NextState(tx1, kEnd, ty1, kEnd, tzm, 7);
        break;
      default:
        TraceSubtree(txm, tym, tzm, tx1, ty1, tz1, child, result, a);
        state = kEnd;
        break;
    }
  }
}

void QuOctree::Draw(const QuOctree* node, BaseDraw* view) {
  if (view == nullptr) return;
  while (node != nullptr && node->built != 0) {
    const Real h = Real(node->edgeLength) * 0.5;
    Vector corner[8];
    for (int k = 0; k < 8; ++k)
      corner[k] = node->centre + Vector((k & 4) ? h : -h, (k & 2) ? h : -h, (k & 1) ? h : -h);
    // Corners k and k with one bit flipped share an edge.
    for (int k = 0; k < 8; ++k)
      for (int bit = 4; bit != 0; bit >>= 1)
        if ((k & bit) == 0) view->DrawLine(corner[k], corner[k | bit], 1);
    // Drawing uses up the first-query state too, so a later Query starts without the doubled
    // radius.
    firstQuery = 0;
    if (node->subdivided == 0) return;
    // Seven children recurse; the last in the order, child 4, is handled by the loop itself.
    for (int i = 0; i < 7; ++i) Draw(node->children[kChildOrder[i]].get(), view);
    node = node->children[4].get();
  }
}
