// The document's digest: alike for documents alike however they were loaded, apart for any
// parameter, switch, place or link that differs; and a jump over frames with actions leaves the
// document as setting every frame in turn does. What the generators draw digests apart from it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "document_state.h"
#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/render.h"
#include "hostscene/scene_loader.h"

namespace {

constexpr const char* kScene = R"({"document": {"maxFrame": 9},
  "materials": [{"id": "m", "type": "Material", "params": {"MATERIAL_COLOR_COLOR": [0.5, 0.5, 0.5]}},
                {"id": "n", "type": "Material"}],
  "objects": [{"id": "a", "type": "Null", "children": [
                 {"id": "ball", "type": "Sphere", "pos": [0, 10, 0], "params": {"PRIM_SPHERE_RAD": 60},
                  "tags": [{"id": "t", "type": "Texture", "params": {"TEXTURETAG_MATERIAL": {"link": "m"}}}]}]},
              {"id": "b", "type": "Null"}],
  "animation": {"ball": {"PRIM_SPHERE_SUB": [[0, 10], [9, 40]]}},
  "actions": [{"frame": 3, "object": "ball", "set": {"PRIM_SPHERE_RAD": 20}},
              {"frame": 5, "object": "ball", "set": {"ID_BASEOBJECT_GENERATOR_FLAG": false}},
              {"frame": 5, "object": "t", "set": {"TEXTURETAG_MATERIAL": {"link": "n"}}},
              {"frame": 7, "object": "ball", "set": {"PRIM_SPHERE_RAD": 30}}]})";

std::unique_ptr<hostscene::Scene> Load() {
  std::string error;
  auto scene = hostscene::ParseScene(kScene, "doc.json", &error);
  EXPECT_TRUE(scene) << error;
  return scene;
}

