// What the tests that run tolum as a separate process read back: its files and their lines.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace tolum_process {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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

// How the runs on `workerCounts` (with `options`) differ from `first`: a line per failed run and
// per frame whose particle or grid statistics differ; empty when every run is alike.
inline std::vector<std::string> RunsUnlike(const ExampleRun& first, const std::string& tolum, const std::string& scene,
                                           const std::filesystem::path& dir, std::initializer_list<int> workerCounts,
                                           const std::string& options = {}) {
  std::vector<std::string> out;
  for (int workers : workerCounts) {
    const ExampleRun r = RunExample(tolum, scene, dir, workers, int(first.particles.size()), options);
    const std::string at = std::to_string(workers) + " workers";
    if (r.code != 0) {
      out.push_back(at + ": exit " + std::to_string(r.code) + ": " + r.err);
      continue;
    }
    for (std::size_t f = 0; f < first.particles.size(); ++f) {
      if (r.particles[f] != first.particles[f])
        out.push_back(at + ", frame " + std::to_string(f) + ":\n" + r.particles[f] + "against\n" + first.particles[f]);
      if (r.grids[f] != first.grids[f])
        out.push_back(at + ", frame " + std::to_string(f) + ":\n" + r.grids[f] + "against\n" + first.grids[f]);
    }
  }
  return out;
}

}  // namespace tolum_process
