// @brief The evaluation pool of a scene pass: up to 64 "Evaluation Thread" workers, each calling
// Execute with its own record on every object of the group being run.
//
//   EvaluationPool pool;
//   pool.Start(templateRecord, scene.GetThreadCount());   // once per pass
//   pool.SetJobs(&group);                                  // per group
//   pool.StartAndWait();
#pragma once

#include <new>

#include "core/engine_object.h"
#include "core/frame_failures.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class EvaluationThread : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  // Every object of the job list in list order; nothing without one. An allocation refused on the
  // way (the run's memory budget) ends this worker's share, for the scene to say after its frame:
  // thrown out of a thread, it would end the process.
  void Main() override {
    if (!data_.jobs) return;
    try {
      for (iObject* obj : *data_.jobs) obj->Execute(data_);
    } catch (const std::bad_alloc&) {
      NoteBrokenOffWork();
    }
  }
  const CHAR* GetThreadName() override { return "Evaluation Thread"; }

  EvaluationThreadData& GetThreadData() { return data_; }

 private:
  EvaluationThreadData data_;
};

class EvaluationPool : public CustomControlThread<EvaluationThread, EvaluationThreadData> {
 public:
  // Points every worker at `jobs`; only between runs.
  void SetJobs(const std::vector<iObject*>* jobs) {
    for (LONG i = 0; i < workerCount_; ++i) workers_[i].GetThreadData().jobs = jobs;
  }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
