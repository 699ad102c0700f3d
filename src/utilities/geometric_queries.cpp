/*
 * Answers intersection, containment and closest-point questions in the plane and in space by plain
 * arithmetic on the arguments; the only state kept between calls is the cell position inside a
 * GridCursor. The intersection queries leave their outputs untouched on a miss, so a caller must
 * look at the result before reading them. ClosestPointOnSegment and BarycentricByArea differ: they
 * write their outputs whatever they return. TriangleBoxOverlap moves the triangle into the box's
 * frame and ends in PlaneBoxOverlap, while PolygonWeightsXZ rests on the XZ helpers through
 * CotangentXZ.
 */
#include "utilities/geometric_queries.h"

#include <algorithm>
#include <cmath>

namespace {

Real Cross2(const Point2D& a, const Point2D& b) { return a.x * b.y - a.y * b.x; }
Point2D Sub(const Point2D& a, const Point2D& b) { return {a.x - b.x, a.y - b.y}; }

Vector UnitOrZero(const Vector& v) {
  const Real length = v.GetLength();
  return length == 0.0 ? Vector() : v * (1.0 / length);
}

Real TriangleArea(const Vector& x, const Vector& y, const Vector& z) { return Cross(y - x, z - x).GetLength() / 2.0; }

// One axis of the separating-axis test: the corners' projections against the box's radius.
bool AxisSeparates(Real p0, Real p1, Real rad) { return std::min(p0, p1) > rad || std::max(p0, p1) < -rad; }

}  // namespace

LONG SegmentIntersection2D(const Point2D& a, const Point2D& b, const Point2D& c, const Point2D& d, float& x,
                           float& y, float& s, float& t) {
  // Solves a + s*e = c + t*f. den is the cross product of e and f, so it is zero for parallel
  // segments and also when either segment has no length.
  const Point2D e = Sub(b, a), f = Sub(d, c);
  const Real den = f.y * e.x - f.x * e.y;
  if (den == 0.0) return 0;
  const Point2D g = Sub(a, c);
  const Real ss = (g.y * f.x - g.x * f.y) / den;
  const Real tt = (g.y * e.x - g.x * e.y) / den;
  // The range test runs on the Real values before narrowing, so float rounding cannot turn a near
  // miss into a hit. Both ends belong to the segment.
  if (ss < 0.0 || ss > 1.0 || tt < 0.0 || tt > 1.0) return 0;
  x = static_cast<float>(a.x + ss * e.x);
  y = static_cast<float>(a.y + ss * e.y);
  s = static_cast<float>(ss);
  t = static_cast<float>(tt);
  return 1;
}

LONG LineIntersection2D(const Point2D& a, const Point2D& b, const Point2D& c, const Point2D& d, Real& s, Real& t,
                        Real& x, Real& y) {
  const Point2D e = Sub(b, a), f = Sub(d, c);
  const Real den = f.y * e.x - f.x * e.y;
  if (den == 0.0) return 0;
  const Point2D g = Sub(a, c);
  // For (0,0)-(1,1) against (3,0)-(3,5), den is 5 and g is (-3,0), so s = 15/5 = 3 and t = 3/5 =
  // 0.6, which gives the point (3,3).
  s = (g.y * f.x - g.x * f.y) / den;
  t = (g.y * e.x - g.x * e.y) / den;
  x = a.x + s * e.x;
  y = a.y + s * e.y;
  return 1;
}

LONG PointInTriangle2D(const Point2D& p, const Point2D& a, const Point2D& b, const Point2D& c) {
  const Real area = Cross2(a, b) + Cross2(b, c) + Cross2(c, a);
  if (area == 0.0) return 0;
  // Each sub is twice the signed area of p with one edge. Multiplying by the sign of the whole
  // makes either winding work, and the strict comparison leaves out points on an edge.
  const Real sign = area > 0.0 ? 1.0 : -1.0;
  auto sub = [](const Point2D& x, const Point2D& y, const Point2D& z) { return Cross2(x, y) + Cross2(y, z) + Cross2(z, x); };
  return (sub(p, b, c) * sign > 0.0 && sub(p, c, a) * sign > 0.0 && sub(p, a, b) * sign > 0.0) ? 1 : 0;
}

