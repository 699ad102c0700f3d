// @brief The volume of one closed mesh (`VolumeMesh`, type 84): the engine side of the "Volume"
// host object, whose source is the `Mesh` node (or a clone of a `MultiMesh`) linked under 1003.
//
// It runs in stage 3 "Volumes" after the meshes and rebuilds its distance grid with the
// voxeliser whenever it is dirty: at the first substep of a frame, after a rewind or a domain
// change, or when its source mesh changed.
//
//   auto* volume = static_cast<VolumeMesh*>(scene->FindObject(hostVolume, kCategoryGeometry,
//                                                              kDataBitVolume, kDataBitAny, kTypeVolumeMesh));
//   double d = volume->SampleDistance(p);          // negative inside the mesh
//   Vec3D<double> n = volume->GetFaceNormal(cell);  // of the triangle nearest to that grid node
#pragma once

#include <cstdint>

#include "geometry/volume.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Mesh;

class VolumeMesh : public VolumeBase {
 public:
  static constexpr LONG kParamSource = TLVOLUMEOBJ_SOURCE;
  static constexpr LONG kParamShellFraction = TLVOLUMEOBJ_SHELL;
  static constexpr LONG kParamThreads = TLVOLUMEOBJ_THREADS;
  // The voxeliser never runs more workers than this.
  static constexpr LONG kMaxVoxeliserThreads = 8;
  static constexpr std::int32_t kBand = 3;

  VolumeMesh();
  VolumeMesh(BaseObject* host, TolumScene* scene);
  VolumeMesh(const VolumeMesh& other) = default;
  VolumeMesh& operator=(const VolumeMesh& other) = default;
  ~VolumeMesh() override = default;

  int GetTypeId() const override { return kTypeVolumeMesh; }
  // The volume's flags and the mesh bit.
  void GetDataFlags(ULONG& mask) const override;
  // Band, shell fraction 1006 and thread limit 1010.
  bool ReadParameters(int flags) override;
  // Port 0 := the `Mesh` of link 1003, or the clone of a `MultiMesh` that matches the clone index.
  bool ResolveLinks(int flags) override;
  // Dirty after a domain change or a rewind, else when the source mesh is dirty.
  void SyncDirtyState() override;
  // Voxel size and spacing from the scene's domain, bounds, grid.
  void Prepare(int flags) override;
  // Voxelises the source mesh, then derives the rigid-body mass from the enclosed volume.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override {}
  iBase* Clone() const override { return CloneAs(*this); }
  // The source mesh's bounds and centre, then the volume's rounding and placement.
  void UpdateBounds() override;
  // Also sets the voxeliser up for the next voxelisation.
  void AllocateGrid() override;

  // Unit normal of the triangle nearest to grid node `cell` (a linear index); (0, 1, 0) without
  // a source or a nearest triangle.
  Vec3D<double> GetFaceNormal(std::int64_t cell) const;
  // min(thread limit, 8) for a limit of 1 or more, else min(the scene's thread count, 8).
  LONG GetVoxeliserThreadCount() const;
  // The `Mesh` of port 0, or null.
  Mesh* GetSourceMesh() const;

  std::int32_t GetBand() const { return band_; }
  double GetShellFraction() const { return shellFraction_; }
  LONG GetThreadLimit() const { return threadLimit_; }

 private:
  // Mass or density of the source's dynamic body from the volume the grid encloses.
  void UpdateRigidBodyMass(Mesh& mesh);

  std::int32_t band_ = kBand;
  double shellFraction_ = 0.0;
  LONG threadLimit_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
