// The particle fill with the particle render video post, run as a user runs it: a process of its
// own with the plug-in folder of the build that carries the particle renderer. The particles show
// where the ball that they fill renders (within a pixel), every other pixel is the render without
// the video post, and the pictures are the same bytes on 1, 2, 3 and 8 workers.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "picture_test_support.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::ReadFile;
using tolum_process::RunExample;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/krakatoa_fill.json";
constexpr int kFrames = 3;

using tolum_process::Picture;

bool Lit(const Picture& p, LONG x, LONG y) {
  const UWORD* c = p.At(x, y);
  return c[0] || c[1] || c[2];
}

bool Same(const Picture& a, const Picture& b, LONG x, LONG y) {
  const UWORD *c = a.At(x, y), *d = b.At(x, y);
  return c[0] == d[0] && c[1] == d[1] && c[2] == d[2];
}

// Whether `test` holds at a pixel within one pixel of (x, y).
template <class F>
bool Near(const Picture& p, LONG x, LONG y, F test) {
  for (LONG dy = -1; dy <= 1; ++dy)
    for (LONG dx = -1; dx <= 1; ++dx) {
      const LONG u = x + dx, v = y + dy;
      if (u >= 0 && v >= 0 && u < p.w && v < p.h && test(u, v)) return true;
    }
  return false;
}

fs::path Frame(const ExampleRun& r, int f) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.png", f);
  return r.out / "render" / name;
}

TEST(KrakatoaFill, ParticlesShowWhereTheBallIsAndThePicturesAreAlikeForAnyWorkerCount) {
  if (!fs::exists(fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so"))
    GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "KrakatoaFill";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string options = std::string("--render --plugins '") + TOLUM_KRAKATOA_PLUGINS + "'";

  // The example at 24 x 24 on black, without its ground: every lit pixel is the ball's or the particles'.
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  scene["render"]["width"] = 24;
  scene["render"]["height"] = 24;
  auto& objects = scene["objects"];
  objects.erase(std::remove_if(objects.begin(), objects.end(), [](const nlohmann::json& o) { return o["id"] == "ground"; }),
                objects.end());
  const fs::path sceneFile = dir / "posted.json";
  std::ofstream(sceneFile) << scene.dump(2);
  // The same scene without the video post.
  nlohmann::json plainScene = scene;
  plainScene["render"].erase("videoPosts");
  const fs::path plainFile = dir / "plain.json";
  std::ofstream(plainFile) << plainScene.dump(2);
  const fs::path plainDir = dir / "plain";
  fs::create_directories(plainDir);
  const ExampleRun plain = RunExample(TOLUM_EXE, plainFile.string(), plainDir, 1, kFrames, options);
  ASSERT_EQ(plain.code, 0) << plain.err;

  const ExampleRun first = RunExample(TOLUM_EXE, sceneFile.string(), dir, 1, kFrames, options);
  ASSERT_EQ(first.code, 0) << first.err;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const Picture ball = tolum_process::LoadPicture(Frame(plain, f));
    const Picture posted = tolum_process::LoadPicture(Frame(first, f));
    ASSERT_GT(ball.w, 0);
    ASSERT_EQ(posted.w, ball.w);
    ASSERT_EQ(posted.h, ball.h);
    int changed = 0, lit = 0;
    for (LONG y = 0; y < ball.h; ++y)
      for (LONG x = 0; x < ball.w; ++x) {
        const bool moved = !Same(posted, ball, x, y);
        changed += moved;
        lit += Lit(ball, x, y);
        // A changed pixel lies within a pixel of the ball; a pixel of the ball within a pixel of a
        // changed one.
        if (moved) {
          EXPECT_TRUE(Near(ball, x, y, [&](LONG u, LONG v) { return Lit(ball, u, v); })) << x << ", " << y;
        }
        if (Lit(ball, x, y)) {
          EXPECT_TRUE(Near(ball, x, y, [&](LONG u, LONG v) { return !Same(posted, ball, u, v); })) << x << ", " << y;
        }
      }
    EXPECT_GT(lit, 20);
    EXPECT_GT(changed, lit / 2);
  }

  for (int workers : {2, 3, 8}) {
    const ExampleRun r = RunExample(TOLUM_EXE, sceneFile.string(), dir, workers, kFrames, options);
    ASSERT_EQ(r.code, 0) << r.err;
    for (int f = 0; f < kFrames; ++f)
      EXPECT_EQ(ReadFile(Frame(r, f)), ReadFile(Frame(first, f))) << workers << " workers, frame " << f;
  }
}

}  // namespace
