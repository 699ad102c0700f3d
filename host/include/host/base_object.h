// Objects and tags.
//
//   BaseObject* op = BaseObject::Alloc(Onull);
//   doc->InsertObject(op, nullptr, nullptr);
//   op->SetMg(MatrixMove(Vector(0, 10, 0)));
//   BaseObject::Free(op);   // takes it out of the document first
#pragma once

#include <vector>

#include "host/base_select.h"
#include "host/base_time.h"
#include "host/list_node.h"

class BaseShader;
class BaseTag;
class BaseThread;
class HierarchyHelp;
class LineObject;
class SplineObject;

enum : LONG {
  HDIRTYFLAGS_OBJECT = 1,
  HDIRTYFLAGS_OBJECT_MATRIX = 2,
};

// A key of an object's local transform: position, rotation (HPB, radians) and scale at a time.
struct TransformKey {
  BaseTime time;
  Vector position;
  Vector rotation;
  Vector scale{1.0, 1.0, 1.0};
};

class BaseObject : public BaseList2D {
 public:
  // A new object of a registered type, its plug-in data initialised; nullptr for an unknown type
  // or a failed `Init`.
  static BaseObject* Alloc(LONG type);
  // Takes the object out of its list and frees it with its children, tags and caches.
  static void Free(BaseObject*& op);

  BaseObject* GetNext() const { return static_cast<BaseObject*>(GeListNode::GetNext()); }
  BaseObject* GetPred() const { return static_cast<BaseObject*>(GeListNode::GetPred()); }
  BaseObject* GetUp() const { return static_cast<BaseObject*>(GeListNode::GetUp()); }
  BaseObject* GetDown() const { return static_cast<BaseObject*>(GeListNode::GetDown()); }
  BaseObject* GetDownLast() const { return static_cast<BaseObject*>(GeListNode::GetDownLast()); }

  // Local matrix (relative to the parent) and global matrix.
  Matrix GetMl() const { return ml_; }
  void SetMl(const Matrix& m);
  Matrix GetMg() const;
  void SetMg(const Matrix& m);
  // The parent's global matrix (identity at the top).
  Matrix GetUpMg() const;

  // The enabled check box.
  Bool GetDeformMode() const { return enabled_; }
  void SetDeformMode(Bool mode);
  // The object's own editor visibility (901): MODE_ON, MODE_OFF or MODE_UNDEF.
  LONG GetEditorMode() const;

  // Info bits of the object's type (OBJECT_GENERATOR ...).
  LONG GetInfo() const;

  // Animation of the local matrix, applied by `BaseDocument::AnimateObject` and by every pass with
  // animation: between two keys position, rotation and scale each run linearly, before the first
  // and after the last key the end key holds. A key at a time already keyed replaces it.
  void SetTransformKey(const TransformKey& key);
  const std::vector<TransformKey>& GetTransformKeys() const { return keys_; }
  // The local matrix the keys give at `time`; FALSE without keys.
  Bool GetAnimatedMl(const BaseTime& time, Matrix& ml) const;

  BaseTag* GetFirstTag() const;
  // The nr-th tag of `type`, or nullptr.
  BaseTag* GetTag(LONG type, LONG nr = 0) const;
  // After `pred`, or first without one; the tag leaves any list it was in.
  void InsertTag(BaseTag* tp, BaseTag* pred = nullptr);
  // Allocates a tag of `type` and inserts it; nullptr when the type is unknown.
  BaseTag* MakeTag(LONG type, BaseTag* pred = nullptr);

  // Shaders the object owns (freed, copied and stored with it); its parameters link to them.
  BaseShader* GetFirstShader() const;
  // As the first shader, or after `pred`.
  void InsertShader(BaseShader* sh, BaseShader* pred = nullptr);

  // A number the object carries for whoever made it (a generator numbers the objects of its
  // cache); 0 at first, copied with the object, not stored.
  LONG GetUniqueIP() const { return uniqueIP_; }
  void SetUniqueIP(LONG ip) { uniqueIP_ = ip; }

  // The generator's output, its deformed copy, and for objects inside a cache the generator that
  // built it.
  BaseObject* GetCache(HierarchyHelp* hh = nullptr) const { return cache_; }
  // The document of the object's list; for an object inside a cache, its generator's document, so
  // that links among the objects of a cache resolve in the document the cache belongs to.
  BaseDocument* GetDocument() const override;
  BaseObject* GetDeformCache() const { return deformCache_; }
  BaseObject* GetCacheParent() const { return cacheParent_; }
  // TRUE when there is no cache or the data or the matrix changed since it was built.
  Bool CheckCache(HierarchyHelp* hh = nullptr) const;
  // TRUE when a counter of `flags` (DIRTYFLAGS_DATA, DIRTYFLAGS_MATRIX) changed since the cache
  // was built.
  Bool IsDirty(LONG flags) const;

