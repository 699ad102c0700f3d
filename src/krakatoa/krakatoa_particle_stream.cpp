#include "krakatoa/krakatoa_particle_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

constexpr std::int32_t kFirstVector = 25, kFirstState = 50, kFirstCustom = ParticlePropertyId::FirstCustom;

// Where a particle's entries of one linked property begin (or would begin), as a search of its
// sorted entries finds it. Particles made alike hold their entries alike, so the place the last
// one had is checked first and the search runs only where it does not hold.
template <class T>
[[gnu::noinline]] std::size_t Search(const PropertyEntry<T>* first, std::size_t n, std::int32_t id) {
  return std::size_t(std::lower_bound(first, first + n, id,
                                      [](const PropertyEntry<T>& e, std::int32_t k) { return e.propertyId < k; }) -
                     first);
}
template <class T>
inline const PropertyEntry<T>* FindAt(const PropertyEntries<T>& entries, std::int32_t id, std::size_t& guess) {
  const std::size_t n = entries.size();
  if (n == 0) return nullptr;
  const PropertyEntry<T>* first = entries.begin().get();
  const std::size_t g = guess;
  if (!(g <= n && (g == 0 || first[g - 1].propertyId < id) && (g == n || first[g].propertyId >= id)))
    guess = Search(first, n, id);
  return guess < n && first[guess].propertyId == id ? first + guess : nullptr;
}

// The lines of a handful of entries and of the count before them. The count itself is not read:
// it lies in the very line being asked for.
template <class T>
void PrefetchEntries(const PropertyEntries<T>& entries) {
  const char* at = reinterpret_cast<const char*>(entries.begin().get());
  if (!at) return;
  constexpr std::size_t kSpan = 4 * sizeof(PropertyEntry<T>);
  __builtin_prefetch(at - 1);
  for (std::size_t off = 0; off < kSpan; off += 64) __builtin_prefetch(at + off);
  __builtin_prefetch(at + kSpan - 1);
}

}  // namespace

// A linked property, its id and owner read once for the whole stream.
struct Krakatoa_Tolum_ParticleStream::Slot {
  explicit Slot(const iProperty* l) : id(l ? l->propertyId : 0), owner(l ? l->GetOwner() : nullptr) {}
  explicit Slot(std::int32_t property) : id(property) {}

  double Scalar(const TolumParticle* p, double def) {
    // Custom ids tell entries apart by owner: those keep the particle's own lookup.
    if (id >= kFirstCustom) return p->GetScalar(def, id, owner);
    const PropertyEntry<double>* e = FindAt(p->GetScalars(), id, guess);
    return e ? e->value : def;
  }
  Vec3D<double> Vector(const TolumParticle* p, const Vec3D<double>& def) {
    Vec3D<double> v;
    // Velocity and position live in the record; ids outside the vector range answer the default.
    if (id < kFirstVector || id >= kFirstState || id == ParticlePropertyId::Velocity ||
        id == ParticlePropertyId::Position) {
      p->GetVector(v, def, id, owner);
      return v;
    }
    const PropertyEntry<Vec3D<double>>* e = FindAt(p->GetVectors(), id, guess);
    return e ? e->value : def;
  }

  std::int32_t id;
  const BaseObject* owner = nullptr;
  std::size_t guess = 0;
};

struct Krakatoa_Tolum_ParticleStream::Slots {
  explicit Slots(const KrakatoaChannelSettings& s)
      : colorScalar(s.colorLink.scalar), colorVector(s.colorLink.vector), emissionScalar(s.emissionLink.scalar),
        emissionVector(s.emissionLink.vector), absorptionScalar(s.absorptionLink.scalar),
        absorptionVector(s.absorptionLink.vector), densityScalar(s.densityLink.scalar),
        densityVector(s.densityLink.vector), lightingScalar(s.lightingLink.scalar),
        lightingVector(s.lightingLink.vector), eccentricityScalar(s.eccentricityLink.scalar),
        eccentricityVector(s.eccentricityLink.vector), specularLevel(s.specularLevelLink),
        specularPower(s.specularPowerLink), colorProperty(kColorProperty), normal(kNormalProperty) {}
  Slot colorScalar, colorVector, emissionScalar, emissionVector, absorptionScalar, absorptionVector, densityScalar,
      densityVector, lightingScalar, lightingVector, eccentricityScalar, eccentricityVector, specularLevel,
      specularPower, colorProperty, normal;
};

