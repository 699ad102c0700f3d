// @brief The "Grid Sampler" shader: colours a surface by a simulation grid at the shaded point. The
// source (parameter 3000) may be a grid channel, a fluid solver (velocity, its scalar channel or
// its pressure), a volume or CSG object (its distance) or a surface reconstructor (its field).
// Each sample is reduced to one magnitude, ramped to 0..1 between bounds, looked up in a gradient,
// optionally times a black-body colour, and clamped.
//
//   BaseShader* sh = BaseShader::Alloc(ID_GRID_SAMPLER);        // Init wrote the defaults
//   hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, densityChannel);
//   material->InsertShader(sh);
//
// InitRender copies every parameter and grid pointer into fields; Output reads only those, from
// any render thread; FreeRender lets go of them. Outside a simulation every sample is white.
#pragma once

#include <memory>

#include "core/blackbody.h"
#include "core/grid.h"
#include "host/render.h"
#include "rendering/velocity_displacer.h"
#include "description/tl_shader_gridsampler.h"

class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class iBase;
class FluidSolver;
}

constexpr LONG ID_GRID_SAMPLER = 1023637;

class C4D_GridSampler_Shader : public ShaderData {
 public:
  using Grid = QUARN_GLOBAL::EGrid<double, double>;

  // Added to every temperature; a ramped value of 1 stands for this many kelvin above it.
  static constexpr double kTemperatureOffset = 297.0;
  static constexpr double kTemperatureSpan = 5000.0;

  C4D_GridSampler_Shader();
  ~C4D_GridSampler_Shader() override;

  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) override;
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) override;
  // 0 when ready and when there is nothing to sample; -100 without a grid, gradient or table.
  LONG InitRender(BaseShader* sh, const InitRenderStruct& irs) override;
  Vector Output(BaseShader* sh, ChannelData* cd) override;
  void FreeRender(BaseShader* sh) override;

  bool IsPrepared() const { return prepared_; }
  ULONG GetPreviewDirty() const { return previewDirty_; }
  const QUARN_GLOBAL::QUARN_TOLUM::iBase* GetEngineObject() const { return object_; }
  const Grid* GetSampledGrid(int k) const { return grids_[k]; }

 private:
  // The magnitude at fractional cell coordinates c, ramped to 0..1, and the temperature it stands for.
  void Sample(const QUARN_GLOBAL::Vec3D<double>& c, double& t, double& temperature) const;
  void Release();

  bool prepared_ = false;
  ULONG previewDirty_ = 0;
  QUARN_GLOBAL::QUARN_TOLUM::iBase* object_ = nullptr;  // not owned
  LONG objectType_ = 0;
  const Grid* grids_[3] = {nullptr, nullptr, nullptr};  // not owned
  QUARN_GLOBAL::QUARN_TOLUM::FluidSolver* solver_ = nullptr;  // in mode 2, its last pressure; not owned
  Gradient* gradient_ = nullptr;  // owned render copy of 3001
  LONG colourMode_ = 0;
  LONG solverMode_ = 0;
  double minimum_ = 0.0, maximum_ = 1.0;
  double minimum2_ = 0.0, maximum2_ = 1.0;
  double clampLow_ = 0.0, clampHigh_ = 1.0;
  bool useTexture_ = false;
  double displacement_ = 0.0;
  std::unique_ptr<QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::BlackbodyColorTable> table_;
  QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::VelocityGridDisplacer displacer_;
};
