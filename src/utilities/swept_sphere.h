// @brief Continuous collision of a sphere moving along a straight displacement against a triangle:
// the first time it touches the face, an edge or a corner, and the contact normal. Times are the
// fraction of the displacement travelled (0 to 1); a negative time is minus the penetration depth of
// a sphere that already overlaps. Every sweep replaces the caller's best time only with an equal or
// earlier one. Positions in double, times and squared terms in float.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"

struct CollisionTriangle {
  Vector a, b, c;
  Vector normal;  // unit, along (b - a) x (c - a); used as given

  CollisionTriangle() = default;
  CollisionTriangle(const Vector& ca, const Vector& cb, const Vector& cc, const Vector& n)
      : a(ca), b(cb), c(cc), normal(n) {}

  // Inside the triangle's prism; points on an edge count as inside.
  Bool Contains(const Vector& p) const;
  // Region of the closest point q: 0 the face, 1 to 3 the edges c-a, a-b, b-c, 4 to 6 the corners
  // a, b, c.
  LONG ClosestPoint(const Vector& p, Vector& q) const;
  Bool SweepSphere(const Vector& p, const Vector& v, float r, Vector& n, float& t) const;
};

// Contact with the plane through q with normal m: the touching point c and time t. A sphere that
// does not reach the plane and is not moving towards it makes no contact.
Bool SweepSpherePlane(const Vector& p, const Vector& v, float r, const Vector& q, const Vector& m, Vector& c,
                      float& t);
Bool SweepSphereEdge(const Vector& p, const Vector& v, float r, const Vector& e0, const Vector& e1, Vector& n,
                     float& t);
Bool SweepSphereVertex(const Vector& p, const Vector& v, float r, const Vector& q, Vector& n, float& t);

// The smaller non-negative root of qa t^2 + qb t + qc, else the larger one when non-negative.
Bool SmallestNonNegativeRoot(float qa, float qb, float qc, float& t);
// Normalises v in place (unchanged when zero); answers its former length.
float NormalizeGetLength(Vector& v);
