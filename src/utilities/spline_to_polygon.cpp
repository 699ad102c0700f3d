/*
 * Sweeps a ring along a rail spline and returns the surface as a polygon object, optionally with
 * UVs and without the polygons that face away from the view. The constructor turns the splines
 * into line objects; Build sizes the working arrays, walks the rail and, for each segment, starts
 * a ring, adds further rings and closes the end. The helpers write at pointCount_ and
 * polygonCount_, so Ensure must make room before each of them. previousRing_ and currentRing_
 * record which ring points are used by no polygon, so that these can be removed.
 */
#include "utilities/spline_to_polygon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "host/base_draw.h"
#include "host/base_object.h"
#include "host/list_node.h"
#include "host/memory.h"
#include "host/node_data.h"
#include "host/spline_data.h"
#include "utilities/sweep_frames.h"
#include "utilities/sweep_geometry.h"

namespace {

// Arrays begin with at most this many entries, so a long rail does not claim its full size when
// culling may remove much of it. Ensure adds more when needed.
constexpr LONG kCapacityLimit = 10000;
constexpr LONG kGrowth = 5000;

// Sizes come from the rail and the settings: a request beyond the memory budget is refused
// rather than left to the allocator.
template <class T>
T* AllocArray(std::int64_t count) {
  // Counts are 64-bit so that sums and products cannot wrap before this check; what passes still
  // fits the LONG capacities.
  if (count < 0 || count > std::numeric_limits<LONG>::max()) return nullptr;
  const std::int64_t bytes = count * std::int64_t(sizeof(T));
  if (bytes > GeGetMemoryBudget()) return nullptr;
  return static_cast<T*>(GeAlloc(std::size_t(bytes)));
}

template <class T>
void FreeArray(T*& p) {
  GeFreeImpl(p);
  p = nullptr;
}

// Copies `count` entries into a new array of `capacity`; nullptr when refused.
template <class T>
T* Regrow(const T* old, LONG count, std::int64_t capacity) {
  T* grown = AllocArray<T>(capacity);
  // The old array is left alone, so a refused request loses nothing; freeing it is up to the
  // caller.
  if (grown != nullptr && count > 0) std::memcpy(static_cast<void*>(grown), old, sizeof(T) * std::size_t(count));
  return grown;
}

void FreeLine(LineObject*& line) {
  BaseObject* op = line;
  if (op != nullptr) BaseObject::Free(op);
  line = nullptr;
}

// Gives the line version of a spline, or nullptr if the object is missing or not a spline. The
// caller has to free the line, which the destructor does for both the rail and the profile.
LineObject* LineOf(BaseObject* op, BaseDocument* doc) {
  if (op == nullptr || (op->GetInfo() & OBJECT_ISSPLINE) == 0) return nullptr;
  SplineObject* spline = op->GetRealSpline();
  return spline != nullptr ? spline->GetLineObject(doc, 1.0, nullptr) : nullptr;
}

Vector V(Real u, Real v) { return Vector(u, v, 0.0); }

}  // namespace

SplineToPolygon::SplineToPolygon(const Matrix& placement, SplineToPolygonSettings* settings, BaseObject* rail,
                                 BaseObject* profile, BaseDocument* doc, BaseDraw* view) {
  // valid_ is set at the very end, and Build returns nullptr without it, so a missing rail or
  // missing settings show up there. The profile may be absent: the ring is then computed from
  // angles.
  if (rail == nullptr || (rail->GetInfo() & OBJECT_ISSPLINE) == 0 || settings == nullptr) return;
  railLine_ = LineOf(rail, doc);
  if (railLine_ == nullptr) return;
  railMg_ = rail->GetMg();
  placement_ = placement;
  railPoints_ = railLine_->GetPointR();
  railCount_ = railLine_->GetPointCount();
  segments_ = railLine_->GetSegmentR();
  segmentCount_ = railLine_->GetSegmentCount();
  profileLine_ = LineOf(profile, doc);
  if (profileLine_ != nullptr) {
    hasProfile_ = TRUE;
    profilePoints_ = profileLine_->GetPointR();
    profileCount_ = profileLine_->GetPointCount();
    // This changes the caller's settings: the profile's point count replaces the near count, so
    // that Build sizes everything for the profile.
    settings->nearCount = profileCount_;
  }
  view_ = view;
  doc_ = doc;
  // Only the pointer is kept and Build reads through it, so the settings must outlive this object.
  settings_ = settings;
  ringCount_ = settings->nearCount;
  radius_ = settings->nearRadius;
  sinOffset_ = std::sin(settings->angleOffset);
  cosOffset_ = std::cos(settings->angleOffset);
  valid_ = TRUE;
}

