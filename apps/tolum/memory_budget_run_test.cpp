// Runs of tolum whose memory budget cannot hold their work, as a user meets them: a budget too small
// for any example, compressed particle files that expand far past the budget, and work whose size
// comes from outside (a Voxel Iterator's block, a particle far out). Each ends with a line naming
// what was refused and a non-zero exit, never a signal, and stays near its budget.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <vector>

#include "host/document_io.h"
#include "hostscene/scene_loader.h"
#include "particleio/particleio.h"
#include "particleio/particleio_fixtures.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own memory dwarfs the run's: peaks are measured only without them.
constexpr bool kMeasuresPeaks = false;
#else
constexpr bool kMeasuresPeaks = true;
#endif

fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "MemoryBudgetRun" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Outcome {
  int code = -1;     // -1: ended by a signal
  int signal = 0;
  long peakKb = 0;   // the run's largest resident size
  std::string out, err;
};

// One run of tolum with `args`. With `peak`, in a child of its own, so that the peak measured is the
// run's alone (runs side by side use the plain way: a fork beside other threads may hang); there
// the run's address space may be capped at `addressLimit` bytes and its stacks at `stackLimit`, by
// the shell that starts it (this process, grown by earlier tests, could not start a shell under a
// small cap). `env` goes before the command.
Outcome RunTolum(const fs::path& dir, const std::string& args, bool peak = false, const std::string& env = "",
                 rlim_t addressLimit = 0, rlim_t stackLimit = 0) {
  std::string limits;
  if (peak && addressLimit > 0) limits += "ulimit -v " + std::to_string(addressLimit >> 10) + " && ";
  // A thread's stack is the stack limit's size: a large one has the system refuse threads under an
  // address-space cap that the rest of the run fits in.
  if (peak && stackLimit > 0) limits += "ulimit -s " + std::to_string(stackLimit >> 10) + " && ";
  const std::string cmd = limits + "HOST_CPU_COUNT=2 " + env + " exec '" + std::string(TOLUM_EXE) + "' run " + args +
                          " >'" + (dir / "stdout.txt").string() + "' 2>'" + (dir / "stderr.txt").string() + "'";
  Outcome o;
  int status = -1;
  if (!peak) {
    status = std::system(cmd.c_str());
  } else {
    int pipe[2];
    if (::pipe(pipe) != 0) return o;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      const long report[2] = {long(std::system(cmd.c_str())), 0};
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      const long sent[2] = {report[0], long(usage.ru_maxrss)};
      [[maybe_unused]] const ssize_t n = ::write(pipe[1], sent, sizeof sent);
      ::_exit(0);
    }
    ::close(pipe[1]);
    long report[2] = {-1, 0};
    [[maybe_unused]] const ssize_t n = ::read(pipe[0], report, sizeof report);
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    status = int(report[0]);
    o.peakKb = report[1];
  }
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  // The shell execs tolum, whose death by a signal it would report as 128 + the signal.
  if (o.code > 128) o.signal = o.code - 128;
  o.out = ReadFile(dir / "stdout.txt");
  o.err = ReadFile(dir / "stderr.txt");
  return o;
}

// The lines of standard error but tolum's warnings (a file planted in the output folder is one).
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& l : tolum_process::Lines(text))
    if (!l.empty() && l.rfind("tolum: warning: ", 0) != 0) lines.push_back(l);
  return lines;
}

// The lines of both streams that speak of the budget: the plug-in says it on the console, once.
std::vector<std::string> BudgetLines(const std::string& out, const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& l : NonEmptyLines(out + "\n" + err))
    if (l.find("memory budget") != std::string::npos) lines.push_back(l);
  return lines;
}

void ExpectNoSanitizerReport(const Outcome& o) {
  const std::string all = o.out + o.err;
  EXPECT_EQ(all.find("runtime error"), std::string::npos) << all;
  EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
}

