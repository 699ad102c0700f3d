// The command line of tolum.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/types.h"

namespace tolum {

struct Options {
  std::string command;                               // run, list, describe, convert, command
  bool help = false;                                 // --help: the command's usage (none: the general one)
  std::vector<std::string> args;                     // the command's own arguments
  std::vector<std::filesystem::path> pluginFolders;  // --plugins; none: the build's plug-in folder
  std::vector<std::filesystem::path> pluginFiles;    // --plugin
  std::filesystem::path dialogs;                     // --dialogs: a dialog script (answers and steps)
  bool framesGiven = false;
  LONG firstFrame = 0, lastFrame = 0;  // --frames A..B, both included
  std::filesystem::path out;           // --out
  bool render = false;                 // --render: render/NNNN.png per frame
  bool view = false;                   // --view: view/NNNN.txt (draw log) and view/NNNN.png per frame
  bool geometry = false;               // --geometry: geometry/<name>_NNNN.obj per generator and frame
  bool gridStats = false;              // --grid-stats: grids/NNNN.txt per frame
  bool particleStats = false;          // --particle-stats: particles/NNNN.txt per frame
  bool overwrite = false;              // --overwrite: delete the files an earlier run recorded, then run
  bool resume = false;                 // --resume: keep an earlier run's frames, whatever made them
  LLONG memoryLimit = 0;               // --memory-limit in bytes; 0: the host's default budget
  bool subGiven = false;
  LONG sub = 0;  // --sub N: the sub-menu entry a command runs
};

// FALSE with `error` on a command line that cannot be run.
// "4G", "512M", "64K" or plain bytes (binary units), positive; false otherwise.
bool ParseByteSize(const std::string& s, LLONG& bytes);

bool ParseCommandLine(int argc, char** argv, Options& opt, std::string& error);

// The usage of `command` with every option and its default; the general usage for an empty or
// unknown one.
std::string Usage(const std::string& command = {});

}  // namespace tolum
