// The smoke of the volume benchmarks: a 128-cubed fBm inside a ball, about 30% of the cells above
// zero, as our dense grid and as an OpenVDB grid. Voxel (i, j, k) of OpenVDB sits at world
// (i, j, k); our cell (i, j, k) spans [i - 0.5, i + 0.5), so both hold the same values at the
// same world points.
#pragma once

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>

#include "core/grid.h"
#include "host/c4d_noise.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"

namespace benchsmoke {

constexpr int kCells = 128;
// OpenVDB's default camera at this eye, looking along -z: half the aperture over the focal length.
const openvdb::Vec3d kEye(63.5, 63.5, 63.5 + 230.0);
constexpr double kHalfFrame = 0.5 * 41.2136 / 50.0;

struct Smoke {
  QUARN_GLOBAL::EGrid<double, double>* grid = nullptr;
  openvdb::FloatGrid::Ptr vdb;
  double occupied = 0.0;
};

inline Smoke& TheSmoke() {
  using namespace QUARN_GLOBAL;
  static Smoke s = [] {
    openvdb::initialize();
    Smoke m;
    m.grid = EGrid<double, double>::Create(VecInt3D{kCells, kCells, kCells}, Vec3D<double>{kCells, kCells, kCells},
                                           1.0f, 60, Vec3D<double>{-0.5, -0.5, -0.5});
    m.vdb = openvdb::FloatGrid::create(0.0f);
    auto acc = m.vdb->getAccessor();
    C4DNoise noise(2117);
    long active = 0;
    const double c = (kCells - 1) * 0.5;
    for (int k = 0; k < kCells; ++k)
      for (int j = 0; j < kCells; ++j)
        for (int i = 0; i < kCells; ++i) {
          const double r = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c)) / c;
          const double n = noise.Noise(0, FALSE, Vector(i, j, k) * (1.0 / 24.0), 0.0, 4.0);
          const double v = std::max(0.0, (n - 0.38) * 4.0 - std::max(0.0, r - 0.75) * 6.0);
          const float d = float(std::min(v, 1.0));
          m.grid->At(i, j, k) = d;
          if (d > 0.0f) {
            acc.setValue(openvdb::Coord(i, j, k), d);
            ++active;
          }
        }
    m.grid->minValue = 0.0;
    m.grid->maxValue = 1.0;
    m.occupied = double(active) / double(m.grid->count);
    return m;
  }();
  return s;
}

// The smoke's box carrying a new material of `materialType` (registered here with `alloc`), and
// the camera of OpenVDB's default at kEye.
inline void StageSmoke(hostkit::DocFixture& f, LONG materialType, hostimpl::DataAllocator alloc) {
  hostkit::RegisterTestType(materialType, hostimpl::NodeKind::Material, alloc);
  BaseMaterial* m = BaseMaterial::Alloc(materialType);
  f.doc()->InsertMaterial(m);
  BaseObject* box = f.Add(Ocube, "smoke");
  box->SetMg(MatrixMove(Vector((kCells - 1) * 0.5)));
  box->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(kCells));
  hostkit::SetLinkParam(box->MakeTag(Ttexture), TEXTURETAG_MATERIAL, m);
  BaseObject* cam = f.Add(Ocamera, "camera");
  cam->SetMg(Matrix(Vector(kEye.x(), kEye.y(), kEye.z()), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)));
  cam->GetDataInstance()->SetReal(CAMERA_FOCUS, 1.0 / (2.0 * kHalfFrame));
}

}  // namespace benchsmoke
