#include "commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/description.h"
#include "host/dialog_script.h"
#include "host/dialogs.h"
#include "host/graph.h"
#include "host/plugin_registration.h"
#include "host/render.h"
#include "host/safe_open.h"
#include "host_services.h"
#include "hostscene/scene_loader.h"

#ifndef PTL_PLUGIN_DIR
#define PTL_PLUGIN_DIR "plugins"
#endif

namespace tolum {

namespace fs = std::filesystem;
using hostimpl::NodeKind;
using hostimpl::NodeType;

bool LoadPlugins(const Options& opt, PluginLoader& plugins, std::string& error) {
  // Queued before the first library: a modal dialog may open at system start.
  if (!opt.dialogs.empty()) {
    hostscene::DialogScript script;
    if (!hostscene::LoadDialogScript(Filename(opt.dialogs), script, &error)) return false;
    for (bool yes : script.answers) hostimpl::PushQuestionAnswer(yes);
    hostimpl::QueueDialogSteps(script.steps);
  }
  for (const auto& f : opt.pluginFiles)
    if (!plugins.LoadLibrary(f, error)) return false;
  if (opt.pluginFiles.empty() || !opt.pluginFolders.empty()) {
    std::vector<fs::path> folders = opt.pluginFolders;
    if (folders.empty()) folders.emplace_back(PTL_PLUGIN_DIR);
    for (const auto& folder : folders)
      if (!plugins.LoadFolder(folder, error)) return false;
  }
  plugins.HostStarted();
  PumpWindows();
  return true;
}

void PumpWindows() {
  hostimpl::PumpCoreEvents();
  hostimpl::RunDialogStepsOnOpenWindows();
}

void ReportDialogSteps() {
  for (const std::string& line : hostimpl::DialogStepLog()) std::fprintf(stderr, "tolum: dialog: %s\n", line.c_str());
  const std::size_t left = hostimpl::PendingDialogSteps();
  if (left > 0)
    std::fprintf(stderr, "tolum: warning: %zu dialog script step(s) never ran: their window was not open\n", left);
}

int List(const Options& opt, PluginLoader& plugins) {
  // A plug-in may register without a display name (the host shows it nowhere); its row still says
  // what it is rather than ending in an empty field.
  for (const PluginInfo& p : RegisteredPlugins()) {
    const std::string name = p.name.empty() ? "(registered without a display name)" : p.name;
    std::printf("%d\t%s\t%s%s%s\n", p.id, p.kind.c_str(), name.c_str(), p.icon.empty() ? "" : "\t", p.icon.c_str());
  }
  return 0;
}

namespace {

bool ParseId(const std::string& s, LONG& id) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance of two short names.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Up to three registered names nearest to `key` (case aside): those that contain it first, then by
// edit distance within half the key's length.
std::vector<std::string> ClosestNames(const std::string& key) {
  const std::string k = Lower(key);
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const NodeType* t : hostimpl::RegisteredNodeTypes()) {
    const std::string name = t->name.Std();
    if (name.empty()) continue;
    const std::string n = Lower(name);
    const std::size_t d = n.find(k) != std::string::npos ? 0 : EditDistance(k, n) + 1;
    if (d <= k.size() / 2 + 1) ranked.emplace_back(d, name);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  for (const auto& [d, name] : ranked) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    if (out.size() == 3) break;
  }
  return out;
}

// By id, else by display name among every kind: the exact name first, else the name regardless of case.
const NodeType* FindClass(const std::string& key, std::string& error) {
  LONG id = 0;
  if (ParseId(key, id)) {
    if (const NodeType* t = hostimpl::FindNodeType(id)) return t;
    error = "no class has the id " + key;
    return nullptr;
  }
  std::vector<const NodeType*> found;
  for (const NodeType* t : hostimpl::RegisteredNodeTypes())
    if (t->name.Std() == key) found.push_back(t);
  if (found.empty()) {
    const std::string lower = Lower(key);
    for (const NodeType* t : hostimpl::RegisteredNodeTypes())
      if (Lower(t->name.Std()) == lower) found.push_back(t);
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    error = "no class is named \"" + key + "\"";
    const std::vector<std::string> close = ClosestNames(key);
    for (std::size_t i = 0; i < close.size(); ++i) {
      error += i == 0 ? "; did you mean " : (i + 1 == close.size() ? " or " : ", ");
      error += Quote(close[i]);
    }
    if (!close.empty()) error += "?";
  } else {
    // A stream: g++ 12's -Wrestrict misreads the inlined string concatenations here.
    std::ostringstream text;
    text << '"' << key << "\" names several classes (ids";
    for (const NodeType* t : found) text << ' ' << t->id;
    text << "); give the id";
    error = text.str();
  }
  return nullptr;
}

std::string TypeName(LONG type) {
  switch (type) {
    case DA_LONG: return "LONG";
    case DTYPE_BOOL: return "BOOL";
    case DA_REAL: return "REAL";
    case DA_VECTOR: return "VECTOR";
    case DA_MATRIX: return "MATRIX";
    case DA_TIME: return "TIME";
    case DA_STRING: return "STRING";
    case DA_FILENAME: return "FILENAME";
    case DA_ALIASLINK: return "LINK";
    case DA_CONTAINER: return "CONTAINER";
    case DTYPE_BUTTON: return "BUTTON";
    case CUSTOMDATATYPE_INEXCLUDE_LIST: return "IN_EXCLUDE";
    case CUSTOMDATATYPE_SPLINE: return "SPLINE";
    case 1000481: return "GRADIENT";
    default: return std::to_string(type);
  }
}

// A value as a scene file writes it.
std::string ValueText(const GeData& d, LONG dtype, const BaseDocument* doc) {
  auto vec = [](const Vector& v) {
    return "[" + RealToString(v.x).Std() + ", " + RealToString(v.y).Std() + ", " + RealToString(v.z).Std() + "]";
  };
  switch (d.GetType()) {
    case DA_NIL: return "(absent)";
    case DA_LONG:
      if (dtype == DTYPE_BOOL) return d.GetLong() ? "true" : "false";
      return std::to_string(d.GetLong());
    case DA_REAL: return RealToString(d.GetReal()).Std();
    case DA_VECTOR: return vec(d.GetVector());
    case DA_STRING:
    case DA_FILENAME: return Quote(d.GetString().Std());
    case DA_ALIASLINK: {
      BaseList2D* target = d.GetLink(doc);
      return target ? "{\"link\": " + Quote(target->GetName().Std()) + "}" : "{\"link\": null}";
    }
    case CUSTOMDATATYPE_INEXCLUDE_LIST: {
      auto* list = static_cast<InExcludeData*>(d.GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST));
      return "{\"list\": " + std::to_string(list ? list->GetObjectCount() : 0) + " entries}";
    }
    case CUSTOMDATATYPE_SPLINE: {
      auto* curve = static_cast<SplineData*>(d.GetCustomDataType(CUSTOMDATATYPE_SPLINE));
      // A stream: g++ 12's -Wrestrict misreads the inlined string concatenations here.
      std::ostringstream text;
      text << "{\"spline\": [";
      for (LONG i = 0; curve && i < curve->GetKnotCount(); ++i) {
        const Vector& p = curve->GetKnot(i)->vPos;
        text << (i ? ", [" : "[") << RealToString(p.x).Std() << ", " << RealToString(p.y).Std() << "]";
      }
      text << "]}";
      return text.str();
    }
    default: {
      std::string text = "(";  // appended, not prefixed: g++ 12 -Wrestrict misreads an inlined prefix
      text += TypeName(d.GetType());
      return text + ")";
    }
  }
}

