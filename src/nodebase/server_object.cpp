/*
 * Keeps the settings of one simulation root consistent and builds cache objects from its cache
 * list. Validation messages compare the container with the values last accepted, which are kept as
 * members, correct what does not fit, and pass the message to the objects below when the scale or
 * voxel size changed. Button messages pick a folder, fill the list from the nodes below the root,
 * or turn the list into cache objects. For playback, the last of these can first make a second
 * root with clones of the listed objects. The remembered values must agree with the container, or
 * the next validation rescales the sizes.
 */
#include "nodebase/server_object.h"

#include <cmath>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "nodebase/scene_hook.h"

using QUARN_GLOBAL::QUARN_TOLUM::TolumHook;
using QUARN_GLOBAL::QUARN_TOLUM::TolumScene;

namespace {

// Classes the cache buttons work with.
enum : LONG {
  ID_GAS_CONTAINER = 1300002,
  ID_LIQUID_CONTAINER = 1300003,
  ID_VISCOUS_CONTAINER = 1300004,
  ID_FUEL_CHANNEL = 1300028,
  ID_SCALAR_CHANNEL = 1300027,
  ID_FIRE_CHANNEL = 1300029,
  ID_VECTOR_CHANNEL = 1300030,
  ID_IMPLICIT_MESHER = 1300033,
  ID_PARTICLE_GROUP = 1300036,
  ID_GRID_CACHE = 1300098,
  ID_PARTICLE_CACHE = 1300099,
  ID_MESH_CACHE = 1300100,
  ID_DURATION = 1028240,
};

// Parameters of the cache nodes the root object fills.
enum : LONG {
  // Ids count per class: 1001 is the mode in a cache's container but the source link in a
  // mesher's, so use each name only on its own kind of object.
  CACHE_RENDERONLY = 1000,
  CACHE_MODE = 1001,
  CACHE_FOLDER = 1003,
  CACHE_NAME = 1004,
  CACHE_FIXEDFRAME = 1006,
  CACHE_FRAMEOFFSET = 1007,
  CACHE_OPTION = 1009,
  CACHE_FORMAT = 1010,
  CACHE_NUMBERING = 1011,
  CACHE_OBJECTS = 1012,
  CACHE_FOLDERCHOICE = 1013,
  CACHE_REVERSE = 1014,
  CACHE_PARTICLE_TIMEWINDOW = 1016,
  CACHE_TIMEWINDOW = 1018,
  // Of what the caches list.
  MESHER_SOURCE = 1001,
  NODE_ACTIVE = 1002,
  CONTAINER_OBJECTS = 1008,
};

// The node bit node groups set on their members.
constexpr LONG kGroupMemberBit = 63;

// The objects "fill the cache list" collects, type after type.
constexpr LONG kCachedTypes[] = {ID_SCALAR_CHANNEL,    ID_FIRE_CHANNEL,   ID_FUEL_CHANNEL,
                                 ID_VECTOR_CHANNEL,    ID_GAS_CONTAINER,  ID_LIQUID_CONTAINER,
                                 ID_VISCOUS_CONTAINER, ID_PARTICLE_GROUP, ID_IMPLICIT_MESHER};

const char* const kVoxelQuestion =
    "The voxel size is really small. Are you sure you want this size to be used? Make sure you have enough RAM "
    "available.";

// Returns the list held inside the node's container, which stays its owner. A missing list gives
// null unless `make` is set; then an empty one is stored and fetched again, because edits must
// reach the stored list and not the temporary it was made from.
InExcludeData* ListOf(BaseList2D* node, LONG id, bool make) {
  BaseContainer* bc = node->GetDataInstance();
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (!list && make) {
    bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    list = static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }
  return list;
}

// A failed query counts as not held.
Bool KeyHeld(LONG key) {
  InputState state;
  return GetInputState(INPUT_DEVICE_KEYBOARD, key, state) && state.value != 0;
}

C4D_Server_Object* RootData(BaseObject* op) {
  return op ? dynamic_cast<C4D_Server_Object*>(op->GetNodeData()) : nullptr;
}

}  // namespace

