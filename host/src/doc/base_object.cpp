/*
 * Implements scene objects and their tags: transforms, keyframes, shaders, caches and change
 * tracking, plus point, polygon, spline and line objects. Setters mark the object dirty, and
 * IsDirty and GetHDirty read those change counters to tell whether something must be rebuilt.
 * Copying runs down the class chain, a derived CopyHostData calling its base first;
 * GetCloneReusing adds a donor, passed through thread-local state, whose storage the copy takes
 * over. GetLineObject flattens a spline's segments into a LineObject, whose SetSegments builds the
 * length table.
 */
#include "host/base_object.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "host/node_data.h"
#include "host/render.h"
#include "host/variable_tags.h"
#include "node_access.h"

using hostimpl::NodeAccess;
using hostimpl::NodeKind;

namespace {

// The object whose storage the clone of `source` under way takes over.
struct StorageDonor {
  const BaseObject* source = nullptr;
  BaseObject* donor = nullptr;
};
// Set by GetCloneReusing for the length of one clone and seen by this thread alone, since
// CopyHostData has no parameter for it.
thread_local StorageDonor tDonor;

// Children cloned along the way run CopyHostData too; comparing the source keeps the donor from
// them.
BaseObject* DonorOf(const BaseObject* source) { return tDonor.source == source ? tDonor.donor : nullptr; }

}  // namespace

// ---- BaseObject ----

BaseObject::BaseObject() = default;
BaseObject::~BaseObject() = default;

BaseObject* BaseObject::Alloc(LONG type) {
  return static_cast<BaseObject*>(NodeAccess::Alloc(type, NodeKind::Object));
}

void BaseObject::Free(BaseObject*& op) {
  NodeAccess::Free(op);
  op = nullptr;
}

void BaseObject::FreeOwned() {
  while (GeListNode* t = tags_.GetDown()) NodeAccess::Free(t);
  while (GeListNode* sh = shaders_.GetDown()) NodeAccess::Free(sh);
  NodeAccess::InstallCache(this, nullptr);
  if (contour_) {
    GeListNode* c = contour_;
    contour_ = nullptr;
    NodeAccess::Free(c);
  }
  if (deformCache_) {
    GeListNode* d = deformCache_;
    deformCache_ = nullptr;
    NodeAccess::Free(d);
  }
}

void BaseObject::SetMl(const Matrix& m) {
  // An equal matrix leaves the counter alone, or a redundant set would call for a cache rebuild.
  if (m == ml_) return;
  ml_ = m;
  SetDirty(DIRTYFLAGS_MATRIX);
}

Matrix BaseObject::GetUpMg() const {
  BaseObject* up = GetUp();
  return up ? up->GetMg() : Matrix();
}

// Parent matrices multiply from the left up to the root. Under a parent moved by 10 in x, a local
// offset of 1 gives 11; SetMg inverts this, turning a global 11 back into 1.
Matrix BaseObject::GetMg() const { return GetUpMg() * ml_; }

void BaseObject::SetMg(const Matrix& m) { SetMl(Invert(GetUpMg()) * m); }

LONG BaseObject::GetEditorMode() const {
  return GetDataInstance()->GetLong(ID_BASEOBJECT_VISIBILITY_EDITOR, MODE_UNDEF);
}

void BaseObject::SetDeformMode(Bool mode) {
  if (mode == enabled_) return;
  enabled_ = mode;
  SetDirty(DIRTYFLAGS_DATA);
}

LONG BaseObject::GetInfo() const {
  const hostimpl::NodeType* t = hostimpl::FindNodeType(GetType());
  return t ? t->info : 0;
}

// Keeps keys_ sorted by time with one key per time, which the search in GetAnimatedMl needs; a key
// at a taken time replaces the old one.
void BaseObject::SetTransformKey(const TransformKey& key) {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key.time,
                             [](const TransformKey& k, const BaseTime& t) { return k.time < t; });
  if (it != keys_.end() && it->time == key.time) *it = key;
  else keys_.insert(it, key);
  SetDirty(DIRTYFLAGS_DATA);
}

