/*
 * Offers the point simulation to the host as a modifier object. The callbacks fetch the node's
 * container and pass it to one DynamicsOwner, which keeps the system, its settings and its stored
 * state. When the document time moves, CheckDirty marks the object dirty, and ModifyObject then
 * evaluates the owner on the points being deformed.
 */
#include "utilities/dynamics_deformer.h"

#include <memory>

#include "description/bx_dynamicsdeformer.h"
#include "host/base_bitmap.h"
#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/base_object.h"
#include "host/file_system.h"
#include "host/messages.h"
#include "host/plugin_registration.h"

// Both classes read their parameters through one set of ids.
static_assert(LONG(DYNAMICSDEFORMER_ENABLE) == LONG(DYNAMICS_ENABLE) &&
              LONG(DYNAMICSDEFORMER_BEND_CURVE) == LONG(DYNAMICS_BEND_CURVE) &&
              LONG(DYNAMICSDEFORMER_FIXSELECTED) == LONG(DYNAMICS_FIXSELECTED) &&
              LONG(DYNAMICSDEFORMER_DRAWFIXED) == LONG(DYNAMICS_DRAWFIXED));

NodeData* DynamicsDeformer::Alloc() { return new DynamicsDeformer(); }

Bool DynamicsDeformer::Init(GeListNode* node) {
  return owner_.Init(node ? static_cast<BaseList2D*>(node)->GetDataInstance() : nullptr);
}

Bool DynamicsDeformer::Read(GeListNode* node, HyperFile* hf, LONG level) {
  return owner_.Read(node ? static_cast<BaseList2D*>(node)->GetDataInstance() : nullptr, hf, level);
}

Bool DynamicsDeformer::Write(GeListNode*, HyperFile* hf) { return owner_.Write(hf); }

Bool DynamicsDeformer::Message(GeListNode* node, LONG type, void* data) {
  if (type != MSG_DESCRIPTION_COMMAND || !node || !data) return TRUE;
  auto* deformer = static_cast<BaseObject*>(node);
  // The buttons work on the object whose points are simulated, which is the parent. If that is no
  // point object the cast gives null, and Command returns without doing anything.
  auto* parent = dynamic_cast<PointObject*>(deformer->GetUp());
  owner_.Command(static_cast<DescriptionCommand*>(data)->id[0].id, parent, deformer->GetDocument(), TRUE);
  return TRUE;
}

Bool DynamicsDeformer::CopyTo(NodeData* dest, GeListNode*, GeListNode* dnode, LONG, AliasTrans*) {
  auto* d = dynamic_cast<DynamicsDeformer*>(dest);
  if (!d || !dnode) return TRUE;
  return owner_.CopyTo(d->owner_, static_cast<BaseList2D*>(dnode)->GetDataInstance());
}

LONG DynamicsDeformer::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp*) {
  // DrawFixed also answers TRUE when there is nothing to show, so the error result is left for a
  // missing system or a missing draw target.
  const Bool drawn = owner_.DrawFixed(op ? op->GetDataInstance() : nullptr, bd, FALSE, drawpass == DRAWPASS_HANDLES);
  return drawn ? DRAWRESULT_OK : DRAWRESULT_ERROR;
}

Bool DynamicsDeformer::ModifyObject(BaseObject* mod, BaseDocument* doc, BaseObject* op, const Matrix& op_mg,
                                    const Matrix&, Real, LONG, BaseThread*) {
  auto* points = dynamic_cast<PointObject*>(op);
  // Polygon objects and objects with fewer than two points pass through unchanged, and TRUE keeps
  // this from counting as a failure.
  if (!mod || !points || op->IsInstanceOf(Opolygon) || points->GetPointCount() < 2) return TRUE;
  const BaseContainer* bc = mod->GetDataInstance();
  if (!bc->GetBool(DYNAMICS_ENABLE, FALSE)) return TRUE;
  owner_.Evaluate(bc, doc, points, op_mg);
  return TRUE;
}

void DynamicsDeformer::CheckDirty(BaseObject* op, BaseDocument* doc) {
  if (!op || !doc) return;
  const BaseTime now = doc->GetTime();
  // The stored time starts at 0, so a first call at time 0 marks nothing.
  if (now == lastTime_) return;
  lastTime_ = now;
  op->SetDirty(DIRTYFLAGS_DATA);
}

Bool RegisterDynamicsDeformer() {
  std::unique_ptr<BaseBitmap, void (*)(BaseBitmap*)> icon(BaseBitmap::Alloc(), [](BaseBitmap* b) { BaseBitmap::Free(b); });
  // An icon that does not load is dropped, and the plug-in is registered with a null icon instead
  // of not at all.
  if (icon && icon->Init(GeGetPluginPath() + Filename("res") + Filename("kelmdynamics.tif")) != IMAGERESULT_OK)
    icon.reset();
  return RegisterObjectPlugin(DynamicsDeformer::kPluginId, String("Dynamics"), LONG(PLUGINFLAG_HIDEPLUGINMENU) | LONG(OBJECT_MODIFIER),
                              &DynamicsDeformer::Alloc, String("bx_dynamicsdeformer"), icon.get(),
                              DynamicsDeformer::kDiskLevel);
}
