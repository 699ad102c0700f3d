#include "nodebase/scene_hook.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/carried_state.h"
#include "core/carried_tag.h"
#include "core/grid_exposure.h"
#include "core/object_collector.h"
#include "core/particle_exposure.h"
#include "core/state_digest.h"
#include "core/channel.h"
#include "nodebase/property_names.h"
#include "particles/particle_properties.h"
#include "host/frame_report.h"
#include "nodebase/tl_node_data.h"
#include "nodebase/tolum_node.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr LONG kSimulationPriority = EXECUTIONPRIORITY_DYNAMICS;
// Document event that marks the start of a render from the picture viewer.
constexpr LONG kDocumentInfoRenderStart = 1001;
// Alpha mode and texture flags of the statistics boxes.
constexpr LONG kStatisticsAlphaMode = 12;
constexpr LONG kStatisticsTextureFlags = 0x200001;
constexpr TolumHook::Color kWhite{255, 255, 255};
constexpr TolumHook::Color kOrange{255, 170, 24};
constexpr TolumHook::Color kFirstBackground{60, 73, 92};
constexpr LONG kBackgroundStep = 40;
constexpr const char* kTypeLabels[ParticleGroup::kParticleTypes] = {"Passive (", "Vorticity (", "Liquid (",
                                                                    "Diffuse ("};

LONG CurrentFrame(const BaseDocument* doc) { return FrameController::TimeToFrame(doc->GetTime(), doc->GetFps()); }

Bool LeftMouseHeld() {
  InputState state;
  return GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, state) && state.value != 0;
}

// Whether the pass simulates: always with animation; otherwise only a cache-building pass with
// expressions or for a render, and never while moving, dragging or for the camera alone.
Bool FlagsSimulate(LONG flags) {
  if (flags & EXECUTIONFLAGS_ANIMATION) return TRUE;
  if (flags & (EXECUTIONFLAGS_INMOVE | EXECUTIONFLAGS_CAMERAONLY | EXECUTIONFLAGS_INDRAG)) return FALSE;
  if (!(flags & EXECUTIONFLAGS_CACHEBUILDING)) return FALSE;
  return (flags & (EXECUTIONFLAGS_EXPRESSIONS | EXECUTIONFLAGS_RENDER)) != 0;
}

// One console line per simulated frame while the scenes hold particles: how many, and the bytes
// they hold (`tolum run` echoes console lines).
void PrintParticleMemory(const TolumSceneMap& scenes, LONG frame) {
  std::int64_t count = 0;
  std::size_t bytes = 0;
  for (const auto& [root, scene] : scenes) {
    if (!scene->IsEnabled()) continue;
    std::vector<iBase*> groups;
    CollectParticleGroups(scene.get(), nullptr, groups);
    for (const iBase* obj : groups) {
      const auto* group = static_cast<const ParticleGroup*>(obj);
      count += group->LiveParticleCount();
      bytes += group->HeldBytes();
    }
  }
  if (count <= 0) return;
  char line[96];
  std::snprintf(line, sizeof line, "Frame %d: %lld particles, %.1f MB", int(frame), static_cast<long long>(count),
                double(bytes) / 1048576.0);
  GePrint(line);
}

// Grids go to the report under "<scene>/<object>[ <grid>]".
class ReportVisitor final : public GridVisitor {
 public:
  explicit ReportVisitor(FrameReport& report) : report_(report) {}
  void Visit(const std::string& name, const Grid<double>& grid) override { Add(name, grid); }
  void Visit(const std::string& name, const Grid<float>& grid) override { Add(name, grid); }
  void VisitLevelSet(const std::string& name, const Grid<double>& grid) override {
    report_.AddLevelSet(prefix + " " + name, grid.nx, grid.ny, grid.nz, grid.cells);
  }
  std::string prefix;

 private:
  template <class T>
  void Add(const std::string& name, const Grid<T>& grid) {
    report_.AddGrid(name.empty() ? prefix : prefix + " " + name, grid.nx, grid.ny, grid.nz, grid.cells);
  }
  FrameReport& report_;
};

