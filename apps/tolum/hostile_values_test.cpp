// A hostile value reaches a parameter through any of four doors: a scene file's animation key, its
// `set` action, a document's stored track and its stored action. Through the real tolum each door
// holds it to the same check: a value outside the range is set into it with one line, one that is
// not a number or not one of a choice's labels is refused (a scene file) or left out (a document)
// with one line; the run's time and memory stay those of a small scene.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/base_document.h"
#include "hostscene/scene_loader.h"
#include "plugin_loader.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tolum_process::ReadFile;

// How a command ended, with the most memory it held; killed after `limit` as a hang.
struct Ended {
  int code = -1;  // -1: it did not exit (killed)
  double seconds = 0;
  long maxRssMb = 0;
};

Ended RunBounded(const std::string& command, std::chrono::seconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Ended e;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.maxRssMb = usage.ru_maxrss / 1024;
  return e;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A scene root with a channel: its grid is as large as the root's domain and cell size make it.
Json SmallScene() {
  return Json::parse(R"({
    "document": { "fps": 30, "minFrame": 0, "maxFrame": 1 },
    "objects": [ { "id": "sim", "type": "Tolum Scene",
                   "params": { "TLSERVER_DOMAIN": 4, "TLSERVER_VOXELSIZE": 0.5, "TLSERVER_TIMESTEPMODE": 0,
                               "TLSERVER_MINSUBSTEPS": 0 },
                   "children": [ { "id": "smoke", "type": "Scalar" } ] } ] })");
}

struct Hostile {
  const char* param;
  LONG id;
  GeData value;
  const char* fileText;  // the value as a scene file writes it
  // The line each door gives; a scene file refuses, a document leaves out, unless `clamps`.
  const char* says;
  bool clamps;
};

