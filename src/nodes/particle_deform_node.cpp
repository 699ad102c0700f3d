/*
 * Turns the live particles of a linked group into a point cloud, a polygon object with points but
 * no polygons, placed relative to the node. `GetVirtualObjects` finds the scene through the
 * document's scene hook and rebuilds the cloud when the node or the scene time has changed.
 * `Message` opens the link menus and keeps `entryFlags` in step with the group list, and the
 * stream and copy functions carry those flags along.
 */
#include "nodes/particle_deform_node.h"

#include <new>
#include <utility>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "particles/particle_group.h"
#include "particles/particle_properties.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Walks from the build's document to the scene hook and on to the scene that holds `op`. Any
// missing step gives null, including a null `hh`, and the caller then has no particles to show.
TolumScene* SceneOfBuild(BaseObject* op, HierarchyHelp* hh) {
  BaseDocument* doc = hh ? hh->GetDocument() : nullptr;
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  return data ? data->FindScene(op) : nullptr;
}

}  // namespace

Bool C4D_Operator_ParticleDeform_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPARTICLEDEFORM_MODE, TLPARTICLEDEFORM_MODE_SET);
    bc->SetLong(TLPARTICLEDEFORM_TYPE, TLPARTICLEDEFORM_TYPE_LIQUID);
    bc->SetBool(TLPARTICLEDEFORM_TIMESTEP, FALSE);
    bc->SetReal(TLPARTICLEDEFORM_STRENGTH, 1.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_ParticleDeform_Object::Message(GeListNode* node, LONG type, void* data) {
  // Built once, on the first message. A row ties a button to the parameter it fills, the collector
  // of its candidates and the node kind its menu offers.
  static const std::vector<LinkButtonRow> kRows = {
      {TLPARTICLEDEFORM_GROUP_BUTTON, TLPARTICLEDEFORM_GROUP_LINK, {CollectParticleGroups}, {{1300036, "Particle Group"}}},
      {TLPARTICLEDEFORM_DURATION_BUTTON, TLPARTICLEDEFORM_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
  };
  if (type == MSG_DESCRIPTION_VALIDATE) {
    if (BaseContainer* bc = NodeContainer(node))
      if (auto* list = static_cast<InExcludeData*>(
              bc->GetCustomDataType(TLPARTICLEDEFORM_GROUP_LINK, CUSTOMDATATYPE_INEXCLUDE_LIST)))
        SyncInExcludeFlags(list, entryFlags);
  } else if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    auto* bl = dynamic_cast<BaseList2D*>(node);
    TolumScene* scene = GetSceneOfNode(node);
    // `RunLinkButton` goes first and returns true when a row took the press. The target button is
    // in no row, because its menu entries are built from the scene at the time of the press.
    if (cmd && bl && scene && !RunLinkButton(scene, bl, cmd, kRows) &&
        PressedButton(cmd) == TLPARTICLEDEFORM_TARGET_BUTTON) {
      std::vector<iBase*> candidates;
      std::vector<LinkMenuEntry> entries;
      BuildVectorPropertyPopup(scene, candidates, entries);
      ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, bl, TLPARTICLEDEFORM_TARGET, entries, FALSE,
                       LINKMENU_CREATE_ALWAYS);
    }
  }
  return C4D_TolumNode::Message(node, type, data);
}

// The flags come before the base data, in the same order as in `Write`; changing one without the
// other would misread stored nodes.
Bool C4D_Operator_ParticleDeform_Object::Read(GeListNode* node, HyperFile* hf, LONG level) {
  return ReadEntryFlags(hf, entryFlags) && C4D_TolumNode::Read(node, hf, level);
}

Bool C4D_Operator_ParticleDeform_Object::Write(GeListNode* node, HyperFile* hf) {
  return WriteEntryFlags(hf, entryFlags) && C4D_TolumNode::Write(node, hf);
}

Bool C4D_Operator_ParticleDeform_Object::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags,
                                                AliasTrans* trn) {
  auto* d = dynamic_cast<C4D_Operator_ParticleDeform_Object*>(dest);
  if (!d) return FALSE;
  // Copying the vector may allocate, so running out of memory is reported as a failed copy and
  // does not escape as an exception.
  try {
    d->entryFlags = entryFlags;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  return TRUE;
}

BaseObject* C4D_Operator_ParticleDeform_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  const BaseContainer* bc = op->GetDataInstance();
  TolumScene* scene = SceneOfBuild(op, hh);
  // Particles move with time while the node's own data stays the same, so a change of scene time
  // has to force a rebuild by itself.
  const bool frameChanged = scene && scene->HasSceneState(kSceneTimeChanged);
  const bool external = hh && (hh->GetBuildFlags() & BUILDFLAGS_EXTERNALRENDER);
  const bool stale = op->CheckCache(hh) || op->IsDirty(DIRTYFLAGS_DATA);
  // The cached object is reused only if none of the reasons to rebuild applies; when there is no
  // cache yet, control falls through to the build.
  if (!stale && !frameChanged && !external && !rendering)
    if (BaseObject* cache = op->GetCache(hh)) return cache;

  if (scene && bc) {
    const LONG type = bc->GetLong(TLPARTICLEDEFORM_TYPE);
    BaseDocument* doc = hh ? hh->GetDocument() : nullptr;
    auto* group = dynamic_cast<ParticleGroup*>(
        scene->FindObject(bc->GetLink(TLPARTICLEDEFORM_GROUP_LINK, doc), kCategoryParticle, kDataBitAny, kDataBitAny,
                          kTypeAny));
    const ParticleFactory* factory = group ? group->GetFactoryConst(type) : nullptr;
    // A missing group or factory counts as zero particles, which skips the allocation and leads to
    // the empty object at the end.
    const std::int32_t n = factory ? factory->GetLiveCount(0) : 0;
    PolygonObject* cloud = n > 0 ? PolygonObject::Alloc(n, 0) : nullptr;
    if (cloud) {
      // The host applies the node's matrix to the returned object, so points are stored through
      // its inverse. For a node moved by (10, 0, 0), a particle at (12, 0, 0) in the host's global
      // space becomes the point (2, 0, 0).
      const Matrix toLocal = !op->GetMg();
      const Vec3D<double> toHost = scene->GetDomain().sizeOverExtent;
      Vector* points = cloud->GetPointW();
      for (std::int32_t i = 0; i < n; ++i)
        if (const TolumParticle* p = factory->GetParticle(i)) {
          const Vec3D<double> h = Mul(p->position, toHost);
          points[i] = toLocal * Vector(h.x, h.y, h.z);
        }
      // The points were written directly into the array, so the object must be told to refresh
      // what it derives from them, such as its bounds.
      cloud->Message(MSG_UPDATE);
      return cloud;
    }
  }
  // With no scene, group or live particles the result is still an object, just one without points.
  return PolygonObject::Alloc(0, 0);
}