// One node of the class with its `Init` done; scene hooks live in a document.
struct Instance {
  BaseList2D* node = nullptr;
  BaseDocument* doc = nullptr;
  NodeKind kind = NodeKind::Object;

  explicit Instance(const NodeType& t) : kind(t.kind) {
    switch (t.kind) {
      case NodeKind::Object: node = BaseObject::Alloc(t.id); break;
      case NodeKind::Tag: node = BaseTag::Alloc(t.id); break;
      case NodeKind::VideoPost: node = BaseVideoPost::Alloc(t.id); break;
      case NodeKind::Material: node = BaseMaterial::Alloc(t.id); break;
      case NodeKind::Shader: node = BaseShader::Alloc(t.id); break;
      case NodeKind::SceneHook:
        doc = BaseDocument::Alloc();
        node = doc ? doc->FindSceneHook(t.id) : nullptr;
        break;
      case NodeKind::GraphNode:
        // A graph operator lives in the graph of an expression tag.
        doc = BaseDocument::Alloc();
        if (BaseObject* holder = doc ? BaseObject::Alloc(Onull) : nullptr) {
          doc->InsertObject(holder, nullptr, nullptr);
          if (GvNodeMaster* master = GvGetNodeMaster(holder->MakeTag(Texpresso))) node = master->CreateNode(t.id);
        }
        break;
    }
  }
  ~Instance() {
    if (doc) {
      BaseDocument::Free(doc);
      return;
    }
    if (!node) return;
    switch (kind) {
      case NodeKind::Object: {
        auto* o = static_cast<BaseObject*>(node);
        BaseObject::Free(o);
        break;
      }
      case NodeKind::Tag: {
        auto* t = static_cast<BaseTag*>(node);
        BaseTag::Free(t);
        break;
      }
      case NodeKind::VideoPost: {
        auto* v = static_cast<BaseVideoPost*>(node);
        BaseVideoPost::Free(v);
        break;
      }
      case NodeKind::Material: {
        auto* m = static_cast<BaseMaterial*>(node);
        BaseMaterial::Free(m);
        break;
      }
      case NodeKind::Shader: {
        auto* s = static_cast<BaseShader*>(node);
        BaseShader::Free(s);
        break;
      }
      case NodeKind::SceneHook:
      case NodeKind::GraphNode: break;
    }
  }
};

