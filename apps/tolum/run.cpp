// tolum run: a scene file simulated frame by frame.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "commands.h"
#include "host/frame_report.h"
#include "host/memory.h"
#include "host/modeling.h"
#include "host/obj_file.h"
#include "host/render.h"
#include "hostscene/scene_loader.h"

namespace tolum {

namespace fs = std::filesystem;

namespace {

// Console and status lines into the log file; console lines also to standard output.
class RunLog {
 public:
  bool Open(const fs::path& file) {
    out_.open(file, std::ios::binary | std::ios::trunc);
    return bool(out_);
  }
  // Called by the host with its console lock held.
  void Add(const hostimpl::LogLine& line) {
    if (line.kind == hostimpl::LogKind::Console) {
      out_ << line.text << '\n';
      std::fprintf(stdout, "%s\n", line.text.c_str());
    } else {
      out_ << "[status] " << line.text << '\n';
    }
    out_.flush();
  }
  // Into the log file only.
  void Note(const std::string& text) {
    out_ << text << '\n';
    out_.flush();
  }
  // tolum's own errors and warnings go to the log as well.
  void Error(const std::string& text) {
    std::fprintf(stderr, "tolum: %s\n", text.c_str());
    if (out_) out_ << "tolum: " << text << '\n';
  }

 private:
  std::ofstream out_;
};

// The texts the scene hooks draw into a view of the frame (statistics).
std::vector<std::string> HookTexts(BaseDocument* doc) {
  std::vector<std::string> lines;
  BaseDraw bd;
  BaseDrawHelp bh(&bd, doc);
  hostimpl::SetDrawPass(bd, DRAWPASS_OBJECT);
  for (BaseSceneHook* hook = doc->GetFirstSceneHook(); hook; hook = hook->GetNext()) {
    auto* data = dynamic_cast<SceneHookData*>(hook->GetNodeData());
    if (!data) continue;
    hostimpl::ResetDrawState(bd);
    data->Draw(hook, doc, &bd, &bh, nullptr, 0);
  }
  for (const auto& r : hostimpl::DrawRecordsOfKind(bd, hostimpl::DrawKind::Texture))
    if (r.texture)
      for (const auto& t : hostimpl::BitmapTexts(*r.texture)) lines.push_back(t.text);
  return lines;
}

// Renders the frame at the scene's render size into render/NNNN.png.
bool WriteRender(const fs::path& folder, LONG frame, BaseDocument* doc, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  BaseContainer rdata;
  if (const RenderData* rd = doc->GetActiveRenderData()) rdata = rd->GetData();
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp) {
    error = "out of memory";
    return false;
  }
  const LONG result = RenderDocument(doc, rdata, bmp, RENDERFLAGS_EXTERNAL, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%04d.png", frame);
  bool ok = result == RENDERRESULT_OK;
  if (!ok) error = "the render failed with code " + std::to_string(result);
  else if (bmp->Save(Filename((folder / name).string().c_str()), FILTER_PNG) != IMAGERESULT_OK) {
    error = "cannot write " + (folder / name).string();
    ok = false;
  }
  BaseBitmap::Free(bmp);
  return ok;
}

// A file name part from an object's name: letters, digits, '.', '-' and '_' stay, the rest become '_'.
std::string FileNamePart(const std::string& name) {
  std::string out = name.empty() ? "object" : name;
  for (char& c : out)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  return out;
}

void CollectGenerators(BaseObject* op, std::vector<BaseObject*>& out) {
  for (; op; op = op->GetNext()) {
    if (op->GetInfo() & OBJECT_GENERATOR) out.push_back(op);
    CollectGenerators(op->GetDown(), out);
  }
}

// Every generator object of the document (depth first) whose current state (command 245) is a
// polygon object with points, in world space, into geometry/<name>_NNNN.obj; a name met again
// gets -2, -3 ... in document order. FALSE with `error` when a file cannot be written.
bool WriteGeometry(const fs::path& folder, LONG frame, BaseDocument* doc, std::string& error) {
  std::vector<BaseObject*> generators;
  CollectGenerators(doc->GetFirstObject(), generators);
  std::map<std::string, int> seen;
  for (BaseObject* op : generators) {
    std::string name = FileNamePart(op->GetName().c_str());
    if (const int n = ++seen[name]; n > 1) name += "-" + std::to_string(n);
    ModelingCommandData mcd;
    mcd.doc = doc;
    mcd.op = op;
    BaseObject* state = nullptr;
    if (SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) state = static_cast<BaseObject*>(mcd.result->GetIndex(0));
    AtomArray::Free(mcd.result);
    auto* poly = dynamic_cast<PolygonObject*>(state);
    if (poly && poly->GetPointCount() > 0) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      char file[32];
      std::snprintf(file, sizeof file, "_%04d.obj", frame);
      const fs::path path = folder / (name + file);
      if (!WriteObjFile(path, poly, poly->GetMl(), op->GetName().c_str())) {
        error = "cannot write " + path.string() + ": " + hostimpl::SystemReason();
        BaseObject::Free(state);
        return false;
      }
    }
    if (state) BaseObject::Free(state);
  }
  return true;
}

// What the scene hooks report of the frame just simulated.
FrameReport AskFrameReport(BaseDocument* doc, bool grids, bool particles) {
  FrameReport report(grids ? TRUE : FALSE, particles ? TRUE : FALSE);
  for (BaseSceneHook* hook = doc->GetFirstSceneHook(); hook; hook = hook->GetNext())
    hook->Message(MSG_FRAMEREPORT, &report);
  return report;
}

// FALSE with the system's reason.
bool WriteStats(const fs::path& folder, LONG frame, const std::vector<std::string>& lines, std::string& why) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  char name[32];
  std::snprintf(name, sizeof name, "%04d.txt", frame);
  std::FILE* f = std::fopen((folder / name).c_str(), "wb");
  if (!f) {
    why = (folder / name).string() + ": " + hostimpl::SystemReason();
    return false;
  }
  bool ok = true;
  for (const auto& l : lines) ok = ok && std::fprintf(f, "%s\n", l.c_str()) >= 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) why = (folder / name).string() + ": " + hostimpl::SystemReason();
  return ok;
}

