// The kd-tree's partition step lives with the particle sampler, which splits its own point runs
// the same way.
#include "rendering/partition_points.h"

#include <utility>

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

template <int Axis>
inline double Coord(const KdPointRecord& r) {
  if constexpr (Axis == 0) return r.x;
  else if constexpr (Axis == 1) return r.y;
  else return r.z;
}

// Moves the records for which `first` holds to the front, swapping from both ends; answers how
// many there are.
template <class Pred>
std::int32_t SwapToFront(KdPointRecord* run, std::int32_t begin, std::int32_t end, Pred first) {
  std::int32_t i = begin;
  std::int32_t j = end - 1;
  for (;;) {
    while (i <= j && first(run[i])) ++i;
    while (i <= j && !first(run[j])) --j;
    if (i >= j) break;
    std::swap(run[i], run[j]);
    ++i;
    --j;
  }
  return i;
}

template <int Axis>
void Partition(KdPointRecord* run, std::int32_t m, double split, std::int32_t& br1, std::int32_t& br2) {
  br1 = SwapToFront(run, 0, m, [split](const KdPointRecord& r) { return Coord<Axis>(r) < split; });
  br2 = SwapToFront(run, br1, m, [split](const KdPointRecord& r) { return Coord<Axis>(r) == split; });
}

}  // namespace

void ParticleKdTree::PartitionPoints(KdPointRecord* run, std::int32_t m, std::int32_t axis, double split,
                                     std::int32_t& br1, std::int32_t& br2) {
  br1 = br2 = 0;
  if (!run || m <= 0) return;
  switch (axis) {
    case 0: Partition<0>(run, m, split, br1, br2); break;
    case 1: Partition<1>(run, m, split, br1, br2); break;
    default: Partition<2>(run, m, split, br1, br2); break;
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
