// The variant choice by mode, as a table over the generator's parameters and position.
#include "nodes/multi_variance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/c4d_noise.h"
#include "host/modeling.h"
#include "host/spline_data.h"
#include "core/vector_utils.h"
#include "host/hyperfile.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/hostkit.h"

namespace {

// Holds plain objects that belong to no document, so the destructor has to free each one. `list`
// refers to the same objects in the same order, so an index into it is an index into `children`;
// with n = 0 it stays empty.
struct Variants {
  explicit Variants(LONG n) {
    position = BaseObject::Alloc(Onull);
    for (LONG k = 0; k < n; ++k) {
      children.push_back(BaseObject::Alloc(Onull));
      list.Append(children.back());
    }
  }
  ~Variants() {
    for (BaseObject* c : children) BaseObject::Free(c);
    BaseObject::Free(position);
  }
  LONG Choose(LONG i, std::mt19937& random) {
    return ChooseVariantIndex(nullptr, position->GetDataInstance(), position, i, &list, random);
  }
  // Starts an engine with the same seed on each call, so the result depends only on the
  // parameters, the position and `i`. Tests that compare successive draws pass their own engine
  // instead.
  LONG Choose(LONG i) {
    std::mt19937 random(1);
    return Choose(i, random);
  }

  // The generator: its parameters and its position.
  BaseObject* position = nullptr;
  std::vector<BaseObject*> children;
  AtomArray list;
};

// Each case sets up a fresh `Variants` and checks several running numbers against it; `numbers`
// and `want` are read in parallel and must have the same length.
TEST(ChooseVariantIndex, ModesByTheTable) {
  struct Case {
    const char* name;
    LONG n;
    std::function<void(Variants&)> set;
    std::vector<LONG> numbers;  // i
    std::vector<LONG> want;
  };
  // The closure copies `m` and `ints`, because it runs later in the loop, when the arguments of
  // this call are gone.
  auto mode = [](LONG m, std::vector<std::pair<LONG, LONG>> ints = {}) {
    return [=](Variants& v) {
      v.position->GetDataInstance()->SetLong(MULTIVARIANCE_MODE, m);
      for (const auto& [id, value] : ints) v.position->GetDataInstance()->SetLong(id, value);
    };
  };
  // The x and z of the position are set to 5 and -3 so that a height taken from the wrong axis
  // would show. The optional curve is 1.0 at both ends, so t becomes 1.0 whatever the height is.
  auto height = [](Real y, Real lower, Real upper, bool curveToOne = false) {
    return [=](Variants& v) {
      v.position->GetDataInstance()->SetLong(MULTIVARIANCE_MODE, 6);
      v.position->GetDataInstance()->SetReal(MULTIVARIANCE_LOWER, lower);
      v.position->GetDataInstance()->SetReal(MULTIVARIANCE_UPPER, upper);
      v.position->SetMl(MatrixMove(Vector(5, y, -3)));
      if (curveToOne) hostkit::SetCurve(v.position, MULTIVARIANCE_CURVE, {{0.0, 1.0}, {1.0, 1.0}});
    };
  };
  // Traced examples: offset -7 among 3 gives -7 + 0, which wraps to 2, and -7 + 2 = -5, which
  // wraps to 1. Step 3 with offset 1 at i = -1 gives -2, which wraps to 3 among 5. In mode 6,
  // heights 600 and 1600 both leave the fraction 0.6, and trunc(4 * 0.6) = 2. Height -100 gives
  // trunc(-0.4) = 0, still a valid index, while -400 gives trunc(-1.6) = -1. The curve value 1.0
  // gives 4, which equals the count and is lowered to 3.
  const Case cases[] = {
      {"mode 1, offset -1: i = 0 is the last", 4, mode(1, {{MULTIVARIANCE_OFFSET, -1}}), {0, 1, 5}, {3, 0, 0}},
      {"mode 1 wraps negative sums", 3, mode(1, {{MULTIVARIANCE_OFFSET, -7}}), {0, 2}, {2, 1}},
      {"mode 3: child number - 1, unclamped", 3, mode(3, {{MULTIVARIANCE_CHILD, 2}}), {0, 9}, {1, 1}},
      {"mode 3, number 0: outside", 3, mode(3, {{MULTIVARIANCE_CHILD, 0}}), {0}, {-1}},
      {"mode 3, past the count: outside", 3, mode(3, {{MULTIVARIANCE_CHILD, 4}}), {0}, {3}},
      {"mode 4: offset + i * step", 5, mode(4, {{MULTIVARIANCE_STEP, 3}, {MULTIVARIANCE_OFFSET, 1}}), {0, 1, 2, -1},
       {1, 4, 2, 3}},
      {"mode 5, step 3: runs of three", 4, mode(5, {{MULTIVARIANCE_STEP, 3}}), {0, 1, 2, 3, 11, 12}, {0, 0, 0, 1, 3, 0}},
      {"mode 5, step 0 counts as 1", 4, mode(5, {{MULTIVARIANCE_STEP, 0}}), {0, 1, 2}, {0, 1, 2}},
      {"mode 5, step -2 counts as 1", 4, mode(5, {{MULTIVARIANCE_STEP, -2}, {MULTIVARIANCE_OFFSET, 1}}), {0, 1},
       {1, 2}},
      {"mode 6 at the upper height: first", 3, height(1000, 0, 1000), {0}, {0}},
      {"mode 6 in the range", 4, height(600, 0, 1000), {0}, {2}},
      {"mode 6 above the range repeats it", 4, height(1600, 0, 1000), {0}, {2}},
      {"mode 6 just below the lower height: first", 4, height(-100, 0, 1000), {0}, {0}},
      {"mode 6 further below: outside", 4, height(-400, 0, 1000), {0}, {-1}},
      {"mode 6, equal heights: t = 0", 4, height(250, 100, 100), {0}, {0}},
      {"mode 6, a curve value 1.0: the last", 4, height(300, 0, 1000, true), {0}, {3}},
      {"another mode: 0", 4, mode(9), {0, 3}, {0, 0}},
  };
  for (const Case& c : cases) {
    Variants v(c.n);
    c.set(v);
    for (std::size_t k = 0; k < c.numbers.size(); ++k) EXPECT_EQ(v.Choose(c.numbers[k]), c.want[k]) << c.name << ", i = " << c.numbers[k];
  }
}

TEST(ChooseVariantIndex, RandomAndNoiseModesUseTheirSources) {
  Variants v(5);
  // Two engines with one seed run side by side: `random` goes into the function and `same`
  // predicts its draws. The function must take exactly one draw per call, or the two fall out of
  // step and later numbers differ.
  std::mt19937 random(2341), same(2341);
  for (LONG i = 0; i < 20; ++i) {
    // The factor is 2^-32, which maps a 32-bit draw into [0, 1), so the expected index lies
    // between 0 and 4. No mode has been set on the object yet, so this loop exercises mode 0.
    const LONG want = LONG(std::floor(5.0 * double(std::uint32_t(same())) * 2.3283064365386963e-10));
    EXPECT_EQ(v.Choose(i, random), want) << i;
  }
  v.position->GetDataInstance()->SetLong(MULTIVARIANCE_MODE, 2);
  v.position->GetDataInstance()->SetLong(MULTIVARIANCE_SEED, 11);
  v.position->SetMl(MatrixMove(Vector(0.3, 1.7, -2.2)));
  // The seed 11 is added to each coordinate of the position: 0.3, 1.7 and -2.2 become 11.3, 12.7
  // and 8.8. The running number takes no part, which the call with 7 confirms.
  const LONG want = LONG(std::floor(5.0 * Noise(Vector(11.3, 12.7, 8.8))));
  EXPECT_EQ(v.Choose(0), want);
  EXPECT_EQ(v.Choose(7), want) << "the same position, the same variant";

  Variants none(0);
  EXPECT_EQ(none.Choose(0), -1) << "no variants";
}

// The generator in a document: children named "c0", "c1" ... under it, its output's name.
class VariantGenerator : public ::testing::Test {
 protected:
  // The type has to be registered before `Generator` can add an object of it. It is registered as
  // a generator because the tests read its result from the object's cache.
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(ID_MULTIVARIANCE, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<MultiVariance>, OBJECT_GENERATOR, TRUE));
  }
  // The names count from 0 while mode 3 counts children from 1, so child number 2 is "c1".
  BaseObject* Generator(LONG n, BaseObject* parent = nullptr) {
    BaseObject* gen = f.Add(ID_MULTIVARIANCE, "gen", parent);
    for (LONG k = 0; k < n; ++k) f.Add(Onull, ("c" + std::to_string(k)).c_str(), gen);
    return gen;
  }
  static MultiVariance* Data(BaseObject* gen) { return dynamic_cast<MultiVariance*>(gen->GetNodeData()); }
  // Evaluates the document first, since the cache is built by that step. The output is a copy of
  // the chosen child and keeps its name, so the name tells which child was picked; a missing cache
  // becomes "nothing".
  std::string Output(BaseObject* gen) {
    f.Step();
    BaseObject* out = gen->GetCache();
    return out ? out->GetName().Std() : std::string("nothing");
  }
  hostkit::DocFixture f;
};

