// What a scene's actions, keys and switches leave in the document is part of every frame: a run
// that jumps over frames leaves the document as the unbroken run did, a played frame's document and
// the geometry its generators draw are proved against the recorded ones, and a simulation switched
// off still answers for what it keeps.
// Each case runs the unbroken run U (frames 0..7), then R (frames 0..3 recorded, then --resume
// 6..7) and R3 (frames 0..5 recorded, then --resume 2..7): every file R and R3 leave (statistics,
// geometry, cache files) is U's byte for byte, and the frames they play are those named.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::Has;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::WriteText;

constexpr int kWorkers = 2;
constexpr int kFrames = 8;
const std::string kOptions = "--grid-stats --particle-stats --geometry";

std::string Example(const char* name) { return std::string(TOLUM_EXAMPLES) + "/" + name + ".json"; }

// The plume at the CI size, its gas, smoke and temperature in one grid cache; `edit` then changes
// the whole scene.
std::string CachedPlume(const std::function<void(Json& scene)>& edit) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), kFrames));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") object["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}));
  edit(scene);
  return scene.dump(1);
}

// An action at `frame` that sets `set` on `object`.
Json Set(int frame, const char* object, Json set) {
  return {{"frame", frame}, {"object", object}, {"set", std::move(set)}};
}

std::string Acting(Json actions) {
  return CachedPlume([&](Json& scene) { scene["actions"] = std::move(actions); });
}

std::string Keyed(Json animation) {
  return CachedPlume([&](Json& scene) { scene["animation"] = std::move(animation); });
}


// Frames a run's lines say it played, in order.
std::set<int> Played(const std::string& said) {
  std::set<int> frames;
  for (const std::string& line : tolum_process::Lines(said))
    if (line.rfind("tolum: frame ", 0) == 0 && Has(line, "): played from")) frames.insert(std::stoi(line.substr(13)));
  return frames;
}

// Every file `out` holds but its record and log equals U's file of that path; the frames asked
// wrote their statistics.
void ExpectFilesOfU(const fs::path& out, const fs::path& u, int first, const std::string& said) {
  for (const auto& [rel, bytes] : tolum_process::FolderFiles(out, {"run.txt", "log.txt"}))
    EXPECT_TRUE(bytes == ReadFile(u / rel)) << rel << " differs from the unbroken run's\n" << said;
  for (int f = first; f < kFrames; ++f)
    EXPECT_TRUE(fs::exists(tolum_process::StatsFile(out / "grids", f))) << f << "\n" << said;
}

