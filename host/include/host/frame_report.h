// What a command-line host learns of a simulated frame from the plug-in: after each frame it sends
// MSG_FRAMEREPORT (data: FrameReport*) to every scene hook, and a hook that simulates answers
// with the substeps the frame ran and, when the report wants them, the grids and the particle
// lists its simulation holds now. The host reduces each grid and list to its statistics while the
// call lasts, so the plug-in hands over its own data and keeps nothing of the report. A plug-in
// may ignore the message. A hook also lists what its objects could not do in the frame (a grid
// refused by the memory budget, an allocation that failed): a host that runs frames unattended
// must not end as if all went well (tolum run exits non-zero). It also lists what of its
// simulation carries state into the next frame, each with whether a cache of the frame holds it, and
// a digest of all each of its objects keeps.
//
//   FrameReport report(TRUE, TRUE);
//   for (BaseSceneHook* h = doc->GetFirstSceneHook(); h; h = h->GetNext()) h->Message(MSG_FRAMEREPORT, &report);
//   for (const FrameReport::GridStats& g : report.GetGrids()) puts(FrameReport::Format(g).c_str());
//   for (const FrameReport::ParticleStats& p : report.GetParticles()) puts(FrameReport::Format(p).c_str());
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/types.h"

class BaseList2D;

// The host's own message id (no plug-in sends it).
constexpr LONG MSG_FRAMEREPORT = 1999001;

class FrameReport {
 public:
  struct Substep {
    std::string scene;  // the simulation's name (its root object's)
    Real dt = 0.0;
    Real cflMeasure = 0.0;
  };
  struct GridStats {
    std::string name;
    LONG nx = 0, ny = 0, nz = 0;
    // Over the finite cells; both 0 when there are none.
    Real min = 0.0, max = 0.0;
    LLONG nonFinite = 0;
    // Level sets only: the cells below 0 with the outermost layer left out; -1 for other grids.
    LLONG interiorBelowZero = -1;
    // FNV-1a over the cells' bytes (x fastest, each cell's bits little-endian): equal cells,
    // equal hash, whatever computed them.
    std::uint64_t hash = 0;
  };
  struct ParticleStats {
    std::string name;
    LONG type = 0;
    LLONG count = 0;
    // Over the particles whose position is finite; all 0 when there are none.
    Real min[3] = {0.0, 0.0, 0.0}, max[3] = {0.0, 0.0, 0.0};
    // Particles with a non-finite position or velocity component.
    LLONG nonFinite = 0;
    // FNV-1a over each particle's id (32 bits), position and velocity (x, y, z doubles), all
    // little-endian, in list order.
    std::uint64_t hash = 0;
    // The largest |v| over the particles whose position and velocity are finite; 0 when none.
    Real speedMax = 0.0;
  };

  // Something of a simulation whose state carries from one frame to the next (a solver, a channel,
  // a particle group, a rigid body) and whether a cache file of the frame holds it (played or
  // written): a host may go on from a played frame only when its caches hold all of it.
  struct Carried {
    std::string scene;
    std::string name;  // the host object's name
    bool cached = false;
    // What would hold it, for a line that tells the user: "a Grid Cache of it", the properties a
    // particle cache must list; "" when no cache can. "{id}" in it stands for the object as a list
    // entry names it: a host writes there the object's id in its scene file, as a JSON string.
    std::string hold;
    BaseList2D* node = nullptr;  // the host object, during the frame only
    // Why a cache that lists it held none of it, in a line's words ("" when none lists it); and the
    // host objects "{id:N}" in `hold` stands for (N from 0), during the frame only.
    std::string unheld;
    std::vector<BaseList2D*> nodes;
  };

  // All that one object or tag of a simulation keeps into the next frame, as a digest, whether it
  // carries now or not and whether it is switched on or not; the simulation's own clock comes first,
  // under the simulation's name. A played frame restored the state a simulated one left only when
  // every digest is the same, in the same order.
  struct Kept {
    std::string scene;
    std::string name;
    std::uint64_t digest = 0;
    bool operator==(const Kept&) const = default;
  };

