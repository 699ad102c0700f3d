// @brief A diagnostic node that shows the stage pipeline at work: its engine object runs in one
// stage of every substep (the stage parameter 10001 picks it, "Operators" by default) and prints
// where it ran on the console:
//
//   Probe: Operators (frame 3, substep 2 of 2)
//
// It is built only into the test plug-in (src/CMakeLists.txt: ptl_probe), never into the shipped
// one; there it is registered hidden, and scene files of tests place it by its name "Pipeline Probe".
#pragma once

#include "core/engine_object.h"
#include "nodebase/tolum_node.h"

constexpr LONG ID_PIPELINE_PROBE = 1300990;

class C4D_PipelineProbe_Object : public C4D_TolumNode {};

namespace QUARN_GLOBAL::QUARN_TOLUM {

class PipelineProbe : public iObject {
 public:
  static constexpr LONG kDefaultStage = 7;

  PipelineProbe(BaseObject* host, TolumScene* scene);
  PipelineProbe(const PipelineProbe&) = default;

  int GetCategory() const override { return kCategoryOperator; }
  iBase* Clone() const override { return CloneAs(*this); }
  // It runs on every substep, changed or not, and on the scene thread only.
  bool IsDirty() const override { return true; }
  bool IsSerial() const override { return true; }
  void Execute(EvaluationThreadData& data) override;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// Registers the hidden node class; TRUE when the host took it. The test plug-in calls it through
// its extra classes (engine_factory_table.h), which linking pipeline_probe.cpp sets.
Bool RegisterPipelineProbe();
