// Clone generators: the cloner (1018544) and the matrix object (1018545) place clones in their own
// frame, in a line or on a grid; each keeps its clone data in a clone-data tag (1018625) that
// answers MSG_GET_MODATA. Selection tags (1021338) on a generator pick clones by index.
//
//   BaseObject* cloner = BaseObject::Alloc(Omgcloner);   // makes its clone-data tag
//   cloner->GetDataInstance()->SetLong(MGCLONER_COUNT, 3);
//   BaseObject::Alloc(Osphere)->InsertUnder(cloner);     // the children are the clone sources
//   GetMoDataMessage msg;                                 // {data out, level in, user owned out}
//   if (cloner->GetTag(ID_MOTAGDATA)->Message(MSG_GET_MODATA, &msg) && msg.modata) {
//     const Matrix* m = msg.modata->GetMatrixArray(MODATA_MATRIX);  // local to the generator
//     if (msg.user_owned) MoData::Free(msg.modata);
//   }
//
// The tag rebuilds the data from its generator when the generator's parameters or children changed
// since the last build; in between, writes into the arrays stay (an effector's result). A channel
// the data does not hold answers nullptr; readers use the channel's default then.
#pragma once

#include <vector>

#include "host/base_object.h"
#include "host/base_select.h"
#include "host/falloff.h"
#include "host/node_data.h"
#include "host/string_types.h"

enum : LONG {
  Omgcloner = 1018544,
  Omgmatrix = 1018545,
  ID_MOTAGDATA = 1018625,
  Tmgselection = 1021338,
  MSG_GET_MODATA = 1019522,
  MSG_GET_MODATASELECTION = 1021339,
};

// Clone data channels.
enum : LONG {
  MODATA_MATRIX = 40000000,  // Matrix: placement in the generator's frame
  MODATA_SCALE = 40000002,   // Vector: per-axis scale, (1, 1, 1)
  MODATA_FLAGS = 40000004,   // LONG: flag word, 0
  MODATA_CLONE = 40000006,   // Real in [0, 1): which child, (k + 0.5) / child count
};

// Parameters of the cloner and matrix object.
enum : LONG {
  MGCLONER_MODE = 1000,        // LONG: MGCLONER_MODE_LINEAR or MGCLONER_MODE_GRID
  MGCLONER_COUNT = 1001,       // LONG, 3: clones of the linear mode
  MGCLONER_OFFSET = 1002,      // Vector, (0, 50, 0): the step between linear clones
  MGCLONER_GRID_COUNT = 1003,  // Vector, (3, 1, 3): clones per axis, truncated
  MGCLONER_GRID_SIZE = 1004,   // Vector, (200, 200, 200): extent from the first to the last clone
  MGCLONER_EFFECTORLIST = 1010,  // in/exclude list: the effectors, applied in list order
  MGCLONER_MODE_LINEAR = 0,
  MGCLONER_MODE_GRID = 1,
  // More clones than this are not made (the count and the grid product are clamped).
  MGCLONER_MAX_CLONES = 1000000,
  // Clone-data tag: Bool, FALSE. When set, every answer is a copy the receiver frees.
  MGTAG_USER_OWNED = 1000,
  // Selection tag: String of clone indices and ranges, "0, 2, 4-6".
  MGSELECTIONTAG_INDICES = 1000,
};

class MoData {
 public:
  static MoData* Alloc() { return new MoData(); }
  static void Free(MoData*& md) {
    delete md;
    md = nullptr;
  }
  LONG GetCount() const { return count_; }
  // Every held array follows; new entries take the channel's default.
  void SetCount(LONG count);
  // FALSE for an unknown channel id.
  Bool AddChannel(LONG id);
  void RemoveChannel(LONG id);

  Matrix* GetMatrixArray(LONG id);
  Vector* GetVectorArray(LONG id);
  LONG* GetLongArray(LONG id);
  Real* GetRealArray(LONG id);

 private:
  LONG count_ = 0;
  bool hasMatrix_ = false, hasScale_ = false, hasFlags_ = false, hasClone_ = false;
  std::vector<Matrix> matrix_;
  std::vector<Vector> scale_;
  std::vector<LONG> flags_;
  std::vector<Real> clone_;
};

// What the generator hands each effector of its list. The fourteenth value is the effector's
// strength: its parameter EFFECTOR_STRENGTH / 1000.
struct EffectorDataStruct {
  Real values[16] = {};
  Real Strength() const { return values[13]; }
};

enum : LONG {
  EFFECTOR_STRENGTH = 1000,  // Real: 1000 is full strength
};

// The base of effector plug-ins. A generator's clone data is built afresh on every request while
// its effector list holds entries; each listed effector is then prepared and modifies the data, in
// list order. Each effector has a falloff (its parameters in the effector's container) that the
// generator prepares before InitPoints and frees after ModifyPoints, so that ModifyPoints may
// weigh a clone by `GetFalloff()->Sample(op, gen->GetMg() * matrix.off)`.
class EffectorData : public ObjectData {
 public:
  ~EffectorData() override;
  // Slot 32, from `Init`.
  virtual Bool InitEffector(GeListNode* node) { return TRUE; }
  // Slot 37: before the clones are modified; the answer is the effector's own.
  virtual LONG InitPoints(BaseObject* op, BaseObject* gen, BaseDocument* doc, EffectorDataStruct* data, MoData* md,
                          BaseThread* thread) {
    return 0;
  }
  // Slot 38: modifies the clone data.
  virtual void ModifyPoints(BaseObject* op, BaseObject* gen, BaseDocument* doc, EffectorDataStruct* data, MoData* md,
                            BaseThread* thread) {}
  // The falloff and its defaults, then InitEffector.
  Bool Init(GeListNode* node) override;
  // nullptr before Init.
  FalloffService* GetFalloff() const { return falloff_; }

 private:
  FalloffService* falloff_ = nullptr;  // owned
};

// The effector library (1019554), entry 14: ties an effector to the node it follows for this
// evaluation; 1 when both are given, else 0.
LONG EffectorLinkNode(BaseObject* effector, BaseList2D* node);

// The record of MSG_GET_MODATA: the data (out), the nesting level asked for (in: 0 the
// generator's own clones, n the clones of the generator n child generators down, each the first
// generator among its parent's children) and whether the receiver must free the data (out).
struct GetMoDataMessage {
  MoData* modata = nullptr;
  LONG index = 0;
  Bool user_owned = FALSE;
};

// The record of MSG_GET_MODATASELECTION: the tag's selection (out; the tag owns it).
struct GetMoDataSelectionMessage {
  BaseSelect* sel = nullptr;
};

namespace hostimpl {
NodeData* AllocClonerData();
NodeData* AllocMoTagData();
NodeData* AllocSelectionTagData();
// Checks a cloner's, matrix object's or selection tag's parameters as a scene file gave them;
// FALSE with `why` when one is out of its range. TRUE for every other node.
Bool CheckMoGraphParameters(const BaseList2D* node, String& why);
}  // namespace hostimpl