// Unlike PointInTriangle2D this does not correct for winding: p must be to the left of each edge,
// so the corners must form a convex quad listed counter-clockwise with y up. Listed clockwise, an
// interior point gives 0.
LONG PointInQuad2D(const Point2D& p, const Point2D& a, const Point2D& b, const Point2D& c, const Point2D& d) {
  return (Cross2(Sub(b, a), Sub(p, b)) > 0.0 && Cross2(Sub(c, b), Sub(p, c)) > 0.0 &&
          Cross2(Sub(d, c), Sub(p, d)) > 0.0 && Cross2(Sub(a, d), Sub(p, a)) > 0.0)
             ? 1
             : 0;
}

void LineThroughPoints2D(const Point2D& a, const Point2D& b, Vector& line) {
  // Both points satisfy line.x * x + line.y * y + line.z = 0. The scaling covers all three
  // coefficients, so the left side is not a distance for other points.
  line = UnitOrZero(Vector(b.y - a.y, a.x - b.x, a.y * b.x - a.x * b.y));
}

LONG ClosestPointsOfLines(const Vector& p1, const Vector& p2, const Vector& p3, const Vector& p4, Vector& pa,
                          Vector& pb, Real& mua, Real& mub) {
  constexpr Real eps = 1e-5;
  const Vector p43 = p4 - p3, p21 = p2 - p1, p13 = p1 - p3;
  auto tiny = [](const Vector& v) { return std::fabs(v.x) < eps && std::fabs(v.y) < eps && std::fabs(v.z) < eps; };
  if (tiny(p43) || tiny(p21)) return 0;
  const Real d1343 = Dot(p13, p43), d4321 = Dot(p43, p21), d1321 = Dot(p13, p21);
  const Real d4343 = Dot(p43, p43), d2121 = Dot(p21, p21);
  // Equals the squared length of the cross product of p21 and p43, so it drops to zero for
  // parallel lines, which have no single closest pair.
  const Real denom = d2121 * d4343 - d4321 * d4321;
  if (std::fabs(denom) < eps) return 0;
  mua = (d1343 * d4321 - d1321 * d4343) / denom;
  // Projects pa onto the second line. Neither parameter is clamped, so pa and pb may lie beyond
  // the given points.
  mub = (d1343 + mua * d4321) / d4343;
  pa = p1 + p21 * mua;
  pb = p3 + p43 * mub;
  return 1;
}

LONG LineHitsBox(const Vector& a, const Vector& b, const Vector& boxMin, const Vector& boxMax) {
  const Vector dir = a - b;
  Real nearT[3], farT[3];
  for (int axis = 0; axis < 3; ++axis) {
    // On an axis the line does not move along, inv is infinite: a start strictly between the faces
    // gives the range minus to plus infinity, which limits nothing, and a start outside gives two
    // equal infinities, which cannot meet a finite range.
    const Real inv = 1.0 / dir[axis];
    Real t0 = (boxMin[axis] - a[axis]) * inv, t1 = (boxMax[axis] - a[axis]) * inv;
    if (inv < 0.0) std::swap(t0, t1);
    nearT[axis] = t0;
    farT[axis] = t1;
  }
  if (nearT[0] > farT[1] || nearT[1] > farT[0]) return 0;
  const Real lo = std::max(nearT[0], nearT[1]), hi = std::min(farT[0], farT[1]);
  return (nearT[2] > hi || lo > farT[2]) ? 0 : 1;
}

