// Test helper: runs a function on a number of host workers through the engine's control thread,
// as every parallel loop of the engine does.
//
//   RunOnWorkers(8, [&](LONG index) { ... });  // index 0 to 7, concurrently
#pragma once

#include <functional>
#include <memory>

#include "core/worker_threads.h"

namespace particletest {

class FunctionWorker : public C4DThread {
 public:
  QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData& GetThreadData() { return data_; }
  void Main() override {
    if (work) (*work)(data_.threadIndex);
  }
  const CHAR* GetThreadName() override { return "Test Worker"; }

  const std::function<void(LONG)>* work = nullptr;

 private:
  QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData data_;
};

// False when the host pool did not run the workers.
inline bool RunOnWorkers(LONG count, const std::function<void(LONG)>& work) {
  using Control = QUARN_GLOBAL::CustomControlThread<FunctionWorker, QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData>;
  auto control = std::make_unique<Control>();
  for (LONG i = 0; i < QUARN_GLOBAL::MAX_WORKER_THREADS; ++i) control->GetWorker(i).work = &work;
  return control->Start(QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData(), count) && control->StartAndWait();
}

}  // namespace particletest