Bool BaseObject::GetAnimatedMl(const BaseTime& time, Matrix& ml) const {
  if (keys_.empty()) return FALSE;
  auto after = std::upper_bound(keys_.begin(), keys_.end(), time,
                                [](const BaseTime& t, const TransformKey& k) { return t < k.time; });
  // Before the first key and from the last one on, a and b are the same key, so f stays 0 and the
  // pose is held. Between keys at 0 s and 2 s, time 0.5 s gives f = 0.25, and x going from 0 to 8
  // gives 2.
  const TransformKey& a = after == keys_.begin() ? keys_.front() : *(after - 1);
  const TransformKey& b = after == keys_.end() ? keys_.back() : *after;
  Real f = 0.0;
  if (&a != &b) f = (time - a.time).Get() / (b.time - a.time).Get();
  auto lerp = [f](const Vector& p, const Vector& q) { return p + (q - p) * f; };
  // The rightmost factor acts first: scale, then rotation, then move.
  ml = MatrixMove(lerp(a.position, b.position)) * HPBToMatrix(lerp(a.rotation, b.rotation)) *
       MatrixScale(lerp(a.scale, b.scale));
  return TRUE;
}

BaseTag* BaseObject::GetFirstTag() const { return static_cast<BaseTag*>(tags_.GetDown()); }

// nr counts down on tags of the wanted type alone, so nr 1 gives the second such tag, whatever
// lies in between.
BaseTag* BaseObject::GetTag(LONG type, LONG nr) const {
  for (BaseTag* t = GetFirstTag(); t; t = t->GetNext())
    if (t->GetType() == type && nr-- == 0) return t;
  return nullptr;
}

void BaseObject::InsertTag(BaseTag* tp, BaseTag* pred) {
  if (!tp) return;
  if (pred && pred->GetObject() == this) tp->InsertAfter(pred);
  else tp->InsertUnder(&tags_);
}

BaseTag* BaseObject::MakeTag(LONG type, BaseTag* pred) {
  BaseTag* t = BaseTag::Alloc(type);
  if (t) InsertTag(t, pred);
  return t;
}

BaseShader* BaseObject::GetFirstShader() const { return static_cast<BaseShader*>(shaders_.GetDown()); }

void BaseObject::InsertShader(BaseShader* sh, BaseShader* pred) {
  if (!sh) return;
  for (BaseShader* s = GetFirstShader(); pred && s; s = s->GetNext())
    if (s == pred) {
      sh->InsertAfter(pred);
      return;
    }
  sh->InsertUnder(&shaders_);
}

// An object in a generated cache hangs in no document list; it finds the document through the
// object the cache belongs to.
BaseDocument* BaseObject::GetDocument() const {
  if (BaseDocument* doc = GeListNode::GetDocument()) return doc;
  return cacheParent_ ? cacheParent_->GetDocument() : nullptr;
}

Bool BaseObject::CheckCache(HierarchyHelp*) const { return !cache_ || IsDirty(DIRTYFLAGS_DATA | DIRTYFLAGS_MATRIX); }

Bool BaseObject::IsDirty(LONG flags) const {
  // Tested for inequality, so a counter that wrapped around still counts as changed.
  if ((flags & DIRTYFLAGS_DATA) && GetDirty(DIRTYFLAGS_DATA) != builtData_) return TRUE;
  if ((flags & DIRTYFLAGS_MATRIX) && GetDirty(DIRTYFLAGS_MATRIX) != builtMatrix_) return TRUE;
  return FALSE;
}

// The sum covers this object, its caches and its children, and has meaning in comparison with an
// earlier one. Counters of 3 here and 2 in a child give 5; one change to the child makes it 6.
ULONG BaseObject::GetHDirty(LONG flags) const {
  const LONG own = ((flags & HDIRTYFLAGS_OBJECT) ? DIRTYFLAGS_DATA : 0) |
                   ((flags & HDIRTYFLAGS_OBJECT_MATRIX) ? DIRTYFLAGS_MATRIX : 0);
  if (!own) return 0;
  // Counters only grow, so the sum moves whenever one of them does.
  ULONG sum = GetDirty(own);
  for (const BaseObject* c : {cache_, deformCache_})
    for (; c; c = c->GetNext()) sum += c->GetHDirty(flags);
  for (const BaseObject* c = GetDown(); c; c = c->GetNext()) sum += c->GetHDirty(flags);
  return sum;
}

Bool BaseObject::GetHostParameter(const DescID& id, GeData& t_data) const {
  // enabled_ is a member and not in the data container, so its id is answered here and set through
  // SetDeformMode.
  if (id[0].id == ID_BASEOBJECT_GENERATOR_FLAG) {
    t_data = GeData(enabled_);
    return TRUE;
  }
  return BaseList2D::GetHostParameter(id, t_data);
}

Bool BaseObject::SetHostParameter(const DescID& id, const GeData& t_data) {
  if (id[0].id == ID_BASEOBJECT_GENERATOR_FLAG) {
    SetDeformMode(t_data.GetBool());
    return TRUE;
  }
  return BaseList2D::SetHostParameter(id, t_data);
}