namespace {

Vec3D<double> GradientAt(const Gradient* g, double s, double high, double low) {
  const Vector c = g->CalcGradientPixel(LinearRamp(s, high, low));
  return {c.x, c.y, c.z};
}

// The channels are this stream's own: their places are written directly.
void Write3(const krakatoasr::channel_handle& h, void* buffer, const Vec3D<double>& v) {
  const float f[3] = {float(v.x), float(v.y), float(v.z)};
  std::memcpy(static_cast<char*>(buffer) + h.offset, f, sizeof f);
}

void Write1(const krakatoasr::channel_handle& h, void* buffer, double v) {
  const float f = float(v);
  std::memcpy(static_cast<char*>(buffer) + h.offset, &f, sizeof f);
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
  cursor_.end = counts_.empty() ? 0 : counts_[0];
  ahead_ = cursor_;
  prefetch_ = (flags_ & ~ULONG(kChannelEmission)) || settings_.emissionLink.IsSet();
  slots_ = std::make_unique<Slots>(settings_);

  for (const auto* list : {&settings_.densityConstraints, &settings_.lightingConstraints,
                           &settings_.emissionConstraints, &settings_.absorptionConstraints,
                           &settings_.eccentricityConstraints})
    RefreshAndPrepareConstraints(*list, this);
}

Krakatoa_Tolum_ParticleStream::~Krakatoa_Tolum_ParticleStream() = default;

double Krakatoa_Tolum_ParticleStream::Weigh(const std::vector<iBase*>& list, TolumParticle* p, double value) {
  if (list.empty()) return value;
  EvaluateParticleConstraints(this, list, p->GetPosition(), value, 0, p);
  return value;
}

double Krakatoa_Tolum_ParticleStream::NormalisedLength(const TolumParticle* p, Slot& link, double normaliser,
                                                       const Vec3D<double>& missing) {
  if (normaliser == 0.0 || !std::isfinite(normaliser)) return 0.0;
  return Length(link.Vector(p, missing)) / normaliser;
}

bool Krakatoa_Tolum_ParticleStream::GetNextParticle(void* buffer) {
  if (index_ >= total_) return false;
  if (index_ >= stagedEnd_) StageChunk();
  if (prefetch_) PrefetchAhead(index_);
  const std::size_t k = std::size_t(index_ - stagedBegin_);
  if (chunk_[k].particle) Fill(chunk_[k], buffer);
  ++index_;
  return true;
}

void Krakatoa_Tolum_ParticleStream::StageChunk() {
  const std::int64_t n = std::min(kChunk, total_ - index_);
  stagedBegin_ = index_;
  stagedEnd_ = index_ + n;
  // What a chunk leaves in the values of channels not written stays unread.
  chunk_.resize(std::size_t(n));
  // The chunk's cells are looked up anew: particles may have been added since the last one.
  cursor_.cellGroup = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    Staged& c = chunk_[std::size_t(i)];
    c.particle = Walk(cursor_, index_ + i);
    c.scene = cursor_.scene;
  }
  ahead_.cellGroup = -1;
  Resolve();
}

TolumParticle* Krakatoa_Tolum_ParticleStream::Walk(Cursor& c, std::int64_t at) const {
  while (at >= c.end) {
    ++c.group;
    c.start = c.end;
    c.end += counts_[std::size_t(c.group)];
  }
  if (c.group != c.cellGroup) {
    c.cellGroup = c.group;
    c.cell = CellOf(std::size_t(c.group));
    c.scene = groups_[std::size_t(c.group)]->GetScene();
  }
  const std::int64_t local = at - c.start;
  return c.cell && local < std::int64_t(c.cell->size()) ? (*c.cell)[std::size_t(local)] : nullptr;
}

