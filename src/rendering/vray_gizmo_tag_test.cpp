/*
 * Runs the tag's Execute directly on a cube and compares its matrix and size before and after.
 * Besides the ordinary scalar and vector channels, the fixture registers two special ones that
 * reach the refusals for a missing grid. The engine factory has to be installed before the
 * document is stepped, because that step builds the scene in which the tag finds its channels.
 */
#include "rendering/vray_gizmo_tag.h"

#include <gtest/gtest.h>

#include "channels/document_test_fixture.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"

namespace {

using namespace grid_ops;

constexpr LONG kBothNode = 1399061;  // a scalar channel that also reports the vector data kind
constexpr LONG kUnallocatedNode = 1399064;  // a scalar channel whose grid is never allocated

// Found by both the scalar and the vector lookup, but it is no vector channel by type, so the tag
// gets a scalar grid and no vector grid from the same object.
class ScalarAndVector : public ScalarGridChannel<double, DGrid> {
 public:
  using ScalarGridChannel<double, DGrid>::ScalarGridChannel;
  // The base sets its own bits first and the vector bit is added to them, so the scalar lookup
  // still succeeds.
  void GetDataFlags(ULONG& mask) const override {
    ScalarGridChannel<double, DGrid>::GetDataFlags(mask);
    mask |= 1u << kDataBitVector;
  }
  iBase* Clone() const override { return CloneAs(*this); }
};

class Unallocated : public ScalarGridChannel<double, DGrid> {
 public:
  using ScalarGridChannel<double, DGrid>::ScalarGridChannel;
  DGrid* GetSourceGrid(std::int32_t) override { return nullptr; }
  // Overridden so that a copy stays of this class and goes on reporting no grid.
  iBase* Clone() const override { return CloneAs(*this); }
};

// Keeps the standard rows, since the root, box and plain channels of the fixture need them as
// well.
std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kBothNode, MakeEngineObject<ScalarAndVector>});
  rows.push_back({kUnallocatedNode, MakeEngineObject<Unallocated>});
  return rows;
}

// A domain from (1, 2, 3) to (3, 3, 4) at cell size 0.5, and a rotated cube.
class VRayGizmo : public DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    RegisterPlainNode(kBothNode);
    RegisterPlainNode(kUnallocatedNode);
    InstallEngineFactory(&rows_);
    ASSERT_TRUE(
        hostkit::RegisterTestType(ID_VRAY_GIZMO_TAG, hostimpl::NodeKind::Tag, hostkit::AllocData<VRayGizmoTag>));
    root = AddRoot(f, 30, 0.5);
    BaseObject* box = f.Add(kBoxNode, "bounds", root);
    hostkit::SetParam(box, kParamBoxMin, GeData(Vector(1.0, 2.0, 3.0)));
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(3.0, 3.0, 4.0)));
    scalar = f.Add(kScalarNode, "scalar", root);
    vector = f.Add(kVectorNode, "vector", root);
    both = f.Add(kBothNode, "both", root);
    unallocated = f.Add(kUnallocatedNode, "unallocated", root);
    cube = f.Add(Ocube, "cube");
    // A quarter turn about z. Its position, like the edge length 7 below, differs from the fitted
    // values, so a fit cannot go unnoticed.
    rotated = Matrix(Vector(9.0, 9.0, 9.0), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
    cube->SetMg(rotated);
    cube->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(7.0));
  }
  // Runs the tag on `op` linked to `channel`; whether `op` changed.
  bool Fit(BaseObject* op, BaseObject* channel) {
    BaseTag* tag = op->MakeTag(ID_VRAY_GIZMO_TAG);
    tag->GetDataInstance()->SetLink(VRAYGIZMO_CHANNEL, channel);
    const Matrix before = op->GetMg();
    const Vector size = op->GetDataInstance()->GetVector(PRIM_CUBE_LEN);
    auto* data = static_cast<VRayGizmoTag*>(tag->GetNodeData());
    EXPECT_EQ(data->Execute(tag, f.doc(), op, nullptr, 3000, 0), EXECUTIONRESULT_OK);
    const bool changed = !(op->GetMg() == before) || op->GetDataInstance()->GetVector(PRIM_CUBE_LEN) != size;
    // The tag is removed after each run, so the same cube can be fitted repeatedly without
    // collecting tags.
    BaseTag::Free(tag);
    return changed;
  }

  // Declared before f and therefore destroyed after it, so the factory installed by pointer
  // outlives the document.
  EngineFactory rows_{Rows()};
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* scalar = nullptr;
  BaseObject* vector = nullptr;
  BaseObject* both = nullptr;
  BaseObject* unallocated = nullptr;
  BaseObject* cube = nullptr;
  Matrix rotated;
};

TEST_F(VRayGizmo, LeavesTheCubeAloneWithoutAGrid) {
  EXPECT_FALSE(Fit(cube, scalar)) << "before the first frame there is no scene";
  // From here on the scene exists, so the refusals below come from the cause each one names and
  // not from a missing scene.
  f.doc()->SetTime(BaseTime(0, 30));
  ASSERT_TRUE(f.Step());
  BaseObject* null = f.Add(Onull, "null");
  BaseObject* outside = f.Add(Onull, "outside");
  EXPECT_FALSE(Fit(null, scalar)) << "not a cube";
  EXPECT_FALSE(Fit(cube, nullptr)) << "no link";
  EXPECT_FALSE(Fit(cube, outside)) << "no scene";
  EXPECT_FALSE(Fit(cube, both)) << "a scalar channel beside a gridless vector one";
  EXPECT_FALSE(Fit(cube, unallocated)) << "a channel without grid";
  EXPECT_EQ(cube->GetMg(), rotated);
}

TEST_F(VRayGizmo, SpansTheGridBoxAndKeepsTheRotation) {
  f.doc()->SetTime(BaseTime(0, 30));
  ASSERT_TRUE(f.Step());
  for (BaseObject* channel : {scalar, vector}) {
    // Puts the cube back out of place for each channel. The size stays fitted from the first pass,
    // so in the second only the matrix can show a change.
    cube->SetMg(rotated);
    ASSERT_TRUE(Fit(cube, channel)) << channel->GetName().Std();
    // The box from (1, 2, 3) to (3, 3, 4) measures (2, 1, 1), and its centre is the corner plus
    // half of that, (2, 2.5, 3.5).
    EXPECT_EQ(cube->GetDataInstance()->GetVector(PRIM_CUBE_LEN), Vector(2.0, 1.0, 1.0));
    const Matrix mg = cube->GetMg();
    EXPECT_EQ(mg.off, Vector(2.0, 2.5, 3.5));
    EXPECT_EQ(mg.v1, rotated.v1);
    EXPECT_EQ(mg.v2, rotated.v2);
    EXPECT_EQ(mg.v3, rotated.v3);
  }
}

}  // namespace