// Particle lists go to the report under "<scene>/<object>" with their type.
class ParticleReportVisitor final : public ParticleVisitor {
 public:
  explicit ParticleReportVisitor(FrameReport& report) : report_(report) {}
  void Visit(LONG type, std::size_t count, const std::int32_t* ids, const double* positions,
             const double* velocities) override {
    report_.AddParticles(name, type, LLONG(count), ids, positions, velocities);
  }
  std::string name;

 private:
  FrameReport& report_;
};

// The host tags of the document that keep state beside a scene (a tag that moves its object with
// a container's flow), by the scene they follow: one walk of the document, however many scenes.
struct KeptTag {
  const iCarriedTag* data;
  std::string object;  // the name of the object it sits on
};
using KeptTags = std::unordered_map<const TolumScene*, std::vector<KeptTag>>;

// The scene of `root`, switched on or off: a switched-off simulation keeps its objects' state.
TolumScene* KeepingScene(const TolumSceneMap& scenes, const BaseObject* root) {
  const auto it = scenes.find(const_cast<BaseObject*>(root));
  return it == scenes.end() ? nullptr : it->second.get();
}

// The scene of the nearest scene root object above `op`, switched on or off.
const TolumScene* KeepingSceneAbove(const TolumSceneMap& scenes, const BaseObject* op) {
  for (const BaseObject* up = op ? op->GetUp() : nullptr; up; up = up->GetUp())
    if (up->GetType() == kSceneRootType) return KeepingScene(scenes, up);
  return nullptr;
}

