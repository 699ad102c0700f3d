// @brief The viscosity step of a fluid solver (`Grid_Viscosity`), as far as the gas solver holds
// it today: its settings (the container's viscosity 1019, scaled by 0.1, or a linked viscosity
// channel 1300), its linear solver and its solid face velocity grids, with the test the solver
// asks before it runs viscosity at all. The implicit viscous solve itself is not built yet; a
// solver whose container asks for viscosity says so once and runs as with none.
//
//   viscosity.ReadParameters(0);
//   viscosity.SetOwner(solver);
//   viscosity.ResolveLinks(0);
//   if (viscosity.IsPositiveOrLinked()) ...
#pragma once

#include <array>

#include "core/channel.h"
#include "core/engine_object.h"
#include "solvers/cg_solver.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Grid_Viscosity : public iObject {
 public:
  enum : LONG { kParamViscosity = 1019, kParamViscosityChannel = 1300 };
  static constexpr double kScale = 0.1;

  Grid_Viscosity() { SetIterationCount(5); }
  Grid_Viscosity(BaseObject* host, TolumScene* scene);
  Grid_Viscosity(const Grid_Viscosity& other);
  Grid_Viscosity& operator=(const Grid_Viscosity& other);
  ~Grid_Viscosity() override;

  // The solver's reset and every solid face velocity back to 0.
  void Reset() override;
  // The base's with all; the solver's, and the solid face velocity grids go.
  void FreeData(bool all) override;
  // The base's, the solver's settings, and mu = 0.1 x 1019 (0 when the container lacks it).
  bool ReadParameters(int flags) override;
  // The solver's owner and links, and the scalar channel linked in 1300 (none when none).
  bool ResolveLinks(int flags) override;
  // Forgets owner and channel.
  void ReleaseLinks() override;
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
  EGrid<double, double>* GetSolidFaceVelocity(int component) const {
    return component >= 0 && component < 3 ? solidVelocity_[std::size_t(component)] : nullptr;
  }

 private:
  void DeleteGrids();

  iObject* owner_ = nullptr;
  iBase* channel_ = nullptr;
  double mu_ = 0.0;
  Grid_CGSolver cg_;
  std::array<EGrid<double, double>*, 3> solidVelocity_{};  // owned
  std::int64_t offsets_[2] = {0, 0};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