TEST_F(VariantGenerator, OutputsTheChosenChild) {
  // The hash input is 97 * (2341 + 1) = 227174, from the default seed 2341 and the instance number
  // 1. Scaling the noise by the four children gives the index in the expected name.
  const std::string fresh = "c" + std::to_string(LONG(std::floor(4.0 * QUARN_GLOBAL::IntegerNoise(97u * (2341u + 1u)))));
  // The mode 5 cases that set no step rely on a default of 3: numbers 0 and 2 give quotient 0,
  // number 3 gives 1. An unknown mode yields nothing here, whereas `ChooseVariantIndex` returns 0
  // for it.
  struct Case {
    const char* name;
    LONG n;
    std::vector<std::pair<LONG, LONG>> ints;
    LONG instance;
    std::string want;
  } cases[] = {
      {"no children", 0, {}, 1, "nothing"},
      {"fresh, mode 0: hashed seed and number", 4, {}, 1, fresh},
      {"mode 1, offset -1, i = 0: the last", 4, {{MULTIVARIANCE_MODE, 1}, {MULTIVARIANCE_OFFSET, -1}}, 0, "c3"},
      {"mode 3, child 2", 3, {{MULTIVARIANCE_MODE, 3}, {MULTIVARIANCE_CHILD, 2}}, 1, "c1"},
      {"mode 3, child 0: nothing", 3, {{MULTIVARIANCE_MODE, 3}, {MULTIVARIANCE_CHILD, 0}}, 1, "nothing"},
      {"mode 3, past the last: nothing", 3, {{MULTIVARIANCE_MODE, 3}, {MULTIVARIANCE_CHILD, 4}}, 1, "nothing"},
      {"mode 5, step 3, i = 0", 4, {{MULTIVARIANCE_MODE, 5}}, 0, "c0"},
      {"mode 5, step 3, i = 2", 4, {{MULTIVARIANCE_MODE, 5}}, 2, "c0"},
      {"mode 5, step 3, i = 3", 4, {{MULTIVARIANCE_MODE, 5}}, 3, "c1"},
      {"mode 5, step 0 counts as 1", 4, {{MULTIVARIANCE_MODE, 5}, {MULTIVARIANCE_STEP, 0}}, 2, "c2"},
      {"another mode: nothing", 2, {{MULTIVARIANCE_MODE, 9}}, 1, "nothing"},
  };
  for (const Case& c : cases) {
    BaseObject* gen = Generator(c.n);
    for (const auto& [id, value] : c.ints) gen->GetDataInstance()->SetLong(id, value);
    Data(gen)->instanceNumber = c.instance;
    EXPECT_EQ(Output(gen), c.want) << c.name;
    // Taken out of the document before it is freed, so the next case steps a document holding only
    // its own generator.
    gen->Remove();
    BaseObject::Free(gen);
  }
}