void Krakatoa_Tolum_ParticleStream::PrefetchAhead(std::int64_t at) {
  // Records, their stores and the stores' entries live apart, each found through the one before.
  // The entries are read when the next chunk is resolved, so they are asked for a chunk ahead; the
  // store and the record only a few particles before them, which the memory answers in time while
  // what was asked for still sits in the nearest cache. One particle a call keeps the asking spread
  // out instead of a burst that waits on the memory's queue.
  const std::int64_t lead = at + kChunk + 2 * kStep;
  const TolumParticle* p = nullptr;
  if (lead < total_) {
    p = Walk(ahead_, lead);
    if (ahead_.cell) {
      // The cell's slots a chunk further on, for the walk that reads them first.
      const std::size_t next = std::size_t(lead - ahead_.start + kChunk);
      if (next < ahead_.cell->size()) __builtin_prefetch(ahead_.cell->data() + next);
    }
    if (p) {
      __builtin_prefetch(p);
      __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(TolumParticle) - 1);
    }
  }
  // The particles whose stores and entries are due were walked past a step and two steps ago.
  asked_[std::size_t(lead) % kAsked] = p;
  if (const TolumParticle* q = asked_[std::size_t(lead - kStep) % kAsked]) {
    __builtin_prefetch(&q->GetScalars());
    __builtin_prefetch(&q->GetVectors());
  }
  if (const TolumParticle* q = asked_[std::size_t(lead - 2 * kStep) % kAsked]) {
    PrefetchEntries(q->GetScalars());
    PrefetchEntries(q->GetVectors());
  }
}

const ParticleCell* Krakatoa_Tolum_ParticleStream::CellOf(std::size_t group) const {
  const ParticleFactory* factory = group < types_.size() && groups_[group]
                                       ? groups_[group]->GetFactoryConst(types_[group])
                                       : nullptr;
  return factory ? factory->GetCell(0) : nullptr;
}

void Krakatoa_Tolum_ParticleStream::Resolve() {
  const KrakatoaChannelSettings& s = settings_;
  Slots& l = *slots_;
  // One channel at a time over the chunk: the lookups and the lengths of one particle do not
  // wait for those of the one before.
  auto each = [&](auto&& f) {
    for (Staged& c : chunk_)
      if (c.particle) f(c, c.particle);
  };
  if (flags_ & kChannelColor) {
    each([&](Staged& c, TolumParticle*) { c.color = s.color; });
    if (s.colorMode == 1) {
      each([&](Staged& c, TolumParticle* p) { c.color = l.colorProperty.Vector(p, kWhite); });
    } else if (s.colorMode == 2) {
      if (s.colorLink.scalar) {
        if (s.colorGradient)
          each([&](Staged& c, TolumParticle* p) {
            c.color = GradientAt(s.colorGradient, l.colorScalar.Scalar(p, 1.0), s.colorHigh, s.colorLow);
          });
      } else if (s.colorLink.vector) {
        each([&](Staged& c, TolumParticle* p) { c.color = l.colorVector.Vector(p, s.color); });
      }
    }
  }
  if (s.shaderIsPhong)
    each([&](Staged& c, TolumParticle* p) { c.normal = l.normal.Vector(p, Vec3D<double>{0.0, 1.0, 0.0}); });

  each([&](Staged& c, TolumParticle*) { c.emission = s.emissionColor; });
  if (s.emissionLink.scalar) {
    if (s.emissionGradient)
      each([&](Staged& c, TolumParticle* p) {
        c.emission = GradientAt(s.emissionGradient, l.emissionScalar.Scalar(p, 1.0), s.emissionHigh, s.emissionLow);
      });
  } else if (s.emissionLink.vector) {
    each([&](Staged& c, TolumParticle* p) {
      const Vec3D<double> v = l.emissionVector.Vector(p, s.emissionColor);
      if (s.emissionVectorIsColor) c.emission = v;
      else if (s.emissionHigh == 0.0) c.emission = Vec3D<double>{};
      else c.emission = s.emissionColor * (Length(v) / s.emissionHigh);
    });
  }

  if (flags_ & kChannelAbsorption) {
    each([&](Staged& c, TolumParticle*) { c.absorption = s.absorptionColor; });
    if (s.absorptionLink.scalar) {
      if (s.absorptionGradient)
        each([&](Staged& c, TolumParticle* p) {
          c.absorption = GradientAt(s.absorptionGradient, l.absorptionScalar.Scalar(p, 1.0), s.absorptionHigh,
                                    s.absorptionLow);
        });
    } else if (s.absorptionLink.vector) {
      each([&](Staged& c, TolumParticle* p) { c.absorption = l.absorptionVector.Vector(p, s.absorptionColor); });
    }
  }

  // Density and lighting: a vector link's missing value counts as a vector of normalisers.
  auto densityLike = [&](const KrakatoaPropertyLink& link, Slot& scalar, Slot& vector, double base,
                         double normaliser, double Staged::*into) {
    if (link.scalar) {
      each([&](Staged& c, TolumParticle* p) { c.*into = scalar.Scalar(p, base); });
    } else if (link.vector) {
      const Vec3D<double> missing{normaliser, normaliser, normaliser};
      each([&](Staged& c, TolumParticle* p) { c.*into = NormalisedLength(p, vector, normaliser, missing); });
    } else {
      each([&](Staged& c, TolumParticle*) { c.*into = base; });
    }
  };
  if (flags_ & kChannelDensity)
    densityLike(s.densityLink, l.densityScalar, l.densityVector, s.density, s.densityNormaliser, &Staged::density);
  if (flags_ & kChannelLighting)
    densityLike(s.lightingLink, l.lightingScalar, l.lightingVector, s.lightingDensity, s.lightingNormaliser,
                &Staged::lighting);

  if (flags_ & kChannelEccentricity) {
    if (s.eccentricityLink.scalar)
      each([&](Staged& c, TolumParticle* p) { c.eccentricity = l.eccentricityScalar.Scalar(p, s.eccentricity); });
    else if (s.eccentricityLink.vector)
      each([&](Staged& c, TolumParticle* p) {
        c.eccentricity = NormalisedLength(p, l.eccentricityVector, s.eccentricityNormaliser, kWhite);
      });
    else
      each([&](Staged& c, TolumParticle*) { c.eccentricity = s.eccentricity; });
  }
  if (flags_ & kChannelSpecularLevel)
    each([&](Staged& c, TolumParticle* p) { c.specularLevel = l.specularLevel.Scalar(p, 1.0); });
  if (flags_ & kChannelSpecularPower)
    each([&](Staged& c, TolumParticle* p) { c.specularPower = l.specularPower.Scalar(p, 1.0); });
}