struct Case {
  const char* name;
  std::function<std::string()> scene;
  std::set<int> playedR, playedR3;
  const char* said = "";  // a line R says
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::set<int> kRPlays3 = {0, 3}, kR3PlaysAll = {0, 1, 2, 3, 4, 5};
Json OffAtFrame5Alone() {
  return {{"ID_BASEOBJECT_GENERATOR_FLAG", Json::array({Json::array({4, true}), Json::array({5, false}), Json::array({6, true})})}};
}
std::string SmokeAtAFifthFromFrame2() { return Acting(Json::array({Set(2, "smoke emission", {{"TLEMISSION_VALUE", 0.2}})})); }

const Case kCases[] = {
    // R jumps over frame 2: its edit happens all the same.
    {"AnActionSetsAValueAtFrame2", SmokeAtAFifthFromFrame2, kRPlays3, kR3PlaysAll},
    {"AnActionSwitchesAnObjectOffAtFrame2",
     [] { return Acting(Json::array({Set(2, "temperature emission", {{"ID_BASEOBJECT_GENERATOR_FLAG", false}})})); },
     kRPlays3, kR3PlaysAll},
    // Frame 3, the simulation off, holds what it keeps in no file: R goes back to frame 2, R3 plays
    // around it.
    {"TheSimulationSwitchedOffAtFrame3",
     [] { return Keyed({{"sim", {{"ID_BASEOBJECT_GENERATOR_FLAG", Json::array({Json::array({2, true}), Json::array({3, false}), Json::array({4, true})})}}}}); },
     {0, 2}, {0, 1, 2, 4, 5}, "are not cached: went back to frame 2,"},
    // R jumps over frame 1 and simulates frame 4; R3 plays both.
    {"ActionsAtFrames1And4",
     [] {
       return Acting(Json::array({Set(1, "temperature emission", {{"TLEMISSION_VALUE", 2000}}),
                                  Set(4, "advect temperature", {{"ID_BASEOBJECT_GENERATOR_FLAG", false}})}));
     },
     kRPlays3, kR3PlaysAll},
    // A key R3 plays, and a switch both simulate.
    {"KeysAtFrames5And6",
     [] {
       return Keyed({{"smoke emission", {{"TLEMISSION_VALUE", Json::array({Json::array({4, 1}), Json::array({5, 0.5})})}}},
                     {"emitter", {{"ID_BASEOBJECT_GENERATOR_FLAG", Json::array({Json::array({5, true}), Json::array({6, false})})}}}});
     },
     kRPlays3, kR3PlaysAll},
    // R3's last played frame has a channel switched off in it alone, neither clamped nor fitted: it
    // plays with the box the simulated frame left.
    {"TheTemperatureSwitchedOffAtFrame5Alone", [] { return Keyed({{"temperature", OffAtFrame5Alone()}}); }, kRPlays3,
     kR3PlaysAll},
    // A turning camera, and a drawn box turned between frames 1 and 2: each frame's matrix comes
    // from the keys alone, whichever frames were set before it.
    {"RotationKeys",
     [] {
       return Keyed({{"camera", {{"rot", Json::array({Json::array({0, {0, 0, 0}}), Json::array({7, {20, -10, 5}})})}}},
                     {"render box", {{"rot", Json::array({Json::array({1, {0, 0, 0}}), Json::array({2, {30, 45, 0}})})}}}});
     },
     kRPlays3, kR3PlaysAll},
    // The emitting sphere moved and turned between frames 1 and 2, still after them: a frame played
    // after a jump measures the mesh's motion from where the frame before left it, not from the last
    // frame run. Frame 2's motion is in no file: R3 simulates it.
    {"MeshKeysAtFrames1And2",
     [] {
       return Keyed({{"ball", {{"pos", Json::array({Json::array({1, {0, 100, 0}}), Json::array({2, {40, 130, -20}})})},
                               {"rot", Json::array({Json::array({1, {0, 0, 0}}), Json::array({2, {30, 45, 10}})})}}}});
     },
     kRPlays3, {0, 1, 3, 4, 5}},
    // The cache's statistics of its folder, which an edit of it or of the simulation's cells brings
    // up to date, count more frames on a resume than they did when the frame was recorded.
    {"AnActionSetsTheCachesModeAtFrame3",
     [] { return Acting(Json::array({Set(3, "grid cache of the run", {{"TLCACHE_MODE", "Both"}})})); }, kRPlays3,
     kR3PlaysAll},
    {"AnActionSetsTheVoxelSizeAtFrame2", [] { return Acting(Json::array({Set(2, "sim", {{"TLSERVER_VOXELSIZE", 0.5}})})); },
     kRPlays3, kR3PlaysAll},
    // The tracers in the cache the example keeps them in and, after it, in an interchange file of
    // floats: the exact play stands, and the file stays as recorded.
    {"TwoParticleCachesOfOneGroup",
     [] {
       return tolum_process::SmallExampleScene(
           Example("particles_in_plume"), kFrames, 0.4,
           [](Json& sim, Json&) {
             Json interchange = tolum_process::ParticleCache(Json::array({Json::array({"tracers", 2})}), "tracers");
             interchange["params"]["TLCACHEPARTICLE_FORMAT"] = 1;
             sim["children"].push_back(interchange);
           },
           true);
     },
     kRPlays3, kR3PlaysAll},
    // R3 plays frame 5 with the temperature off and simulates frame 6 with the emitter off as well:
    // the velocity's advection then leaves cells inside the ball as the step found them.
    {"TheTemperatureOffAtFrame5AndTheEmitterAtFrame6",
     [] {
       return Keyed({{"temperature", {{"ID_BASEOBJECT_GENERATOR_FLAG", Json::array({Json::array({4, true}), Json::array({5, false})})}}},
                     {"emitter", {{"ID_BASEOBJECT_GENERATOR_FLAG", Json::array({Json::array({5, true}), Json::array({6, false})})}}}});
     },
     kRPlays3, kR3PlaysAll},
};

class DocumentRun : public testing::TestWithParam<Case> {};

TEST_P(DocumentRun, ResumedRunsEqualTheUnbrokenRun) {
  const Case& c = GetParam();
  const std::string text = c.scene();
  const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
      TOLUM_EXE, std::string("document_") + c.name, text, TOLUM_SCRATCH, kWorkers, kFrames, "--geometry");
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "DocumentRun", c.name);
  const fs::path scene = WriteText(text, dir / "scene.json");
  struct Resume {
    const char* name;
    int recorded, first;
    const std::set<int>& played;
  };
  for (const Resume& r : {Resume{"R", 3, 6, c.playedR}, Resume{"R3", 5, 2, c.playedR3}}) {
    SCOPED_TRACE(r.name);
    const fs::path out = dir / r.name;
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, r.recorded, out, kWorkers), 0) << Said(out);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, r.first, kFrames - 1, out, kWorkers, "--resume " + kOptions), 0) << Said(out);
    const std::string said = Said(out);
    EXPECT_EQ(Played(said), r.played) << said;
    EXPECT_FALSE(Has(said, "tolum: warning")) << said;
    if (*c.said && r.first == 6) {
      EXPECT_TRUE(Has(tolum_process::LineStartingWith(said, "tolum: frame 6 starts"), c.said)) << said;
    }
    ExpectFilesOfU(out, unbroken.out, r.first, said);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The unbroken run of the scene whose action sets a value at frame 2, and a recording of its frames
