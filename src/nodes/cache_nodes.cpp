/*
 * Connects the cache nodes in the host's object tree with the engine cache objects that own the
 * files. Message is the hub: it finds the scene of the object and the cache in it, then passes
 * button presses to the link menus, the folder dialog or the deletion, and parameter changes to
 * SyncWithCache. That step reconciles the typed folder and name with the cache's own and writes
 * the statistics texts into the node's parameters. The base class handles what the cache kinds
 * share, while the grid node supplies its defaults, link menus and content text through virtual
 * methods.
 */
#include "nodes/cache_nodes.h"

#include <cstdio>

#include "caches/cache_files.h"
#include "caches/grid_cacher.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "host/cache_files.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Node kinds the grid cache's menus create.
enum : LONG {
  ID_DURATION = 1028240,
  ID_GAS_CONTAINER = 1300002,
  ID_LIQUID_CONTAINER = 1300003,
  ID_SCALAR_CHANNEL = 1300027,
  ID_FUEL_CHANNEL = 1300028,
  ID_FIRE_CHANNEL = 1300029,
  ID_VECTOR_CHANNEL = 1300030,
  ID_TEMPERATURE_CHANNEL = 1300112,
};

String Line(const String& text) { return text + String("\n"); }

String TwoDecimals(double v, const char* unit) {
  char buf[64];
  // The largest value passed in is a 64-bit byte count in GB, below 1e10, so the text fits the
  // buffer easily; snprintf would cut a longer one short.
  std::snprintf(buf, sizeof buf, "%.2f %s", v, unit);
  return String(buf);
}

}  // namespace

// The position in the table is the kind number, so names must keep their order: 3 gives "Smoke"
// and 18 "Pressure". Outside 0 to 18, 50 gives "Boundary"; 19 or -1 gives "Custom".
String GetGridKindName(LONG kind) {
  static const char* const kNames[] = {"Velocity U", "Velocity V", "Velocity W", "Smoke",     "Temperature",
                                       "Fuel",       "Fire",       "Color R",    "Color G",   "Color B",
                                       "Texture X",  "Texture Y",  "Texture Z",  "Levelset",  "Nodal Levelset",
                                       "Viscosity",  "Density",    "Vorticity",  "Pressure"};
  if (kind >= 0 && kind <= 18) return String(kNames[kind]);
  return String(kind == 50 ? "Boundary" : "Custom");
}

// Each limit is one above the power of 1024, so the exact power stays in the smaller unit: 1024
// gives "1024 B", 1025 gives "1.00 KB" and 1048576 gives "1024.00 KB".
String MemorySizeText(LLONG bytes) {
  if (bytes < 1025) return LongToString(bytes) + String(" B");
  if (bytes < 1048577) return TwoDecimals(double(bytes) / 1024.0, "KB");
  if (bytes < 1073741825) return TwoDecimals(double(bytes) / 1048576.0, "MB");
  return TwoDecimals(double(bytes) / 1073741824.0, "GB");
}

String FrameRangeText(const CacheFrameRange& r) {
  // Both ends count, so frames 10 to 20 have length 11. Widening before the subtraction keeps
  // extreme frame numbers from overflowing.
  const LLONG length = LLONG(r.last) - LLONG(r.first) + 1;
  return Line(String("Length: ") + LongToString(length) + String("(") + LongToString(r.first) + String(" - ") +
              LongToString(r.last) + String(")")) +
         Line(String("Size: ") + MemorySizeText(r.size)) + Line(String("Missing Frames: ") + LongToString(r.missingCount));
}

// ---- C4D_CacheNode

Bool C4D_CacheNode::Read(GeListNode* node, HyperFile* hf, LONG level) {
  // The sequence must match Write exactly: name, folder, the kind's data, then the base's. The
  // level is not consulted here, so adding or reordering a field would misread documents already
  // saved.
  if (!hf->ReadString(&nameCopy) || !hf->ReadString(&folderCopy) || !ReadKindData(hf)) return FALSE;
  return C4D_TolumNode::Read(node, hf, level);
}

Bool C4D_CacheNode::Write(GeListNode* node, HyperFile* hf) {
  if (!hf->WriteString(nameCopy) || !hf->WriteString(folderCopy) || !WriteKindData(hf)) return FALSE;
  return C4D_TolumNode::Write(node, hf);
}

Bool C4D_CacheNode::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  auto* d = dynamic_cast<C4D_CacheNode*>(dest);
  if (!d) return FALSE;
  d->nameCopy = nameCopy;
  d->folderCopy = folderCopy;
  // The target is known only as a C4D_CacheNode, so an override has to check for its own class
  // before it touches its own fields.
  CopyKindData(*d);
  return TRUE;
}