void Krakatoa_Tolum_ParticleStream::Fill(const Staged& c, void* buffer) {
  const KrakatoaChannelSettings& s = settings_;
  TolumParticle* p = c.particle;
  // The chains run as the particle is asked for, in the order of the channels: a chain may carry
  // state from one call to the next.
  if (flags_ & kChannelColor) Write3(color_, buffer, c.color);
  if (s.shaderIsPhong) Write3(normal_, buffer, Vec3D<double>{-c.normal.x, -c.normal.y, -c.normal.z});
  Write3(emission_, buffer, c.emission * Weigh(s.emissionConstraints, p, 1.0));
  if (flags_ & kChannelAbsorption)
    Write3(absorption_, buffer, c.absorption * Weigh(s.absorptionConstraints, p, 1.0));
  if (flags_ & kChannelDensity) Write1(density_, buffer, Weigh(s.densityConstraints, p, c.density));
  if (flags_ & kChannelLighting) Write1(lighting_, buffer, Weigh(s.lightingConstraints, p, c.lighting));
  if (flags_ & kChannelEccentricity)
    Write1(eccentricity_, buffer, Weigh(s.eccentricityConstraints, p, c.eccentricity));
  if (flags_ & kChannelSpecularLevel) Write1(specularLevel_, buffer, c.specularLevel);
  if (flags_ & kChannelSpecularPower) Write1(specularPower_, buffer, c.specularPower);

  Vec3D<double> pos = p->GetPosition();
  Vec3D<double> vel = p->GetVelocity();
  if (const TolumScene* scene = c.scene) {
    const Vec3D<double>& toWorld = scene->GetDomain().sizeOverExtent;
    pos = Vec3D<double>{pos.x * toWorld.x, pos.y * toWorld.y, pos.z * toWorld.z};
    // A step of 0 (nothing stepped yet) leaves the stored velocity as it is.
    const double step = scene->GetFrameTime().step;
    if (step != 0.0 && std::isfinite(step)) vel = Vec3D<double>{vel.x / step, vel.y / step, vel.z / step};
  }
  Write3(position_, buffer, Vec3D<double>{-pos.x, -pos.y, -pos.z});
  Write3(velocity_, buffer, Vec3D<double>{-vel.x, -vel.y, -vel.z});
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
