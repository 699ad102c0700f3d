// @brief A rail spline swept into a polygon object for many thin blades seen by one camera: a ring
// at every point of the rail's line cache, quads between rings and caps on every rail segment;
// ring size and point count fall off with the distance from the camera, two-point rings are flat
// ribbons that may turn towards it, and faces turned away from the view are left out together
// with the points only they used.
#pragma once

#include "host/types.h"
#include "host/variable_tags.h"
#include "host/vector_math.h"

class BaseDocument;
class BaseDraw;
class BaseObject;
class LineObject;
class PolygonObject;
class SplineData;
struct CPolygon;
struct SegmentEntry;

// Owned by the caller; the builder keeps a pointer and overwrites `nearCount` with a profile's
// point count.
struct SplineToPolygonSettings {
  const SplineData* widthA = nullptr;  // ring extent along the frame's second axis, by ring parameter
  const SplineData* widthB = nullptr;  // the same along the first axis
  LONG useOrthonormalBasis = 0;        // start frames from OrthonormalBasis instead of world up
  Real nearRadius = 1.0, farRadius = 1.0;
  LONG nearCount = 4, farCount = 4;  // ring points at and beyond the near and far distances
  Real nearDistance = 0.0, farDistance = 0.0;
  LONG uvw = 0;        // give the result a UVW tag
  LONG cull = 0;       // leave out faces turned away from the view
  LONG billboard = 0;  // turn flat rings about the rail towards the camera
  Real angleOffset = 0.0;  // radians, turns the regular ring about the rail
};

class SplineToPolygon {
 public:
  // `rail` must be a spline (info OBJECT_ISSPLINE), `profile` a spline or null; the builder takes
  // their line objects now. The view and document give the camera and the culling; either may be
  // null (no view: nothing is culled and the camera stands at the origin).
  SplineToPolygon(const Matrix& placement, SplineToPolygonSettings* settings, BaseObject* rail, BaseObject* profile,
                  BaseDocument* doc, BaseDraw* view);
  virtual ~SplineToPolygon();
  SplineToPolygon(const SplineToPolygon&) = delete;
  SplineToPolygon& operator=(const SplineToPolygon&) = delete;

  // A new polygon object the caller owns, or nullptr: invalid construction, fewer than two ring
  // points, no rail points, rail segments of unequal length or of one point, a missing width
  // curve, or memory refused. With `uvw` set in the settings a new UVW tag goes onto the object
  // (first) and, when `uvwOut` is given, out through it; a tag already there gets MSG_UPDATE.
  PolygonObject* Build(UVWTag** uvwOut);

  // Grow the polygon (with its UVW records) or point array by n entries; FALSE, nothing changed,
  // when there is no array or memory is refused.
  Bool GrowPolygons(LONG n);
  Bool GrowPoints(LONG n);
  // UVW record i to polygon i of the tag, for every polygon built.
  void CopyUVW(UVWTag* tag) const;

  Bool IsValid() const { return valid_; }
  LONG GetPointCapacity() const { return pointCapacity_; }
  LONG GetPolygonCapacity() const { return polygonCapacity_; }

 private:
  void FreeArrays();
  bool Ensure(LONG polygons, LONG points);
  void LevelOfDetail();
  void PlaceFrame(const Matrix& frame);
  void MakeBillboard();
  bool Away(const CPolygon& p) const;
  bool Away(const Vector& a, const Vector& b, const Vector& c, const Vector& d) const;
  Vector RingPoint(LONG j, LONG n) const;
  Vector FlatVector() const;
  void Emit(const CPolygon& p, const UVWStruct& uv);
  void RemovePoint(LONG x, LONG newest);

  void StartFlat();
  void AddFlat(LONG k);
  void StartCapped();
  void StartFan();
  void AddRing(LONG k);
  void EndTriangle();
  void EndQuad();
  void EndFan();
  void DropUnusedPoints();
  void DropUnusedLastRing();
  void DropFanCentre();

  LONG pointCount_ = 0, polygonCount_ = 0;
  Vector current_, next_;
  Matrix frame_;
  Real sinOffset_ = 0.0, cosOffset_ = 1.0;
  LineObject* railLine_ = nullptr;
  LineObject* profileLine_ = nullptr;
  const Vector* profilePoints_ = nullptr;
  LONG profileCount_ = 0;
  const Vector* railPoints_ = nullptr;
  LONG railCount_ = 0, segmentCount_ = 0;
  const SegmentEntry* segments_ = nullptr;
  BaseDraw* view_ = nullptr;
  BaseDocument* doc_ = nullptr;
  SplineToPolygonSettings* settings_ = nullptr;
  LONG ringCount_ = 0;
  Real radius_ = 0.0;
  LONG* previousRing_ = nullptr;
  LONG* currentRing_ = nullptr;
  LONG listSize_ = 0;
  LONG previousAdded_ = 0, currentAdded_ = 0;
  Bool valid_ = FALSE, hasProfile_ = FALSE;
  Matrix railMg_, placement_, billboard_;
  UVWStruct* uvws_ = nullptr;
  Vector* points_ = nullptr;
  CPolygon* polygons_ = nullptr;
  LONG pointCapacity_ = 0, polygonCapacity_ = 0;

  // Per build: the camera, the switches and the radii and step of the ring being placed.
  Vector eye_;
  bool writeUvw_ = false, cull_ = false, billboardOn_ = false, failed_ = false;
  Real r1_ = 0.0, r2_ = 0.0, step_ = 0.0;
};
