/*
 * Owns one DynamicsSystem with its settings and takes both through the host's calls. Init creates
 * the system and fills the container with defaults; Evaluate refreshes the settings, builds the
 * system or lets it follow the source points, steps it to the document time and copies the
 * positions back. Read and CopyTo restore a state by running Setup first and then laying the kept
 * values over the result. The set-up flag decides between building and following: a reset, a
 * changed point count or a failed restore clears it, and the next Evaluate builds afresh.
 */
#include "utilities/dynamics_owner.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/mesh_import.h"
#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/base_object.h"
#include "host/ge_data.h"
#include "host/hyperfile.h"
#include "host/in_exclude_data.h"
#include "host/memory.h"
#include "host/spline_data.h"

// Stored state (host values in this order; n points, S strands):
//   Long  point count the owner saw last
//   Long  S
//   Long  n - 1
//   n x Vector  rest position of every point
//   Matrix current matrix, Matrix previous matrix
//   Long  last time, truncated to an integer
//   Bool  set-up flag
//   S x Long  point count of every strand (0 for a strand that is not there)
//   n x (Bool attached, Bool free, Vector position, Vector previous position)
//   from level 2: per strand, its points' rest shape, each but the last followed by the Real rest
//   length of the segment to the next point

namespace {

constexpr LONG kHandleType = 3;
constexpr LONG kHandleFlags = 1;
const Vector kRed(1.0, 0.0, 0.0);
const Vector kBlue(0.0, 0.0, 1.0);

// A curve that is switched off and one the container does not hold both come back as null, so
// callers have one case to handle. The pointer leads into the container and is good only as long
// as that data stays there.
const SplineData* Curve(const BaseContainer* bc, LONG switchId, LONG curveId) {
  if (!bc->GetBool(switchId, FALSE)) return nullptr;
  return static_cast<const SplineData*>(bc->GetCustomDataType(curveId, CUSTOMDATATYPE_SPLINE));
}

// The object's segments as the system takes them: none for one segment over all points. A table
// whose counts are negative or run past the points is taken as none.
std::vector<SegmentEntry> SegmentsOf(PointObject* op) {
  std::vector<SegmentEntry> out;
  if (auto* spline = dynamic_cast<SplineObject*>(op)) {
    for (LONG c : spline->GetSegments()) out.push_back({c, spline->IsClosed()});
  } else if (auto* line = dynamic_cast<LineObject*>(op)) {
    for (LONG s = 0; s < line->GetSegmentCount(); ++s) out.push_back(line->GetSegmentR()[s]);
  }
  // The sum is 64 bits wide so that large counts cannot overflow it. With 10 points, counts of 4
  // and 7 reach 11 at the second entry, and the whole table is dropped, not just that entry.
  // Counts that leave points uncovered are accepted.
  LLONG total = 0;
  for (const SegmentEntry& e : out) {
    total += e.cnt;
    if (e.cnt < 0 || total > op->GetPointCount()) return {};
  }
  return out;
}

// The last time as stored: truncated, with what no integer holds as 0.
LONG TruncatedTime(SReal t) {
  // The range is tested before the cast, because converting a float that LONG cannot hold is
  // undefined. 2147483648.0f is the first float above the largest LONG. Within the range the
  // fraction is cut off, so 2.9 gives 2 and -0.5 gives 0.
  if (!std::isfinite(t) || t >= 2147483648.0f || t < -2147483648.0f) return 0;
  return LONG(t);
}

}  // namespace

// These values hold until RefreshSettings first runs with a container. It does not touch
// pointsPerStrand, spareValue and spareMatrix, so those keep what they get here.
DynamicsOwner::DynamicsOwner() {
  settings_.objectList = nullptr;
  settings_.forceScale = 0.0;
  settings_.gravity = -9.81;
  settings_.mass = 1.0;
  settings_.damping = 0.0;
  settings_.restPull = 0.0;
  settings_.bend = 0.0;
  settings_.selfCollision = 0;
  settings_.strandCollision = 0;
  settings_.stiffness = 0.0;
  settings_.iterations = 1;
  settings_.fixLast = 0;
  settings_.fixFirst = 0;
  settings_.startFrame = 0;
  settings_.endFrame = 90;
  settings_.useDocumentRange = 1;
  settings_.fixedStep = 0.001;
  settings_.friction = 0.5;
  settings_.radius = 2.0;
  settings_.massInfluence = 0.5;
  settings_.tearThreshold = 1.0;
  settings_.goalObject = nullptr;
  settings_.pointsPerStrand = 1;
  settings_.spareValue = 0.0;
  settings_.spareMatrix = Matrix();
}