// Every example under budgets from one byte to 64 KB ends in its first frame: exit 1 and lines on
// standard error that name the budget; never an abort, never a scene that could not be made.
TEST(MemoryBudgetRun, EveryExampleUnderATinyBudgetEndsNamingIt) {
  // 64 KB holds the first frame of a scene that emits a few particles and no grid: it may run.
  const struct {
    const char* option;
    const char* text;
    bool mayFit;
  } limits[] = {{"1", "1 bytes", false},
                {"1K", "1.0 KB", false},
                {"16K", "16.0 KB", false},
                {"24K", "24.0 KB", false},
                {"64K", "64.0 KB", true}};
  std::vector<fs::path> examples;
  // The particle render example needs the renderer's own plug-in folder (its test runs it there).
  for (const auto& e : fs::directory_iterator(TOLUM_EXAMPLES))
    if (e.path().extension() == ".json" && e.path().stem() != "krakatoa_fill") examples.push_back(e.path());
  ASSERT_GE(examples.size(), 10u);
  struct Case {
    std::string name, text, args;
    fs::path dir;
    bool mayFit;
  };
  std::vector<Case> cases;
  for (const fs::path& example : examples)
    for (const auto& l : limits) {
      const fs::path dir = Scratch(example.stem().string() + "_" + l.option);
      cases.push_back({example.stem().string() + " " + l.option, l.text,
                       "'" + example.string() + "' --out '" + (dir / "out").string() +
                           "' --frames 0..0 --memory-limit " + l.option,
                       dir, l.mayFit});
    }
  // Four runs at a time.
  for (std::size_t first = 0; first < cases.size(); first += 4) {
    const std::size_t last = std::min(cases.size(), first + 4);
    std::vector<std::future<Outcome>> batch;
    for (std::size_t i = first; i < last; ++i)
      batch.push_back(std::async(std::launch::async, [&c = cases[i]] { return RunTolum(c.dir, c.args); }));
    for (std::size_t i = first; i < last; ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const Outcome o = batch[i - first].get();
      EXPECT_EQ(o.signal, 0) << o.err;
      if (c.mayFit && o.code == 0) {
        EXPECT_TRUE(NonEmptyLines(o.err).empty()) << o.err;
        continue;
      }
      const std::vector<std::string> lines = BudgetLines(o.out, o.err);
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      // Each object the budget refused says so in a line of its own, every one naming the budget.
      EXPECT_FALSE(lines.empty()) << o.out;
      for (const std::string& line : lines)
        EXPECT_NE(line.find(std::string("memory budget of ") + c.text), std::string::npos) << line;
      ExpectNoSanitizerReport(o);
    }
  }
}

// `head`, then `bytes` bytes made of `unit` over and over, as one gzip stream into `path`.
void WriteGzip(const fs::path& path, const std::string& head, std::uint64_t bytes, const std::string& unit) {
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  while (block.size() < (1u << 20)) block += unit;
  block.resize((1u << 20) / unit.size() * unit.size());
  std::vector<unsigned char> buffer(1 << 16);
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = uInt(buffer.size());
      deflate(&z, flush);
      out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (std::uint64_t done = 0; done < bytes; done += block.size()) feed(block, Z_NO_FLUSH);
  feed(std::string(), Z_FINISH);
  deflateEnd(&z);
}

// A gas-free scene whose particle group a cache plays from "bomb00000.<extension>" on (format id).
nlohmann::json PlayedBomb(int format) {
  const nlohmann::json entry = {{"list", nlohmann::json::array({nlohmann::json::array({"dust", 2})})}};
  return {{"document", {{"fps", 30}, {"minFrame", 0}, {"maxFrame", 0}}},
          {"objects",
           nlohmann::json::array(
               {{{"id", "sim"},
                 {"type", "Tolum Scene"},
                 {"name", "Sim"},
                 {"params", {{"TLSERVER_DOMAIN", 10}, {"TLSERVER_SCALE", 1}, {"TLSERVER_VOXELSIZE", 1}}},
                 {"children",
                  nlohmann::json::array({{{"id", "dust"}, {"type", "Particle Group"}, {"name", "Dust"}},
                                         {{"id", "cache"},
                                          {"type", "POP::Cacher"},
                                          {"name", "Played Dust"},
                                          {"params", {{"TLCACHEPARTICLE_MODE", 0}, {"TLCACHEPARTICLE_FORMAT", format},
                                                      {"TLCACHEPARTICLE_NAME", "bomb"},
                                                      {"TLCACHEPARTICLE_GROUPS", entry}}}}})}}})}};
}

