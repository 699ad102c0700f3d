// @brief The particle render video post's preview material: shades nothing; answers the host's
// material-preview messages by building a scene from the shipped particle cache scene, giving it a
// video post with the active document's settings, and rendering it with the host's renderer.
//
//   Material(1300113, "Krakatoa Preview", "tl_c4d_shader_krakatoa", PLUGINFLAG_HIDE, ...)
#pragma once

#include "host/render.h"
#include "host/string_types.h"

class BaseDocument;
class BaseVideoPost;

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

constexpr LONG ID_KRAKATOA_PREVIEW_MATERIAL = 1300113;

class C4D_KrakatoaPreview_Material : public MaterialData {
 public:
  static NodeData* Alloc() { return new C4D_KrakatoaPreview_Material(); }

  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  LONG GetRenderInfo(BaseMaterial* mat) override { return 0; }

  LONG GetChangeCounter() const { return changes_; }

  // The folder of the preview scene and of the cache it plays: the plug-in's res/scenes.
  static Filename SceneFolder();

 private:
  Bool PrepareScene(GeListNode* node, void* data);
  Bool GenerateImage(void* data);
  Bool CopyUserScene(void* data);

  LONG changes_ = 0;
  bool flag_ = false;
};

// The first video post of `type` in the document's active render settings, or nullptr.
BaseVideoPost* FindVideoPost(BaseDocument* doc, LONG type);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
