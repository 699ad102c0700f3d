/*
 * Feeds small hand-made grids, level sets, particle lists and substeps to a FrameReport and
 * compares the stored statistics and their formatted lines. The constructor's two switches decide
 * whether grids and particles are kept, while substeps are kept even with grids off. Statistics
 * skip values that are not finite and count them, but hashes cover the raw bytes, so two inputs
 * that compare equal as numbers can still hash apart. Entries stay in the order they were added,
 * which lets the tests address them by index.
 */
#include "host/frame_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(FrameReport, GridStatisticsOverFiniteCellsWithACountOfTheRest) {
  FrameReport report(TRUE);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> cells = {1.5, -2.0};
  // The finite cells are 3.0, 0.25 and 0.5, which gives min 0.25, max 3 and a count of three for
  // the rest.
  const std::vector<double> broken = {nan, 3.0, -inf, 0.25, inf, 0.5};
  const std::vector<float> single = {1.0f};
  report.AddGrid("sim/smoke", 2, 1, 1, cells.data());
  report.AddGrid("sim/temperature", 1, 2, 3, broken.data());
  report.AddGrid("sim/fire", 1, 1, 1, single.data());
  // AddGrid takes both double and float cells, so a bare nullptr would be ambiguous and the cast
  // picks one. Null cells are accepted here because a size with a zero in it has no cells to read.
  report.AddGrid("sim/empty", 0, 4, 4, static_cast<const double*>(nullptr));
  report.AddGrid("sim/negative", -1, 4, 4, cells.data());
  report.AddGrid("sim/no cells", 1, 1, 1, static_cast<const float*>(nullptr));
  const auto& grids = report.GetGrids();
  // Six grids go in and four stay. A negative size and a null array for a grid that should have a
  // cell are dropped without an entry.
  ASSERT_EQ(grids.size(), 4u);
  // The hash is FNV-1a 64 over the cells' little-endian bytes.
  EXPECT_EQ(FrameReport::Format(grids[0]), "sim/smoke: 2 x 1 x 1, min -2, max 1.5, non-finite 0, hash 58ae678f916e9fc0");
  EXPECT_EQ(grids[1].min, 0.25);
  EXPECT_EQ(grids[1].max, 3.0);
  EXPECT_EQ(grids[1].nonFinite, 3);
  EXPECT_EQ(grids[1].nz, 3);
  EXPECT_EQ(FrameReport::Format(grids[2]), "sim/fire: 1 x 1 x 1, min 1, max 1, non-finite 0, hash 4b72477f9c5c2f98");
  // With no cells, min and max fall back to 0 and the hash is the FNV-1a start value, since no
  // byte was mixed in.
  EXPECT_EQ(FrameReport::Format(grids[3]), "sim/empty: 0 x 4 x 4, min 0, max 0, non-finite 0, hash cbf29ce484222325");
}

