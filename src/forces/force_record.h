// @brief What the forces share besides their record (core/force_evaluation_record.h): the
// time-window factor and the constraints of their list 2502.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/force_evaluation_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

// Parameters every force host object has.
enum : LONG { kForceParamConstraints = 2502 };

// 1.0 without an enabled window; false (factor 0) when the time lies outside every active span.
bool TimeWindowFactor(const Duration* window, double time, double& factor);

// The constraints of a force's in/exclude list 2502, by the argument of its ResolveLinks
// (`kForceArgNone` ...): none or zero collect (zero also reads and links each constraint with
// it), another value leaves the list empty.
void CollectForceConstraints(iBase& force, std::vector<iBase*>& out, int argument = kForceArgNone);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
