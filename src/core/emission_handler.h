// @brief Emission handlers: how an emitter's value reaches a channel's cells. Every channel owns
// one (made by its CreateEmissionHandler); the emitter hands it a value, a world position and its
// grid emission settings, and the handler picks the cell (or the eight around the position),
// applies the settings' mode (0 add, 1 replace, 2 add up to a limit) and clamps into the grid's
// value range.
//
//   iEmissionHandler<double>* h = channel->GetEmissionHandler();
//   if (h) h->EmitToCell(0.25, position, settings, {});     // the cell is found from the position
//
// A handler has no lock. Workers that emit at once each own a z slab of the destination and
// write through EmitToCellInLayers; EmitSamples does that for a list of emissions, with the same
// result for any number of workers.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "core/grid.h"
#include "core/vec3d.h"
#include "host/types.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridEmissionSettings;
class ParticleEmissionSettings;
class TolumParticle;
struct BaseParticleData;
template <class T, class G>
class Channel_Dynamic;

// Precomputed linear cell indices; empty: the handler finds the cell from the position.
using EmissionCellList = std::vector<std::int32_t>;

template <class T>
class iEmissionHandler {
 public:
  virtual ~iEmissionHandler() = default;

  virtual void EmitToCell(const T& value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                          const EmissionCellList& cells) {}
  // The particle forms; grid handlers take no particles.
  virtual void EmitParticleWithData(const BaseParticleData& record, const Vec3D<double>& position,
                                    const TolumParticle* source, const ParticleEmissionSettings* settings,
                                    std::int32_t index) {}
  virtual void EmitParticle(const BaseParticleData& record, const Vec3D<double>& position,
                            const ParticleEmissionSettings* settings, std::int32_t index) {}
  virtual void Unused() {}
};

// Destination z layers [begin, end) of a channel's grids (each component grid's own z index).
struct EmissionLayers {
  std::int32_t begin = INT32_MIN;
  std::int32_t end = INT32_MAX;

  bool Empty() const { return begin >= end; }
  bool Has(std::int32_t z) const { return z >= begin && z < end; }
};

// The handler of a channel that holds no cells of its own: it writes nothing.
template <class T, class G>
class ChannelEmissionHandler : public iEmissionHandler<T> {
 public:
  explicit ChannelEmissionHandler(Channel_Dynamic<T, G>* channel) : channel_(channel) {}

  void EmitToCell(const T& value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                  const EmissionCellList& cells) override {
    EmitToCellInLayers(value, position, settings, cells, EmissionLayers{});
  }
  // As EmitToCell, but only cells whose z index lies in `layers` change: a splat reaches the next
  // layer, and a coarse channel takes many positions per cell, so workers split by source would
  // meet; split by destination they never do.
  virtual void EmitToCellInLayers(const T& value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                                  const EmissionCellList& cells, const EmissionLayers& layers) {}
  // The z layers an emission would write (the union over component grids); empty when none.
  virtual EmissionLayers TouchedLayers(const Vec3D<double>& position, const GridEmissionSettings& settings,
                                       const EmissionCellList& cells) const {
    return EmissionLayers{0, 0};
  }

  Channel_Dynamic<T, G>* GetChannel() const { return channel_; }

 protected:
  Channel_Dynamic<T, G>* channel_;  // the owner; not owned
};

template <class T, class G>
class ScalarEmissionHandler : public ChannelEmissionHandler<T, G> {
 public:
  using ChannelEmissionHandler<T, G>::ChannelEmissionHandler;

  // A position outside the grid with an empty cell list writes nothing when not interpolating;
  // a cell list entry outside the grid is ignored the same way.
  void EmitToCellInLayers(const T& value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                          const EmissionCellList& cells, const EmissionLayers& layers) override;
  EmissionLayers TouchedLayers(const Vec3D<double>& position, const GridEmissionSettings& settings,
                               const EmissionCellList& cells) const override;
};

// Fire is a fraction: values are brought into [0, 1] (NaN to 0) before the scalar rule.
template <class T, class G>
class FireEmissionHandler : public ScalarEmissionHandler<T, G> {
 public:
  using ScalarEmissionHandler<T, G>::ScalarEmissionHandler;

  void EmitToCellInLayers(const T& value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                          const EmissionCellList& cells, const EmissionLayers& layers) override;
};

// Component c of the value goes to component grid c, up to the first missing grid.
template <class T, class G>
class VectorEmissionHandler : public ChannelEmissionHandler<T, G> {
 public:
  using ChannelEmissionHandler<T, G>::ChannelEmissionHandler;

  void EmitToCellInLayers(const T& value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                          const EmissionCellList& cells, const EmissionLayers& layers) override;
  EmissionLayers TouchedLayers(const Vec3D<double>& position, const GridEmissionSettings& settings,
                               const EmissionCellList& cells) const override;
};

// One emission of a batch: a value at a world position.
template <class T>
struct EmissionSample {
  T value{};
  Vec3D<double> position;
};

// Emits the samples in the order given on up to `workers` host workers (1 to 64), each owning a z
// slab of the destination: every cell takes its samples in list order, so the result equals a
// serial run bit for bit whatever the worker count. False when the handler is not a grid handler
// or the workers cannot start (nothing is written then).
bool EmitSamples(iEmissionHandler<double>* handler, const std::vector<EmissionSample<double>>& samples,
                 const GridEmissionSettings& settings, LONG workers);
bool EmitSamples(iEmissionHandler<float>* handler, const std::vector<EmissionSample<float>>& samples,
                 const GridEmissionSettings& settings, LONG workers);
bool EmitSamples(iEmissionHandler<Vec3D<double>>* handler, const std::vector<EmissionSample<Vec3D<double>>>& samples,
                 const GridEmissionSettings& settings, LONG workers);

// The limit of mode 2 for a scalar grid: the settings' cap object's value, else the grid's maximum.
double EmissionLimit(const GridEmissionSettings& settings, double gridMaximum);
// The same per component for component grid c of a vector channel.
double EmissionLimit(const GridEmissionSettings& settings, int component, double gridMaximum);
// The value a fire channel accepts: [0, 1], NaN to 0.
double ClampFireValue(double value);

extern template class ChannelEmissionHandler<double, EGrid<double, double>>;
extern template class ChannelEmissionHandler<float, EGrid<float, double>>;
extern template class ChannelEmissionHandler<Vec3D<double>, EGrid<double, double>>;
extern template class ScalarEmissionHandler<double, EGrid<double, double>>;
extern template class ScalarEmissionHandler<float, EGrid<float, double>>;
extern template class FireEmissionHandler<double, EGrid<double, double>>;
extern template class VectorEmissionHandler<Vec3D<double>, EGrid<double, double>>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
