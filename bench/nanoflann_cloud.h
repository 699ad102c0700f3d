// The peer kd-tree over a vector of points, and the plain threads the kd-tree benchmarks query it on.
#pragma once

#include <nanoflann.hpp>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/vec3d.h"

namespace benchsupport {

using QUARN_GLOBAL::Vec3D;

struct Cloud {
  const std::vector<Vec3D<double>>* pts;
  std::size_t kdtree_get_point_count() const { return pts->size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const {
    const auto& p = (*pts)[i];
    return d == 0 ? p.x : (d == 1 ? p.y : p.z);
  }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const { return false; }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

// work(t, n) for t in [0, n), each on a thread of its own (the caller's for one).
template <class Work>
void RunOnThreads(int threads, const Work& work) {
  if (threads == 1) {
    work(0, 1);
    return;
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { work(t, threads); });
  for (auto& th : pool) th.join();
}

}  // namespace benchsupport