Bool C4D_CacheNode::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* op = dynamic_cast<BaseList2D*>(node);
  if (!op || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(op->GetType())) return FALSE;
  // The description has to be loaded before its groups can be hidden. Recording hides the read
  // group and playback the write group; a mode that is neither leaves both visible.
  const LONG mode = op->GetDataInstance()->GetLong(kCacheParamMode);
  HideDescriptionParameter(description, nullptr, TLCACHE_READ_GROUP, mode == kCacheModeRecord);
  HideDescriptionParameter(description, nullptr, TLCACHE_WRITE_GROUP, mode == kCacheModePlayBack);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

BaseObject* C4D_CacheNode::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) { return PolygonObject::Alloc(0, 0); }

// A null scene is accepted, so a failed scene lookup can be passed straight in. CacheDataBit
// limits the search to the kind of cache the derived node stands for.
Cache_OperatorBase* C4D_CacheNode::FindCache(TolumScene* scene, BaseObject* op) const {
  if (!scene) return nullptr;
  return dynamic_cast<Cache_OperatorBase*>(
      scene->FindObject(op, kCategoryCache, CacheDataBit(), kDataBitAny, kTypeAny));
}

void C4D_CacheNode::ChooseFolder(BaseObject* op, Cache_OperatorBase* cache) {
  Filename folder = cache->GetNaming().GetEntryFilename();
  const String title("Please specify a cache folder...");
  // Cancelling leaves before anything is written, so the parameters and the stored copy keep their
  // previous folder.
  if (!folder.FileSelect(FILESELECTTYPE_ANYTHING, FILESELECT_DIRECTORY, &title)) return;
  folderCopy = folder.GetString();
  BaseContainer* bc = op->GetDataInstance();
  bc->SetString(kCacheParamFolder, folder.GetString());
  bc->SetLong(kCacheParamFolderChoice, 1);
}

void C4D_CacheNode::SyncWithCache(BaseObject* op, Cache_OperatorBase* cache) {
  BaseContainer* bc = op->GetDataInstance();
  const String typed = bc->GetString(kCacheParamFolder);
  const Filename own = cache->GetNaming().GetEntryFilename();
  // An empty or matching folder needs no work. If the typed folder exists, the cache's does not
  // and no choice was made yet, the typed one is adopted. If the typed one is missing while the
  // cache's exists and the cache has a choice set, the cache's is restored. When both exist, or
  // neither, the parameter stays as typed.
  if (!(typed == own.GetString()) && typed.Content()) {
    const Bool ownExists = GeFExist(own, TRUE), typedExists = GeFExist(Filename(typed), TRUE);
    if (bc->GetLong(kCacheParamFolderChoice) == 0 && !ownExists && typedExists) {
      folderCopy = typed;
      bc->SetLong(kCacheParamFolderChoice, 1);
    } else if (!typedExists && ownExists && cache->GetFolderChoice() > 0) {
      // A folder typed that does not exist: the one the cache uses comes back.
      bc->SetString(kCacheParamFolder, own.GetString());
      bc->SetLong(kCacheParamFolderChoice, 1);
    }
  }
  const String name = bc->GetString(kCacheParamName);
  if (!(name == cache->GetNaming().GetEntryName())) nameCopy = name;
  CacheFrameRange range;
  // Runs even when folder and name are unchanged, because the files on disk can change without a
  // parameter edit.
  cache->FindCacheFrameRange(range);
  bc->SetString(FrameInfoParameter(), FrameRangeText(range));
  WriteContentStatistics(op, cache);
}

Bool C4D_CacheNode::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (op && type == MSG_DESCRIPTION_COMMAND && data) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    if (TolumScene* scene = FindSceneOfObject(op, op->GetDocument())) {
      const LONG button = cmd->id[0].id;
      Cache_OperatorBase* cache = FindCache(scene, op);
      // LinkButton comes first in the condition, so link menus work even when no cache object was
      // found; choosing a folder and deleting need one.
      if (!LinkButton(op, scene, button, cmd->msg.GetId() == ID_TOLUM_NODE_GROUP) && cache) {
        if (button == TLCACHE_CHOOSEFOLDER) {
          ChooseFolder(op, cache);
        } else if (button == DeleteButton()) {
          if (!QuestionDialog(String("Really? Deletion cannot be undone! Choose wisely.."))) return TRUE;
          cache->DeleteCacheFiles();
        }
      }
    }
  } else if (op && type == MSG_DESCRIPTION_VALIDATE) {
    TolumScene* scene = FindSceneOfObject(op, op->GetDocument());
    if (Cache_OperatorBase* cache = FindCache(scene, op)) SyncWithCache(op, cache);
  } else if (op && type == MSG_FILESTATISTICS && data) {
    // The sender owns this list and the ids are appended, so entries already in it are kept.
    auto* ids = static_cast<std::vector<LONG>*>(data);
    ids->push_back(FrameInfoParameter());
    ids->push_back(ContentInfoParameter());
  } else if (op && type == MSG_CACHEFILES && data) {
    auto* files = static_cast<CacheFiles*>(data);
    // A path is added only when the cache names a file to write for the requested frame.
    if (Filename path; CacheFileToWrite(op, CacheDataBit(), files->frame, path)) files->written.push_back(path.GetString().Std());
  }
  return C4D_TolumNode::Message(node, type, data);
}

