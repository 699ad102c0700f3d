// The particle fill example run as a user runs it, in a process of its own with the build's
// plug-in folder, for its five frames on 1, 2, 3 and 8 workers: the first frame fills the sphere
// with liquid particles that stay inside its box, the later frames add none and move none, the
// density channel takes values from them, and every frame's statistics are alike for every worker
// count.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

constexpr int kFrames = 5;
// The sphere's radius in simulation units: 80 host units over a domain of 100.
constexpr double kRadius = 0.8;

struct FillRun {
  int code = -1;
  std::string err;
  std::vector<std::string> particles, grids;  // one text per frame
};

FillRun Simulate(const fs::path& dir, int workers) {
  const fs::path out = dir / ("workers" + std::to_string(workers));
  fs::remove_all(out);
  const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(workers) + " '" TOLUM_EXE "' run '" TOLUM_EXAMPLES
                          "/particle_fill.json' --particle-stats --grid-stats --out '" + out.string() + "' >'" +
                          (dir / "stdout.txt").string() + "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  FillRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(dir / "stderr.txt");
  r.particles = tolum_process::FrameFiles(out / "particles", kFrames);
  r.grids = tolum_process::FrameFiles(out / "grids", kFrames);
  return r;
}

// The line of `text` that starts with `prefix`, or "".
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  for (const std::string& l : Lines(text))
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}

double NumberAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? std::nan("") : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The six numbers of "bounds (a, b, c) to (d, e, f)".
std::vector<double> Bounds(const std::string& line) {
  std::vector<double> out;
  size_t at = line.find("bounds (");
  if (at == std::string::npos) return out;
  const char* p = line.c_str() + at + 8;
  for (int i = 0; i < 6; ++i) {
    char* end = nullptr;
    out.push_back(std::strtod(p, &end));
    p = end;
    while (*p == ',' || *p == ' ' || *p == ')' || *p == '(' || *p == 't' || *p == 'o') ++p;
  }
  return out;
}

TEST(ParticleFill, FillsOnceStaysInsideAndIsAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleFill";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const FillRun first = Simulate(dir, 1);
  if (first.code != 0 && first.err.find("unknown object type") != std::string::npos)
    GTEST_SKIP() << "the example needs the \"Particle Group\" host class and the particle emitters' engines, which "
                    "this build does not have yet: "
                 << first.err;
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string liquid = "Particle Fill/Water type 2: ";
  const std::string filled = LineStartingWith(first.particles[0], liquid);
  ASSERT_FALSE(filled.empty()) << first.particles[0];
  EXPECT_GT(NumberAfter(filled, liquid), 0.0) << filled;
  EXPECT_EQ(NumberAfter(filled, "non-finite "), 0.0) << filled;
  const std::vector<double> bounds = Bounds(filled);
  ASSERT_EQ(bounds.size(), 6u) << filled;
  for (double b : bounds) EXPECT_LE(std::abs(b), kRadius) << filled;
  for (int type : {0, 1, 3})
    EXPECT_EQ(NumberAfter(LineStartingWith(first.particles[0], "Particle Fill/Water type " + std::to_string(type) + ": "),
                          ": "),
              0.0)
        << first.particles[0];

  for (int f = 1; f < kFrames; ++f)
    EXPECT_EQ(LineStartingWith(first.particles[f], liquid), filled) << "frame " << f << " added or moved particles";

  const std::string density = LineStartingWith(first.grids[kFrames - 1], "Particle Fill/Density:");
  ASSERT_FALSE(density.empty()) << first.grids[kFrames - 1];
  EXPECT_GT(NumberAfter(density, "max "), 0.0) << density;
  EXPECT_EQ(NumberAfter(density, "non-finite "), 0.0) << density;

  for (int workers : {2, 3, 8}) {
    const FillRun r = Simulate(dir, workers);
    ASSERT_EQ(r.code, 0) << workers << " workers: " << r.err;
    for (int f = 0; f < kFrames; ++f) {
      EXPECT_EQ(r.particles[f], first.particles[f]) << workers << " workers, frame " << f;
      EXPECT_EQ(r.grids[f], first.grids[f]) << workers << " workers, frame " << f;
    }
  }
}

}  // namespace
