#include "geometry/rigid_body.h"

#include "constraints/constraint.h"

namespace QUARN_GLOBAL {

void RigidBody::NotifyBeforeStep() {
  for (auto* list : {&restitutionConstraints, &frictionConstraints, &rollingFrictionConstraints})
    for (QUARN_TOLUM::Constraint* c : *list)
      if (c) c->Prepare(this);
}

void RigidBody::NotifyAfterStep() {
  for (auto* list : {&restitutionConstraints, &frictionConstraints, &rollingFrictionConstraints})
    for (QUARN_TOLUM::Constraint* c : *list)
      if (c) c->Finish();
}

}  // namespace QUARN_GLOBAL
