// Test support: seeded Poisson systems for the linear solvers.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "solvers/sparse_matrix.h"

namespace solver_test {

using QUARN_GLOBAL::QUARN_TOLUM::SparseMatrix;

// The 7-point Laplacian of an n^3 block of cells with zero pressure outside, and a seeded random
// right-hand side in [-1, 1].
inline void PoissonSystem(int n, SparseMatrix& a, std::vector<double>& b, std::uint32_t seed) {
  const std::size_t rows = std::size_t(n) * n * n;
  a.Resize(rows);
  a.Clear();
  b.assign(rows, 0.0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto id = [n](int i, int j, int k) { return std::size_t(i) + std::size_t(n) * (std::size_t(j) + std::size_t(n) * k); };
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const std::size_t c = id(i, j, k);
        const int nb[6][3] = {{i + 1, j, k}, {i - 1, j, k}, {i, j + 1, k}, {i, j - 1, k}, {i, j, k + 1}, {i, j, k - 1}};
        for (const auto& q : nb) {
          a.AddEntry(c, c, 1.0);
          if (q[0] >= 0 && q[0] < n && q[1] >= 0 && q[1] < n && q[2] >= 0 && q[2] < n)
            a.AddEntry(c, id(q[0], q[1], q[2]), -1.0);
        }
        b[c] = u(rng);
      }
}

}  // namespace solver_test
