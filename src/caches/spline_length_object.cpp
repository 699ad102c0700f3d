#include "caches/spline_length_object.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/frame_failures.h"
#include "host/spline_length.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The spline whose line `op` is: the line's grandparent stands for it. Null unless `op` is a line
// object and that spline is a spline object with points.
SplineObject* SplineOfLine(BaseObject* op) {
  if (!op || op->GetType() != Oline) return nullptr;
  BaseObject* parent = op->GetUp();
  BaseObject* grand = parent ? parent->GetUp() : nullptr;
  SplineObject* spline = grand ? grand->GetRealSpline() : nullptr;
  if (!spline || spline->GetType() != Ospline || spline->GetPointCount() < 1) return nullptr;
  return spline;
}

struct Growth {
  Real amount = 0.0;
  LONG mode = C4D_SplineLength_Object::kModeSqueeze;
  Bool reverse = FALSE;
};

// Writes the positions of one segment's line points [first, first + cnt) into `out`.
void GrowSegment(const Growth& g, const SplineObject* spline, LONG s, const Vector* padr,
                 const SplineLengthData& len, const LineEntry* line, LONG first, LONG cnt, Vector* out) {
  const Real L = g.amount;
  auto u = [&](LONG k) { return len.UniformToSpline(line[first + k].t); };
  auto P = [&](Real x) { return GetSplinePoint(spline, x, s, padr); };
  if (g.mode == C4D_SplineLength_Object::kModeCut) {
    if (!g.reverse) {
      for (LONG k = 0; k < cnt; ++k) {
        const Real uk = u(k);
        if (uk <= L) {
          out[first + k] = P(uk);
          continue;
        }
        const Vector end = P(L);
        for (LONG r = k; r < cnt; ++r) out[first + r] = end;
        break;
      }
    } else {
      // u > L rather than u / L > 1: the same answer without dividing by L = 0.
      for (LONG k = 0; k < cnt; ++k) {
        const Real uk = u(k);
        out[first + k] = uk > L ? P(uk) : P(L);
      }
    }
  } else if (g.mode == C4D_SplineLength_Object::kModeSqueeze) {
    if (!g.reverse) {
      const Real u0 = u(0);
      for (LONG k = 0; k < cnt; ++k) out[first + k] = P(u0 + (u(k) - u0) * L);
    } else {
      const Real u1 = u(cnt - 1);
      for (LONG k = 0; k < cnt; ++k) {
        const Real uk = u(k);
        out[first + k] = P(uk + (u1 - uk) * L);
      }
    }
  }
}

}  // namespace

Bool C4D_SplineLength_Object::Init(GeListNode* node) {
  auto* op = static_cast<BaseObject*>(node);
  BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetReal(kParamAmount, 1.0);
  bc->SetLong(kParamMode, kModeSqueeze);
  bc->SetBool(kParamReverse, FALSE);
  return TRUE;
}

Bool C4D_SplineLength_Object::Message(GeListNode* node, LONG type, void*) {
  // Made from the menu, it starts switched on.
  if (type == MSG_MENUPREPARE)
    if (auto* op = static_cast<BaseObject*>(node)) op->SetDeformMode(TRUE);
  return TRUE;
}

void C4D_SplineLength_Object::CheckDirty(BaseObject* op, BaseDocument* doc) {
  if (!op || !doc) return;
  const BaseTime now = doc->GetTime();
  if (timeSeen_ && now == dirtyTime_) return;
  dirtyTime_ = now;
  timeSeen_ = TRUE;
  op->SetDirty(DIRTYFLAGS_DATA);
}

void C4D_SplineLength_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc || i != 0) return;
  info.position = Vector(100.0 * bc->GetReal(kParamAmount, 0.0), 0.0, 0.0);
  info.direction = Vector(0.0, 1.0, 0.0);
  info.type = 0;
}

void C4D_SplineLength_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc || i != 0) return;
  const Real v = Dot(info.direction, p) * 0.01;
  // Not a number counts as below the origin.
  bc->SetReal(kParamAmount, v > 0.0 ? std::min(v, 1.0) : 0.0);
}

Bool C4D_SplineLength_Object::ModifyObject(BaseObject* mod, BaseDocument*, BaseObject* op, const Matrix&,
                                           const Matrix&, Real, LONG, BaseThread*) {
  SplineObject* spline = SplineOfLine(op);
  auto* line = dynamic_cast<LineObject*>(op);
  const BaseContainer* bc = mod ? mod->GetDataInstance() : nullptr;
  if (!spline || !line || !bc) return TRUE;
  const LONG n = line->GetPointCount();
  const LineEntry* table = line->GetLineR();
  if (n < 1 || !table) return TRUE;
  Growth g;
  g.amount = bc->GetReal(kParamAmount, 0.0);
  g.mode = bc->GetLong(kParamMode, kModeSqueeze);
  g.reverse = bc->GetBool(kParamReverse, FALSE);
  SplineLengthData* len = SplineLengthData::Alloc();
  if (!len) {
    NoteMemoryRanOut("a spline's lengths", -1);
    return TRUE;
  }

  // Points the walk does not reach keep their place.
  std::vector<Vector> out;
  std::vector<SegmentEntry> segments;
  try {
    out.assign(line->GetPointR(), line->GetPointR() + n);
    segments.assign(line->GetSegmentR(), line->GetSegmentR() + line->GetSegmentCount());
  } catch (const std::bad_alloc&) {
    NoteMemoryRanOut("a spline's points", std::int64_t(n) * std::int64_t(sizeof(Vector)));
    SplineLengthData::Free(len);
    return TRUE;
  }
  // A line without a segment table is one segment.
  if (segments.empty()) segments.push_back({n, FALSE});
  const std::vector<LONG>& splineSegments = spline->GetSegments();
  LONG first = 0, offset = 0;
  for (size_t s = 0; s < segments.size() && first < n; ++s) {
    // Segment s of the line is drawn from segment s of the spline, whose points start at `offset`.
    const Vector* padr = spline->GetPointR() + offset;
    if (!len->Init(spline, LONG(s), padr)) break;
    const LONG cnt = std::min(segments[s].cnt, n - first);
    if (cnt > 0) GrowSegment(g, spline, LONG(s), padr, *len, table, first, cnt, out.data());
    first += std::max<LONG>(cnt, 0);
    if (s < splineSegments.size()) offset += splineSegments[s];
  }
  std::copy(out.begin(), out.end(), line->GetPointW());
  line->Message(MSG_UPDATE);
  SplineLengthData::Free(len);
  return TRUE;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
