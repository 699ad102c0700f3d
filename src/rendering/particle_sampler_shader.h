// @brief The "Particle Sampler" shader: colours a surface by the particles near the shaded point.
// The source (3000) is a particle group node, a mesh node (its vertices or its own particles) or
// a host object the particle readers take; InitRender gathers its particles of one type and builds
// a neighbour search over them. Each sample averages a property (3002) or the particle density
// within a radius of a point a little above the surface, ramps it to 0..1 and colours it like the
// grid sampler; a vector property may serve as the colour itself, and averaged UV coordinates may
// look up a texture shader (3022).
//
//   BaseShader* sh = BaseShader::Alloc(ID_PARTICLE_SAMPLER);
//   hostkit::SetLinkParam(sh, PARTICLESAMPLER_SOURCE, particleGroupNode);
//   hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, temperatureNode);
//
// Output runs on every render thread at once; each passes its thread index to the neighbour
// search, which keeps one result buffer per thread.
#pragma once

#include <memory>

#include "core/blackbody.h"
#include "description/tl_shader_particlesampler.h"
#include "host/render.h"
#include "particles/particle_group.h"

class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class Inplace_ParticleProperty_sph;
template <class T>
class Property;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

constexpr LONG ID_PARTICLE_SAMPLER = 1300114;

class C4D_ParticleSampler_Shader : public ShaderData {
 public:
  static constexpr double kTemperatureOffset = 297.0;
  static constexpr double kTemperatureSpan = 5000.0;

  C4D_ParticleSampler_Shader();
  ~C4D_ParticleSampler_Shader() override;

  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) override;
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) override;
  // 0 when ready and when there is nothing to sample (no source, no scene for a node, no
  // particles); -100 for a node without its engine object, no scene at all, or no gradient.
  LONG InitRender(BaseShader* sh, const InitRenderStruct& irs) override;
  Vector Output(BaseShader* sh, ChannelData* cd) override;
  void FreeRender(BaseShader* sh) override;

  bool IsPrepared() const { return prepared_; }
  ULONG GetPreviewDirty() const { return previewDirty_; }
  double GetRadius() const { return radius_; }
  const QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup* GetSampledGroup() const { return group_; }

 private:
  void Release();
  // The neighbour search over the group's live particles of the type; false when there are none.
  bool CreateParticleField(const BaseContainer& bc, LONG threads);

  bool prepared_ = false;
  ULONG previewDirty_ = 0;
  Gradient* gradient_ = nullptr;  // owned render copy of 3001
  LONG colourMode_ = 0;
  LONG particleType_ = 0;
  double minimum_ = 0.0, maximum_ = 1.0, minimum2_ = 0.0, maximum2_ = 1.0;
  double clampLow_ = 0.0, clampHigh_ = 1.0;
  double radius_ = 0.0, radius2_ = 0.0, radius3_ = 0.0;
  double unused_ = 0.0;  // 3007, stored only
  bool vectorAsColour_ = false;
  bool meshParticles_ = false;
  double offset_ = 0.0;
  QUARN_GLOBAL::Vec3D<double> placementScale_{1.0, 1.0, 1.0};  // the domain's, onto sample points
  BaseShader* offsetShader_ = nullptr;  // not owned
  BaseShader* uvShader_ = nullptr;      // not owned
  QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup* group_ = nullptr;  // not owned; may be ownGroup_
  const QUARN_GLOBAL::QUARN_TOLUM::Property<double>* scalar_ = nullptr;
  const QUARN_GLOBAL::QUARN_TOLUM::Property<QUARN_GLOBAL::Vec3D<double>>* vector_ = nullptr;
  QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup ownGroup_{nullptr, nullptr};
  QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::BlackbodyColorTable table_;
  std::unique_ptr<QUARN_GLOBAL::QUARN_TOLUM::Inplace_ParticleProperty_sph> field_;
};