TEST(HostileValues, EveryDoorHoldsAValueToTheSameCheck) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "HostileValues";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<Hostile> hostile = {
      {"TLSERVER_MINSUBSTEPS", 1010, GeData(LONG(MAXLONGl)), "2147483647",
       "(1010): 2147483647 is above its maximum 1000; set to 1000", true},
      {"TLSERVER_DOMAIN", 1000, GeData(Real(-1)), "-1", "(1000): -1 is below its minimum 0; set to 0", true},
      {"TLSERVER_TIMESTEPMODE", 1003, GeData(LONG(MINLONGl)), "-2147483648", "not the number -2147483648", false},
      {"TLSERVER_VOXELSIZE", 1002, GeData(std::nan("")), "NaN", nullptr, false},
  };
  enum Door { kKey, kSet, kTrack, kAction };
  const char* const doorNames[] = {"a scene file's key", "a scene file's set", "a document's track", "a document's action"};
  // The scene with a harmless value at the door, and for a document the path of the stored value.
  auto sceneWith = [](const Hostile& h, Door door, const std::string& value) {
    Json scene = SmallScene();
    if (door == kKey || door == kTrack)
      scene["animation"] = {{"sim", {{h.param, Json::array({Json::array({0, Json::parse(value)}), Json::array({1, Json::parse(value)})})}}}};
    else
      scene["actions"] = Json::array({{{"frame", 0}, {"object", "sim"}, {"set", {{h.param, Json::parse(value)}}}}});
    return scene.dump();
  };
  auto harmless = [](const Hostile& h) { return Json(SmallScene()["objects"][0]["params"][h.param]).dump(); };

  // The documents: made from a harmless scene file, their stored value then made hostile.
  {
    tolum::PluginLoader plugins;
    std::string error;
    ASSERT_TRUE(plugins.LoadFolder(TOLUM_PLUGIN_DIR, error)) << error;
    for (const Hostile& h : hostile)
      for (Door door : {kTrack, kAction}) {
        auto scene = hostscene::ParseScene(sceneWith(h, door, harmless(h)), "harmless.json", &error);
        ASSERT_TRUE(scene) << error;
        BaseContainer* stored = scene->GetDocument()->GetDataInstance()->GetContainerInstance('scna');
        ASSERT_TRUE(stored);
        BaseContainer* values =
            stored->GetContainerInstance(door == kTrack ? 1 : 2)->GetContainerInstance(1)->GetContainerInstance(5);
        ASSERT_TRUE(values && values->GetLong(1) == (door == kTrack ? 0 : h.id));
        values->SetData(2, h.value);
        const fs::path file = dir / (std::string(h.param) + (door == kTrack ? "_track.doc" : "_action.doc"));
        ASSERT_TRUE(SaveDocument(scene->GetDocument(), Filename(file.c_str()), 0, FORMAT_SCENE));
      }
    plugins.EndActivity();
    plugins.Unload();
  }

  for (const Hostile& h : hostile)
    for (Door door : {kKey, kSet, kTrack, kAction}) {
      const std::string name = std::string(h.param) + " in " + doorNames[door];
      SCOPED_TRACE(name);
      fs::path input;
      if (door == kKey || door == kSet) {
        input = dir / (std::string(h.param) + (door == kKey ? "_key.json" : "_set.json"));
        std::string text = sceneWith(h, door, "1234567");
        text.replace(text.find("1234567"), 7, h.fileText);
        if (door == kKey) text.replace(text.find("1234567"), 7, harmless(h));  // the key at frame 1
        std::ofstream(input) << text;
      } else {
        input = dir / (std::string(h.param) + (door == kTrack ? "_track.doc" : "_action.doc"));
      }
      const fs::path out = dir / ("out_" + input.stem().string());
      const fs::path said = dir / (input.stem().string() + ".txt");
      const Ended e = RunBounded("HOST_CPU_COUNT=2 '" + std::string(TOLUM_EXE) + "' run '" + input.string() +
                                     "' --frames 0..1 --out '" + out.string() + "' >'" + said.string() + "' 2>&1",
                                 std::chrono::seconds(120));
      const std::string text = ReadFile(said);
      const bool file = door == kKey || door == kSet;
      if (h.clamps || !file) {
        EXPECT_EQ(e.code, 0) << text;
        const std::string line = h.says ? h.says : "takes finite numbers, not the number nan";
        EXPECT_EQ(Count(text, line), 1u) << text;
        if (!h.clamps) {
          EXPECT_EQ(Count(text, "left out"), 1u) << text;
        }
      } else {
        EXPECT_EQ(e.code, 1) << text;
        EXPECT_EQ(Count(text, "\n"), 1u) << text;
        EXPECT_NE(text.find(h.says ? h.says : "malformed JSON"), std::string::npos) << text;
      }
      // A small scene's time and memory (a sanitized build's included).
      EXPECT_LT(e.seconds, 60) << text;
      EXPECT_LT(e.maxRssMb, 1500) << text;
    }
}