KeptTags CollectKeptTags(BaseDocument* doc, const TolumSceneMap& scenes) {
  KeptTags tags;
  BaseObject* op = doc ? doc->GetFirstObject() : nullptr;
  while (op) {
    for (BaseTag* tag = op->GetFirstTag(); tag; tag = tag->GetNext())
      if (const auto* kept = dynamic_cast<const iCarriedTag*>(tag->GetNodeData()))
        if (BaseObject* followed = kept->FollowedObject(tag, doc))
          if (const TolumScene* scene = KeepingSceneAbove(scenes, followed))
            tags[scene].push_back({kept, op->GetName().Std()});
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  return tags;
}

// What would hold an object that carries state and no cache held, as a scene file takes it, so
// that pasted as printed it holds the object: a cache given whole (its mode "Both" included; a new
// cache's mode is "Play Back") to add to the simulation's children, or the entry to add to a cache
// the scene has, or the mode to set of a cache that lists it. "{id}" stands for the object as a
// list entry names it, "{id:N}" for `nodes[N]` alike and "{stem}" for a plain file name made of
// the object's id; the host writes them as the scene file names the objects. `unheld` says why a
// cache that lists it held none of it. Both "" where no cache can: particles linked to each other
// (a file keeps a link's index and weight, never its partner), an object of no known kind.
struct HoldingAdvice {
  std::string hold, unheld;
  std::vector<BaseList2D*> nodes;
};

// A cache's kind, name and parameter prefix as a line names them.
std::string CacheLabelOf(const CacheSetup& setup, const BaseObject* host) {
  const std::string name = host ? host->GetName().Std() : std::string();
  return std::string(setup.kind == CacheSetup::kGrids ? "the grid cache \"" : "the particle cache \"") + name + "\"";
}

const char* CacheModeName(LONG mode) { return mode == 0 ? "Play Back" : mode == 1 ? "Record" : "Both"; }

// A cache of the scene of `kind` that lists `obj`, else one of that kind that could take it (mode
// "Both", its files in the document's folder); `lists` says which.
const iFrameHoldings* CacheOfKind(const TolumScene& scene, const iBase* obj, CacheSetup::Kind kind, CacheSetup& setup,
                                BaseObject*& host, bool& lists) {
  const iFrameHoldings* could = nullptr;
  CacheSetup couldSetup;
  BaseObject* couldHost = nullptr;
  for (const auto& [h, cache] : scene.GetContainerConst(kCategoryCache)) {
    const auto* holdings = dynamic_cast<const iFrameHoldings*>(cache);
    CacheSetup s;
    if (!holdings || !holdings->DescribeSetup(s) || s.kind != kind) continue;
    if (holdings->Lists(obj)) {
      setup = s;
      host = h;
      lists = true;
      return holdings;
    }
    if (!could && s.mode == 2 && !s.outside && s.holdsGroups) {
      could = holdings;
      couldSetup = s;
      couldHost = h;
    }
  }
  setup = couldSetup;
  host = couldHost;
  lists = false;
  return could;
}

// Why the cache that lists an object held none of it, and the mode to set when that is why.
void ListedButUnheldBy(const CacheSetup& setup, BaseObject* host, const char* modeParam, HoldingAdvice& a) {
  if (setup.mode != 2) {
    a.unheld = CacheLabelOf(setup, host) + " is in mode \"" + CacheModeName(setup.mode) + "\", which " +
               (setup.mode == 0 ? "writes nothing" : "never plays what it writes");
    a.hold = std::string("set the mode (") + modeParam + ") of {id:0} to \"Both\"";
    a.nodes = {host};
  } else if (setup.outside) {
    a.unheld = CacheLabelOf(setup, host) + " keeps its files in " + setup.folder +
               ", outside the run's folder, and files there hold no frame to go on from";
  }
}

HoldingAdvice HoldAdvice(const TolumScene& scene, const iBase* obj) {
  HoldingAdvice a;
  if (const auto* group = dynamic_cast<const ParticleGroup*>(obj)) {
    enum Kind { kScalar, kVector, kState };
    std::set<std::pair<int, std::int32_t>> carried;  // (kind, property id)
    std::vector<LONG> types;
    bool links = false;
    for (LONG type = 0; type < ParticleGroup::kParticleTypes; ++type) {
      const ParticleFactory* f = group->GetFactoryConst(type);
      for (std::int32_t c = 0; f && c < f->GetCellCount(); ++c) {
        const ParticleCell& cell = f->cells[std::size_t(c)];
        const std::size_t live = std::size_t(std::max(0, f->GetLiveCount(c)));
        for (std::size_t i = 0; i < live && i < cell.size(); ++i) {
          const TolumParticle* p = cell[i];
          if (!p) continue;
          if (types.empty() || types.back() != type) types.push_back(type);
          links = links || !p->links.empty();
          for (const auto& [id, e] : p->GetScalars()) carried.insert({kScalar, id});
          for (const auto& [id, e] : p->GetVectors())
            if (!IsRebuiltEveryStep(e)) carried.insert({kVector, id});
          for (const auto& [id, e] : p->GetStates()) carried.insert({kState, id});
        }
      }
    }
    if (links) return a;
    CacheSetup setup;
    BaseObject* host = nullptr;
    bool lists = false;
    CacheOfKind(scene, obj, CacheSetup::kParticles, setup, host, lists);
    if (lists) {
      ListedButUnheldBy(setup, host, "TLCACHEPARTICLE_MODE", a);
      if (setup.mode != 2 || setup.outside) return a;
    }
    // The scene's property objects, by kind and id.
    std::map<std::pair<int, std::int32_t>, BaseObject*> objects;
    for (const auto& [h, o] : scene.GetContainerConst(kCategoryParticle)) {
      const auto* prop = dynamic_cast<const iProperty*>(o);
      if (!prop || !h) continue;
      const int kind = dynamic_cast<const Property<double>*>(o)                ? kScalar
                       : dynamic_cast<const Property<Vec3D<double>>*>(o) ? kVector
                                                                              : kState;
      objects.emplace(std::make_pair(kind, prop->propertyId), h);
    }
    static const char* const kKindName[] = {"PP::Scalar", "PP::Vector", "PP::State"};
    static const char* const kIdParam[] = {"TLPROPERTY_SCALAR_ID", "TLPROPERTY_VECTOR_ID", "TLPROPERTY_STATE_ID"};
    // A cache that lists the group in its own format lacks only properties: their entries, when the
    // scene has their objects.
    if (lists && setup.holdsGroups && types.size() <= 1) {
      std::string entries;
      bool all = true;
      for (const auto& key : carried) {
        if (std::find(setup.properties.begin(), setup.properties.end(), key.second) != setup.properties.end()) continue;
        const auto it = objects.find(key);
        if (it == objects.end()) {
          all = false;
          break;
        }
        a.nodes.push_back(it->second);
        entries += (entries.empty() ? "" : ", ") + std::string("[{id:") + std::to_string(a.nodes.size()) + "}, 0]";
      }
      if (all && !entries.empty()) {
        a.nodes.insert(a.nodes.begin(), host);
        a.hold = "add to the properties (TLCACHEPARTICLE_PROPERTIES) of {id:0} " + entries;
        return a;
      }
      a.nodes.clear();
    }
    // A new cache for each type of its particles, each with every property they carry; a property
    // the scene has no object for comes with it.
    static const LONG kEntryFlag[ParticleGroup::kParticleTypes] = {1, 4, 2, 8};
    std::string properties, children;
    for (const auto& key : carried) {
      const auto it = objects.find(key);
      const char* named = PropertyNameOf(key.second);
      const std::string label = std::string(kKindName[key.first]) + " " + std::to_string(key.second);
      std::string entry;
      if (it != objects.end()) {
        a.nodes.push_back(it->second);
        entry = "{id:" + std::to_string(a.nodes.size() - 1) + "}";
      } else {
        entry = "\"{stem} " + label + "\"";
        children += std::string(children.empty() ? "" : ", ") + "{\"id\": \"{stem} " + label + "\", \"type\": \"" +
                    kKindName[key.first] + "\", \"name\": \"" + (named ? named : label.c_str()) + "\", \"params\": {\"" +
                    kIdParam[key.first] + "\": " + std::to_string(key.second) + "}}";
      }
      properties += (properties.empty() ? "" : ", ") + std::string("[") + entry + ", 0]";
    }
    std::string caches;
    for (std::size_t n = 0; n < std::max<std::size_t>(types.size(), 1); ++n) {
      const std::string flag = types.empty() ? "2" : std::to_string(kEntryFlag[types[n]]);
      const std::string name = types.size() > 1 ? "{stem}_" + flag : std::string("{stem}");
      std::string cache = "{\"type\": \"POP::Cacher\", \"name\": \"Particle Cache\", \"params\": {\"TLCACHEPARTICLE_MODE\": "
                          "\"Both\", \"TLCACHEPARTICLE_FORMAT\": 21, \"TLCACHEPARTICLE_NAME\": \"" + name +
                          "\", \"TLCACHEPARTICLE_GROUPS\": {\"list\": [[{id}, " + flag + "]]}";
      if (!properties.empty()) cache += ", \"TLCACHEPARTICLE_PROPERTIES\": {\"list\": [" + properties + "]}";
      cache += "}";
      if (n == 0 && !children.empty()) cache += ", \"children\": [" + children + "]";
      cache += "}";
      caches += (n == 0 ? "" : " and ") + cache;
    }
    a.hold = "add to the simulation's children " + caches;
    return a;
  }
  if (dynamic_cast<const iGridExposer*>(obj) || dynamic_cast<const iObjectGridSource*>(obj)) {
    CacheSetup setup;
    BaseObject* host = nullptr;
    bool lists = false;
    const iFrameHoldings* cache = CacheOfKind(scene, obj, CacheSetup::kGrids, setup, host, lists);
    if (lists) {
      // Its window or its mode kept it from holding: another grid cache is no answer.
      ListedButUnheldBy(setup, host, "TLCACHE_MODE", a);
      return a;
    }
    if (cache) {
      a.hold = "add {id} to the objects (TLCACHE_OBJECTS) of {id:0}";
      a.nodes = {host};
      return a;
    }
    a.hold = "add to the simulation's children {\"type\": \"GOP::Cacher\", \"name\": \"Grid Cache\", \"params\": "
             "{\"TLCACHE_MODE\": \"Both\", \"TLCACHE_NAME\": \"{stem}\", \"TLCACHE_OBJECTS\": {\"list\": [{id}]}}}";
    return a;
  }
  return a;
}

// What each object of the scene and each tag beside it keeps into the next frame, switched on or
// off, after the scene's own clock; and what of it carries now, with whether `held` (what its
// caches' files of the frame hold) holds it. A scene switched off answers alike: its caches held
// nothing this frame (`running` false), and no cache can be advised for what it keeps.
void ReportKept(TolumScene& scene, const std::string& sceneName, const std::vector<KeptTag>* tags,
                FrameReport& report, bool running = true) {
  const std::vector<HeldState> held = running ? HeldStatesOf(scene) : std::vector<HeldState>();
  {
    StateDigest clock;
    scene.DigestClock(clock);
    report.AddKept(sceneName, sceneName, clock.Value());
  }
  const auto answer = [&](const iCarriedState& kept, const iBase* obj, const std::string& name, BaseObject* host) {
    StateDigest digest;
    kept.DigestKept(digest);
    report.AddKept(sceneName, name, digest.Value());
    if (!kept.CarriesState()) return;
    const bool cached = kept.IsHeld(held);
    const HoldingAdvice advice = cached || !obj || !running ? HoldingAdvice() : HoldAdvice(scene, obj);
    report.AddCarried(sceneName, name, cached, advice.hold, host, advice.unheld, advice.nodes);
  };
  for (LONG category : kSceneCategories)
    for (const auto& [host, obj] : scene.GetContainer(category))
      if (const auto* kept = dynamic_cast<const iCarriedState*>(obj))
        answer(*kept, obj, host ? host->GetName().Std() : std::string(), host);
  if (tags)
    for (const KeptTag& t : *tags) answer(*t.data, nullptr, t.object, nullptr);
}

std::string UnmadeLine(const BaseObject* root) {
  const std::string name = root && !root->GetName().Std().empty() ? root->GetName().Std() : "a scene";
  return name + ": memory ran out for its simulation; the frame was not simulated";
}

// The substeps of every enabled scene's last frame, what its objects could not do in it, what of it
// carries into the next and, when asked, every grid and particle list its objects expose; scenes in
// the document order of their root objects, so that equal documents report alike.
void FillFrameReport(const TolumSceneMap& scenes, const std::vector<const BaseObject*>& unmade, BaseDocument* doc,
                     FrameReport& report) {
  std::vector<BaseObject*> roots;
  if (doc) CollectObjectsOfTypeBelow(doc, roots, kSceneRootType, nullptr);
  if (!roots.empty()) report.NoteSimulation();
  const KeptTags tags = roots.empty() ? KeptTags() : CollectKeptTags(doc, scenes);
  for (BaseObject* root : roots) {
    TolumScene* scene = scene_walk::LookUpScene(scenes, root);
    const std::string sceneName = root->GetName().Std();
    if (!scene && std::find(unmade.begin(), unmade.end(), root) != unmade.end()) {
      report.AddFailure(sceneName, UnmadeLine(root), TRUE);
      continue;
    }
    if (!scene) {
      // Switched off, it steps nothing, and still keeps what it had: the frame holds it only when
      // its caches do, and they wrote nothing.
      if (TolumScene* off = KeepingScene(scenes, root)) {
        const auto t = tags.find(off);
        ReportKept(*off, sceneName, t == tags.end() ? nullptr : &t->second, report, false);
      }
      continue;
    }
    for (const SubstepRecord& s : scene->GetSubstepLog()) report.AddSubstep(sceneName, s.dt, s.cflMeasure);
    for (const Scene::Failure& f : scene->GetFailuresWithKinds()) report.AddFailure(sceneName, f.line, f.memory);
    const auto t = tags.find(scene);
    ReportKept(*scene, sceneName, t == tags.end() ? nullptr : &t->second, report);
    if (!report.WantsGrids() && !report.WantsParticles()) continue;
    ReportVisitor grids(report);
    ParticleReportVisitor particles(report);
    for (LONG category : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(category)) {
        const std::string name = sceneName + "/" + (host ? host->GetName().Std() : std::string());
        const auto* gridExposer = dynamic_cast<const iGridExposer*>(obj);
        if (gridExposer && report.WantsGrids()) {
          grids.prefix = name;
          gridExposer->ExposeGrids(grids);
        }
        const auto* particleExposer = dynamic_cast<const iParticleExposer*>(obj);
        if (particleExposer && report.WantsParticles()) {
          particles.name = name;
          particleExposer->ExposeParticles(particles);
        }
      }
  }
}

const TolumHook* SceneHookOf(BaseDocument* doc) { return FindTolumHook(doc); }

}  // namespace

