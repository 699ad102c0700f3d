/*
 * Host-side object nodes for the forces: they fill in default parameters, run the link buttons,
 * show or grey out parameters, and draw the field, its region handles and the gizmos. A concrete
 * force sets its own defaults or handles its own buttons and then passes the call to its base, so
 * the shared parameters are dealt with in one place. The dual base reads TLFORCE_ONPARTICLES at
 * each call and forwards to either the particle or the grid behaviour. Field drawing finds the
 * engine force that belongs to the node and works on a clone of it. The engine force itself is
 * left untouched, since the simulation uses it.
 */
#include "forces/force_nodes.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/object_collector.h"
#include "core/solver_access.h"
#include "particles/particle_group.h"
#include "core/scene_queries.h"
#include "host/c4d_noise.h"
#include "host/spline_data.h"
#include "nodebase/link_menu.h"
#include "nodebase/particle_display_handle.h"
#include "nodebase/scene_hook.h"
#include "nodebase/viewport_draw.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {
// The container value that scales a skipped display's pen; force objects set none of their own.
constexpr LONG kSkipPenScale = 1103;
}  // namespace

namespace {

// The id of the node base's description, which force descriptions hide should it show as an
// element.
constexpr LONG kBaseDescription = 1299999;
// A dragged region never grows beyond this.
constexpr Real kRegionLimit = 1e20;

// Both switches must be on. The grid handles depend on this, so they vanish together with the
// field they resize.
Bool DisplayOn(const BaseContainer* bc) { return bc->GetBool(TLFORCE_DISPLAY) && bc->GetBool(TLFORCE_FIELD); }

// Returns a reference, so DragRegion can write a single extent through it. Any axis other than 0
// or 1 ends up at z, which is why the handle methods check for 0 to 2 first.
Real& Component(Vector& v, LONG axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

Vector Axis(LONG axis) { return Vector(axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0); }

// The handle sits on its own axis at a distance equal to the extent, in the object's space: a
// region of (25, 40, 25) puts handle 1 at (0, 40, 0), and it moves along (0, 1, 0).
void RegionHandle(BaseObject* op, LONG axis, HandleInfo& info) {
  Vector region = op->GetDataInstance()->GetVector(TLFORCE_REGION);
  info.position = Axis(axis) * Component(region, axis);
  info.direction = Axis(axis);
  info.type = 0;
}

// Only the part of the position along the handle's axis counts, taken as a dot product. Dragging
// handle 0 to (40, 7, -3) sets the x extent to 40 and leaves y and z as they were.
void DragRegion(BaseObject* op, LONG axis, const Vector& p) {
  BaseContainer* bc = op->GetDataInstance();
  Vector region = bc->GetVector(TLFORCE_REGION);
  // Also a position that is no number leaves an empty extent, never a negative one.
  const Real along = p * Axis(axis);
  // The comparison is written so that NaN fails it and gives 0. A position of -5 also gives 0, and
  // 1e25 is cut to 1e20.
  Component(region, axis) = along > 0.0 ? std::min(along, kRegionLimit) : 0.0;
  bc->SetVector(TLFORCE_REGION, region);
}

// The scene of the scene root above `node` in the host's active document.
TolumScene* SceneInActiveDocument(GeListNode* node) {
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
}

// The scene of the scene root above `node` in its own document.
TolumScene* SceneOfNode(GeListNode* node) {
  auto* op = dynamic_cast<BaseObject*>(node);
  return op ? FindSceneOfObject(op, op->GetDocument()) : nullptr;
}

// Has the signature that the LinkButtonRow lists take for a collector, so it can be named in a row
// directly; the category and type passed on are what narrow the search to emission settings.
void CollectGridEmissionSettings(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeGridEmissionSettings, kDataBitAny, true,
                      kDataBitAny);
}

void CollectKernels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategorySettings, kDataBitAny, kTypeKernel, kDataBitAny, true, kDataBitAny);
}

// The time-window button of a force whose only link it is.
Bool RunDurationButton(GeListNode* node, LONG type, void* data, LONG button, LONG link) {
  // The type is tested before the cast below, because `data` is a DescriptionCommand for this
  // message and something else for others.
  if (type != MSG_DESCRIPTION_COMMAND) return FALSE;
  // The row is built at each call, since the button and link ids differ from force to force; the
  // tables in the Message methods are fixed and can be static.
  return RunLinkButton(SceneOfNode(node), dynamic_cast<BaseList2D*>(node),
                       static_cast<const DescriptionCommand*>(data),
                       {LinkButtonRow{button, link, {CollectDurations}, {{1028240, "Duration"}}}});
}

// ---- gizmo of the wave and vortex forces

