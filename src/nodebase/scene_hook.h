// @brief The document's scene hook: one simulation scene per scene root object of the document,
// stepped whenever the host executes the document, with the particle statistics of every scene
// drawn into the viewport.
//
// Host-side code reaches simulations only through here:
//
//   BaseSceneHook* hook = doc->FindSceneHook(ID_TOLUM_SCENE_HOOK);
//   auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
//   TolumScene* scene = data ? data->FindScene(op) : nullptr;   // the scene of the root above op
//
// `Execute` and `Draw` take no lock: the host never runs them at the same time.
#pragma once

#include <vector>

#include "core/scene_queries.h"
#include "host/host.h"

class GeClipMap;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumHook : public SceneHookData {
 public:
  // The statistics of one scene form a column of boxes of this size.
  static constexpr LONG kLineWidth = 200;
  static constexpr LONG kLineHeight = 20;
  static constexpr LONG kColumnStep = 205;

  struct Color {
    LONG r = 0, g = 0, b = 0;
  };

  TolumHook() = default;
  ~TolumHook() override;

  Bool Init(GeListNode* node) override { return TRUE; }
  void Free(GeListNode* node) override;
  // Scenes are not stored: they are built again from the root objects.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override { return TRUE; }
  Bool Write(GeListNode* node, HyperFile* hf) override { return TRUE; }
  // The start mark and frame only.
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // Render starts set the start mark; a frame report gets every enabled scene's substeps, what of
  // it carries into the next frame (by host object name, with whether its caches' files of the
  // frame hold it) and grids (what the engine objects expose), named "<root>/<object>[ <grid>]".
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool Draw(BaseSceneHook* node, BaseDocument* doc, BaseDraw* bd, BaseDrawHelp* bh, BaseThread* bt,
            LONG flags) override;
  Bool AddToExecution(BaseSceneHook* node, PriorityList* list) override { return FALSE; }
  // Steps every enabled scene to the document's frame, at priority 4000 of a pass that simulates.
  LONG Execute(BaseSceneHook* node, BaseDocument* doc, BaseThread* bt, LONG priority, LONG flags) override;

  // Enabled scenes.
  LONG CountActiveScenes() const { return scene_walk::CountActiveScenes(scenes_); }
  // The scene of `root` while it is enabled.
  TolumScene* FindSceneOfRoot(const BaseObject* root) const { return scene_walk::LookUpScene(scenes_, root); }
  // The enabled scene of the nearest scene root object above `op`.
  TolumScene* FindScene(const BaseObject* op) const { return scene_walk::FindScene(scenes_, op); }
  // The solver (category 5) of a host object and the members it holds, searching every scene in
  // map order; null when no scene has one.
  iBase* FindSolver(const BaseList2D* host) const { return scene_walk::FindSolver(scenes_, host); }
  VelocityChannel* FindSolverVelocityChannel(const BaseList2D* host) const {
    return scene_walk::FindSolverVelocityChannel(scenes_, host);
  }
  GridBoundary* FindSolverBoundary(const BaseList2D* host) const {
    return scene_walk::FindSolverBoundary(scenes_, host);
  }
  // Root object -> scene, in the order every walk over the scenes uses.
  const TolumSceneMap& GetScenes() const { return scenes_; }

  // Set for the length of a particle brush stroke: the hook steps no scene meanwhile, so the
  // particles the stroke changes stay as they are until it ends.
  void SetDragging(Bool on) { dragging_ = on; }
  Bool IsDragging() const { return dragging_; }

  Bool GetStartMark() const { return startMark_; }
  LONG GetStartFrame() const { return startFrame_; }

  // One box of `width` x `height` pixels at the top of the view, centred and shifted right by
  // `column`, `line` pixels down: the background at half opacity, the two texts run together.
  static void DrawStatisticsLine(BaseDraw* bd, const Color& background, const Color& text, const String& first,
                                 const String& second, LONG column, LONG line, LONG width = kLineWidth,
                                 LONG height = kLineHeight);

 private:
  // Scenes for root objects that have none yet.
  void AddNewScenes(const std::vector<BaseObject*>& roots);
  // Drops the scenes whose root object left the document.
  void RemoveVanishedScenes(BaseDocument* doc);
  void DrawScene(TolumScene& scene, BaseObject* root, BaseDocument* doc, BaseDraw* bd, BaseDrawHelp* bh, LONG column,
                 const Color& background);

  TolumSceneMap scenes_;
  // Roots whose scene memory kept from being made in the last execution: their frame failed.
  std::vector<const BaseObject*> unmade_;
  Bool startMark_ = FALSE;
  LONG startFrame_ = 0;
  Bool dragging_ = FALSE;
  LONG particleLineFrame_ = MINLONGl;  // the frame whose particle line was printed last
};

// ---- Scene queries through a document's scene hook; null when the document has none.

// The enabled scene of the nearest scene root object above `op`.
TolumScene* FindSceneOfObject(const BaseObject* op, BaseDocument* doc);
// The scene that simulates `node`: through the scene hook of the node's own document.
TolumScene* GetSceneOfNode(const GeListNode* node);
// The document's scene hook data; null when the document has none.
TolumHook* FindTolumHook(BaseDocument* doc);
// The first scene of the hook's map, enabled or not, as long as some scene is enabled.
TolumScene* FindFirstSceneInDocument(BaseDocument* doc);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