  // The spline the object stands for: a spline object itself; for a spline generator (info
  // OBJECT_ISSPLINE) its contour, kept by the object and made again after a data change, else a
  // spline in its cache; nullptr for anything else. The object owns the answer.
  SplineObject* GetRealSpline();
  // A counter over the object, its children and its caches: data changes (HDIRTYFLAGS_OBJECT)
  // and matrix changes (HDIRTYFLAGS_OBJECT_MATRIX); it changes whenever one of theirs does.
  ULONG GetHDirty(LONG flags) const;

 protected:
  BaseObject();
  ~BaseObject() override;
  Bool GetHostParameter(const DescID& id, GeData& t_data) const override;
  Bool SetHostParameter(const DescID& id, const GeData& t_data) override;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;
  void FreeOwned() override;

 private:
  friend struct hostimpl::NodeAccess;
  Matrix ml_;
  Bool enabled_ = TRUE;
  hostimpl::ListHead tags_{this};
  hostimpl::ListHead shaders_{this};
  LONG uniqueIP_ = 0;
  BaseObject* cache_ = nullptr;
  BaseObject* deformCache_ = nullptr;
  BaseObject* cacheParent_ = nullptr;
  SplineObject* contour_ = nullptr;
  ULONG contourData_ = 0;
  ULLONG deformStamp_ = 0;
  ULONG builtData_ = 0;
  ULONG builtMatrix_ = 0;
  std::vector<TransformKey> keys_;  // by time
};

class PointObject : public BaseObject {
 public:
  LONG GetPointCount() const { return LONG(points_.size()); }
  const Vector* GetPointR() const { return points_.data(); }
  Vector* GetPointW() { return points_.data(); }
  // The selected points, by index; the object owns it and copies it with itself. Indices may lie
  // beyond the point count (a selection is kept when points go).
  BaseSelect* GetPointS() { return &pointSelection_; }

 protected:
  friend struct hostimpl::NodeAccess;
  PointObject() = default;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;
  std::vector<Vector> points_;
  BaseSelect pointSelection_;
};

// Four corner indices; a triangle repeats its last corner (c == d).
struct CPolygon {
  LONG a = 0, b = 0, c = 0, d = 0;
  CPolygon() = default;
  CPolygon(LONG ia, LONG ib, LONG ic) : a(ia), b(ib), c(ic), d(ic) {}
  CPolygon(LONG ia, LONG ib, LONG ic, LONG id) : a(ia), b(ib), c(ic), d(id) {}
  bool operator==(const CPolygon&) const = default;
};

class PolygonObject : public PointObject {
 public:
  // nullptr for negative counts or when memory is short.
  static PolygonObject* Alloc(LONG pcnt, LONG vcnt);

  LONG GetPolygonCount() const { return LONG(polygons_.size()); }
  const CPolygon* GetPolygonR() const { return polygons_.data(); }
  CPolygon* GetPolygonW() { return polygons_.data(); }
  // Keeps the leading points and polygons; new ones are zero. FALSE for negative counts.
  Bool ResizeObject(LONG pcnt, LONG vcnt);
  // As GetClone, but the copy's point and polygon arrays, and its Tuvw and Tnormal tags matched by
  // type and order, are `donor`'s: an object about to be freed (a generator's last cache) whose
  // memory the copy writes into instead of fresh memory. The donor is left without them. A null
  // donor, or one in this object's hierarchy, gives a plain clone.
  PolygonObject* GetCloneReusing(PolygonObject* donor, LONG flags, AliasTrans* trans) const;

 protected:
  friend struct hostimpl::NodeAccess;
  PolygonObject() = default;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;

 private:
  std::vector<CPolygon> polygons_;
};

// Interpolations of a spline, its parameters, and the tables of a line object.
enum : LONG {
  SPLINETYPE_LINEAR = 0,
  SPLINETYPE_SMOOTH = 1,  // a Catmull-Rom curve through the points
  SPLINEOBJECT_TYPE = 1000,           // integer: the interpolation (0 linear; 1 to 4 smooth)
  SPLINEOBJECT_INTERPOLATION = 1001,  // integer: how intermediate points are placed (kept, not used)
  SPLINEOBJECT_CLOSED = 1002,         // bool: every segment returns to its first point
  SPLINEOBJECT_SUB = 1003,            // integer: number of intermediate points (kept, not used)
  SPLINEOBJECT_ANGLE = 1004,          // real: angle between intermediate points (kept, not used)
  SPLINEOBJECT_MAXIMUMLENGTH = 1005,  // real: longest span between intermediate points (kept, not used)
  Tsegment = 5672,  // a line object's segment table
  Tline = 5680,     // a line object's line table
};

