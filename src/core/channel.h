// @brief Channels: the engine objects (category 1) that own the grids of one simulated quantity,
// scalar (density, temperature, fuel, fire, level sets) or vector (custom vectors, a fluid's
// velocity). Every substep the scene lets each channel extend the scene box by its active cells
// and then fits the channel's grids to the box, keeping the values where old and new placement
// overlap. Emitters write through the channel's emission handler; everyone else samples by world
// position (Sample), by cell coordinates and interpolation mode (SampleAt), or takes the grid.
//
//   ScalarGridChannel<double, EGrid<double, double>> density(op, scene);
//   density.ReadParameters(0);                      // range 1050/1051, initial value 1052 ...
//   density.FitToBounds(min, max);                  // the scene does this in "Calculate Bounds"
//   density.GetEmissionHandler()->EmitToCell(0.5, p, settings, {});
//   double d = density.Sample(p);                   // trilinear
//   EGrid<double, double>* g = density.GetGrid(0);
//
// Scalar channels answer doubles (float channels compute in float cells and answer doubles),
// vector channels a Vec3D. A missing grid is never an error for readers: samples read 0.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/carried_state.h"
#include "core/emission_handler.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "core/grid_exposure.h"
#include "core/grid_sampling.h"
#include "core/grid_space.h"
#include "core/velocity_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Channel kinds (the layout code of a scalar channel's grids).
enum : std::int32_t {
  kChannelKindVelocity = 0,  // staggered: component c has layout c
  kChannelKindTemperature = 4,
  kChannelKindFuel = 5,
  kChannelKindFire = 6,
  kChannelKindDefault = 60,
};

// Parameters of the channel host objects.
enum : LONG {
  kChannelParamResetEachStep = 1001,
  kChannelParamKeepPrevious = 1002,
  kChannelParamFollowBounds = 1021,
  kChannelParamMinimum = 1050,
  kChannelParamMaximum = 1051,
  kChannelParamInitial = 1052,
  kChannelParamCombustion0 = 2000,  // fire: first combustion value; fuel: the fuel value (integer)
  kChannelParamCombustion1 = 2001,
  kChannelParamCombustion2 = 2002,
};

// A scalar channel's maximum is kept this far above its minimum.
constexpr double kChannelMinimumSpan = 0.0001;

template <class T>
class iChannel : public iObject, public iCarriedState {
 public:
  iChannel() = default;
  iChannel(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // The handler is not shared: derived copies make their own.
  iChannel(const iChannel& other);
  iChannel& operator=(const iChannel&) = delete;
  ~iChannel() override;

  void CopyFrom(const iBase& other) override;
  int GetTypeId() const override { return kTypeChannel; }
  int GetCategory() const override { return kCategoryChannel; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  // Reset each step (1001) and whether the channel extends the scene box (1021, state bit 0x40).
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return CloneAs(*this); }

  // Replaces the handler by a new one bound to this channel; none when it cannot be made.
  virtual void CreateEmissionHandler() {}
  virtual bool Contains(const Vec3D<double>& position, bool interior) const { return true; }
  virtual bool ContainsCell(const Vec3D<double>& position, bool interior) const { return true; }

  iEmissionHandler<T>* GetEmissionHandler() const { return handler_; }
  bool IsResetEachStep() const { return resetEachStep_; }
  // A channel filled anew every step starts each frame from nothing.
  bool CarriesState() const override { return !resetEachStep_; }
  // Its grids, unless they are filled anew every step.
  void DigestKept(StateDigest& digest) const override {
    if (resetEachStep_) return;
    if (const auto* grids = dynamic_cast<const iGridExposer*>(this)) DigestGrids(*grids, digest);
  }
  void SetResetEachStep(bool on) { resetEachStep_ = on; }
  // The placement a cache frame gave this channel (valid flag set by the cache reader).
  GridDomain& GetCachedDomain() { return cachedDomain_; }
  const GridDomain& GetCachedDomain() const { return cachedDomain_; }

 protected:
  // A channel loaded from a cache also covers its cached domain.
  void ExtendByCachedDomain(Vec3D<double>& min, Vec3D<double>& max) const;
  void DeleteHandler();

  iEmissionHandler<T>* handler_ = nullptr;  // owned
  bool resetEachStep_ = false;
  GridDomain cachedDomain_;
};

template <class T, class G>
class Channel_Dynamic : public iChannel<T>, public iGridExposer {
 public:
  using GridType = G;

  Channel_Dynamic() = default;
  Channel_Dynamic(BaseObject* host, TolumScene* scene) : iChannel<T>(host, scene) {}
  Channel_Dynamic(const Channel_Dynamic& other);