TEST(DocumentState, AlikeDocumentsDigestAlikeAndEveryChangeApart) {
  auto one = Load(), two = Load();
  ASSERT_TRUE(one && two);
  const std::string before = tolum::DocumentDigest(one->GetDocument());
  ASSERT_EQ(before.size(), 16u);
  // Another load's nodes are other nodes: links count by place.
  EXPECT_EQ(tolum::DocumentDigest(two->GetDocument()), before);

  auto* ball = static_cast<BaseObject*>(one->Find("ball"));
  BaseList2D* tag = one->Find("t");
  BaseList2D* material = one->Find("m");
  ASSERT_TRUE(ball && tag && material);
  struct Row {
    const char* what;
    std::function<void()> change, undo;
  };
  const Matrix ml = ball->GetMl();
  const Row rows[] = {
      {"a parameter", [&] { ball->GetDataInstance()->SetReal(PRIM_SPHERE_RAD, 61); },
       [&] { ball->GetDataInstance()->SetReal(PRIM_SPHERE_RAD, 60); }},
      {"a switch", [&] { ball->SetDeformMode(FALSE); }, [&] { ball->SetDeformMode(TRUE); }},
      {"a place", [&] { ball->SetMl(Matrix(Vector(0, 11, 0), ml.v1, ml.v2, ml.v3)); }, [&] { ball->SetMl(ml); }},
      {"a tag's link", [&] { tag->GetDataInstance()->SetLink(TEXTURETAG_MATERIAL, one->Find("n")); },
       [&] { tag->GetDataInstance()->SetLink(TEXTURETAG_MATERIAL, material); }},
      {"a material", [&] { material->GetDataInstance()->SetVector(MATERIAL_COLOR_COLOR, Vector(0.5, 0.5, 0.25)); },
       [&] { material->GetDataInstance()->SetVector(MATERIAL_COLOR_COLOR, Vector(0.5, 0.5, 0.5)); }},
      {"a value of a new id", [&] { ball->GetDataInstance()->SetLong(999999, 0); },
       [&] { ball->GetDataInstance()->RemoveData(999999); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    EXPECT_NE(tolum::DocumentDigest(one->GetDocument()), before);
    row.undo();
    EXPECT_EQ(tolum::DocumentDigest(one->GetDocument()), before);
  }
}

// A run that jumps from frame 1 to frame 8 sets the frames with actions between in turn: the
// document is the one a scene set to every frame leaves, and it was not that without them.
TEST(DocumentState, AJumpOverFramesWithActionsLeavesTheDocumentAsEveryFrameDoes) {
  auto every = Load(), jumped = Load(), bare = Load();
  ASSERT_TRUE(every && jumped && bare);
  for (LONG f = 0; f <= 8; ++f) every->SetFrame(f);
  jumped->SetFrame(1);
  const std::vector<LONG> between = tolum::ActionFramesBetween(*jumped, 1, 8);
  EXPECT_EQ(between, (std::vector<LONG>{3, 5, 7}));
  for (const LONG f : between) jumped->SetFrame(f);
  jumped->SetFrame(8);
  bare->SetFrame(1);
  bare->SetFrame(8);
  EXPECT_EQ(tolum::DocumentDigest(jumped->GetDocument()), tolum::DocumentDigest(every->GetDocument()));
  EXPECT_NE(tolum::DocumentDigest(bare->GetDocument()), tolum::DocumentDigest(every->GetDocument()));
  EXPECT_TRUE(tolum::ActionFramesBetween(*jumped, 7, 8).empty());
  EXPECT_TRUE(tolum::SimulationActionFrames(*jumped, 0).empty());  // every action here sets a value
}

// What the generators draw: alike for documents alike, apart for a shape, a place, a switch or a
// path that differs, alike for what draws nothing (a material's colour); kept for the geometry files
// only when asked.
TEST(DocumentState, TheDrawnGeometryDigestsWhatGeneratorsDraw) {
  auto one = Load(), two = Load();
  ASSERT_TRUE(one && two);
  const std::string before = tolum::DrawnGeometry(one->GetDocument(), false).Digest();
  ASSERT_EQ(before.size(), 16u);
  EXPECT_EQ(tolum::DrawnGeometry(two->GetDocument(), false).Digest(), before);

  auto* ball = static_cast<BaseObject*>(one->Find("ball"));
  BaseList2D* parent = one->Find("a");
  BaseList2D* material = one->Find("m");
  ASSERT_TRUE(ball && parent && material);
  const Matrix ml = ball->GetMl();
  struct Row {
    const char* what;
    std::function<void()> change, undo;
    bool apart;
  };
  const Row rows[] = {
      {"its shape", [&] { ball->GetDataInstance()->SetReal(PRIM_SPHERE_RAD, 61); },
       [&] { ball->GetDataInstance()->SetReal(PRIM_SPHERE_RAD, 60); }, true},
      {"its place", [&] { ball->SetMl(Matrix(Vector(0, 10.000001, 0), ml.v1, ml.v2, ml.v3)); }, [&] { ball->SetMl(ml); },
       true},
      {"its switch", [&] { ball->SetDeformMode(FALSE); }, [&] { ball->SetDeformMode(TRUE); }, true},
      {"its path", [&] { parent->SetName(String("A")); }, [&] { parent->SetName(String("a")); }, true},
      {"a material", [&] { material->GetDataInstance()->SetVector(MATERIAL_COLOR_COLOR, Vector(0.5, 0.5, 0.25)); },
       [&] { material->GetDataInstance()->SetVector(MATERIAL_COLOR_COLOR, Vector(0.5, 0.5, 0.5)); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    EXPECT_EQ(tolum::DrawnGeometry(one->GetDocument(), false).Digest() != before, row.apart);
    row.undo();
    EXPECT_EQ(tolum::DrawnGeometry(one->GetDocument(), false).Digest(), before);
  }

  EXPECT_TRUE(tolum::DrawnGeometry(one->GetDocument(), false).Shapes().empty());
  const tolum::DrawnGeometry kept(one->GetDocument(), true);
  ASSERT_EQ(kept.Shapes().size(), 1u);  // the sphere; nulls are no generators
  EXPECT_EQ(kept.Shapes()[0].generator, ball);
  const auto* poly = dynamic_cast<const PolygonObject*>(kept.Shapes()[0].shape);
  ASSERT_TRUE(poly);
  EXPECT_GT(poly->GetPolygonCount(), 0);
  EXPECT_EQ(kept.Digest(), before);
}

}  // namespace
