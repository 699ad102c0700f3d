// @brief The scripted channel operator ("COP::Coffee"): runs a user script per cell of its input
// channel. Here are its construction, its input and its teardown; the script host that compiles
// and runs the script is held, empty, until a script engine is attached.
//
//   ChannelOperator_Coffee op(host, scene);
//   op.SetInput(channel);            // a vector or velocity channel is also the vector input
#pragma once

#include <vector>

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The script host of a scripted channel operator: the script text and, once an engine runs it,
// the engine's state. Built with an empty script.
class C4D_CoffeeGui_ChannelOperator {
 public:
  C4D_CoffeeGui_ChannelOperator() = default;
  virtual ~C4D_CoffeeGui_ChannelOperator() = default;

  const String& GetScript() const { return script_; }
  void SetScript(const String& script) { script_ = script; }

 private:
  String script_;
};

class ChannelOperator_Coffee : public iObject {
 public:
  // What one step keeps per worker of the script engine; empty until an engine runs.
  struct StepRecord {
    LONG threadIndex = 0;
  };

  ChannelOperator_Coffee(BaseObject* host, TolumScene* scene);
  // A copy has its own (empty) script host and no inputs.
  ChannelOperator_Coffee(const ChannelOperator_Coffee& other);
  ChannelOperator_Coffee& operator=(const ChannelOperator_Coffee&) = delete;
  ~ChannelOperator_Coffee() override;

  int GetTypeId() const override { return kTypeChannelOperator_Coffee; }
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The input; a vector (50) or velocity (51) channel is the vector input as well. None changes
  // nothing.
  void SetInput(iBase* source) override;

  iBase* GetInput() const { return input_; }
  iBase* GetVectorInput() const { return vectorInput_; }
  C4D_CoffeeGui_ChannelOperator* GetScriptHost() const { return scriptHost_; }
  const std::vector<StepRecord>& GetStepRecords() const { return records_; }
  // A per-operator factor the script engine reads; 1 until then.
  double GetFactor() const { return factor_; }

 private:
  std::vector<StepRecord> records_;
  iBase* input_ = nullptr;        // not owned
  iBase* vectorInput_ = nullptr;  // not owned
  C4D_CoffeeGui_ChannelOperator* scriptHost_ = nullptr;  // owned
  double factor_ = 1.0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
