#include "krakatoa/krakatoa_particle_stream.h"

#include <algorithm>
#include <cmath>

#include "constraints/constraint.h"
#include "constraints/constraint_noise.h"
#include "core/scene.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

const Vec3D<double> kWhite{1.0, 1.0, 1.0};

bool IsWhite(const Vec3D<double>& c) { return c.x == 1.0 && c.y == 1.0 && c.z == 1.0; }

// Entries the chain can ask: null entries and those that are no constraint are left out.
std::vector<iBase*> Constraints(const std::vector<iBase*>& list) {
  std::vector<iBase*> out;
  for (iBase* obj : list)
    if (dynamic_cast<Constraint*>(obj)) out.push_back(obj);
  return out;
}

double Scalar(const TolumParticle* p, const iProperty* link, double def) {
  return p->GetScalar(def, link->propertyId, link->GetOwner());
}

Vec3D<double> VectorOf(const TolumParticle* p, const iProperty* link, const Vec3D<double>& def) {
  Vec3D<double> v;
  p->GetVector(v, def, link->propertyId, link->GetOwner());
  return v;
}

Vec3D<double> GradientAt(const Gradient* g, double s, double high, double low) {
  const Vector c = g->CalcGradientPixel(LinearRamp(s, high, low));
  return {c.x, c.y, c.z};
}

void Write3(const krakatoasr::particle_stream_interface& s, const krakatoasr::channel_handle& h, void* buffer,
            const Vec3D<double>& v) {
  const float f[3] = {float(v.x), float(v.y), float(v.z)};
  s.set_channel_value(h, buffer, f);
}

void Write1(const krakatoasr::particle_stream_interface& s, const krakatoasr::channel_handle& h, void* buffer,
            double v) {
  if (h.arity != 1) return;
  // Sized for the widest fixed copy the writer has, which the compiler cannot rule out here.
  const float f[3] = {float(v), 0.0f, 0.0f};
  s.set_channel_value(h, buffer, f);
}

}  // namespace

Krakatoa_Tolum_ParticleStream::Krakatoa_Tolum_ParticleStream(const std::vector<ParticleGroup*>& groups,
                                                             const std::vector<LONG>& types,
                                                             const KrakatoaChannelSettings& settings)
    : groups_(groups), types_(types), settings_(settings) {
  // Channels follow the caller's lists; the chains ask only what can answer.
  const KrakatoaChannelSettings& s = settings;
  for (auto* list : {&settings_.densityConstraints, &settings_.lightingConstraints, &settings_.emissionConstraints,
                     &settings_.absorptionConstraints, &settings_.eccentricityConstraints})
    *list = Constraints(*list);

  constexpr int kFloat = krakatoasr::data_type_float32;
  position_ = append_channel("Position", kFloat, 3);
  velocity_ = append_channel("Velocity", kFloat, 3);
  if (s.colorLink.IsSet() || !IsWhite(s.color) || s.colorMode == 1) {
    color_ = append_channel("Color", kFloat, 3);
    flags_ |= kChannelColor;
  }
  if (s.shaderIsPhong) normal_ = append_channel("Normal", kFloat, 3);
  emission_ = append_channel("Emission", kFloat, 3);
  flags_ |= kChannelEmission;
  if (s.absorptionLink.IsSet() || !IsWhite(s.absorptionColor) || !s.absorptionConstraints.empty()) {
    absorption_ = append_channel("Absorption", kFloat, 3);
    flags_ |= kChannelAbsorption;
  }
  if (s.densityLink.IsSet() || !s.densityConstraints.empty()) {
    density_ = append_channel("Density", kFloat, 1);
    flags_ |= kChannelDensity;
  }
  if (s.lightingLink.IsSet() || !s.lightingConstraints.empty()) {
    lighting_ = append_channel("Lighting", kFloat, 1);
    flags_ |= kChannelLighting;
  }
  if (s.eccentricityLink.IsSet() || !s.eccentricityConstraints.empty()) {
    eccentricity_ = append_channel("Eccentricity", kFloat, 1);
    flags_ |= kChannelEccentricity;
  }
  if (s.specularLevelLink) {
    specularLevel_ = append_channel("SpecularLevel", kFloat, 1);
    flags_ |= kChannelSpecularLevel;
  }
  if (s.specularPowerLink) {
    specularPower_ = append_channel("SpecularPower", kFloat, 1);
    flags_ |= kChannelSpecularPower;
  }

  counts_.assign(groups_.size(), 0);
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const ParticleFactory* f =
        groups_[i] && i < types_.size() ? groups_[i]->GetFactoryConst(types_[i]) : nullptr;
    counts_[i] = f ? std::max<std::int64_t>(f->GetLiveCount(0), 0) : 0;
    total_ += counts_[i];
  }
  end_ = counts_.empty() ? 0 : counts_[0];

  for (const auto* list : {&settings_.densityConstraints, &settings_.lightingConstraints,
                           &settings_.emissionConstraints, &settings_.absorptionConstraints,
                           &settings_.eccentricityConstraints})
    RefreshAndPrepareConstraints(*list, this);
}

