#include "geometry/voxeliser.h"

#include <algorithm>
#include <limits>

namespace QUARN_GLOBAL {

struct VoxeliserWork {};

void VoxeliserThread::Main() {}

LONG VoxeliserControlThread::BaseWorkerCount(LONG requested) {
  LONG count = GeGetCPUCount();
  if (requested > 0) count = std::min(count, requested);
  return ClampWorkerCount(count);
}

SweepCodeList VoxeliserControlThread::SweepCodesFor(LONG worker, LONG workerCount) {
  SweepCodeList list;
  const LONG n = std::min<LONG>(workerCount, 8);
  if (worker < 0 || worker >= n) return list;
  for (LONG code = worker; code < ((8 + n - 1) / n) * n; code += n) list.codes[list.count++] = code;
  return list;
}

void VoxeliserControlThread::Setup(VolumeVoxeliser* record, LONG requested, VoxeliserWork* work) {
  record_ = record;
  work_ = work;
  baseCount_ = BaseWorkerCount(requested);
  triangleCount_ = record && record->mesh ? record->mesh->GetTriangleCount() : 0;
}

Bool VoxeliserControlThread::PreparePass(std::int32_t pass) { return FALSE; }
Bool VoxeliserControlThread::PrepareThreads(const CompatibilityStructure& data, LONG count) { return FALSE; }
void VoxeliserControlThread::InitThread(LONG index) {}
void VoxeliserControlThread::SetThreadData(CompatibilityStructure& data) {}

void VolumeVoxeliser::AttachGrid(VolumeVoxeliser* record, EGrid<double, double>* grid) {
  if (!record) return;
  record->grid = grid;
}

bool VolumeVoxeliser::Voxelise(const TriMesh* mesh, VolumeVoxeliser* record, EGrid<double, double>* grid, bool full,
                               LONG threads) {
  if (!mesh || mesh->GetVertexCount() == 0 || !record || !grid) return false;
  return true;
}

}  // namespace QUARN_GLOBAL
