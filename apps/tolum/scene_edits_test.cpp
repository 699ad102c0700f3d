// Scene files mean what a user's edits mean: a value of the file goes through the check the host
// sends after a user's edit, so a mode or preset sets what it implies (the container's pivot, the
// viscosity, the voxel sizes ...), exactly as the same edit in the host does; and `tolum convert`
// carries a scene into a document and back without changing a picture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/base_document.h"
#include "host/messages.h"
#include "hostscene/scene_loader.h"
#include "plugin_loader.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tolum_process::ReadFile;

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome Tolum(const std::string& args, const fs::path& dir) {
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' " + args + " >'" + (dir / "stdout.txt").string() +
                          "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(dir / "stdout.txt");
  r.err = ReadFile(dir / "stderr.txt");
  return r;
}

fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / ("SceneEdits" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// The container of "Bottom Centre" at (10, 20, 30) of size (100, 200, 100): the engine reads the
// box from the pivot alone, so the pivot the file gives the container is the box it simulates.
TEST(SceneEdits, ABottomCentrePivotFromTheFileGivesTheBoxFromPositionLessHalfTheWidth) {
  const fs::path dir = Scratch("Pivot");
  const fs::path scene = dir / "pivot.json", written = dir / "written.json";
  std::ofstream(scene) << R"({
    "objects": [ { "id": "sim", "type": "Tolum Scene", "children": [
      { "id": "gas", "type": "Gaseous Dynamics", "pos": [10, 20, 30],
        "params": { "TLFLUID_SIZE": [100, 200, 100], "TLFLUID_PIVOT_MODE": "Bottom Centre" } } ] } ] })";
  const Outcome r = Tolum("convert " + Q(scene) + " " + Q(written), dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const Json gas = Json::parse(ReadFile(written))["objects"][0]["children"][0];
  ASSERT_EQ(gas["params"]["TLFLUID_PIVOT_MODE"], "Bottom Centre") << gas.dump();
  const Json& pivot = gas["params"]["TLFLUID_PIVOT"];
  ASSERT_TRUE(pivot.is_array()) << gas.dump();
  const double pos[] = {10, 20, 30}, size[] = {100, 200, 100}, lowest[] = {-40, 20, -20};
  for (int a = 0; a < 3; ++a) EXPECT_EQ(pos[a] - size[a] * pivot[a].get<double>(), lowest[a]) << a;
}

// Each validated parameter set in a scene file gives the container the same edit in the host gives:
// the node's whole container is alike, and the value the check sets is not what `Init` gave.
TEST(SceneEdits, EachValidatedParameterFromTheFileIsTheHostsEdit) {
  struct Row {
    const char* type;
    bool material;
    std::vector<std::pair<LONG, GeData>> edits;  // in file order
    LONG implied;                                 // what the check sets
  };
  const std::vector<Row> rows = {
      {"Gaseous Dynamics", false, {{1025, GeData(LONG(12))}}, 1019},                   // viscosity preset
      {"Gaseous Dynamics", false, {{1026, GeData(LONG(1028))}}, 1001},                 // density preset
      {"Gaseous Dynamics", false, {{1026, GeData(LONG(1036))}, {1001, GeData(7.5)}}, 1001},  // the later value stands
      {"Gaseous Dynamics", false, {{1027, GeData(LONG(1))}}, 1028},                    // pivot: centre
      {"Liquid Dynamics", false, {{1027, GeData(LONG(2))}}, 1028},                     // pivot: bottom centre
      {"Tolum Scene", false, {{1002, GeData(0.05)}}, 1015},                            // render voxels no coarser
      {"Tolum Scene", false, {{1001, GeData(2.0)}}, 1002},                             // the scale carries the voxels
      {"Scalar", false, {{1050, GeData(5.0)}}, 1051},                                  // maximum above minimum
      {"CS::Particle Count", false, {{1004, GeData(LONG(7))}, {1005, GeData(LONG(20))}}, 1005},
      {"CS::Strain", false, {{1002, GeData(0.7)}}, 1109},
      {"CS::Grid Value", false, {{1002, GeData(0.2)}, {1003, GeData(0.9)}}, 1108},
      {"CS::Falloff", false, {{1000, GeData(LONG(3))}, {1001, GeData(Vector(10, 50, 10))}}, 1001},
      {"CS::Distance To Object", false, {{1001, GeData(7.0)}}, 1109},
      {"Emitter::Particle In Volume", false, {{1013, GeData(0.2)}, {1014, GeData(-0.6)}}, 1013},
      {"Gas Renderer", true, {{2154, GeData(9.0)}}, 2155},
  };
  tolum::PluginLoader plugins;
  std::string error;
  ASSERT_TRUE(plugins.LoadFolder(TOLUM_PLUGIN_DIR, error)) << error;
  // The node under a scene root, with the row's values or without.
  auto scene = [](const Row& row, bool withValues) {
    Json params = Json::object();
    if (withValues)
      for (const auto& [id, v] : row.edits)
        params[std::to_string(id)] = v.GetType() == DA_LONG   ? Json(v.GetLong())
                                     : v.GetType() == DA_REAL ? Json(v.GetReal())
                                                              : Json::array({v.GetVector().x, v.GetVector().y, v.GetVector().z});
    Json node = {{"id", "n"}, {"type", row.type}, {"params", params}};
    Json root = {{"objects", Json::array()}};
    if (std::string(row.type) == "Tolum Scene") {
      root["objects"].push_back(node);
    } else {
      root["objects"].push_back({{"id", "sim"}, {"type", "Tolum Scene"}, {"children", Json::array()}});
      if (row.material)
        root["materials"] = Json::array({node});
      else
        root["objects"][0]["children"].push_back(node);
    }
    return root.dump();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + std::to_string(row.edits.front().first));
    auto fromFile = hostscene::ParseScene(scene(row, true), "edits.json", &error);
    ASSERT_TRUE(fromFile) << error;
    auto byHand = hostscene::ParseScene(scene(row, false), "plain.json", &error);
    ASSERT_TRUE(byHand) << error;
    BaseList2D* edited = byHand->Find("n");
    const GeData initial = edited->GetDataInstance()->GetData(row.implied);
    for (const auto& [id, v] : row.edits) EditParameter(edited, DescID(id), v, byHand->GetDocument());
    const BaseContainer* file = fromFile->Find("n")->GetDataInstance();
    EXPECT_TRUE(*file == *edited->GetDataInstance());
    EXPECT_EQ(file->GetData(row.implied), edited->GetDataInstance()->GetData(row.implied));
    EXPECT_FALSE(file->GetData(row.implied) == initial) << "the check set nothing";
  }
  plugins.EndActivity();
  plugins.Unload();
}

