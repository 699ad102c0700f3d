/*
 * Sets the defaults of the CSG host object, answers its two link buttons and draws its result. A
 * button press finds the engine scene, gathers the volumes it holds and opens a menu that writes
 * the chosen one into the matching link. Drawing goes the other way, from host object to engine
 * volume to distance grid.
 */
#include "geometry/csg_volume_node.h"

#include "core/scene_queries.h"
#include "geometry/volume.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

Bool C4D_CSG_Object::Init(GeListNode* node) {
  if (auto* bl = dynamic_cast<BaseList2D*>(node)) {
    BaseContainer* bc = bl->GetDataInstance();
    bc->SetLong(TLCSG_OPERATION, TLCSG_OPERATION_UNION);
    bc->SetReal(TLCSG_OFFSET, 0.0);
    bc->SetLink(TLCSG_FIRST, nullptr);
    bc->SetLink(TLCSG_SECOND, nullptr);
    bc->SetBool(TLCSG_SWAP, FALSE);
    bc->SetReal(TLCSG_BLEND_AMOUNT, 0.5);
    bc->SetReal(TLCSG_BLEND_SHAPE, 0.7);
    bc->SetLong(TLCSG_BLEND_KIND, TLCSG_BLEND_KIND_RFUNCTION);
    bc->SetData(TLBASE_CONSTRAINTS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  }
  return C4d_Volume_Base::Init(node);
}

Bool C4D_CSG_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  // The data pointer holds a DescriptionCommand for this message type alone, so cmd is read only
  // after the type test.
  if (!op || type != MSG_DESCRIPTION_COMMAND || !cmd) return TRUE;
  const LONG button = cmd->id[0].id;
  if (button != TLCSG_FIRST_LINK && button != TLCSG_SECOND_LINK) return TRUE;
  TolumScene* scene = GetSceneOfNode(op);
  if (!scene) return TRUE;
  const std::vector<LinkMenuEntry> kinds = {{ID_TLCSG_OBJECT, String("CSG")}, {ID_TLVOLUME_OBJECT, String("Volume")}};
  std::vector<iBase*> volumes;
  if (button == TLCSG_FIRST_LINK)
    CollectSceneObjects(scene, nullptr, volumes, kCategoryGeometry, kDataBitAny, kTypeAny, kDataBitVolume, true,
                        kDataBitAny);
  else
    CollectVolumes(scene, nullptr, volumes, false, false);
  // The button chooses both the candidate list above and the parameter that receives the pick, so
  // the two choices must stay in step.
  tolumlib::OpenLinkMenu(cmd->msg.GetId() == ID_TOLUM_NODE_GROUP, volumes, kinds, op,
                         button == TLCSG_FIRST_LINK ? TLCSG_FIRST : TLCSG_SECOND, FALSE, TRUE);
  return TRUE;
}

LONG C4D_CSG_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  LONG result;
  const auto* volume = dynamic_cast<const VolumeBase*>(FindDrawnObject(op, drawpass, bd, bh, &result));
  // Without a volume, the code that FindDrawnObject left in result is the answer to the host.
  if (!volume) return result;
  const EGrid<double, double>* grid = volume->GetDistanceGrid();
  if (!grid || !grid->HasCells() || grid->count <= 0) return DRAWRESULT_OK;
  DrawVolumeGrid(op, bd, *volume);
  bd->SetMatrix_Matrix(op, bh->GetMg());
  return DRAWRESULT_OK;
}
