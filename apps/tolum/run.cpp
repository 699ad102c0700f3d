// tolum run: a scene file simulated frame by frame.
#include <cstdio>
#include <fstream>
#include <mutex>

#include "commands.h"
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
  // tolum's own errors go to the log as well.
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

bool WriteStats(const fs::path& folder, LONG frame, const std::vector<std::string>& lines) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  char name[32];
  std::snprintf(name, sizeof name, "%04d.txt", frame);
  std::ofstream f(folder / name, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) f << l << '\n';
  return bool(f);
}

}  // namespace

int Run(const Options& opt) {
  const fs::path scenePath = opt.args[0];
  const fs::path out = opt.out.empty() ? fs::path("out") / scenePath.stem() : opt.out;
  std::error_code ec;
  fs::create_directories(out, ec);
  RunLog log;
  if (ec || !log.Open(out / "log.txt")) {
    std::fprintf(stderr, "tolum: cannot write %s\n", (out / "log.txt").string().c_str());
    return 1;
  }
  hostimpl::SetLogSink([&log](const hostimpl::LogLine& line) { log.Add(line); });

  int rc = 1;
  {
    PluginLoader plugins;
    std::string error;
    std::unique_ptr<hostscene::Scene> scene;
    if (!LoadPlugins(opt, plugins, error)) {
      log.Error(error);
    } else if (!(scene = hostscene::LoadScene(Filename(scenePath), &error))) {
      log.Error(error);
    } else {
      BaseDocument* doc = scene->GetDocument();
      SetActiveDocument(doc);
      const LONG first = opt.framesGiven ? opt.firstFrame : scene->GetMinFrame();
      const LONG last = opt.framesGiven ? opt.lastFrame : scene->GetMaxFrame();
      rc = 0;
      for (LONG frame = first; frame <= last; ++frame) {
        scene->SetFrame(frame);
        // Animation, expressions and caches: flags 2, 4 and 8.
        doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
        const std::vector<std::string> stats = HookTexts(doc);
        if (!stats.empty() && !WriteStats(out / "stats", frame, stats)) {
          log.Error("cannot write the statistics of frame " + std::to_string(frame));
          rc = 1;
          break;
        }
        std::string renderError;
        if (opt.render && !WriteRender(out / "render", frame, doc, renderError)) {
          log.Error("frame " + std::to_string(frame) + ": " + renderError);
          rc = 1;
          break;
        }
        std::printf("tolum: frame %d (%d of %d)\n", frame, frame - first + 1, last - first + 1);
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
