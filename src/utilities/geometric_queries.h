// @brief Stateless geometric queries: segment and line intersections in the plane, point-in-polygon
// tests, closest points, rays and segments against boxes, triangles and spheres, the separating-axis
// triangle/box test, polygon weights in the XZ plane, and a cursor over the cells of a grid.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"

class BaseList2D;

struct Point2D {
  Real x = 0.0, y = 0.0;
};

// 1 when segments a-b and c-d cross (both parameters in [0, 1]); outputs narrowed to float.
LONG SegmentIntersection2D(const Point2D& a, const Point2D& b, const Point2D& c, const Point2D& d, float& x,
                           float& y, float& s, float& t);
// 1 unless the lines are parallel.
LONG LineIntersection2D(const Point2D& a, const Point2D& b, const Point2D& c, const Point2D& d, Real& s, Real& t,
                        Real& x, Real& y);
// Strictly inside; a degenerate triangle contains nothing.
LONG PointInTriangle2D(const Point2D& p, const Point2D& a, const Point2D& b, const Point2D& c);
LONG PointInQuad2D(const Point2D& p, const Point2D& a, const Point2D& b, const Point2D& c, const Point2D& d);
// The homogeneous line through a and b, unit length (zero when a equals b).
void LineThroughPoints2D(const Point2D& a, const Point2D& b, Vector& line);

// Shortest segment pa-pb between lines p1-p2 and p3-p4; 0 when either line or the pair is degenerate.
LONG ClosestPointsOfLines(const Vector& p1, const Vector& p2, const Vector& p3, const Vector& p4, Vector& pa,
                          Vector& pb, Real& mua, Real& mub);
// The infinite line through a and b against the box.
LONG LineHitsBox(const Vector& a, const Vector& b, const Vector& boxMin, const Vector& boxMax);
// Segment o + t d, t in [0, 1]; point and t are written when given.
LONG SegmentHitsTriangle(const Vector& o, const Vector& d, const Vector& a, const Vector& b, const Vector& c,
                         Vector* point, Real* t);
LONG RayHitsTriangle(const Vector& o, const Vector& d, const Vector& a, const Vector& b, const Vector& c,
                     Vector& point, Bool unbounded);
// Touching boxes overlap.
LONG BoxesOverlap(const Vector& aMin, const Vector& aMax, const Vector& bMin, const Vector& bMax);
// Hits of the line p1-p2 with the sphere: 0, 1 (tangent) or 2, h1 the one nearer the origin.
LONG LineSphereHits(const Vector& p1, const Vector& p2, const Vector& centre, const float& r, Vector& h1,
                    Vector& h2);
// 1 inside the segment, 0 at an end (a zero-length segment answers a).
LONG ClosestPointOnSegment(const Vector& a, const Vector& b, const Vector& p, Vector& out);
LONG ClosestPointOnSegment2D(const Point2D& a, const Point2D& b, const Point2D& p, Point2D& out);
// a . b < 0, also when the product is not a number.
LONG IsOpposite(const Vector& a, const Vector& b);
Real DotXZ(const Vector& a, const Vector& b);
Real CrossXZ(const Vector& a, const Vector& b);
Real LengthSquaredXZ(const Vector& a);
Real CotangentXZ(const Vector& p, const Vector& a, const Vector& b);
// Generalised barycentric weights of a convex polygon in the XZ plane; nothing for count < 1.
void PolygonWeightsXZ(const Vector& p, const Vector* corners, const LONG& count, Real* weights);
LONG BarycentricByArea(const Vector& a, const Vector& b, const Vector& c, const Vector& p, Real& wa, Real& wb,
                       Real& wc);
LONG TriangleBoxOverlap(const Vector& centre, const Vector& half, const Vector& k0, const Vector& k1,
                        const Vector& k2);
LONG PlaneBoxOverlap(const Vector& n, Real d, const Vector& half);

// What a grid cursor hands on for a cell: the sampled object and the cell's position.
struct GridCursorSample {
  BaseList2D* object = nullptr;
  Real cellX = 0.0, cellY = 0.0;
};

struct GridCursor {
  Real reserved0 = 0.0, reserved1 = 0.0;
  BaseList2D* object = nullptr;
  Real reserved2 = 0.0;
  Real width = 0.0, height = 0.0;  // cell counts
  Real x = 0.0, y = 0.0;           // current cell

  void Sample(GridCursorSample& out) const;
  void SampleCentred(GridCursorSample& out, Bool flipX, Bool flipY) const;
  // 1 while cells remain; 0 when it wrapped back to (0, 0). After the last column it continues at
  // column 1 of the next row.
  LONG Advance();
};