LONG SegmentHitsTriangle(const Vector& o, const Vector& d, const Vector& a, const Vector& b, const Vector& c,
                         Vector* point, Real* t) {
  const Vector g = (a + b + c) * (1.0 / 3.0);
  const Real radius2 = std::max({(a - g).GetSquaredLength(), (b - g).GetSquaredLength(), (c - g).GetSquaredLength()});
  const Real t0 = Dot(d, g - o) / Dot(d, d);
  // Cheap rejection: t0 is where the unbounded line passes nearest the centroid, and a line
  // farther from it than the farthest corner cannot touch the triangle.
  if ((d * t0 - (g - o)).GetSquaredLength() > radius2) return 0;
  const Vector n = UnitOrZero(Cross(a - c, b - a));
  const Real dn = Dot(d, n);
  if (std::fabs(dn) < 1e-9) return 0;
  const Real tt = (Dot(n, a) - Dot(n, o)) / dn;
  // The negated form also rejects a NaN, which a plain pair of out-of-range tests would let
  // through.
  if (!(tt >= 0.0 && tt <= 1.0)) return 0;
  const Vector q = o + d * tt;
  const Vector* corners[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    const Vector& start = *corners[i];
    const Vector e = *corners[(i + 1) % 3] - start;
    // Cross(n, e) points into the triangle for either winding, because n flips together with the
    // edges. A point on an edge gives 0 and counts as a hit.
    if (Dot(q - start, Cross(n, e)) < 0.0) return 0;
  }
  if (point) *point = q;
  if (t) *t = tt;
  return 1;
}

LONG RayHitsTriangle(const Vector& o, const Vector& d, const Vector& a, const Vector& b, const Vector& c,
                     Vector& point, Bool unbounded) {
  // Möller-Trumbore test: u is the weight of c and v the weight of b. The sign of det is divided
  // out rather than tested, so both faces can be hit. unbounded lifts only the t <= 1 limit; a
  // triangle behind o fails either way.
  const Vector e1 = c - a, e2 = b - a;
  const Vector p = Cross(d, e2);
  const Real det = Dot(e1, p);
  if (std::fabs(det) < 1e-5) return 0;
  const Vector s = o - a;
  const Real u = Dot(s, p) / det;
  if (u < 0.0 || u > 1.0) return 0;
  const Vector q = Cross(s, e1);
  const Real v = Dot(d, q) / det;
  if (v < 0.0 || u + v > 1.0) return 0;
  const Real t = Dot(e2, q) / det;
  if (t < 0.0 || (!unbounded && t > 1.0)) return 0;
  const Vector n = Cross(e1, e2);
  const Real dn = Dot(d, n);
  point = dn == 0.0 ? o : o + d * (Dot(n, a - o) / dn);
  return 1;
}

LONG BoxesOverlap(const Vector& aMin, const Vector& aMax, const Vector& bMin, const Vector& bMax) {
  for (int axis = 0; axis < 3; ++axis)
    if (aMin[axis] > bMax[axis] || bMin[axis] > aMax[axis]) return 0;
  return 1;
}

LONG LineSphereHits(const Vector& p1, const Vector& p2, const Vector& centre, const float& r, Vector& h1,
                    Vector& h2) {
  const Vector dp = p2 - p1;
  const float a = static_cast<float>(dp.GetSquaredLength());
  const float b = static_cast<float>(2.0 * Dot(dp, p1 - centre));
  // The hits solve a*t*t + b*t + k = 0 along p1 + dp*t. For p1 (-5,1,0), p2 (5,1,0) and a unit
  // sphere at the origin, a = 100, b = -100 and k = 25, so disc is 0 and the tangent point lies at
  // t = 0.5. h2 is not written in that case.
  const Real k = centre.GetSquaredLength() + p1.GetSquaredLength() - 2.0 * Dot(centre, p1) - static_cast<Real>(r) * r;
  const float disc = static_cast<float>(static_cast<Real>(b) * b - 4.0 * a * k);
  if (disc < 0.0f) return 0;
  if (disc == 0.0f) {
    h1 = p1 + dp * static_cast<Real>(-b / (2.0f * a));
    return 1;
  }
  const float root = std::sqrt(disc);
  const Vector first = p1 + dp * static_cast<Real>((root - b) / (2.0f * a));
  const Vector second = p1 + dp * static_cast<Real>((-b - root) / (2.0f * a));
  const bool firstNearer = first.GetSquaredLength() < second.GetSquaredLength();
  h1 = firstNearer ? first : second;
  h2 = firstNearer ? second : first;
  return 2;
}

