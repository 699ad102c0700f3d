// The frame report over a document of many simulations against one of a single simulation: each
// root a "Tolum Scene" with one empty channel, run by tolum (Release) for three frames. The report
// walks the document once a frame, so a frame of 20,000 roots costs about 20,000 times a root's own
// work, never a walk of the document per root. Prints each document's seconds per frame and the
// cost per root.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tolum_runs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 3;

std::string Document(int roots) {
  std::string text = R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 2}, "objects": [)";
  for (int i = 0; i < roots; ++i) {
    if (i) text += ",";
    text += R"({"type": "Tolum Scene", "name": "Sim )" + std::to_string(i) +
            R"(", "children": [{"type": "Container::Channel/Settings", "name": "Smoke"}]})";
  }
  return text + "]}";
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "frame_report_bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  double perRoot[2] = {0, 0};
  const int sizes[2] = {1, 20000};
  for (int i = 0; i < 2; ++i) {
    const fs::path scene = dir / ("roots" + std::to_string(sizes[i]) + ".json");
    std::ofstream(scene) << Document(sizes[i]);
    const auto seconds = benchsupport::RunFrames(TOLUM_BENCH_EXE, scene, kFrames, dir / ("out" + std::to_string(i)), "");
    const double mean = benchsupport::Mean(seconds);
    perRoot[i] = mean / sizes[i];
    std::printf("%6d roots: %.4f s a frame, %.2f us a root\n", sizes[i], mean, perRoot[i] * 1e6);
  }
  std::printf("a root's share of a frame, 20000 roots against 1: %.2fx\n", perRoot[0] > 0 ? perRoot[1] / perRoot[0] : 0.0);
  fs::remove_all(dir);
  return 0;
}