// A document's own stored values pass the same check: one no scene file could give is left out
// with one line when `convert` reads the document, and the scene file it writes runs without a
// refusal, the rest of the document kept.
TEST(HostileValues, ADocumentsStoredValuesPassTheSameCheck) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "HostileStoredValues";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<Hostile> hostile = {
      {"TLSERVER_TIMESTEPMODE", 1003, GeData(LONG(MINLONGl)), nullptr, "not the number -2147483648", false},
      {"TLSERVER_MINSUBSTEPS", 1010, GeData(Real(5e9)), nullptr, "does not take the number 5e+09", false},
      {"TLSERVER_VOXELSIZE", 1002, GeData(Vector(0.5, 0.5, 0.5)), nullptr, "does not take the vector [0.5, 0.5, 0.5]", false},
  };
  // The scene root's params as a scene file of the document writes them: as `Init` gave them, and
  // as the harmless scene stores them.
  Json fresh, stored;
  {
    tolum::PluginLoader plugins;
    std::string error;
    ASSERT_TRUE(plugins.LoadFolder(TOLUM_PLUGIN_DIR, error)) << error;
    for (auto [text, params] : {std::pair{std::string(R"({"objects": [{"id": "sim", "type": "Tolum Scene"}]})"), &fresh},
                                {SmallScene().dump(), &stored}}) {
      auto scene = hostscene::ParseScene(text, "written.json", &error);
      ASSERT_TRUE(scene) << error;
      *params = Json::parse(hostscene::WriteScene(scene->GetDocument()))["objects"][0]["params"];
    }
    for (const Hostile& h : hostile) {
      auto scene = hostscene::ParseScene(SmallScene().dump(), "harmless.json", &error);
      ASSERT_TRUE(scene) << error;
      scene->GetDocument()->GetFirstObject()->GetDataInstance()->SetData(h.id, h.value);
      ASSERT_TRUE(SaveDocument(scene->GetDocument(), Filename((dir / (std::string(h.param) + ".doc")).c_str()), 0,
                               FORMAT_SCENE));
    }
    plugins.EndActivity();
    plugins.Unload();
  }
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.param);
    const fs::path doc = dir / (std::string(h.param) + ".doc"), json = dir / (std::string(h.param) + ".json");
    const fs::path said = dir / (std::string(h.param) + ".txt");
    const Ended converted = RunBounded("'" + std::string(TOLUM_EXE) + "' convert '" + doc.string() + "' '" +
                                           json.string() + "' >'" + said.string() + "' 2>&1",
                                       std::chrono::seconds(120));
    std::string text = ReadFile(said);
    EXPECT_EQ(converted.code, 0) << text;
    EXPECT_EQ(Count(text, "\n"), 2u) << text;  // the line, then "wrote"
    EXPECT_EQ(Count(text, "object \"sim\": parameter "), 1u) << text;
    EXPECT_EQ(Count(text, std::string(h.says) + "; the value is left out"), 1u) << text;
    const Json written = Json::parse(ReadFile(json));
    // The parameter as `Init` left it, the rest as stored.
    Json expected = stored;
    expected[h.param] = fresh[h.param];
    EXPECT_EQ(written["objects"][0]["params"], expected);
    EXPECT_EQ(written["objects"][0]["children"].size(), 1u);
    const Ended ran = RunBounded("HOST_CPU_COUNT=2 '" + std::string(TOLUM_EXE) + "' run '" + json.string() +
                                     "' --frames 0..1 --out '" + (dir / ("out_" + std::string(h.param))).string() +
                                     "' >'" + said.string() + "' 2>&1",
                                 std::chrono::seconds(120));
    text = ReadFile(said);
    EXPECT_EQ(ran.code, 0) << text;
    EXPECT_NE(text.find("; 0 warnings"), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// A sphere's volume in a root of 1 unit a cell side: the voxeliser turns its triangles into grid
// coordinates on the domain's placement.
Json VolumeScene() {
  return Json::parse(R"({
    "document": { "fps": 30, "minFrame": 0, "maxFrame": 1 },
    "objects": [ { "id": "sim", "type": "Tolum Scene", "name": "Sim",
                   "params": { "TLSERVER_DOMAIN": 1, "TLSERVER_SCALE": 1, "TLSERVER_VOXELSIZE": 0.5,
                               "TLSERVER_TIMESTEPMODE": "Fixed Substeps", "TLSERVER_SUBSTEPS": 1 },
                   "children": [
                     { "id": "mesh", "type": "Mesh", "name": "Ball Mesh", "params": { "TLMESH_OBJECT": { "link": "ball" } } },
                     { "id": "volume", "type": "Volume", "name": "Ball Volume",
                       "params": { "TLVOLUMEOBJ_SOURCE": { "link": "mesh" } } } ] },
                 { "id": "ball", "type": "Sphere", "name": "Ball", "params": { "PRIM_SPHERE_RAD": 1, "PRIM_SPHERE_SUB": 6 } } ] })");
}