// One line per record of the report into <folder>/NNNN.txt; FALSE after logging why not.
template <class Stats>
bool WriteReportStats(RunLog& log, const fs::path& folder, LLONG frame, const std::string& what,
                      const std::vector<Stats>& records) {
  std::vector<std::string> lines;
  for (const Stats& r : records) lines.push_back(FrameReport::Format(r));
  std::string why;
  if (WriteStats(folder, LONG(frame), lines, why)) return true;
  log.Error("cannot write the " + what + " statistics of frame " + std::to_string(frame) + ": " + why);
  return false;
}

}  // namespace

int Run(const Options& opt) {
  const fs::path scenePath = opt.args[0];
  const fs::path out = opt.out.empty() ? fs::path("out") / scenePath.stem() : opt.out;
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "tolum: cannot make the folder %s: %s\n", out.string().c_str(), ec.message().c_str());
    return 1;
  }
  RunLog log;
  if (!log.Open(out / "log.txt")) {
    std::fprintf(stderr, "tolum: cannot write %s: %s\n", (out / "log.txt").string().c_str(),
                 hostimpl::SystemReason().c_str());
    return 1;
  }
  hostimpl::SetLogSink([&log](const hostimpl::LogLine& line) { log.Add(line); });
  if (opt.memoryLimit > 0) hostimpl::SetMemoryBudget(opt.memoryLimit);

  int rc = 1;
  {
    PluginLoader plugins;
    std::string error;
    std::unique_ptr<hostscene::Scene> scene;
    if (!LoadPlugins(opt, plugins, error)) {
      log.Error(error);
    } else if (!(scene = hostscene::LoadSceneOrDocument(Filename(scenePath), &error))) {
      log.Error(error);
    } else {
      BaseDocument* doc = scene->GetDocument();
      // The run's output folder is the document's own: caches that write beside the document
      // land there, never beside the scene file.
      doc->SetDocumentPath(Filename(fs::absolute(out, ec)));
      SetActiveDocument(doc);
      // 64 bits: a range may end at the last 32-bit frame or span them all.
      const LLONG first = opt.framesGiven ? opt.firstFrame : scene->GetMinFrame();
      const LLONG last = opt.framesGiven ? opt.lastFrame : scene->GetMaxFrame();
      if (first < scene->GetMinFrame() || last > scene->GetMaxFrame())
        log.Error("warning: frames " + std::to_string(first) + ".." + std::to_string(last) +
                  " reach outside the scene's frames " + std::to_string(scene->GetMinFrame()) + ".." +
                  std::to_string(scene->GetMaxFrame()) + "; they run all the same");
      rc = 0;
      for (LLONG frame = first; frame <= last; ++frame) {
        scene->SetFrame(LONG(frame));
        const auto started = std::chrono::steady_clock::now();
        // Animation, expressions and caches: flags 2, 4 and 8.
        doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const FrameReport report = AskFrameReport(doc, opt.gridStats, opt.particleStats);
        std::map<std::string, size_t> numbers;  // substeps are counted per simulation
        for (const FrameReport::Substep& s : report.GetSubsteps())
          log.Note("frame " + std::to_string(frame) + ", " + FrameReport::Format(s, ++numbers[s.scene]));
        const std::vector<std::string> stats = HookTexts(doc);
        std::string why;
        if (!stats.empty() && !WriteStats(out / "stats", LONG(frame), stats, why)) {
          log.Error("cannot write the statistics of frame " + std::to_string(frame) + ": " + why);
          rc = 1;
          break;
        }
        if ((opt.gridStats && !WriteReportStats(log, out / "grids", frame, "grid", report.GetGrids())) ||
            (opt.particleStats && !WriteReportStats(log, out / "particles", frame, "particle", report.GetParticles()))) {
          rc = 1;
          break;
        }
        std::string geometryError;
        if (opt.geometry && !WriteGeometry(out / "geometry", LONG(frame), doc, geometryError)) {
          log.Error("frame " + std::to_string(frame) + ": " + geometryError);
          rc = 1;
          break;
        }
        std::string renderError;
        if (opt.render && !WriteRender(out / "render", LONG(frame), doc, renderError)) {
          log.Error("frame " + std::to_string(frame) + ": " + renderError);
          rc = 1;
          break;
        }
        // An object that could not have its data leaves the frame incomplete: the run says so and stops.
        for (const FrameReport::Failure& f : report.GetFailures()) {
          log.Error("frame " + std::to_string(frame) + ": " + f.text);
          rc = 1;
        }
        if (rc != 0) break;
        const size_t substeps = report.GetSubsteps().size();
        std::printf("tolum: frame %s (%s of %s): %zu substep%s, %.3f s\n", std::to_string(frame).c_str(),
                    std::to_string(frame - first + 1).c_str(), std::to_string(last - first + 1).c_str(), substeps,
                    substeps == 1 ? "" : "s", seconds);
        std::fflush(stdout);
      }
      SetActiveDocument(nullptr);
    }
    // End of activity, then the documents go, then the libraries.
    plugins.EndActivity();
    scene.reset();
    plugins.Unload();
  }
  hostimpl::SetLogSink(nullptr);
  return rc;
}

}  // namespace tolum
