// @brief The host object of the level-set smoother ("VOP::Smoother", 1300035): the smoother's
// parameters and their defaults, the button that links its source (a volume or a surface
// reconstructor), and an empty polygon object as its geometry.
//
//   BaseObject* s = BaseObject::Alloc(ID_TLLEVELSET_SMOOTHER);
//   s->GetDataInstance()->SetLink(TLLSSMOOTHER_SOURCE, volume);
#pragma once

#include <vector>

#include "host/modeling.h"
#include "nodebase/tolum_node.h"

#include "description/tl_levelset_smoother.h"

enum : LONG {
  ID_TLLEVELSET_SMOOTHER = 1300035,
};

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumScene;
class iBase;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// The sources the button offers: the scene's enabled geometry objects that are volumes (multi-
// volumes included) or report every data kind, then its enabled surface reconstructors.
void CollectSmootherSources(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, const InExcludeData* list,
                            std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& out);

class C4D_Levelset_Smoother_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The source button (1009), in the active document's scene; every message then goes on to the
  // node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};