SplineToPolygon::~SplineToPolygon() {
  FreeArrays();
  FreeLine(railLine_);
  FreeLine(profileLine_);
  valid_ = FALSE;
}

void SplineToPolygon::FreeArrays() {
  FreeArray(uvws_);
  FreeArray(polygons_);
  FreeArray(points_);
  FreeArray(previousRing_);
  FreeArray(currentRing_);
  pointCapacity_ = polygonCapacity_ = listSize_ = 0;
}

// Both new arrays are obtained before either old one is freed. If the UV array is refused, the new
// polygon array is dropped and the old pair stays as it was, still of equal length.
Bool SplineToPolygon::GrowPolygons(LONG n) {
  if (polygons_ == nullptr || n < 0) return FALSE;
  const std::int64_t capacity = std::int64_t(polygonCapacity_) + n;
  CPolygon* grown = Regrow(polygons_, polygonCount_, capacity);
  if (grown == nullptr) return FALSE;
  if (writeUvw_ && uvws_ != nullptr) {
    UVWStruct* uv = Regrow(uvws_, polygonCount_, capacity);
    if (uv == nullptr) {
      FreeArray(grown);
      return FALSE;
    }
    FreeArray(uvws_);
    uvws_ = uv;
  }
  FreeArray(polygons_);
  polygons_ = grown;
  polygonCapacity_ = LONG(capacity);
  return TRUE;
}

Bool SplineToPolygon::GrowPoints(LONG n) {
  if (points_ == nullptr || n < 0) return FALSE;
  const std::int64_t capacity = std::int64_t(pointCapacity_) + n;
  Vector* grown = Regrow(points_, pointCount_, capacity);
  if (grown == nullptr) return FALSE;
  FreeArray(points_);
  points_ = grown;
  pointCapacity_ = LONG(capacity);
  return TRUE;
}

// The tag needs room for at least polygonCount_ entries. The UVs stay available after a successful
// Build until the next one or until destruction.
void SplineToPolygon::CopyUVW(UVWTag* tag) const {
  if (tag == nullptr || uvws_ == nullptr) return;
  for (LONG i = 0; i < polygonCount_; ++i) tag->SetSlow(i, uvws_[i]);
}

// Grows a short array in steps of 5000, as many as the operation needs (a ring may be wider than
// one step).
bool SplineToPolygon::Ensure(LONG polygons, LONG points) {
  // Rounds the shortfall up to whole steps: needing 10003 with room for 10000 is 3 short and adds
  // 5000, while 5001 short adds 10000.
  auto steps = [](std::int64_t need, LONG capacity) {
    const std::int64_t shortBy = need - capacity;
    return shortBy <= 0 ? std::int64_t(0) : (shortBy + kGrowth - 1) / kGrowth * kGrowth;
  };
  const std::int64_t morePolygons = steps(std::int64_t(polygonCount_) + polygons, polygonCapacity_);
  const std::int64_t morePoints = steps(std::int64_t(pointCount_) + points, pointCapacity_);
  // failed_ stays set once a request is refused; the loop in Build then stops and the partial
  // result is thrown away.
  if (morePolygons > 0 && (morePolygons > std::numeric_limits<LONG>::max() || !GrowPolygons(LONG(morePolygons))))
    failed_ = true;
  if (!failed_ && morePoints > 0 && (morePoints > std::numeric_limits<LONG>::max() || !GrowPoints(LONG(morePoints))))
    failed_ = true;
  return !failed_;
}