constexpr Vector kGizmoPen(1.0, 1.0, 0.0);
// Along the axis the ring sits at this distance; the arrows and ring keep these sizes.
constexpr Real kRingDistance = 250.0;
constexpr Real kRingRadius = 180.0;
// Sixteen segments never close the ring: at 9 degrees each they cover 144 degrees, at 8 degrees
// 128. The gap leaves room for the arrow head at the open end.
constexpr LONG kRingSegments = 16;
constexpr Real kRingHeadLength = 50.0;
constexpr Real kRingHeadHalfWidth = 10.0;
// The host's plain line.
constexpr LONG kGizmoLine = 1;
constexpr Real kPi = 3.141592653589793;
// 9 and 8 degrees a segment.
constexpr Real kVortexRingStep = 2.0 * kPi * 0.025;
constexpr Real kWaveRingStep = 2.0 * kPi * 0.022222222222222223;

// The wave types that pick the gizmo's shape.
enum : LONG { kWaveRadial = 2, kWaveCircular = 3, kWaveSmoothStep = 4, kWaveNoise = 5 };

// The axis is normalised, so the centre stays 250 units from the object's origin whatever its
// scale, although the ring drawn around it does grow with the scale.
Vector RingCentre(const Matrix& mg) { return mg.off + kRingDistance * mg.v3.GetNormalized(); }

void DrawAxisArrow(const Matrix& mg, BaseDraw* bd) {
  Matrix frame = mg;
  // Starts 150 units along the axis, which is 100 short of the ring centre. Normalising keeps that
  // distance free of the object's scale.
  frame.off = mg.off + 150.0 * mg.v3.GetNormalized();
  DrawArrow(frame, bd, 50.0, 10.0);
}

// The k-th of four frames at the ring centre whose third axis points out across the axis.
Matrix RadialFrame(const Matrix& mg, LONG k) {
  Matrix at = mg;
  at.off = RingCentre(mg);
  // 0.00555... is 1 / 180, so the angles are in radians: the pitch is pi / 2 and k = 0 to 3 gives
  // headings of 0, 90, 180 and 270 degrees. The pitch must stand left of the heading. With the two
  // swapped, the heading would turn about the direction itself and the four frames would point the
  // same way.
  return at * HPBToMatrix(Vector(0.0, 90.0 * kPi * 0.005555555555555556, 0.0)) *
         HPBToMatrix(Vector(Real(k) * 90.0 * kPi * 0.005555555555555556, 0.0, 0.0));
}

void DrawRadialArrows(const Matrix& mg, BaseDraw* bd) {
  for (LONG k = 0; k < 4; ++k) DrawArrow(RadialFrame(mg, k), bd, 200.0, 10.0);
}

// The ring's axes are the object's as they are, so scaling the object scales the ring.
void DrawRingArrow(const Matrix& mg, BaseDraw* bd, Real step) {
  const Vector centre = RingCentre(mg);
  const auto point = [&](LONG i) {
    // The angle is i times the step, starting on the object's first axis: point(0) is centre + 180
    // v1, and with the 9 degree step point(16) lies at 144 degrees.
    return centre + kRingRadius * std::cos(Real(i) * step) * mg.v1 + kRingRadius * std::sin(Real(i) * step) * mg.v2;
  };
  // Counting from 1 lets a segment join its point to the one before, so 16 lines use 17 points, 0
  // to 16.
  for (LONG i = 1; i <= kRingSegments; ++i) bd->DrawLine(point(i - 1), point(i), kGizmoLine);
  const Vector end = point(kRingSegments);
  // The last segment's direction stands in for the tangent, so the head continues the arc. It is
  // normalised, which keeps the head at a fixed size even when the ring is scaled.
  const Vector d = (end - point(kRingSegments - 1)).GetNormalized();
  // Perpendicular to both the arc and the world's y axis, so the base of the head lies level. For
  // an end at the origin and d = (1, 0, 0), side is (0, 0, 1), the base runs from z = 10 to z =
  // -10 and the tip is at (50, 0, 0).
  const Vector side = Cross(d, Vector(0.0, 1.0, 0.0)).GetNormalized();
  const Vector tip = end + kRingHeadLength * d;
  bd->DrawLine(end + kRingHeadHalfWidth * side, end - kRingHeadHalfWidth * side, kGizmoLine);
  bd->DrawLine(end - kRingHeadHalfWidth * side, tip, kGizmoLine);
  bd->DrawLine(end + kRingHeadHalfWidth * side, tip, kGizmoLine);
}

// The object pass only tells the host whether to go on; the gizmo is drawn with the handles.
template <class Gizmo>
LONG DrawGizmo(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh, Gizmo gizmo) {
  // This check comes before the gizmo is called, which lets the callers' lambdas use `op` and `bd`
  // without testing them again.
  if (!op || !bd) return DRAWRESULT_OK;
  if (drawpass == DRAWPASS_OBJECT) return op->GetEditorMode() == MODE_OFF ? DRAWRESULT_SKIP : DRAWRESULT_OK;
  if (drawpass != DRAWPASS_HANDLES) return DRAWRESULT_OK;
  const Matrix mg = op->GetMg();
  bd->SetPen(kGizmoPen);
  // The points handed to DrawLine already include the object's global matrix. Drawing has to take
  // place in world space, or the matrix would be applied twice.
  bd->SetMatrix_Matrix(nullptr, Matrix());
  DrawAxisArrow(mg, bd);
  gizmo(mg);
  // Puts an object matrix back for whatever is drawn next, preferring the one from the draw helper
  // and falling back on the object's own.
  bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : mg);
  return DRAWRESULT_OK;
}

