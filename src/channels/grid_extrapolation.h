// @brief Extrapolation of grid values (`GridExtrapolation`): carries values from the cells where
// they are meaningful into the cells around them, one layer of cells per pass. A fluid solver
// extends each velocity component from the faces that lie in fluid (for a liquid, next to liquid)
// into the closed faces around them; a renderer extends a scalar channel from the cells above its
// default value. The owner sets the links and drives the node on its slab pool:
//
//   extrapolation.SetSolver(solver);          // an iFluidStepOwner
//   extrapolation.NextIteration();            // index 0
//   extrapolation.Prepare(0);                 // flags for the three components
//   extrapolation.SetIterationIndex(-1);
//   for (int c = 0; c < 3; ++c) {
//     extrapolation.SetActiveGrid(c);
//     pool.RunJobs(extrapolation);            // marking, then one pass per layer
//   }
//   extrapolation.Finish();
//
// A pass reads only neighbours that were known before it and writes only cells that were not, so
// its result does not depend on the order of cells or workers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridExtrapolation : public iObject {
 public:
  enum : LONG { kParamLayers = 1018 };
  // Active grids 0 to 2: the solver's velocity components; 3: the scalar channel.
  enum : std::int32_t { kScalarGrid = 3, kGridSlots = 4 };
  using FlagGrid = Grid<unsigned char>;

  GridExtrapolation();
  GridExtrapolation(BaseObject* host, TolumScene* scene);
  GridExtrapolation(const GridExtrapolation& other);
  GridExtrapolation& operator=(const GridExtrapolation& other);
  ~GridExtrapolation() override;

  bool IsSerial() const override { return true; }
  bool IsIterative() const override { return true; }
  // Index 0 once (marking), then index 1 once per layer; the known flags are copied before every
  // pass.
  bool NextIteration() override;
  // The active grid's known flags into its previous ones.
  void Reset() override;
  void FreeData(bool all) override;
  // Layers from 1018; a negative count is taken as 0. Liquid mode cleared.
  bool ReadParameters(int flags) override;
  void ReleaseLinks() override;
  // At index 0 allocates the flags (the scalar channel's, or the three velocity components').
  // Not ready without the grid's source or with no layers.
  void Prepare(int flags) override;
  // Index 0 marks the known cells, index 1 runs one pass, over the chunks of z layers the worker
  // takes (an MPdata record: its x and y extent).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override { FreeData(false); }
  iBase* Clone() const override { return CloneAs(*this); }

  void SetActiveGrid(std::int32_t grid) { activeGrid_ = grid; }
  std::int32_t GetActiveGrid() const { return activeGrid_; }
  void SetIterationIndex(SWORD index) { iterationIndex_ = index; }
  // An iFluidStepOwner whose velocity, fractions, boundary and surface grid are used.
  void SetSolver(iObject* solver) { solver_ = solver; }
  iObject* GetSolver() const { return solver_; }
  void SetScalarChannel(ScalarChannelD* channel) { scalar_ = channel; }
  void SetVectorChannel(iBase* channel) { vector_ = channel; }
  void SetLayers(std::int32_t layers) { layers_ = layers < 0 ? 0 : layers; }
  std::int32_t GetLayers() const { return layers_; }
  void SetLiquidMode(bool on) { liquidMode_ = on; }
  bool IsLiquidMode() const { return liquidMode_; }
  std::int32_t GetPassCount() const { return passCounter_; }
  std::vector<iBase*>& GetObjectList() { return objects_; }
  // The liquid marking of all three velocity components in one pass over the cells [begin, end)
  // (cut to each component's grid): each component's known flags from its own face fractions and
  // the level set at the cell and one step back along its axis. Needs the flags of Prepare.
  void MarkLiquidComponents(const VecInt3D& begin, const VecInt3D& end);
  const FlagGrid* GetKnownFlags(std::int32_t grid) const {
    return grid >= 0 && grid < kGridSlots ? known_[grid] : nullptr;
  }

 private:
  void CopyFrom(const GridExtrapolation& other);
  void DeleteFlags();
  // The grid whose values are extended: the scalar channel's, else the active velocity component.
  EGrid<double, double>* ValueGrid() const;
  void Mark(const VecInt3D& begin, const VecInt3D& end);
  // The liquid marking of component c over [begin, end) of its grid.
  void MarkLiquid(std::int32_t c, const VecInt3D& begin, const VecInt3D& end);
  void Extend(const VecInt3D& begin, const VecInt3D& end);
  // The next pass's chunks: the inner z layers of the active grid's flags.
  void SetChunks();

  std::vector<iBase*> objects_;
  ScalarChannelD* scalar_ = nullptr;
  iBase* vector_ = nullptr;
  iObject* solver_ = nullptr;
  std::int32_t activeGrid_ = 0;
  std::int32_t layers_ = 1;
  bool liquidMode_ = false;
  std::int32_t passCounter_ = 0;
  FlagGrid* known_[kGridSlots] = {nullptr, nullptr, nullptr, nullptr};     // owned
  FlagGrid* previous_[kGridSlots] = {nullptr, nullptr, nullptr, nullptr};  // owned
  LayerChunks chunks_;                                                      // of the pass under way
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
