// @brief The particle render video post: at the opening of each host render call it collects the
// simulation's particle groups and other particle sources, lights, polygon objects as mattes and
// the camera and renders them with the outside particle renderer; at the closing it writes the
// images into the host's buffers, over the host's colour or in place of it.
//
//   VideoPost(991472782, "Krakatoa (Tolum)", "tl_c4d_krakatoa", ..., MakeNode<C4D_Krakatoa>)
//   "render": { "videoPosts": [ { "type": "Krakatoa (Tolum)",
//                                 "params": { "1000": { "list": [["fill", 2]] } } } ] }
#pragma once

#include <memory>
#include <vector>

#include "host/render.h"
#include "krakatoa/krakatoa_renderer.h"

class BaseBitmap;
struct DescriptionGetBitmap;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumHook;
}

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// Ids of the video post's parameters.
enum : LONG {
  KRAKATOA_SOURCES = 1000,
  KRAKATOA_BACKGROUND = 1001,
  KRAKATOA_COLOR = 1010,
  KRAKATOA_COLOR_GRADIENT = 1011,
  KRAKATOA_COLOR_MODE = 1036,
  KRAKATOA_ABSORPTION = 1037,
  KRAKATOA_EMISSION_GRADIENT = 1038,
  KRAKATOA_ABSORPTION_GRADIENT = 1041,
  KRAKATOA_REPLACE = 1047,
  KRAKATOA_RESULT_COLOR = 1065,
  KRAKATOA_PREVIEW = 2010,
};

constexpr LONG ID_KRAKATOA_VIDEOPOST = 991472782;

// The particle groups of one render, their particle types, and the cell size of the last
// simulation group listed (0 when none).
struct KrakatoaSources {
  std::vector<ParticleGroup*> groups;
  std::vector<LONG> types;
  double voxelCandidate = 0.0;
};

// The voxel size of a render: the listed groups' cell size when 1055 asks for it and a group
// gave one, else 1054.
double ChosenVoxelSize(const BaseContainer& settings, double voxelCandidate);

// The particle type of an entry's state bits: 2 before 1 before 4, else 3.
LONG ParticleTypeOfFlags(LONG flags);

class C4D_Krakatoa : public VideoPostData {
 public:
  C4D_Krakatoa();
  ~C4D_Krakatoa() override;
  static NodeData* Alloc() { return new C4D_Krakatoa(); }

  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The preview (element 2010) answers a bitmap button over this node and its dirty counter, so
  // that the host asks for a new picture once the settings changed.
  Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) override;
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) override;

  LONG GetRenderInfo(BaseVideoPost* node) override { return 0xC0; }
  Bool RenderEngineCheck(BaseVideoPost* node, LONG id) override { return id != 6; }
  void AllocateBuffers(BaseVideoPost* node, RenderCall* render, BaseDocument* doc) override;
  LONG Execute(BaseVideoPost* node, VideoPostStruct* vps) override;

  // The entries of list 1000 as groups and types; copies of other sources go into `temporary`,
  // which joins last (type 2) when it holds any.
  void GatherParticleSources(const BaseContainer& settings, BaseDocument* doc, VolumeData* vd, TolumHook* hook,
                             LONG fps, ParticleGroup& temporary, KrakatoaSources& out) const;

  Krakatoa_Renderer& GetRenderer() { return renderer_; }
  const std::vector<LONG>& GetEntryFlags() const { return entryFlags_; }
  // The settings page's preview (element 2010): the stored picture while the settings are
  // unchanged, else a new 120 x 120 render of the shipped particle cache through the preview
  // material.
  void RenderPreviewBitmap(BaseList2D* node, DescriptionGetBitmap* request);
  const BaseBitmap* GetPreviewBitmap() const { return preview_; }
  bool IsPreviewStale() const { return previewStale_; }
  LONG GetDirtyCounter() const { return dirty_; }

 private:
  LONG Open(BaseVideoPost* node, VideoPostStruct* vps);
  LONG Close(BaseVideoPost* node, VideoPostStruct* vps);

  Krakatoa_Renderer renderer_;
  std::vector<LONG> entryFlags_;
  LONG normalsId_ = -1, zDepthId_ = -1, occludedId_ = -1;
  LONG dirty_ = 0;
  bool previewStale_ = true;
  BaseBitmap* preview_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