  void CopyFrom(const iBase& other) override;
  int GetTypeId() const override { return kTypeChannel_Dynamic; }
  // Keep previous (1002).
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return this->CloneAs(*this); }
  void CreateEmissionHandler() override;

  // The grid of a component; none here.
  virtual G* GetGrid(std::int32_t component) { return nullptr; }
  // The grid readers take values from; every channel answers it like GetGrid.
  virtual G* GetSourceGrid(std::int32_t component) { return GetGrid(component); }
  const G* GetGrid(std::int32_t component) const { return const_cast<Channel_Dynamic*>(this)->GetGrid(component); }

  bool KeepsPrevious() const { return keepPrevious_; }
  void SetKeepPrevious(bool on) { keepPrevious_ = on; }

  // The component grids with cells: the only grid unnamed, components "x", "y", "z".
  void ExposeGrids(GridVisitor& visitor) const override {
    if constexpr (std::is_convertible_v<const G&, const Grid<double>&> ||
                  std::is_convertible_v<const G&, const Grid<float>&>) {
      static const char* const kComponents[3] = {"x", "y", "z"};
      const bool single = !GetGrid(1) && !GetGrid(2);
      for (std::int32_t c = 0; c < 3; ++c)
        if (const G* g = GetGrid(c); g && g->HasCells()) visitor.Visit(single ? "" : kComponents[c], *g);
    }
  }

 protected:
  bool keepPrevious_ = false;
};

template <class T, class G>
class ChannelBase_Scalar : public Channel_Dynamic<T, G> {
 public:
  ChannelBase_Scalar(BaseObject* host, TolumScene* scene);
  ChannelBase_Scalar(const ChannelBase_Scalar& other);
  ~ChannelBase_Scalar() override;

  void CopyFrom(const iBase& other) override;
  void Reset() override;
  void FreeData(bool all) override;
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  void UpdateValueRange() override;
  // Fits the grid to the scene box at the scene domain's cell size and spacing; values in the
  // overlap of old and new placement survive, new cells get the initial value. False (data ready
  // cleared) without a scene domain or when the grid cannot be had.
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  int GetTypeId() const override { return kTypeScalarGridChannel; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x42; }
  // Range 1050/1051 (the maximum at least minimum + 0.0001) and initial value 1052.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return this->CloneAs(*this); }
  void CreateEmissionHandler() override;
  bool Contains(const Vec3D<double>& position, bool interior) const override;
  bool ContainsCell(const Vec3D<double>& position, bool interior) const override;
  G* GetGrid(std::int32_t component) override { return component == 0 ? grid_ : nullptr; }
  using Channel_Dynamic<T, G>::GetGrid;

  // Places the grid as the domain grid (storage resolution = its placement resolution) with the
  // given layout, and fills it with the fill value, which becomes the initial value. False (data
  // ready cleared) without a domain grid or when the grid cannot be had.
  virtual bool SetResolution(const EGrid<double, double>* domain, std::int32_t layout, T fill);
  // Trilinear sample at a world position.
  virtual double Sample(const Vec3D<double>& position);
  // Sample at cell coordinates (cell (i,j,k) spans [i, i+1)) by interpolation mode; mode 3
  // without a stencil builds one.
  virtual double SampleAt(double x, double y, double z, std::int32_t mode, const MonotoneStencil* stencil);
  virtual double SampleAtVector(const Vec3D<double>& position, std::int32_t mode, const MonotoneStencil* stencil) {
    return SampleAt(position.x, position.y, position.z, mode, stencil);
  }

  std::int32_t GetKind() const { return kind_; }
  T GetMinimum() const { return minimum_; }
  T GetMaximum() const { return maximum_; }
  T GetInitialValue() const { return initial_; }
  // For owners that build working channels without a host object.
  void SetValueRange(T minimum, T maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
  }
  void SetInitialValue(T value) { initial_ = value; }

 protected:
  G* grid_ = nullptr;  // owned
  std::int32_t kind_ = kChannelKindDefault;
  T minimum_{};
  T maximum_{};
  T initial_{};
};

template <class T, class G>
class ScalarGridChannel : public ChannelBase_Scalar<T, G> {
 public:
  ScalarGridChannel(BaseObject* host, TolumScene* scene) : ChannelBase_Scalar<T, G>(host, scene) {}
  // The previous grid is not copied.
  ScalarGridChannel(const ScalarGridChannel& other) : ChannelBase_Scalar<T, G>(other) {}
  ~ScalarGridChannel() override;

  void Reset() override;
  void FreeData(bool all) override;
  // As the base; then the previous grid follows the current one's placement, or goes without
  // keep previous.
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  iBase* Clone() const override { return this->CloneAs(*this); }

