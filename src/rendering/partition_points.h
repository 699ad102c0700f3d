// Three-way partition of kd-tree point records on one axis (`ParticleKdTree::PartitionPoints`).
//
//   std::int32_t below, belowOrEqual;
//   ParticleKdTree::PartitionPoints(run, m, 0, 0.5, below, belowOrEqual);
//   // run[0, below) x < 0.5, run[below, belowOrEqual) x == 0.5, the rest x > 0.5 (or NaN)
#pragma once

#include "particles/particle_kdtree.h"