// 0..3 in a fresh folder `name`, for a test to change before it goes on.
struct Recorded {
  tolum_process::ExampleRun unbroken;
  fs::path scene, out;
};
void RecordFrames0To3(const char* name, Recorded& r) {
  const std::string text = SmokeAtAFifthFromFrame2();
  r.unbroken = tolum_process::SharedExampleRun(TOLUM_EXE, "document_AnActionSetsAValueAtFrame2", text, TOLUM_SCRATCH,
                                               kWorkers, kFrames, "--geometry");
  ASSERT_EQ(r.unbroken.code, 0) << r.unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "DocumentRun", name);
  r.scene = WriteText(text, dir / "scene.json");
  r.out = dir / "out";
  ASSERT_EQ(RunFrames(TOLUM_EXE, r.scene, 0, 3, r.out, kWorkers), 0) << Said(r.out);
}

// The digests a frame is proved by beside what each object keeps, and the line a run says of each.
struct Proof {
  const char* name;  // the digest's name in the record
  const char* test;
  // A resume from `first` to which frame 3 is proved by it, and the frames played around its failed
  // play: the frame the way back jumps to is not proved by its drawing, so the geometry is asked.
  int first;
  std::set<int> played;
};
void PrintTo(const Proof& p, std::ostream* os) { *os << p.test; }
const Proof kProofs[] = {{"the document", "Document", 6, {0, 2}}, {"the drawn geometry", "DrawnGeometry", 2, {0, 1, 2}}};

class ProvedRun : public testing::TestWithParam<Proof> {};

// A played frame whose document or drawn geometry is not the recorded one is named and never
// stands: the run starts over from the scene, that frame simulated, and ends as the unbroken run.
TEST_P(ProvedRun, APlayedFrameThatDiffersStartsOver) {
  const Proof& proof = GetParam();
  Recorded r;
  ASSERT_NO_FATAL_FAILURE(RecordFrames0To3((std::string("Differs") + proof.test).c_str(), r));
  const tolum_process::ExampleRun& unbroken = r.unbroken;
  const fs::path &scene = r.scene, &out = r.out;
  // Frame 3 recorded with another digest.
  std::string record = ReadFile(out / "run.txt");
  const std::string line = "kept 3 ", tail = std::string(" ") + proof.name + "\n";
  std::size_t at = std::string::npos;
  for (std::size_t p = record.find(line); p != std::string::npos; p = record.find(line, p + 1))
    if (record.compare(p + line.size() + 16, tail.size(), tail) == 0) at = p;
  ASSERT_NE(at, std::string::npos) << record;
  record.replace(at + line.size(), 16, "0123456789abcdef");
  WriteText(record, out / "run.txt");

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, proof.first, kFrames - 1, out, kWorkers, "--resume " + kOptions), 0)
      << Said(out);
  const std::string said = Said(out);
  EXPECT_EQ(tolum_process::Occurrences(said, std::string("frame 3: playing it left ") + proof.name +
                                                 " other than the run that recorded it"),
            1)
      << said;
  EXPECT_EQ(Played(said), proof.played) << said;  // frame 3 simulated after its play failed
  ExpectFilesOfU(out, unbroken.out, proof.first, said);
}