TolumHook* FindTolumHook(BaseDocument* doc) {
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  return hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
}

TolumScene* FindSceneOfObject(const BaseObject* op, BaseDocument* doc) {
  const TolumHook* hook = SceneHookOf(doc);
  return hook ? hook->FindScene(op) : nullptr;
}

TolumScene* GetSceneOfNode(const GeListNode* node) {
  const auto* op = dynamic_cast<const BaseObject*>(node);
  return op ? FindSceneOfObject(op, op->GetDocument()) : nullptr;
}

TolumScene* FindFirstSceneInDocument(BaseDocument* doc) {
  const TolumHook* hook = SceneHookOf(doc);
  return hook ? scene_walk::FindFirstScene(hook->GetScenes()) : nullptr;
}

TolumHook::~TolumHook() = default;

void TolumHook::Free(GeListNode* node) { scenes_.clear(); }

Bool TolumHook::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  if (auto* d = dynamic_cast<TolumHook*>(dest)) {
    d->startMark_ = startMark_;
    d->startFrame_ = startFrame_;
  }
  return TRUE;
}

Bool TolumHook::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_MULTI_RENDERNOTIFICATION && data) {
    const auto* rn = static_cast<const RenderNotificationData*>(data);
    if (rn->start && rn->animated) {
      startMark_ = TRUE;
      if (rn->doc) startFrame_ = CurrentFrame(rn->doc);
    }
  } else if (type == MSG_DOCUMENTINFO && data) {
    if (static_cast<const DocumentInfoData*>(data)->type == kDocumentInfoRenderStart) startMark_ = TRUE;
  } else if (type == MSG_FRAMEREPORT && data) {
    FillFrameReport(scenes_, unmade_, node ? node->GetDocument() : nullptr, *static_cast<FrameReport*>(data));
  }
  return TRUE;
}

