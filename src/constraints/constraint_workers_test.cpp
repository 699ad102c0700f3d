// The gradient, noise and scripted constraints gating a force on a small grid: the velocity each
// cell gets is the same, bit for bit, for 1, 2, 3 and 8 workers running at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "constraints/constraint_coffee.h"
#include "constraints/constraint_gradient.h"
#include "constraints/constraint_noise.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "host/gradient.h"
#include "particles/particle_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// Opens the scene's inherited thread count to the test, so that the scene agrees with the number
// of workers actually run.
class ThreadsScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

constexpr LONG kGradientNode = 1399430, kNoiseNode = 1399431, kCoffeeNode = 1399432;
constexpr EngineClassRow kRows[] = {
    {kGradientNode, MakeEngineObject<GradientConstraint>},
    {kNoiseNode, MakeEngineObject<NoiseConstraint>},
    {kCoffeeNode, MakeEngineObject<CoffeeConstraint>},
};

// 693 cells in 11 slabs. No tested count above 1 divides 11, so the shares are uneven: with 8
// workers, three get two slabs and five get one.
constexpr std::int32_t kNx = 9, kNy = 7, kNz = 11;
// A cell the gate leaves fully open gets -9.81 * 0.04, about -0.3924.
constexpr double kCell = 4.0, kAcceleration = -9.81, kStep = 0.04;

void Configure(BaseObject* op, LONG type) {
  hostkit::SetParam(op, Constraint::kParamClampBelow, GeData(TRUE));
  hostkit::SetParam(op, Constraint::kParamClampAbove, GeData(TRUE));
  if (type == kGradientNode) {
    Gradient ramp;
    ramp.InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
    ramp.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
    hostkit::SetParam(op, GradientConstraint::kParamGradient, GeData(CUSTOMDATATYPE_GRADIENT, ramp));
    hostkit::SetParam(op, GradientConstraint::kParamMode, GeData(LONG(kGradientRadial)));
    hostkit::SetParam(op, GradientConstraint::kParamLength, GeData(20.0));
    hostkit::SetParam(op, GradientConstraint::kParamSquared, GeData(FALSE));
    // (18, 14, 22) is the middle of the grid and exactly the centre of cell (4, 3, 5), so one cell
    // has radius 0. The corner cells are about 28.3 away, beyond the length of 20.
    op->SetMg(Matrix(Vector(18, 14, 22), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  } else if (type == kNoiseNode) {
    hostkit::SetParam(op, NoiseConstraint::kParamType, GeData(LONG(NOISE_DEFAULT)));
    hostkit::SetParam(op, NoiseConstraint::kParamScale, GeData(10.0));
    hostkit::SetParam(op, NoiseConstraint::kParamAxisScale, GeData(Vector(1.0)));
    hostkit::SetParam(op, NoiseConstraint::kParamOctaves, GeData(3.0));
    hostkit::SetParam(op, NoiseConstraint::kParamContrast, GeData(2.0));
    hostkit::SetParam(op, NoiseConstraint::kParamBrightness, GeData(0.0));
    // A fixed seed, so that separate runs can be compared at all.
    hostkit::SetParam(op, NoiseConstraint::kParamSeed, GeData(LONG(77)));
  } else {
    // Noise * 3 - 1 crosses zero at a noise of one third, so the script can return values on both
    // sides of it.
    hostkit::SetParam(op, kCoffeeParamScript,
                      GeData(String("main(op) { return (Noise(physical_pos.x * 0.1, physical_pos.y * 0.1, "
                                    "physical_pos.z * 0.1) * 3 - 1) * source_value * 25; }")));
  }
}

// One substep of a force gated by the constraint of `type`: each cell's velocity change.
std::vector<double> GatedVelocities(LONG type, LONG workers) {
  // Static, so it outlives the scene of each call, which is given its address.
  static const EngineFactory factory(kRows);
  for (LONG id : {kGradientNode, kNoiseNode, kCoffeeNode}) scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  auto scene = std::make_unique<ThreadsScene>(f.root);
  scene->SetThreads(workers);
  // The replacement comes before the factory, domain and node are set up, since those belong to
  // the scene that is in place at the time.
  f.scene = std::move(scene);
  f.scene->SetFactory(&factory);
  f.scene->UpdateDomain(1.0, 1.0, 0.5);
  BaseObject* op = f.AddNode(type, "gate");
  Configure(op, type);
  f.Sync();
  iBase* c = f.Obj(op);
  // An ASSERT can't be used in a function that returns a value, so a failure is recorded here and
  // the next line leaves.
  EXPECT_NE(c, nullptr);
  if (!c) return {};
  c->ReadParameters(0);
  c->ResolveLinks(0);
  const std::vector<iBase*> list{c};
  // Only its address matters: it names the same owner to Prepare and to each Evaluate.
  int force = 0;  // the owner
  // Runs once before the workers start, as FinishConstraints runs once after they are done; the
  // workers only evaluate in between.
  PrepareConstraints(list, &force);
  std::vector<double> velocity(std::size_t(kNx * kNy * kNz), 0.0);
  // Worker w takes z slabs w, w + workers, ...: which worker gets a cell depends on the count.
  EXPECT_TRUE(particletest::RunOnWorkers(workers, [&](LONG w) {
    // With 3 workers, worker 1 takes slabs 1, 4, 7 and 10. No two workers share a slab, so each
    // element of velocity has one writer and needs no lock.
    for (std::int32_t k = w; k < kNz; k += workers)
      for (std::int32_t j = 0; j < kNy; ++j)
        for (std::int32_t i = 0; i < kNx; ++i) {
          double factor = kStep;
          const V p((i + 0.5) * kCell, (j + 0.5) * kCell, (k + 0.5) * kCell);
          // The worker index goes along with each call, and a cell whose evaluation returns false
          // keeps its exact 0.
          if (EvaluateConstraints(&force, list, p, factor, w))
            velocity[std::size_t((k * kNy + j) * kNx + i)] += kAcceleration * factor;
        }
  }));
  FinishConstraints(list);
  return velocity;
}

TEST(ConstraintWorkers, GatedForceIsTheSameForAnyWorkerCount) {
  for (LONG type : {kGradientNode, kNoiseNode, kCoffeeNode}) {
    const std::vector<double> reference = GatedVelocities(type, 1);
    std::int64_t gated = 0, partial = 0;
    for (double v : reference) {
      // Exact comparison is intended: a closed cell was not written, and a fully open one results
      // from the same product as here.
      gated += v == 0.0;
      partial += v != 0.0 && v != kAcceleration * kStep;
    }
    // The gate closes somewhere and weighs elsewhere.
    EXPECT_GT(gated, 0) << type;
    // Without these two checks, a gate that is shut or open everywhere would match for each worker
    // count and prove nothing.
    EXPECT_GT(partial, 0) << type;
    for (LONG workers : {2, 3, 8}) EXPECT_EQ(GatedVelocities(type, workers), reference) << type << ", " << workers;
  }
}

}  // namespace