// One segment of a line object: its vertex count and whether it is closed.
struct SegmentEntry {
  LONG cnt = 0;
  Bool closed = FALSE;
};
static_assert(sizeof(SegmentEntry) == 8);

// One vertex of a line object: its distance along its segment from the segment's first vertex, and
// its position parameter on the spline, that distance over the segment's length (0 to 1; i/(n-1)
// for a segment without length).
struct LineEntry {
  Real length = 0.0;
  Real t = 0.0;
};
static_assert(sizeof(LineEntry) == 16);

class SplineObject : public PointObject {
 public:
  // `type` is the interpolation of the spline (SPLINETYPE_*); nullptr for a negative count.
  static SplineObject* Alloc(LONG pcnt, LONG type);

  LONG GetInterpolationType() const { return splineType_; }
  Bool IsClosed() const { return closed_; }
  void SetClosed(Bool closed);
  Bool ResizeObject(LONG pcnt);
  // Segments as point counts in point order; none means one segment of every point. FALSE (and
  // nothing changed) unless the counts are positive and add up to the point count.
  Bool SetSegments(const std::vector<LONG>& counts);
  LONG GetSegmentCount() const { return segments_.empty() ? 1 : LONG(segments_.size()); }
  const std::vector<LONG>& GetSegments() const { return segments_; }
  // The polyline the spline shows as, in the spline's frame and standing at its global matrix:
  // per segment its points for a linear spline, else round(8 x lod) steps (at least 1) of a
  // Catmull-Rom curve per span through them, ends included; a closed segment comes back to its
  // first point, which it repeats as its last vertex. The line object carries the segment and line
  // tables. A new object of type Oline that the caller frees; nullptr without points. `bt` may be
  // null.
  LineObject* GetLineObject(BaseDocument* doc, Real lod, BaseThread* bt) const;

 protected:
  friend struct hostimpl::NodeAccess;
  SplineObject() = default;
  Bool GetHostParameter(const DescID& id, GeData& t_data) const override;
  Bool SetHostParameter(const DescID& id, const GeData& t_data) override;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;

 private:
  LONG splineType_ = 0;
  Bool closed_ = FALSE;
  std::vector<LONG> segments_;
};

class LineObject : public PointObject {
 public:
  // nullptr for a negative count.
  static LineObject* Alloc(LONG pcnt);
  // The point count; the line table follows it, the segment table is left as it is.
  Bool ResizeObject(LONG pcnt);
  // The segment table (Tsegment); empty for a line object made without one.
  LONG GetSegmentCount() const { return LONG(segments_.size()); }
  const SegmentEntry* GetSegmentR() const { return segments_.data(); }
  Bool SetSegments(const std::vector<SegmentEntry>& segments);
  // The line table (Tline): one entry per point.
  const LineEntry* GetLineR() const { return line_.data(); }
  LineEntry* GetLineW() { return line_.data(); }

 protected:
  friend struct hostimpl::NodeAccess;
  LineObject() = default;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;

 private:
  std::vector<SegmentEntry> segments_;
  std::vector<LineEntry> line_;
};

// The built-in spline primitives: generators whose contour is a spline (a circle of radius
// PRIM_SPLINE_RADIUS in the x-y plane, PRIM_SPLINE_SEGMENTS spans, first point repeated last).
enum : LONG {
  Osplineprimitive_first = 5175,
  Osplineprimitive_last = 5188,
  PRIM_SPLINE_RADIUS = 2010,    // real, 200
  PRIM_SPLINE_SEGMENTS = 2011,  // integer, 16 (at least 3 are used)
};

class BaseTag : public BaseList2D {
 public:
  static BaseTag* Alloc(LONG type);
  static void Free(BaseTag*& tag);

  BaseTag* GetNext() const { return static_cast<BaseTag*>(GeListNode::GetNext()); }
  BaseTag* GetPred() const { return static_cast<BaseTag*>(GeListNode::GetPred()); }
  // The object the tag sits on, or nullptr.
  BaseObject* GetObject() const;

 protected:
  friend struct hostimpl::NodeAccess;
  BaseTag() = default;
};