// ---- C4D_Operator_GridCache_Object

Bool C4D_Operator_GridCache_Object::Init(GeListNode* node) {
  if (auto* op = dynamic_cast<BaseList2D*>(node)) {
    BaseContainer* bc = op->GetDataInstance();
    bc->SetData(kCacheParamObjects, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    bc->SetBool(kCacheParamRenderOnly, FALSE);
    // Starting in playback means that a new node shows its read settings and hides the write
    // group.
    bc->SetLong(kCacheParamMode, kCacheModePlayBack);
    bc->SetString(kCacheParamFolder, String());
    bc->SetString(kCacheParamName, String());
    // Zero marks the folder as not yet chosen, which lets SyncWithCache adopt the first existing
    // folder typed while the cache's own is missing.
    bc->SetLong(kCacheParamFolderChoice, 0);
    bc->SetLong(kGridCacheParamDigits, 5);
    bc->SetLong(kGridCacheParamInterpolation, 0);
    bc->SetBool(kGridCacheParamUnused, FALSE);
    bc->SetLong(kCacheParamFixedFrame, -1);
    bc->SetLong(kCacheParamFrameOffset, 0);
    bc->SetBool(kCacheParamReverse, FALSE);
    bc->SetLong(kCacheParamCompression, 0);
    bc->SetLong(kCacheParamFormat, 0);
    bc->SetLong(kCacheParamNumbering, 0);
    bc->SetString(TLCACHE_FRAMEINFO, String());
  }
  return C4D_TolumNode::Init(node);
}

// Returning true claims the button, so Message does not go on to test it for folder choice or
// deletion. The candidates come from the scene, and the menu applies the selection to the given
// parameter.
bool C4D_Operator_GridCache_Object::LinkButton(BaseObject* op, TolumScene* scene, LONG button, Bool fromNodeGroup) {
  std::vector<iBase*> candidates;
  if (button == TLCACHE_TIMEWINDOW_LINK) {
    CollectDurations(scene, nullptr, candidates);
    tolumlib::OpenLinkMenu(fromNodeGroup, candidates, {{ID_DURATION, String("Duration")}}, op, kCacheParamTimeWindow,
                           FALSE, TRUE);
    return true;
  }
  if (button == TLCACHE_OBJECTS_LINK) {
    CollectSolvers(scene, nullptr, candidates, true);
    CollectScalarChannels(scene, nullptr, candidates);
    CollectVectorChannels(scene, nullptr, candidates);
    const std::vector<LinkMenuEntry> kinds = {
        {ID_GAS_CONTAINER, String("Fluid Dynamics")},  {ID_LIQUID_CONTAINER, String("Liquid Dynamics")},
        {ID_SCALAR_CHANNEL, String("Scalar Channel")}, {ID_FIRE_CHANNEL, String("Fire Channel")},
        {ID_FUEL_CHANNEL, String("Fuel Channel")},     {ID_TEMPERATURE_CHANNEL, String("Temperature Channel")},
        {ID_VECTOR_CHANNEL, String("Vector Channel")}};
    tolumlib::OpenLinkMenu(fromNodeGroup, candidates, kinds, op, kCacheParamObjects, TRUE, TRUE);
    return true;
  }
  return false;
}

void C4D_Operator_GridCache_Object::WriteContentStatistics(BaseObject* op, Cache_OperatorBase* cache) {
  auto* grid = dynamic_cast<GridCacher*>(cache);
  if (!grid) return;
  const GridCacheHeader scan = ScanGridCacheFolder(*grid);
  // Multiplied in 64 bits, since a grid of 2000 cells per side already has 8,000,000,000 cells,
  // more than 32 bits hold.
  const LLONG cells = LLONG(scan.values[0]) * LLONG(scan.values[1]) * LLONG(scan.values[2]);
  String text = Line(String("Grids: ") + LongToString(LLONG(scan.list.size()))) +
                Line(String("Max. cell count: ") + LongToString(cells));
  // Entries are numbered from 1: kinds 3 and 50 give "Grid Type (1): Smoke" and "Grid Type (2):
  // Boundary". An empty list leaves just the two lines above.
  for (std::size_t i = 0; i < scan.list.size(); ++i)
    text += Line(String("Grid Type (") + LongToString(LLONG(i + 1)) + String("): ") + GetGridKindName(scan.list[i]));
  op->GetDataInstance()->SetString(TLCACHE_CONTENTINFO, text);
}
