/*
 * Works through the document in three passes inside one undo bracket: volumes, multi-volumes, then
 * effectors. The last two must keep this order, because the effector pass looks for the multi-mesh
 * nodes that the multi-volume pass has put into the lists. Each pass collects its objects before
 * it edits the scene, so nodes created on the way do not disturb the search. Sources that already
 * are mesh nodes are passed over, which leaves a repeated run nothing to insert.
 */
#include "nodes/volume_fixer.h"

#include <vector>

#include "core/object_collector.h"
#include "host/in_exclude_data.h"
#include "host/messages.h"
#include "host/threads.h"
#include "host/view_requests.h"

namespace {

// Read again after every undo step: recording one may move the container's data.
InExcludeData* ListOf(BaseObject* op, LONG id) {
  return static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
}

bool IsMeshNode(const BaseObject* op) {
  return op->GetType() == FixVolumeMesh::kMeshNode || op->GetType() == FixVolumeMesh::kMultiMeshNode;
}

}  // namespace

Bool FixVolumeMesh::Execute(BaseDocument* doc) {
  if (!doc) return TRUE;
  // Objects are about to be created and relinked, which must not happen while other threads read
  // the scene.
  StopAllThreads();
  std::vector<BaseObject*> objects;
  CollectObjectsOfTypeBelow(doc, objects, kVolume, nullptr);
  doc->StartUndo();

  for (BaseObject* volume : objects) {
    auto* source = static_cast<BaseObject*>(volume->GetDataInstance()->GetLink(kVolumeSource, doc));
    if (!source) continue;
    if (!IsMeshNode(source)) {
      if (BaseObject* node = CreateObjectWithUndo(doc, kMeshNode, volume, nullptr)) {
        node->SetName(node->GetName() + String(" ") + source->GetName());
        // The old source was read before this link is overwritten, so it can still be handed to
        // the node below.
        SetLinkWithUndo(doc, volume, kVolumeSource, node);
        SetLinkWithUndo(doc, node, kMeshSource, source);
        node->Message(MSG_UPDATE);
      }
    }
    volume->Message(MSG_UPDATE);
  }

  objects.clear();
  CollectObjectsOfTypeBelow(doc, objects, kMultiVolume, nullptr);
  for (BaseObject* multiVolume : objects) {
    const InExcludeData* members = ListOf(multiVolume, kMembers);
    if (!members || members->GetObjectCount() == 0) continue;
    std::vector<BaseObject*> moved;
    BaseObject* multiMesh = nullptr;
    // Creates the shared node on first use and names it after that first entry. If creation fails,
    // the entry is not recorded in moved and so stays in the list; the next one tries again.
    auto intoMultiMesh = [&](BaseObject* entry, LONG flags) {
      if (!multiMesh) {
        multiMesh = CreateObjectWithUndo(doc, kMultiMeshNode, multiVolume, nullptr);
        if (!multiMesh) return;
        multiMesh->SetName(multiMesh->GetName() + String(" ") + entry->GetName() + String(",.."));
        AddToListWithUndo(doc, multiVolume, kMembers, multiMesh, flags);
      }
      AddToListWithUndo(doc, multiMesh, kMultiMeshSources, entry, flags);
      moved.push_back(entry);
    };
    // The nodes appended on the way are visited too; they are left as they are.
    for (LONG i = 0;; ++i) {
      members = ListOf(multiVolume, kMembers);
      if (!members || i >= members->GetObjectCount()) break;
      auto* entry = static_cast<BaseObject*>(members->ObjectFromIndex(doc, i));
      if (!entry || IsMeshNode(entry)) continue;
      // Read before the calls below record undo steps, after which members may no longer be valid.
      const LONG flags = members->GetFlags(i);
      const LONG type = entry->GetType();
      // The count includes nodes appended so far. With three plain members, the first sees 3 and
      // the second 4, so each gets its own node; the third sees 5 and goes to the shared one.
      if (type == kMoGraphA || type == kMoGraphB || members->GetObjectCount() >= 5) {
        intoMultiMesh(entry, flags);
        continue;
      }
      BaseObject* node = CreateObjectWithUndo(doc, kMeshNode, multiVolume, nullptr);
      if (!node) continue;
      node->SetName(node->GetName() + String(" ") + entry->GetName());
      AddToListWithUndo(doc, multiVolume, kMembers, node, flags);
      SetLinkWithUndo(doc, node, kMeshSource, entry);
      node->Message(MSG_UPDATE);
      moved.push_back(entry);
    }
    if (multiMesh) multiMesh->Message(MSG_UPDATE);
    // Originals leave the list after the loop, since deleting them inside it would shift later
    // entries under the index.
    if (!moved.empty()) {
      doc->AddUndo(UNDOTYPE_CHANGE, multiVolume);
      if (InExcludeData* list = ListOf(multiVolume, kMembers))
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
          const LONG at = list->GetObjectIndex(doc, *it);
          if (at >= 0) list->DeleteObject(at);
        }
    }
    multiVolume->Message(MSG_UPDATE);
  }

  objects.clear();
  CollectObjectsOfTypeBelow(doc, objects, kMultiVolumeEffector, nullptr);
  for (BaseObject* effector : objects) {
    auto* multiVolume = static_cast<BaseObject*>(effector->GetDataInstance()->GetLink(kMembers, doc));
    // Also passes over an effector that an earlier run linked to a multi-mesh node.
    if (!multiVolume || multiVolume->GetType() != kMultiVolume) continue;
    if (const InExcludeData* members = ListOf(multiVolume, kMembers))
      for (LONG i = 0; i < members->GetObjectCount(); ++i) {
        auto* entry = static_cast<BaseObject*>(members->ObjectFromIndex(doc, i));
        if (!entry || entry->GetType() != kMultiMeshNode) continue;
        SetLinkWithUndo(doc, effector, kMembers, entry);
        entry->Message(MSG_UPDATE);
        // The first one in list order wins; without one the effector keeps its link.
        break;
      }
    multiVolume->Message(MSG_UPDATE);
  }

  doc->EndUndo();
  EventAdd();
  DrawViews(DRAWFLAGS_FORCEFULLREDRAW);
  return TRUE;
}
