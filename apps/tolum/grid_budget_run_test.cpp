// Grids sized from outside data through `tolum`, as a user runs it, each row a tiny scene file of its
// own: a played particle file whose one far particle would stretch the surface reconstructor's grid
// over the whole box, a sphere volume at a voxel size no machine holds, and --memory-limit below a
// normal grid or below several grids together. A grid stays within what it serves or the memory
// budget; one that cannot ends the run non-zero with one line naming the object, the grid it asked
// and the budget. Particles count against the same budget as the grids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "particleio/particleio.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

constexpr int kFrames = 2;

fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "GridBudgetRun" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

nlohmann::json Root(double voxel, nlohmann::json children) {
  return {{"document", {{"fps", 30}, {"minFrame", 0}, {"maxFrame", kFrames - 1}}},
          {"objects",
           nlohmann::json::array({{{"id", "sim"},
                                   {"type", "Tolum Scene"},
                                   {"name", "Sim"},
                                   {"params", {{"TLSERVER_DOMAIN", 100}, {"TLSERVER_SCALE", 1},
                                               {"TLSERVER_VOXELSIZE", voxel}}},
                                   {"children", std::move(children)}}})}};
}

// A sphere of `radius` and its volume; cells of `voxel`.
nlohmann::json SphereVolume(double voxel, double radius) {
  nlohmann::json scene =
      Root(voxel, nlohmann::json::array(
                      {{{"id", "mesh"}, {"type", "Mesh"}, {"name", "Ball Mesh"}, {"params", {{"TLMESH_OBJECT", {{"link", "ball"}}}}}},
                       {{"id", "volume"},
                        {"type", "Volume"},
                        {"name", "Ball Volume"},
                        {"params", {{"TLVOLUMEOBJ_SOURCE", {{"link", "mesh"}}}}}}}));
  scene["objects"].push_back({{"id", "ball"}, {"type", "Sphere"}, {"name", "Ball"}, {"params", {{"1110", radius}}}});
  return scene;
}

// Two volumes of one sphere, both named "Ball Volume": each grid alone fits where both do not.
nlohmann::json TwoSphereVolumes(double voxel, double radius) {
  nlohmann::json scene = SphereVolume(voxel, radius);
  nlohmann::json second = scene["objects"][0]["children"][1];
  second["id"] = "volume 2";
  scene["objects"][0]["children"].push_back(second);
  return scene;
}

// A list parameter of one entry: {"list": [[id, flags]]}.
nlohmann::json Entry(const char* id, int flags) {
  return {{"list", nlohmann::json::array({nlohmann::json::array({id, flags})})}};
}

// A liquid of 3.2 units a side whose group a particle cache plays from "far00000.bgeo" on, the
// group's surface reconstructor and its mesher.
nlohmann::json PlayedWater() {
  return Root(0.1, nlohmann::json::array(
                       {{{"id", "liquid"},
                         {"type", "Liquid Dynamics"},
                         {"name", "Liquid"},
                         {"params", {{"TLFLUID_SIZE", {320, 320, 320}}, {"TLLIQUID_GROUPS", Entry("water", 0)}}}},
                        {{"id", "water"}, {"type", "Particle Group"}, {"name", "Water"}},
                        {{"id", "cache"},
                         {"type", "POP::Cacher"},
                         {"name", "Played Water"},
                         {"params", {{"TLCACHEPARTICLE_MODE", 0}, {"TLCACHEPARTICLE_FORMAT", 2},
                                     {"TLCACHEPARTICLE_COMPRESSION", 0}, {"TLCACHEPARTICLE_NAME", "far"},
                                     {"TLCACHEPARTICLE_GROUPS", Entry("water", 2)}}}},
                        {{"id", "surface"},
                         {"type", "Surface Reconstructor"},
                         {"name", "Water Surface"},
                         {"params", {{"TLRECON_GROUP_LINK", {{"link", "water"}}}, {"TLRECON_TYPE", 2}}}},
                        {{"id", "mesher"},
                         {"type", "Implicit Mesher"},
                         {"name", "Water Mesh"},
                         {"params", {{"TLMESHER_SOURCE", {{"link", "surface"}}}}}}}));
}

