/*
 * Evaluates a uniform Catmull-Rom curve through an array of points, with t from 0 to 1 spanning
 * the whole array.
 */
#include "host/knot_spline.h"

#include <cmath>

Vector KnotSpline(Real t, const Vector* knots, LONG count) {
  if (!knots || count <= 0) return Vector();
  if (count == 1 || !(t == t)) return knots[0];
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  const Real x = t * Real(count - 1);
  LONG i = LONG(std::floor(x));
  // At t = 1 with 4 knots, x is 3, so i drops to 2 and u becomes 1, giving the last knot.
  if (i >= count - 1) i = count - 2;
  const Real u = x - Real(i);
  const Vector& p1 = knots[i];
  const Vector& p2 = knots[i + 1];
  // Mirrored ends: the missing neighbour is the reflection of the next knot inwards.
  const Vector p0 = i > 0 ? knots[i - 1] : p1 * 2.0 - p2;
  const Vector p3 = i + 2 < count ? knots[i + 2] : p2 * 2.0 - p1;
  const Real u2 = u * u, u3 = u2 * u;
  return 0.5 * (p1 * 2.0 + (p2 - p0) * u + (p0 * 2.0 - p1 * 5.0 + p2 * 4.0 - p3) * u2 +
                (p1 * 3.0 - p0 - p2 * 3.0 + p3) * u3);
}