// Runs once at the start of each segment and needs current_ to be set. The ring count must then
// stay fixed until the segment ends, because AddRing finds the previous ring by counting back that
// many points.
void SplineToPolygon::LevelOfDetail() {
  const SplineToPolygonSettings& s = *settings_;
  const Real span = s.farDistance - s.nearDistance;
  Real f = 0.0;
  // Without a ramp (equal or swapped distances) every ring takes the near values.
  if (span > 0.0 && std::isfinite(span)) {
    Real d = ((railMg_ * placement_) * current_ - eye_).GetLength() - s.nearDistance;
    // Written as a negated test so that a NaN distance also becomes 1. With near 100, far 300 and
    // the eye 200 away, d is 100 and f is 0.5; counts of 12 and 4 then give 8.
    if (!(d >= 1.0)) d = 1.0;
    if (d > span) d = span;
    f = d / span;
  }
  float count = float(std::int64_t(s.farCount) - s.nearCount) * float(f) + float(s.nearCount);
  // At least a flat pair, at most what the removal lists (and the profile) hold.
  if (!(count >= 2.0f)) count = 2.0f;
  ringCount_ = count >= float(listSize_) ? listSize_ : LONG(count);
  radius_ = s.nearRadius + (s.farRadius - s.nearRadius) * f;
}

// The rotation comes from the rail and the position from current_, so current_ has to be updated
// before this call.
void SplineToPolygon::PlaceFrame(const Matrix& frame) {
  frame_ = frame;
  frame_.off = (railMg_ * placement_) * current_;
}

// Takes only the heading from the eye to the rail point and uses it, negated, as the bank angle.
// The result turns the width of a ribbon in FlatVector; rings with more points do not use it.
void SplineToPolygon::MakeBillboard() {
  const Vector at = railMg_ * current_;
  const Real heading = VectorToHPB(at - eye_).x;
  billboard_ = HPBToMatrix(Vector(0.0, 0.0, -heading), ROTATIONORDER_HPB_WORLD);
  billboard_.off = at;
}

bool SplineToPolygon::Away(const Vector& a, const Vector& b, const Vector& c, const Vector& d) const {
  return cull_ && IsQuadFacingAway(view_, a, b, c, d);
}

// Looks the corners up in points_, so they must be written before the polygon is tested, even if
// they are removed later.
bool SplineToPolygon::Away(const CPolygon& p) const {
  return Away(points_[p.a], points_[p.b], points_[p.c], points_[p.d]);
}

// Gives corner j of n for the current frame, with r2_ along its first axis and r1_ along its
// second. For n = 4 and no angle offset, corner 0 is at (0, r1_) and corner 1, at 90 degrees, at
// (r2_, 0).
Vector SplineToPolygon::RingPoint(LONG j, LONG n) const {
  if (hasProfile_) {
    const Vector& q = profilePoints_[j];
    return frame_.off + frame_.v1 * (r2_ * q.x) + frame_.v2 * (r1_ * q.y) + (j == 0 ? Vector() : frame_.v3 * q.z);
  }
  Real s = sinOffset_, c = cosOffset_;
  if (j != 0) {
    const Real a = 2.0 * pi * Real(j) / Real(n) + settings_->angleOffset;
    s = std::sin(a);
    c = std::cos(a);
  }
  return frame_.off + frame_.v1 * (r2_ * s) + frame_.v2 * (r1_ * c);
}

// Half the ribbon's width as a vector; StartFlat and AddFlat add it to the centre for one edge and
// subtract it for the other.
Vector SplineToPolygon::FlatVector() const {
  Vector w(r2_ * sinOffset_, r1_ * cosOffset_, 0.0);
  if (billboardOn_) w = billboard_.v1 * w.x + billboard_.v2 * w.y;
  return frame_.v1 * w.x + frame_.v2 * w.y + frame_.v3 * w.z;
}

void SplineToPolygon::Emit(const CPolygon& p, const UVWStruct& uv) {
  polygons_[polygonCount_] = p;
  if (writeUvw_) uvws_[polygonCount_] = uv;
  ++polygonCount_;
}

// Point x goes; the newest polygons and the lists follow it down.
void SplineToPolygon::RemovePoint(LONG x, LONG newest) {
  // Only the newest polygons can refer to points at or above x, so the caller passes how many to
  // renumber instead of having the whole list scanned.
  for (LONG i = std::max<LONG>(0, polygonCount_ - newest); i < polygonCount_; ++i) {
    CPolygon& p = polygons_[i];
    for (LONG* c : {&p.a, &p.b, &p.c, &p.d})
      if (*c >= x) --*c;
  }
  // The two ranges overlap, so memmove is required. With 10 points and x = 6, points 7 to 9 move
  // down to 6 to 8.
  std::memmove(static_cast<void*>(points_ + x), points_ + x + 1, sizeof(Vector) * std::size_t(pointCount_ - x - 1));
  --pointCount_;
}

