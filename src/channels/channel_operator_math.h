// @brief The math channel operator ("COP::Math"): combines every cell of its target channel with a
// second channel (the operand linked in 1000) or a constant by one of six modes, cell by cell under
// the cell iterator emitter:
//
//   ChannelOperator_Math op(host, scene);   // built by the scene's factory for 1300056
//   op.ReadParameters(0); op.ResolveLinks(0);
//   op.SetInput(channel);                   // a channel with vector data is the vector target
//   op.Prepare(0);                          // constraint clones of its own
//   op.Execute(cell);                       // on every worker, one ChannelCellRecord per cell
//   op.Finish();
//
// Modes (c the cell, o the operand times the cell's weight): 0 c + o, 1 c - o, 2 c x o, 3 c x o
// (vectors: the dot product into x only), 4 min, 5 max; any other mode writes nothing.
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ChannelOperator_Math : public iObject {
 public:
  enum : LONG {
    kParamOperand = 1000,
    kParamMode = 1001,
    kParamConstant = 1002,
    kParamConstantVector = 1003,
    kParamUseVector = 1005,
    kParamConstraints = 2502,
  };
  enum : LONG { kModeAdd = 0, kModeSubtract, kModeMultiply, kModeDot, kModeMin, kModeMax };

  ChannelOperator_Math(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // Targets, operands and settings; constraint clones belong to one step and are not copied.
  ChannelOperator_Math(const ChannelOperator_Math& other);
  ChannelOperator_Math& operator=(const ChannelOperator_Math&) = delete;
  ~ChannelOperator_Math() override;

  int GetTypeId() const override { return kTypeChannelOperator_Math; }
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Mode 1001, constant 1002, constant vector 1003, flag 1005.
  bool ReadParameters(int flags) override;
  // The operand of link 1000: a solver's velocity channel, a scalar channel, or a vector channel.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // A channel with vector data becomes the vector target, any other the scalar target.
  void SetInput(iBase* channel) override;
  // Idle without a target; clones and prepares the constraints of 2502.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  iBase* GetScalarTarget() const { return scalarTarget_; }
  iBase* GetVectorTarget() const { return vectorTarget_; }
  iBase* GetScalarOperand() const { return scalarOperand_; }
  iBase* GetVectorOperand() const { return vectorOperand_; }
  LONG GetMode() const { return mode_; }

 private:
  void DeleteConstraints();

  std::vector<iBase*> constraints_;  // owned clones, from Prepare to Finish
  iBase* scalarTarget_ = nullptr;
  iBase* vectorTarget_ = nullptr;
  iBase* scalarOperand_ = nullptr;
  iBase* vectorOperand_ = nullptr;
  LONG mode_ = 0;
  Vec3D<double> constantVector_{1.0, 1.0, 1.0};
  double constant_ = 1.0;
  bool useVector_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
