// The profile, morphing and tube sweeps: one walk over the path's runs that places a ring at every
// point, joins it to the ring before, caps the runs and maps the polygons; the sweeps differ only in
// how a ring's points are placed and whether polygons facing away from the view are left out.
#include <algorithm>
#include <cmath>

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/spline_data.h"
#include "host/variable_tags.h"
#include "utilities/sweep_frames.h"
#include "utilities/sweep_geometry.h"

namespace {

using sweep::CurveValue;

// Writes polygons at consecutive indices; a culled polygon keeps its index and leaves its slot (and
// its UVW record) as allocated.
struct MeshWriter {
  Vector* points = nullptr;
  CPolygon* polygons = nullptr;
  UVWTag* uvw = nullptr;
  const BaseDraw* view = nullptr;
  Matrix mg;  // the object's frame, to test the corners in world space
  LONG e = 0, g = 0;

  void Add(const CPolygon& p, const UVWStruct& uv, bool cullable) {
    const LONG index = g++;
    if (cullable && view != nullptr &&
        IsQuadFacingAway(view, mg * points[p.a], mg * points[p.b], mg * points[p.c], mg * points[p.d]))
      return;
    polygons[index] = p;
    if (uvw != nullptr) uvw->SetSlow(index, uv);
  }
};

// Places one ring's points (two for a ribbon) in a frame.
class RingShape {
 public:
  virtual ~RingShape() = default;
  // `i` the path point, `j` its position in its run (1 at a run's first point).
  virtual void Place(const Matrix& frame, LONG i, LONG j, Vector* out) = 0;
};

struct WalkPlan {
  const Vector* points = nullptr;
  LONG m = 0;      // path points
  LONG q = 1;      // points per run
  LONG rings = 0;  // rings swept: all points, or up to the cut point
  LONG n = 0;      // ring points
  bool caps = true;
  bool basisFrame = true;
  bool cullable = false;
  // The cut: the ring at `cut` lies between the points before and at it, where t reaches `fraction`.
  const LineEntry* line = nullptr;
  Real fraction = 1.0;
  LONG cut = -1;
};

Vector V(Real u, Real v) { return Vector(u, v, 0.0); }

void EndCap(const WalkPlan& plan, MeshWriter& out, const Vector& centre) {
  const LONG n = plan.n, e = out.e;
  if (n == 2) return;
  if (n == 3) {
    out.Add(CPolygon(e - 3, e - 2, e - 1, e - 1), UVWStruct(V(0, 0), V(1, 0), V(0.5, 1), V(0, 0)), plan.cullable);
    return;
  }
  if (n == 4) {
    out.Add(CPolygon(e - 4, e - 3, e - 2, e - 1), UVWStruct(V(0, 0), V(1, 0), V(1, 1), V(0, 1)), plan.cullable);
    return;
  }
  out.points[e] = centre;
  const float step = 1.0f / float(n);
  for (LONG k = 1; k <= n; ++k) {
    const CPolygon p = k < n ? CPolygon(e - k - 1, e - k, e, e) : CPolygon(e - 1, e - n, e, e);
    out.Add(p, UVWStruct(V(float(k - 1) * step, 0), V(float(k) * step, 0), V(0.5, 1), V(0, 0)), plan.cullable);
  }
  out.e += 1;
}

void StartRing(const WalkPlan& plan, MeshWriter& out, RingShape& shape, const Matrix& frame, LONG i) {
  const LONG n = plan.n, e = out.e;
  if (n == 2) {
    shape.Place(frame, i, 1, out.points + e);
    out.e += 2;
    return;
  }
  if (n >= 5 && plan.caps) {
    out.points[e] = frame.off;
    shape.Place(frame, i, 1, out.points + e + 1);
    const float step = 1.0f / float(n);
    for (LONG k = 1; k <= n; ++k) {
      const LONG next = k < n ? e + k + 1 : e + 1;
      out.Add(CPolygon(e + k, e, next, next),
              UVWStruct(V(float(k - 1) * step, 1), V(0.5, 0), V(float(k) * step, 1), V(0, 0)), plan.cullable);
    }
    out.e += n + 1;
    return;
  }
  shape.Place(frame, i, 1, out.points + e);
  if (plan.caps && n == 3)
    out.Add(CPolygon(e + 2, e + 1, e, e), UVWStruct(V(0.5, 1), V(1, 0), V(0, 0), V(0, 0)), plan.cullable);
  if (plan.caps && n == 4)
    out.Add(CPolygon(e + 3, e + 2, e + 1, e), UVWStruct(V(0, 1), V(1, 1), V(1, 0), V(0, 0)), plan.cullable);
  out.e += n;
}

void MiddleRing(const WalkPlan& plan, MeshWriter& out, RingShape& shape, const Matrix& frame, LONG i, LONG j, Real dv) {
  const LONG n = plan.n, e = out.e;
  shape.Place(frame, i, j, out.points + e);
  const Real v0 = 1.0 - Real(j - 2) * dv, v1 = 1.0 - Real(j - 1) * dv;
  if (n == 2) {
    // A ribbon is always written: both its sides are the surface.
    out.Add(CPolygon(e - 1, e + 1, e, e - 2), UVWStruct(V(0, v0), V(0, v1), V(1, v1), V(1, v0)), false);
    out.e += 2;
    return;
  }
  const Real step = 1.0 / Real(n);
  for (LONG k = 0; k < n; ++k) {
    const LONG k1 = (k + 1) % n;
    const Real ua = Real(k + 1) * step, uc = Real(k) * step;
    out.Add(CPolygon(e + k, e - n + k, e - n + k1, e + k1), UVWStruct(V(ua, v1), V(ua, v0), V(uc, v0), V(uc, v1)),
            plan.cullable);
  }
  out.e += n;
}

void Walk(const WalkPlan& plan, RingShape& shape, MeshWriter& out, const SweepTools& tools) {
  sweep::PathFrames frames(plan.points, plan.m, plan.basisFrame, true);
  const Real dv = plan.q > 1 ? 1.0 / Real(plan.q - 1) : 0.0;
  Vector centre;  // of the last ring: where a run's end cap closes
  for (LONG i = 0; i < plan.rings; ++i) {
    const LONG position = i % plan.q;
    if (position == 0) {
      if (i > 0 && plan.caps) EndCap(plan, out, centre);
      const Matrix frame = frames.Start(i);
      centre = frame.off;
      StartRing(plan, out, shape, frame, i);
      continue;
    }
    const LONG runEnd = std::min(i - position + plan.q, plan.m);
    Matrix frame = frames.Middle(i, i + 1 == runEnd);
    if (i == plan.cut) {
      const Real t0 = plan.line[i - 1].t, t1 = plan.line[i].t;
      frame = tools.LerpMatrix(frames.Previous(), frame, (plan.fraction - t0) / (t1 - t0));
    }
    centre = frame.off;
    MiddleRing(plan, out, shape, frame, i, position + 1, dv);
  }
  if (plan.rings > 0 && plan.caps) EndCap(plan, out, centre);
}

// The polygon object for a walk, at the path's matrix, with its UVW tag when asked.
PolygonObject* AllocateFor(const WalkPlan& plan, const LineObject* path, bool withUvw, UVWTag** tagOut,
                           MeshWriter& out) {
  sweep::SweepCounts counts;
  if (!sweep::CountRuns(plan.rings, plan.q, plan.n, plan.caps, counts)) return nullptr;
  PolygonObject* op = PolygonObject::Alloc(counts.points, counts.polygons);
  if (op == nullptr) return nullptr;
  op->SetMg(path->GetMg());
  UVWTag* tag = nullptr;
  if (withUvw) {
    tag = UVWTag::Alloc(counts.polygons);
    if (tag != nullptr) op->InsertTag(tag);
    if (tagOut != nullptr) *tagOut = tag;
  } else if (tagOut != nullptr) {
    tag = *tagOut;
  }
  out.points = op->GetPointW();
  out.polygons = op->GetPolygonW();
  out.uvw = tag;
  out.mg = op->GetMg();
  return op;
}

void Finish(PolygonObject* op, UVWTag* tag) {
  if (tag != nullptr) tag->Message(MSG_UPDATE);
  op->Message(MSG_UPDATE);
}

// The profile sweep's rings: profile points scaled and twisted by curves, blended between two
// profiles for the morph.
class ProfileShape final : public RingShape {
 public:
  const Vector* a = nullptr;
  const Vector* b = nullptr;  // the morph's second profile
  LONG n = 0;
  const SplineData* scale = nullptr;
  const SplineData* blend = nullptr;
  const SplineData* twist = nullptr;
  const LineEntry* line = nullptr;
  bool absolute = false;
  Real fraction = 1.0;

