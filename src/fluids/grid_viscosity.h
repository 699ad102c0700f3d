// @brief The implicit viscosity step of a fluid solver (`Grid_Viscosity`): one linear system for
// all three face velocity components with the full viscous stress (normal stress at cell centres,
// shear on cell edges, both weighted by the solver's second fraction set), solved with its own
// conjugate-gradient solver. Faces in solids take the solid's velocity, faces in air stay out of
// the system, so a free surface is stress free.
//
//   viscosity.ReadParameters(0);              // mu = 0.1 x 1019, or the channel linked in 1300
//   viscosity.SetOwner(solver);               // an iFluidStepOwner
//   viscosity.ResolveLinks(0);
//   viscosity.Reset();
//   pool.RunStepsOnPool(viscosity);           // states, solids, assembly, solve, write-back
//
// Five phases, one pool pass each: 0 face states; 1 solid face velocities and the cells'
// viscosity; 2 assembly, each worker the rows of the faces of its own z layers; 3 the solve on
// worker 0; 4 write-back. Every row is built by one worker in a fixed order and the solve gives
// the same bits for any worker count, so the step does too. A missing or mismatched fraction grid
// reads 1 (a gas container has no second fraction set).
#pragma once

#include <array>
#include <vector>

#include "channels/grid_cellstates.h"
#include "core/channel.h"
#include "core/engine_object.h"
#include "solvers/cg_solver.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Grid_VolumeFractions;
class VolumeBase;
struct MPdata;

class Grid_Viscosity : public iObject {
 public:
  enum : LONG { kParamViscosity = 1019, kParamViscosityChannel = 1300 };
  static constexpr double kScale = 0.1;
  static constexpr LONG kPhases = 5;

  Grid_Viscosity() { SetIterationCount(kPhases); }
  Grid_Viscosity(BaseObject* host, TolumScene* scene);
  Grid_Viscosity(const Grid_Viscosity& other);
  Grid_Viscosity& operator=(const Grid_Viscosity& other);
  ~Grid_Viscosity() override;

  // The solver's and the face states' reset, and every solid face velocity back to 0.
  void Reset() override;
  // The base's with all; the solver's and the face states', and the solid face velocity grids go.
  void FreeData(bool all) override;
  // The base's, the face states' and the solver's settings, and mu = 0.1 x 1019 (0 when the
  // container lacks it; a negative or non-finite value counts as 0 and says so once).
  bool ReadParameters(int flags) override;
  // The face states and the solver get the owner; the scalar channel linked in 1300 (none when none).
  bool ResolveLinks(int flags) override;
  // Forgets owner and channel.
  void ReleaseLinks() override;
  // Not ready without an owner or without viscosity; phase 0 frees the last step's data and
  // prepares the face states, phase 1 the solid face velocity grids and the system.
  void Prepare(int flags) override;
  // The current phase over the worker's slab (an MPdata record).
  void Execute(EvaluationThreadData& data) override;
  // After the write-back the step's data goes.
  void Finish() override;
  iBase* Clone() const override { return CloneAs(*this); }

  // A positive viscosity or a linked viscosity channel.
  bool IsPositiveOrLinked() const { return mu_ > 0.0 || channel_ != nullptr; }
  // A viscosity other than 0 or a linked viscosity channel.
  bool IsNonZeroOrLinked() const { return mu_ != 0.0 || channel_ != nullptr; }

  void SetOwner(iObject* owner) { owner_ = owner; }
  iObject* GetOwner() const { return owner_; }
  double GetViscosity() const { return mu_; }
  iBase* GetViscosityChannel() const { return channel_; }
  Grid_CGSolver& GetSolver() { return cg_; }
  Grid_Cellstates& GetFaceStates() { return states_; }
  // The second fraction set the weights come from; none reads every fraction as 1. A copy starts
  // without one.
  void SetFractions(Grid_VolumeFractions* fractions) { fractions_ = fractions; }
  EGrid<double, double>* GetSolidFaceVelocity(int component) const {
    return component >= 0 && component < 3 ? solidVelocity_[std::size_t(component)] : nullptr;
  }
  // The system's row of face `face` of a component this step, or -1: rows exist only for the
  // faces in state 0 the assembly reaches, numbered u, v, w and within each z by z.
  std::int64_t GetRow(int component, std::int64_t face) const;
  // n_u and n_u + n_v of the last step.
  std::int64_t GetVariableOffset(int which) const { return which == 0 || which == 1 ? offsets_[which] : 0; }

  // What the phases read, gathered once per phase on the scene thread.
  struct View {
    EGrid<double, double>* face[3] = {nullptr, nullptr, nullptr};
    const Grid<unsigned char>* state[3] = {nullptr, nullptr, nullptr};
    EGrid<double, double>* solid[3] = {nullptr, nullptr, nullptr};
    const EGrid<float, double>* cellFraction = nullptr;
    const EGrid<float, double>* faceVolume[3] = {nullptr, nullptr, nullptr};
    const EGrid<float, double>* edge[3] = {nullptr, nullptr, nullptr};  // keyed by axis pair, a + o - 1
    VecInt3D cells;
    double c = 0.0;  // dt / dx^2
    bool valid = false;
  };

 private:
  View MakeView() const;
  void SolidVelocities(const MPdata& slab);
  void CellViscosities(const MPdata& slab);
  void NumberRows(const MPdata& slab);
  // A worker's rows, appended to its own piece of the compressed matrix.
  struct Piece {
    std::vector<std::uint32_t> column;
    std::vector<double> value;
    std::int64_t rowBegin[3] = {0, 0, 0}, rowEnd[3] = {0, 0, 0};
    std::size_t entries[3] = {0, 0, 0};
    bool used = false;
  };
  void Assemble(std::int32_t axis, std::int32_t zBegin, std::int32_t zEnd, Piece& piece);
  // The pieces into the solver's compressed matrix, in row order.
  bool MergePieces();
  std::int64_t RowAt(int component, const VecInt3D& q) const;
  void WriteBack(const MPdata& slab);
  void DeleteGrids();

  iObject* owner_ = nullptr;
  iBase* channel_ = nullptr;
  Grid_VolumeFractions* fractions_ = nullptr;
  double mu_ = 0.0;
  Grid_CGSolver cg_;
  Grid_Cellstates states_;
  std::array<EGrid<double, double>*, 3> solidVelocity_{};  // owned
  std::int64_t offsets_[2] = {0, 0};
  View view_;
  std::vector<double> cellMu_;          // per cell, this step
  std::vector<VolumeBase*> volumes_;    // the scene's, this step
  // Kept from step to step, so a step allocates nothing once the liquid stops growing.
  std::array<std::vector<std::int32_t>, 3> rowInLayer_;  // per face: its row within its z layer, or -1
  std::array<std::vector<std::int64_t>, 3> layerStart_;  // per z layer + 1: its first row
  std::array<std::vector<std::int32_t>, 3> layerRows_;   // per z layer: its row count
  std::vector<Piece> pieces_;                            // per worker
  std::vector<std::uint8_t> rowEntries_;                 // per row
  bool failed_ = false;                 // not ready for the rest of the step
  bool toldNegative_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
