// The stepped polygon-object converter: a quad becomes two triangles for any worker count, points
// land in simulation space, an unchanged point set ends the conversion at its first step.
#include "geometry/mesh_converter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/evaluation_thread_data.h"
#include "host/base_object.h"
#include "host/threads.h"

namespace {

using namespace QUARN_GLOBAL;
using QUARN_TOLUM::EvaluationThreadData;

struct FreeObject {
  void operator()(BaseObject* op) const { BaseObject::Free(op); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeObject>;

struct CpuCount {
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() { hostimpl::SetCPUCount(0); }
};

// Runs the steps as a driver would; the steps worked, in order.
std::vector<std::int32_t> Drive(MeshConverter& c, LONG workers) {
  std::vector<std::int32_t> steps;
  c.Prepare();
  c.SetStep(0);
  do {
    steps.push_back(c.GetStep());
    for (LONG w = 0; w < workers; ++w) {
      EvaluationThreadData td;
      td.threadIndex = w;
      c.Work(&td);
    }
  } while (c.NextStep());
  EXPECT_EQ(c.GetStep(), -1);
  return steps;
}

TEST(MeshConverter, AQuadAndATriangleForAnyWorkerCount) {
  Owned<PolygonObject> op(PolygonObject::Alloc(5, 2));
  ASSERT_NE(op, nullptr);
  const Vector pts[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 2}};
  std::copy(std::begin(pts), std::end(pts), op->GetPointW());
  op->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  op->GetPolygonW()[1] = CPolygon(1, 4, 2);
  op->SetMg(Matrix(Vector(10, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  GridSpace placement;
  placement.extentOverSize = Vec3D<double>{2.0, 2.0, 2.0};
  for (LONG workers : {1, 2, 3}) {
    CpuCount cpus(workers);
    TriMesh mesh;
    MeshConverter_C4DtoSTL c;
    ASSERT_TRUE(c.SetSource(&mesh, op.get(), placement));
    EXPECT_EQ(Drive(c, workers), (std::vector<std::int32_t>{0, 1, 2})) << workers;
    ASSERT_EQ(mesh.GetTriangleCount(), 3);
    EXPECT_EQ(mesh.GetTriangles()[0], (VecInt3D{0, 1, 2}));
    EXPECT_EQ(mesh.GetTriangles()[1], (VecInt3D{0, 2, 3}));
    EXPECT_EQ(mesh.GetTriangles()[2], (VecInt3D{1, 4, 2}));
    ASSERT_EQ(mesh.GetVertexCount(), 5);
    EXPECT_EQ(mesh.GetVertices()[4], (Vec3D<double>{24, 4, 4}));
    EXPECT_EQ(mesh.GetPlacement().off, Vector(20, 0, 0));
    // The same points again: the first step finds nothing changed and stops.
    EXPECT_EQ(Drive(c, workers), (std::vector<std::int32_t>{0})) << workers;
  }
}

TEST(MeshConverter, RefusesAMissingTargetOrANonPolygonSource) {
  Owned<PolygonObject> op(PolygonObject::Alloc(3, 1));
  Owned<BaseObject> null(BaseObject::Alloc(Onull));
  TriMesh mesh;
  MeshConverter_C4DtoSTL c;
  EXPECT_FALSE(c.SetSource(nullptr, op.get(), GridSpace()));
  EXPECT_FALSE(c.SetSource(&mesh, nullptr, GridSpace()));
  EXPECT_FALSE(c.SetSource(&mesh, null.get(), GridSpace()));
  // An unbound converter works nothing and ends.
  c.Prepare();
  c.SetStep(0);
  EvaluationThreadData td;
  c.Work(&td);
  EXPECT_FALSE(c.NextStep());
}

}  // namespace
