// The shader library's spline through an array of vectors: a smooth curve that passes through
// every knot in order, evaluated at a parameter from 0 (first knot) to 1 (last knot).
//
//   const Vector knots[] = {a, b, c, d};
//   Vector p = KnotSpline(0.5, knots, 4);   // between b and c
#pragma once

#include "host/types.h"
#include "host/vector_math.h"

// Uniform Catmull-Rom through the knots, the ends extended by mirroring their neighbours; t is
// clamped to [0, 1]. One knot gives that knot; no knots, a null array or a t that is not a number
// give the zero vector (the first knot for NaN when there is one).
Vector KnotSpline(Real t, const Vector* knots, LONG count);
