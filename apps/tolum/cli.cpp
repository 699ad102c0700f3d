/*
 * Turns the program's argument list into an Options and builds the usage text for it.
 * ParseCommandLine makes one pass that fills the options and collects plain words, then a second
 * stage that settles help, the command name and the argument count. The parsing functions report
 * failure by returning false with a one-sentence reason in the caller's error string, so nothing
 * here prints or exits. Usage stands apart from parsing: it looks at a command name alone and
 * describes the same options and defaults in words, so a change to an option has to be made in
 * both places.
 */
#include "cli.h"

#include <charconv>
#include <cstdint>

#ifndef PTL_PLUGIN_DIR
// Has to stay a string literal, since the usage text splices it in by literal concatenation; a
// definition from the build takes precedence over this one.
#define PTL_PLUGIN_DIR "plugins"
#endif

namespace tolum {

namespace {

// Reads a whole decimal number: from_chars must succeed and stop exactly at the end, so "12x", "
// 12" and "+12" are refused while "-5" is accepted. A number too large for LLONG fails as well.
// Despite its name it also serves --sub and the digits of a byte size.
bool ParseFrame(std::string_view s, LLONG& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// "A..B" or a single frame "A"; both within the frames a document can hold.
bool ParseFrames(const std::string& s, LONG& first, LONG& last, std::string& error) {
  // Set before any parsing so that each early return below already carries it. After a true return
  // the text is still there, so error means something only together with false.
  error = "--frames takes A..B with A <= B, not \"" + s + "\"";
  // Splits at the first "..": "0..23" gives 0 and 23, "-5..-1" gives -5 and -1, and a lone "7"
  // becomes 7..7. "..5" and "1..2..3" fail because one half is not a whole number.
  const auto dots = s.find("..");
  LLONG a = 0, b = 0;
  if (dots == std::string::npos) {
    if (!ParseFrame(s, a)) return false;
    b = a;
  } else if (!ParseFrame(std::string_view(s).substr(0, dots), a) ||
             !ParseFrame(std::string_view(s).substr(dots + 2), b) || a > b) {
    return false;
  }
  // The numbers were read as LLONG so that one outside LONG can be named here instead of being cut
  // down by the casts below. The outputs are written only once both have passed.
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

// The names KnownCommand accepts; "help" is absent because ParseCommandLine rewrites it first. A
// new command also needs a branch in ArgumentsProblem, without which its argument count goes
// unchecked, and one in Usage, without which it gets the general text.
const char* const kCommands[] = {"run", "list", "describe", "convert", "command"};

bool KnownCommand(const std::string& c) {
  for (const char* k : kCommands)
    if (c == k) return true;
  return false;
}

// Empty when the command's arguments fit; else what is missing or too much.
std::string ArgumentsProblem(const Options& opt) {
  const size_t n = opt.args.size();
  const std::string& c = opt.command;
  // Names the first surplus argument, so it may be called only when there are more than `wanted`:
  // "run a.json b.json" gives "run" takes 1 argument, not "b.json".
  const auto extra = [&](size_t wanted) {
    return "\"" + c + "\" takes " + (wanted == 0 ? std::string("no arguments") : std::to_string(wanted) + " argument" +
                                      (wanted == 1 ? "" : "s")) + ", not \"" + opt.args[wanted] + "\"";
  };
  if (c == "run") {
    if (n == 0) return "run: the scene is missing (tolum run SCENE.json)";
    if (n > 1) return extra(1);
  } else if (c == "describe") {
    if (n == 0) return "describe: the class is missing (tolum describe NAME or ID)";
    if (n > 1) return extra(1);
  } else if (c == "list") {
    if (n > 0) return extra(0);
  } else if (c == "convert") {
    if (n < 2) return "convert: " + std::string(n == 0 ? "the input and the output are" : "the output is") +
                      " missing (tolum convert IN OUT)";
    if (n > 2) return extra(2);
  } else if (c == "command") {
    if (n < 2) return "command: " + std::string(n == 0 ? "the command id and the scene are" : "the scene is") +
                      " missing (tolum command ID SCENE --out DIR)";
    if (n > 2) return extra(2);
    // Checked here and not while reading options, because --out may come after the arguments and
    // "run" can do without it.
    if (opt.out.empty()) return "command: --out is missing (tolum command ID SCENE --out DIR)";
  }
  return {};
}

}  // namespace

// Reads a positive size with an optional one-letter suffix in steps of 1024: "4G" is 4 << 30 =
// 4294967296, and "65536" is taken as bytes. "4GB", a bare "G", zero and negative sizes are
// refused, and `bytes` is left alone on failure.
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
  // Comparing with the limit shifted down catches overflow before the shift happens: with T the
  // largest count is INT64_MAX >> 40 = 8388607, so "8388608T" is refused.
  if (!ParseFrame(digits, v) || v <= 0 || v > (INT64_MAX >> shift)) return false;
  bytes = v << shift;
  return true;
}

// Options may stand before, between or after the plain words. A repeated --out, --dialogs,
// --frames, --sub or --memory-limit keeps its last value, while --plugins and --plugin add up. On
// false, opt may be partly filled.
bool ParseCommandLine(int argc, char** argv, Options& opt, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument whatever it looks like, which lets "--frames -5..-1" through, and
    // advances i so the loop does not read it again as a word.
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
      opt.help = true;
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
      // Reached by anything with two dashes that matched nothing above; a word with a single dash,
      // other than -h, goes on as a command or argument.
      error = "unknown option " + a;
      return false;
    } else if (opt.command.empty()) {
      // The first plain word is the command and later ones are its arguments; whether they fit is
      // judged after the loop, when all are known.
      opt.command = a;
    } else {
      opt.args.push_back(a);
    }
  }
  // "tolum --help", "tolum help" and "tolum help COMMAND" as well as "tolum COMMAND --help".
  if (opt.command == "help") {
    // "help run" becomes the same state as "run --help"; words after the command name are dropped.
    opt.help = true;
    opt.command = opt.args.empty() ? std::string() : opt.args[0];
    opt.args.clear();
  }
  // Help returns before the argument checks, so "tolum run --help" is not refused for its missing
  // scene. An unknown command still is, and an empty one is fine.
  if (opt.help) {
    if (!opt.command.empty() && !KnownCommand(opt.command)) {
      error = "unknown command \"" + opt.command + "\"";
      return false;
    }
    return true;
  }
  if (opt.command.empty()) {
    error = "no command given";
    return false;
  }
  if (!KnownCommand(opt.command)) {
    error = "unknown command \"" + opt.command + "\"";
    return false;
  }
  if (opt.overwrite && opt.resume) {
    error = "--overwrite and --resume exclude each other";
    return false;
  }
  // Comes after the command is known to be valid, since ArgumentsProblem finds no problem with a
  // name it has no branch for.
  if (const std::string problem = ArgumentsProblem(opt); !problem.empty()) {
    error = problem;
    return false;
  }
  return true;
}