LONG ClosestPointOnSegment(const Vector& a, const Vector& b, const Vector& p, Vector& out) {
  const Real length2 = (b - a).GetSquaredLength();
  if (length2 == 0.0) {
    out = a;
    return 0;
  }
  // For a (0,0,0), b (2,0,0) and p (5,1,0), t = 10/4 = 2.5, so the answer is clamped to b. A p
  // that projects exactly onto an end gives 0 or 1 here and still returns 1.
  const Real t = -Dot(a - p, b - a) / length2;
  if (t < 0.0) {
    out = a;
    return 0;
  }
  if (t > 1.0) {
    out = b;
    return 0;
  }
  out = a + (b - a) * t;
  return 1;
}

LONG ClosestPointOnSegment2D(const Point2D& a, const Point2D& b, const Point2D& p, Point2D& out) {
  Vector q;
  const LONG inside = ClosestPointOnSegment(Vector(a.x, a.y, 0), Vector(b.x, b.y, 0), Vector(p.x, p.y, 0), q);
  out = {q.x, q.y};
  return inside;
}

LONG IsOpposite(const Vector& a, const Vector& b) {
  const Real dot = Dot(a, b);
  return (dot < 0.0 || std::isnan(dot)) ? 1 : 0;
}

Real DotXZ(const Vector& a, const Vector& b) { return a.x * b.x + a.z * b.z; }

Real CrossXZ(const Vector& a, const Vector& b) { return std::fabs(a.z * b.x - a.x * b.z); }

Real LengthSquaredXZ(const Vector& a) { return a.x * a.x + a.z * a.z; }

// Cosine over sine of the angle at a, with the lengths cancelled. CrossXZ drops the sign, so the
// side of ab does not matter and only an obtuse angle gives a negative result. p must be off the
// line ab, or the divisor is zero.
Real CotangentXZ(const Vector& p, const Vector& a, const Vector& b) {
  const Vector ab = b - a, ap = p - a;
  return DotXZ(ab, ap) / CrossXZ(ab, ap);
}

void PolygonWeightsXZ(const Vector& p, const Vector* corners, const LONG& count, Real* weights) {
  if (count < 1) return;
  float sum = 0.0f;
  for (LONG i = 0; i < count; ++i) {
    const Vector& here = corners[i];
    // count is added first because i - 1 is negative at i = 0 and % would keep that sign.
    const Vector& prev = corners[(i - 1 + count) % count];
    const Vector& next = corners[(i + 1) % count];
    const float distance2 = static_cast<float>(LengthSquaredXZ(p - here));
    // At the centre of a unit square both angles are 45 degrees and distance2 is 0.5, so each raw
    // weight is (1 + 1) / 0.5 = 4, the sum is 16 and each final weight is 0.25.
    weights[i] = (CotangentXZ(p, here, prev) + CotangentXZ(p, here, next)) / distance2;
    sum += static_cast<float>(weights[i]);
  }
  for (LONG i = 0; i < count; ++i) weights[i] /= sum;
}

LONG BarycentricByArea(const Vector& a, const Vector& b, const Vector& c, const Vector& p, Real& wa, Real& wb,
                       Real& wc) {
  const Real whole = TriangleArea(a, b, c);
  wa = TriangleArea(p, b, c) / whole;
  wb = TriangleArea(p, a, c) / whole;
  wc = TriangleArea(p, a, b) / whole;
  // The areas are unsigned, so they add up to the whole only when p lies in the triangle. For the
  // corners (0,0,0), (1,0,0), (0,1,0) and p (2,2,0) the weights are 3, 2 and 2, far from 1. A
  // triangle without area ends in NaN or infinity, which also fails.
  return std::fabs(1.0 - wa - wb - wc) <= static_cast<Real>(1e-5f) ? 1 : 0;
}

