// The material preview scene as the build ships it in the plug-in folder: a document of our
// format holding the objects the preview links to, and cached frames its cache nodes play back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;
using Json = nlohmann::json;

// tolum with `args`; its exit code, standard error kept in `dir`.
int Tolum(const std::string& args, const fs::path& dir) {
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' " + args + " >'" + (dir / "stdout.txt").string() + "' 2>'" +
                          (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every object of the scene file by name, children included.
void CollectByName(const Json& objects, std::map<std::string, Json>& out) {
  for (const Json& o : objects) {
    out[o.value("name", "")] = o;
    if (o.contains("children")) CollectByName(o["children"], out);
  }
}

// The ids a list parameter of `object` names.
std::vector<std::string> Listed(const Json& object, const char* param) {
  std::vector<std::string> ids;
  for (const Json& entry : object["params"][param]["list"]) ids.push_back(entry[0].get<std::string>());
  return ids;
}

// The number after `key` on the line of `grid` in a grid statistics file, or NaN.
double GridNumber(const std::string& stats, const std::string& grid, const std::string& key) {
  for (const std::string& l : Lines(stats))
    if (l.rfind(grid + ":", 0) == 0) {
      const size_t at = l.find(key);
      if (at != std::string::npos) return std::strtod(l.c_str() + at + key.size(), nullptr);
    }
  return std::nan("");
}

TEST(SmokeCache, TheShippedSceneHoldsThePreviewObjectsAndPlaysItsFramesBack) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SmokeCache";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "scene";
  fs::copy(TOLUM_SHIPPED_SCENES, scene, fs::copy_options::recursive);
  const fs::path doc = scene / "smokecache.c4d";
  ASSERT_TRUE(fs::exists(doc));
  for (const char* name : {"smoke00000.cache", "fire00000.cache"}) EXPECT_TRUE(fs::exists(scene / name)) << name;

  // The document, read back as a scene file.
  ASSERT_EQ(Tolum("convert '" + doc.string() + "' '" + (dir / "smokecache.json").string() + "'", dir), 0)
      << ReadFile(dir / "stderr.txt");
  const Json file = Json::parse(ReadFile(dir / "smokecache.json"));
  std::map<std::string, Json> objects;
  CollectByName(file["objects"], objects);
  const struct {
    const char* name;
    const char* type;
  } expected[] = {{"Load Cache", "Tolum Scene"},    {"Dynamics", "Gaseous Dynamics"},
                  {"Channel::Smoke", "Scalar"},     {"Channel::Temperature", "Temperature"},
                  {"Channel::Fire", "Fire"},        {"Load Smoke", "GOP::Cacher"},
                  {"Load Fire", "GOP::Cacher"},     {"TolumKamera", "Camera"},
                  {"Gas Renderer", "Cube"}};
  for (const auto& e : expected) {
    ASSERT_TRUE(objects.count(e.name)) << e.name;
    EXPECT_EQ(objects[e.name]["type"], e.type) << e.name;
  }
  ASSERT_TRUE(objects["Gas Renderer"].contains("tags"));
  EXPECT_EQ(objects["Gas Renderer"]["tags"][0]["type"], "Texture");
  EXPECT_EQ(Listed(objects["Load Smoke"], "TLCACHE_OBJECTS"), (std::vector<std::string>{"Channel::Smoke"}));
  EXPECT_EQ(Listed(objects["Load Fire"], "TLCACHE_OBJECTS"),
            (std::vector<std::string>{"Channel::Temperature", "Channel::Fire"}));

  // Run beside its frames, the caches fill the channels: smoke, heat above the fire threshold,
  // and fire.
  ASSERT_EQ(Tolum("run '" + doc.string() + "' --frames 0..1 --grid-stats --out '" + scene.string() + "'", dir), 0)
      << ReadFile(dir / "stderr.txt");
  for (const char* frame : {"0000.txt", "0001.txt"}) {
    const std::string stats = ReadFile(scene / "grids" / frame);
    EXPECT_GT(GridNumber(stats, "Load Cache/Channel::Smoke", "max "), 0.5) << stats;
    EXPECT_GT(GridNumber(stats, "Load Cache/Channel::Temperature", "max "), 800.0) << stats;
    EXPECT_GT(GridNumber(stats, "Load Cache/Channel::Fire", "max "), 0.5) << stats;
    EXPECT_EQ(GridNumber(stats, "Load Cache/Channel::Smoke", "non-finite "), 0.0) << stats;
  }
  // The frames differ: the smoke rises.
  EXPECT_NE(ReadFile(scene / "grids" / "0000.txt"), ReadFile(scene / "grids" / "0001.txt"));
}

// A Play Back cache clamps a channel to its range as the end of every substep does: the smoke's
// maximum set to 0.5 plays the cached smoke, which reaches above it, up to 0.5.
TEST(SmokeCache, APlayBackCacheClampsAChannelToItsRange) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SmokeCacheClamp";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "scene";
  fs::copy(TOLUM_SHIPPED_SCENES, scene, fs::copy_options::recursive);
  const fs::path converted = scene / "smokecache.json";
  ASSERT_EQ(Tolum("convert '" + (scene / "smokecache.c4d").string() + "' '" + converted.string() + "'", dir), 0)
      << ReadFile(dir / "stderr.txt");
  Json file = Json::parse(ReadFile(converted));
  std::function<bool(Json&)> lower = [&](Json& objects) {
    for (Json& o : objects) {
      if (o.value("name", "") == "Channel::Smoke") {
        o["params"]["TLCHANNELSCALAR_MAXIMUM"] = 0.5;
        return true;
      }
      if (o.contains("children") && lower(o["children"])) return true;
    }
    return false;
  };
  ASSERT_TRUE(lower(file["objects"]));
  std::ofstream(converted) << file.dump(1);
  ASSERT_EQ(Tolum("run '" + converted.string() + "' --frames 0..0 --grid-stats --out '" + scene.string() + "'", dir), 0)
      << ReadFile(dir / "stderr.txt");
  const std::string stats = ReadFile(scene / "grids" / "0000.txt");
  EXPECT_EQ(GridNumber(stats, "Load Cache/Channel::Smoke", "max "), 0.5) << stats;
}

}  // namespace