// Points o + t length a + lift(t, o) b for t from 0 to 1 in n steps, a line from each to the next
// (the first from the origin, of no length).
template <class Lift>
void DrawLiftedCurve(const Matrix& frame, BaseDraw* bd, Real length, LONG n, Lift lift) {
  if (!bd || n < 1) return;
  const Vector o = frame.off;
  // Both axes are normalised, so `length` and the lift are world units and do not follow the
  // object's scale.
  const Vector a = frame.v3.GetNormalized();
  const Vector b = frame.v1.GetNormalized();
  // A single point sits at the start rather than at 0 / 0.
  const float step = n > 1 ? 1.0f / float(n - 1) : 0.0f;
  Vector previous = o;
  for (LONG i = 0; i < n; ++i) {
    // The steps are computed in float. With n = 12 and length 200, t grows by 1 / 11, so
    // neighbouring points lie about 18.2 units apart along the axis and the last one is at about
    // 200.
    const Real t = Real(float(i) * step);
    const Vector p = o + t * length * a + lift(t, o) * b;
    bd->DrawLine(previous, p, kGizmoLine);
    previous = p;
  }
}

}  // namespace

// The lift rises from 0 to 100 with a flat start and end: t = 0.25 gives 15.625, t = 0.5 gives 50
// and t = 1 gives 100. Clamping h also covers a last t that float rounding has moved slightly past
// 1.
void DrawSmoothStepCurve(const Matrix& frame, BaseDraw* bd, Real length, LONG n) {
  DrawLiftedCurve(frame, bd, length, n, [](Real t, const Vector&) {
    const Real h = t < 0.0 ? 0.0 : t >= 1.0 ? 1.0 : t * t * (3.0 - 2.0 * t);
    return 100.0 * h;
  });
}

// The inner noise turns t into a number that scales the frame's origin, and the outer noise
// samples that scaled point. The curve therefore changes as the object moves. Frames that share an
// origin, as the four radial ones do, get the same lift profile.
void DrawNoiseCurve(const Matrix& frame, BaseDraw* bd, Real length, LONG n) {
  DrawLiftedCurve(frame, bd, length, n,
                  [](Real t, const Vector& o) { return 50.0 * Noise(Noise(Vector(t, t, t)) * o); });
}

// ---- grid base

Bool C4D_Force_Base_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLFORCE_DISPLAY, TRUE);
    bc->SetVector(TLFORCE_COLOR, Vector(1.0, 1.0, 0.05));
    bc->SetVector(TLFORCE_REGION, Vector(25.0, 25.0, 25.0));
    // With the field off, the grid base offers no handles, DrawNode draws no field and the
    // parameters that shape it are greyed out, so a new force shows nothing of it until the user
    // turns it on.
    bc->SetBool(TLFORCE_FIELD, FALSE);
    bc->SetReal(TLFORCE_SPACING, 1.0);
    bc->SetLink(TLFORCE_PARTICLEGROUP, nullptr);
    bc->SetLong(TLFORCE_PARTICLETYPE, 2);
    bc->SetBool(TLFORCE_ONPARTICLES, FALSE);
    bc->SetBool(TLFORCE_WITHCONSTRAINTS, FALSE);
    bc->SetBool(TLFORCE_REALLENGTH, TRUE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Force_Base_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // The cast is valid only inside this branch, as other message types carry different data.
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCE_PARTICLEGROUP_MENU,
         TLFORCE_PARTICLEGROUP,
         {CollectParticleGroups},
         {{ID_TLFORCE_PARTICLE_GROUP, "Particle Group"}}},
    };
    // This looks in the scene of the node's own document. A press that was handled ends here; any
    // other command goes on to the node base.
    if (RunLinkButton(SceneOfNode(node), dynamic_cast<BaseList2D*>(node), cmd, kRows)) return TRUE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Force_Base_Object::IsInstanceOf(const GeListNode* node, LONG type) const {
  // Answering to the shared description id as well lets a type test for that id accept every force
  // built on this class, the particle and dual ones included.
  return type == ID_TLFORCE_DESCRIPTION_BASE || C4D_TolumNode::IsInstanceOf(node, type);
}