  void Place(const Matrix& untwisted, LONG i, LONG j, Vector* out) override {
    const Real t = j == 1 ? 0.0 : (absolute ? line[i].t : line[i].t / fraction);
    const Real s = CurveValue(*scale, t);
    Matrix frame = untwisted;
    if (twist != nullptr) frame = frame * RotAxisToMatrix(Vector(0, 0, 1), CurveValue(*twist, t) * 360.0 * pi / 180.0);
    if (n == 2) {
      out[0] = frame.off + (frame.v1 + frame.v2) * s;
      out[1] = frame.off - (frame.v1 + frame.v2) * s;
      return;
    }
    const Real beta = b != nullptr && blend != nullptr ? CurveValue(*blend, t) : 0.0;
    for (LONG k = 0; k < n; ++k) {
      const Vector q = b != nullptr ? a[k] + (b[k] - a[k]) * beta : a[k];
      out[k] = frame.off + frame.v1 * (s * q.x) + frame.v2 * (s * q.y) + (k == 0 ? Vector() : frame.v3 * q.z);
    }
  }
};

PolygonObject* SweepProfiles(const LineObject* path, const PointObject* a, const PointObject* b,
                             const SplineData* scale, const SplineData* blend, const SplineData* twist,
                             const SweepSettings& settings, const SweepTools& tools) {
  const Real fraction = settings.GetReal(SWEEP_FRACTION, 1.0);
  if (!(fraction > 0.0)) return PolygonObject::Alloc(0, 0);
  const LONG n = a->GetPointCount(), m = path->GetPointCount();
  if (n < 2 || m < 1) return nullptr;

  WalkPlan plan;
  plan.points = path->GetPointR();
  plan.m = m;
  plan.q = std::max<LONG>(1, m / std::max<LONG>(1, path->GetSegmentCount()));
  plan.n = n;
  plan.caps = settings.GetLong(SWEEP_CAPS, 1) != 0;
  plan.basisFrame = settings.GetLong(SWEEP_BASIS_FRAME, 1) != 0;
  plan.line = path->GetLineR();
  plan.fraction = fraction;
  plan.cut = sweep::CutIndex(plan.line, m, fraction);
  plan.rings = plan.cut >= 0 ? plan.cut + 1 : m;

  MeshWriter out;
  PolygonObject* op = AllocateFor(plan, path, settings.GetLong(SWEEP_UVW, 1) != 0, nullptr, out);
  if (op == nullptr) return nullptr;
  ProfileShape shape;
  shape.a = a->GetPointR();
  shape.b = b != nullptr ? b->GetPointR() : nullptr;
  shape.n = n;
  shape.scale = scale;
  shape.blend = blend;
  shape.twist = twist;
  shape.line = plan.line;
  shape.absolute = settings.GetLong(SWEEP_ABSOLUTE_CURVES, 0) != 0;
  shape.fraction = fraction;
  Walk(plan, shape, out, tools);
  Finish(op, out.uvw);
  return op;
}

// The tube's rings: a line object's points or a regular polygon, stretched by the extents.
class TubeShape final : public RingShape {
 public:
  const Vector* profile = nullptr;  // null: a regular polygon
  LONG n = 0, q = 2;
  Real factor = 2.0;
  const SplineData* height = nullptr;
  const SplineData* width = nullptr;