TEST(FrameReport, LevelSetCountsItsInteriorCellsBelowZero) {
  // 4 x 3 x 3 cells: the interior is cells (1, 1, 1) and (2, 1, 1); every border cell is negative.
  std::vector<double> cells(36, -1.0);
  // The first index runs fastest. Cell (1, 1, 1) is at (1 * 3 + 1) * 4 + 1 = 17 and (2, 1, 1) at
  // 18.
  auto at = [&](int i, int j, int k) -> double& { return cells[std::size_t((k * 3 + j) * 4 + i)]; };
  struct Case {
    const char* name;
    double first, second;
    long long inside;
  };
  // The comparison with 0 is strict and has no tolerance: -1e-300 counts as inside, 0.0 does not.
  const Case cases[] = {
      {"both inside", -0.5, -1e-300, 2},
      {"zero is not inside", 0.0, -0.5, 1},
      {"none", 0.5, std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) {
    at(1, 1, 1) = c.first;
    at(2, 1, 1) = c.second;
    FrameReport report(TRUE);
    report.AddLevelSet("sim/liquid surface", 4, 3, 3, cells.data());
    report.AddLevelSet("sim/ignored", 1, 1, 1, nullptr);
    // The same cells added as a plain grid must hash the same, and their line must not mention the
    // interior. The level set's count is an addition to the grid statistics, not a change in them.
    FrameReport plain(TRUE);
    plain.AddGrid("sim/liquid surface", 4, 3, 3, cells.data());
    ASSERT_EQ(report.GetGrids().size(), 1u) << c.name;
    const FrameReport::GridStats& g = report.GetGrids()[0];
    EXPECT_EQ(g.interiorBelowZero, c.inside) << c.name;
    EXPECT_EQ(g.hash, plain.GetGrids()[0].hash) << c.name;
    const std::string line = FrameReport::Format(g);
    EXPECT_NE(line.find(", interior below 0 " + std::to_string(c.inside) + ", hash "), std::string::npos) << line;
    EXPECT_EQ(FrameReport::Format(plain.GetGrids()[0]).find("interior"), std::string::npos);
  }
}

TEST(FrameReport, EqualCellsHashAlikeAndOneBitApart) {
  std::vector<double> a(64), b(64);
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = std::sin(double(i));
  FrameReport report(TRUE);
  report.AddGrid("a", 4, 4, 4, a.data());
  report.AddGrid("b", 4, 4, 4, b.data());
  // Moves one cell to the neighbouring double, the smallest change its bits can show.
  b[17] = std::nextafter(b[17], 2.0);
  report.AddGrid("c", 4, 4, 4, b.data());
  // Cell 17 is put back first, so grid "d" differs from "a" in cell 0 alone. There sin(0) is 0.0,
  // and -0.0 differs from it only in the sign bit.
  b[17] = a[17];
  b[0] = -0.0;  // the same value in other bits
  report.AddGrid("d", 4, 4, 4, b.data());
  const auto& g = report.GetGrids();
  EXPECT_EQ(g[0].hash, g[1].hash);
  EXPECT_NE(g[0].hash, g[2].hash);
  EXPECT_NE(g[0].hash, g[3].hash);
}

TEST(FrameReport, SubstepsAlwaysGridsOnlyWhenWanted) {
  FrameReport report(FALSE);
  const double cell = 1.0;
  report.AddGrid("sim/smoke", 1, 1, 1, &cell);
  // The number in the formatted line is the one passed to Format. The substep itself does not
  // carry an index.
  report.AddSubstep("sim", 0.0125, 1.75);
  EXPECT_TRUE(report.GetGrids().empty());
  ASSERT_EQ(report.GetSubsteps().size(), 1u);
  EXPECT_EQ(FrameReport::Format(report.GetSubsteps()[0], 3), "substep 3 of \"sim\": dt 0.0125, CFL measure 1.75");
}

// FNV-1a 64 over the bytes of a little-endian machine's records: id, position, velocity.
std::uint64_t ExpectedHash(const std::vector<std::int32_t>& ids, const std::vector<double>& pos,
                           const std::vector<double>& vel) {
  // Each particle contributes 4 + 24 + 24 = 52 bytes with no padding between the fields. Hashing a
  // struct directly could pull in alignment bytes, so the fields are appended one at a time.
  std::vector<unsigned char> bytes;
  auto put = [&](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    bytes.insert(bytes.end(), b, b + n);
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    put(&ids[i], 4);
    put(&pos[3 * i], 24);
    put(&vel[3 * i], 24);
  }
  std::uint64_t h = 0xcbf29ce484222325ull;
  // FNV-1a mixes the byte in before it multiplies; the other order would be plain FNV-1 with
  // different results.
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

TEST(FrameReport, ParticleStatisticsOverFinitePositionsWithAHashOfTheList) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<std::int32_t> ids = {4, 1, 9, 2};
  const std::vector<double> pos = {1, 2, 3, -1, 5, 0.5, nan, 0, 0, 2, -4, 1};
  const std::vector<double> vel = {0, 0, 0, 1, 1, 1, 0, 0, 0, inf, 0, 0};
  FrameReport report(FALSE, TRUE);
  // Of the four lists two are kept. Zero particles with null arrays is a valid empty list, while
  // missing positions for two particles or a negative count is refused.
  report.AddParticles("sim/water", 2, 4, ids.data(), pos.data(), vel.data());
  report.AddParticles("sim/water", 0, 0, nullptr, nullptr, nullptr);
  report.AddParticles("sim/broken", 1, 2, ids.data(), nullptr, vel.data());
  report.AddParticles("sim/negative", 1, -1, ids.data(), pos.data(), vel.data());
  const auto& p = report.GetParticles();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].count, 4);
  // The count is of particles, not of components. The third and fourth are each counted once, yet
  // the fourth still widens the bounds with its finite position (2, -4, 1).
  EXPECT_EQ(p[0].nonFinite, 2);  // a NaN position and an infinite velocity
  EXPECT_EQ(p[0].hash, ExpectedHash(ids, pos, vel));
  char hash[32];
  // The hash is padded to 16 digits to match the report's own format. The cast is needed because
  // the 64-bit type need not be unsigned long long.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(p[0].hash));
  // The bounds leave out only the particle whose position is not finite.
  EXPECT_EQ(FrameReport::Format(p[0]), std::string("sim/water type 2: 4 particles, bounds (-1, -4, 0.5) to (2, 5, 3), "
                                                   "non-finite 2, hash ") + hash +
                                                   ", speed max 1.73205081");
  EXPECT_EQ(FrameReport::Format(p[1]),
            "sim/water type 0: 0 particles, bounds (0, 0, 0) to (0, 0, 0), non-finite 0, hash cbf29ce484222325, "
            "speed max 0");
  EXPECT_TRUE(report.GetGrids().empty());
}