namespace {

const char* const kCommonOptions =
    "options of every command:\n"
    "  --plugins DIR        load every DIR/*/*.so; may be given more than once\n"
    "                       (default: the build's plug-in folder, " PTL_PLUGIN_DIR ")\n"
    "  --plugin FILE        load this library only (default: none; with --plugins as well, both)\n"
    "  --dialogs FILE       a dialog script: answers to questions and what is done in windows (buttons,\n"
    "                       check boxes, timers, tree rows, parameters dropped on gadgets, viewer links),\n"
    "                       run when each window is open; a library named installer.so loads first\n"
    "                       (default: none; a question is answered no)\n"
    "  --help, -h           this text\n";

}  // namespace

// Gives one command's text followed by the common options; an empty name, or one without a branch
// here, gets the summary of all commands.
std::string Usage(const std::string& command) {
  std::string text;
  if (command == "run") {
    text =
        "usage: tolum run SCENE [options]\n"
        "Simulates a scene file (.json) or document frame by frame into an output folder: its caches'\n"
        "files, log.txt, run.txt (what made the frames), stats/NNNN.txt while a scene shows statistics, and\n"
        "what the options below ask for.\n"
        "  --out DIR            the output folder (default: out/<scene file name without .json>)\n"
        "  --frames A..B        the frames to run, both included, or one frame A (default: the scene's own)\n"
        "  --render             render/NNNN.png: each frame rendered from the scene's first camera at its\n"
        "                       render size (default: off)\n"
        "  --view               view/NNNN.txt and view/NNNN.png: the editor view's object pass from the first\n"
        "                       camera (default: off)\n"
        "  --geometry           geometry/<name>_NNNN.obj for every generator object whose output has points\n"
        "                       or lines, in world space; a repeated name gets -2, -3 ... (default: off)\n"
        "  --grid-stats         grids/NNNN.txt: resolution, range and hash of every grid (default: off)\n"
        "  --particle-stats     particles/NNNN.txt: count, bounds, hash and largest speed per particle group\n"
        "                       and type (default: off)\n"
        "  --overwrite          replace the files an earlier run recorded in DIR/run.txt; they are kept\n"
        "                       until this run's first frame is complete (default: off; frames of another\n"
        "                       scene in DIR refuse the run)\n"
        "  --resume             keep the frames an earlier run of the same scene recorded, which the caches\n"
        "                       play, and go on (default: off; excludes --overwrite)\n"
        "  --memory-limit SIZE  the budget of the run's grids and particles together: 4G, 512M, 65536\n"
        "                       (default: half the machine's memory, or half the address-space limit\n"
        "                       of the process, ulimit -v, when that is less); grids or particles over\n"
        "                       it end the run non-zero\n";
  } else if (command == "list") {
    text =
        "usage: tolum list [options]\n"
        "Lists every class the plug-ins register, one line each: id, kind, name, icon file (a class\n"
        "registered without a display name says so in place of its name).\n";
  } else if (command == "describe") {
    text =
        "usage: tolum describe NAME|ID [options]\n"
        "Lists a class's parameters as its Init leaves them, one line each: id, symbol, type, value and,\n"
        "for a choice, its values with their labels. A name matches regardless of case; when none\n"
        "matches, the closest names are suggested.\n";
  } else if (command == "convert") {
    text =
        "usage: tolum convert IN OUT [options]\n"
        "Converts between scene files and documents: IN is read by its content (a scene file or a\n"
        "document), OUT is written by its name (.json: a scene file with parameter symbols and choice\n"
        "labels; any other name: a document).\n";
  } else if (command == "command") {
    text =
        "usage: tolum command ID SCENE --out DIR [--sub N] [options]\n"
        "Runs the plug-in command ID on the scene file or document and saves it as DIR/document.doc.\n"
        "  --out DIR            the folder of document.doc (no default: required)\n"
        "  --sub N              run entry N of the command's sub-menu (default: the command itself)\n";
  } else {
    return "usage:\n"
           "  tolum run SCENE [--out DIR] [--frames A..B] [--render] [--view] [--geometry] [--grid-stats]\n"
           "            [--particle-stats] [--overwrite | --resume] [--memory-limit SIZE]\n"
           "                                      simulate a scene file or document frame by frame\n"
           "  tolum list                          registered classes: id, kind, name, icon file\n"
           "  tolum describe NAME|ID              a class's parameters after Init\n"
           "  tolum convert IN OUT                between scene files and documents\n"
           "  tolum command ID SCENE --out DIR [--sub N]\n"
           "                                      run a plug-in command on a scene and save the document\n"
           "  tolum COMMAND --help                that command's options and their defaults\n" +
           std::string(kCommonOptions);
  }
  return text + kCommonOptions;
}

}  // namespace tolum