Bool C4D_Force_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // Loading comes first, since the calls below change entries of the loaded description. Derived
  // classes follow the same order and then call this method, so the settings made here are applied
  // after theirs.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  HideDescriptionParameter(description, nullptr, kBaseDescription, TRUE);
  HideDescriptionParameter(description, nullptr, TLFORCE_WITHCONSTRAINTS, FALSE);
  HideDescriptionParameter(description, nullptr, TLFORCE_REALLENGTH, FALSE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_Force_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                         const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  switch (id[0].id) {
    case TLFORCE_REGION:
    case TLFORCE_SPACING:
    case TLFORCE_PARTICLETYPE:
    case TLFORCE_ONPARTICLES:
    case TLFORCE_WITHCONSTRAINTS:
    case TLFORCE_REALLENGTH:
      // These parameters do nothing but shape the drawn field, so they follow its switch; a
      // missing container counts as off. Ids not listed, such as the colour, are left to the node
      // base.
      return bc && bc->GetBool(TLFORCE_FIELD);
    default:
      return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

BaseObject* C4D_Force_Base_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // An object with no points and no polygons: the host gets a valid result to own, but there is no
  // geometry in it. What the user sees comes from the drawing methods.
  return PolygonObject::Alloc(0, 0);
}

// One handle for each axis of the region, or none while the field is hidden.
LONG C4D_Force_Base_Object::GetHandleCount(BaseObject* op) { return op && DisplayOn(op->GetDataInstance()) ? 3 : 0; }

void C4D_Force_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  // Tests the index and the switches again instead of relying on GetHandleCount, as the host makes
  // the two calls separately.
  if (op && i >= 0 && i < 3 && DisplayOn(op->GetDataInstance())) RegionHandle(op, i, info);
}

void C4D_Force_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (op && i >= 0 && i < 3) DragRegion(op, i, p);
}

// ---- particle base

Bool C4D_ForceParticle_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  for (LONG id : {TLFORCE_PARTICLEGROUP, TLFORCE_PARTICLEGROUP_MENU, TLFORCE_PARTICLETYPE})
    HideDescriptionParameter(description, nullptr, id, FALSE);
  // Spacing has no use here: this class's DrawNode samples the particles of the linked group and
  // passes no spacing on.
  HideDescriptionParameter(description, nullptr, TLFORCE_SPACING, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

Bool C4D_ForceParticle_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                                 const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  const Bool field = bc && bc->GetBool(TLFORCE_FIELD);
  switch (id[0].id) {
    case TLFORCE_REGION:
    case TLFORCE_SPACING:
    case TLFORCE_PARTICLETYPE:
    case TLFORCE_WITHCONSTRAINTS:
    case TLFORCE_REALLENGTH: {
      auto* bl = dynamic_cast<BaseList2D*>(node);
      const BaseList2D* group = bl ? bc->GetLink(TLFORCE_PARTICLEGROUP, bl->GetDocument()) : nullptr;
      // A link alone is not enough, the linked node must be a particle group. With the field on
      // but no such group, these parameters stay grey.
      return field && group && group->GetType() == ID_TLFORCE_PARTICLE_GROUP;
    }
    // These two depend on the field switch alone. If the group link also needed a valid group, it
    // could never be filled in the first place.
    case TLFORCE_PARTICLEGROUP:
    case TLFORCE_ONPARTICLES:
      return field;
    default:
      return C4D_Force_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

// The handles come from the shared particle display helpers and not from the three region handles
// of the grid base, so the count, the position and the drag must all be forwarded to the same set.
LONG C4D_ForceParticle_Base_Object::GetHandleCount(BaseObject* op) { return ParticleDisplayHandleCount(op); }

void C4D_ForceParticle_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  GetParticleDisplayHandle(op, i, info);
}

void C4D_ForceParticle_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  SetParticleDisplayHandle(op, i, p);
}

// ---- dual base

Bool C4D_ForceDual_Base_Object::OnParticles(const GeListNode* node) {
  const BaseContainer* bc = NodeContainer(node);
  // A node without a container counts as a grid force, so the callers fall back on the grid base.
  return bc && bc->GetBool(TLFORCE_ONPARTICLES);
}

Bool C4D_ForceDual_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // Shows the switch itself before either base takes over. The choice between them is made anew on
  // each request, so toggling the switch changes the parameters the next time the description is
  // asked for.
  HideDescriptionParameter(description, nullptr, TLFORCE_ONPARTICLES, FALSE);
  flags |= DESCFLAGS_DESC_LOADED;
  return OnParticles(node) ? C4D_ForceParticle_Base_Object::GetDDescription(node, description, flags)
                           : C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

Bool C4D_ForceDual_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                             const BaseContainer* itemdesc) {
  // Both bases list TLFORCE_ONPARTICLES as following the field switch, so the choice of mode can
  // be edited in either mode, provided the field is on.
  return OnParticles(node) ? C4D_ForceParticle_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc)
                           : C4D_Force_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

namespace {

// The pen of a display that draws no field: colour 8100 x 1103 (0 when absent), limited to [0, 1].
LONG SkipField(BaseObject* op, BaseDraw* bd) {
  const BaseContainer* bc = op->GetDataInstance();
  // Without a value at 1103 the scale is 0 and the pen is black. For colour (1, 1, 0.05), a scale
  // of 0.5 gives (0.5, 0.5, 0.025), and a scale of 2 gives (1, 1, 0.1) after the limit.
  const Vector pen = bc->GetVector(TLFORCE_COLOR) * bc->GetReal(kSkipPenScale, 0.0);
  bd->SetPen(Vector(std::clamp(pen.x, 0.0, 1.0), std::clamp(pen.y, 0.0, 1.0), std::clamp(pen.z, 0.0, 1.0)));
  return 2;
}

bool FieldShown(BaseObject* op, TolumScene* scene) {
  const BaseContainer* bc = op->GetDataInstance();
  // The scene is part of the test, so a caller that gets true can use the pointer without checking
  // it again.
  return op->GetEditorMode() != MODE_OFF && scene && bc->GetBool(TLFORCE_DISPLAY) && bc->GetBool(TLFORCE_FIELD);
}

}  // namespace

