// @brief Small vector and matrix routines of the sweep and extrusion library: quad normals, back-face
// test against a view's camera, a (mirrored) frame around a direction, matrix blending, a slab test
// of a ray against a box, and the face record of the extrusions. Stateless, no allocation.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"

class BaseDraw;

// A triangle is a quad whose corners c and d are equal; the normal is unit length, zero when the
// corners span no area.
Vector QuadNormal(const Vector& a, const Vector& b, const Vector& c, const Vector& d);

// True when the quad's normal points away from the view's camera (its back is seen). No view: false,
// so callers without a view cull nothing.
Bool IsQuadFacingAway(const BaseDraw* view, const Vector& a, const Vector& b, const Vector& c, const Vector& d);

// The direction becomes the y axis; x and z lie across it, z towards world z (world x for a direction
// along z). Mirrored on purpose: x cross y = -z. A zero direction gives the identity.
Matrix MirroredFrameFromDirection(const Vector& direction);

// A ray prepared for RayBoxHit: `inverse` holds 1 / direction per component, `sign` 1 where that is
// negative, so the upper bound is the entry plane on that axis.
struct BoxRay {
  Vector origin;
  Vector direction;
  Vector inverse;
  LONG sign[3] = {0, 0, 0};
};

// Parameters in double, compared in float; true when the ray meets the box (lower, upper) at a
// parameter strictly inside (t0, t1).
Bool RayBoxHit(const Vector box[2], const BoxRay& ray, float t0, float t1);

// One face of an object the extrusions start from.
struct SourceFace {
  const LONG* corners = nullptr;  // a, b, c, d point indices
  LONG count = 0;                 // 3 or 4
  Vector normal;
  Vector centre;
  LONG polygon = 0;
  // Corner i for 0 to 3, corner 0 for anything else.
  LONG GetCorner(LONG i) const;
};

// The stateless object the sweeps and extrusions are members of.
class SweepTools {
 public:
  // Each of the twelve numbers blended on its own; nothing re-normalised.
  Matrix LerpMatrix(const Matrix& m0, const Matrix& m1, Real t) const;
};
