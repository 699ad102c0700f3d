// @brief The "Gas Renderer" material: renders a simulation's smoke, temperature and fire channels
// as a participating volume inside the object it is assigned to. InitRender creates the ray
// marcher and lets it copy and prepare the linked channels; the render calls clip each ray to the
// render grid and let the marcher integrate it; FreeRender drops the marcher. The material also
// keeps its presets, draws its own preview from a cached simulation scene and runs the rules of its
// parameter page.
//
//   BaseMaterial* m = BaseMaterial::Alloc(ID_GAS_RENDERER);            // Init wrote the defaults
//   hostkit::SetLinkParam(m, 2200, densityChannelObject);             // what to render
//   hostkit::SetLinkParam(cube->MakeTag(Ttexture), TEXTURETAG_MATERIAL, m);
//
// Render calls run on every render thread at once; they only read the marcher and the fields that
// InitRender set, and keep their clip records on their own stack.
#pragma once

#include <memory>

#include "core/vec3d.h"
#include "help/preset_store.h"
#include "host/render.h"

class BaseBitmap;
class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
class RayMarcher;
}

constexpr LONG ID_GAS_RENDERER = 1300062;

// Preview options of the material (stored with it).
enum : LONG {
  GASPREVIEW_SMOKE = 1,
  GASPREVIEW_FIRE = 2,
  GASPREVIEW_LOW = 32,
  GASPREVIEW_MID = 64,
  GASPREVIEW_HIGH = 128,
};

class C4D_GasRenderer_Material : public MaterialData {
 public:
  using RayMarcher = QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::RayMarcher;

  C4D_GasRenderer_Material();
  ~C4D_GasRenderer_Material() override;

  Bool Init(GeListNode* node) override;
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) override;
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) override;
  LONG GetRenderInfo(BaseMaterial* mat) override;
  LONG InitRender(BaseMaterial* mat, const InitRenderStruct& irs) override;
  void FreeRender(BaseMaterial* mat) override;
  void CalcSurface(BaseMaterial* mat, VolumeData* vd) override;
  void CalcTransparency(BaseMaterial* mat, VolumeData* vd) override;
  void CalcVolumetric(BaseMaterial* mat, VolumeData* vd) override;

  // The post-correction of a marched sample: gradient by opacity, offset, contrast, saturation.
  void ApplyColorCorrection(QUARN_GLOBAL::Vec3D<double>& colour, QUARN_GLOBAL::Vec3D<double>& transmittance) const;

  // What tests and the preview inspect.
  PresetStore& GetPresetStore() { return *presets_; }
  LONG GetPreviewFlags() const { return previewFlags_; }
  LONG GetChangeCounter() const { return changeCounter_; }
  ULONG GetNoiseDirty() const { return noiseDirty_; }
  ULONG GetFireDirty() const { return fireDirty_; }
  bool IsRenderDisabled() const { return renderDisabled_; }
  const RayMarcher* GetMarcher() const { return marcher_; }

  // The preview scene shipped with the plug-in.
  static Filename PreviewSceneFile();

 protected:
  // A new marcher for a render (null when there is no memory); tests hand in their own.
  virtual RayMarcher* NewMarcher();
  // Whether the render document simulates anything at all.
  virtual bool HasSimulation(BaseDocument* doc) const;

 private:
  void ResetCorrection();
  Bool Command(BaseList2D* node, const struct DescriptionCommand* cmd);
  void Validate(BaseList2D* node);
  BaseBitmap* DrawParameterPreview(BaseList2D* node, LONG id) const;
  Bool PreviewMessage(BaseList2D* node, LONG type, void* data, Bool& handled);

  bool renderDisabled_ = false;
  std::unique_ptr<PresetStore> presets_;
  Gradient* correctionGradient_ = nullptr;  // owned render copy of 2801, between InitRender and FreeRender
  double gradientAmount_ = 0.0;
  double contrast_ = 1.0;
  double offset_ = 0.0;
  double saturation_ = 1.0;
  QUARN_GLOBAL::Vec3D<double> shadowTint_;         // 2506, as the marcher's transparency rays tint
  double shadowTintStrength_ = 0.0;  // 2502
  ULONG fireDirty_ = 0;
  ULONG noiseDirty_ = 0;
  LONG changeCounter_ = 0;
  LONG previewFlags_ = 0;
  RayMarcher* marcher_ = nullptr;  // owned
};