LONG C4D_Force_Base_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  TolumScene* scene = GetSceneOfNode(op);
  if (!FieldShown(op, scene)) return SkipField(op, bd);
  // The grid bit asks for the engine object that works on grids; the particle version of this
  // method asks with kDataBitParticles for the same node.
  iBase* engine = scene->FindObject(op, kCategoryForce, kDataBitGrid, kDataBitAny, kTypeAny);
  if (!engine) return 2;
  // Drawing works on a copy, so that the simulation's force is never prepared or changed here.
  std::unique_ptr<iBase> clone(engine->Clone());
  auto* force = dynamic_cast<iObject*>(clone.get());
  if (!force) return 2;
  std::vector<iBase*> solvers;
  // Only the first solver found is asked for its velocity. If there is none, or it has no velocity
  // channel, SetInput is skipped and the clone is drawn with the input it already has.
  CollectSolvers(scene, nullptr, solvers, true);
  if (!solvers.empty())
    if (auto* solver = dynamic_cast<iGridSolverAccess*>(solvers.front()))
      if (VelocityChannel* velocity = solver->GetVelocityChannel()) force->SetInput(velocity);
  const BaseContainer* bc = op->GetDataInstance();
  DrawForceField(force, op, 1.0, bc->GetVector(TLFORCE_REGION), bc->GetReal(TLFORCE_SPACING), true,
                 bc->GetBool(TLFORCE_WITHCONSTRAINTS), bc->GetVector(TLFORCE_COLOR), bd, bh,
                 bc->GetBool(TLFORCE_REALLENGTH));
  return 1;
}

LONG C4D_ForceParticle_Base_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  TolumScene* scene = GetSceneOfNode(op);
  const BaseContainer* bc = op->GetDataInstance();
  // The link is looked up in the document being drawn when the helper names one, and in the
  // object's own document otherwise.
  BaseDocument* doc = bh ? bh->GetDocument() : op->GetDocument();
  BaseList2D* groupNode = bc->GetLink(TLFORCE_PARTICLEGROUP, doc);
  // No linked group means no sample points, so this is handled like a hidden field.
  if (!FieldShown(op, scene) || !groupNode) return SkipField(op, bd);
  iBase* engine = scene->FindObject(op, kCategoryForce, kDataBitParticles, kDataBitAny, kTypeAny);
  auto* group = dynamic_cast<ParticleGroup*>(scene->FindObject(groupNode, kCategoryParticle, kDataBitAny, kDataBitAny,
                                                               kTypeAny));
  // The group node may exist in the host while the scene has no engine object for it, or one of
  // another class; the failed cast then gives null and nothing is sampled.
  if (!engine || !group) return SkipField(op, bd);
  // A clone is used here for the same reason as in the grid version. The unique_ptr owns it, and
  // `force` is just a view of it that must not outlive this call.
  std::unique_ptr<iBase> clone(engine->Clone());
  auto* force = dynamic_cast<iObject*>(clone.get());
  if (!force) return 2;
  // Only the x extent of the region is handed over, as a single size; y and z have no effect on
  // the particle display.
  DrawParticleForceField(force, group, bc->GetLong(TLFORCE_PARTICLETYPE), op, 1.0, bc->GetVector(TLFORCE_REGION).x, true,
                         bc->GetBool(TLFORCE_WITHCONSTRAINTS), bc->GetVector(TLFORCE_COLOR), bd, bh,
                         bc->GetBool(TLFORCE_REALLENGTH));
  return 1;
}

LONG C4D_ForceDual_Base_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  return OnParticles(op) ? C4D_ForceParticle_Base_Object::DrawNode(op, drawpass, bd, bh)
                         : C4D_Force_Base_Object::DrawNode(op, drawpass, bd, bh);
}

LONG C4D_ForceDual_Base_Object::GetHandleCount(BaseObject* op) {
  return OnParticles(op) ? C4D_ForceParticle_Base_Object::GetHandleCount(op)
                         : C4D_Force_Base_Object::GetHandleCount(op);
}

void C4D_ForceDual_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (OnParticles(op))
    C4D_ForceParticle_Base_Object::GetHandle(op, i, info);
  else
    C4D_Force_Base_Object::GetHandle(op, i, info);
}

void C4D_ForceDual_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (OnParticles(op))
    C4D_ForceParticle_Base_Object::SetHandle(op, i, p, info);
  else
    C4D_Force_Base_Object::SetHandle(op, i, p, info);
}

// ---- "GF::External"

