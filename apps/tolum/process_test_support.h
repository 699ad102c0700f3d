// What the tests that run tolum as a separate process read back: its files and their lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolum_process {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh, empty folder <scratch>/<suite>/<name>.
inline std::filesystem::path FreshFolder(const std::string& scratch, const std::string& suite, const std::string& name) {
  const std::filesystem::path p = std::filesystem::path(scratch) / suite / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// `text` as the whole of `path`; the path.
inline std::filesystem::path WriteText(const std::string& text, const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Every regular file under `folder` by its path relative to it, with its bytes; the paths in
// `leftOut` left out.
inline std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder,
                                                      std::initializer_list<const char*> leftOut = {}) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string rel = e.path().lexically_relative(folder).generic_string();
    if (e.is_regular_file() && std::none_of(leftOut.begin(), leftOut.end(), [&](const char* l) { return rel == l; }))
      files[rel] = ReadFile(e.path());
  }
  return files;
}

// <folder>/NNNN.txt: a frame's statistics.
inline std::filesystem::path StatsFile(const std::filesystem::path& folder, int frame) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.txt", frame);
  return folder / name;
}

// Whether `text` holds `what`, and how often.
inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a run into `out` printed: RunFrames keeps it beside the folder.
inline std::string Said(const std::filesystem::path& out) { return ReadFile(out.string() + ".stdout.txt"); }

// The texts of <folder>/0000.txt onwards, one per frame; empty for a file that cannot be read.
inline std::vector<std::string> FrameFiles(const std::filesystem::path& folder, int frames) {
  std::vector<std::string> out;
  for (int f = 0; f < frames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.txt", f);
    out.push_back(ReadFile(folder / name));
  }
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The line of `text` that starts with `prefix`, or "".
inline std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  for (const std::string& l : Lines(text))
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}

inline double NumberAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? std::nan("") : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The six numbers of "bounds (a, b, c) to (d, e, f)".
inline std::vector<double> Bounds(const std::string& line) {
  std::vector<double> out;
  size_t at = line.find("bounds (");
  if (at == std::string::npos) return out;
  const char* p = line.c_str() + at + 8;
  for (int i = 0; i < 6; ++i) {
    char* end = nullptr;
    out.push_back(std::strtod(p, &end));
    p = end;
    while (*p == ',' || *p == ' ' || *p == ')' || *p == '(' || *p == 't' || *p == 'o') ++p;
  }
  return out;
}

// What a shell command printed and how it ended: its exit code, -1 when it did not exit.
struct CommandResult {
  int code = -1;
  std::string out, err;
};

