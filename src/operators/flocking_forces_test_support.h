// Test support for the flocking forces as the particle forces operator runs them: the engine rows
// of the operator, a particle group and the three forces under their real plug-in ids.
#pragma once

#include <iterator>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "forces/force_flocking.h"
#include "operators/particle_forces_operator.h"

namespace flocking_forces {

using namespace grid_ops;

constexpr LONG kOperatorNode = 1300127, kGroupNode = 1300036;
constexpr LONG kCohesionNode = 1300157, kAlignmentNode = 1300158, kSeparationNode = 1300159;

inline std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kOperatorNode, MakeEngineObject<ParticleForces>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kCohesionNode, MakeEngineObject<Force_Cohesion>});
  rows.push_back({kAlignmentNode, MakeEngineObject<Force_Alignment>});
  rows.push_back({kSeparationNode, MakeEngineObject<Force_Separation>});
  return rows;
}

}  // namespace flocking_forces
