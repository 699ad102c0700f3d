/*
 * Checks the kernel settings object against a node built in a fixture scene. The fixture's helper
 * writes a type and a straight-line curve into the node, then reads them back into a kernel, so
 * expected values can be worked out by hand. The cases cover the state before reading, shapes that
 * bypass the curve, the curve path, cloning and collection from a scene.
 */
#include "core/kernel_object.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/scene_test_fixture.h"
#include "host/spline_data.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

struct KernelObject : ::testing::Test {
  scene_fixture::SceneFixture f;
  // Initialised through f, so it must stay declared after it.
  BaseObject* op = f.AddNode(Onull, "kernel");
  // A kernel node of that type with the curve y = 1 - x / 2 (linear knots).
  Kernel<double> Make(LONG type) {
    hostkit::SetParam(op, Kernel<double>::kParamKernelType, GeData(type));
    hostkit::SetCurve(op, Kernel<double>::kParamCurve, {{0.0, 1.0}, {1.0, 0.5}});
    Kernel<double> k(op, f.scene.get());
    EXPECT_TRUE(k.ReadParameters(0));
    return k;
  }
};

TEST_F(KernelObject, BuiltWithoutTypeUntilItReadsItsNode) {
  Kernel<double> k(op, f.scene.get());
  EXPECT_EQ(k.GetTypeId(), 57);
  EXPECT_EQ(k.GetCategory(), 11);
  EXPECT_EQ(k.GetStageMask(), 0u);
  EXPECT_EQ(k.GetPriority(), 0);
  EXPECT_EQ(k.GetKernel().type, 0);
  EXPECT_EQ(k.GetKernel().coefficient, 0.0);
  EXPECT_EQ(k.GetCurve(), nullptr);
  // Type 0 until then: the Gaussian.
  EXPECT_GT(k.EvaluatePositions(V{}, V{}, 1.0), 0.0);

  ASSERT_TRUE(k.ReadParameters(0));
  EXPECT_EQ(k.GetKernel().type, 6) << "the type a node without 7150 gives";
  // Type 6 is 1 - q, and q = 0.5^2 / 1^2 = 0.25.
  EXPECT_DOUBLE_EQ(k.EvaluatePositions(V{0, 0, 0}, V{0.5, 0, 0}, 1.0), 0.75);

  Kernel<double> bare;
  // A default-built kernel fails in the base read, so the type keeps its 0 instead of taking the
  // default 6.
  EXPECT_FALSE(bare.ReadParameters(0));
  EXPECT_EQ(bare.GetKernel().type, 0);
}

TEST_F(KernelObject, BuiltInShapesPassThrough) {
  struct Case {
    LONG type;
    double q;
  } cases[] = {{1, 0.0}, {6, 0.25}, {6, 1.5}, {8, 1.5}, {9, 0.5}, {13, 0.2}};
  for (const Case& c : cases) {
    Kernel<double> k = Make(c.type);
    k.GetKernel().coefficient = 2.0;
    const double r = std::sqrt(c.q);
    QUARN_GLOBAL::KernelBase<double> plain;
    plain.type = c.type;
    plain.coefficient = 2.0;
    // Exact equality holds because these shapes skip the curve and its rounding to float.
    EXPECT_EQ(k.EvaluatePositions(V{}, V{r, 0, 0}, 1.0), plain.Evaluate(V{}, V{r, 0, 0}, 1.0)) << c.type;
    EXPECT_EQ(k.EvaluateSquared(c.q, r, 1.0, 1.0), plain.EvaluateSquared(c.q, r, 1.0, 1.0)) << c.type;
  }
}

TEST_F(KernelObject, ShapeTwelveGoesThroughTheCurve) {
  Kernel<double> k = Make(12);
  ASSERT_NE(k.GetCurve(), nullptr);
  struct Case {
    const char* what;
    double q;
    double want;
  } cases[] = {
      {"centre: v = 0 is not above 0", 0.0, 0.0},
      {"inside", 0.5, 0.75},
      {"inside, in single precision", 0.3, 1.0 - double(0.3f) / 2.0},
      {"at the support", 1.0, 0.0},
      {"outside", 2.0, 0.0},
  };
  // The curve is sampled at float(q), so q = 0.3 expects 1 - 0.3f / 2; a double 0.3 would miss the
  // 1e-12 tolerance.
  for (const Case& c : cases) {
    const double r = std::sqrt(c.q);
    EXPECT_NEAR(k.EvaluatePositions(V{1, 1, 1}, V{1, 1 + r, 1}, 1.0), c.want, 1e-12) << c.what;
    EXPECT_NEAR(k.EvaluateSquared(c.q, r, 1.0, 1.0), c.want, 1e-12) << c.what;
  }
  // Scaled support: q = r^2 / h^2.
  EXPECT_NEAR(k.EvaluatePositions(V{}, V{0, 0, std::sqrt(2.0)}, 2.0), 0.75, 1e-12);

  // A plain number in place of the spline leaves no curve; the kernel holds the old pointer until
  // it reads again.
  hostkit::SetParam(op, Kernel<double>::kParamCurve, GeData(LONG(0)));
  ASSERT_TRUE(k.ReadParameters(0));
  EXPECT_EQ(k.GetCurve(), nullptr);
  EXPECT_EQ(k.EvaluatePositions(V{}, V{0.5, 0, 0}, 1.0), 0.0) << "no curve";
  EXPECT_EQ(k.EvaluateSquared(0.5, 0.0, 1.0, 1.0), 0.0) << "no curve";
}

TEST_F(KernelObject, CopiesKeepTypeCoefficientAndCurve) {
  Kernel<double> k = Make(9);
  k.GetKernel().coefficient = 3.0;
  iBase* clone = k.Clone();
  ASSERT_NE(clone, nullptr);
  auto* copy = dynamic_cast<Kernel<double>*>(clone);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetKernel().type, 9);
  EXPECT_EQ(copy->GetKernel().coefficient, 3.0);
  EXPECT_EQ(copy->GetCurve(), k.GetCurve());
  // Only the two-point form uses the coefficient: exp(1 - 0) here, exp(3 - 3 * 0) below.
  EXPECT_DOUBLE_EQ(copy->EvaluateSquared(0.0, 0.0, 1.0, 1.0), std::exp(1.0));
  EXPECT_DOUBLE_EQ(copy->EvaluatePositions(V{}, V{}, 1.0), std::exp(3.0));
  delete clone;
}

TEST_F(KernelObject, ScenesCollectKernelsByTheirType) {
  scene_fixture::RegisterNodeType(1300066);
  // Static because the fixture's scene, which is given the factory's address, outlives this test
  // body.
  static const EngineClassRow rows[] = {{1300066, MakeEngineObject<Kernel<double>>}};
  static const EngineFactory factory(rows);
  f.scene->SetFactory(&factory);
  BaseObject* node = f.AddNode(1300066, "kernel node");
  f.Sync();
  std::vector<iBase*> kernels;
  Scene::CollectLinkedObjects(f.scene.get(), nullptr, kernels);
  ASSERT_EQ(kernels.size(), 1u);
  EXPECT_EQ(kernels[0]->GetHostObject(), node);
}

}  // namespace