LONG TolumHook::Execute(BaseSceneHook* node, BaseDocument* doc, BaseThread* bt, LONG priority, LONG flags) {
  if (bt && bt->TestBreak()) return EXECUTIONRESULT_OK;
  if (!doc || dragging_) return EXECUTIONRESULT_OK;
  const LONG frame = CurrentFrame(doc);
  if (LeftMouseHeld() && !CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING) && !(flags & EXECUTIONFLAGS_INDRAG))
    return EXECUTIONRESULT_OK;
  if (!FlagsSimulate(flags)) return EXECUTIONRESULT_OK;
  if (priority != kSimulationPriority) return EXECUTIONRESULT_OK;
  // A render waits for its start frame unless it was started from its first frame. This host has
  // no product variants, so the gate of a plain host applies.
  if ((flags & EXECUTIONFLAGS_RENDER) && !(flags & EXECUTIONFLAGS_CACHEBUILDING) && startFrame_ >= 0 &&
      frame < startFrame_ && !startMark_)
    return EXECUTIONRESULT_OK;

  std::vector<BaseObject*> roots;
  CollectObjectsOfTypeBelow(doc, roots, kSceneRootType, nullptr);
  if (roots.empty()) {
    scenes_.clear();
    unmade_.clear();
    return EXECUTIONRESULT_OK;
  }
  AddNewScenes(roots);
  RemoveVanishedScenes(doc);
  const bool rendering = (flags & EXECUTIONFLAGS_RENDER) != 0;
  for (auto& [root, scene] : scenes_)
    if (scene->IsEnabled()) scene->ExecuteFrame(bt, rendering);
  // The frame's line once: a render's copy of the document simulates the frame again for itself.
  // A frame broken off is no frame, and counting its particles would hold the stop up.
  if (!rendering && frame != particleLineFrame_ && !(bt && bt->TestBreak())) {
    PrintParticleMemory(scenes_, frame);
    particleLineFrame_ = frame;
  }
  StatusClear();
  startMark_ = FALSE;
  return EXECUTIONRESULT_OK;
}