// A block of 4 x 4 x 4 particles inside the liquid and one at `far` on every axis, in every frame.
void WriteFarParticles(const fs::path& out, float far) {
  particleio::ParticleSet set;
  const particleio::Attribute position = set.addAttribute("position", particleio::AttributeType::Vector);
  set.addAttribute("velocity", particleio::AttributeType::Vector);
  const particleio::Attribute id = set.addAttribute("id", particleio::AttributeType::Int);
  const int first = set.addParticles(65);
  for (int i = 0; i < 64; ++i) {
    float* p = set.floats(position, first + i);
    p[0] = 1.5f + 0.05f * float(i % 4);
    p[1] = 0.5f + 0.05f * float(i / 4 % 4);
    p[2] = 1.5f + 0.05f * float(i / 16);
    *set.ints(id, first + i) = i;
  }
  float* p = set.floats(position, first + 64);
  p[0] = p[1] = p[2] = far;
  *set.ints(id, first + 64) = 64;
  for (int f = 0; f < kFrames; ++f) {
    const fs::path file = tolum_process::CacheFrame(out, "far", f, "bgeo");
    ASSERT_TRUE(particleio::write(file.string(), set, false)) << file;
  }
}

struct Outcome {
  int code = -1;
  std::string stdoutText, stderrText;
  fs::path out;
};