LONG PlaneBoxOverlap(const Vector& n, Real d, const Vector& half) {
  Vector vmin, vmax;
  for (int q = 0; q < 3; ++q) {
    // vmin and vmax are the box corners lying farthest against and along n, so the plane meets the
    // box exactly when they are not strictly on the same side.
    vmin[q] = n[q] > 0.0 ? -half[q] : half[q];
    vmax[q] = n[q] > 0.0 ? half[q] : -half[q];
  }
  if (Dot(n, vmin) + d > 0.0) return 0;
  return Dot(n, vmax) + d >= 0.0 ? 1 : 0;
}

LONG TriangleBoxOverlap(const Vector& centre, const Vector& half, const Vector& k0, const Vector& k1,
                        const Vector& k2) {
  const Vector v[3] = {k0 - centre, k1 - centre, k2 - centre};
  const Vector e[3] = {v[1] - v[0], v[2] - v[1], v[0] - v[2]};
  // Nine axes: each edge crossed with x, y and z. The two corners the edge does not start from are
  // enough; the third projects onto one of them.
  for (int i = 0; i < 3; ++i) {
    const Vector& ed = e[i];
    // Both ends of an edge project to the same value on an axis perpendicular to it, so pa, one
    // end, and pb, the corner opposite the edge, cover the whole triangle.
    const Vector& pa = v[i == 2 ? 0 : i];
    const Vector& pb = v[(i + 2) % 3];
    const Real fx = std::fabs(ed.x), fy = std::fabs(ed.y), fz = std::fabs(ed.z);
    // x axis
    if (AxisSeparates(ed.z * pa.y - ed.y * pa.z, ed.z * pb.y - ed.y * pb.z, fz * half.y + fy * half.z)) return 0;
    // y axis
    if (AxisSeparates(-ed.z * pa.x + ed.x * pa.z, -ed.z * pb.x + ed.x * pb.z, fz * half.x + fx * half.z)) return 0;
    // z axis
    if (AxisSeparates(ed.y * pa.x - ed.x * pa.y, ed.y * pb.x - ed.x * pb.y, fy * half.x + fx * half.y)) return 0;
  }
  for (int axis = 0; axis < 3; ++axis) {
    const Real lo = std::min({v[0][axis], v[1][axis], v[2][axis]});
    const Real hi = std::max({v[0][axis], v[1][axis], v[2][axis]});
    if (lo > half[axis] || hi < -half[axis]) return 0;
  }
  // Last axis, the triangle's own normal; d is chosen so that the plane passes through v[0].
  // Reaching this point means the other twelve axes found no gap.
  const Vector normal = Cross(e[0], e[1]);
  return PlaneBoxOverlap(normal, -Dot(normal, v[0]), half);
}

void GridCursor::Sample(GridCursorSample& out) const {
  out.object = object;
  out.cellX = x;
  out.cellY = y;
}

void GridCursor::SampleCentred(GridCursorSample& out, Bool flipX, Bool flipY) const {
  out.object = object;
  out.cellX = flipX ? x - 0.5 : x + 0.5;
  out.cellY = flipY ? y - 0.5 : y + 0.5;
}

// With width 3 and height 2 the cells run (0,0), (1,0), (2,0), (1,1), (2,1), because a row change
// falls through to the x step. The ends are found by exact equality, so the counts and the
// position must be whole numbers.
LONG GridCursor::Advance() {
  if (x == width - 1.0) {
    x = 0.0;
    if (y == height - 1.0) {
      y = 0.0;
      return 0;
    }
    y += 1.0;
  }
  x += 1.0;
  return 1;
}
