// @brief Small vector and matrix routines of the sweep and extrusion library: quad normals, back-face
// test against a view's camera, a (mirrored) frame around a direction, matrix blending, a slab test
// of a ray against a box, and the face record of the extrusions. Stateless, no allocation.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"

class BaseContainer;
class BaseDraw;
class BaseObject;
class LineObject;
class PointObject;
class PolygonObject;
class SplineData;
class UVWTag;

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

// Settings of the sweeps and extrusions, a container read with these ids.
using SweepSettings = BaseContainer;
enum : LONG {
  SWEEP_FRACTION = 0,         // real 1.0: the leading part of the path (by its line parameter) to sweep
  SWEEP_EXTENT = 1,           // real 2.0: the tube's factor on both extent curves
  SWEEP_BASIS_FRAME = 2,      // flag 1: a run's first frame from OrthonormalBasis, else against world y
  SWEEP_ABSOLUTE_CURVES = 3,  // flag 0: curves read at the line parameter t, else at t / fraction
  SWEEP_UVW = 4,              // flag 1 (0 for the face extrusion): write texture coordinates
  SWEEP_CORNERS = 5,          // integer 3: corners of the tube's generated cross-section
  SWEEP_CAPS = 6,             // flag 1: close the ends of every run
};

// The stateless object the sweeps and extrusions are members of.
//
// Paths are line objects: their points, their line table's parameter t (0 to 1 along a segment) and
// their segment count S. The points are swept in runs of m / S points (one run without segment
// records), each run a tube with its own caps. A ring's frame has its z axis along the path pointing
// backwards; it is bent half way at every point so that rings on a curved path do not shear.
class SweepTools {
 public:
  // Each of the twelve numbers blended on its own; nothing re-normalised.
  Matrix LerpMatrix(const Matrix& m0, const Matrix& m1, Real t) const;

  // The profile's points (at least 2; from 3 on a closed loop, 2 a ribbon that ignores them) placed
  // at every path point, scaled by the scale curve's y and turned by the twist curve (turns), joined
  // by quads, capped and mapped. A new object at the path's global matrix; an empty one for a
  // fraction <= 0; nullptr for missing inputs, an empty path or short memory.
  PolygonObject* SweepProfile(const LineObject* path, const PointObject* profile, const SplineData* scale,
                              const SplineData* twist, const SweepSettings& settings) const;
  // SweepProfile with the profile blended from a to b by the blend curve (no curve: a). Profiles of
  // different point counts: nullptr.
  PolygonObject* SweepMorph(const LineObject* path, const PointObject* a, const PointObject* b,
                            const SplineData* scale, const SplineData* blend, const SplineData* twist,
                            const SweepSettings& settings) const;
  // A capped tube along every segment (all of one point count, covering the path), its extents
  // along the ring's y and x from the height and width curves over each segment. The cross-section
  // is a line object's points, else a regular polygon of the profile's point count (without a
  // profile, SWEEP_CORNERS corners). Polygons that face away from the camera of the active
  // document's view are left empty (their slots are still counted); without an active document
  // nothing is left out. With SWEEP_UVW a new UVW tag goes to the object and out through `uvw`;
  // without, a tag passed in `uvw` receives the coordinates.
  PolygonObject* SweepTube(const LineObject* path, const BaseObject* profile, const SplineData* height,
                           const SplineData* width, UVWTag** uvw, const SweepSettings& settings) const;

  // Sweeps face `face` of `target` along the path (in world space) and appends the rings, joined to
  // the face's corners, and an end cap to `target`. The target, an empty new object for a fraction
  // <= 0, or nullptr for missing inputs, a face that is not one of the target's, or an empty path.
  PolygonObject* ExtrudeFaceAlongPath(PolygonObject* target, const LineObject* path, const SourceFace* face,
                                      const SplineData* scale, const SweepSettings& settings) const;
  // Grows the face outwards in `rings` rings (at least 2), `length` (> 0) of the whole growth: each
  // ring a step of offset.y along the current face normal (offset.x and .z across the first face),
  // its corners at the face's corner distances times the radius curve, then turned about its centre
  // by `angles` about world x, y and z. The face's polygon becomes the cap on the last ring. Anything
  // else changes nothing.
  void ExtrudeFaceSteps(PolygonObject*& target, const SourceFace* face, LONG rings, Real length,
                        const Vector& angles, const Vector& offset, const SplineData* radius) const;
};