void BaseObject::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  auto* d = static_cast<BaseObject*>(dest);
  d->ml_ = ml_;
  d->enabled_ = enabled_;
  d->keys_ = keys_;
  d->uniqueIP_ = uniqueIP_;
  BaseObject* donor = DonorOf(this);
  BaseTag* last = nullptr;
  for (BaseTag* t = GetFirstTag(); t; t = t->GetNext()) {
    // A donor's variable tag of the same type becomes the copy, its records overwritten in place.
    BaseTag* reused = donor && dynamic_cast<const VariableTag*>(t) ? donor->GetTag(t->GetType()) : nullptr;
    if (reused) {
      // Once removed from the donor, the tag cannot be picked again; a second source tag of this
      // type gets the donor's next one. The pair is recorded here because this path does not pass
      // through GetClone.
      reused->Remove();
      NodeAccess::Restore(reused, t);
      if (trans) trans->Record(t, reused);
    }
    auto* copy = reused ? reused : static_cast<BaseTag*>(t->GetClone(flags, trans));
    if (!copy) continue;
    d->InsertTag(copy, last);
    last = copy;
  }
  // Shaders come with their own shaders, whatever the flags say of the object's children.
  BaseShader* lastShader = nullptr;
  for (BaseShader* sh = GetFirstShader(); sh; sh = sh->GetNext()) {
    auto* copy = static_cast<BaseShader*>(sh->GetClone(flags & ~COPYFLAGS_NO_HIERARCHY, trans));
    if (!copy) continue;
    d->InsertShader(copy, lastShader);
    lastShader = copy;
  }
}

// ---- point objects ----

void PointObject::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  BaseObject::CopyHostData(dest, flags, trans);
  if (auto* donor = dynamic_cast<PointObject*>(DonorOf(this))) {
    // The swap hands the copy the donor's allocated memory, and the assignment below overwrites
    // the contents, without allocating anew if the memory suffices. The donor is left with what
    // the copy had before, hence its dirty mark.
    static_cast<PointObject*>(dest)->points_.swap(donor->points_);
    donor->SetDirty(DIRTYFLAGS_DATA);
  }
  static_cast<PointObject*>(dest)->points_ = points_;
  static_cast<PointObject*>(dest)->pointSelection_ = pointSelection_;
}

PolygonObject* PolygonObject::Alloc(LONG pcnt, LONG vcnt) {
  if (pcnt < 0 || vcnt < 0) return nullptr;
  auto* op = static_cast<PolygonObject*>(NodeAccess::Alloc(Opolygon, NodeKind::Object));
  // A failed resize must not leak the new object or hand out one of the wrong size.
  if (op && !op->ResizeObject(pcnt, vcnt)) {
    NodeAccess::Free(op);
    return nullptr;
  }
  return op;
}

