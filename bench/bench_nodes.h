// Node types the scene benchmarks register for their test nodes, and a one-node stage runner.
#pragma once

#include <vector>

#include "core/evaluation_pool.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"

namespace benchsupport {

// A host node type that counts as a scene node (an instance of the scene root's type).
inline void RegisterNodeType(LONG id) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Bench " + LongToString(id);
  t.bases = {QUARN_GLOBAL::QUARN_TOLUM::kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

// Runs one engine node as a pool stage of the "Emitters" kind does: prepare, prepare-execute,
// every worker of an evaluation pool, finish.
class StageRunner {
 public:
  StageRunner(QUARN_GLOBAL::QUARN_TOLUM::iObject* node, LONG workers) : jobs_{node} {
    QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData record;
    pool_.Start(record, workers);
    pool_.SetJobs(&jobs_);
  }
  ~StageRunner() {
    pool_.SetJobs(nullptr);
    if (pool_.IsRunning()) pool_.End(TRUE);
  }
  StageRunner(const StageRunner&) = delete;
  StageRunner& operator=(const StageRunner&) = delete;

  void Step() {
    QUARN_GLOBAL::QUARN_TOLUM::iObject* node = jobs_.front();
    node->MarkDirty(false);
    node->Prepare(0);
    node->PrepareExecute(0);
    pool_.StartAndWait();
    node->Finish();
  }

 private:
  std::vector<QUARN_GLOBAL::QUARN_TOLUM::iObject*> jobs_;
  QUARN_GLOBAL::QUARN_TOLUM::EvaluationPool pool_;
};

}  // namespace benchsupport
