// Small primitives that force and constraint objects draw their gizmos and fields with. They draw
// through the view's current matrix and pen; nothing is kept between calls.
#pragma once

#include "host/base_draw.h"
#include "host/vector_math.h"

// An arrow along the frame's third axis from its origin: a shaft of length `length`, then a flat
// head in the plane of the third and second axes, `headHalfWidth` wide each side and five
// half-widths long.
void DrawArrow(const Matrix& frame, BaseDraw* bd, Real length, Real headHalfWidth);

// The twelve edges of the box [low, high] under m.
void DrawBox(const Vector& low, const Vector& high, BaseDraw* bd, const Matrix& m);

// Three orthogonal ellipses of a wire ellipsoid: the frame's axes scaled by radii. The frame is
// taken by value and changed inside only.
void DrawAxisCircles(Matrix frame, BaseDraw* bd, const Vector& radii);

// A frame whose third axis is the unit of v; the identity for a zero vector.
Matrix FrameFromDirection(const Vector& v);
