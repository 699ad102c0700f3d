#include "cli.h"

#include <charconv>
#include <cstdint>

namespace tolum {

namespace {

bool ParseFrame(std::string_view s, LLONG& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// "A..B" or a single frame "A"; both within the frames a document can hold.
bool ParseFrames(const std::string& s, LONG& first, LONG& last, std::string& error) {
  error = "--frames takes A..B with A <= B, not \"" + s + "\"";
  const auto dots = s.find("..");
  LLONG a = 0, b = 0;
  if (dots == std::string::npos) {
    if (!ParseFrame(s, a)) return false;
    b = a;
  } else if (!ParseFrame(std::string_view(s).substr(0, dots), a) ||
             !ParseFrame(std::string_view(s).substr(dots + 2), b) || a > b) {
    return false;
  }
  for (LLONG f : {a, b})
    if (f < MINLONGl || f > MAXLONGl) {
      error = "--frames: frame " + std::to_string(f) + " lies beyond the frames a scene can hold (" +
              std::to_string(MINLONGl) + ".." + std::to_string(MAXLONGl) + ")";
      return false;
    }
  first = LONG(a);
  last = LONG(b);
  return true;
}

// Arguments each command takes.
bool ArgsFit(const Options& opt) {
  const size_t n = opt.args.size();
  if (opt.command == "run" || opt.command == "describe") return n == 1;
  if (opt.command == "list" || opt.command == "help") return n == 0;
  if (opt.command == "convert") return n == 2;
  if (opt.command == "command") return n == 2 && !opt.out.empty();
  return false;
}

}  // namespace

bool ParseByteSize(const std::string& s, LLONG& bytes) {
  std::string_view digits(s);
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: break;
    }
    if (shift) digits.remove_suffix(1);
  }
  LLONG v = 0;
  if (!ParseFrame(digits, v) || v <= 0 || v > (INT64_MAX >> shift)) return false;
  bytes = v << shift;
  return true;
}

bool ParseCommandLine(int argc, char** argv, Options& opt, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      opt.command = "help";
      opt.args.clear();
      return true;
    } else if (a == "--plugins") {
      if (!value(v)) return false;
      opt.pluginFolders.emplace_back(v);
    } else if (a == "--plugin") {
      if (!value(v)) return false;
      opt.pluginFiles.emplace_back(v);
    } else if (a == "--dialogs") {
      if (!value(v)) return false;
      opt.dialogs = v;
    } else if (a == "--frames") {
      if (!value(v)) return false;
      if (!ParseFrames(v, opt.firstFrame, opt.lastFrame, error)) return false;
      opt.framesGiven = true;
    } else if (a == "--out") {
      if (!value(v)) return false;
      opt.out = v;
    } else if (a == "--render") {
      opt.render = true;
    } else if (a == "--geometry") {
      opt.geometry = true;
    } else if (a == "--view") {
      opt.view = true;
    } else if (a == "--grid-stats") {
      opt.gridStats = true;
    } else if (a == "--particle-stats") {
      opt.particleStats = true;
    } else if (a == "--overwrite") {
      opt.overwrite = true;
    } else if (a == "--resume") {
      opt.resume = true;
    } else if (a == "--sub") {
      if (!value(v)) return false;
      LLONG entry = 0;
      if (!ParseFrame(v, entry) || entry < 1 || entry > MAXLONGl) {
        error = "--sub takes a sub-menu entry id above 0, not \"" + v + "\"";
        return false;
      }
      opt.sub = LONG(entry);
      opt.subGiven = true;
    } else if (a == "--memory-limit") {
      if (!value(v)) return false;
      if (!ParseByteSize(v, opt.memoryLimit)) {
        error = "--memory-limit takes a size such as 4G, 512M or 65536, not \"" + v + "\"";
        return false;
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      error = "unknown option " + a;
      return false;
    } else if (opt.command.empty()) {
      opt.command = a;
    } else {
      opt.args.push_back(a);
    }
  }
  if (opt.command.empty()) {
    error = "no command given";
    return false;
  }
  if (opt.command != "run" && opt.command != "list" && opt.command != "describe" && opt.command != "convert" &&
      opt.command != "command" && opt.command != "help") {
    error = "unknown command \"" + opt.command + "\"";
    return false;
  }
  if (opt.overwrite && opt.resume) {
    error = "--overwrite and --resume exclude each other";
    return false;
  }
  if (!ArgsFit(opt)) {
    error = "wrong arguments for \"" + opt.command + "\"";
    return false;
  }
  return true;
}

std::string Usage() {
  return "usage:\n"
         "  tolum run SCENE [--frames A..B] [--out DIR] [--render] [--view] [--geometry] [--grid-stats]\n"
         "            [--particle-stats] [--overwrite | --resume]\n"
         "                                                     simulate a scene file or document frame by frame;\n"
         "                                                     --render writes render/NNNN.png, --view the editor\n"
         "                                                     view's object pass from the first camera as\n"
         "                                                     view/NNNN.txt (what was drawn) and view/NNNN.png,\n"
         "                                                     --geometry\n"
         "                                                     geometry/<name>_NNNN.obj for every generator object\n"
         "                                                     whose output has points (world space; a repeated\n"
         "                                                     name gets -2, -3 ...), --grid-stats\n"
         "                                                     grids/NNNN.txt (resolution, range, hash per grid),\n"
         "                                                     --particle-stats particles/NNNN.txt (count, bounds,\n"
         "                                                     hash, largest speed per group and particle type);\n"
         "                                                     DIR/run.txt records the scene and the files written:\n"
         "                                                     frames of another scene there are neither played\n"
         "                                                     nor deleted unless --overwrite deletes them first or\n"
         "                                                     --resume keeps them and goes on\n"
         "                  [--memory-limit SIZE]              the budget a grid sized from the scene or its files\n"
         "                                                     may take (4G, 512M; default half the memory); a\n"
         "                                                     grid refused or not allocated ends the run non-zero\n"
         "  tolum list                                         registered plug-ins: id, kind, name, icon file\n"
         "  tolum describe ID|NAME                             a class's parameters after Init\n"
         "  tolum convert SCENE.json DOC | DOC SCENE.json      between scene files and documents\n"
         "  tolum command ID SCENE [--sub N] --out DIR         runs command ID (its sub-menu entry N) on the scene\n"
         "                                                     file or document and saves DIR/document.doc\n"
         "options for every command:\n"
         "  --plugins DIR   load every DIR/*/*.so (default: the build's plug-in folder)\n"
         "  --plugin FILE   load this library only\n"
         "  --dialogs FILE  a dialog script: answers to questions and what is done in windows (buttons,\n"
         "                  check boxes, timers, tree rows, parameters dropped on gadgets, viewer links),\n"
         "                  run when each window is open; a library named installer.so loads first\n";
}

}  // namespace tolum