void SplineToPolygon::StartFlat() {
  const Vector w = FlatVector();
  points_[pointCount_] = frame_.off + w;
  points_[pointCount_ + 1] = frame_.off - w;
  pointCount_ += 2;
}

void SplineToPolygon::AddFlat(LONG k) {
  const LONG p = pointCount_;
  const Vector w = FlatVector();
  points_[p] = frame_.off + w;
  points_[p + 1] = frame_.off - w;
  // v falls from 1 at the start of a segment to 0 at its end: with five rail points step_ is 0.25,
  // and the first quad spans 1 to 0.75.
  const Real v0 = 1.0 - Real(k - 1) * step_, v1 = 1.0 - Real(k) * step_;
  Emit(CPolygon(p - 1, p + 1, p, p - 2), UVWStruct(V(0, v0), V(0, v1), V(1, v1), V(1, v0)));
  pointCount_ += 2;
}

void SplineToPolygon::StartCapped() {
  const LONG n = ringCount_, p = pointCount_;
  previousAdded_ = 0;
  for (LONG j = 0; j < n; ++j) points_[p + j] = RingPoint(j, n);
  // The corners run backwards here and forwards in the end caps, so that the two ends face
  // opposite ways.
  const CPolygon cap = n == 4 ? CPolygon(p + 3, p + 2, p + 1, p) : CPolygon(p + 2, p + 1, p, p);
  if (Away(cap)) {
    // In the ring lists -1 means that a polygon uses the point; otherwise the entry is the index
    // of a point that may still be dropped. A culled cap uses none, and the first quads may claim
    // them later.
    for (LONG j = 0; j < n; ++j) previousRing_[j] = p + j;
  } else {
    for (LONG j = 0; j < n; ++j) previousRing_[j] = -1;
    Emit(cap, n == 4 ? UVWStruct(V(0, 1), V(1, 1), V(1, 0), V(0, 0))
                     : UVWStruct(V(0.5, 1), V(1, 0), V(0, 0), V(0, 0)));
    previousAdded_ = 1;
  }
  pointCount_ += n;
}

void SplineToPolygon::StartFan() {
  const LONG n = ringCount_, p = pointCount_;
  previousAdded_ = 0;
  points_[p] = railMg_ * current_;
  points_[p + 1] = RingPoint(0, n);
  const float du = 1.0f / float(n);
  for (LONG j = 1; j <= n; ++j) {
    if (j < n) points_[p + 1 + j] = RingPoint(j, n);
    const LONG before = j - 1, after = j < n ? j : 0;
    // The centre is at p and the ring at p + 1 to p + n; the last triangle wraps from p + n back
    // to p + 1.
    const CPolygon tri = j < n ? CPolygon(p + j, p, p + j + 1, p + j + 1) : CPolygon(p + n, p, p + 1, p + 1);
    if (Away(tri)) {
      // A point is shared by two triangles, so an entry that is already -1 must stay. Only the
      // last triangle can meet a decided "after" entry, because it wraps round to point 0.
      if (previousRing_[before] != -1) previousRing_[before] = p + 1 + before;
      if (j < n || previousRing_[after] != -1) previousRing_[after] = p + 1 + after;
      continue;
    }
    previousRing_[before] = previousRing_[after] = -1;
    Emit(tri, UVWStruct(V(float(j - 1) * du, 1), V(0.5, 0), V(float(j) * du, 1), V(0, 0)));
    ++previousAdded_;
  }
  if (previousAdded_ > 0)
    pointCount_ += n + 1;
  else
    DropFanCentre();
}

// With no triangle left nothing refers to the centre, so the ring moves down over it and the
// recorded indices drop by one.
void SplineToPolygon::DropFanCentre() {
  const LONG n = ringCount_, p = pointCount_;
  std::memmove(static_cast<void*>(points_ + p), points_ + p + 1, sizeof(Vector) * std::size_t(n));
  for (LONG j = 0; j < n; ++j)
    if (previousRing_[j] != -1) --previousRing_[j];
  pointCount_ += n;
}

