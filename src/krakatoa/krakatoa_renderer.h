// @brief One outside particle renderer for one video post: host render data (camera, lights,
// polygon objects as mattes, image size) and the video post's settings become the renderer's
// calls; `Render` runs it over the simulation's particle groups and keeps the delivered images
// until the video post copies them into the host's buffers.
//
//   Krakatoa_Renderer r;
//   r.ApplyGlobalSettings(bits, method);      // resets the renderer first
//   r.SetRenderFrame(w, h, 1.0, 0.0, 0.0);
//   r.SetCamera(*vd->GetRayCamera(), false, 0.5, 2, false, 0.1, 2.8, t);
//   r.SetMatteMeshes(objects, t);
//   r.SetLights(lights);
//   r.SetStreamModifiers(0.0, 1, 4, 0.0, 42, 0.0, 1.0, true);
//   r.SetIsotropicShader();
//   r.Render(groups, types, channels, vd);
//   float red = r.GetPixelComponent(kKrakatoaColor, y * w + x, 0);
//   r.Reset();
//
// Host matrices become the renderer's transforms mirrored through the origin (x axis and offset
// negated), as the particle stream mirrors its positions.
#pragma once

#include <array>
#include <vector>

#include "host/render.h"
#include "krakatoa/krakatoa_callbacks.h"
#include "krakatoa/krakatoa_channel_settings.h"
#include "krakatoasr/krakatoasr.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class ParticleGroup;
}

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// 16 floats, column-major: columns -x, y, z and -offset.
std::array<float, 16> ToKrakatoaMatrix(const Matrix& m);
krakatoasr::animated_transform ToKrakatoaTransform(const Matrix& m);
void AddTransformKey(krakatoasr::animated_transform& tm, const Matrix& m, float time);

class Krakatoa_Renderer final {
 public:
  // Option bits of ApplyGlobalSettings.
  enum : ULONG {
    kOptionZDepth = 0x02,
    kOptionNormal = 0x04,
    kOptionVelocity = 0x08,
    kOptionOccluded = 0x10,
    kOptionMotionBlur = 0x20,
    kOptionDepthOfField = 0x40,
    kOptionCameraBlur = 0x80,
  };
  // A render object linked to a host object with this tag honours its camera visibility.
  static constexpr LONG kCompositingTag = 5637;
  static constexpr float kFluxScale = 12.5f;

  Krakatoa_Renderer() = default;
  Krakatoa_Renderer(const Krakatoa_Renderer& other);
  Krakatoa_Renderer& operator=(const Krakatoa_Renderer& other);
  ~Krakatoa_Renderer();

  // Resets the renderer, drops the mattes, then method, threads, absorption colour and one switch
  // per option bit.
  virtual void ApplyGlobalSettings(ULONG bits, bool method);
  // Empties the image stores, then renders; a library error is printed on the host console and
  // the stores keep what arrived before it. False when memory ran out: the picture is not whole.
  virtual bool Render(const std::vector<ParticleGroup*>& groups, const std::vector<LONG>& types,
                      const KrakatoaChannelSettings& settings, VolumeData* renderData);
  // Lights and images dropped, the renderer reset.
  virtual void Reset();

  void SetRenderFrame(double width, double height, double pixelAspect, double offsetX, double offsetY);
  void SetBackgroundColor(const Vector& color);
  void SetMatteSettings(LONG supersampling, const String& fileName);
  void SetDensitySettings(double density, double densityExponent, double emission, double emissionExponent,
                          double lighting, double lightingExponent);
  void SetDrawPointSettings(LONG filter, LONG radius, bool additive);
  void SetAttenuationFilter(LONG filter, LONG radius);
  void SetVoxelSettings(double voxelSize, LONG filterRadius);
  void SetIsotropicShader();
  // Henyey-Greenstein when true, else Schlick.
  void SetPhaseShader(bool henyeyGreenstein, double eccentricity, bool eccentricityFromChannel);
  void SetPhongShader(double specularPower, double specularLevel);
  void SetCamera(const RayCamera& camera, bool depthOfField, double shutterAngle, LONG motionSamples, bool jitter,
                 double dofSampleRate, double lensAperture, double shutterTime);
  // One slot per object; null objects and objects without points or polygons leave theirs empty.
  void SetMatteMeshes(const std::vector<const RayObject*>& objects, double shutterTime);
  void SetLights(const std::vector<const RayLight*>& lights);
  void SetStreamModifiers(double radius, LONG subdivisions, LONG count, double falloff, LONG seed, double timeOffset,
                          double fraction, bool fractionFirst);

  // Components 0-2 colour, 3 the mean alpha, 4-6 the alphas; 0 for an absent pixel or another
  // component. Kinds outside 1 to 4 read the colour image.
  float GetPixelComponent(LONG kind, std::uint32_t index, LONG component) const;

  const KrakatoaImageStore& GetStore(LONG kind) const;
  // Where the save hook files a kind (and the copy-back's tests put their pixels).
  KrakatoaImageStore& GetStore(LONG kind) {
    return const_cast<KrakatoaImageStore&>(static_cast<const Krakatoa_Renderer*>(this)->GetStore(kind));
  }
  const std::vector<krakatoasr::triangle_mesh>& GetMatteMeshes() const { return meshes_; }
  krakatoasr::krakatoa_renderer& GetOutsideRenderer() { return renderer_; }
  const krakatoasr::krakatoa_renderer& GetOutsideRenderer() const { return renderer_; }

 private:
  void ClearStores();

  float repopulationRadius_ = 0.5f;
  LONG repopulationSubdivisions_ = 1;
  LONG repopulationCount_ = 4;
  float repopulationFalloff_ = 0.0f;
  LONG repopulationSeed_ = 42;
  float timeOffset_ = 0.0f;
  float fraction_ = 1.0f;
  bool fractionFirst_ = true;
  krakatoasr::krakatoa_renderer renderer_;
  std::vector<krakatoasr::triangle_mesh> meshes_;
  // Colour, Z depth, velocity, normal, occluded colour.
  KrakatoaImageStore color_, zDepth_, velocity_, normal_, occluded_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