Outcome RunTolum(const fs::path& dir, const nlohmann::json& scene, const std::string& options = {}) {
  Outcome o;
  o.out = dir / "out";
  const fs::path file = dir / "scene.json";
  std::ofstream(file) << scene.dump(1);
  const std::string cmd = "HOST_CPU_COUNT=2 '" + std::string(TOLUM_EXE) + "' run '" + file.string() + "' --out '" +
                          o.out.string() + "' --grid-stats " + options + " >'" + (dir / "stdout.txt").string() +
                          "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.stdoutText = ReadFile(dir / "stdout.txt");
  o.stderrText = ReadFile(dir / "stderr.txt");
  return o;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(GridBudgetRun, BadInputsStayBoundedOrEndTheRunWithOneClearLine) {
  struct Row {
    const char* name;
    nlohmann::json scene;
    float far;  // > 0: the played particle file with one particle that far out
    std::string options;
    bool fails;
    const char* line;  // said once per frame run (the run stops after the first that fails)
  };
  const Row rows[] = {
      // Within 64 MB: a grid over the far particle's box would be refused.
      {"a played file with one particle 1e9 out", PlayedWater(), 1e9f, "--memory-limit 64M --geometry", false,
       "Water Surface: 1 particle lies outside \"Liquid\" and is left out of the implicit grid"},
      {"voxel 0.001 on a sphere", SphereVolume(0.001, 1000.0), 0.0f, "", true,
       "Ball Volume: the distance grid of 20007 x 20007 x 20007 cells (58.3 TB) is over the memory budget of "},
      {"a normal volume over a 64 KB limit", SphereVolume(0.1, 100.0), 0.0f, "--memory-limit 64K", true,
       "Ball Volume: the distance grid of 27 x 27 x 27 cells (153.8 KB) is over the memory budget of 64.0 KB; not "
       "ready this frame"},
      {"the same volume within 1 MB", SphereVolume(0.1, 100.0), 0.0f, "--memory-limit 1M", false, nullptr},
      // The limit holds the run's grids together, not each alone.
      {"two such volumes, each within 256 KB, together over it", TwoSphereVolumes(0.1, 100.0), 0.0f,
       "--memory-limit 256K", true,
       // The first grid the budget refuses beside the others ends the frame, whichever of the volumes'
       // grids that is; what the run holds then is left out of the comparison.
       " does not fit in the memory budget of 256.0 KB beside the "},
      {"the two within 1 MB", TwoSphereVolumes(0.1, 100.0), 0.0f, "--memory-limit 1M", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = Scratch(row.name);
    if (row.far > 0.0f) {
      fs::create_directories(dir / "out");
      WriteFarParticles(dir / "out", row.far);
    }
    const Outcome o = RunTolum(dir, row.scene, row.options);
    const std::string all = o.stdoutText + o.stderrText;
    ASSERT_EQ(o.code == 0, !row.fails) << "exit " << o.code << "\n" << all;
    EXPECT_EQ(all.find("runtime error"), std::string::npos) << all;  // no sanitizer report
    EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
    if (row.line) {
      EXPECT_EQ(Occurrences(o.stdoutText, row.line), row.fails ? 1 : kFrames) << o.stdoutText;
    } else {
      EXPECT_EQ(all.find("memory budget"), std::string::npos) << all;
    }
    if (row.fails) {
      // The run stops at the frame that failed, gives it up and does not say the line again.
      EXPECT_EQ(Occurrences(o.stdoutText + o.stderrText, row.line), 1) << o.stdoutText << o.stderrText;
      EXPECT_EQ(Occurrences(o.stdoutText, "tolum: frame 0 (1 of 2): given up"), 1) << o.stdoutText;
      EXPECT_EQ(o.stdoutText.find("tolum: frame 1"), std::string::npos) << o.stdoutText;
    }
  }
  // The played water's mesh wraps the block (host units 150 to 165 a side) and nothing of the far box.
  const std::string mesh =
      ReadFile(fs::path(TOLUM_SCRATCH) / "GridBudgetRun" / rows[0].name / "out" / "geometry" / "Water_Mesh_0001.obj");
  ASSERT_NE(mesh.find("\nf "), std::string::npos) << mesh.substr(0, 400);
  std::istringstream lines(mesh);
  int vertices = 0;
  for (std::string l; std::getline(lines, l);) {
    double x, y, z;
    if (std::sscanf(l.c_str(), "v %lf %lf %lf", &x, &y, &z) != 3) continue;
    ++vertices;
    for (double c : {x, z}) ASSERT_TRUE(c > 100.0 && c < 215.0) << l;
    ASSERT_TRUE(y > 0.0 && y < 115.0) << l;
  }
  EXPECT_GE(vertices, 3);
}

}  // namespace

namespace {

TEST(GridBudgetRun, AMemoryLimitThatIsNoSizeIsRefused) {
  const fs::path dir = Scratch("limits");
  for (const char* limit : {"0", "-4G", "4X", "G", "9999999999T", "1.5G"}) {
    SCOPED_TRACE(limit);
    const Outcome o = RunTolum(dir, SphereVolume(0.1, 100.0), std::string("--memory-limit '") + limit + "'");
    EXPECT_EQ(o.code, 2) << o.stdoutText << o.stderrText;
    EXPECT_NE(o.stderrText.find(std::string("--memory-limit takes a size such as 4G, 512M or 65536, not \"") + limit +
                                "\""),
              std::string::npos)
        << o.stderrText;
  }
}

}  // namespace

namespace {

constexpr int kPlumeFrames = 2;
constexpr const char* kPlumeLimit = "1M";  // its grids fit, its 840 tracers (0.5 MB) beside them do not
constexpr const char* kPlumeLimitText = "1.0 MB";
constexpr int kPlumeFailingFrame = 0;

// The tracer plume of the examples, its particles growing frame by frame, under a limit its grids
// fit in: the particles meet the run's one budget and the run ends with one line naming it instead
// of growing past it. Without the limit the same frames run.
TEST(GridBudgetRun, ParticlesCountAgainstTheSameBudget) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/particles_in_plume.json"));
  scene["document"]["maxFrame"] = kPlumeFrames - 1;
  const std::string line = "Particles In Plume: the run's grids and particles reached the memory budget of " +
                           std::string(kPlumeLimitText) + "; particles beyond it were not made this frame";
  {
    const Outcome o = RunTolum(Scratch("plume within the limit"), scene);
    EXPECT_EQ(o.code, 0) << o.stdoutText << o.stderrText;
    EXPECT_EQ(o.stdoutText.find("memory budget"), std::string::npos) << o.stdoutText;
  }
  const Outcome o = RunTolum(Scratch("plume over the limit"), scene, std::string("--memory-limit ") + kPlumeLimit);
  const std::string all = o.stdoutText + o.stderrText;
  EXPECT_EQ(o.code, 1) << all;
  EXPECT_EQ(all.find("runtime error"), std::string::npos) << all;
  EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
  EXPECT_EQ(Occurrences(o.stdoutText, line), 1) << o.stdoutText;
  EXPECT_EQ(Occurrences(all, line), 1) << all;
  EXPECT_EQ(Occurrences(o.stdoutText, "tolum: frame " + std::to_string(kPlumeFailingFrame) + " (1 of " +
                                          std::to_string(kPlumeFrames) + "): given up"),
            1)
      << o.stdoutText;
}

}  // namespace