std::string Patched(std::string bytes, std::size_t at, const std::string& with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// Compressed particle files of a few hundred KB whose data would expand to gigabytes: each ends with
// one line naming the budget, exit 1, the run's peak within the budget and 64 MB.
TEST(MemoryBudgetRun, CompressedParticleFilesEndAtTheBudget) {
  // Under the sanitizers every byte costs several times as much: a smaller budget shows the same.
  const std::string budget = kMeasuresPeaks ? "256M" : "32M";
  const long budgetKb = kMeasuresPeaks ? 256 << 10 : 32 << 10;
  const std::uint64_t expanded = kMeasuresPeaks ? std::uint64_t(1) << 30 : std::uint64_t(160) << 20;
  const std::string maxCount = std::string("\xff\xff\xff\x7f", 4), maxCountBig = std::string("\x7f\xff\xff\xff", 4);
  const auto text = [](const particleio_fixtures::Bytes& b) { return std::string(b.begin(), b.end()); };
  const struct {
    const char* extension;
    int format;
    std::string head, unit;
  } bombs[] = {
      {"xyz", 14, "", "0 0 0\n"},
      // The particle count of each header set to 2^31 - 1, the data zeros.
      {"bin", 5, Patched(text(particleio_fixtures::binExample()).substr(0, 356), 276, maxCount), std::string(1, '\0')},
      {"bgeo", 2, Patched(text(particleio_fixtures::bgeo()).substr(0, 76), 9, maxCountBig), std::string(1, '\0')},
      {"pdc", 10, Patched(text(particleio_fixtures::pdc()).substr(0, 44), 20, maxCountBig), std::string(1, '\0')},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.extension);
    const fs::path dir = Scratch(b.extension);
    fs::create_directories(dir / "out");
    const fs::path file = tolum_process::CacheFrame(dir / "out", "bomb", 0, b.extension);
    WriteGzip(file, b.head, expanded, b.unit);
    EXPECT_LT(fs::file_size(file), 2u << 20);
    std::ofstream(dir / "scene.json") << PlayedBomb(b.format).dump(1);
    const Outcome o =
        RunTolum(dir, "'" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "' --memory-limit " + budget,
            true);
    EXPECT_EQ(o.signal, 0) << o.err;
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    const std::vector<std::string> lines = BudgetLines(o.out, o.err);
    ASSERT_EQ(lines.size(), 1u) << o.out << o.err;
    EXPECT_NE(lines[0].find("its particles do not fit in the memory budget of "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(file.filename().string()), std::string::npos) << lines[0];
    ExpectNoSanitizerReport(o);
    if (kMeasuresPeaks) {
      EXPECT_LT(o.peakKb, budgetKb + (64 << 10)) << "peak " << o.peakKb << " KB";
    }
  }
}

// tolum on the scene `dir`/`scene` into `dir`/out, sent a SIGTERM `after` its log opens (its stop
// handler is in place by then, however long a loaded machine takes to start it): it must end within
// 30 s, as a stop (exit 130) before frame 0. A run that ignores the stop goes on for minutes; the
// bound only tells the two apart, on a machine however busy.
void ExpectASignalEndsTheRun(const fs::path& dir, const char* scene = "scene.json",
                             std::chrono::milliseconds after = std::chrono::seconds(1)) {
  const std::string cmd = "exec '" + std::string(TOLUM_EXE) + "' run '" + (dir / scene).string() + "' --out '" +
                          (dir / "out").string() + "' >'" + (dir / "stdout.txt").string() + "' 2>'" +
                          (dir / "stderr.txt").string() + "'";
  const tolum_process::StoppedRun r = tolum_process::StopWhen(
      cmd, [&](pid_t) { return fs::exists(dir / "out" / "log.txt"); }, after, std::chrono::seconds(30));
  ASSERT_TRUE(r.stopped) << ReadFile(dir / "stdout.txt") << ReadFile(dir / "stderr.txt");
  ASSERT_EQ(r.code, 130) << "ended " << r.seconds << " s after the stop\n"
                         << ReadFile(dir / "stdout.txt") << ReadFile(dir / "stderr.txt");
  EXPECT_NE(ReadFile(dir / "stdout.txt").find("stopped before frame 0"), std::string::npos)
      << ReadFile(dir / "stdout.txt");
}

// A graph whose Voxel Iterator runs from (0, 0, 0) to (1e9, 1e9, 1e9) into a Record node.
nlohmann::json EndlessIteration() {
  using Json = nlohmann::json;
  return {{"document", {{"fps", 30}, {"minFrame", 0}, {"maxFrame", 0}}},
          {"objects",
           Json::array({{{"id", "sim"}, {"type", "Tolum Scene"}, {"name", "Sim"}},
                        {{"id", "graph holder"},
                         {"type", "Null"},
                         {"name", "Graph"},
                         {"tags",
                          Json::array({{{"type", "XPresso"},
                                        {"graph",
                                         {{"nodes", Json::array({{{"id", "iterator"},
                                                                  {"type", "Voxel Iterator"},
                                                                  {"params",
                                                                   {{"XVOXELITERATOR_FROM", {0, 0, 0}},
                                                                    {"XVOXELITERATOR_TO", {1e9, 1e9, 1e9}}}}},
                                                                 {{"id", "record"}, {"type", "Record"}}})},
                                          {"connections", Json::array({Json::array(
                                                              {"iterator.XVOXELITERATOR_CELL", "record.1002"})})}}}}})}}})}};
}

nlohmann::json FarParticle(const fs::path& out, int far);
nlohmann::json FirstFrameOf(const char* example, const std::function<void(nlohmann::json&)>& change);

// Reads, graph iterations and passes that would go on for minutes end on a SIGTERM, the run's first
// frame included (its graph runs before any scene has run a frame): a compressed file of blank
// lines, which takes long to read and no memory; the endless iteration without a budget of the
// run's own (the machine's half holds most of a billion visits); the surface of a played cloud of
// particles 300 units wide (a grid of 312 cells a side whose every node has particles near); the
// volume fill at its finest inner subdivision.
TEST(MemoryBudgetRun, ASignalEndsLongWorkOfTheFirstFrame) {
  {
    SCOPED_TRACE("long read");
    const fs::path dir = Scratch("long read");
    fs::create_directories(dir / "out");
    WriteGzip(tolum_process::CacheFrame(dir / "out", "bomb", 0, "xyz"), "", std::uint64_t(1) << 30, "\n");
    std::ofstream(dir / "scene.json") << PlayedBomb(14).dump(1);
    ExpectASignalEndsTheRun(dir);
  }
  {
    SCOPED_TRACE("endless iteration");
    const fs::path dir = Scratch("endless iteration");
    std::ofstream(dir / "scene.json") << EndlessIteration().dump(1);
    ExpectASignalEndsTheRun(dir);
  }
  {
    SCOPED_TRACE("surface of a wide cloud");
    const fs::path dir = Scratch("wide cloud");
    fs::create_directories(dir / "out");
    const nlohmann::json scene = FarParticle(dir / "out", 300);
    std::ofstream cloud(tolum_process::CacheFrame(dir / "out", "bomb", 0, "xyz"), std::ios::trunc);
    for (int z = 0; z <= 300; z += 4)
      for (int y = 0; y <= 300; y += 4)
        for (int x = 0; x <= 300; x += 4) cloud << x << " " << y << " " << z << "\n";
    cloud.close();
    std::ofstream(dir / "scene.json") << scene.dump(1);
    ExpectASignalEndsTheRun(dir);
  }
  {
    SCOPED_TRACE("load of a million animation keys");
    const fs::path dir = Scratch("long load");
    std::ofstream scene(dir / "scene.json", std::ios::trunc);
    scene << R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 0},
                 "objects": [{"id": "sim", "type": "Tolum Scene", "name": "Sim"}],
                 "animation": {"sim": {"TLSERVER_MINSUBSTEPS": [)";
    for (int i = 0; i < 1000000; ++i) scene << (i ? ",[" : "[") << i << "," << 1 + i % 4 << "]";
    scene << "]}}}";
    scene.close();
    ExpectASignalEndsTheRun(dir);
  }
  {
    SCOPED_TRACE("load of a document of a million animation keys");
    const fs::path dir = Scratch("long document");
    // A scene file's track of two keys, stored in a document and lengthened there.
    std::string error;
    auto scene = hostscene::ParseScene(R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 0},
        "objects": [{"id": "n", "type": "Null"}], "animation": {"n": {"pos": [[0, [0, 0, 0]], [1, [0, 1, 0]]]}}})",
                                       "long.json", &error);
    ASSERT_TRUE(scene) << error;
    BaseContainer* keys = scene->GetDocument()->GetDataInstance()->GetContainerInstance('scna')->GetContainerInstance(1)
                              ->GetContainerInstance(1)->GetContainerInstance(5);
    ASSERT_TRUE(keys && keys->GetCount() == 4);
    for (LONG frame = 2; frame < 1000000; ++frame) {
      keys->InsertData(keys->GetCount() + 1, GeData(frame));
      keys->InsertData(keys->GetCount() + 1, GeData(Vector(0, Real(frame), 0)));
    }
    ASSERT_TRUE(SaveDocument(scene->GetDocument(), Filename((dir / "scene.doc").c_str()), 0, FORMAT_SCENE));
    scene.reset();
    // Stopped in the first moments of its load, whichever part of it that is.
    ExpectASignalEndsTheRun(dir, "scene.doc", std::chrono::milliseconds(300));
  }
  {
    SCOPED_TRACE("finest volume fill");
    const fs::path dir = Scratch("finest fill");
    std::ofstream(dir / "scene.json") << FirstFrameOf("particle_fill", [](nlohmann::json& o) {
      if (o["type"] == "Emitter::Particle In Volume") o["params"]["TLPGRIDEMITTER_INNER_EXPONENT"] = 10;
    }).dump(1);
    ExpectASignalEndsTheRun(dir);
  }
}