Bool C4D_Force_Gravity_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // The size of gravity sits in the direction's length, and strength 1 leaves it unchanged:
    // doubling the strength has the same effect as a direction of (0, -19.62, 0).
    bc->SetVector(TLFORCEGRAVITY_DIRECTION, Vector(0.0, -9.81, 0.0));
    bc->SetReal(TLFORCEGRAVITY_STRENGTH, 1.0);
    bc->SetLink(TLFORCEGRAVITY_ALIGNMENT, nullptr);
    bc->SetLink(TLFORCEGRAVITY_SETTINGS, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_Force_Gravity_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCEGRAVITY_SETTINGS_LINK,
         TLFORCEGRAVITY_SETTINGS,
         {CollectGridEmissionSettings},
         {{1300024, "Emission Settings"}}},
        {TLFORCEGRAVITY_ALIGNMENT_LINK, TLFORCEGRAVITY_ALIGNMENT, {CollectAlignmentVectors}, {{1300010, "Alignment"}}},
    };
    // The result is not used, so the command also reaches the base, which has its own row for the
    // particle group button. The button ids decide which of the two tables responds.
    RunLinkButton(SceneInActiveDocument(node), dynamic_cast<BaseList2D*>(node),
                  static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}

Bool C4D_Force_Gravity_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  // A linked alignment object takes the place of the direction vector in the engine force, so the
  // vector is hidden while the link resolves in the active document.
  HideDescriptionParameter(description, nullptr, TLFORCEGRAVITY_DIRECTION,
                           bc->GetLink(TLFORCEGRAVITY_ALIGNMENT, GetActiveDocument()) != nullptr);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

// ---- "DF::Buoyancy"

Bool C4D_Force_Buoyancy_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetVector(TLFORCEBUOYANCY_DIRECTION, Vector(0.0, 1.0, 0.0));
    bc->SetReal(TLFORCEBUOYANCY_TEMPERATURE_FACTOR, 0.0015);
    bc->SetReal(TLFORCEBUOYANCY_DENSITY_FACTOR, -0.008);
    for (LONG id :
         {TLFORCEBUOYANCY_TEMPERATURE, TLFORCEBUOYANCY_FUEL, TLFORCEBUOYANCY_DENSITY, TLFORCEBUOYANCY_DURATION})
      bc->SetLink(id, nullptr);
  }
  return C4D_ForceDual_Base_Object::Init(node);
}

Bool C4D_Force_Buoyancy_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // The temperature row has two collectors and two kinds, so plain scalar channels and
    // temperature channels both qualify for that link. The density row takes scalar channels
    // alone.
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCEBUOYANCY_TEMPERATURE_LINK,
         TLFORCEBUOYANCY_TEMPERATURE,
         {CollectScalarGridChannels, CollectTemperatureChannels},
         {{1300027, "Scalar Channel"}, {1300112, "Temperature Channel"}}},
        {TLFORCEBUOYANCY_FUEL_LINK, TLFORCEBUOYANCY_FUEL, {CollectFuelChannels}, {{1300028, "Fuel Channel"}}},
        {TLFORCEBUOYANCY_DENSITY_LINK,
         TLFORCEBUOYANCY_DENSITY,
         {CollectScalarGridChannels},
         {{1300027, "Scalar Channel"}}},
        {TLFORCEBUOYANCY_DURATION_LINK, TLFORCEBUOYANCY_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
    };
    RunLinkButton(SceneInActiveDocument(node), dynamic_cast<BaseList2D*>(node),
                  static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_ForceDual_Base_Object::Message(node, type, data);
}

// ---- "GF::Swirling"