// Each row's parameter has no described maximum; its value leaves a domain cell, a container or a
// cell size that no grid holds as a finite number. The frame it reaches fails with one line naming
// the object and the parameter, and the run ends with exit 1, with no sanitizer report.
TEST(HostileValues, AValueTooLargeForAnyGridFailsTheFrameWithOneLine) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "HostileValuesTooLarge";
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr double kHuge = 1.7e308;
  auto root = [](Json scene, const Json& params) {
    for (const auto& [key, value] : params.items()) scene["objects"][0]["params"][key] = value;
    return scene;
  };
  auto child = [](Json scene, Json object) {
    scene["objects"][0]["children"].push_back(std::move(object));
    return scene;
  };
  auto container = [&](const char* type, const char* name, const Json& params) {
    return child(root(VolumeScene(), {{"TLSERVER_DOMAIN", 0.5}}),
                 {{"id", "fluid"}, {"type", type}, {"name", name}, {"params", params}});
  };
  Json key = VolumeScene(), set = VolumeScene();
  key["animation"] = {{"sim", {{"TLSERVER_DOMAIN", Json::array({Json::array({0, kHuge}), Json::array({1, 1})})}}}};
  set["actions"] = Json::array({{{"frame", 0}, {"object", "sim"}, {"set", {{"TLSERVER_DOMAIN", kHuge}}}}});
  const std::string domain = "Sim: parameter \"Domain Size\" (1000): 1.7e+308 makes the domain's cells too large";
  struct Row {
    const char* name;
    Json scene;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"domain as a param", root(VolumeScene(), {{"TLSERVER_DOMAIN", kHuge}}), domain},
      {"domain as a key", key, domain},
      {"domain by a set action", set, domain},
      {"scale", root(VolumeScene(), {{"TLSERVER_SCALE", 1e-300}}),
       "Sim: parameter \"Scale\" (1001): 1e-300 makes the domain's cells too large"},
      {"voxel size", root(VolumeScene(), {{"TLSERVER_VOXELSIZE", kHuge}}),
       "Sim: parameter \"Voxel Size\" (1002): 1.7e+308 makes the domain's cells too large"},
      {"gas container size", container("Gaseous Dynamics", "Gas", {{"TLFLUID_SIZE", {kHuge, 4, 4}}}),
       "Gas: parameter \"Size\" (1010): 1.7e+308 makes the container too large"},
      {"liquid container size", container("Liquid Dynamics", "Liquid", {{"TLFLUID_SIZE", {kHuge, 4, 4}}}),
       "Liquid: parameter \"Size\" (1010): 1.7e+308 makes the container too large"},
      {"liquid container pivot",
       container("Liquid Dynamics", "Liquid", {{"TLFLUID_PIVOT_MODE", "Custom"}, {"TLFLUID_PIVOT", {kHuge, 0.5, 0.5}}}),
       "Liquid: parameter \"Pivot Position\" (1028): 1.7e+308 makes the container too large"},
      {"reconstructor divisor",
       child(child(VolumeScene(), {{"id", "water"}, {"type", "Particle Group"}, {"name", "Water"}}),
             {{"id", "surface"},
              {"type", "Surface Reconstructor"},
              {"name", "Water Surface"},
              {"params", {{"TLRECON_GROUP_LINK", {{"link", "water"}}}, {"TLRECON_DIVISOR", kHuge}}}}),
       "Water Surface: parameter \"Resolution Divisor\" (1017): 1.7e+308 makes the implicit grid too large"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const fs::path input = dir / ("row" + std::to_string(i) + ".json");
    const fs::path said = dir / ("row" + std::to_string(i) + ".txt");
    std::ofstream(input) << row.scene.dump();
    const Ended e = RunBounded("HOST_CPU_COUNT=2 '" + std::string(TOLUM_EXE) + "' run '" + input.string() +
                                   "' --frames 0..1 --out '" + (dir / ("out" + std::to_string(i))).string() + "' >'" +
                                   said.string() + "' 2>&1",
                               std::chrono::seconds(120));
    const std::string text = ReadFile(said);
    EXPECT_EQ(e.code, 1) << text;
    EXPECT_EQ(Count(text, row.line + "; not ready this frame"), 1u) << text;
    EXPECT_EQ(Count(text, "tolum: frame 0 (1 of 2): given up"), 1u) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
  }
}

}  // namespace
