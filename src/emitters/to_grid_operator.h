// @brief The base of nodes that write particle data into grid cells (`Operator_ToGrid`): one cell
// box per evaluation thread, which the node fills in PrepareExecute and each worker reads in
// Execute, and the port record (`ToGridPortData`) such nodes keep: ports plus a list of emission
// entries (`ChannelValue` records) and a list of constraints.
//
//   class Splat : public Operator_ToGrid {
//     void PrepareExecute(int) override { slabStart[t] = ...; slabEnd[t] = ...; }   // every t
//     void Execute(EvaluationThreadData& d) override {
//       for (z = slabStart[d.threadIndex].z; z < slabEnd[d.threadIndex].z; ++z) ...
//     }
//   };
//
// A fresh node's boxes are all empty, so a worker of a node that never prepared visits nothing.
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Operator_ToGrid : public iObject {
 public:
  class ToGridPortData : public iBase::iPortData {
   public:
    ToGridPortData() = default;
    ToGridPortData(const ToGridPortData& other) = default;
    ToGridPortData& operator=(const ToGridPortData& other) = default;
    ~ToGridPortData() override { Reset(); }

    // No ports, both lists empty.
    void Reset();
    // Ports and both lists (as pointers) of another record.
    void CopyFrom(const ToGridPortData& other) { *this = other; }

    std::vector<iBase*> entries;      // the scene's ChannelValue records
    std::vector<iBase*> constraints;  // the scene's constraints
  };

  // Runs the node's Finish and ReleaseLinks.
  ~Operator_ToGrid() override;

  // Copies only the two box tables of another node.
  void CopyTables(const Operator_ToGrid& other);

  // The entry's vector channel (`ChannelValue::GetVectorChannel`), null for anything else.
  static iBase* EntryVectorChannel(const iBase* entry);
  // The entry's vector particle property node, null for anything else.
  static iBase* EntryVectorProperty(const iBase* entry);
  // The entry's fixed vector value; (0, 0, 0) for anything else.
  static void EntryVectorValue(Vec3D<double>& out, const iBase* entry);

  // Box of thread t: first cell (inclusive) and end cell (exclusive).
  VecInt3D slabStart[kMaxGridSlabs];
  VecInt3D slabEnd[kMaxGridSlabs];

 protected:
  Operator_ToGrid() = default;
  Operator_ToGrid(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Operator_ToGrid(const Operator_ToGrid& other) = default;
  Operator_ToGrid& operator=(const Operator_ToGrid& other) = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