Bool C4D_Server_Object::Init(GeListNode* node) {
  // These must match the defaults written below: Validate takes any difference between lastScale
  // and the container's scale for an edit and multiplies the sizes by the ratio.
  lastScale = 1.0;
  lastVoxelSize = 0.2;
  lastCacheFolder = String();
  cacheEntryModes.clear();
  auto* op = dynamic_cast<BaseList2D*>(node);
  if (!op) return TRUE;
  BaseContainer* bc = op->GetDataInstance();
  bc->SetReal(TLSERVER_DOMAIN, 100.0);
  bc->SetReal(TLSERVER_SCALE, 1.0);
  bc->SetReal(TLSERVER_VOXELSIZE, 0.2);
  bc->SetReal(TLSERVER_RENDERVOXELSIZE, 0.2);
  bc->SetLong(TLSERVER_TIMESTEPMODE, 0);
  bc->SetReal(TLSERVER_STEPLENGTH, 0.2);
  bc->SetLong(TLSERVER_SUBSTEPS, 2);
  bc->SetLong(TLSERVER_MINSUBSTEPS, 0);
  bc->SetReal(TLSERVER_CFL, 2.0);
  bc->SetBool(TLSERVER_DOCUMENTRANGE, TRUE);
  bc->SetLong(TLSERVER_STARTFRAME, 0);
  bc->SetLong(TLSERVER_ENDFRAME, 90);
  bc->SetLong(TLSERVER_THREADS, 0);
  bc->SetVector(TLSERVER_GRAVITY, Vector(0, -9.81, 0));
  bc->SetReal(TLSERVER_TIMESCALE, 1.0);
  bc->SetLong(TLSERVER_SEED, 2150);
  bc->SetLong(TLSERVER_RIGID_ITERATIONS, 10);
  bc->SetLong(TLSERVER_RIGID_SUBSTEPS, 10);
  bc->SetLong(TLSERVER_RIGID_BROADPHASE, 0);
  bc->SetBool(TLSERVER_ISODENSITY, TRUE);
  bc->SetReal(TLSERVER_ISODENSITY_VALUE, 2.5);
  bc->SetBool(TLSERVER_CACHE_RENDERONLY, FALSE);
  bc->SetLong(TLSERVER_CACHE_MODE, 1);
  bc->SetString(TLSERVER_CACHE_FOLDER, String());
  bc->SetString(TLSERVER_CACHE_NAME, String());
  bc->SetBool(TLSERVER_CACHE_TIMEWINDOW, FALSE);
  bc->SetLong(TLSERVER_CACHE_FIXEDFRAME, -1);
  bc->SetLong(TLSERVER_CACHE_FRAMEOFFSET, 0);
  bc->SetBool(TLSERVER_CACHE_OPTION, FALSE);
  bc->SetLong(TLSERVER_CACHE_PARTICLEFORMAT, 21);
  bc->SetLong(TLSERVER_CACHE_GRIDFORMAT, 0);
  bc->SetLong(TLSERVER_CACHE_NUMBERING, 0);
  bc->SetData(TLSERVER_CACHE_OTHERS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  bc->SetLong(TLSERVER_CACHE_FOLDERCHOICE, 0);
  bc->SetBool(TLSERVER_CACHE_REVERSE, FALSE);
  bc->SetData(TLSERVER_CACHE_LIST, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  bc->SetBool(TLSERVER_CACHE_LOADCOPY, TRUE);
  return TRUE;
}

void C4D_Server_Object::Free(GeListNode* node) { SpecialEventAdd(kPipelineViewerEvent, 1, 0); }

Bool C4D_Server_Object::Read(GeListNode* node, HyperFile* hf, LONG level) {
  // Returns before the stream is touched, so the base class reads nothing either and the values
  // from Init stay.
  if (KeyHeld(kSkipReadKey)) return TRUE;
  if (!hf) return FALSE;
  Real scale = 0.0;
  String folder;
  LONG count = 0;
  // The order is that of Write: scale, folder, count, then the modes. All three leading values are
  // read into locals first, so a failure here leaves the members as they were.
  if (!hf->ReadReal(&scale) || !hf->ReadString(&folder) || !hf->ReadLong(&count) || count < 0) return FALSE;
  lastScale = scale;
  lastCacheFolder = folder;
  cacheEntryModes.clear();
  // Grown as values come, so a damaged count cannot allocate more than the stream holds.
  for (LONG i = 0; i < count; ++i) {
    LONG mode = 0;
    if (!hf->ReadLong(&mode)) return FALSE;
    cacheEntryModes.push_back(mode);
  }
  return C4D_TolumNode::Read(node, hf, level);
}

Bool C4D_Server_Object::Write(GeListNode* node, HyperFile* hf) {
  // Read depends on this order and on the count standing before the modes. The last voxel size is
  // not written.
  if (!hf || !hf->WriteReal(lastScale) || !hf->WriteString(lastCacheFolder) ||
      !hf->WriteLong(LONG(cacheEntryModes.size())))
    return FALSE;
  for (LONG mode : cacheEntryModes)
    if (!hf->WriteLong(mode)) return FALSE;
  return C4D_TolumNode::Write(node, hf);
}

Bool C4D_Server_Object::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  if (auto* d = dynamic_cast<C4D_Server_Object*>(dest)) {
    // The remembered sizes go along so that the copy's next validation sees no scale change. The
    // last folder is left out, so a fresh copy starts with an empty one.
    d->lastScale = lastScale;
    d->lastVoxelSize = lastVoxelSize;
    d->cacheEntryModes = cacheEntryModes;
  }
  return TRUE;
}

Bool C4D_Server_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* op = dynamic_cast<BaseList2D*>(node);
  if (!op || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(ID_TOLUM_SCENE_ROOT)) return FALSE;
  const BaseContainer* bc = op->GetDataInstance();
  const LONG stepMode = bc->GetLong(TLSERVER_TIMESTEPMODE);
  const LONG cacheMode = bc->GetLong(TLSERVER_CACHE_MODE);
  const Bool documentRange = bc->GetBool(TLSERVER_DOCUMENTRANGE);
  // Step mode 0 shows the minimum substeps and the CFL number, mode 2 the step length, mode 1 none
  // of the three. Cache mode 0 shows the load text and the load copy switch, mode 1 the save text,
  // any other mode neither.
  HideDescriptionParameter(description, nullptr, TLSERVER_STARTFRAME, documentRange);
  HideDescriptionParameter(description, nullptr, TLSERVER_ENDFRAME, documentRange);
  HideDescriptionParameter(description, nullptr, TLSERVER_STEPLENGTH, stepMode != 2);
  HideDescriptionParameter(description, nullptr, TLSERVER_MINSUBSTEPS, stepMode != 0);
  HideDescriptionParameter(description, nullptr, TLSERVER_CFL, stepMode != 0);
  HideDescriptionParameter(description, nullptr, TLSERVER_LOADCACHE_TEXT, cacheMode != 0);
  HideDescriptionParameter(description, nullptr, TLSERVER_CACHE_LOADCOPY, cacheMode != 0);
  HideDescriptionParameter(description, nullptr, TLSERVER_SAVECACHE_TEXT, cacheMode != 1);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// The root has no geometry of its own: it hands the host a new polygon object without points or
// polygons.
BaseObject* C4D_Server_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// Null passes down the chain: no root, no document, no hook or a hook with other data all end in
// null, so callers test one result.
TolumScene* C4D_Server_Object::GetSceneOfRootObject(BaseObject* root) {
  BaseDocument* doc = root ? root->GetDocument() : nullptr;
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  return data ? data->FindSceneOfRoot(root) : nullptr;
}

// Filling the list and creating caches need a scene for this root, while choosing a folder works
// without one. The base class sees the message too, and its result is dropped; a failed
// CreateCaches returns FALSE before that.
Bool C4D_Server_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (op && type == MSG_DESCRIPTION_VALIDATE && data) {
    if (Validate(op)) op->MultiMessage(MULTIMSG_ROUTE_DOWN, MSG_DESCRIPTION_VALIDATE, data);
  } else if (op && type == MSG_DESCRIPTION_COMMAND && data) {
    const LONG button = static_cast<const DescriptionCommand*>(data)->id[0].id;
    if (button == TLSERVER_CACHE_CHOOSEFOLDER) {
      ChooseCacheFolder(op);
    } else if ((button == TLSERVER_CACHE_FILLLIST || button == TLSERVER_CACHE_CREATE) && GetSceneOfRootObject(op)) {
      if (button == TLSERVER_CACHE_FILLLIST)
        FillCacheList(op);
      else if (!CreateCaches(op))
        return FALSE;
    }
  }
  C4D_TolumNode::Message(node, type, data);
  return TRUE;
}