void TolumHook::AddNewScenes(const std::vector<BaseObject*>& roots) {
  unmade_.clear();
  for (BaseObject* root : roots) {
    if (scenes_.count(root)) continue;
    try {
      std::unique_ptr<TolumScene> scene(new TolumScene(root));
      scenes_.emplace(root, std::move(scene));
    } catch (const std::bad_alloc&) {
      // No scene this time, and no frame of it: the frame fails; the next execution tries again.
      try {
        unmade_.push_back(root);
        GePrint(String(UnmadeLine(root).c_str()));
      } catch (const std::bad_alloc&) {
      }
    }
  }
}

void TolumHook::RemoveVanishedScenes(BaseDocument* doc) {
  std::erase_if(scenes_, [doc](const auto& entry) { return !entry.second->IsRootObject(kSceneRootType, doc); });
}

Bool TolumHook::Draw(BaseSceneHook* node, BaseDocument* doc, BaseDraw* bd, BaseDrawHelp* bh, BaseThread* bt,
                     LONG flags) {
  if (!bd) return TRUE;
  LONG column = 0;
  Color background = kFirstBackground;
  for (auto& [root, scene] : scenes_) {
    if (scene->IsEnabled()) DrawScene(*scene, root, doc, bd, bh, column, background);
    column += kColumnStep;
    background.r += kBackgroundStep;
    background.g += kBackgroundStep;
    background.b += kBackgroundStep;
  }
  return TRUE;
}

