// The record a pool worker hands to the objects it executes.
#pragma once

#include "host/threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// One per worker; a serial call passes one with the scene's thread, the last-thread flag set and
// index 0. Objects split their work by the thread index.
struct EvaluationThreadData {
  BaseThread* parentThread = nullptr;  // the thread that executes the scene, for break tests
  Bool lastThread = FALSE;             // set on the worker with the highest index
  LONG threadIndex = 0;                // 0 to count - 1
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
