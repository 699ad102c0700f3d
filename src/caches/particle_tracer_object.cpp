/*
 * Presents the engine's particle tracer as a host generator object whose result is a spline. Init
 * sets the parameters that the engine tracer reads, and the description methods show or grey out
 * those that the chosen modes use. GetVirtualObjects finds the engine tracer through the
 * document's scene hook, has its traces built into a spline and hands that to the host. A private
 * clone of the spline stays in cached_, from which GetDimension computes the bounding box.
 */
#include "caches/particle_tracer_object.h"

#include <algorithm>
#include <vector>

#include "caches/particle_tracer.h"
#include "core/scene_queries.h"
#include "host/messages.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Node types that the link menus in Message offer to create.
constexpr LONG kParticleGroupNode = 1300036;
constexpr LONG kDurationNode = 1028240;

// The engine tracer of the node in the scene of the root above it, or null.
ParticleTracer* FindTracer(BaseObject* op) {
  // Each step passes a null on, so a missing document, hook or scene ends in a null tracer, and
  // GetVirtualObjects falls back to its base class.
  BaseDocument* doc = op ? op->GetDocument() : nullptr;
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  TolumScene* scene = data ? data->FindScene(op) : nullptr;
  iBase* obj = scene ? scene->FindObject(op, kCategoryGeometry, kDataBitAny, kDataBitAny, kTypeAny) : nullptr;
  return dynamic_cast<ParticleTracer*>(obj);
}

}  // namespace

C4D_ParticleTracer_Object::~C4D_ParticleTracer_Object() { FreeCached(); }

// cached_ belongs to this object alone. Setting it to null lets Init, Free and the destructor all
// call this without freeing the clone twice.
void C4D_ParticleTracer_Object::FreeCached() {
  if (cached_) BaseObject::Free(cached_);
  cached_ = nullptr;
}

Bool C4D_ParticleTracer_Object::Init(GeListNode* node) {
  BaseContainer* bc = NodeContainer(node);
  if (!bc) return FALSE;
  bc->SetLink(TLTRACER_SOURCE, nullptr);
  // The numbers here repeat the fallbacks in ParticleTracer::ReadParameters and BuildTraceSpline;
  // change them together, or a node lacking a value will behave unlike a new one.
  bc->SetReal(TLTRACER_MINDISTANCE, 5.0);
  bc->SetLink(TLTRACER_TIMEWINDOW, nullptr);
  bc->SetLong(TLTRACER_TYPE, 2);
  bc->SetLong(TLTRACER_SPLINETYPE, 4);
  bc->SetLong(TLTRACER_INTERPOLATION, 3);
  bc->SetBool(TLTRACER_CLOSED, FALSE);
  bc->SetLong(TLTRACER_SUB, 8);
  bc->SetReal(TLTRACER_ANGLE, 0.08726646259971647);
  bc->SetReal(TLTRACER_MAXLENGTH, 5.0);
  bc->SetReal(TLTRACER_LIFE_VARIATION, 0.0);
  bc->SetLong(TLTRACER_LIFE, 20);
  bc->SetReal(TLTRACER_STEP, 25.0);
  bc->SetReal(TLTRACER_RETRACTION, 1.0);
  bc->SetReal(TLTRACER_RETRACTION_VARIATION, 0.0);
  bc->SetLong(TLTRACER_RETRACTION_MODE, 0);
  bc->SetReal(TLTRACER_RETRACTION_FRACTION, 0.1);
  FreeCached();
  return C4D_TolumNode::Init(node);
}

void C4D_ParticleTracer_Object::Free(GeListNode* node) {
  FreeCached();
  C4D_TolumNode::Free(node);
}