DynamicsOwner::~DynamicsOwner() { gDelete(system_); }

Bool DynamicsOwner::Init(BaseContainer* bc) {
  gDelete(system_);
  system_ = gNew(DynamicsSystem);
  // The system exists even without a container, which matters because the other methods do nothing
  // useful without one.
  if (!bc) return TRUE;
  bc->SetBool(DYNAMICS_ENABLE, FALSE);
  bc->SetBool(DYNAMICS_SELFCOLLISION, FALSE);
  bc->SetReal(DYNAMICS_GRAVITY, -9.81);
  bc->SetReal(DYNAMICS_MASS, 1.0);
  bc->SetReal(DYNAMICS_DAMPING, 0.0);
  bc->SetBool(DYNAMICS_FIXLAST, FALSE);
  bc->SetBool(DYNAMICS_GRAVITY_CURVE_ON, FALSE);
  bc->SetReal(DYNAMICS_FORCESCALE, 0.2);
  bc->SetReal(DYNAMICS_STIFFNESS, 0.0);
  bc->SetBool(DYNAMICS_MASS_CURVE_ON, FALSE);
  bc->SetBool(DYNAMICS_DAMPING_CURVE_ON, FALSE);
  bc->SetLong(DYNAMICS_START, 0);
  bc->SetLong(DYNAMICS_END, 90);
  bc->SetBool(DYNAMICS_USEDOCRANGE, FALSE);
  bc->SetLong(DYNAMICS_ITERATIONS, 3);
  bc->SetBool(DYNAMICS_RESTPULL_CURVE_ON, FALSE);
  bc->SetReal(DYNAMICS_RADIUS, 2.0);
  bc->SetReal(DYNAMICS_FRICTION, 1.0);
  bc->SetReal(DYNAMICS_MASSINFLUENCE, 0.5);
  bc->SetBool(DYNAMICS_RADIUS_CURVE_ON, FALSE);
  bc->SetReal(DYNAMICS_TEARTHRESHOLD, 1.0);
  bc->SetBool(DYNAMICS_FIXFIRST, FALSE);
  bc->SetReal(DYNAMICS_BEND, 0.0);
  bc->SetBool(DYNAMICS_BEND_CURVE_ON, FALSE);
  // Flat at 1, so that switching a curve on changes nothing until it is edited.
  SplineData flat;
  flat.InsertKnot(0.0, 1.0);
  flat.InsertKnot(1.0, 1.0);
  flat.SetInterpolation(SplineData::LINEAR);
  for (LONG id : {DYNAMICS_GRAVITY_CURVE, DYNAMICS_MASS_CURVE, DYNAMICS_DAMPING_CURVE, DYNAMICS_RESTPULL_CURVE,
                  DYNAMICS_RADIUS_CURVE, DYNAMICS_FRICTION_CURVE, DYNAMICS_BEND_CURVE})
    bc->SetData(id, GeData(CUSTOMDATATYPE_SPLINE, flat));
  return TRUE;
}

