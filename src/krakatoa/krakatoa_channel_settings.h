// @brief What the particle stream writes into each channel: base values, the particle properties
// linked to them, gradients over a linked scalar, and the constraint chains that weigh them. The
// video post fills one record per render; the stream keeps its own copy.
//
//   KrakatoaChannelSettings s;
//   s.density = 2.0f;
//   s.densityLink.scalar = radiusProperty;          // the particle's value replaces 2.0
//   s.emissionConstraints = constraints;            // prepared by the stream, finished by the record
//
// Destroying a record finishes and releases every constraint of its five lists; each copy does so
// again, which the constraints take (Finish and ReleaseObjectLinks may run twice).
#pragma once

#include <vector>

#include "core/engine_base.h"
#include "core/vec3d.h"
#include "host/gradient.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// A particle property linked to a channel: the scalar slot when the linked node is a scalar
// property, else the vector slot when it is a vector property. Not owned.
struct KrakatoaPropertyLink {
  const iProperty* scalar = nullptr;
  const iProperty* vector = nullptr;
  bool IsSet() const { return scalar || vector; }
};

struct KrakatoaChannelSettings {
  KrakatoaChannelSettings() = default;
  KrakatoaChannelSettings(const KrakatoaChannelSettings& other) = default;
  KrakatoaChannelSettings& operator=(const KrakatoaChannelSettings& other) = default;
  ~KrakatoaChannelSettings();

  float density = 1.0f;
  float densityNormaliser = 1.0f;
  KrakatoaPropertyLink densityLink;
  float lightingDensity = 1.0f;
  float lightingNormaliser = 1.0f;
  KrakatoaPropertyLink lightingLink;
  KrakatoaPropertyLink absorptionLink;
  Vec3D<double> absorptionColor{1.0, 1.0, 1.0};
  // Gradients are the host's, prepared for rendering by the caller; null when absent.
  const Gradient* absorptionGradient = nullptr;
  double absorptionLow = 0.0, absorptionHigh = 1.0;
  Vec3D<double> emissionColor{0.0, 0.0, 0.0};
  KrakatoaPropertyLink emissionLink;
  const Gradient* emissionGradient = nullptr;
  double emissionLow = 0.0, emissionHigh = 1.0;
  // The emission vector link is the particle colour (property 25): written as it is.
  bool emissionVectorIsColor = false;
  // 0 the colour; 1 the particle colour; 2 the colour link.
  LONG colorMode = 0;
  KrakatoaPropertyLink colorLink;
  Vec3D<double> color{1.0, 1.0, 1.0};
  const Gradient* colorGradient = nullptr;
  double colorLow = 0.0, colorHigh = 1.0;
  bool shaderIsPhong = false;
  float eccentricity = 0.0f;
  float eccentricityNormaliser = 1.0f;
  KrakatoaPropertyLink eccentricityLink;
  const iProperty* specularPowerLink = nullptr;  // scalars only
  const iProperty* specularLevelLink = nullptr;
  std::vector<iBase*> densityConstraints;
  std::vector<iBase*> lightingConstraints;
  std::vector<iBase*> emissionConstraints;
  std::vector<iBase*> absorptionConstraints;
  std::vector<iBase*> eccentricityConstraints;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
