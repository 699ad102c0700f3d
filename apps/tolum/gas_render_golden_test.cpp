// The gas material's renders of cached grids, 160 x 120 at jitter 0 (camera, map and shadow), held
// to stored images: procedural smoke under a point light, and procedural fire glowing by its
// blackbody colours. Every CPU count gives the same picture, within 1 of 255 per channel.
//
// The cached frames are the material preview scene's, as the build writes them. To store new
// images after an intended change of the renderer, run
//   TOLUM_UPDATE_GOLDEN=1 build/test/bin/tolum_tests --gtest_filter='*GasRenderGolden*'
// which writes the one-CPU renders over apps/tolum/testdata/golden/gas_*.png; check them by eye
// and commit them with the change.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/base_bitmap.h"
#include "host/host.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

const std::string kScenes = std::string(PTL_TESTDATA_DIR) + "/scenes";
const std::string kGolden = std::string(PTL_TESTDATA_DIR) + "/golden";

int Shell(const std::string& command, const fs::path& dir) {
  const int status = std::system((command + " >'" + (dir / "stdout.txt").string() + "' 2>'" +
                                  (dir / "stderr.txt").string() + "'")
                                     .c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The largest difference of one channel of one pixel; -1 when the images cannot be compared.
int WorstDifference(const fs::path& a, const fs::path& b) {
  BaseBitmap* x = BaseBitmap::Alloc();
  BaseBitmap* y = BaseBitmap::Alloc();
  int worst = -1;
  if (x->Init(Filename(a.string().c_str())) == IMAGERESULT_OK &&
      y->Init(Filename(b.string().c_str())) == IMAGERESULT_OK && x->GetBw() == y->GetBw() &&
      x->GetBh() == y->GetBh()) {
    worst = 0;
    for (LONG j = 0; j < x->GetBh(); ++j)
      for (LONG i = 0; i < x->GetBw(); ++i) {
        UWORD p[3], q[3];
        x->GetPixel(i, j, &p[0], &p[1], &p[2]);
        y->GetPixel(i, j, &q[0], &q[1], &q[2]);
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(p[c]) - int(q[c])));
      }
  }
  BaseBitmap::Free(x);
  BaseBitmap::Free(y);
  return worst;
}

// Mean of all channels of all pixels, 0 to 255.
double MeanLevel(const fs::path& image) {
  BaseBitmap* x = BaseBitmap::Alloc();
  double sum = 0.0;
  LONG n = 0;
  if (x->Init(Filename(image.string().c_str())) == IMAGERESULT_OK)
    for (LONG j = 0; j < x->GetBh(); ++j)
      for (LONG i = 0; i < x->GetBw(); ++i, ++n) {
        UWORD p[3];
        x->GetPixel(i, j, &p[0], &p[1], &p[2]);
        sum += p[0] + p[1] + p[2];
      }
  BaseBitmap::Free(x);
  return n ? sum / (3.0 * n) : 0.0;
}

class GasRenderGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(GasRenderGolden, SameImageForOneTwoThreeAndEightCpus) {
  const std::string name = GetParam();
  const fs::path dir = fs::path(TOLUM_SCRATCH) / ("GasRenderGolden_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path golden = fs::path(kGolden) / ("gas_" + name + ".png");
  const bool update = std::getenv("TOLUM_UPDATE_GOLDEN") != nullptr;
  if (Shell("'" + std::string(TOLUM_EXE) + "' describe 'Gas Renderer'", dir) != 0)
    GTEST_SKIP() << "the gas material is not registered";
  for (int cpus : {1, 2, 3, 8}) {
    // The run's folder is the document's: the cache nodes read the frames from there.
    const fs::path out = dir / ("cpus" + std::to_string(cpus));
    fs::create_directories(out);
    for (const char* frame : {"smoke00000.cache", "fire00000.cache"})
      fs::copy_file(fs::path(TOLUM_SHIPPED_SCENES) / frame, out / frame);
    ASSERT_EQ(Shell("HOST_CPU_COUNT=" + std::to_string(cpus) + " '" + std::string(TOLUM_EXE) + "' run '" + kScenes +
                        "/golden_" + name + ".json' --render --out '" + out.string() + "'",
                    dir),
              0)
        << ReadFile(dir / "stderr.txt");
    const fs::path image = out / "render" / "0000.png";
    if (update && cpus == 1) fs::copy_file(image, golden, fs::copy_options::overwrite_existing);
    // Not an empty picture: the volume shows.
    EXPECT_GT(MeanLevel(image), 2.0) << cpus;
    const int worst = WorstDifference(image, golden);
    EXPECT_GE(worst, 0) << golden << " is missing or of another size";
    EXPECT_LE(worst, 1) << cpus << " CPUs against " << golden;
  }
}

INSTANTIATE_TEST_SUITE_P(Cached, GasRenderGolden, ::testing::Values("smoke", "fire"));

}  // namespace
