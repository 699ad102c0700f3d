// Writes the interpreter tests' scripts as the fuzz target's seed corpus. Usage: make_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "coffee_cases.h"

using namespace coffeecases;

// Sends the scripts of several test tables through one writer, which numbers the files in
// sequence, so a seed's name depends on its place in the tables.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int n = 0;
  // Binary mode keeps line ends as the script has them. A rerun overwrites from seed0.coffee up
  // but leaves higher numbers from a longer earlier run.
  auto write = [&](const std::string& text) {
    std::ofstream(dir / ("seed" + std::to_string(n++) + ".coffee"), std::ios::binary) << text;
  };
  for (const char* s : {kChannelOperatorScript, kConstraintScript, kGridForceScript, kParticleForceScript}) write(s);
  // Only these bodies get a main(op) around them; the other tables' texts are written unchanged.
  for (const ResultCase& c : kResultCases) write(std::string("main(op) {\n") + c.body + "\n}");
  for (const ResultCase& c : kFunctionCases) write(c.body);
  for (const ErrorCase& c : kCompileErrorCases) write(c.text);
  for (const ErrorCase& c : kCallErrorCases) write(c.text);
  return 0;
}