TEST_F(VariantGenerator, HeightModeUsesItsOwnPositionAndEqualHeightsGiveTheFirst) {
  BaseObject* gen = Generator(4);
  gen->GetDataInstance()->SetLong(MULTIVARIANCE_MODE, 6);
  gen->SetMl(MatrixMove(Vector(0, 600, 0)));
  EXPECT_EQ(Output(gen), "c2");
  gen->GetDataInstance()->SetReal(MULTIVARIANCE_LOWER, 100.0);
  gen->GetDataInstance()->SetReal(MULTIVARIANCE_UPPER, 100.0);
  // The container is edited directly after a cache was built, so the object must be marked dirty
  // for the next step to evaluate it again. Without this the old "c2" could remain.
  gen->SetDirty(DIRTYFLAGS_DATA);
  EXPECT_EQ(Output(gen), "c0");
}

// The outer generator's only child is `inner`, so its output is a copy of that generator. The
// value must be handed to the copy alone: 7.25 arrives there while `inner` still holds 0.5.
TEST_F(VariantGenerator, NestedGeneratorTakesTheInstanceValue) {
  BaseObject* gen = Generator(0);
  gen->GetDataInstance()->SetLong(MULTIVARIANCE_MODE, 3);
  BaseObject* inner = Generator(2, gen);
  Data(inner)->instanceValue = 0.5;
  Data(gen)->instanceValue = 7.25;
  f.Step();
  BaseObject* out = gen->GetCache();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->GetType(), ID_MULTIVARIANCE);
  EXPECT_EQ(Data(out)->instanceValue, 7.25);
  EXPECT_EQ(Data(inner)->instanceValue, 0.5) << "the original keeps its own";
}