// A null container leaves the record as it was. The fallback in each Get call counts only for a
// key the container lacks, so after Init the stored value wins: bend is 0.0 then, not 0.6.
void DynamicsOwner::RefreshSettings(const BaseContainer* bc, DynamicsSettings& s) {
  if (!bc) return;
  s.selfCollision = bc->GetBool(DYNAMICS_SELFCOLLISION, FALSE) ? 1 : 0;
  s.gravity = bc->GetReal(DYNAMICS_GRAVITY, 9.81);
  // The record holds ten times the parameter, so the 1.0 stored by Init arrives as 10.0.
  s.mass = bc->GetReal(DYNAMICS_MASS, 1.0) * 10.0;
  s.damping = bc->GetReal(DYNAMICS_DAMPING, 0.0);
  s.gravityCurve = Curve(bc, DYNAMICS_GRAVITY_CURVE_ON, DYNAMICS_GRAVITY_CURVE);
  s.massCurve = Curve(bc, DYNAMICS_MASS_CURVE_ON, DYNAMICS_MASS_CURVE);
  s.dampingCurve = Curve(bc, DYNAMICS_DAMPING_CURVE_ON, DYNAMICS_DAMPING_CURVE);
  s.fixLast = bc->GetBool(DYNAMICS_FIXLAST, FALSE) ? 1 : 0;
  // Like the curves, this points into bc and is no copy. The record has to be refreshed before it
  // is used with another container.
  s.objectList =
      static_cast<const InExcludeData*>(bc->GetCustomDataType(DYNAMICS_OBJECTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  s.forceScale = bc->GetReal(DYNAMICS_FORCESCALE, 0.0);
  s.stiffness = bc->GetReal(DYNAMICS_STIFFNESS, 0.0);
  s.startFrame = bc->GetLong(DYNAMICS_START, 0);
  s.endFrame = bc->GetLong(DYNAMICS_END, 90);
  s.useDocumentRange = bc->GetBool(DYNAMICS_USEDOCRANGE, TRUE) ? 1 : 0;
  s.iterations = bc->GetLong(DYNAMICS_ITERATIONS, 3);
  s.restPull = bc->GetReal(DYNAMICS_RESTPULL, 0.0);
  s.restPullCurve = Curve(bc, DYNAMICS_RESTPULL_CURVE_ON, DYNAMICS_RESTPULL_CURVE);
  s.radius = bc->GetReal(DYNAMICS_RADIUS, 2.0);
  s.friction = bc->GetReal(DYNAMICS_FRICTION, 0.5);
  s.radiusCurve = Curve(bc, DYNAMICS_RADIUS_CURVE_ON, DYNAMICS_RADIUS_CURVE);
  s.frictionCurve = Curve(bc, DYNAMICS_FRICTION_CURVE_ON, DYNAMICS_FRICTION_CURVE);
  s.massInfluence = bc->GetReal(DYNAMICS_MASSINFLUENCE, 0.5);
  s.strandCollision = bc->GetBool(DYNAMICS_STRANDCOLLISION, FALSE) ? 1 : 0;
  s.tearThreshold = bc->GetReal(DYNAMICS_TEARTHRESHOLD, 1.0);
  s.fixFirst = bc->GetBool(DYNAMICS_FIXFIRST, FALSE) ? 1 : 0;
  s.bend = bc->GetReal(DYNAMICS_BEND, 0.6);
  s.bendCurve = Curve(bc, DYNAMICS_BEND_CURVE_ON, DYNAMICS_BEND_CURVE);
}

void DynamicsOwner::Evaluate(const BaseContainer* bc, BaseDocument* doc, PointObject* op, const Matrix& mg) {
  if (!system_ || !op) return;
  const LONG count = op->GetPointCount();
  // An object going from 10 to 12 points clears the flag here, so Setup builds 12 points and
  // FollowSource does not run on a system made for 10.
  if (count != lastCount_) {
    system_->SetSetUp(0);
    lastCount_ = count;
  }
  // A stored or copied system of another size than the points it would follow is built afresh.
  if (system_->GetCount() != count) system_->SetSetUp(0);
  // Done on every evaluation, also for a system already set up, so that edited parameters reach
  // Step without a rebuild.
  RefreshSettings(bc, settings_);
  // Looked up every time: a goal whose tag or object went is no goal.
  settings_.goalObject = nullptr;
  if (BaseTag* goalTag = op->GetTag(kGoalTagType))
    settings_.goalObject = dynamic_cast<BaseObject*>(goalTag->GetDataInstance()->GetLink(kGoalTagLink, doc));
  const std::vector<SegmentEntry> segments = SegmentsOf(op);
  Vector* points = op->GetPointW();
  // Setup takes the index of the last point and not the count, so ten points pass 9. Write and
  // ReadState keep to the same convention.
  if (!system_->IsSetUp())
    system_->Setup(count - 1, LONG(segments.size()), points, settings_, mg, segments.empty() ? nullptr : segments.data());
  else
    system_->FollowSource(points, FALSE);
  if (doc) {
    const BaseTime now = doc->GetTime();
    // CopyPositionsOut is not told how much room there is. Comparing the counts keeps it from
    // writing past the object's points when Setup did not produce a system of this size.
    if (system_->Step(mg, &now, settings_, doc) && system_->GetCount() == count) system_->CopyPositionsOut(points);
  }
  op->Message(MSG_UPDATE);
}

// A reset only clears the flag, because building needs the segments and the matrix that Evaluate
// has at hand. Fixing and freeing change the points at once. Other ids are ignored.
void DynamicsOwner::Command(LONG id, PointObject* op, BaseDocument* doc, Bool matchPositions) {
  if (!system_ || !op) return;
  switch (id) {
    case DYNAMICS_RESET:
      system_->SetSetUp(0);
      break;
    case DYNAMICS_FIXSELECTED:
    case DYNAMICS_FREESELECTED:
      SetSelected(op, doc, id == DYNAMICS_FIXSELECTED, matchPositions);
      break;
    case DYNAMICS_FREEALL:
      if (DynamicsPointArray* points = system_->GetPoints()) points->FreeAll();
      break;
    default:
      break;
  }
}

void DynamicsOwner::SetSelected(PointObject* op, BaseDocument* doc, Bool fix, Bool matchPositions) {
  DynamicsPointArray* points = system_->GetPoints();
  BaseSelect* sel = op->GetPointS();
  if (!points || !sel) return;
  auto apply = [fix](DynamicsPoint* p) {
    if (!p) return;
    if (fix) p->SetFixed();
    else p->SetFree();
  };
  if (!matchPositions) {
    LONG a = 0, b = 0;
    // The bounds of a range are inclusive, hence the <=. The clamp covers selections that reach
    // beyond the system: with 10 simulated points, a range from 7 to 12 touches 7, 8 and 9.
    for (LONG seg = 0; sel->GetRange(seg, &a, &b); ++seg)
      for (LONG i = a; i <= std::min(b, points->GetCount() - 1); ++i) apply(points->GetPoint(i));
    return;
  }
  // Simulated points are found by where the object's current state shows its selected points.
  BaseObject* state = QUARN_GLOBAL::QUARN_TOLUM::CurrentStateToObject(op, doc);
  // The state is freed at the end of this method, also when it turns out to be no point object and
  // nothing is applied.
  auto* statePoints = dynamic_cast<PointObject*>(state);
  if (statePoints) {
    const LONG stateCount = statePoints->GetPointCount();
    const LONG compared = std::min(stateCount, points->GetCount());
    const Vector* shown = statePoints->GetPointR();
    LONG a = 0, b = 0;
    for (LONG seg = 0; sel->GetRange(seg, &a, &b); ++seg)
      for (LONG i = a; i <= std::min(b, stateCount - 1); ++i)
        for (LONG k = 0; k < compared; ++k) {
          // The comparison is exact, so a point that something else moved after the simulation is
          // not found. The loop does not stop at the first hit: if two simulated points share one
          // spot, selecting either changes both.
          DynamicsPoint* p = points->GetPoint(k);
          if (p && p->position.x == shown[i].x && p->position.y == shown[i].y && p->position.z == shown[i].z) apply(p);
        }
  }
  BaseObject::Free(state);
}

// The answer says whether drawing was possible, not whether a handle was drawn: another pass, the
// option switched off or a missing container still give TRUE.
Bool DynamicsOwner::DrawFixed(const BaseContainer* bc, BaseDraw* bd, Bool blueAttached, Bool handles) const {
  if (!system_ || !bd) return FALSE;
  bd->SetPen(kRed);
  const DynamicsPointArray* points = system_->GetPoints();
  if (!handles || !bc || !bc->GetBool(DYNAMICS_DRAWFIXED, FALSE) || !points) return TRUE;
  // Point positions are relative to the system's matrix, so it has to be set before the first
  // handle.
  bd->SetMatrix_Matrix(nullptr, system_->GetCurrentMatrix());
  for (LONG i = 0; i < points->GetCount(); ++i) {
    const DynamicsPoint* p = points->GetPoint(i);
    if (p->free) continue;
    // The pen is red between points; the blue branch puts it back so that the next fixed point is
    // not drawn in blue.
    if (blueAttached && p->attached) {
      bd->SetPen(kBlue);
      bd->DrawHandle(p->position, kHandleType, kHandleFlags);
      bd->SetPen(kRed);
    } else {
      bd->DrawHandle(p->position, kHandleType, kHandleFlags);
    }
  }
  return TRUE;
}

Bool DynamicsOwner::Write(HyperFile* hf) const {
  if (!system_ || !hf) return FALSE;
  const LONG n = system_->GetCount();
  const LONG strands = system_->GetStrandCount();
  const DynamicsPointArray* points = system_->GetPoints();
  auto point = [points](LONG i) -> const DynamicsPoint* { return points ? points->GetPoint(i) : nullptr; };
  // Its default values are written for a point that is not there, so the stream still carries n
  // entries and a reader stays in step.
  const DynamicsPoint none;
  // Through ok, the first failed write stops everything after it and becomes the result. An empty
  // system stores -1 as its last index, the lowest value ReadState accepts.
  Bool ok = hf->WriteLong(lastCount_) && hf->WriteLong(strands) && hf->WriteLong(n - 1);
  for (LONG i = 0; ok && i < n; ++i) ok = hf->WriteVector(point(i) ? point(i)->rest : none.rest);
  ok = ok && hf->WriteMatrix(system_->GetCurrentMatrix()) && hf->WriteMatrix(system_->GetPreviousMatrix()) &&
       hf->WriteLong(TruncatedTime(system_->GetLastTime())) && hf->WriteBool(system_->IsSetUp() != 0);
  for (LONG s = 0; ok && s < strands; ++s) {
    const DynamicsStrand* strand = system_->GetStrand(s);
    ok = hf->WriteLong(strand ? strand->GetCount() : 0);
  }
  for (LONG i = 0; ok && i < n; ++i) {
    const DynamicsPoint* p = point(i) ? point(i) : &none;
    ok = hf->WriteBool(p->attached != 0) && hf->WriteBool(p->free != 0) && hf->WriteVector(p->position) &&
         hf->WriteVector(p->previous);
  }
  for (LONG s = 0; ok && s < strands; ++s) {
    const DynamicsStrand* strand = system_->GetStrand(s);
    if (!strand) continue;
    const Vector* shape = strand->GetRestShape();
    const Real* lengths = strand->GetRestLengths();
    const LONG c = strand->GetCount();
    // A strand of 4 points writes four vectors with three lengths between them. Absent arrays are
    // written as zeros, because the reader expects this many values for the stored count.
    for (LONG k = 0; ok && k < c; ++k) {
      ok = hf->WriteVector(shape ? shape[k] : Vector());
      if (ok && k < c - 1) ok = hf->WriteReal(lengths ? lengths[k] : 0.0);
    }
  }
  return ok;
}

Bool DynamicsOwner::Read(const BaseContainer* bc, HyperFile* hf, LONG level) {
  // A level 0 block counts as read without being looked at. The system keeps the state Init gave
  // it, and the next Evaluate builds it.
  if (level < 1) return TRUE;
  if (!bc || !hf || !system_) return FALSE;
  // A block that fails part way leaves no system that claims to be set up.
  if (ReadState(bc, hf, level)) return TRUE;
  system_->SetSetUp(0);
  return FALSE;
}

Bool DynamicsOwner::ReadState(const BaseContainer* bc, HyperFile* hf, LONG level) {
  LONG lastCount = 0, strands = 0, lastIndex = 0;
  if (!hf->ReadLong(&lastCount) || !hf->ReadLong(&strands) || !hf->ReadLong(&lastIndex)) return FALSE;
  // An index of -1 means no points. The largest LONG is refused because the addition below would
  // overflow.
  if (strands < 0 || lastIndex < -1 || lastIndex == 0x7fffffff) return FALSE;
  lastCount_ = lastCount;
  const LONG n = lastIndex + 1;
  // Values are read one by one before anything is sized by a count, so a count beyond the stream
  // fails at its end instead of claiming memory.
  std::vector<Vector> rest;
  for (LONG i = 0; i < n; ++i) {
    Vector v;
    if (!hf->ReadVector(&v)) return FALSE;
    rest.push_back(v);
  }
  Matrix current, previous;
  LONG lastTime = 0;
  Bool setUp = FALSE;
  if (!hf->ReadMatrix(&current) || !hf->ReadMatrix(&previous) || !hf->ReadLong(&lastTime) || !hf->ReadBool(&setUp))
    return FALSE;
  system_->SetCurrentMatrix(current);
  system_->SetPreviousMatrix(previous);
  system_->SetLastTime(SReal(lastTime));
  system_->SetSetUp(setUp ? 1 : 0);
  std::vector<SegmentEntry> table;
  LLONG covered = 0;
  for (LONG s = 0; s < strands; ++s) {
    LONG c = 0;
    if (!hf->ReadLong(&c)) return FALSE;
    // The sum is checked after every strand: with 10 points, counts of 6 and 5 fail at the second
    // one, where it reaches 11. This keeps Setup from getting a table that runs past the rest
    // positions.
    covered += c;
    // Strands lie one after the other over the points.
    if (c < 0 || covered > n) return FALSE;
    table.push_back({c, FALSE});
  }
  // Setup works with the settings, so they are refreshed first. It builds the points from their
  // rest positions, and the loop below then puts the stored flags and positions over them; the
  // other way round, the stored state would be lost.
  RefreshSettings(bc, settings_);
  if (!system_->Setup(n - 1, strands, rest.data(), settings_, current, table.empty() ? nullptr : table.data()))
    return FALSE;
  DynamicsPointArray* points = system_->GetPoints();
  for (LONG i = 0; i < n; ++i) {
    Bool attached = FALSE, free = FALSE;
    Vector position, prev;
    if (!hf->ReadBool(&attached) || !hf->ReadBool(&free) || !hf->ReadVector(&position) || !hf->ReadVector(&prev))
      return FALSE;
    DynamicsPoint* p = points->GetPoint(i);
    p->attached = attached ? 1 : 0;
    p->free = free ? 1 : 0;
    p->position = position;
    p->previous = prev;
  }
  // A level 1 block ends here, and the rest shapes stay as Setup made them from the rest
  // positions.
  if (level < 2) return TRUE;
  for (LONG s = 0; s < strands; ++s) {
    DynamicsStrand* strand = system_->GetStrand(s);
    const LONG c = table[size_t(s)].cnt;
    // A strand that cannot take the shape still has its values read and dropped; otherwise the
    // next strand would start at the wrong place in the stream.
    const Bool usable = strand && strand->GetCount() == c && strand->GetRestShape() && (c < 2 || strand->GetRestLengths());
    for (LONG k = 0; k < c; ++k) {
      Vector v;
      Real length = 0.0;
      if (!hf->ReadVector(&v) || (k < c - 1 && !hf->ReadReal(&length))) return FALSE;
      if (!usable) continue;
      strand->GetRestShape()[k] = v;
      if (k < c - 1) strand->GetRestLengths()[k] = length;
    }
  }
  return TRUE;
}

// Follows the same order as ReadState, with the source system in place of a stream. The answer is
// TRUE even when nothing could be copied, so a missing state does not make the copying of the node
// fail.
Bool DynamicsOwner::CopyTo(DynamicsOwner& dest, const BaseContainer* destBc) const {
  if (!destBc || !system_ || !dest.system_) return TRUE;
  dest.lastCount_ = lastCount_;
  const LONG n = system_->GetCount();
  const LONG strands = system_->GetStrandCount();
  const DynamicsPointArray* points = system_->GetPoints();
  std::vector<Vector> rest(size_t(std::max(n, 0)));
  for (LONG i = 0; i < n; ++i)
    if (const DynamicsPoint* p = points ? points->GetPoint(i) : nullptr) rest[size_t(i)] = p->rest;
  DynamicsSystem* d = dest.system_;
  d->SetCurrentMatrix(system_->GetCurrentMatrix());
  d->SetPreviousMatrix(system_->GetPreviousMatrix());
  d->SetLastTime(system_->GetLastTime());
  d->SetSetUp(system_->IsSetUp());
  std::vector<SegmentEntry> table;
  for (LONG s = 0; s < strands; ++s) {
    const DynamicsStrand* strand = system_->GetStrand(s);
    table.push_back({strand ? strand->GetCount() : 0, FALSE});
  }
  // The copy's own parameters, so its record points into its own container.
  RefreshSettings(destBc, dest.settings_);
  if (!d->Setup(n - 1, strands, rest.data(), dest.settings_, system_->GetCurrentMatrix(),
                table.empty() ? nullptr : table.data())) {
    // A copy that could not be built must not claim to be set up; its next Evaluate then starts
    // from its own object.
    d->SetSetUp(0);
    return TRUE;
  }
  for (LONG i = 0; i < n; ++i) {
    const DynamicsPoint* from = points ? points->GetPoint(i) : nullptr;
    DynamicsPoint* to = d->GetPoints()->GetPoint(i);
    if (!from || !to) continue;
    to->attached = from->attached;
    to->free = from->free;
    to->position = from->position;
    to->previous = from->previous;
  }
  for (LONG s = 0; s < strands; ++s) {
    const DynamicsStrand* from = system_->GetStrand(s);
    DynamicsStrand* to = d->GetStrand(s);
    // Equal counts are required because the copies below are sized by the source strand and would
    // otherwise run past the destination's arrays. A strand passed over keeps the shape Setup gave
    // it.
    if (!from || !to || from->GetCount() != to->GetCount() || !from->GetRestShape() || !to->GetRestShape()) continue;
    const LONG c = from->GetCount();
    std::copy(from->GetRestShape(), from->GetRestShape() + c, to->GetRestShape());
    // There is one length fewer than there are points, so a strand of 4 copies three, and a strand
    // of one point has none to copy.
    if (c > 1 && from->GetRestLengths() && to->GetRestLengths())
      std::copy(from->GetRestLengths(), from->GetRestLengths() + c - 1, to->GetRestLengths());
  }
  return TRUE;
}