  // Exchanges the cells of the current and the previous grid (keep previous only).
  virtual void SwapBuffers();
  // As SampleAt on the previous grid; the stencil is used as given. 0 without a previous grid.
  virtual double SamplePrevious(double x, double y, double z, std::int32_t mode, const MonotoneStencil* stencil);
  virtual double SamplePreviousVector(const Vec3D<double>& position, std::int32_t mode,
                                      const MonotoneStencil* stencil) {
    return SamplePrevious(position.x, position.y, position.z, mode, stencil);
  }

  G* GetPreviousGrid() const { return previous_; }

 protected:
  G* previous_ = nullptr;  // owned
};

template <class T, class G>
class FuelGridChannel : public ScalarGridChannel<T, G> {
 public:
  FuelGridChannel(BaseObject* host, TolumScene* scene);
  FuelGridChannel(const FuelGridChannel& other) = default;

  int GetTypeId() const override { return kTypeFuelGridChannel; }
  // The base reading, then the fuel value from the integer 2000.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return this->CloneAs(*this); }

  double GetFuelValue() const { return fuelValue_; }

 protected:
  double fuelValue_ = 600.0;
};

template <class T, class G>
class TemperatureGridChannel : public ScalarGridChannel<T, G> {
 public:
  TemperatureGridChannel(BaseObject* host, TolumScene* scene);
  TemperatureGridChannel(const TemperatureGridChannel& other) = default;

  int GetTypeId() const override { return kTypeTemperatureGridChannel; }
  iBase* Clone() const override { return this->CloneAs(*this); }
};

template <class T, class G>
class FireGridChannel : public ScalarGridChannel<T, G> {
 public:
  FireGridChannel(BaseObject* host, TolumScene* scene);
  // With a fire handler when the source has a handler.
  FireGridChannel(const FireGridChannel& other);

  int GetTypeId() const override { return kTypeFireGridChannel; }
  // The base reading, then the three combustion values 2000 to 2002.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return this->CloneAs(*this); }
  void CreateEmissionHandler() override;

  // The values the combustion step reads, in parameter order.
  double GetCombustionValue(int index) const { return index >= 0 && index < 3 ? combustion_[index] : 0.0; }

 protected:
  double combustion_[3] = {0.7, 1.0, 1.0};
};

template <class T, class G>
class LevelsetChannel : public ChannelBase_Scalar<T, G> {
 public:
  using ChannelBase_Scalar<T, G>::ChannelBase_Scalar;

  int GetTypeId() const override { return kTypeLevelsetChannel; }
  iBase* Clone() const override { return this->CloneAs(*this); }
};

template <class T, class G>
class ChannelBase_Vector : public Channel_Dynamic<T, G> {
 public:
  ChannelBase_Vector(BaseObject* host, TolumScene* scene);
  ChannelBase_Vector(const ChannelBase_Vector& other);
  ~ChannelBase_Vector() override;

  void CopyFrom(const iBase& other) override;
  void Reset() override;
  void FreeData(bool all) override;
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  void UpdateValueRange() override;
  // Per component as the scalar fit; the first component's placement decides for all three.
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  int GetTypeId() const override { return kTypeVectorGridChannel; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x44; }
  // Per-component range 1050/1051 and initial value 1052.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return this->CloneAs(*this); }
  void CreateEmissionHandler() override;
  bool Contains(const Vec3D<double>& position, bool interior) const override;
  bool ContainsCell(const Vec3D<double>& position, bool interior) const override;
  G* GetGrid(std::int32_t component) override { return component >= 0 && component < 3 ? grids_[component] : nullptr; }
  using Channel_Dynamic<T, G>::GetGrid;

  // Every cell of component grid c becomes the c-th coordinate of the cell's centre, (index +
  // 0.5) x the first grid's cell size. False without a first grid.
  virtual bool SetResolution();
  virtual Vec3D<double> Sample(const Vec3D<double>& position);
  // (0,0,0) while the third component grid is missing.
  virtual Vec3D<double> SampleAt(double x, double y, double z, std::int32_t mode, const MonotoneStencil* stencil);
  virtual Vec3D<double> SampleAtVector(const Vec3D<double>& position, std::int32_t mode,
                                       const MonotoneStencil* stencil) {
    return SampleAt(position.x, position.y, position.z, mode, stencil);
  }

  std::int32_t GetKind() const { return kind_; }
  // The layout of component grid c: the kind, or c for the staggered kind 0.
  std::int32_t ComponentLayout(int component) const;
  const Vec3D<double>& GetMinimum() const { return minimum_; }
  const Vec3D<double>& GetMaximum() const { return maximum_; }
  const Vec3D<double>& GetInitialValue() const { return initial_; }
  void SetValueRange(const Vec3D<double>& minimum, const Vec3D<double>& maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
  }
  void SetInitialValue(const Vec3D<double>& value) { initial_ = value; }