// A record of an earlier tolum, which kept no digest of the document or of the drawn geometry,
// plays none of its frames: said once, and the run simulates from the scene's start without a play
// that fails.
TEST_P(ProvedRun, ARecordWithoutTheDigestPlaysNoFrame) {
  const Proof& proof = GetParam();
  Recorded r;
  ASSERT_NO_FATAL_FAILURE(RecordFrames0To3((std::string("Earlier") + proof.test).c_str(), r));
  const tolum_process::ExampleRun& unbroken = r.unbroken;
  const fs::path &scene = r.scene, &out = r.out;
  std::string earlier;
  for (const std::string& line : tolum_process::Lines(ReadFile(out / "run.txt")))
    if (!(line.rfind("kept ", 0) == 0 && line.ends_with(std::string(" ") + proof.name))) earlier += line + "\n";
  WriteText(earlier, out / "run.txt");

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 6, kFrames - 1, out, kWorkers, "--resume " + kOptions), 0) << Said(out);
  const std::string said = Said(out);
  EXPECT_EQ(tolum_process::Occurrences(said, std::string("comes from an earlier tolum that keeps no digest of ") +
                                                 proof.name + ": none of its frames plays"),
            1)
      << said;
  EXPECT_TRUE(Played(said).empty()) << said;
  EXPECT_FALSE(Has(said, "tolum: warning")) << said;
  ExpectFilesOfU(out, unbroken.out, 6, said);
}

INSTANTIATE_TEST_SUITE_P(Proofs, ProvedRun, testing::ValuesIn(kProofs),
                         [](const testing::TestParamInfo<Proof>& info) { return std::string(info.param.test); });

// The "kept F HASH the drawn geometry" lines of a record.
std::vector<std::string> DrawnGeometryLines(const fs::path& out) {
  std::vector<std::string> lines;
  for (const std::string& line : tolum_process::Lines(ReadFile(out / "run.txt")))
    if (line.rfind("kept ", 0) == 0 && line.ends_with(" the drawn geometry")) lines.push_back(line);
  return lines;
}

// The foam dam break with its own caches, which hold all it keeps, foam made from the first frames
// on: its mesher and "Particle Geometry" draw each frame R3 plays, recorded without --geometry, as
// the unbroken run drew it, and the record's digests of what they drew are the unbroken run's.
TEST(DocumentRun, AResumeDrawsFoamShapesAndTheMeshAsTheUnbrokenRun) {
  const std::string text = tolum_process::SmallExampleScene(
      Example("foam_dam_break"), kFrames, 0.4,
      [](Json& sim, Json&) {
        for (auto& c : sim["children"]) tolum_process::LowFoamThresholds(c);
      },
      true);
  const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
      TOLUM_EXE, "document_FoamDrawn", text, TOLUM_SCRATCH, kWorkers, kFrames, "--geometry");
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "DocumentRun", "FoamDrawn");
  const fs::path scene = WriteText(text, dir / "scene.json"), out = dir / "R3";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 5, out, kWorkers), 0) << Said(out);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 2, kFrames - 1, out, kWorkers, "--resume " + kOptions), 0) << Said(out);
  const std::string said = Said(out);
  EXPECT_EQ(Played(said), kR3PlaysAll) << said;
  EXPECT_FALSE(Has(said, "tolum: warning")) << said;
  for (const char* drawn : {"Water_Mesh_0005.obj", "Surface_Foam_Shapes_0005.obj"})
    EXPECT_TRUE(fs::exists(out / "geometry" / drawn)) << drawn << "\n" << said;
  ExpectFilesOfU(out, unbroken.out, 2, said);
  const std::vector<std::string> lines = DrawnGeometryLines(out);
  EXPECT_EQ(lines.size(), std::size_t(kFrames));
  EXPECT_EQ(lines, DrawnGeometryLines(unbroken.out));
}

}  // namespace
