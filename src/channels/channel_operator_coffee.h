// @brief The scripted channel operator ("COP::Coffee"): runs the user's script once per cell of its
// input channel and writes the script's result, times the cell's weight, into the cell. The cell
// iterator emitter drives it with one `ChannelCellRecord` per cell:
//
//   ChannelOperator_Coffee op(host, scene);   // built by the scene's factory for 1300059
//   op.ReadParameters(0); op.ResolveLinks(0); // intensity 1000, script 9002, constraints 2502
//   op.SetInput(channel);                     // a vector (50) or velocity (51) channel is the vector input
//   op.Prepare(0);                            // one engine per worker, globals declared, compiled
//   op.Execute(cell);                         // on worker t: engine t only
//   op.Finish();
//
// A script that does not compile leaves the channel alone for the substep (and is reported once);
// a script without "main" writes 0 into every visited cell.
#pragma once

#include <vector>

#include "core/coffee_gui.h"
#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ChannelOperator_Coffee : public iObject {
 public:
  enum : LONG { kParamIntensity = 1000, kParamConstraints = 2502 };

  ChannelOperator_Coffee(BaseObject* host, TolumScene* scene);
  // Inputs, constraints, intensity and a script host of its own (fresh engines).
  ChannelOperator_Coffee(const ChannelOperator_Coffee& other);
  ChannelOperator_Coffee& operator=(const ChannelOperator_Coffee&) = delete;
  ~ChannelOperator_Coffee() override;

  int GetTypeId() const override { return kTypeChannelOperator_Coffee; }
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Base, then intensity 1000 (1.0 when absent).
  bool ReadParameters(int flags) override;
  // Base (false ends it), the script of 9002, the constraints of 2502 when there is a scene.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // The input; a vector (50) or velocity (51) channel is the vector input as well, any other
  // channel clears it. None changes nothing.
  void SetInput(iBase* source) override;
  // Idle for a substep of length 0 or a script that does not compile.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Constraints finished, engines freed.
  void Finish() override;

  iBase* GetInput() const { return input_; }
  iBase* GetVectorInput() const { return vectorInput_; }
  C4D_CoffeeGui_ChannelOperator* GetScriptHost() const { return scriptHost_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }
  double GetIntensity() const { return intensity_; }

 private:
  std::vector<iBase*> constraints_;  // the scene's, not owned
  iBase* input_ = nullptr;           // not owned
  iBase* vectorInput_ = nullptr;     // not owned
  C4D_CoffeeGui_ChannelOperator* scriptHost_ = nullptr;  // owned
  double intensity_ = 1.0;
  ScriptReport report_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