void SplineToPolygon::AddRing(LONG k) {
  const LONG n = ringCount_, p = pointCount_;
  currentAdded_ = 0;
  std::fill(currentRing_, currentRing_ + n, 0);
  points_[p] = RingPoint(0, n);
  const Real v0 = 1.0 - Real(k - 1) * step_, v1 = 1.0 - Real(k) * step_;
  for (LONG j = 1; j <= n; ++j) {
    if (j < n) points_[p + j] = RingPoint(j, n);
    const LONG before = j - 1, after = j < n ? j : 0;
    // Relies on the previous ring still being complete just below p. That is why its unused points
    // are removed only after this ring has been added, one ring late.
    const CPolygon quad = j < n ? CPolygon(p + j - 1, p - n + j - 1, p - n + j, p + j) : CPolygon(p + n - 1, p - 1, p - n, p);
    if (Away(quad)) {
      if (currentRing_[before] != -1) currentRing_[before] = p + before;
      if (j < n || currentRing_[after] != -1) currentRing_[after] = p + after;
      continue;
    }
    // A kept quad uses two points of each ring, so all four are marked as used.
    currentRing_[before] = currentRing_[after] = previousRing_[before] = previousRing_[after] = -1;
    const Real ua = Real(j) / Real(n), uc = Real(j - 1) / Real(n);
    Emit(quad, UVWStruct(V(ua, v1), V(ua, v0), V(uc, v0), V(uc, v1)));
    ++currentAdded_;
  }
  pointCount_ += n;
  DropUnusedPoints();
  previousAdded_ = currentAdded_;
}

void SplineToPolygon::DropUnusedPoints() {
  const LONG n = ringCount_;
  for (LONG j = 0; j < n; ++j) {
    const LONG x = previousRing_[j];
    if (x != -1) {
      // The polygons that touch the previous ring are those added with it and those added with the
      // current one, so these two counts cover all that need renumbering.
      RemovePoint(x, currentAdded_ + previousAdded_);
      for (LONG l = j + 1; l < n; ++l)
        if (previousRing_[l] != -1 && previousRing_[l] >= x) --previousRing_[l];
      for (LONG l = 0; l < n; ++l)
        if (currentRing_[l] != -1 && currentRing_[l] >= x) --currentRing_[l];
    }
    previousRing_[j] = currentRing_[j];
    currentRing_[j] = 0;
  }
}

void SplineToPolygon::DropUnusedLastRing() {
  const LONG n = ringCount_;
  for (LONG j = 0; j < n; ++j) {
    const LONG x = previousRing_[j];
    if (x != -1) {
      // No newer ring exists at this stage, so only the polygons added with the last ring need
      // renumbering.
      RemovePoint(x, previousAdded_);
      for (LONG l = j + 1; l < n; ++l)
        if (previousRing_[l] != -1 && previousRing_[l] >= x) --previousRing_[l];
    }
    previousRing_[j] = 0;
  }
}

// A culled end cap also lets go of the last ring's points that nothing else uses, as the fan does.
void SplineToPolygon::EndTriangle() {
  const LONG p = pointCount_;
  const CPolygon cap(p - 3, p - 2, p - 1, p - 1);
  if (Away(cap)) {
    DropUnusedLastRing();
    return;
  }
  // The cap uses every point of the last ring, so none is removed and the list is simply cleared.
  std::fill(previousRing_, previousRing_ + ringCount_, 0);
  Emit(cap, UVWStruct(V(0, 0), V(1, 0), V(0.5, 1), V(0, 0)));
}

void SplineToPolygon::EndQuad() {
  const LONG p = pointCount_;
  const CPolygon cap(p - 4, p - 3, p - 2, p - 1);
  if (Away(cap)) {
    DropUnusedLastRing();
    return;
  }
  std::fill(previousRing_, previousRing_ + ringCount_, 0);
  Emit(cap, UVWStruct(V(0, 0), V(1, 0), V(1, 1), V(0, 1)));
}