Bool C4D_Force_Swirling_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCESWIRLING_STRENGTH, 0.8);
    bc->SetBool(TLFORCESWIRLING_SUBTRACT_MEAN, TRUE);
    bc->SetBool(TLFORCESWIRLING_FLOW_MODE, FALSE);
    bc->SetLink(TLFORCESWIRLING_DURATION, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_Force_Swirling_Object::Message(GeListNode* node, LONG type, void* data) {
  // Does nothing unless the message is a description command, so it can be called for any message;
  // the base then gets the message in either case.
  RunDurationButton(node, type, data, TLFORCESWIRLING_DURATION_LINK, TLFORCESWIRLING_DURATION);
  return C4D_Force_Base_Object::Message(node, type, data);
}

// ---- "GF::Particle Turbulence"

namespace {
// The built-in kernel types that use the kernel parameter and the curve.
constexpr LONG kKernelWithParameter = 9;
constexpr LONG kKernelFromCurve = 12;
}  // namespace

Bool C4D_Force_ParticleTurbulence_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCETURBULENCE_STRENGTH, 0.2);
    bc->SetReal(TLFORCETURBULENCE_RADIUS, 4.0);
    bc->SetReal(TLFORCETURBULENCE_MIN_VORTICITY, 0.002);
    bc->SetReal(TLFORCETURBULENCE_MAX_VORTICITY, 0.01);
    // Type 1 is neither the type with a parameter nor the one with a curve, so both of those
    // controls start out hidden.
    bc->SetLong(TLFORCETURBULENCE_KERNEL_TYPE, 1);
    bc->SetReal(TLFORCETURBULENCE_KERNEL_PARAMETER, 1.0);
    bc->SetBool(TLFORCETURBULENCE_FLOW_SCALE, FALSE);
    SplineData curve;
    // Makes four knots, of which only the inner two are placed here: the curve passes through 1 at
    // 0.2 and reaches 0 at 0.7. Knots 0 and 3 stay where this call puts them.
    curve.MakeCubicSplineBezier(4);
    curve.SetKnot(1, Vector(0.2, 1.0, 0.0));
    curve.SetKnot(2, Vector(0.7, 0.0, 0.0));
    bc->SetData(TLFORCETURBULENCE_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
    for (LONG id : {TLFORCETURBULENCE_PARTICLEGROUP, TLFORCETURBULENCE_KERNEL, TLFORCETURBULENCE_DURATION})
      bc->SetLink(id, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_Force_ParticleTurbulence_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCETURBULENCE_PARTICLEGROUP_LINK,
         TLFORCETURBULENCE_PARTICLEGROUP,
         {CollectParticleGroups},
         {{ID_TLFORCE_PARTICLE_GROUP, "Particle Group"}}},
        {TLFORCETURBULENCE_KERNEL_LINK, TLFORCETURBULENCE_KERNEL, {CollectKernels}, {{1300066, "Falloff Kernel"}}},
        {TLFORCETURBULENCE_DURATION_LINK, TLFORCETURBULENCE_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
    };
    RunLinkButton(SceneInActiveDocument(node), dynamic_cast<BaseList2D*>(node),
                  static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}

Bool C4D_Force_ParticleTurbulence_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  const LONG kernel = bc->GetLong(TLFORCETURBULENCE_KERNEL_TYPE);
  // Type 12 shows the curve group and hides the parameter, type 9 does the reverse, and any other
  // type hides both.
  HideDescriptionParameter(description, nullptr, ID_TLFORCETURBULENCE_CURVE_GROUP, kernel != kKernelFromCurve);
  HideDescriptionParameter(description, nullptr, TLFORCETURBULENCE_KERNEL_PARAMETER, kernel != kKernelWithParameter);
  // The built-in type is hidden while a kernel object is linked.
  HideDescriptionParameter(description, nullptr, TLFORCETURBULENCE_KERNEL_TYPE,
                           bc->GetLink(TLFORCETURBULENCE_KERNEL, GetActiveDocument()) != nullptr);
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

// ---- "DF::Field Curl"

Bool C4D_Force_Curl_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCECURL_STRENGTH, 1.0);
    // Not the same as TLFORCE_SPACING, which the grid DrawNode passes on for the drawn field;
    // changing one leaves the other alone.
    bc->SetReal(TLFORCECURL_SPACING, 1.0);
    bc->SetLink(TLFORCECURL_DURATION, nullptr);
  }
  return C4D_ForceDual_Base_Object::Init(node);
}

Bool C4D_Force_Curl_Object::Message(GeListNode* node, LONG type, void* data) {
  RunDurationButton(node, type, data, TLFORCECURL_DURATION_LINK, TLFORCECURL_DURATION);
  return C4D_ForceDual_Base_Object::Message(node, type, data);
}

// ---- "DF::Follow Spline"

Bool C4D_Force_FollowSpline_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCEFOLLOWSPLINE_MAXDISTANCE, 300.0);
    bc->SetReal(TLFORCEFOLLOWSPLINE_ATTRACTION_SPEED, 100.0);
    bc->SetLong(TLFORCEFOLLOWSPLINE_MODE, TLFORCEFOLLOWSPLINE_MODE_CHORD);
    bc->SetReal(TLFORCEFOLLOWSPLINE_ATTRACTION_WEIGHT, 1.0);
    bc->SetLong(TLFORCEFOLLOWSPLINE_SEGMENT, 1);
    bc->SetLong(TLFORCEFOLLOWSPLINE_VERTEX, 0);
    bc->SetReal(TLFORCEFOLLOWSPLINE_POSITION, 300.0);
    bc->SetReal(TLFORCEFOLLOWSPLINE_ATTRACTION_FORCE, 0.25);
    bc->SetReal(TLFORCEFOLLOWSPLINE_CAPTURE, 20.0);
    bc->SetReal(TLFORCEFOLLOWSPLINE_TANGENT_SPEED, 10.0);
    bc->SetLong(TLFORCEFOLLOWSPLINE_REVERSE, 0);
    bc->SetReal(TLFORCEFOLLOWSPLINE_TANGENT_FORCE, 0.25);
    bc->SetReal(TLFORCEFOLLOWSPLINE_TANGENT_WEIGHT, 1.0);
    bc->SetLink(TLFORCEFOLLOWSPLINE_SPLINE, nullptr);
    bc->SetLink(TLFORCEFOLLOWSPLINE_DURATION, nullptr);
  }
  return C4D_ForceDual_Base_Object::Init(node);
}