Bool C4D_ParticleTracer_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    const LONG button = PressedButton(cmd);
    auto* op = dynamic_cast<BaseObject*>(node);
    // The scene is looked up only for the two link buttons. Without one no menu opens, and the
    // message still reaches the base class below.
    TolumScene* scene = (button == TLTRACER_SOURCE_LINK || button == TLTRACER_TIMEWINDOW_LINK) && op
                            ? GetSceneOfNode(node)
                            : nullptr;
    if (scene) {
      std::vector<iBase*> candidates;
      if (button == TLTRACER_SOURCE_LINK) {
        CollectParticleGroups(scene, nullptr, candidates);
        ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, op, TLTRACER_SOURCE, {{kParticleGroupNode, "Particle Group"}},
                         FALSE, LINKMENU_CREATE_ALWAYS);
      } else {
        CollectDurations(scene, nullptr, candidates);
        ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, op, TLTRACER_TIMEWINDOW, {{kDurationNode, "Duration"}}, FALSE,
                         LINKMENU_CREATE_ALWAYS);
      }
    }
  }
  return C4D_TolumNode::Message(node, type, data);
}

// Answering to Ospline lets host code that asks for a spline accept this generator.
Bool C4D_ParticleTracer_Object::IsInstanceOf(const GeListNode* node, LONG type) const {
  return type == Ospline || type == ID_TOLUM_SCENE_ROOT;
}

Bool C4D_ParticleTracer_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  // Amount and fraction share one place in the dialog: mode 2 shows the fraction, other modes the
  // amount. A missing container counts as not mode 2.
  const bool fraction = bc && bc->GetLong(TLTRACER_RETRACTION_MODE) == 2;
  HideDescriptionParameter(description, nullptr, TLTRACER_RETRACTION, fraction);
  HideDescriptionParameter(description, nullptr, TLTRACER_RETRACTION_FRACTION, !fraction);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_ParticleTracer_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                             const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  if (!bc) return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  // The interpolation mode decides which spline settings matter: 1 and 2 enable the subdivision, 3
  // only the angle, 4 both angle and maximum length, and 0 none of them.
  const LONG points = bc->GetLong(TLTRACER_INTERPOLATION);
  switch (id[0].id) {
    case TLTRACER_SUB: return points == 1 || points == 2;
    case TLTRACER_ANGLE: return points >= 3;
    case TLTRACER_MAXLENGTH: return points == 4;
    // Mode 0 drops one point per frame whatever the amount, so the field is greyed out there.
    case TLTRACER_RETRACTION: return bc->GetLong(TLTRACER_RETRACTION_MODE) != 0;
    default: return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

void C4D_ParticleTracer_Object::GetDimension(BaseObject* op, Vector* mp, Vector* rad) {
  const auto* spline = dynamic_cast<const PointObject*>(cached_);
  // With no spline built yet, the box falls back to radius 1 around the origin.
  if (!spline || spline->GetPointCount() < 1) {
    if (mp) *mp = Vector(0.0);
    if (rad) *rad = Vector(1.0);
    return;
  }
  const Vector* p = spline->GetPointR();
  // Starting from the first point instead of zero keeps the origin out of the box unless the
  // points surround it.
  Vector lo = p[0], hi = p[0];
  for (LONG i = 1; i < spline->GetPointCount(); ++i)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[i][a]);
      hi[a] = std::max(hi[a], p[i][a]);
    }
  // Centre and half size: points from -10 to 30 on one axis give a centre of 10 and a radius of
  // 20.
  if (mp) *mp = (lo + hi) * 0.5;
  if (rad) *rad = (hi - lo) * 0.5;
}

BaseObject* C4D_ParticleTracer_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  ParticleTracer* tracer = FindTracer(op);
  if (!tracer) return C4D_TolumNode::GetVirtualObjects(op, hh);
  // The host's cache is reused only while the cache, the node's data and the engine tracer are all
  // unchanged; the last check catches new traces when no parameter was touched.
  if (!op->CheckCache(hh) && !op->IsDirty(DIRTYFLAGS_DATA) && !tracer->IsDirty()) return op->GetCache(hh);
  SplineObject* spline = BuildTraceSpline(*tracer, op->GetMg());
  if (!spline) return nullptr;
  FreeCached();
  // The host takes ownership of the returned spline and may free it at any time, so GetDimension
  // needs a copy of its own.
  cached_ = static_cast<BaseObject*>(spline->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
  return spline;
}

Bool C4D_ParticleTracer_Object::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags,
                                       AliasTrans* trn) {
  // cached_ is not handed to the copy, as two nodes would then free the same clone; the copy makes
  // its own when it builds its spline.
  return C4D_TolumNode::CopyTo(dest, snode, dnode, flags, trn);
}