 protected:
  G* grids_[3] = {nullptr, nullptr, nullptr};  // owned
  std::int32_t kind_ = kChannelKindDefault;
  Vec3D<double> minimum_;
  Vec3D<double> maximum_;
  Vec3D<double> initial_;
};

template <class T, class G>
class VectorGridChannel : public ChannelBase_Vector<T, G> {
 public:
  VectorGridChannel(BaseObject* host, TolumScene* scene) : ChannelBase_Vector<T, G>(host, scene) {}
  // The previous grids are not copied.
  VectorGridChannel(const VectorGridChannel& other) : ChannelBase_Vector<T, G>(other) {}
  ~VectorGridChannel() override;

  void Reset() override;
  void FreeData(bool all) override;
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  iBase* Clone() const override { return this->CloneAs(*this); }
  // As the base, then every current grid (cells and box) is copied into its previous grid.
  bool SetResolution() override;

  virtual void SwapBuffers();
  // (0,0,0) while the third previous grid is missing; the stencil is used as given.
  virtual Vec3D<double> SamplePrevious(double x, double y, double z, std::int32_t mode,
                                       const MonotoneStencil* stencil);
  virtual Vec3D<double> SamplePreviousVector(const Vec3D<double>& position, std::int32_t mode,
                                             const MonotoneStencil* stencil) {
    return SamplePrevious(position.x, position.y, position.z, mode, stencil);
  }

  G* GetPreviousGrid(std::int32_t component) const {
    return component >= 0 && component < 3 ? previous_[component] : nullptr;
  }

 protected:
  G* previous_[3] = {nullptr, nullptr, nullptr};  // owned
};

// A fluid's velocity: staggered u, v, w on x, y and z faces, never clamped.
template <class T, class G>
class VelocityGridChannel : public VectorGridChannel<T, G> {
 public:
  VelocityGridChannel(BaseObject* host, TolumScene* scene);
  VelocityGridChannel(const VelocityGridChannel& other) = default;

  int GetTypeId() const override { return kTypeVelocityGridChannel; }
  // Keep previous (1002) only; the range is always the whole double range.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return this->CloneAs(*this); }
  Vec3D<double> SampleAt(double x, double y, double z, std::int32_t mode, const MonotoneStencil* stencil) override;
  Vec3D<double> SamplePrevious(double x, double y, double z, std::int32_t mode,
                               const MonotoneStencil* stencil) override;

  // The face grids as the velocity-field operations take them (curl, tracing).
  StaggeredVelocity GetStaggeredVelocity() const;
};

// Whether a channel is given and the grid it is read from (component 0) has cells.
template <class Channel>
bool ChannelHasSourceGrid(Channel* channel) {
  const auto* g = channel ? channel->GetSourceGrid(0) : nullptr;
  return g && g->HasCells();
}

// The scalar grid an engine object offers to grid consumers: a channel's grid 0, a volume's
// distance grid, the surface reconstructor's implicit grid, the grid boundary's level set, a fluid
// solver's surface grid; none otherwise.
const EGrid<double, double>* GetObjectGrid(const iBase* object);

// How the surface reconstructor, the grid boundary and the fluid solvers hand GetObjectGrid their
// grid (implicit grid, level set, surface grid); volumes answer through iVolumeAccess.
class iObjectGridSource {
 public:
  virtual const EGrid<double, double>* GetOfferedGrid() const = 0;

 protected:
  ~iObjectGridSource() = default;
};

using ScalarChannelD = ChannelBase_Scalar<double, EGrid<double, double>>;
using ScalarChannelF = ChannelBase_Scalar<float, EGrid<float, double>>;
using VectorChannelD = ChannelBase_Vector<Vec3D<double>, EGrid<double, double>>;

extern template class iChannel<double>;
extern template class iChannel<float>;
extern template class iChannel<Vec3D<double>>;
extern template class Channel_Dynamic<double, EGrid<double, double>>;
extern template class Channel_Dynamic<float, EGrid<float, double>>;
extern template class Channel_Dynamic<Vec3D<double>, EGrid<double, double>>;
extern template class ChannelBase_Scalar<double, EGrid<double, double>>;
extern template class ChannelBase_Scalar<float, EGrid<float, double>>;
extern template class ScalarGridChannel<double, EGrid<double, double>>;
extern template class FuelGridChannel<double, EGrid<double, double>>;
extern template class TemperatureGridChannel<double, EGrid<double, double>>;
extern template class FireGridChannel<double, EGrid<double, double>>;
extern template class LevelsetChannel<double, EGrid<double, double>>;
extern template class ChannelBase_Vector<Vec3D<double>, EGrid<double, double>>;
extern template class VectorGridChannel<Vec3D<double>, EGrid<double, double>>;
extern template class VelocityGridChannel<Vec3D<double>, EGrid<double, double>>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