bool C4D_Server_Object::Validate(BaseObject* op) {
  BaseContainer* bc = op->GetDataInstance();

  const String folder = bc->GetString(TLSERVER_CACHE_FOLDER);
  // An existing folder becomes the new fallback. A missing one is replaced by the fallback if that
  // still exists; if neither exists, the typed text stays.
  if (!(folder == lastCacheFolder)) {
    if (GeFExist(Filename(folder), TRUE))
      lastCacheFolder = folder;
    else if (GeFExist(Filename(lastCacheFolder), TRUE))
      bc->SetString(TLSERVER_CACHE_FOLDER, lastCacheFolder);
  }

  // The remembered modes tell which bits are new on an entry. With 1 remembered and 3 now set, 2
  // is the new bit and alone remains.
  QUARN_GLOBAL::QUARN_TOLUM::SyncInExcludeFlags(ListOf(op, TLSERVER_CACHE_LIST, false), cacheEntryModes);

  const double scale = bc->GetReal(TLSERVER_SCALE);
  // The dialog opens only above the limit: scale 1 with voxel size 0.000001 gives 1000000 and
  // asks. Answering no brings back the last accepted size.
  if (scale / bc->GetReal(TLSERVER_VOXELSIZE) > kVoxelRatioLimit && !QuestionDialog(kVoxelQuestion))
    bc->SetReal(TLSERVER_VOXELSIZE, lastVoxelSize);

  // Runs after the question, so that the render size is held against the size that was kept, not
  // the one refused.
  if (bc->GetReal(TLSERVER_RENDERVOXELSIZE) > bc->GetReal(TLSERVER_VOXELSIZE))
    bc->SetReal(TLSERVER_RENDERVOXELSIZE, bc->GetReal(TLSERVER_VOXELSIZE));

  if (scale != lastScale) {
    // From or to a scale of 0 there is no proportion to keep: the sizes stay as they are.
    const double factor = scale / lastScale;
    if (std::isfinite(factor) && factor != 0.0) {
      bc->SetReal(TLSERVER_VOXELSIZE, bc->GetReal(TLSERVER_VOXELSIZE) * factor);
      bc->SetReal(TLSERVER_RENDERVOXELSIZE, bc->GetReal(TLSERVER_RENDERVOXELSIZE) * factor);
    }
    // Taken over even when nothing was rescaled, or the same change would be found again at the
    // next message.
    lastScale = scale;
    lastVoxelSize = bc->GetReal(TLSERVER_VOXELSIZE);
    return true;
  }
  // Reached with an unchanged scale. A change of the render size alone ends in false, so the
  // objects below hear nothing of it.
  if (bc->GetReal(TLSERVER_VOXELSIZE) != lastVoxelSize) {
    lastVoxelSize = bc->GetReal(TLSERVER_VOXELSIZE);
    return true;
  }
  return false;
}

