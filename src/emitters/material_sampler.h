// @brief Colours from a host shader, or from a channel of a host material, for emitters: a sampler
// is prepared once per step on the scene thread and then sampled by every worker at once.
//
//   MaterialSampler sampler;
//   if (sampler.InitFromShader(link, time, doc) == 0) {
//     Vector colour = sampler.SampleAtPoint(worldPoint, Vector(), time);   // from any worker
//   }
//
// A sampler without a prepared shader answers white (1, 1, 1). Each sample fills its own channel
// record, so concurrent samples share nothing but the shader, which the host prepares for
// concurrent rendering.
#pragma once

#include "host/host.h"
#include "host/render.h"

class BaseChannel;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class MaterialSampler {
 public:
  // InitFromShader results.
  enum : LONG { kOk = 0, kNoShader = 1, kNoChannel = 2, kRefused = 5 };

  MaterialSampler() = default;
  MaterialSampler(const MaterialSampler&) = delete;
  MaterialSampler& operator=(const MaterialSampler&) = delete;
  // Releases a prepared shader.
  ~MaterialSampler();

  // Prepares the linked shader for rendering at `time` (seconds) in `doc`: kOk, kNoShader without a
  // document or when the link is no shader, kRefused when the shader does not prepare (it is then
  // released and the sampler stays white). A sampler prepared before is released first.
  LONG InitFromShader(BaseList2D* shaderLink, double time, BaseDocument* doc);
  // Prepares channel `channel` (1 to 12) of `material` the same way: kNoChannel for an id outside
  // them or one the material has no channel for; its shader's output where one is linked, else its
  // colour.
  LONG InitFromMaterial(BaseMaterial* material, LONG channel, double time, BaseDocument* doc);
  bool IsReady() const { return ready_; }

  // The shader's colour at texture coordinates `uvw` (u, v scaled by the uv offset and scale).
  Vector SampleAtUV(const Vector& uvw, double time) const;
  // The shader's colour at a 3D point (world units) with texture coordinates `uvw`.
  Vector SampleAtPoint(const Vector& point, const Vector& uvw, double time) const;

 private:
  void Release();
  Vector Sample(const Vector& uvw, VolumeData* vd, double time) const;

  BaseShader* shader_ = nullptr;  // not owned; prepared while ready
  BaseChannel* channel_ = nullptr;  // owned; prepared while ready
  bool ready_ = false;
  Vector uvOffset_{0.0, 0.0, 0.0};
  Vector uvScale_{1.0, 1.0, 1.0};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
