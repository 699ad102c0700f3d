/*
 * Runs a spline simulation from a host tag by passing the host's callbacks on to owner_, which
 * holds the state and does the work. Init, Read, Draw and Execute fetch the tag's parameter
 * container and hand it over with what the host passed in. Execute advances the simulation, and
 * only while the tag is enabled; Message forwards button presses, and CopyTo hands the state to
 * the owner inside the copied tag.
 */
#include "utilities/dynamics_tag.h"

#include <memory>

#include "host/base_bitmap.h"
#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/file_system.h"
#include "host/messages.h"
#include "host/plugin_registration.h"

NodeData* DynamicsTag::Alloc() { return new DynamicsTag(); }

Bool DynamicsTag::Init(GeListNode* node) {
  return owner_.Init(node ? static_cast<BaseList2D*>(node)->GetDataInstance() : nullptr);
}

Bool DynamicsTag::Read(GeListNode* node, HyperFile* hf, LONG level) {
  return owner_.Read(node ? static_cast<BaseList2D*>(node)->GetDataInstance() : nullptr, hf, level);
}

Bool DynamicsTag::Write(GeListNode*, HyperFile* hf) { return owner_.Write(hf); }

Bool DynamicsTag::Message(GeListNode* node, LONG type, void* data) {
  if (type != MSG_DESCRIPTION_COMMAND || !node || !data) return TRUE;
  auto* tag = static_cast<BaseTag*>(node);
  auto* op = dynamic_cast<PointObject*>(tag->GetObject());
  // The cast gives null when the tag sits on something that is no point object. The command is
  // forwarded even then, and the host gets TRUE whatever came of it.
  owner_.Command(static_cast<DescriptionCommand*>(data)->id[0].id, op, tag->GetDocument(), FALSE);
  return TRUE;
}

Bool DynamicsTag::CopyTo(NodeData* dest, GeListNode*, GeListNode* dnode, LONG, AliasTrans*) {
  auto* d = dynamic_cast<DynamicsTag*>(dest);
  if (!d || !dnode) return TRUE;
  return owner_.CopyTo(d->owner_, static_cast<BaseList2D*>(dnode)->GetDataInstance());
}

Bool DynamicsTag::Draw(BaseTag* tag, BaseObject*, BaseDraw* bd, BaseDrawHelp*) {
  return owner_.DrawFixed(tag ? tag->GetDataInstance() : nullptr, bd, TRUE);
}

LONG DynamicsTag::Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread*, LONG, LONG) {
  auto* spline = dynamic_cast<SplineObject*>(op);
  if (!tag || !spline || op->GetType() != Ospline || spline->GetPointCount() < 2) return EXECUTIONRESULT_OK;
  const BaseContainer* bc = tag->GetDataInstance();
  if (!bc->GetBool(DYNAMICS_ENABLE, FALSE)) return EXECUTIONRESULT_OK;
  owner_.Evaluate(bc, doc, spline, op->GetMg());
  return EXECUTIONRESULT_OK;
}

Bool RegisterDynamicsTag() {
  std::unique_ptr<BaseBitmap, void (*)(BaseBitmap*)> icon(BaseBitmap::Alloc(), [](BaseBitmap* b) { BaseBitmap::Free(b); });
  // A failed load drops the bitmap, so the tag is still registered, with a null icon. A loaded
  // bitmap is freed by the smart pointer once RegisterTagPlugin has returned.
  if (icon && icon->Init(GeGetPluginPath() + Filename("res") + Filename("kelmdynamics.tif")) != IMAGERESULT_OK)
    icon.reset();
  return RegisterTagPlugin(DynamicsTag::kPluginId, String("Dynamics"), TAG_VISIBLE | TAG_EXPRESSION, &DynamicsTag::Alloc,
                           String("bx_dynamicstag"), icon.get(), DynamicsTag::kDiskLevel);
}