// A Voxel Iterator from (0, 0, 0) to (1e9, 1e9, 1e9) feeding a Record node: visits that do not
// repeat, so the block is cut to what one grid within the budget holds, said once, and the frame,
// not what the graph asked, fails the run.
TEST(MemoryBudgetRun, AnEndlessIterationIntoARecordIsCutToTheBudgetAndFailsTheFrame) {
  const fs::path dir = Scratch("iterator");
  std::ofstream(dir / "scene.json") << EndlessIteration().dump(1);
  const Outcome o =
      RunTolum(dir, "'" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "' --memory-limit 1M", true);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  const std::string line =
      "Voxel Iterator \"iterator\": the block (0, 0, 0) .. (1000000000, 1000000000, 1000000000) is cut to (0, 0, 0) .. "
      "(131072, 1, 1), the cells a grid within the memory budget of 1.0 MB holds";
  EXPECT_EQ(BudgetLines(o.out, o.err), std::vector<std::string>{line}) << o.out << o.err;
  ExpectNoSanitizerReport(o);
  if (kMeasuresPeaks) {
    EXPECT_LT(o.peakKb, 64 << 10) << "peak " << o.peakKb << " KB";
  }
}

// A played particle frame of a few particles near the origin and one at (far, far, far), in a scene
// whose surface reconstructor takes them all: its grid spans the far one.
nlohmann::json FarParticle(const fs::path& out, int far) {
  std::ofstream(tolum_process::CacheFrame(out, "bomb", 0, "xyz"))
      << "1 1 1\n2 1 1\n1 2 1\n" << far << " " << far << " " << far << "\n";
  nlohmann::json scene = PlayedBomb(14);
  scene["objects"][0]["children"].push_back({{"id", "surface"},
                                             {"type", "Surface Reconstructor"},
                                             {"name", "Dust Surface"},
                                             {"params", {{"TLRECON_GROUP_LINK", {{"link", "dust"}}}, {"TLRECON_TYPE", "Liquid"}}}});
  return scene;
}