// Runs `command` through the shell, its output in scratch/stdout.txt and scratch/stderr.txt.
inline CommandResult RunCommand(const std::string& command, const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  const std::string cmd = command + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  CommandResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// How a run sent a stop ended: its exit code (-1 when it did not exit of itself), whether the
// moment to stop came, and the seconds from the stop to its end.
struct StoppedRun {
  int code = -1;
  bool stopped = false;
  double seconds = 0;
};

// Runs `command` (`exec` of tolum through the shell, so that the signal reaches tolum itself) and
// sends SIGTERM `after` the moment `ready(pid)` first holds, asked every millisecond for up to a
// minute. A run still going `bound` after the stop is killed: the bound tells a stop from a hang
// on a loaded machine, never a speed.
inline StoppedRun StopWhen(const std::string& command, const std::function<bool(pid_t)>& ready,
                           std::chrono::milliseconds after, std::chrono::seconds bound) {
  StoppedRun r;
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  using Clock = std::chrono::steady_clock;
  int status = 0;
  bool ended = false;
  for (const auto started = Clock::now(); !ended && Clock::now() - started < std::chrono::minutes(1);) {
    if (ready(pid)) {
      r.stopped = true;
      break;
    }
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (r.stopped) {
    std::this_thread::sleep_for(after);
    ::kill(pid, SIGTERM);
    const auto sent = Clock::now();
    while (!ended && Clock::now() - sent < bound) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return r;
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One run of `scene` by the tolum at `tolum` on `workers` workers with particle and grid
// statistics and any further `options`, its output under dir/workersN.
struct ExampleRun {
  int code = -1;
  std::string err;
  std::filesystem::path out;
  std::vector<std::string> particles, grids;  // one text per frame
};

inline ExampleRun RunExample(const std::string& tolum, const std::string& scene, const std::filesystem::path& dir,
                             int workers, int frames, const std::string& options = {}) {
  const std::filesystem::path out = dir / ("workers" + std::to_string(workers));
  std::filesystem::remove_all(out);
  const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(workers) + " '" + tolum + "' run '" + scene +
                          "' --particle-stats --grid-stats " + options + " --out '" + out.string() + "' >'" +
                          (dir / "stdout.txt").string() + "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  ExampleRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(dir / "stderr.txt");
  r.out = out;
  r.particles = FrameFiles(out / "particles", frames);
  r.grids = FrameFiles(out / "grids", frames);
  return r;
}

// How run `r` (named `at`) differs from `first`: its failure, or a line per frame whose particle or
// grid statistics differ, appended to `out`.
inline void RunUnlike(const ExampleRun& first, const ExampleRun& r, const std::string& at, std::vector<std::string>& out) {
  if (r.code != 0) {
    out.push_back(at + ": exit " + std::to_string(r.code) + ": " + r.err);
    return;
  }
  for (std::size_t f = 0; f < first.particles.size(); ++f) {
    if (f >= r.particles.size() || r.particles[f] != first.particles[f])
      out.push_back(at + ", frame " + std::to_string(f) + ":\n" + (f < r.particles.size() ? r.particles[f] : "") +
                    "against\n" + first.particles[f]);
    if (f >= r.grids.size() || r.grids[f] != first.grids[f])
      out.push_back(at + ", frame " + std::to_string(f) + ":\n" + (f < r.grids.size() ? r.grids[f] : "") +
                    "against\n" + first.grids[f]);
  }
}

// How the runs on `workerCounts` (with `options`) differ from `first`: a line per failed run and
// per frame whose particle or grid statistics differ; empty when every run is alike.
inline std::vector<std::string> RunsUnlike(const ExampleRun& first, const std::string& tolum, const std::string& scene,
                                           const std::filesystem::path& dir, std::initializer_list<int> workerCounts,
                                           const std::string& options = {}) {
  std::vector<std::string> out;
  for (int workers : workerCounts)
    RunUnlike(first, RunExample(tolum, scene, dir, workers, int(first.particles.size()), options),
              std::to_string(workers) + " workers", out);
  return out;
}

// As RunsUnlike over the first `frames` frames of `first` only, run with "--frames 0..frames-1"
// after `options`. A run that cuts the work differently shows it in the first frames that do that
// work, at a fraction of a whole run's cost; tests keep one worker count over every frame.
inline std::vector<std::string> FirstFramesUnlike(const ExampleRun& first, int frames, const std::string& tolum,
                                                  const std::string& scene, const std::filesystem::path& dir,
                                                  std::initializer_list<int> workerCounts,
                                                  const std::string& options = {}) {
  ExampleRun head = first;
  head.particles.resize(std::min(head.particles.size(), std::size_t(frames)));
  head.grids.resize(std::min(head.grids.size(), std::size_t(frames)));
  std::vector<std::string> out;
  for (int workers : workerCounts)
    RunUnlike(head,
              RunExample(tolum, scene, dir, workers, frames, options + " --frames 0.." + std::to_string(frames - 1)),
              std::to_string(workers) + " workers, first " + std::to_string(frames) + " frames", out);
  return out;
}

// A run that several tests read and none changes, made once: within a test process it is kept for
// the process's later tests; when PTL_SHARED_RUNS names a folder (scripts/test gives each of its runs a
// fresh one), the first process of that run to ask makes it under a file lock, and the others, in
// the shards running beside it, wait for it and read its files. The scene is given as its text, so
// that equal scenes find one run. Without PTL_SHARED_RUNS a process keeps its runs in a folder of
// its own under `scratch`, since files left by an earlier build must never be read as this one's.
inline ExampleRun SharedExampleRun(const std::string& tolum, const std::string& name, const std::string& sceneText,
                                   const std::filesystem::path& scratch, int workers, int frames,
                                   const std::string& options = {}) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over everything that makes the run
  for (const std::string& part : {sceneText, std::to_string(workers), std::to_string(frames), options})
    for (const char c : part + '\0') hash = (hash ^ std::uint8_t(c)) * 1099511628211ull;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  static std::map<std::string, ExampleRun> kept;
  if (const auto it = kept.find(key); it != kept.end()) return it->second;

  const char* shared = std::getenv("PTL_SHARED_RUNS");
  const std::filesystem::path base =
      shared && *shared ? std::filesystem::path(shared) : scratch / ("shared_runs_" + std::to_string(::getpid()));
  const std::filesystem::path dir = base / (name + "_" + key);
  std::filesystem::create_directories(base);
  const int lock = ::open((dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  ExampleRun r;
  const std::filesystem::path done = dir / "exit.txt";
  if (std::filesystem::exists(done)) {
    r.code = std::atoi(ReadFile(done).c_str());
    r.err = ReadFile(dir / "stderr.txt");
    r.out = dir / ("workers" + std::to_string(workers));
    r.particles = FrameFiles(r.out / "particles", frames);
    r.grids = FrameFiles(r.out / "grids", frames);
  } else {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path scene = dir / (name + ".json");
    std::ofstream(scene) << sceneText;
    r = RunExample(tolum, scene.string(), dir, workers, frames, options);
    std::ofstream(done) << r.code;
  }
  if (lock >= 0) ::close(lock);
  kept.emplace(key, r);
  return r;
}

// `tolum` runs frames first..last of `scene` into `out` on `workers` workers with `options`, its
// output in <out>.stdout.txt; the exit code, -1 when it did not exit. `under` goes before tolum
// (a command that runs it, such as prlimit with its limits).
inline int RunFrames(const std::string& tolum, const std::filesystem::path& scene, int first, int last,
                     const std::filesystem::path& out, int workers, const std::string& options = {},
                     const std::string& under = {}) {
  const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(workers) + " " + under + " '" + tolum + "' run '" + scene.string() +
                          "' --frames " + std::to_string(first) + ".." + std::to_string(last) + " --out '" +
                          out.string() + "' " + options + " >'" + out.string() + ".stdout.txt' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The environment before tolum that loads the rename seam at `seamLibrary` (testdata/rename_seam)
// with `seam` ("kill NAME N", "stop NAME N" or "fail NAME N"): RunFrames' `under`.
inline std::string SeamEnvironment(const std::string& seamLibrary, const std::string& seam) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "LD_PRELOAD='" + seamLibrary + "' TOLUM_RENAME_SEAM='" + seam + "' ASAN_OPTIONS='" +
         (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0'";
}

// A simulation's children without the caches an example ships with to hold all it keeps (ids
// "kept ..."), for a test that caches it its own way or leaves out what those caches list.
inline void DropKeptCaches(nlohmann::json& sim) {
  auto& children = sim["children"];
  children.erase(std::remove_if(children.begin(), children.end(),
                                [](const nlohmann::json& c) { return c["id"].get<std::string>().rfind("kept ", 0) == 0; }),
                 children.end());
}

// An example (`example`, its path) at a small size: frames 0..frames-1, tiny pictures, cells of
// `cellSize`, without the caches it ships with to hold all it keeps unless `keptCaches`; `edit`
// then changes its simulation ("Tolum Scene" object) and the whole scene.
inline std::string SmallExampleScene(const std::string& example, int frames, double cellSize,
                                     const std::function<void(nlohmann::json& sim, nlohmann::json& scene)>& edit = {},
                                     bool keptCaches = false) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(example));
  scene["document"]["maxFrame"] = frames - 1;
  scene["render"] = {{"width", 40}, {"height", 30}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = cellSize;
    if (!keptCaches) DropKeptCaches(object);
    if (edit) edit(object, scene);
  }
  return scene.dump(1);
}

// A simulation's children without those of the types named.
inline void DropChildren(nlohmann::json& sim, std::initializer_list<const char*> types) {
  auto& children = sim["children"];
  children.erase(std::remove_if(children.begin(), children.end(),
                                [&](const nlohmann::json& c) {
                                  return std::any_of(types.begin(), types.end(),
                                                     [&](const char* t) { return c["type"] == t; });
                                }),
                 children.end());
}

// A grid cache ("GOP::Cacher") of the simulation's objects `ids` in `mode` ("Both", "Record", ...)
// named `name` (its files' stem; "" the cache's default).
inline nlohmann::json GridCache(const std::vector<std::string>& ids, const std::string& mode = "Both",
                                const std::string& name = {}) {
  nlohmann::json params = {{"TLCACHE_MODE", mode}, {"TLCACHE_OBJECTS", {{"list", ids}}}};
  if (!name.empty()) params["TLCACHE_NAME"] = name;
  return {{"id", "grid cache " + (name.empty() ? std::string("of the run") : name)},
          {"type", "GOP::Cacher"},
          {"name", "Grid Cache"},
          {"params", params}};
}

// A particle cache ("POP::Cacher") in mode "Both" and the cache's own format of the groups, each
// as [id, flags] (flags: 1 passive, 2 liquid, 8 diffuse), its files named `name`.
inline nlohmann::json ParticleCache(const nlohmann::json& groups, const std::string& name) {
  return {{"id", "particle cache " + name},
          {"type", "POP::Cacher"},
          {"name", "Particle Cache"},
          {"params",
           {{"TLCACHEPARTICLE_MODE", "Both"},
            {"TLCACHEPARTICLE_FORMAT", 21},
            {"TLCACHEPARTICLE_NAME", name},
            {"TLCACHEPARTICLE_GROUPS", {{"list", groups}}}}}};
}

// A cache's file of one frame: <folder>/<stem><frame in five digits>.<extension>.
inline std::filesystem::path CacheFrame(const std::filesystem::path& folder, const std::string& stem, int frame,
                                        const char* extension = "cache") {
  char number[32];
  std::snprintf(number, sizeof number, "%05d.%s", frame, extension);
  return folder / (stem + number);
}

// Foam, spray and bubbles from every source within the first frames on coarse cells: applied to a
// node of type "Foam, Spray & Bubbles", the others left as they are.
inline void LowFoamThresholds(nlohmann::json& node) {
  if (node["type"] != "Foam, Spray & Bubbles") return;
  node["params"].update({{"TLFOAM_FOAM_SPEED", 0.1},         {"TLFOAM_SPRAY_SPEED", 0.1},
                         {"TLFOAM_SPRAY_SECOND_SPEED", 0.05}, {"TLFOAM_FOAM_VORTICITY", 0.0},
                         {"TLFOAM_FOAM_CURVATURE", 0.0},      {"TLFOAM_SPRAY_CURVATURE", 0.0},
                         {"TLFOAM_KINETIC_LOW", 0.0},         {"TLFOAM_KINETIC_HIGH", 0.01},
                         {"TLFOAM_TRAPPED_AIR_LOW", 0.0},     {"TLFOAM_TRAPPED_AIR_HIGH", 0.5},
                         {"TLFOAM_WAVE_CREST_COEFFICIENT", 100}, {"TLFOAM_TRAPPED_AIR_COEFFICIENT", 100}});
}

// The dam break example (`example`, its path) at the CI size: twice the cell size (32 cells a side),
// `frames` frames, small pictures, its interchange cache without the caches beside it that hold all
// it keeps; without its mesher and mesh cache when `mesher` is false. The dam break tests and the
// interchange run read one recorded run of it.
inline std::string DamBreakCiScene(const std::string& example, int frames, bool mesher = true) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(example));
  scene["document"]["maxFrame"] = frames - 1;
  scene["render"] = {{"width", 160}, {"height", 120}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.2;
    DropKeptCaches(object);
    auto& children = object["children"];
    if (!mesher)
      children.erase(std::remove_if(children.begin(), children.end(),
                                    [](const nlohmann::json& c) {
                                      return c["type"] == "Implicit Mesher" || c["type"] == "MOP::Cacher";
                                    }),
                     children.end());
  }
  return scene.dump(2);
}

// The dam break's particle cache made to hold what its water carries into the next frame: the
// volume properties' density (3) and clamped density (10), as property nodes the cache lists.
inline void CacheCarriedWaterProperties(nlohmann::json& sim) {
  auto& children = sim["children"];
  children.push_back({{"id", "water density"},
                      {"type", "PP::Scalar"},
                      {"name", "PP::Density"},
                      {"params", {{"TLPROPERTY_SCALAR_ID", 3}}}});
  children.push_back({{"id", "water clamped density"},
                      {"type", "PP::Scalar"},
                      {"name", "Clamped Density"},
                      {"params", {{"TLPROPERTY_SCALAR_ID", 10}}}});
  for (auto& child : children)
    if (child["type"] == "POP::Cacher")
      child["params"]["TLCACHEPARTICLE_PROPERTIES"] = {
          {"list", nlohmann::json::array({nlohmann::json::array({"water density", 0}),
                                          nlohmann::json::array({"water clamped density", 0})})}};
}

// That scene cached so that a played frame is the recorded one to the bit: its particles in the
// cache's own format (the example's interchange files hold floats) with every property they
// carry, and its liquid's velocity in a grid cache beside them; cells of `cellSize` when it is
// positive.
inline std::string LosslessDamBreakScene(const std::string& example, int frames, double cellSize = 0) {
  nlohmann::json scene = nlohmann::json::parse(DamBreakCiScene(example, frames, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    if (cellSize > 0) object["params"]["TLSERVER_VOXELSIZE"] = cellSize;
    for (auto& child : object["children"])
      if (child["type"] == "POP::Cacher") child["params"]["TLCACHEPARTICLE_FORMAT"] = 21;
    CacheCarriedWaterProperties(object);
    object["children"].push_back({{"id", "grid cache"},
                                  {"type", "GOP::Cacher"},
                                  {"name", "Liquid Cache"},
                                  {"params", {{"TLCACHE_MODE", 2}, {"TLCACHE_OBJECTS", {{"list", {"liquid"}}}}}}});
  }
  return scene.dump(2);
}

// The smoke plume example (`example`, its path) at the CI size: cells four times as large (16 a side),
// `frames` frames, small pictures and no grid cache; `scale` multiplies the domain's scale and its
// domain alike, so the cells stay where they are.
inline std::string SmokePlumeCiScene(const std::string& example, int frames, double scale = 1.0) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(example));
  scene["document"]["maxFrame"] = frames - 1;
  scene["render"] = {{"width", 80}, {"height", 60}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    auto& params = object["params"];
    params["TLSERVER_VOXELSIZE"] = 0.4;
    params["TLSERVER_SCALE"] = params["TLSERVER_SCALE"].get<double>() * scale;
    params["TLSERVER_DOMAIN"] = params["TLSERVER_DOMAIN"].get<double>() * scale;
    auto& children = object["children"];
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const nlohmann::json& c) { return c["type"] == "GOP::Cacher"; }),
                   children.end());
  }
  return scene.dump(2);
}

// The run of that scene that the dam break and interchange tests share: 16 frames on 8 workers, with
// meshes and pictures.
constexpr int kDamBreakCiFrames = 16;
inline ExampleRun SharedDamBreakRun(const std::string& tolum, const std::string& example,
                                    const std::filesystem::path& scratch) {
  return SharedExampleRun(tolum, "dam_break_ci", DamBreakCiScene(example, kDamBreakCiFrames), scratch, 8,
                          kDamBreakCiFrames, "--geometry --render");
}

}  // namespace tolum_process