Bool PolygonObject::ResizeObject(LONG pcnt, LONG vcnt) {
  if (pcnt < 0 || vcnt < 0) return FALSE;
  try {
    points_.resize(size_t(pcnt));
    polygons_.resize(size_t(vcnt));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

void PolygonObject::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  PointObject::CopyHostData(dest, flags, trans);
  if (auto* donor = dynamic_cast<PolygonObject*>(DonorOf(this)))
    static_cast<PolygonObject*>(dest)->polygons_.swap(donor->polygons_);
  static_cast<PolygonObject*>(dest)->polygons_ = polygons_;
}

PolygonObject* PolygonObject::GetCloneReusing(PolygonObject* donor, LONG flags, AliasTrans* trans) const {
  // A donor inside the hierarchy would lose its storage before it is copied itself.
  for (const GeListNode* n = donor; n; n = n->GetUp())
    if (n == this) donor = nullptr;
  // Saved and put back so that a clone started inside another leaves the outer donor in place. The
  // donor stays the caller's to free, but its points, polygons and variable tags may be gone.
  const StorageDonor outer = tDonor;
  tDonor = {this, donor};
  auto* copy = static_cast<PolygonObject*>(GetClone(flags, trans));
  tDonor = outer;
  return copy;
}

SplineObject* SplineObject::Alloc(LONG pcnt, LONG type) {
  if (pcnt < 0) return nullptr;
  auto* op = static_cast<SplineObject*>(NodeAccess::Alloc(Ospline, NodeKind::Object));
  if (!op) return nullptr;
  op->splineType_ = type;
  if (!op->ResizeObject(pcnt)) {
    NodeAccess::Free(op);
    return nullptr;
  }
  return op;
}

Bool SplineObject::ResizeObject(LONG pcnt) {
  if (pcnt < 0) return FALSE;
  try {
    points_.resize(size_t(pcnt));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  // Segments that no longer cover the points give way to one segment.
  LLONG sum = 0;
  for (LONG c : segments_) sum += c;
  // Segments of 4 and 3 points survive a resize to 7 but not to 10; an empty list means one
  // segment over all points.
  if (sum != pcnt) segments_.clear();
  SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

void SplineObject::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  PointObject::CopyHostData(dest, flags, trans);
  auto* d = static_cast<SplineObject*>(dest);
  d->splineType_ = splineType_;
  d->closed_ = closed_;
  d->segments_ = segments_;
}

void SplineObject::SetClosed(Bool closed) {
  closed_ = closed;
  SetDirty(DIRTYFLAGS_DATA);
}

// Takes counts of at least 1 that add up to the point count, or an empty list. GetLineObject steps
// through points_ by these counts and would read past the end if they added up to more.
Bool SplineObject::SetSegments(const std::vector<LONG>& counts) {
  LLONG sum = 0;
  for (LONG c : counts) {
    if (c < 1) return FALSE;
    sum += c;
  }
  if (!counts.empty() && sum != GetPointCount()) return FALSE;
  segments_ = counts;
  SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

Bool SplineObject::GetHostParameter(const DescID& id, GeData& t_data) const {
  if (id[0].id == SPLINEOBJECT_TYPE) {
    t_data = GeData(splineType_);
    return TRUE;
  }
  if (id[0].id == SPLINEOBJECT_CLOSED) {
    t_data = GeData(LONG(closed_ ? 1 : 0));
    return TRUE;
  }
  return PointObject::GetHostParameter(id, t_data);
}

Bool SplineObject::SetHostParameter(const DescID& id, const GeData& t_data) {
  if (id[0].id == SPLINEOBJECT_TYPE) {
    splineType_ = t_data.GetLong();
    SetDirty(DIRTYFLAGS_DATA);
    return TRUE;
  }
  if (id[0].id == SPLINEOBJECT_CLOSED) {
    SetClosed(t_data.GetBool());
    return TRUE;
  }
  return PointObject::SetHostParameter(id, t_data);
}

namespace {

// The polyline of one segment's points p[0..n).
void SegmentPolyline(const Vector* p, LONG n, Bool closed, Bool smooth, LONG k, std::vector<Vector>& out) {
  if (n < 2) {
    if (n == 1) out.push_back(p[0]);
    return;
  }
  // A closed segment has one more span, from the last point back to the first.
  const LONG spans = closed ? n : n - 1;
  if (!smooth) {
    out.insert(out.end(), p, p + n);
    if (closed) out.push_back(p[0]);
    return;
  }
  // Open ends are mirrored so that the curve starts and stops at the end points.
  auto at = [&](LONG i) {
    // The added n keeps the index positive: -1 of 4 points becomes 3.
    if (closed) return p[((i % n) + n) % n];
    if (i < 0) return p[0] * 2.0 - p[1];
    if (i >= n) return p[n - 1] * 2.0 - p[n - 2];
    return p[i];
  };
  for (LONG s = 0; s < spans; ++s) {
    const Vector p0 = at(s - 1), p1 = at(s), p2 = at(s + 1), p3 = at(s + 2);
    // t stops short of 1 because the next span starts at that point; the last one is added after
    // the loop. Four open points with k = 8 give 3 * 8 + 1 = 25 points.
    for (LONG j = 0; j < k; ++j) {
      const Real t = Real(j) / Real(k), t2 = t * t, t3 = t2 * t;
      // Catmull-Rom: at t = 0 this is p1 and at t = 1 it is p2, so the curve passes through the
      // points.
      out.push_back((p1 * 2.0 + (p2 - p0) * t + (p0 * 2.0 - p1 * 5.0 + p2 * 4.0 - p3) * t2 +
                     (p1 * 3.0 - p0 - p2 * 3.0 + p3) * t3) *
                    0.5);
    }
  }
  out.push_back(closed ? p[0] : p[n - 1]);
}

}  // namespace

LineObject* SplineObject::GetLineObject(BaseDocument*, Real lod, BaseThread*) const {
  const LONG n = GetPointCount();
  if (n < 1) return nullptr;
  // Eight steps per span at lod 1. A lod that is not finite counts as 1; the result is held
  // between 1 and 1024, and the limit applies before the cast, as a larger double might not fit a
  // LONG.
  const double steps = std::round(8.0 * (std::isfinite(lod) ? lod : 1.0));
  const LONG k = steps >= 1.0 ? LONG(std::min(steps, 1024.0)) : 1;
  std::vector<LONG> counts = segments_;
  if (counts.empty()) counts.push_back(n);
  std::vector<Vector> points;
  std::vector<SegmentEntry> table;
  try {
    LONG first = 0;
    for (LONG c : counts) {
      const size_t before = points.size();
      SegmentPolyline(points_.data() + first, c, closed_, splineType_ != SPLINETYPE_LINEAR, k, points);
      if (points.size() > size_t(MAXLONGl)) return nullptr;
      table.push_back({LONG(points.size() - before), closed_ && c > 1});
      first += c;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  LineObject* line = LineObject::Alloc(LONG(points.size()));
  if (!line) return nullptr;
  // Points go in before SetSegments, which measures lengths from them.
  std::copy(points.begin(), points.end(), line->GetPointW());
  line->SetSegments(table);
  // The new line has no parent, so taking the spline's global matrix as its local one puts it in
  // the same place.
  line->SetMl(GetMg());
  return line;
}

LineObject* LineObject::Alloc(LONG pcnt) {
  if (pcnt < 0) return nullptr;
  auto* op = static_cast<LineObject*>(NodeAccess::Alloc(Oline, NodeKind::Object));
  if (op && !op->ResizeObject(pcnt)) {
    NodeAccess::Free(op);
    return nullptr;
  }
  return op;
}

Bool LineObject::ResizeObject(LONG pcnt) {
  if (pcnt < 0) return FALSE;
  try {
    points_.resize(size_t(pcnt));
    // line_ runs parallel to points_, one entry for each point.
    line_.resize(size_t(pcnt));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

// The line table follows the segments: lengths along each segment and their fractions.
Bool LineObject::SetSegments(const std::vector<SegmentEntry>& segments) {
  LLONG sum = 0;
  for (const SegmentEntry& s : segments) {
    if (s.cnt < 1) return FALSE;
    sum += s.cnt;
  }
  if (sum != GetPointCount()) return FALSE;
  segments_ = segments;
  LONG first = 0;
  for (const SegmentEntry& s : segments) {
    Real length = 0.0;
    for (LONG i = 0; i < s.cnt; ++i) {
      if (i > 0) length += Len(points_[size_t(first + i)] - points_[size_t(first + i - 1)]);
      line_[size_t(first + i)].length = length;
    }
    for (LONG i = 0; i < s.cnt; ++i) {
      LineEntry& e = line_[size_t(first + i)];
      // Points at x 0, 1 and 4 have lengths 0, 1, 4 and fractions 0, 0.25, 1. When all points
      // coincide the index serves instead, so three give 0, 0.5, 1 with no division by zero.
      e.t = length > 0.0 ? e.length / length : s.cnt > 1 ? Real(i) / Real(s.cnt - 1) : 0.0;
    }
    if (s.cnt > 1) line_[size_t(first + s.cnt - 1)].t = 1.0;
    first += s.cnt;
  }
  SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

void LineObject::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  PointObject::CopyHostData(dest, flags, trans);
  auto* d = static_cast<LineObject*>(dest);
  d->segments_ = segments_;
  d->line_ = line_;
}

// Gives the object itself if it is a spline, else a generated contour kept until the data counter
// moves, or failing that a spline in the cache. The contour stays owned by this object and is
// freed at a rebuild, so callers must neither free nor keep it.
SplineObject* BaseObject::GetRealSpline() {
  if (auto* self = dynamic_cast<SplineObject*>(this)) return self;
  if (!(GetInfo() & OBJECT_ISSPLINE)) return nullptr;
  if (auto* data = dynamic_cast<ObjectData*>(GetNodeData())) {
    // Read before the contour is built, so data changes made while building lead to another build.
    const ULONG dirty = GetDirty(DIRTYFLAGS_DATA);
    if (!contour_ || contourData_ != dirty) {
      SplineObject* made = data->GetContour(this, GetDocument(), 1.0, nullptr);
      if (made) made->Remove();
      if (contour_) {
        GeListNode* old = contour_;
        contour_ = nullptr;
        NodeAccess::Free(old);
      }
      contour_ = made;
      contourData_ = dirty;
    }
    if (contour_) return contour_;
  }
  return dynamic_cast<SplineObject*>(cache_);
}

// ---- tags ----

BaseTag* BaseTag::Alloc(LONG type) { return static_cast<BaseTag*>(NodeAccess::Alloc(type, NodeKind::Tag)); }

void BaseTag::Free(BaseTag*& tag) {
  NodeAccess::Free(tag);
  tag = nullptr;
}

// A tag outside an object's list gives null, which InsertTag relies on when it checks pred.
BaseObject* BaseTag::GetObject() const { return dynamic_cast<BaseObject*>(GetListOwner()); }