fs::path Frame(const fs::path& out, int f) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.png", f);
  return out / "render" / name;
}

// An example at a small size, into a document, back into a scene file and into a document again:
// every step says nothing is left out, and the last document renders the scene file's pictures.
void ExpectSamePicturesAfterConvert(const std::string& example, const std::string& plugins, int frames) {
  const fs::path dir = Scratch(example);
  Json scene = Json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/" + example + ".json"));
  scene["render"]["width"] = 32;
  scene["render"]["height"] = 24;
  scene["document"]["maxFrame"] = frames - 1;
  const fs::path original = dir / "original.json";
  std::ofstream(original) << scene.dump(2);
  const std::string options = plugins.empty() ? "" : " --plugins " + Q(plugins);
  fs::path from = original;
  for (const char* to : {"first.doc", "written.json", "second.doc"}) {
    SCOPED_TRACE(to);
    const Outcome r = Tolum("convert " + Q(from) + " " + Q(dir / to) + options, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    from = dir / to;
  }
  const Json written = Json::parse(ReadFile(dir / "written.json"));
  for (const char* part : {"animation", "actions"})
    EXPECT_EQ(written.contains(part), scene.contains(part)) << part;
  EXPECT_EQ(written["render"].contains("videoPosts"), scene["render"].contains("videoPosts"));
  for (const auto& [file, out] : {std::pair{original, dir / "scene_run"}, std::pair{from, dir / "document_run"}}) {
    const Outcome r = Tolum("run " + Q(file) + " --render --out " + Q(out) + options, dir);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  for (int f = 0; f < frames; ++f) {
    SCOPED_TRACE(f);
    const std::string picture = ReadFile(Frame(dir / "scene_run", f));
    ASSERT_FALSE(picture.empty());
    EXPECT_TRUE(picture == ReadFile(Frame(dir / "document_run", f)));
  }
}

// The camera moves in this one: a document that dropped the animation rendered one picture five times.
TEST(SceneEdits, ParticleFillConvertedThereAndBackRendersTheSamePictures) {
  ExpectSamePicturesAfterConvert("particle_fill", "", 3);
  const fs::path out = fs::path(TOLUM_SCRATCH) / "SceneEditsparticle_fill" / "document_run";
  EXPECT_NE(ReadFile(Frame(out, 0)), ReadFile(Frame(out, 2))) << "the camera stood still";
}

// The particles are the video post's: a scene file that dropped it rendered the sphere alone.
TEST(SceneEdits, KrakatoaFillConvertedThereAndBackRendersTheSamePictures) {
  if (!fs::exists(fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so"))
    GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
  ExpectSamePicturesAfterConvert("krakatoa_fill", TOLUM_KRAKATOA_PLUGINS, 2);
}

}  // namespace