Krakatoa_Tolum_ParticleStream::~Krakatoa_Tolum_ParticleStream() = default;

void Krakatoa_Tolum_ParticleStream::Prefetch(const ParticleFactory* factory, std::int64_t local) {
  const ParticleCell* cell = factory->GetCell(0);
  if (!cell) return;
  const std::int64_t n = std::int64_t(cell->size());
  if (local + 12 < n) __builtin_prefetch((*cell)[std::size_t(local + 12)]);
  if (local + 4 < n) {
    if (const TolumParticle* q = (*cell)[std::size_t(local + 4)]) __builtin_prefetch(&q->GetScalars());
  }
}

double Krakatoa_Tolum_ParticleStream::Weigh(const std::vector<iBase*>& list, TolumParticle* p, double value) {
  if (list.empty()) return value;
  EvaluateParticleConstraints(this, list, p->GetPosition(), value, 0, p);
  return value;
}

double Krakatoa_Tolum_ParticleStream::NormalisedLength(const TolumParticle* p, const iProperty* link,
                                                       double normaliser, const Vec3D<double>& missing) {
  if (normaliser == 0.0 || !std::isfinite(normaliser)) return 0.0;
  return Length(VectorOf(p, link, missing)) / normaliser;
}

bool Krakatoa_Tolum_ParticleStream::GetNextParticle(void* buffer) {
  if (index_ >= total_) return false;
  while (index_ >= end_) {
    ++group_;
    start_ = end_;
    end_ += counts_[std::size_t(group_)];
  }
  ParticleGroup* group = groups_[std::size_t(group_)];
  const ParticleFactory* factory = group->GetFactoryConst(types_[std::size_t(group_)]);
  TolumParticle* p = factory ? factory->GetParticle(std::int32_t(index_ - start_)) : nullptr;
  if (!p) {
    ++index_;
    return true;
  }
  const KrakatoaChannelSettings& s = settings_;
  // The particles, their property stores and the stores' entries live apart: fetch them ahead,
  // each stage a little before the next one reads it.
  if (flags_ & ~ULONG(kChannelEmission)) Prefetch(factory, index_ - start_);

  if (flags_ & kChannelColor) {
    Vec3D<double> c = s.color;
    if (s.colorMode == 1) {
      p->GetVector(c, kWhite, kColorProperty);
    } else if (s.colorMode == 2) {
      if (s.colorLink.scalar) {
        if (s.colorGradient)
          c = GradientAt(s.colorGradient, Scalar(p, s.colorLink.scalar, 1.0), s.colorHigh, s.colorLow);
      } else if (s.colorLink.vector) {
        c = VectorOf(p, s.colorLink.vector, s.color);
      }
    }
    Write3(*this, color_, buffer, c);
  }

  if (s.shaderIsPhong) {
    Vec3D<double> n;
    p->GetVector(n, Vec3D<double>{0.0, 1.0, 0.0}, kNormalProperty);
    Write3(*this, normal_, buffer, Vec3D<double>{-n.x, -n.y, -n.z});
  }

  {
    Vec3D<double> e = s.emissionColor;
    if (s.emissionLink.scalar) {
      if (s.emissionGradient)
        e = GradientAt(s.emissionGradient, Scalar(p, s.emissionLink.scalar, 1.0), s.emissionHigh, s.emissionLow);
    } else if (s.emissionLink.vector) {
      const Vec3D<double> v = VectorOf(p, s.emissionLink.vector, s.emissionColor);
      if (s.emissionVectorIsColor) e = v;
      else if (s.emissionHigh == 0.0) e = Vec3D<double>{};
      else e = s.emissionColor * (Length(v) / s.emissionHigh);
    }
    Write3(*this, emission_, buffer, e * Weigh(s.emissionConstraints, p, 1.0));
  }

  if (flags_ & kChannelAbsorption) {
    Vec3D<double> a = s.absorptionColor;
    if (s.absorptionLink.scalar) {
      if (s.absorptionGradient)
        a = GradientAt(s.absorptionGradient, Scalar(p, s.absorptionLink.scalar, 1.0), s.absorptionHigh,
                       s.absorptionLow);
    } else if (s.absorptionLink.vector) {
      a = VectorOf(p, s.absorptionLink.vector, s.absorptionColor);
    }
    Write3(*this, absorption_, buffer, a * Weigh(s.absorptionConstraints, p, 1.0));
  }

  // Density and lighting: a vector link's missing value counts as a vector of normalisers.
  auto densityLike = [&](const KrakatoaPropertyLink& link, double base, double normaliser,
                         const std::vector<iBase*>& chain) {
    double d = base;
    if (link.scalar) d = Scalar(p, link.scalar, d);
    else if (link.vector) d = NormalisedLength(p, link.vector, normaliser, Vec3D<double>{normaliser, normaliser, normaliser});
    return Weigh(chain, p, d);
  };
  if (flags_ & kChannelDensity)
    Write1(*this, density_, buffer, densityLike(s.densityLink, s.density, s.densityNormaliser, s.densityConstraints));
  if (flags_ & kChannelLighting)
    Write1(*this, lighting_, buffer,
           densityLike(s.lightingLink, s.lightingDensity, s.lightingNormaliser, s.lightingConstraints));

  if (flags_ & kChannelEccentricity) {
    double e = s.eccentricity;
    if (s.eccentricityLink.scalar) e = Scalar(p, s.eccentricityLink.scalar, e);
    else if (s.eccentricityLink.vector)
      e = NormalisedLength(p, s.eccentricityLink.vector, s.eccentricityNormaliser, kWhite);
    Write1(*this, eccentricity_, buffer, Weigh(s.eccentricityConstraints, p, e));
  }
  if (flags_ & kChannelSpecularLevel) Write1(*this, specularLevel_, buffer, Scalar(p, s.specularLevelLink, 1.0));
  if (flags_ & kChannelSpecularPower) Write1(*this, specularPower_, buffer, Scalar(p, s.specularPowerLink, 1.0));

  Vec3D<double> pos = p->GetPosition();
  Vec3D<double> vel = p->GetVelocity();
  if (const TolumScene* scene = group->GetScene()) {
    const Vec3D<double>& toWorld = scene->GetDomain().sizeOverExtent;
    pos = Vec3D<double>{pos.x * toWorld.x, pos.y * toWorld.y, pos.z * toWorld.z};
    // A step of 0 (nothing stepped yet) leaves the stored velocity as it is.
    const double step = scene->GetFrameTime().step;
    if (step != 0.0 && std::isfinite(step)) vel = Vec3D<double>{vel.x / step, vel.y / step, vel.z / step};
  }
  Write3(*this, position_, buffer, Vec3D<double>{-pos.x, -pos.y, -pos.z});
  Write3(*this, velocity_, buffer, Vec3D<double>{-vel.x, -vel.y, -vel.z});
  ++index_;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
