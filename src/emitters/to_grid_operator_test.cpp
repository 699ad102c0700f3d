/*
 * Tests the grid-writing operator base through a small subclass that counts the cells of its
 * per-thread boxes. The first test follows those boxes from their empty start through the copy
 * constructor and CopyTables, which must carry the same slabs. The second copies and resets port
 * data. The third builds a scene with a value node linked to a vector channel, and asks the static
 * entry accessors about it once the node has read its parameters and resolved its links.
 */
#include "emitters/to_grid_operator.h"

#include <gtest/gtest.h>

#include "channels/channel_pair.h"
#include "core/channel.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

// Counts the cells of its own box that a worker visits.
class BoxCounter : public Operator_ToGrid {
 public:
  BoxCounter(BaseObject* host, TolumScene* scene) : Operator_ToGrid(host, scene) {}
  BoxCounter(const BoxCounter& other) = default;
  iBase* Clone() const override { return CloneAs(*this); }
  void Execute(EvaluationThreadData& data) override {
    // The box is half-open, so equal corners visit nothing, which is what a fresh operator must do
    // for each thread index.
    const VecInt3D a = slabStart[data.threadIndex], b = slabEnd[data.threadIndex];
    for (std::int32_t z = a.z; z < b.z; ++z)
      for (std::int32_t y = a.y; y < b.y; ++y)
        for (std::int32_t x = a.x; x < b.x; ++x) ++visited;
  }
  int visited = 0;
};

TEST(ToGridOperator, FreshBoxesAreEmptyAndCopiesKeepThem) {
  BoxCounter fresh(nullptr, nullptr);
  EXPECT_EQ(fresh.GetTypeId(), 0);
  EXPECT_EQ(fresh.GetCategory(), 0);
  for (std::int32_t t = 0; t < kMaxGridSlabs; ++t) {
    EXPECT_EQ(fresh.slabStart[t], VecInt3D{}) << t;
    EXPECT_EQ(fresh.slabEnd[t], VecInt3D{}) << t;
    EvaluationThreadData data;
    data.threadIndex = t;
    fresh.Execute(data);
  }
  EXPECT_EQ(fresh.visited, 0);

  for (std::int32_t t = 0; t < kMaxGridSlabs; ++t) {
    // Each slab gets its own z range, so a copy that mixed up the slots would fail the comparisons
    // below.
    fresh.slabStart[t] = VecInt3D{1, 2, t};
    fresh.slabEnd[t] = VecInt3D{3, 5, t + 1};
  }
  BoxCounter copy(fresh);
  BoxCounter tables(nullptr, nullptr);
  tables.CopyTables(fresh);
  for (std::int32_t t = 0; t < kMaxGridSlabs; ++t) {
    EXPECT_EQ(copy.slabStart[t], fresh.slabStart[t]) << t;
    EXPECT_EQ(copy.slabEnd[t], fresh.slabEnd[t]) << t;
    EXPECT_EQ(tables.slabStart[t], fresh.slabStart[t]) << t;
    EXPECT_EQ(tables.slabEnd[t], fresh.slabEnd[t]) << t;
  }
  EvaluationThreadData data;
  data.threadIndex = 7;
  copy.Execute(data);
  // Slot 7 runs from {1, 2, 7} to {3, 5, 8}: two cells in x, three in y, one in z, so six visits.
  EXPECT_EQ(copy.visited, 2 * 3 * 1);
}

TEST(ToGridOperator, PortDataResetAndCopy) {
  int a = 0, b = 0;
  Operator_ToGrid::ToGridPortData port;
  port.SetPort(0, &a);
  port.SetPort(2, &b);
  port.entries.push_back(nullptr);
  port.constraints.resize(2);
  Operator_ToGrid::ToGridPortData copy;
  copy.CopyFrom(port);
  EXPECT_EQ(copy.GetPort(2), &b);
  EXPECT_EQ(copy.entries.size(), 1u);
  EXPECT_EQ(copy.constraints.size(), 2u);
  port.Reset();
  EXPECT_TRUE(port.HasNoPorts());
  EXPECT_TRUE(port.entries.empty());
  EXPECT_TRUE(port.constraints.empty());
  // Read after the source was reset, this shows that the copy holds its own ports.
  EXPECT_EQ(copy.GetPort(0), &a);
}

TEST(ToGridOperator, EntryAccessorsReadChannelValues) {
  constexpr LONG kValueNode = 1300013, kVectorNode = 1300030;
  static constexpr EngineClassRow kRows[] = {
      {kValueNode, MakeEngineObject<ChannelValue>},
      {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, EGrid<double, double>>>},
  };
  // Static, so the pointer given to SetFactory stays valid for the whole test.
  static const EngineFactory factory(kRows);
  scene_fixture::SceneFixture f;
  scene_fixture::RegisterNodeType(kValueNode);
  scene_fixture::RegisterNodeType(kVectorNode);
  f.scene->SetFactory(&factory);
  BaseObject* channel = f.AddNode(kVectorNode, "vector");
  BaseObject* valueNode = f.AddNode(kValueNode, "value");
  hostkit::SetLinkParam(valueNode, ChannelValue::kParamChannel, channel);
  hostkit::SetParam(valueNode, ChannelValue::kParamVector, GeData(Vector(1.0, -2.0, 3.5)));
  f.Sync();
  iBase* value = f.Obj(valueNode);
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(value->ReadParameters(0));
  ASSERT_TRUE(value->ResolveLinks(0));
  EXPECT_EQ(Operator_ToGrid::EntryVectorChannel(value), f.Obj(channel));
  EXPECT_EQ(Operator_ToGrid::EntryVectorProperty(value), nullptr);
  // The nines differ from the expected vector, so the check proves that the accessor wrote all
  // three components.
  V out{9, 9, 9};
  Operator_ToGrid::EntryVectorValue(out, value);
  EXPECT_EQ(out, (V{1.0, -2.0, 3.5}));
  // Anything that is no channel value answers nothing.
  EXPECT_EQ(Operator_ToGrid::EntryVectorChannel(f.Obj(channel)), nullptr);
  // out still holds the vector read above, so the zero below shows that a null entry overwrites
  // the output.
  Operator_ToGrid::EntryVectorValue(out, nullptr);
  EXPECT_EQ(out, V{});
}

}  // namespace