void TolumHook::DrawScene(TolumScene& scene, BaseObject* root, BaseDocument* doc, BaseDraw* bd, BaseDrawHelp* bh,
                          LONG column, const Color& background) {
  for (LONG category : kSceneCategories)
    for (const auto& [host, obj] : scene.GetContainer(category)) {
      if (!host || !host->IsInstanceOf(kSceneRootType)) continue;
      if (auto* node = dynamic_cast<QUARN_API::TLNodeData*>(host->GetNodeData()))
        node->DrawNode(host, DRAWPASS_OBJECT, bd, bh);
    }

  std::vector<iBase*> groups;
  CollectParticleGroups(&scene, nullptr, groups);
  if (groups.empty()) return;
  DrawStatisticsLine(bd, background, kWhite, "Particles: ", root ? root->GetName() : String(), column, 0);
  LONG line = kLineHeight;
  BaseObject* active = doc ? doc->GetActiveObject() : nullptr;
  for (iBase* obj : groups) {
    const auto* group = static_cast<const ParticleGroup*>(obj);
    BaseObject* host = group->GetHostObject();
    const Color& text = active && (active == root || active == host) ? kOrange : kWhite;
    String name = group->GetName();
    if (!name.Content() && host) name = host->GetName();
    for (LONG type = 0; type < ParticleGroup::kParticleTypes; ++type) {
      const ParticleFactory* f = group->GetFactoryConst(type);
      const LONG count = f ? f->LiveCount() : 0;
      if (count <= 0) continue;
      DrawStatisticsLine(bd, background, text, String(kTypeLabels[type]) + name + "): ", LongToString(count), column,
                         line);
      line += kLineHeight;
    }
  }
}

void TolumHook::DrawStatisticsLine(BaseDraw* bd, const Color& background, const Color& text, const String& first,
                                   const String& second, LONG column, LONG line, LONG width, LONG height) {
  if (!bd) return;
  GeClipMap map;
  if (map.Init(width, height, 32) != IMAGERESULT_OK) return;
  map.BeginDraw();
  map.SetColor(background.r, background.g, background.b, 128);
  map.FillRect(0, 0, width - 1, height - 1);
  map.SetColor(text.r, text.g, text.b, 255);
  map.TextAt(5, 2, first + second);
  map.EndDraw();

  LONG left = 0, top = 0, right = 0, bottom = 0;
  bd->GetFrame(&left, &top, &right, &bottom);
  const LONG x = LONG(left + (right - left) * 0.5 - width / 2 + column);
  const LONG y = top + 10 + line;
  const Vector corners[4] = {Vector(x, y, 0), Vector(x, y + height, 0), Vector(x + width, y + height, 0),
                             Vector(x + width, y, 0)};
  const Vector colors[4] = {Vector(1, 1, 1), Vector(1, 1, 1), Vector(1, 1, 1), Vector(1, 1, 1)};
  const Vector normals[4] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
  const Vector uvs[4] = {Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(1, 0, 0)};
  bd->SetMatrix_Screen();
  bd->DrawTexture(map.GetBitmap(), corners, colors, normals, uvs, 4, kStatisticsAlphaMode, kStatisticsTextureFlags);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
