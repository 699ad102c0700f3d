// A rope on a document: a spline whose dynamics tag holds its first point, run, reset, run again,
// saved half way and loaded.
#include <gtest/gtest.h>

#include <vector>

#include "host/base_document.h"
#include "host/document_io.h"
#include "utilities/dynamics_test_support.h"

namespace {

using dynamics_test::AddSpline;
using dynamics_test::DataOf;

class DynamicsDocument : public dynamics_test::Types {};

// Copies the points, so that a frame kept for later comparison does not change with the next step.
std::vector<Vector> Points(const PointObject* op) {
  return std::vector<Vector>(op->GetPointR(), op->GetPointR() + op->GetPointCount());
}

// Runs ten points over 48 frames, twice. The frames are compared exactly, without a tolerance,
// because the same start and the same steps have to give the same values.
TEST_F(DynamicsDocument, ARopeFallsFromItsFixedPointResetsRerunsAndIsStored) {
  constexpr LONG kFrames = 48;
  constexpr LONG kSaved = 24;
  hostkit::DocFixture f;
  SplineObject* rope = AddSpline(f, {10});
  ASSERT_NE(rope, nullptr);
  BaseTag* tag = rope->MakeTag(DynamicsTag::kPluginId);
  ASSERT_NE(tag, nullptr);
  hostkit::SetParam(tag, DYNAMICS_ENABLE, GeData(LONG(1)));
  hostkit::SetParam(tag, DYNAMICS_FIXFIRST, GeData(LONG(1)));
  const std::vector<Vector> start = Points(rope);
  const LONG fps = f.doc()->GetFps();
  // The pointer holds through both runs, because evaluation rebuilds the system in place; only
  // Init replaces it.
  const DynamicsSystem* sys = DataOf(tag)->Owner().GetSystem();
  std::vector<UCHAR> saved;
  std::vector<DynamicsPoint> atSave;
  // The lambda returns nothing because the ASSERT macros need a void function. A failure inside
  // ends only the lambda, not the test.
  auto run = [&](LONG from, std::vector<std::vector<Vector>>& frames, bool save) {
    for (LONG frame = from; frame < kFrames; ++frame) {
      f.doc()->SetTime(BaseTime(frame, fps));
      ASSERT_TRUE(f.Step());
      frames[size_t(frame)] = Points(rope);
      // Saving comes after the step and the copy of frame 24, so the file, atSave and first[24]
      // all describe the same moment.
      if (!save || frame != kSaved) continue;
      ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &saved));
      for (LONG i = 0; i < sys->GetCount(); ++i) atSave.push_back(*sys->GetPoints()->GetPoint(i));
    }
  };
  std::vector<std::vector<Vector>> first(kFrames), second(kFrames);
  run(0, first, true);
  for (LONG frame = 0; frame < kFrames; ++frame) EXPECT_EQ(first[size_t(frame)][0], start[0]) << "frame " << frame;
  for (size_t i = 1; i < start.size(); ++i) {
    EXPECT_LT(first[kFrames - 1][i].y, start[i].y) << "point " << i << " falls";
    EXPECT_LT(first[kFrames - 1][i].y, first[kSaved][i].y) << "point " << i << " keeps falling";
  }

  // Frame 0 puts every simulated point back where it started; the run from there is the same.
  f.doc()->SetTime(BaseTime(0, fps));
  ASSERT_TRUE(f.Step());
  for (LONG i = 0; i < 10; ++i) EXPECT_EQ(sys->GetPoints()->GetPoint(i)->position, start[size_t(i)]) << i;
  // Frame 0 was stepped by hand just above, so this run begins at 1; second[0] stays empty and is
  // left out of the comparison.
  run(1, second, false);
  for (LONG frame = 1; frame < kFrames; ++frame) EXPECT_EQ(second[size_t(frame)], first[size_t(frame)]) << frame;

  // The document saved at frame 24 brings back every point's position and flags.
  BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(saved.data(), LLONG(saved.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(loaded, nullptr);
  auto* loadedRope = dynamic_cast<SplineObject*>(loaded->GetFirstObject());
  ASSERT_NE(loadedRope, nullptr);
  EXPECT_EQ(Points(loadedRope), first[kSaved]);
  const DynamicsTag* loadedTag = DataOf(loadedRope->GetTag(DynamicsTag::kPluginId));
  ASSERT_NE(loadedTag, nullptr);
  const DynamicsSystem* got = loadedTag->Owner().GetSystem();
  ASSERT_EQ(got->GetCount(), 10);
  // With the flag restored, the next evaluation follows the loaded state instead of building a new
  // one.
  EXPECT_EQ(got->IsSetUp(), 1);
  ASSERT_EQ(atSave.size(), size_t(10));
  for (LONG i = 0; i < 10; ++i) {
    const DynamicsPoint* p = got->GetPoints()->GetPoint(i);
    const DynamicsPoint& was = atSave[size_t(i)];
    EXPECT_EQ(p->position, was.position) << i;
    EXPECT_EQ(p->position, first[kSaved][size_t(i)]) << i;
    EXPECT_EQ(p->previous, was.previous) << i;
    EXPECT_EQ(p->free, was.free) << i;
    EXPECT_EQ(p->attached, was.attached) << i;
  }
  EXPECT_EQ(got->GetPoints()->GetPoint(0)->free, 0) << "the first point stays fixed";
  BaseDocument::Free(loaded);
}

// Covers two ways to load without state. The tag was never enabled, and Init leaves it off, so it
// has no points to store. The deformer has run, but Read returns at level 0 before it takes
// anything from the block.
TEST_F(DynamicsDocument, UnevaluatedOwnersAndTheDeformerLoadWithoutState) {
  hostkit::DocFixture f;
  SplineObject* rope = AddSpline(f, {4});
  ASSERT_NE(rope->MakeTag(DynamicsTag::kPluginId), nullptr);
  BaseObject* deformer = f.Add(DynamicsDeformer::kPluginId, "deformer", rope);
  ASSERT_NE(deformer, nullptr);
  hostkit::SetParam(deformer, DYNAMICS_ENABLE, GeData(LONG(1)));
  // Frame 2 differs from the deformer's initial time of 0, so CheckDirty marks the object dirty
  // for this step.
  f.doc()->SetTime(BaseTime(2, f.doc()->GetFps()));
  ASSERT_TRUE(f.Step());
  // Shows that the deformer did run, so its missing state after loading comes from the block's
  // level.
  ASSERT_EQ(DataOf(deformer)->Owner().GetSystem()->GetCount(), 4);
  std::vector<UCHAR> saved;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &saved));
  BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(saved.data(), LLONG(saved.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(loaded, nullptr);
  BaseObject* loadedRope = loaded->GetFirstObject();
  ASSERT_NE(loadedRope, nullptr);
  const DynamicsTag* tag = DataOf(loadedRope->GetTag(DynamicsTag::kPluginId));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->Owner().GetSystem()->GetCount(), 0) << "the tag never ran";
  const DynamicsDeformer* d = DataOf(loadedRope->GetDown());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Owner().GetSystem()->IsSetUp(), 0) << "a deformer's block carries level 0: it builds afresh";
  BaseDocument::Free(loaded);
}

}  // namespace
