// @brief "Spline Growth" (`C4D_SplineLength_Object`, 1300165): a host deformer under a spline that
// shows only a fraction of it, by cutting its line at that fraction (mode 0) or squeezing the whole
// line into it (mode 1), from the start or, reversed, from the end. It has no engine object.
//
//   BaseObject* spline = ...;                                  // a spline in a document
//   BaseObject* grow = BaseObject::Alloc(C4D_SplineLength_Object::kPluginId);
//   grow->InsertUnder(spline);
//   hostkit::SetParam(grow, C4D_SplineLength_Object::kParamAmount, GeData(0.25));
//   doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);          // spline->GetDeformCache(): its line
#pragma once

#include "host/host.h"
#include "host/node_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class C4D_SplineLength_Object : public ObjectData {
 public:
  enum : LONG {
    kPluginId = 1300165,
    kParamAmount = 1000,   // real: the fraction L of each segment's parameter range shown
    kParamMode = 1001,     // int: 0 cut, 1 squeeze
    kParamReverse = 1002,  // bool: grow from the end
  };
  enum : LONG { kModeCut = 0, kModeSqueeze = 1 };

  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool ModifyObject(BaseObject* mod, BaseDocument* doc, BaseObject* op, const Matrix& op_mg, const Matrix& mod_mg,
                    Real lod, LONG flags, BaseThread* thread) override;
  void CheckDirty(BaseObject* op, BaseDocument* doc) override;
  LONG GetHandleCount(BaseObject* op) override { return 1; }
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;

 private:
  BaseTime dirtyTime_;  // the document time at which the line was last marked for rebuilding
  Bool timeSeen_ = FALSE;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