Bool C4D_Force_FollowSpline_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    auto* op = dynamic_cast<BaseObject*>(node);
    // Splines are host objects and not engine objects, so this button cannot use a LinkButtonRow,
    // whose collectors return iBase pointers. The scene serves only as a condition: without one
    // the popup is not built.
    if (cmd && op && PressedButton(cmd) == TLFORCEFOLLOWSPLINE_SPLINE_LINK && SceneOfNode(node)) {
      std::vector<BaseObject*> splines;
      if (BaseDocument* active = GetActiveDocument())
        CollectHostObjectsOfType(active, splines, OBJECT_ISSPLINE, Ospline, nullptr);
      std::vector<LinkMenuEntry> kinds;
      // Adds an entry for every id in the primitive range, both ends included, and all of them
      // carry the same label.
      for (LONG id = Osplineprimitive_first; id <= Osplineprimitive_last; ++id) kinds.push_back({id, "Spline"});
      kinds.push_back({1300155, "Particle Tracer"});
      // The list is copied because a vector of BaseObject pointers does not convert to a vector of
      // BaseList2D pointers, although the single pointers do.
      BuildLinkPopupEx(FromNodeGroup(cmd), std::vector<BaseList2D*>(splines.begin(), splines.end()), {}, op,
                       op->GetDataInstance(), TLFORCEFOLLOWSPLINE_SPLINE, kinds, FALSE, LINKMENU_CREATE_ALWAYS, 0);
      // Ends the message here, so unlike the duration button a press on the spline button does not
      // reach the base.
      return TRUE;
    }
  }
  RunDurationButton(node, type, data, TLFORCEFOLLOWSPLINE_DURATION_LINK, TLFORCEFOLLOWSPLINE_DURATION);
  return C4D_ForceDual_Base_Object::Message(node, type, data);
}

// ---- "DF::TrigoWave"

Bool C4D_Force_TrigoWave_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCEWAVE_AMPLITUDE, 80.0);
    bc->SetReal(TLFORCEWAVE_SPEED, 50.0);
    bc->SetReal(TLFORCEWAVE_WAVELENGTH, 200.0);
    // This type also decides the first gizmo the user sees: four smooth-step curves and an open
    // ring with an arrow head.
    bc->SetLong(TLFORCEWAVE_TYPE, kWaveSmoothStep);
    bc->SetLong(TLFORCEWAVE_PROFILE, 0);
    bc->SetReal(TLFORCEWAVE_PHASE, 0.0);
    bc->SetVector(TLFORCEWAVE_SCALE, Vector(1.0, 1.0, 1.0));
    bc->SetBool(TLFORCEWAVE_ANIMATE, TRUE);
    bc->SetReal(TLFORCEWAVE_TIME, 0.0);
    bc->SetLink(TLFORCEWAVE_DURATION, nullptr);
  }
  return C4D_ForceDual_Base_Object::Init(node);
}

Bool C4D_Force_TrigoWave_Object::Message(GeListNode* node, LONG type, void* data) {
  RunDurationButton(node, type, data, TLFORCEWAVE_DURATION_LINK, TLFORCEWAVE_DURATION);
  return C4D_ForceDual_Base_Object::Message(node, type, data);
}

LONG C4D_Force_TrigoWave_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  // Capturing by reference is fine because DrawGizmo calls the lambda before it returns. The axis
  // arrow is drawn there already, so the cases below add only what sets a wave type apart.
  return DrawGizmo(op, drawpass, bd, bh, [&](const Matrix& mg) {
    switch (op->GetDataInstance()->GetLong(TLFORCEWAVE_TYPE)) {
      case kWaveRadial:
        DrawRadialArrows(mg, bd);
        break;
      case kWaveCircular:
        DrawRadialArrows(mg, bd);
        // Uses the 9 degree step of the vortex gizmo, so a circular wave and a vortex look the
        // same in the viewport.
        DrawRingArrow(mg, bd, kVortexRingStep);
        break;
      case kWaveSmoothStep:
        // Four curves, 90 degrees apart, leave the ring centre. Twelve points make eleven visible
        // segments, because the first line has no length.
        for (LONG k = 0; k < 4; ++k) DrawSmoothStepCurve(RadialFrame(mg, k), bd, 200.0, 12);
        DrawRingArrow(mg, bd, kWaveRingStep);
        break;
      case kWaveNoise:
        // Sixteen points over 200 units put them about 13.3 apart, closer than for the smooth
        // step.
        for (LONG k = 0; k < 4; ++k) DrawNoiseCurve(RadialFrame(mg, k), bd, 200.0, 16);
        break;
      // Other wave types show the axis arrow alone.
      default:
        break;
    }
  });
}

// ---- "DF::Vortex"

Bool C4D_Force_Vortex_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCEVORTEX_STRENGTH, 1.0);
    bc->SetLink(TLFORCEVORTEX_DURATION, nullptr);
  }
  return C4D_ForceDual_Base_Object::Init(node);
}

Bool C4D_Force_Vortex_Object::Message(GeListNode* node, LONG type, void* data) {
  RunDurationButton(node, type, data, TLFORCEVORTEX_DURATION_LINK, TLFORCEVORTEX_DURATION);
  return C4D_ForceDual_Base_Object::Message(node, type, data);
}

LONG C4D_Force_Vortex_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  // The shape does not depend on any parameter, so the strength, even when negative, does not
  // change the arrows or the ring.
  return DrawGizmo(op, drawpass, bd, bh, [&](const Matrix& mg) {
    DrawRadialArrows(mg, bd);
    DrawRingArrow(mg, bd, kVortexRingStep);
  });
}