// The id of the description a class shows: its own, else the base of its kind (0: none).
LONG DescriptionIdOf(const NodeType& t) {
  if (hostimpl::IsDescriptionRegistered(t.id)) return t.id;
  switch (t.kind) {
    case NodeKind::Object: return hostimpl::ID_OBASE;
    case NodeKind::Tag: return hostimpl::ID_TBASE;
    case NodeKind::VideoPost: return hostimpl::ID_VPBASE;
    case NodeKind::Material: return hostimpl::ID_MBASE;
    case NodeKind::Shader: return hostimpl::ID_XBASE;
    case NodeKind::SceneHook:
    case NodeKind::GraphNode: break;
  }
  return 0;
}

// A cycle's entries as `0 = "Play Back", 1 = "Record"` (labels as scene files give them: quoted, as
// some hold commas); empty for a parameter without one.
std::string CycleText(const Description& desc, LONG id) {
  const BaseContainer* bc = desc.GetParameterI(DescID(id));
  const BaseContainer* cycle = bc ? bc->GetContainerInstance(DESC_CYCLE) : nullptr;
  std::string text;
  for (LONG i = 0; cycle && i < cycle->GetCount(); ++i) {
    if (i) text += ", ";
    text += std::to_string(cycle->GetIndexId(i));
    text += " = ";
    text += Quote(cycle->GetString(cycle->GetIndexId(i)).Std());
  }
  return text;
}

}  // namespace

int Describe(const Options& opt, PluginLoader& plugins) {
  std::string error;
  const NodeType* t = FindClass(opt.args[0], error);
  if (!t) {
    std::fprintf(stderr, "tolum: %s\n", error.c_str());
    return 1;
  }
  int rc = 0;
  {
    Instance inst(*t);
    if (!inst.node) {
      std::fprintf(stderr, "tolum: class %d (%s) could not be made\n", t->id, t->name.c_str());
      rc = 1;
    } else {
      std::printf("%d\t%s\t%s\n", t->id, KindName(t->kind), t->name.c_str());
      std::vector<LONG> shown;
      const LONG descId = DescriptionIdOf(*t);
      Description desc;
      if (descId) desc.LoadDescription(descId);
      for (const auto& p : hostimpl::DescribeParameters(descId)) {
        if (p.dtype == DTYPE_GROUP || p.dtype == DTYPE_SEPARATOR || p.dtype == DTYPE_STATICTEXT) continue;
        GeData value;
        std::string text = "-";
        if (p.dtype != DTYPE_BUTTON) {
          inst.node->GetParameter(DescID(p.id), value);
          text = ValueText(value, p.dtype, inst.doc);
        }
        // A cycle's values follow with their labels, the numbers scene files give.
        const std::string cycle = CycleText(desc, p.id);
        std::printf("%d\t%s\t%s\t%s%s%s\n", p.id, p.symbol.c_str(), TypeName(p.dtype).c_str(), text.c_str(),
                    cycle.empty() ? "" : "\t", cycle.c_str());
        shown.push_back(p.id);
      }
      // Values `Init` writes that the description does not show.
      const BaseContainer* bc = inst.node->GetDataInstance();
      for (LONG i = 0; i < bc->GetCount(); ++i) {
        const LONG id = bc->GetIndexId(i);
        if (std::find(shown.begin(), shown.end(), id) != shown.end()) continue;
        const GeData& d = *bc->GetIndexData(i);
        std::printf("%d\t-\t%s\t%s\n", id, TypeName(d.GetType()).c_str(), ValueText(d, d.GetType(), inst.doc).c_str());
      }
    }
    plugins.EndActivity();
  }
  return rc;
}