  void Place(const Matrix& frame, LONG, LONG j, Vector* out) override {
    const Real u = Real(j - 1) / Real(q - 1);
    const Real h = factor * CurveValue(*height, u), w = factor * CurveValue(*width, u);
    const Vector &o = frame.off, &x = frame.v1, &y = frame.v2;
    if (n == 2) {
      out[0] = o + x * w + y * h;
      out[1] = o - x * w - y * h;
      return;
    }
    for (LONG k = 0; k < n; ++k) {
      if (profile != nullptr) {
        const Vector& p = profile[k];
        out[k] = o + x * (w * p.x) + y * (h * p.y) + (k == 0 ? Vector() : frame.v3 * p.z);
      } else {
        // Corner 0 on +y, corner 1 towards +x.
        const Real angle = 2.0 * pi * Real(float(k)) / Real(float(n));
        out[k] = o + x * (std::sin(angle) * w) + y * (std::cos(angle) * h);
      }
    }
  }
};

}  // namespace

PolygonObject* SweepTools::SweepProfile(const LineObject* path, const PointObject* profile, const SplineData* scale,
                                        const SplineData* twist, const SweepSettings& settings) const {
  if (path == nullptr || profile == nullptr || scale == nullptr) return nullptr;
  return SweepProfiles(path, profile, nullptr, scale, nullptr, twist, settings, *this);
}

