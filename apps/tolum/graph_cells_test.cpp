// The graph cells example run as a user runs it, in processes of its own: a graph tag that runs
// before each simulation pass walks a block of cells (a pillar standing on the container's floor)
// with a Voxel Iterator, turns each cell into its index with a Space Converter and has a Grid Cell
// node write 1.0 there into a scalar channel of a gas container at rest. The channel then holds 1.0
// in exactly that block on every worker count, and the scene file converts there and back to the
// same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/frame_report.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::ReadFile;
using tolum_process::RunCommand;
using tolum_process::RunExample;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/graph_cells.json";
constexpr int kFrames = 3;
const std::string kChannel = "Graph Cells/Smoke";

fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The example's Voxel Iterator corners: the block runs from the first up to the second, which it
// leaves out.
constexpr int kFrom[3] = {13, 1, 13}, kTo[3] = {21, 21, 21};

// The statistics line of a channel of the given size that holds 1.0 in the iterator's block and 0
// elsewhere, or nothing but 0 when `written` is false.
std::string ExpectedLine(int nx, int ny, int nz, bool written) {
  std::vector<double> cells(std::size_t(nx) * ny * nz, 0.0);
  if (written)
    for (int z = kFrom[2]; z < kTo[2]; ++z)
      for (int y = kFrom[1]; y < kTo[1]; ++y)
        for (int x = kFrom[0]; x < kTo[0]; ++x) cells[(std::size_t(z) * ny + y) * nx + x] = 1.0;
  FrameReport report(TRUE);
  report.AddGrid(kChannel, nx, ny, nz, cells.data());
  return FrameReport::Format(report.GetGrids().front());
}

TEST(GraphCells, TheGraphWritesExactlyTheBlockOnEveryWorkerCount) {
  const fs::path dir = Scratch("graph_cells");
  for (int workers : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const ExampleRun r = RunExample(TOLUM_EXE, kScene, dir, workers, kFrames);
    ASSERT_EQ(r.code, 0) << r.err;
    for (int f = 0; f < kFrames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const std::string line = LineStartingWith(r.grids[f], kChannel + ":");
      int nx = 0, ny = 0, nz = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + kChannel.size(), ": %d x %d x %d", &nx, &ny, &nz), 3) << r.grids[f];
      // The container's 32 cells and a wall layer on each side.
      EXPECT_EQ(nx, 34);
      // The first frame's graph runs before the channel has cells and writes nothing; from then on
      // each frame's graph writes into the channel its pass then keeps.
      EXPECT_EQ(line, ExpectedLine(nx, ny, nz, f > 0));
    }
  }
}

TEST(GraphCells, ConvertThereAndBackGivesTheSameText) {
  const fs::path dir = Scratch("graph_cells_convert");
  const fs::path direct = dir / "direct.json", doc = dir / "graph_cells.doc", back = dir / "back.json";
  const auto convert = [&](const std::string& from, const fs::path& to) {
    const std::string cmd = "'" + std::string(TOLUM_EXE) + "' convert '" + from + "' '" + to.string() + "' >'" +
                            (dir / "out.txt").string() + "' 2>&1";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(convert(kScene, direct), 0) << ReadFile(dir / "out.txt");
  ASSERT_EQ(convert(kScene, doc), 0) << ReadFile(dir / "out.txt");
  ASSERT_EQ(convert(doc.string(), back), 0) << ReadFile(dir / "out.txt");
  const std::string text = ReadFile(direct);
  EXPECT_NE(text.find("\"type\": \"Voxel Iterator\""), std::string::npos) << text;
  EXPECT_EQ(ReadFile(back), text);
  const fs::path again = dir / "again.json";
  ASSERT_EQ(convert(direct.string(), again), 0) << ReadFile(dir / "out.txt");
  EXPECT_EQ(ReadFile(again), text);
}


// The example's iterator from -1e9 to 1e9 on every axis feeding the Grid Cell's position directly
// (in a container of 8 cells): the block is cut to the channel's cells and one beyond each side,
// said once, and the run ends.
TEST(GraphCells, AnEndlessBlockIsCutToTheGridItFeeds) {
  const fs::path dir = Scratch("graph_cells_endless");
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  scene["document"]["maxFrame"] = 1;
  for (nlohmann::json& o : scene["objects"]) {
    if (o["id"] == "content") o["pos"] = {4, 4, 4};  // inside the smaller container
    if (o.contains("children"))
      for (nlohmann::json& child : o["children"])
        if (child.contains("params") && child["params"].contains("TLFLUID_SIZE"))
          child["params"]["TLFLUID_SIZE"] = {8, 8, 8};
  }
  nlohmann::json& graph = scene["objects"].back()["tags"][0]["graph"];
  for (nlohmann::json& node : graph["nodes"])
    if (node["id"] == "iterator")
      node["params"] = {{"XVOXELITERATOR_FROM", {-1e9, -1e9, -1e9}}, {"XVOXELITERATOR_TO", {1e9, 1e9, 1e9}}};
  using Json = nlohmann::json;
  graph["connections"] = Json::array({Json::array({"iterator.XVOXELITERATOR_CELL", "cell.XCELL_POSITION_CELL"}),
                                      Json::array({"smoke.GV_OBJECT_OBJECT", "cell.XCELL_OBJECT"}),
                                      Json::array({"one.GV_CONST_REAL", "cell.XCELL_VALUE"})});
  const fs::path file = dir / "endless.json";
  std::ofstream(file) << scene.dump(1);
  const auto r = RunCommand("HOST_CPU_COUNT=2 '" + std::string(TOLUM_EXE) + "' run '" + file.string() + "' --out '" +
                                (dir / "out").string() + "'",
                            dir);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string line =
      "Voxel Iterator \"iterator\": the block (-1000000000, -1000000000, -1000000000) .. (1000000000, 1000000000, "
      "1000000000) is cut to (-1, -1, -1) .. (12, 12, 12), the cells of the grid it feeds";
  const std::string log = ReadFile(dir / "out" / "log.txt");
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

}  // namespace