int Convert(const Options& opt, PluginLoader& plugins) {
  const fs::path in = opt.args[0], out = opt.args[1];
  std::string error;
  std::unique_ptr<hostscene::Scene> scene;
  BaseDocument* doc = nullptr;
  // The input by its content; the output by its name.
  scene = hostscene::LoadSceneOrDocument(Filename(in), &error);
  if (scene) doc = scene->GetDocument();
  bool ok = doc != nullptr;
  std::vector<std::string> leftOut;
  if (ok && out.extension() == ".json") {
    const std::string text = hostscene::WriteScene(doc, &leftOut);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = f && std::fclose(f) == 0 && ok;
    if (!ok) error = out.string() + ": cannot be written: " + hostimpl::SystemReason();
  } else if (ok) {
    ok = SaveDocumentFile(doc, Filename(out), error);
  }
  plugins.EndActivity();
  scene.reset();
  if (!ok) {
    std::fprintf(stderr, "tolum: %s\n", error.c_str());
    return 1;
  }
  std::printf("tolum: wrote %s\n", out.string().c_str());
  // The file is written, but it is not the whole document.
  for (const std::string& line : leftOut) std::fprintf(stderr, "tolum: left out of %s: %s\n", out.string().c_str(), line.c_str());
  return leftOut.empty() ? 0 : 1;
}

namespace {

// Whether a texture tag of `op` or of an object below it carries `mat`.
bool Carries(BaseObject* op, BaseMaterial* mat, BaseDocument* doc) {
  for (; op; op = op->GetNext()) {
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
      if (t->GetType() == Ttexture && t->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc) == mat) return true;
    if (Carries(op->GetDown(), mat, doc)) return true;
  }
  return false;
}

// A material the command added that no object carries renders nothing (a preset scene brings its
// gas material without the object that encloses the simulation): one line for each.
void NoteMaterialsOnNoObject(BaseDocument* doc, const std::vector<BaseMaterial*>& before) {
  for (BaseMaterial* m = doc->GetFirstMaterial(); m; m = m->GetNext())
    if (std::find(before.begin(), before.end(), m) == before.end() && !Carries(doc->GetFirstObject(), m, doc))
      std::fprintf(stderr,
                   "tolum: note: the material \"%s\" is on no object, so pictures show nothing of it: give it "
                   "to an object that encloses the simulation (README, \"Preset commands\")\n",
                   m->GetName().Std().c_str());
}

// Runs the command on the active document; FALSE with `error` when it cannot or answers FALSE.
bool RunCommandOn(const Options& opt, LONG id, BaseDocument* doc, std::string& error) {
  BasePlugin* plugin = FindPlugin(id, PLUGINTYPE_COMMAND);
  auto* command = plugin ? static_cast<CommandData*>(plugin->GetData()) : nullptr;
  if (!command) {
    error = "no command has the id " + std::to_string(id);
    return false;
  }
  if (opt.subGiven) {
    // As the host does before it shows a command's sub-menu.
    command->Message(COMMAND_MSG_PREPARE, nullptr);
    BaseContainer submenu;
    command->GetSubContainer(doc, submenu);
  }
  if (!CallCommand(id, opt.subGiven ? opt.sub : 0)) {
    error = "command " + std::to_string(id) + " failed";
    return false;
  }
  // The windows the command opened get their scripted steps.
  PumpWindows();
  return true;
}

}  // namespace

int RunCommand(const Options& opt, PluginLoader& plugins) {
  LONG id = 0;
  std::string error;
  bool ok = ParseId(opt.args[0], id);
  if (!ok) error = "a command is given by its id, not \"" + opt.args[0] + "\"";
  std::unique_ptr<hostscene::Scene> scene;
  BaseDocument* doc = nullptr;
  if (ok) {
    scene = hostscene::LoadSceneOrDocument(Filename(fs::path(opt.args[1])), &error);
    doc = scene ? scene->GetDocument() : nullptr;
    ok = doc != nullptr;
  }
  if (ok) {
    std::vector<BaseMaterial*> before;
    for (BaseMaterial* m = doc->GetFirstMaterial(); m; m = m->GetNext()) before.push_back(m);
    SetActiveDocument(doc);
    ok = RunCommandOn(opt, id, doc, error);
    SetActiveDocument(nullptr);
    if (ok) NoteMaterialsOnNoObject(doc, before);
  }
  const fs::path out = opt.out / "document.doc";
  if (ok) {
    std::error_code ec;
    fs::create_directories(opt.out, ec);
    // A link planted in the folder would carry the document to wherever it points.
    error = WriteTargetRefusal(out);
    ok = error.empty() && SaveDocumentFile(doc, Filename(out), error);
  }
  plugins.EndActivity();
  scene.reset();
  if (!ok) {
    std::fprintf(stderr, "tolum: %s\n", error.c_str());
    return 1;
  }
  std::printf("tolum: wrote %s\n", out.string().c_str());
  return 0;
}

}  // namespace tolum