PolygonObject* SweepTools::SweepMorph(const LineObject* path, const PointObject* a, const PointObject* b,
                                      const SplineData* scale, const SplineData* blend, const SplineData* twist,
                                      const SweepSettings& settings) const {
  if (path == nullptr || a == nullptr || b == nullptr || scale == nullptr) return nullptr;
  if (b->GetPointCount() != a->GetPointCount()) return nullptr;
  return SweepProfiles(path, a, b, scale, blend, twist, settings, *this);
}

PolygonObject* SweepTools::SweepTube(const LineObject* path, const BaseObject* profile, const SplineData* height,
                                     const SplineData* width, UVWTag** uvw, const SweepSettings& settings) const {
  if (path == nullptr || height == nullptr || width == nullptr) return nullptr;
  TubeShape shape;
  shape.height = height;
  shape.width = width;
  shape.factor = settings.GetReal(SWEEP_EXTENT, 2.0);
  if (profile == nullptr) {
    shape.n = settings.GetLong(SWEEP_CORNERS, 3);
  } else if (profile->IsInstanceOf(Opoint)) {
    const auto* points = static_cast<const PointObject*>(profile);
    shape.n = points->GetPointCount();
    if (profile->GetType() == Oline) {
      shape.profile = points->GetPointR();
      shape.factor = 1.0;
    }
  }
  if (shape.n < 2) return nullptr;

  // Every segment holds q points and together they hold the path's points.
  const LONG m = path->GetPointCount(), segments = path->GetSegmentCount();
  const SegmentEntry* records = path->GetSegmentR();
  const LONG q = segments > 0 ? records[0].cnt : m;
  for (LONG s = 1; s < segments; ++s)
    if (records[s].cnt != q) return nullptr;
  if (q - 1 < 1 || std::int64_t(q) * std::max<LONG>(1, segments) != m) return nullptr;

  WalkPlan plan;
  plan.points = path->GetPointR();
  plan.m = m;
  plan.q = q;
  plan.rings = m;
  plan.n = shape.n;
  plan.basisFrame = settings.GetLong(SWEEP_BASIS_FRAME, 1) != 0;
  plan.cullable = true;
  shape.q = q;

  MeshWriter out;
  PolygonObject* op = AllocateFor(plan, path, settings.GetLong(SWEEP_UVW, 1) != 0, uvw, out);
  if (op == nullptr) return nullptr;
  BaseDocument* doc = GetActiveDocument();
  out.view = doc != nullptr ? doc->GetActiveBaseDraw() : nullptr;
  Walk(plan, shape, out, *this);
  Finish(op, out.uvw);
  return op;
}