TEST(FrameReport, ParticleSpeedIsTheLargestFiniteVelocityLength) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> pos, vel;
    double speed;
  };
  // A particle takes part only when both its position and its velocity are finite. In the sixth
  // case the speed 9 belongs to a particle with a NaN position, so 0.25 wins, and with nothing
  // left the result is 0.
  const Case cases[] = {
      {"one particle", {0, 0, 0}, {3, -4, 0}, 5.0},
      {"the largest of two", {0, 0, 0, 1, 1, 1}, {0, 0, -2, 1, 0, 0}, 2.0},
      {"at rest", {0, 0, 0}, {0, 0, 0}, 0.0},
      {"an infinite velocity left out", {0, 0, 0, 1, 1, 1}, {-inf, 0, 0, 0, 1, 0}, 1.0},
      {"a NaN velocity left out", {0, 0, 0, 1, 1, 1}, {0, nan, 0, 0, 0.5, 0}, 0.5},
      {"a particle without a finite position left out", {nan, 0, 0, 1, 1, 1}, {9, 0, 0, 0, 0, 0.25}, 0.25},
      {"nothing finite", {0, 0, 0}, {inf, inf, inf}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list's length follows from the positions, three numbers to a particle.
    const std::vector<std::int32_t> ids(c.pos.size() / 3, 1);
    FrameReport report(FALSE, TRUE);
    report.AddParticles("p", 2, LLONG(ids.size()), ids.data(), c.pos.data(), c.vel.data());
    ASSERT_EQ(report.GetParticles().size(), 1u);
    EXPECT_EQ(report.GetParticles()[0].speedMax, c.speed);
  }
}

TEST(FrameReport, ParticleHashFollowsIdsOrderAndVelocities) {
  std::vector<std::int32_t> ids = {1, 2};
  std::vector<double> pos = {0, 0, 0, 1, 1, 1}, vel = {0, 0, 0, 0, 0, 0};
  FrameReport report(TRUE, TRUE);
  report.AddParticles("a", 0, 2, ids.data(), pos.data(), vel.data());
  ids = {2, 1};
  report.AddParticles("ids swapped", 0, 2, ids.data(), pos.data(), vel.data());
  ids = {1, 2};
  // This is the smallest positive double, so only the bits of one velocity component change. It is
  // reset before the last list, which must hash like the first.
  vel[4] = std::nextafter(0.0, 1.0);
  report.AddParticles("one velocity bit", 0, 2, ids.data(), pos.data(), vel.data());
  vel[4] = 0.0;
  report.AddParticles("same", 0, 2, ids.data(), pos.data(), vel.data());
  const auto& p = report.GetParticles();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_NE(p[0].hash, p[1].hash);
  EXPECT_NE(p[0].hash, p[2].hash);
  EXPECT_EQ(p[0].hash, p[3].hash);
  // A report that does not want particles keeps none.
  FrameReport grids(TRUE);
  grids.AddParticles("a", 0, 2, ids.data(), pos.data(), vel.data());
  EXPECT_TRUE(grids.GetParticles().empty());
}

}  // namespace