// An example's first frame with `change` applied to each of its objects, nested ones included.
nlohmann::json FirstFrameOf(const char* example, const std::function<void(nlohmann::json&)>& change) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(fs::path(TOLUM_EXAMPLES) / (std::string(example) + ".json")));
  scene["document"]["maxFrame"] = 0;
  std::function<void(nlohmann::json&)> walk = [&](nlohmann::json& objects) {
    for (auto& o : objects) {
      change(o);
      if (o.contains("children")) walk(o["children"]);
    }
  };
  walk(scene["objects"]);
  return scene;
}

// Work whose size comes from the scene, far past the budget: the volume fill at its finest inner
// subdivision, the mesh emitter at 1e10 particles a second (with a normal each, and bare, whose
// particles wait as places until the append), a played frame whose one far particle spreads the
// surface's grid over 412 cells a side. Each ends in seconds with what it cut or refused, gives
// its frame up (exit 1) and peaks within the budget and 10%.
TEST(MemoryBudgetRun, WorkSizedFromOutsideEndsAtTheBudget) {
  const std::string budget = kMeasuresPeaks ? "256M" : "32M", said = kMeasuresPeaks ? "256.0 MB" : "32.0 MB";
  const long budgetKb = kMeasuresPeaks ? 256 << 10 : 32 << 10;
  const auto rate = [](bool bare) {
    return [bare](nlohmann::json& o) {
      if (o["type"] == "Settings::Particle Emission") o["params"]["TLPEMISSION_RATE_VALUE"] = 1e10;
      if (bare && o["type"] == "Emitter::Particle On Mesh") {
        o["params"]["TLPMESHEMITTER_SET_NORMAL"] = false;
        o["params"].erase("TLPMESHEMITTER_PROPERTIES");
      }
    };
  };
  const struct {
    const char* name;
    std::function<nlohmann::json(const fs::path& out)> scene;
    std::vector<std::string> lines;
  } cases[] = {
      {"finest volume fill",
       [](const fs::path&) {
         return FirstFrameOf("particle_fill", [](nlohmann::json& o) {
           if (o["type"] == "Emitter::Particle In Volume") o["params"]["TLPGRIDEMITTER_INNER_EXPONENT"] = 10;
         });
       },
       {"Fill: subdivision exponent 10 is taken as 5 (32768 candidates a cell at most)",
        "Particle Fill: the run's grids and particles reached the memory budget of " + said +
            "; particles beyond it were not made this frame"}},
      {"mesh emitter", [&](const fs::path&) { return FirstFrameOf("mesh_emitter", rate(false)); },
       {"Mesh Emitter: the run's grids and particles reached the memory budget of " + said +
        "; particles beyond it were not made this frame"}},
      {"bare mesh emitter", [&](const fs::path&) { return FirstFrameOf("mesh_emitter", rate(true)); },
       {"Mesh Emitter: the run's grids and particles reached the memory budget of " + said +
        "; particles beyond it were not made this frame"}},
      {"far particle", [](const fs::path& out) { return FarParticle(out, 400); },
       {"Dust Surface: the implicit grid of 412 x 412 x 412 cells (600.3 MB) is over the memory budget of " + said +
        "; not ready this frame"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Scratch(c.name);
    fs::create_directories(dir / "out");
    std::ofstream(dir / "scene.json") << c.scene(dir / "out").dump(1);
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = RunTolum(
        dir, "'" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "' --memory-limit " + budget, true);
    // Unbounded, each would run for many minutes; the bound only tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(o.signal, 0) << o.err;
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(o.out.find(line + "\n"), std::string::npos) << line << "\n" << o.out;
    EXPECT_NE(o.out.find(", frame 0 given up) in "), std::string::npos) << o.out;
    ExpectNoSanitizerReport(o);
    if (kMeasuresPeaks) {
      EXPECT_LT(o.peakKb, budgetKb + budgetKb / 10) << "peak " << o.peakKb << " KB";
    }
  }
}

// Under a cap on the address space and without --memory-limit, the budget is half the cap (or less,
// half the machine's memory): the far particle's grid of 4.5 GB is refused by it at once, with its
// line, never allocated and filled for a minute to end well without a word. The sanitizers' own
// reserve of address space does not start under such a cap: measured without them only.
TEST(MemoryBudgetRun, TheDefaultBudgetHoldsToTheAddressSpaceCap) {
  if (!kMeasuresPeaks) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  const fs::path dir = Scratch("address space cap");
  fs::create_directories(dir / "out");
  std::ofstream(dir / "scene.json") << FarParticle(dir / "out", 800).dump(1);
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = RunTolum(dir, "'" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "'", true,
                             "", rlim_t(8) << 30);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  const std::vector<std::string> lines = BudgetLines(o.out, o.err);
  ASSERT_EQ(lines.size(), 1u) << o.out << o.err;
  EXPECT_EQ(lines[0].rfind("Dust Surface: the implicit grid of 812 x 812 x 812 cells (4.5 GB) is over the memory budget of ", 0),
            0u)
      << lines[0];
  EXPECT_NE(o.out.find(", frame 0 given up) in "), std::string::npos) << o.out;
  EXPECT_LT(o.peakKb, 512 << 10) << "peak " << o.peakKb << " KB";
}

// The far particle's grid (8.7 GB) admitted by the budget and refused by the system: the frame is
// given up with the line, never a run that ends well without its surface. The process is capped at
// 2 GB of address space; the sanitizers' allocator, which such a cap would stop at its start, is
// told to refuse blocks over 1 GB instead.
TEST(MemoryBudgetRun, AnAllocationTheSystemRefusesFailsTheFrame) {
  const fs::path dir = Scratch("refused allocation");
  fs::create_directories(dir / "out");
  std::ofstream(dir / "scene.json") << FarParticle(dir / "out", 1000).dump(1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string env = kMeasuresPeaks ? std::string()
                                         : "ASAN_OPTIONS='" + std::string(asan ? asan : "") +
                                               ":allocator_may_return_null=1:max_allocation_size_mb=1024'";
  const Outcome o = RunTolum(dir, "'" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() + "' --memory-limit 64G",
                             true, env, kMeasuresPeaks ? rlim_t(2) << 30 : 0);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("Dust Surface: the implicit grid of 1012 x 1012 x 1012 cells (8.7 GB) could not be allocated: "
                       "memory ran out; not ready this frame\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(", frame 0 given up) in "), std::string::npos) << o.out;
}

// Budgets from well below to near what an example's first frames need at coarse cells, meeting its
// grids, its particles and its solver's work at each stage: a run ends with exit 0, or 1 after the
// budget's one line, never a signal; each file it recorded is the unbroken run's; and a --resume
// without the budget ends as the unbroken run, simulating again each frame the budget gave up.
TEST(MemoryBudgetRun, ABudgetEndsARunNeverChangesItsFrames) {
  constexpr int kFrames = 4;
  const struct {
    const char* example;
    std::vector<const char*> limits;
  } cases[] = {
      {"smoke_plume", {"500K", "700K"}},
      {"gated_forces", {"700K"}},
      {"vortex_plume", {"700K"}},
      {"fire", {"400K"}},
  };
  const char* const own[] = {"run.txt", "log.txt"};
  const auto recorded = [&](const fs::path& out) { return tolum_process::FolderFiles(out, {own[0], own[1]}); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string text = tolum_process::SmallExampleScene(
        (fs::path(TOLUM_EXAMPLES) / (std::string(c.example) + ".json")).string(), kFrames, 0.4);
    const std::string frames = "--frames 0.." + std::to_string(kFrames - 1);
    const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
        TOLUM_EXE, std::string("budget_") + c.example, text, TOLUM_SCRATCH, 2, kFrames, frames);
    ASSERT_EQ(unbroken.code, 0) << unbroken.err;
    const std::map<std::string, std::string> whole = recorded(unbroken.out);
    for (const char* limit : c.limits) {
      SCOPED_TRACE(limit);
      const fs::path dir = Scratch(std::string(c.example) + "_" + limit), out = dir / "out";
      const fs::path scene = tolum_process::WriteText(text, dir / "scene.json");
      const std::string args = "'" + scene.string() + "' --out '" + out.string() + "' " + frames +
                               " --particle-stats --grid-stats";
      const Outcome o = RunTolum(dir, args + " --memory-limit " + limit);
      EXPECT_EQ(o.signal, 0) << o.out << o.err;
      ExpectNoSanitizerReport(o);
      const std::vector<std::string> lines = BudgetLines(o.out, o.err);
      std::vector<int> givenUp;
      for (int f = 0; f < kFrames; ++f)
        if (!fs::exists(tolum_process::StatsFile(out / "particles", f))) givenUp.push_back(f);
      if (o.code == 0) {
        EXPECT_TRUE(lines.empty()) << o.out;
        EXPECT_TRUE(givenUp.empty()) << o.out;
      } else {
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_EQ(lines.size(), 1u) << o.out << o.err;
        ASSERT_FALSE(givenUp.empty()) << o.out;
        EXPECT_NE(o.out.find("frame " + std::to_string(givenUp[0]) + " given up) in "), std::string::npos) << o.out;
      }
      for (const auto& [path, bytes] : recorded(out)) {
        const auto it = whole.find(path);
        EXPECT_TRUE(it != whole.end() && it->second == bytes) << path << " is not the unbroken run's\n" << o.out;
      }
      const Outcome resumed = RunTolum(dir, args + " --resume");
      ASSERT_EQ(resumed.code, 0) << resumed.out << resumed.err;
      for (int f : givenUp) {
        const std::string line = tolum_process::LineStartingWith(resumed.out, "tolum: frame " + std::to_string(f) + " (");
        EXPECT_NE(line.find("simulated"), std::string::npos) << resumed.out;
      }
      EXPECT_TRUE(recorded(out) == whole) << resumed.out;
    }
  }
}

// A recording of a liquid's first frames, then a --resume of later frames under a budget too small
// to play or simulate again its first frame: one budget line and exit 1; every recorded file stays as
// it was and the record lists it still, none of them called damaged. The dam break with its surface
// plays its first frame from bgeo files and a state cache of its own format; the plain one, its
// particles' state cached in bgeo files, goes back to the scene's start and simulates it again.
TEST(MemoryBudgetRun, ABudgetedResumeLeavesTheRecordingAsItWas) {
  constexpr int kFrames = 8, kRecorded = 4;
  const struct {
    const char* example;
    int particleFormat;  // 0 keeps the example's
  } cases[] = {{"dam_break_surface", 0}, {"dam_break", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string text = tolum_process::SmallExampleScene(
        (fs::path(TOLUM_EXAMPLES) / (std::string(c.example) + ".json")).string(), kFrames, 0.4,
        [&](nlohmann::json& sim, nlohmann::json&) {
          for (auto& child : sim["children"])
            if (child["type"] == "POP::Cacher" && c.particleFormat > 0) child["params"]["TLCACHEPARTICLE_FORMAT"] = c.particleFormat;
        },
        true);
    const fs::path dir = Scratch(std::string("budgeted resume ") + c.example), out = dir / "out";
    const fs::path scene = tolum_process::WriteText(text, dir / "scene.json");
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kRecorded - 1, out, 2), 0) << tolum_process::Said(out);
    const std::map<std::string, std::string> recorded = tolum_process::FolderFiles(out, {"log.txt"});
    ASSERT_TRUE(tolum_process::Has(recorded.at("run.txt"), "frames 0..3")) << recorded.at("run.txt");
    const Outcome o = RunTolum(dir, "'" + scene.string() + "' --out '" + out.string() +
                                        "' --frames 6..7 --resume --memory-limit 1M");
    EXPECT_EQ(o.signal, 0) << o.err;
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    ExpectNoSanitizerReport(o);
    EXPECT_EQ(BudgetLines(o.out, o.err).size(), 1u) << o.out << o.err;
    EXPECT_FALSE(tolum_process::Has(o.out + o.err, "damaged")) << o.out << o.err;
    EXPECT_NE(o.out.find("): given up; its files stay as recorded and --resume "), std::string::npos) << o.out;
    EXPECT_TRUE(tolum_process::FolderFiles(out, {"log.txt"}) == recorded) << o.out;
  }
}

}  // namespace