// Checks the defaults of a fresh node first, then sets both fields to values that differ from
// those defaults, so a field that is not carried over shows up as 1 or 1.0.
TEST_F(VariantGenerator, FieldsSurviveWriteReadAndCopy) {
  BaseObject* gen = Generator(0);
  EXPECT_EQ(Data(gen)->instanceNumber, 1);
  EXPECT_EQ(Data(gen)->instanceValue, 1.0);
  EXPECT_EQ(gen->GetDataInstance()->GetLong(MULTIVARIANCE_SEED), 2341);
  EXPECT_EQ(gen->GetDataInstance()->GetReal(MULTIVARIANCE_UPPER), 1000.0);
  EXPECT_NE(gen->GetDataInstance()->GetCustomDataType(MULTIVARIANCE_CURVE, CUSTOMDATATYPE_SPLINE), nullptr);
  Data(gen)->instanceNumber = 12;
  Data(gen)->instanceValue = 0.75;

  auto* copy = static_cast<BaseObject*>(gen->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Data(copy)->instanceNumber, 12);
  EXPECT_EQ(Data(copy)->instanceValue, 0.75);
  BaseObject::Free(copy);

  HyperFile* out = HyperFile::Alloc();
  ASSERT_TRUE(out->OpenMemoryWrite(1));
  ASSERT_TRUE(Data(gen)->Write(gen, out));
  // A marker behind the node's data: if `Read` took one value too few or too many, the next long
  // would not be 99.
  ASSERT_TRUE(out->WriteLong(99));
  // `bytes` refers to memory owned by `out`, so `out` has to live until reading is finished; it is
  // freed last.
  const std::vector<UCHAR>& bytes = out->GetMemory();
  BaseObject* back = f.Add(ID_MULTIVARIANCE, "back");
  HyperFile* in = HyperFile::Alloc();
  ASSERT_TRUE(in->OpenMemoryRead(1, bytes.data(), LLONG(bytes.size())));
  ASSERT_TRUE(Data(back)->Read(back, in, TOLUM_PARTICLE_DISKLEVEL));
  LONG tail = 0;
  EXPECT_TRUE(in->ReadLong(&tail));
  EXPECT_EQ(tail, 99) << "reads exactly what it wrote";
  EXPECT_EQ(Data(back)->instanceNumber, 12);
  EXPECT_EQ(Data(back)->instanceValue, 0.75);
  HyperFile::Free(in);
  HyperFile::Free(out);
}

// Rows of `want` are indexed by mode and columns follow the order of `ids`, so the two must change
// together. The seed serves modes 0 and 2, the step and offset are shared by modes 4 and 5, and
// mode 6 leaves all four disabled.
TEST_F(VariantGenerator, ParametersEnabledInTheirModesOnly) {
  BaseObject* gen = Generator(0);
  const std::vector<LONG> ids = {MULTIVARIANCE_SEED, MULTIVARIANCE_CHILD, MULTIVARIANCE_STEP, MULTIVARIANCE_OFFSET};
  // Per mode: seed, child, step, offset.
  const std::vector<std::vector<bool>> want = {{1, 0, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0},
                                               {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 0, 0}};
  for (LONG mode = 0; mode < 7; ++mode) {
    gen->GetDataInstance()->SetLong(MULTIVARIANCE_MODE, mode);
    for (std::size_t k = 0; k < ids.size(); ++k)
      EXPECT_EQ(bool(Data(gen)->GetDEnabling(gen, DescID(ids[k]), GeData(), 0, nullptr)), want[std::size_t(mode)][k])
          << "mode " << mode << ", id " << ids[k];
  }
}

}  // namespace
