/*
 * Supplies what is particular to meshes in a cache node: the default settings, the menus behind
 * two link buttons and a text summary of the cache folder. The general cache behaviour stays in
 * the C4D_CacheNode base, which this code extends through overrides. LinkButton gathers candidates
 * from the scene and opens a menu, while WriteContentStatistics scans the files and stores its
 * text in the node's container.
 */
#include "nodes/mesh_cache_node.h"

#include "caches/mesh_cacher.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "description/tl_cache_mesh.h"
#include "nodebase/library_client.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Node kinds the mesh cache's menus create.
enum : LONG {
  ID_DURATION = 1028240,
  ID_IMPLICIT_MESHER = 1300033,
};

String Line(const String& text) { return text + String("\n"); }

}  // namespace

Bool C4D_Operator_MeshCache_Object::Init(GeListNode* node) {
  if (auto* op = dynamic_cast<BaseList2D*>(node)) {
    BaseContainer* bc = op->GetDataInstance();
    // The list starts as an empty in/exclude value rather than unset, so the entry has its custom
    // type from the beginning.
    bc->SetData(TLCACHEMESH_MESHERS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    bc->SetBool(TLCACHEMESH_RENDERONLY, FALSE);
    bc->SetLong(TLCACHEMESH_MODE, kCacheModePlayBack);
    bc->SetString(TLCACHEMESH_FOLDER, String());
    bc->SetString(TLCACHEMESH_NAME, String());
    bc->SetLong(TLCACHEMESH_FOLDERCHOICE, 0);
    // With five digits, frame 1 of a cache named "surface" is the file surface00001.mcache.
    bc->SetLong(TLCACHEMESH_DIGITS, 5);
    bc->SetBool(TLCACHEMESH_UNUSED_1005, FALSE);
    bc->SetLong(TLCACHEMESH_FIXEDFRAME, -1);
    bc->SetLong(TLCACHEMESH_FRAMEOFFSET, 0);
    bc->SetBool(TLCACHEMESH_REVERSE, FALSE);
    bc->SetLong(TLCACHEMESH_SPARE, 0);
    bc->SetLong(TLCACHEMESH_FORMAT, 0);
    bc->SetLong(TLCACHEMESH_NUMBERING, 0);
    bc->SetString(TLCACHEMESH_FRAMEINFO, String());
  }
  return C4D_TolumNode::Init(node);
}

// Returns true once a menu has been opened for the button, and false for a button it does not
// know.
bool C4D_Operator_MeshCache_Object::LinkButton(BaseObject* op, TolumScene* scene, LONG button, Bool fromNodeGroup) {
  std::vector<iBase*> candidates;
  if (button == TLCACHEMESH_TIMEWINDOW_LINK) {
    CollectDurations(scene, nullptr, candidates);
    tolumlib::OpenLinkMenu(fromNodeGroup, candidates, {{ID_DURATION, String("Duration")}}, op, TLCACHEMESH_TIMEWINDOW,
                           FALSE, TRUE);
    return true;
  }
  if (button == TLCACHEMESH_MESHERS_LINK) {
    CollectImplicitMeshers(scene, nullptr, candidates);
    tolumlib::OpenLinkMenu(fromNodeGroup, candidates, {{ID_IMPLICIT_MESHER, String("Implicit Mesher")}}, op,
                           TLCACHEMESH_MESHERS, TRUE, TRUE);
    return true;
  }
  return false;
}

void C4D_Operator_MeshCache_Object::WriteContentStatistics(BaseObject* op, Cache_OperatorBase* cache) {
  // A null cache or one of another kind leaves the previous text as it is.
  auto* meshes = dynamic_cast<MeshCacher*>(cache);
  if (!meshes) return;
  // The figures come from the files, not from the linked meshers: frames with meshes of 100 and
  // 300 polygons and then one of 7 give 2 meshers and a maximum of 300.
  const MeshCacheScanResult scan = ScanMeshCacheFolder(*meshes);
  op->GetDataInstance()->SetString(TLCACHEMESH_CONTENTINFO,
                                   Line(String("Meshers: ") + LongToString(LLONG(scan.meshers))) +
                                       Line(String("Max. Polygons: ") + LongToString(LLONG(scan.maxPolygons))) +
                                       Line(String("Max. Points: ") + LongToString(LLONG(scan.maxPoints))));
}
