/*
 * Tears down a settings record by walking its five constraint lists in turn; the objects are not
 * deleted here.
 */
#include "krakatoa/krakatoa_channel_settings.h"

#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

// An entry that is no Constraint skips Finish but still has its links released; for a constraint,
// Finish comes first.
void FinishAndRelease(const std::vector<iBase*>& list) {
  for (iBase* obj : list) {
    if (!obj) continue;
    if (auto* c = dynamic_cast<Constraint*>(obj)) c->Finish();
    ReleaseObjectLinks(obj);
  }
}

}  // namespace

KrakatoaChannelSettings::~KrakatoaChannelSettings() {
  for (const auto* list : {&densityConstraints, &lightingConstraints, &emissionConstraints, &absorptionConstraints,
                           &eccentricityConstraints})
    FinishAndRelease(*list);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
