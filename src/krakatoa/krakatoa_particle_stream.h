// @brief The particles of a list of particle groups as one stream for the particle renderer: up to
// eleven channels, filled particle by particle from properties, settings, gradients and constraint
// chains. Positions, velocities and normals are mirrored through the origin, the renderer's
// coordinates being the host's turned half a turn.
//
//   std::vector<ParticleGroup*> groups{a, b};
//   std::vector<LONG> types{0, 2};                       // the particle type read of each group
//   Krakatoa_Tolum_ParticleStream s(groups, types, settings);
//   std::vector<char> buffer(s.buffer_size());
//   while (s.GetNextParticle(buffer.data())) Use(buffer);
//
// The group and type lists are referenced and must outlive the stream; the settings are copied.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krakatoa/krakatoa_channel_settings.h"
#include "krakatoasr/krakatoasr.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class ParticleFactory;
class ParticleGroup;
class TolumParticle;
class TolumScene;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

class Krakatoa_Tolum_ParticleStream : public krakatoasr::particle_stream_interface {
 public:
  // Bits of the channel flag word.
  enum : ULONG {
    kChannelColor = 0x01,
    kChannelEmission = 0x02,
    kChannelAbsorption = 0x04,
    kChannelDensity = 0x08,
    kChannelEccentricity = 0x10,
    kChannelSpecularPower = 0x20,
    kChannelSpecularLevel = 0x40,
    kChannelLighting = 0x80,
  };
  // Particle properties read besides the linked ones.
  static constexpr std::int32_t kColorProperty = 25;
  static constexpr std::int32_t kNormalProperty = 34;

  // Declares the channels, counts the live particles of each group's type and refreshes and
  // prepares the constraints (this stream as their owner).
  Krakatoa_Tolum_ParticleStream(const std::vector<ParticleGroup*>& groups, const std::vector<LONG>& types,
                                const KrakatoaChannelSettings& settings);
  ~Krakatoa_Tolum_ParticleStream() override;
  Krakatoa_Tolum_ParticleStream(const Krakatoa_Tolum_ParticleStream&) = delete;
  Krakatoa_Tolum_ParticleStream& operator=(const Krakatoa_Tolum_ParticleStream&) = delete;

  std::int64_t ParticleCount() const { return total_; }
  // Writes the next particle's channels; false once every particle was delivered. A slot without
  // a particle is passed over with nothing written.
  bool GetNextParticle(void* buffer);
  void Close() {}

  std::int64_t particle_count() const override { return ParticleCount(); }
  bool get_next_particle(void* buffer) override { return GetNextParticle(buffer); }
  void close() override { Close(); }

  ULONG GetChannelFlags() const { return flags_; }
  const KrakatoaChannelSettings& GetSettings() const { return settings_; }

 private:
  // Particles are made ready this many at a time, one channel over all of them, so that their
  // lookups do not wait on one another; their entries are asked for while the chunk before is read.
  static constexpr std::int64_t kChunk = 64;
  struct Slot;
  struct Slots;
  // A chunk's particle and what its channels take before the chains weigh them.
  struct Staged {
    TolumParticle* particle = nullptr;
    const TolumScene* scene = nullptr;
    Vec3D<double> color, normal, emission, absorption;
    double density = 0.0, lighting = 0.0, eccentricity = 0.0, specularLevel = 0.0, specularPower = 0.0;
  };

  // Where a walk through the groups stands: the group holding stream indices [start, end) and its
  // cell, found once per group and chunk.
  struct Cursor {
    std::int64_t group = 0, start = 0, end = 0, cellGroup = -1;
    const std::vector<TolumParticle*>* cell = nullptr;
    const TolumScene* scene = nullptr;
  };

  // The next chunk's particles, in stream order, and their values.
  void StageChunk();
  // The particle at stream index `at`, at or after the cursor's last one; null for an empty slot.
  TolumParticle* Walk(Cursor& c, std::int64_t at) const;
  // Asks the memory for what the particles a chunk and a little more after `at` read: the entries
  // of the one a chunk on, the store of one a few further, the record of one further still.
  void PrefetchAhead(std::int64_t at);
  // The first cell of the group's type; null where there is none.
  const std::vector<TolumParticle*>* CellOf(std::size_t group) const;
  // The chunk's property values and what follows from them alone.
  void Resolve();
  // One particle's channels into the caller's buffer.
  void Fill(const Staged& c, void* buffer);
  // The value after the chain of `list` at the particle; the list as is when empty.
  double Weigh(const std::vector<iBase*>& list, TolumParticle* p, double value);
  // A linked vector's length over its normaliser, a particle without it counting as `missing`;
  // 0 for a normaliser of 0.
  static double NormalisedLength(const TolumParticle* p, Slot& link, double normaliser,
                                 const Vec3D<double>& missing);

  krakatoasr::channel_handle position_, velocity_, color_, normal_, emission_, absorption_, density_, lighting_,
      eccentricity_, specularLevel_, specularPower_;
  std::int64_t index_ = 0, total_ = 0;
  const std::vector<ParticleGroup*>& groups_;
  const std::vector<LONG>& types_;
  KrakatoaChannelSettings settings_;
  ULONG flags_ = 0;
  std::vector<std::int64_t> counts_;  // live particles per group
  std::unique_ptr<Slots> slots_;
  std::vector<Staged> chunk_;
  std::int64_t stagedBegin_ = 0, stagedEnd_ = 0;
  // The chunk's walk, and that of the particles whose records are asked for.
  Cursor cursor_, ahead_;
  // The particles whose records were asked for, by stream index modulo kAsked; null for none.
  static constexpr std::int64_t kStep = 8, kAsked = 32;
  const TolumParticle* asked_[kAsked] = {};
  bool prefetch_ = false;  // whether the channels read particle properties
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