// All or nothing: a fan with one triangle turned away keeps none, so no triangle is left pointing
// at a centre that is never emitted.
void SplineToPolygon::EndFan() {
  const LONG n = ringCount_, p = pointCount_;
  const float du = 1.0f / float(n);
  for (LONG j = 1; j <= n; ++j) {
    // Walks the last ring from its end: with n = 5 and p = 20 the pairs are (18, 19), (17, 18),
    // (16, 17), (15, 16) and finally (19, 15) to close it.
    const LONG a = j < n ? p - j - 1 : p - 1, b = j < n ? p - j : p - n;
    if (Away(points_[a], points_[b], next_, next_)) {
      // The triangles emitted so far have to go first, because DropUnusedLastRing counts its
      // polygons back from the end and must reach the side quads.
      polygonCount_ -= j - 1;
      DropUnusedLastRing();
      return;
    }
    Emit(CPolygon(a, b, p, p), UVWStruct(V(float(j - 1) * du, 0), V(float(j) * du, 0), V(0.5, 1), V(0, 0)));
  }
  previousRing_[0] = 0;
  points_[p] = railMg_ * next_;
  ++pointCount_;
}

// Can be called again, since it starts by freeing the arrays of the last run. It returns nullptr
// for unusable input or when memory is refused; otherwise the new object is handed to the caller.
PolygonObject* SplineToPolygon::Build(UVWTag** uvwOut) {
  FreeArrays();
  pointCount_ = polygonCount_ = 0;
  failed_ = false;
  if (!valid_) return nullptr;
  const SplineToPolygonSettings& s = *settings_;
  if (s.nearCount < 2 || railCount_ < 1 || s.widthA == nullptr || s.widthB == nullptr) return nullptr;

  // Every segment holds the same number of points and together they hold the rail.
  LONG segments = segmentCount_, c = railCount_;
  if (segments == 0) {
    segments = 1;
  } else {
    c = segments_[0].cnt;
    for (LONG i = 1; i < segments; ++i)
      if (segments_[i].cnt != c) return nullptr;
    if (std::int64_t(c) * segments != railCount_) return nullptr;
  }
  const std::int64_t m = std::int64_t(c) - 1, n = s.nearCount, S = segments;
  // A segment needs at least two points; this also keeps the divisions by q - 1 below from
  // dividing by zero.
  if (m < 1) return nullptr;

  // Totals without culling at the near count. With n = 8, m = 3 and one segment there are 4 x 8 +
  // 2 = 34 points and 5 x 8 = 40 polygons. A larger far count can exceed them, which Ensure then
  // handles.
  std::int64_t points = 0, polygons = 0;
  if (n == 2) {
    points = 2 * (m + 1) * S;
    polygons = m * S;
  } else if (n <= 4) {
    points = (n * m + n) * S;
    polygons = (n * m + 2) * S;
  } else {
    points = ((m + 1) * n + 2) * S;
    polygons = (m + 2) * S * n;
  }
  polygonCapacity_ = LONG(std::min<std::int64_t>(polygons, kCapacityLimit));
  pointCapacity_ = LONG(polygons < kCapacityLimit ? points : kCapacityLimit);

  writeUvw_ = s.uvw != 0;
  cull_ = s.cull != 0;
  billboardOn_ = s.billboard != 0;
  // The level of detail may take the ring anywhere between the near and far counts; a profile
  // ring has no more points than the profile.
  // No ring can hold more points than the memory budget grants the point array.
  std::int64_t list = std::max<std::int64_t>(s.nearCount, s.farCount);
  if (hasProfile_) list = std::min<std::int64_t>(list, profileCount_);
  list = std::min<std::int64_t>(list, GeGetMemoryBudget() / std::int64_t(sizeof(Vector)));
  if (list < 2) {
    FreeArrays();
    return nullptr;
  }
  listSize_ = LONG(std::min<std::int64_t>(list, std::numeric_limits<LONG>::max()));

  if (writeUvw_) uvws_ = AllocArray<UVWStruct>(polygonCapacity_);
  polygons_ = AllocArray<CPolygon>(polygonCapacity_);
  points_ = AllocArray<Vector>(pointCapacity_);
  previousRing_ = AllocArray<LONG>(listSize_);
  currentRing_ = AllocArray<LONG>(listSize_);
  if ((writeUvw_ && uvws_ == nullptr) || polygons_ == nullptr || points_ == nullptr || previousRing_ == nullptr ||
      currentRing_ == nullptr) {
    FreeArrays();
    return nullptr;
  }

  // The eye comes from the scene camera, then the editor camera, then the view's own matrix, and
  // is the origin when there is no view.
  BaseObject* camera = view_ != nullptr ? view_->GetSceneCamera(doc_) : nullptr;
  if (camera == nullptr && view_ != nullptr) camera = view_->GetEditorCamera();
  eye_ = camera != nullptr ? camera->GetMg().off : (view_ != nullptr ? view_->GetMg().off : Vector());

  const LONG q = LONG(railCount_ / segments);
  step_ = 1.0 / Real(q - 1);
  // With a profile the base radius is 1, so the curves scale its points directly and the near and
  // far radii have no effect.
  auto radii = [&](Real t) {
    const Real b = hasProfile_ ? 1.0 : radius_;
    r1_ = b * sweep::CurveValue(*s.widthA, t);
    r2_ = b * sweep::CurveValue(*s.widthB, t);
  };
  sweep::PathFrames frames(railPoints_, railCount_, s.useOrthonormalBasis != 0, true);

  // Runs one index past the rail so that the last segment is closed as well. With two segments of
  // four points, i = 0 starts one, i = 4 closes it and starts the next, and i = 8 only closes;
  // railPoints_ is not read at 8.
  for (LONG i = 0; i <= railCount_ && !failed_; ++i) {
    const LONG k = i % q;
    if (k != 0) {
      current_ = railPoints_[i];
      PlaceFrame(frames.Middle(i, k + 1 == q));
      if (billboardOn_) MakeBillboard();
      radii(Real(k) / Real(q - 1));
      const LONG r = ringCount_;
      if (r < 3) {
        if (Ensure(1, r)) AddFlat(k);
      } else if (Ensure(r, r)) {
        AddRing(k);
      }
      continue;
    }
    if (i > 0) {
      // Puts the segment's last point, just before i, into next_, where EndFan takes its centre
      // from.
      current_ = railPoints_[i - 2];
      next_ = railPoints_[i - 1];
      const LONG r = ringCount_;
      if (r == 3) {
        if (Ensure(1, 0)) EndTriangle();
      } else if (r == 4) {
        if (Ensure(1, 0)) EndQuad();
      } else if (r > 4) {
        if (Ensure(r, 1)) EndFan();
      }
    }
    if (i < railCount_ && !failed_) {
      current_ = railPoints_[i];
      next_ = railPoints_[i + 1];
      LevelOfDetail();
      // Cleared only now, since LevelOfDetail has just set how many entries are in use. Zero means
      // undecided, whereas a leftover -1 would make StartFan treat a point as used.
      std::fill(previousRing_, previousRing_ + ringCount_, 0);
      PlaceFrame(frames.Start(i));
      if (billboardOn_) MakeBillboard();
      radii(0.0);
      const LONG r = ringCount_;
      if (r == 2) {
        if (Ensure(0, 2)) StartFlat();
      } else if (r <= 4) {
        if (Ensure(1, r)) StartCapped();
      } else if (Ensure(r, r + 2)) {
        StartFan();
      }
    }
  }
  if (failed_) {
    FreeArrays();
    pointCount_ = polygonCount_ = 0;
    return nullptr;
  }

  if (uvwOut != nullptr && *uvwOut != nullptr) (*uvwOut)->Message(MSG_UPDATE);
  PolygonObject* op = PolygonObject::Alloc(pointCount_, polygonCount_);
  if (op == nullptr) return nullptr;
  std::copy(points_, points_ + pointCount_, op->GetPointW());
  std::copy(polygons_, polygons_ + polygonCount_, op->GetPolygonW());
  // If the tag cannot be allocated the object is still returned, without UVs, and *uvwOut becomes
  // null. With UVs switched off *uvwOut is left as it was.
  if (writeUvw_) {
    UVWTag* tag = UVWTag::Alloc(polygonCount_);
    if (tag != nullptr) {
      CopyUVW(tag);
      op->InsertTag(tag);
    }
    if (uvwOut != nullptr) *uvwOut = tag;
  }
  // Sent after the points and polygons are written, so that the object updates itself from the
  // finished geometry.
  op->Message(MSG_UPDATE);
  return op;
}
