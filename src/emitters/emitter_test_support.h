// Test support shared by the emitter tests: a constraint that scales left of a plane, a scene
// whose thread count a test sets, and one pass of a node on hand-driven workers.
//
//   emitter_test::RunOnWorkers(emitter, 3);   // Prepare, PrepareExecute, Execute on 2, 1, 0
#pragma once

#include <cfloat>

#include "constraints/constraint.h"
#include "core/evaluation_thread_data.h"
#include "core/scene.h"

namespace emitter_test {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Multiplies the factor by 9101 left of x = 9102 and answers 9103 (go on).
class ScaleConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    factor_ = handle_.GetDouble(9101, 1.0);
    limit_ = handle_.GetDouble(9102, DBL_MAX);
    goOn_ = handle_.GetBool(9103, true);
    return true;
  }
  bool Evaluate(const Vec3D<double>& p, double& factor, void*, LONG) override {
    if (p.x < limit_) factor *= factor_;
    return goOn_;
  }

 private:
  double factor_ = 1.0, limit_ = DBL_MAX;
  bool goOn_ = true;
};

class ThreadsScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

// One pass of a node on `workers` workers, run last first (no order is assumed); Finish is left
// to the caller.
inline void RunOnWorkers(iObject& node, LONG workers) {
  node.Prepare(0);
  node.PrepareExecute(0);
  for (LONG w = workers - 1; w >= 0; --w) {
    EvaluationThreadData data;
    data.threadIndex = w;
    data.lastThread = w == workers - 1;
    node.Execute(data);
  }
}

}  // namespace emitter_test