  // One thing an object of a simulation could not do in the frame, as its console line said it;
  // `memory` when memory (the system's or the budget's) refused it, where a frame run again may
  // succeed, rather than the scene asking what cannot be done.
  struct Failure {
    std::string scene;
    std::string text;
    bool memory = false;
  };

  explicit FrameReport(Bool wantGrids, Bool wantParticles = FALSE)
      : wantGrids_(wantGrids), wantParticles_(wantParticles) {}

  Bool WantsGrids() const { return wantGrids_; }
  Bool WantsParticles() const { return wantParticles_; }
  // One substep of the frame, in the order they ran.
  void AddSubstep(const std::string& scene, Real dt, Real cflMeasure);
  // One grid of nx x ny x nz cells (x fastest), read during the call only; ignored unless the
  // report wants grids, and for negative sides or missing cells.
  void AddGrid(const std::string& name, LONG nx, LONG ny, LONG nz, const double* cells);
  void AddGrid(const std::string& name, LONG nx, LONG ny, LONG nz, const float* cells);
  // A level set (negative inside), reported with its count of inside cells.
  void AddLevelSet(const std::string& name, LONG nx, LONG ny, LONG nz, const double* cells);
  // One list of `count` particles of one type: ids, then positions and velocities as x, y, z
  // triples, read during the call only; ignored unless the report wants particles, and for a
  // negative count or missing arrays.
  void AddParticles(const std::string& name, LONG type, LLONG count, const std::int32_t* ids,
                    const double* positions, const double* velocities);

  // Always taken, whatever else the report wants.
  void AddFailure(const std::string& scene, const std::string& text, Bool memory = FALSE) {
    failures_.push_back({scene, text, memory != FALSE});
  }
  void AddCarried(const std::string& scene, const std::string& name, Bool cached, const std::string& hold = {},
                  BaseList2D* node = nullptr, const std::string& unheld = {}, std::vector<BaseList2D*> nodes = {}) {
    carried_.push_back({scene, name, cached != FALSE, hold, node, unheld, std::move(nodes)});
  }

  const std::vector<Substep>& GetSubsteps() const { return substeps_; }
  const std::vector<Failure>& GetFailures() const { return failures_; }
  // A simulation in the document, enabled or not now: one that could carry state in a later frame
  // even when nothing carries in this one.
  void NoteSimulation() { simulations_ = TRUE; }
  Bool HoldsSimulations() const { return simulations_; }

  const std::vector<Carried>& GetCarried() const { return carried_; }
  // Always taken, whatever else the report wants.
  void AddKept(const std::string& scene, const std::string& name, std::uint64_t digest) {
    kept_.push_back({scene, name, digest});
  }
  const std::vector<Kept>& GetKept() const { return kept_; }
  const std::vector<GridStats>& GetGrids() const { return grids_; }
  const std::vector<ParticleStats>& GetParticles() const { return particles_; }

  // "name: 64 x 64 x 64, min 0, max 1.25, non-finite 0, hash 0123456789abcdef"; a level set adds
  // ", interior below 0 1234" before the hash.
  static std::string Format(const GridStats& g);
  // "name type 2: 1000 particles, bounds (-1, 0, -1) to (1, 2, 1), non-finite 0, hash 0123456789abcdef,
  // speed max 2.5"
  static std::string Format(const ParticleStats& p);
  // "substep 2 of "Sim": dt 0.0166667, CFL measure 1.5"
  static std::string Format(const Substep& s, size_t number);

 private:
  Bool wantGrids_;
  Bool wantParticles_;
  std::vector<Substep> substeps_;
  std::vector<GridStats> grids_;
  std::vector<ParticleStats> particles_;
  std::vector<Failure> failures_;
  std::vector<Carried> carried_;
  std::vector<Kept> kept_;
  Bool simulations_ = FALSE;
};