void C4D_Server_Object::FillCacheList(BaseObject* op) {
  BaseDocument* doc = op->GetDocument();
  std::vector<BaseObject*> found;
  // One pass per type makes the list follow the order of kCachedTypes first, whatever the order in
  // the scene.
  for (LONG type : kCachedTypes) CollectObjectsOfTypeBelow(doc, found, type, op);
  InExcludeData* list = ListOf(op, TLSERVER_CACHE_LIST, true);
  if (!list) return;
  // Deleting from the end keeps the remaining indices valid.
  for (LONG i = list->GetObjectCount() - 1; i >= 0; --i) list->DeleteObject(i);
  for (BaseObject* obj : found) list->InsertObject(obj, obj->GetType() == ID_PARTICLE_GROUP ? 2 : 1);
  op->SetDirty(DIRTYFLAGS_DATA);
}

Bool C4D_Server_Object::CreateCaches(BaseObject* op) {
  BaseDocument* doc = op->GetDocument();
  if (!doc) return TRUE;
  const BaseContainer* bc = op->GetDataInstance();
  const bool playBack = bc->GetLong(TLSERVER_CACHE_MODE) == 0;
  // One undo step covers all that follows, so each return from here on must call EndUndo first.
  doc->StartUndo();

  BaseObject* loadRoot = nullptr;
  if (bc->GetBool(TLSERVER_CACHE_LOADCOPY) && playBack) {
    loadRoot = BaseObject::Alloc(ID_TOLUM_SCENE_ROOT);
    if (loadRoot) {
      loadRoot->SetName("Load Cache");
      loadRoot->SetData(*bc);
      // The new root's data still holds the values of Init. Without this, a copied scale of 2
      // would meet a lastScale of 1, and its first validation would double a voxel size of 0.4 to
      // 0.8.
      if (C4D_Server_Object* d = RootData(loadRoot)) {
        d->lastScale = lastScale;
        d->lastVoxelSize = lastVoxelSize;
      }
      loadRoot->GetDataInstance()->SetLong(TLSERVER_MINSUBSTEPS, 0);
      loadRoot->GetDataInstance()->SetLong(TLSERVER_SUBSTEPS, 0);
      // Placed beside the original, directly after it and under the same parent.
      doc->InsertObject(loadRoot, op->GetUp(), op);
      doc->AddUndo(UNDOTYPE_NEW, loadRoot);
      doc->Message(MSG_UPDATE);
    }
  }

  InExcludeData* list = ListOf(op, TLSERVER_CACHE_LIST, false);
  const LONG count = list ? list->GetObjectCount() : 0;
  // An empty list is no failure; a load root made above stays in the document.
  if (count == 0) {
    doc->EndUndo();
    return TRUE;
  }

  AliasTrans* trans = AliasTrans::Alloc();
  if (!trans || !trans->Init(doc)) {
    AliasTrans::Free(trans);
    doc->EndUndo();
    return FALSE;
  }
  // The listed objects, and their copies under the "Load Cache" root when it was made.
  std::vector<BaseObject*> listed(std::size_t(count), nullptr);
  std::vector<BaseObject*> clones(std::size_t(count), nullptr);
  // Index i means the same entry in `listed`, `clones` and the list's flags. Entries that yield no
  // object stay null and are skipped later, so the indices never shift.
  for (LONG i = 0; i < count; ++i) listed[std::size_t(i)] = dynamic_cast<BaseObject*>(list->ObjectFromIndex(doc, i));
  if (loadRoot) {
    for (LONG i = 0; i < count; ++i) {
      BaseObject* src = listed[std::size_t(i)];
      auto* clone = src ? dynamic_cast<BaseObject*>(src->GetClone(COPYFLAGS_NO_HIERARCHY, trans)) : nullptr;
      if (!clone) continue;
      // Without a predecessor each clone becomes the first child, which leaves them in reverse
      // list order.
      doc->InsertObject(clone, loadRoot, nullptr);
      doc->AddUndo(UNDOTYPE_NEW, clone);
      clone->SetNBit(kGroupMemberBit, FALSE);
      clones[std::size_t(i)] = clone;
    }
    // Links are translated once all clones exist, so that a clone can point to one made after it.
    trans->Translate(TRUE);
  }
  AliasTrans::Free(trans);

  BaseObject* gridCache = BaseObject::Alloc(ID_GRID_CACHE);
  BaseObject* particleCache = BaseObject::Alloc(ID_PARTICLE_CACHE);
  BaseObject* meshCache = BaseObject::Alloc(ID_MESH_CACHE);
  // With no cache object at all, a load root and its clones still remain. If just some are null,
  // the entries of those kinds are passed over in the loop below.
  if (!gridCache && !particleCache && !meshCache) {
    doc->EndUndo();
    return TRUE;
  }

  bool gridUsed = false, particleUsed = false, meshUsed = false;
  for (LONG i = 0; i < count; ++i) {
    BaseObject* src = listed[std::size_t(i)];
    // With a load root the caches list the clones, and an entry whose clone failed is dropped
    // rather than replaced by its original.
    BaseObject* target = loadRoot ? clones[std::size_t(i)] : src;
    if (!src || !target) continue;
    const LONG type = src->GetType();
    // Meshers go to the mesh cache, particle groups to the particle cache, and whatever else is
    // listed to the grid cache.
    BaseObject* cache = type == ID_IMPLICIT_MESHER ? meshCache : type == ID_PARTICLE_GROUP ? particleCache : gridCache;
    if (!cache) continue;
    if (InExcludeData* objects = ListOf(cache, CACHE_OBJECTS, true)) objects->InsertObject(target, list->GetFlags(i));
    (cache == meshCache ? meshUsed : cache == particleCache ? particleUsed : gridUsed) = true;
    if (playBack && type == ID_IMPLICIT_MESHER) target->GetDataInstance()->RemoveData(MESHER_SOURCE);
    if (loadRoot && !IsFluidContainer(target)) target->GetDataInstance()->SetBool(NODE_ACTIVE, FALSE);
  }
  // The clones' own lists are emptied; the original containers keep theirs.
  if (loadRoot && playBack)
    for (BaseObject* clone : clones)
      if (clone && (clone->GetType() == ID_GAS_CONTAINER || clone->GetType() == ID_LIQUID_CONTAINER))
        if (InExcludeData* objects = ListOf(clone, CONTAINER_OBJECTS, false)) objects->DeleteAll();

  // The steps below take a non-null pointer to mean a cache in use, so they rely on Free clearing
  // the pointer it is given.
  if (!gridUsed) BaseObject::Free(gridCache);
  if (!particleUsed) BaseObject::Free(particleCache);
  if (!meshUsed) BaseObject::Free(meshCache);

  if (bc->GetBool(TLSERVER_CACHE_TIMEWINDOW)) {
    // One duration object serves all caches, linked under a different id in the particle cache. If
    // it cannot be allocated, the caches are made without a window.
    if (BaseObject* window = BaseObject::Alloc(ID_DURATION)) {
      doc->InsertObject(window, op->GetUp(), op);
      doc->AddUndo(UNDOTYPE_NEW, window);
      if (gridCache) gridCache->GetDataInstance()->SetLink(CACHE_TIMEWINDOW, window);
      if (particleCache) particleCache->GetDataInstance()->SetLink(CACHE_PARTICLE_TIMEWINDOW, window);
      if (meshCache) meshCache->GetDataInstance()->SetLink(CACHE_TIMEWINDOW, window);
    }
  }

  BaseObject* parent = loadRoot ? loadRoot : op;
  // Settings that all kinds take over under the same id. The format is absent because grids and
  // particles each have their own and the mesh cache gets none.
  const struct {
    LONG to, from;
  } shared[] = {{CACHE_RENDERONLY, TLSERVER_CACHE_RENDERONLY},
                {CACHE_FOLDERCHOICE, TLSERVER_CACHE_FOLDERCHOICE},
                {CACHE_MODE, TLSERVER_CACHE_MODE},
                {CACHE_FOLDER, TLSERVER_CACHE_FOLDER},
                {CACHE_NAME, TLSERVER_CACHE_NAME},
                {CACHE_FIXEDFRAME, TLSERVER_CACHE_FIXEDFRAME},
                {CACHE_FRAMEOFFSET, TLSERVER_CACHE_FRAMEOFFSET},
                {CACHE_REVERSE, TLSERVER_CACHE_REVERSE},
                {CACHE_OPTION, TLSERVER_CACHE_OPTION},
                {CACHE_NUMBERING, TLSERVER_CACHE_NUMBERING}};
  // Caches of one folder and one name would write over each other's frame files (the grid and the
  // particle cache even share the extension): side by side, each name carries its kind.
  const String name = bc->GetString(TLSERVER_CACHE_NAME);
  // With the name "shot", a grid and a mesh cache become "shot_grid" and "shot_mesh"; a single
  // cache keeps "shot", and an empty name stays empty.
  const bool distinctNames = name.Content() && int(gridCache != nullptr) + int(particleCache != nullptr) +
                                                       int(meshCache != nullptr) > 1;
  for (BaseObject* cache : {gridCache, particleCache, meshCache}) {
    if (!cache) continue;
    BaseContainer* cc = cache->GetDataInstance();
    // Must come before the distinct name is set, since the table also copies the plain name.
    for (const auto& p : shared) cc->SetData(p.to, bc->GetData(p.from));
    if (distinctNames)
      cc->SetString(CACHE_NAME, name + String(cache == gridCache       ? "_grid"
                                              : cache == particleCache ? "_particles"
                                                                       : "_mesh"));
    if (cache == gridCache) cc->SetData(CACHE_FORMAT, bc->GetData(TLSERVER_CACHE_GRIDFORMAT));
    if (cache == particleCache) cc->SetData(CACHE_FORMAT, bc->GetData(TLSERVER_CACHE_PARTICLEFORMAT));
    // Each cache goes in as first child, so they end up as mesh, particle, grid, ahead of what was
    // there.
    doc->InsertObject(cache, parent, nullptr);
    doc->AddUndo(UNDOTYPE_NEW, cache);
    doc->Message(MSG_UPDATE);
  }
  doc->EndUndo();
  return TRUE;
}

void C4D_Server_Object::ChooseCacheFolder(BaseObject* op) {
  BaseContainer* bc = op->GetDataInstance();
  Filename folder(bc->GetString(TLSERVER_CACHE_FOLDER));
  const String title("Please specify a cache folder...");
  // Cancelling leaves the setting alone. A chosen folder goes into the container only;
  // lastCacheFolder follows at the next validation.
  if (folder.FileSelect(FILESELECTTYPE_ANYTHING, FILESELECT_DIRECTORY, &title))
    bc->SetString(TLSERVER_CACHE_FOLDER, folder.GetString());
}
