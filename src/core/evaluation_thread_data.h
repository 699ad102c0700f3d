// The record a pool worker hands to the objects it executes.
#pragma once

#include <vector>

#include "host/threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iObject;

// One per worker; a serial call passes one with the scene's thread, the last-thread flag set and
// index 0. Objects split their work by the thread index and their scene's thread count.
struct EvaluationThreadData {
  BaseThread* parentThread = nullptr;  // the thread that executes the scene, for break tests
  Bool lastThread = FALSE;             // set on the worker with the highest index
  LONG threadIndex = 0;                // 0 to count - 1
  // Zero in every record the scene builds; nodes that build records for their own callees keep
  // values of their own here.
  LLONG user[3] = {0, 0, 0};
  // The objects the worker executes, in order (the group being run); none outside a pool run.
  const std::vector<iObject*>* jobs = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
