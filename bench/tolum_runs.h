// Runs of the built tolum beside which the run benchmarks measure: a scene run into a folder, each
// frame's seconds read from the progress lines it prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace benchsupport {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each frame's seconds from the progress lines "tolum: frame N (...): ..., 1.234 s[, about ... left]".
inline std::map<int, double> FrameSeconds(const std::string& said) {
  static const std::regex line(R"(^tolum: frame (\d+) \(.*, (\d+\.\d{3}) s(, about .*)?$)");
  std::map<int, double> seconds;
  std::istringstream in(said);
  for (std::string text; std::getline(in, text);)
    if (std::smatch m; std::regex_match(text, m, line)) seconds[std::stoi(m[1])] = std::stod(m[2]);
  return seconds;
}

inline double Mean(const std::map<int, double>& seconds) {
  double sum = 0;
  for (const auto& [frame, s] : seconds) sum += s;
  return seconds.empty() ? 0.0 : sum / double(seconds.size());
}

// `exe run SCENE --frames 0..frames-1 --out OUT EXTRA` on two of the machine's processors (as a
// workstation shares them), its frames' seconds; what it said goes to stderr when it fails.
inline std::map<int, double> RunFrames(const std::string& exe, const std::filesystem::path& scene, int frames,
                                       const std::filesystem::path& out, const std::string& extra) {
  const std::filesystem::path said = out.string() + ".txt";
  const std::string command = "HOST_CPU_COUNT=2 '" + exe + "' run '" + scene.string() + "' --frames 0.." +
                              std::to_string(frames - 1) + " --out '" + out.string() + "' " + extra + " >'" +
                              said.string() + "' 2>&1";
  const bool ok = std::system(command.c_str()) == 0;
  const std::string text = Slurp(said);
  if (!ok) std::fprintf(stderr, "tolum run failed: %s\n", text.c_str());
  std::error_code ec;
  std::filesystem::remove(said, ec);
  return FrameSeconds(text);
}

}  // namespace benchsupport
