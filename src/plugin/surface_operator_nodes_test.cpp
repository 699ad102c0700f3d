// The five surface operator nodes as the plug-in registers them: their defaults against the
// engines' fallbacks, what their descriptions hide and grey out, their link buttons, and the
// Particle Group's trees that make two of them.
#include "operators/surface_operator_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scene_queries.h"
#include "nodes/particle_group_node.h"
#include "nodes/particle_group_trees.h"
#include "operators/particle_force_corrector.h"
#include "operators/particle_volume_properties.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using QUARN_GLOBAL::QUARN_TOLUM::FindInScene;
using QUARN_GLOBAL::QUARN_TOLUM::kCategoryOperator;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleForce_Corrector;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleVolumeProperties;

// The five node types under test; they are registered through the run-time list together with the
// particle group.
constexpr LONG kSpring = ID_TLPFORCE_CORRECT, kTension = ID_TLPFORCE_TENSION, kSurface = ID_TLPSURFACEPROPERTIES,
               kSheet = ID_TLPSHEET, kVolume = ID_TLPVOLUMEPROPERTIES;
// Helper types that the nodes link to or that the trees create. They are registered as template
// arguments, and the gas container serves as the candidate that a solver button must not offer.
constexpr LONG kLiquid = 1300003, kGas = 1300002, kKernel = 1300066, kDuration = 1028240;
constexpr LONG kReconstructor = 1300032, kMesher = 1300033;

// One registration serves the whole suite, and each test gets its own document with a root. Nodes
// placed under the root form a scene; a node added without a parent stays outside it.
class SurfaceOperatorNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kLiquid, kGas, kKernel, kDuration, kReconstructor, kMesher>(
        Filename(PTL_FOLDER), {kSpring, kTension, kSurface, kSheet, kVolume, ID_TLPARTICLEGROUP});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  // The objects of `type` in the document, depth first.
  std::vector<BaseObject*> OfType(LONG type) {
    std::vector<BaseObject*> out;
    // The loop has no step of its own, since the body picks the next object: first child, else
    // next sibling, else the next sibling of the nearest ancestor that has one. With a root
    // holding A and C, and B below A, the visit order is root, A, B, C. After C the climb passes
    // the root and ends at null.
    for (BaseObject* op = f.doc()->GetFirstObject(); op;) {
      if (op->GetType() == type) out.push_back(op);
      if (op->GetDown()) {
        op = op->GetDown();
        continue;
      }
      while (op && !op->GetNext()) op = op->GetUp();
      if (op) op = op->GetNext();
    }
    return out;
  }

  // Declared ahead of the document, so it is destroyed after it.
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(SurfaceOperatorNodes, NewNodesHoldTheirDefaultsAndDescribeThem) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  const Case cases[] = {
      {kSpring, TLPCORRECT_STRENGTH, GeData(5.0)},
      {kSpring, TLPCORRECT_TYPE, GeData(LONG(2))},
      {kSpring, TLPCORRECT_RADIUS, GeData(0.5)},
      {kSpring, TLPCORRECT_REPETITIONS, GeData(LONG(1))},
      {kSpring, TLPCORRECT_MASSFALLBACK, GeData(LONG(0))},
      {kSpring, TLPCORRECT_SOFTREPULSION, GeData(LONG(0))},
      {kTension, TLPTENSION_COEFFICIENT, GeData(0.073)},
      {kTension, TLPTENSION_RADIUS, GeData(2.5)},
      {kTension, TLPTENSION_DENSITY_MIN, GeData(0.05)},
      {kTension, TLPTENSION_DENSITY_MAX, GeData(0.7)},
      {kTension, TLPTENSION_METHOD, GeData(LONG(1))},
      {kSurface, TLPSURFPROP_NORMAL_RADIUS, GeData(2.5)},
      {kSurface, TLPSURFPROP_DENSITY_MIN, GeData(0.05)},
      {kSurface, TLPSURFPROP_DENSITY_MAX, GeData(0.7)},
      {kSurface, TLPSURFPROP_NORMALS, GeData(LONG(1))},
      {kSurface, TLPSURFPROP_CURVATURE, GeData(LONG(1))},
      {kSurface, TLPSURFPROP_FRAMES, GeData(LONG(0))},
      {kSurface, TLPSURFPROP_TYPE, GeData(LONG(2))},
      {kSurface, TLPSURFPROP_KERNEL, GeData(LONG(0))},
      {kSurface, TLPSURFPROP_CURVATURE_RADIUS, GeData(2.5)},
      {kSurface, TLPSURFPROP_FRAME_RADIUS, GeData(2.5)},
      {kSurface, TLPSURFPROP_RADIUS, GeData(2.5)},
      {kSurface, TLPSURFPROP_CURVATURE_SCALE, GeData(1000.0)},
      {kSheet, TLPSHEET_FRAME_RADIUS, GeData(4.0)},
      {kSheet, TLPSHEET_FLATNESS, GeData(0.05)},
      {kSheet, TLPSHEET_GAP, GeData(0.8)},
      {kSheet, TLPSHEET_PAIR_RADIUS, GeData(3.5)},
      {kSheet, TLPSHEET_CHAIN_RADIUS, GeData(2.0)},
      {kSheet, TLPSHEET_DENSITY_MIN, GeData(0.05)},
      {kSheet, TLPSHEET_FRAME_DENSITY, GeData(0.7)},
      {kSheet, TLPSHEET_REMOVAL_DENSITY, GeData(0.2)},
      {kSheet, TLPSHEET_CLOSE_DISTANCE, GeData(0.2)},
      {kSheet, TLPSHEET_FRAMES, GeData(LONG(1))},
      {kSheet, TLPSHEET_TYPE, GeData(LONG(2))},
      {kSheet, TLPSHEET_SEPARATING, GeData(LONG(1))},
      {kVolume, TLPVOLPROP_POSITION, GeData(LONG(0))},
      {kVolume, TLPVOLPROP_RADIUS, GeData(2.5)},
      {kVolume, TLPVOLPROP_KERNELTYPE, GeData(LONG(6))},
      {kVolume, TLPVOLPROP_RELATIVEDENSITY, GeData(LONG(1))},
      {kVolume, TLPVOLPROP_DENSITY, GeData(LONG(1))},
      {kVolume, TLPVOLPROP_TYPE, GeData(LONG(2))},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, nullptr, root);
    ASSERT_NE(op, nullptr) << c.type;
    // Reading the raw entry separates a value that is missing from one that is stored and wrong.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << ": " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << ": " << c.id;
    // Each row works on a fresh node and removes it again, so the document doesn't fill up with
    // one node per row.
    BaseObject::Free(op);
  }
  // Every value a new node holds, the node base's among them, has its place in the description.
  for (LONG type : {kSpring, kTension, kSurface, kSheet, kVolume}) {
    BaseObject* op = f.Add(type, nullptr, root);
    EXPECT_EQ(op->GetDataInstance()->GetLong(TLBASE_RUNALONE), 1) << type;
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << type;
    const BaseContainer* bc = op->GetDataInstance();
    // Goes through the container by index, so a value stored by a node without a matching
    // description entry is caught even when no table names it.
    for (LONG i = 0; i < bc->GetCount(); ++i)
      EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << type << ": " << bc->GetIndexId(i);
    // The flags go in with the recursion lock already set, as in a nested call. The node must then
    // refuse to describe itself and return false.
    LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
    Description refused;
    EXPECT_FALSE(op->GetNodeData()->GetDDescription(op, &refused, flags)) << type;
  }
}

// A new weak spring pushes with 5.0 over half a voxel; an engine without its node falls back to
// 50.0 and 1.4.
TEST_F(SurfaceOperatorNodes, WeakSpringEngineReadsTheNodeAndFallsBackWithout) {
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "water", root);
  BaseObject* spring = f.Add(kSpring, "spring", root);
  // The strength and radius checked below come from the spring node, while the link gives it the
  // group it works on.
  hostkit::SetLinkParam(spring, TLPCORRECT_PARTICLEGROUP, group);
  auto* scene = SceneOf(f, spring);
  ASSERT_NE(scene, nullptr);
  // The lookup finds the engine by the node it belongs to; the cast then checks that it is of the
  // expected class and yields null if it isn't.
  auto* engine = dynamic_cast<ParticleForce_Corrector*>(FindInScene(scene, spring, kCategoryOperator));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetStrength(), 5.0);
  EXPECT_EQ(engine->GetRadiusScale(), 0.5);
  EXPECT_EQ(engine->GetRepetitions(), 1);
  EXPECT_FALSE(engine->GetMassFallback());

  // Without the two values the engine takes its own.
  spring->GetDataInstance()->RemoveData(TLPCORRECT_STRENGTH);
  spring->GetDataInstance()->RemoveData(TLPCORRECT_RADIUS);
  spring->Message(MSG_UPDATE);
  // The scene must be the same object after the update. The engine is looked up again all the
  // same, so the test doesn't depend on the old pointer surviving.
  ASSERT_EQ(SceneOf(f, spring), scene);
  engine = dynamic_cast<ParticleForce_Corrector*>(FindInScene(scene, spring, kCategoryOperator));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetStrength(), 50.0);
  // The fallback is a single-precision constant widened to double, roughly 1.39999998. A plain 1.4
  // would not be equal to it.
  EXPECT_EQ(engine->GetRadiusScale(), double(1.4f));
}

TEST_F(SurfaceOperatorNodes, SurfacePropertiesHideWhatIsNotComputed) {
  BaseObject* op = f.Add(kSurface, "surface", root);
  struct Case {
    LONG curvature;
    Bool normals, frames;
    bool frameRadius, curvatureRadiusAndScale, normalRadiusAndKernel;  // hidden
  };
  // The frame radius follows the frames switch alone, and the curvature radius and scale follow
  // the curvature mode. Normal radius and kernel disappear only in the fourth row, where
  // curvature, normals and frames are all off. In the last row mode 3 brings them back although
  // the normals switch is off.
  const Case cases[] = {
      {1, TRUE, FALSE, true, false, false},  // the defaults
      {1, FALSE, TRUE, false, false, false},  // curvature forces the normals on
      {0, TRUE, TRUE, false, true, false},
      {0, FALSE, FALSE, true, true, true},
      {3, FALSE, FALSE, true, false, false},
  };
  // All three switches are written in every round, so no row depends on what the previous one left
  // in the shared node.
  for (const Case& c : cases) {
    hostkit::SetParam(op, TLPSURFPROP_CURVATURE, GeData(c.curvature));
    hostkit::SetParam(op, TLPSURFPROP_NORMALS, GeData(LONG(c.normals)));
    hostkit::SetParam(op, TLPSURFPROP_FRAMES, GeData(LONG(c.frames)));
    const std::string at = "curvature " + std::to_string(c.curvature) + " normals " + std::to_string(c.normals) +
                           " frames " + std::to_string(c.frames);
    EXPECT_EQ(Hidden(op, TLPSURFPROP_FRAME_RADIUS), c.frameRadius) << at;
    EXPECT_EQ(Hidden(op, TLPSURFPROP_CURVATURE_RADIUS), c.curvatureRadiusAndScale) << at;
    EXPECT_EQ(Hidden(op, TLPSURFPROP_CURVATURE_SCALE), c.curvatureRadiusAndScale) << at;
    EXPECT_EQ(Hidden(op, TLPSURFPROP_NORMAL_RADIUS), c.normalRadiusAndKernel) << at;
    EXPECT_EQ(Hidden(op, TLPSURFPROP_KERNEL), c.normalRadiusAndKernel) << at;
    // These parameters must stay visible in every combination, including the row where everything
    // else is hidden.
    for (LONG always : {TLPSURFPROP_RADIUS, TLPSURFPROP_NORMALS, TLPSURFPROP_TYPE, TLPSURFPROP_DENSITY_MIN})
      EXPECT_FALSE(Hidden(op, always)) << at << ": " << always;
  }
}

TEST_F(SurfaceOperatorNodes, VolumePropertiesHideTheKernelTypeWhileAKernelIsLinked) {
  BaseObject* op = f.Add(kVolume, "volume", root);
  EXPECT_FALSE(Hidden(op, TLPVOLPROP_KERNELTYPE));
  BaseObject* kernel = f.Add(kKernel, "kernel", root);
  hostkit::SetLinkParam(op, TLPVOLPROP_KERNEL, kernel);
  EXPECT_TRUE(Hidden(op, TLPVOLPROP_KERNELTYPE));
  // Freeing the kernel leaves the link parameter untouched but with nothing to resolve to. The
  // kernel type has to come back then, so the rule depends on the linked object and not on a
  // stored link.
  BaseObject::Free(kernel);  // a link that no longer resolves
  EXPECT_FALSE(Hidden(op, TLPVOLPROP_KERNELTYPE));
  // The tension and sheet nodes serve as a counter-check: an ordinary parameter of theirs stays
  // visible.
  for (LONG type : {kTension, kSheet}) {
    BaseObject* plain = f.Add(type, nullptr, root);
    EXPECT_FALSE(Hidden(plain, type == kTension ? LONG(TLPTENSION_RADIUS) : LONG(TLPSHEET_GAP))) << type;
  }
}

TEST_F(SurfaceOperatorNodes, EnablingRules) {
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "water", root);
  BaseObject* spring = f.Add(kSpring, "spring", root);
  BaseObject* surface = f.Add(kSurface, "surface", root);
  BaseObject* volume = f.Add(kVolume, "volume", root);
  // The particle type of a node waits for its group.
  const std::pair<BaseObject*, LONG> typed[] = {
      {spring, TLPCORRECT_TYPE}, {surface, TLPSURFPROP_TYPE}, {volume, TLPVOLPROP_TYPE}};
  // Matched with the table above by index, so both must keep the order spring, surface, volume.
  const LONG groupLink[] = {TLPCORRECT_PARTICLEGROUP, TLPSURFPROP_PARTICLEGROUP, TLPVOLPROP_PARTICLEGROUP};
  for (int i = 0; i < 3; ++i) {
    // Checked before and after linking, which shows that the group link alone switches the
    // particle type on.
    EXPECT_FALSE(Enabled(typed[i].first, typed[i].second)) << typed[i].second;
    hostkit::SetLinkParam(typed[i].first, groupLink[i], group);
    EXPECT_TRUE(Enabled(typed[i].first, typed[i].second)) << typed[i].second;
  }
  for (auto [op, id] : std::vector<std::pair<BaseObject*, LONG>>{
           {spring, TLPCORRECT_STRENGTH}, {volume, TLPVOLPROP_RADIUS}, {surface, TLPSURFPROP_DENSITY_MAX}})
    EXPECT_TRUE(Enabled(op, id)) << id;

  // Surface properties: the common radius greys out the own ones; normals are the user's only
  // without curvature; the scale only for the modes that use it.
  struct Case {
    Real common;
    LONG curvature;
    bool radii, normals, scale;  // enabled
  };
  // A common radius of 2.5 greys out the three own radii and 0.0 frees them, while -1.0 counts as
  // set just like 2.5. Normals can be edited only in the row with curvature 0, and the scale only
  // in modes 1 and 2. Mode 3 therefore shows the scale, as the test of hidden parameters expects,
  // but keeps it greyed out.
  const Case cases[] = {
      {2.5, 1, false, false, true}, {0.0, 1, true, false, true},   {0.0, 0, true, true, false},
      {0.0, 2, true, false, true},  {-1.0, 3, false, false, false},
  };
  for (const Case& c : cases) {
    hostkit::SetParam(surface, TLPSURFPROP_RADIUS, GeData(c.common));
    hostkit::SetParam(surface, TLPSURFPROP_CURVATURE, GeData(c.curvature));
    const std::string at = "common " + std::to_string(c.common) + " curvature " + std::to_string(c.curvature);
    for (LONG r : {TLPSURFPROP_NORMAL_RADIUS, TLPSURFPROP_CURVATURE_RADIUS, TLPSURFPROP_FRAME_RADIUS})
      EXPECT_EQ(bool(Enabled(surface, r)), c.radii) << at << ": " << r;
    EXPECT_EQ(bool(Enabled(surface, TLPSURFPROP_NORMALS)), c.normals) << at;
    EXPECT_EQ(bool(Enabled(surface, TLPSURFPROP_CURVATURE_SCALE)), c.scale) << at;
  }
}

TEST_F(SurfaceOperatorNodes, ButtonsOfferTheirKindsAndTheLiquidContainerOnlyWhenNoneIsListed) {
  BaseObject* spring = f.Add(kSpring, "spring", root);
  BaseObject* tension = f.Add(kTension, "tension", root);
  BaseObject* surface = f.Add(kSurface, "surface", root);
  BaseObject* sheet = f.Add(kSheet, "sheet", root);
  BaseObject* volume = f.Add(kVolume, "volume", root);
  // One object of each linkable kind is present except a liquid container, so a menu that lists
  // too much or too little differs from the expected one.
  f.Add(ID_TLPARTICLEGROUP, "water", root);
  f.Add(kGas, "smoke", root);
  f.Add(kDuration, "window", root);
  f.Add(kKernel, "kernel", root);
  ASSERT_NE(SceneOf(f, spring), nullptr);
  struct Case {
    BaseObject* node;
    LONG button;
    std::vector<std::string> menu;
  };
  // An entry with a plus and a type id is the offer to create an object of that type; entries
  // without it are objects found in the scene.
  const std::vector<std::string> groups = {"water", "+1300036"};
  const std::vector<std::string> noLiquid = {"+1300003"};
  const Case cases[] = {
      {spring, TLPCORRECT_PARTICLEGROUP_LINK, groups},
      {spring, TLPCORRECT_SOLVER_LINK, noLiquid},  // the gas container is no candidate
      {spring, TLPCORRECT_DURATION_LINK, {"window", "+1028240"}},
      {tension, TLPTENSION_PARTICLEGROUP_LINK, groups},
      {tension, TLPTENSION_SOLVER_LINK, noLiquid},
      {surface, TLPSURFPROP_PARTICLEGROUP_LINK, groups},
      {sheet, TLPSHEET_PARTICLEGROUP_LINK, groups},
      {volume, TLPVOLPROP_PARTICLEGROUP_LINK, groups},
      {volume, TLPVOLPROP_KERNEL_LINK, {"kernel", "+1300066"}},
  };
  for (const Case& c : cases) {
    // Each popup is answered with a cancel, so the menu is recorded but no link is set and the
    // later rows see unchanged nodes.
    hostkit::CancelPopup();
    Press(c.node, c.button);
    EXPECT_EQ(LastMenu(), c.menu) << c.node->GetName().Std() << ": " << c.button;
  }

  // With a liquid container the solver buttons list it and offer nothing to create.
  f.Add(kLiquid, "liquid", root);
  // The scene is asked for again after the liquid has been added, ahead of the presses that must
  // list it.
  ASSERT_NE(SceneOf(f, spring), nullptr);
  for (auto [node, button] : {std::pair<BaseObject*, LONG>{spring, TLPCORRECT_SOLVER_LINK},
                              std::pair<BaseObject*, LONG>{tension, TLPTENSION_SOLVER_LINK}}) {
    hostkit::CancelPopup();
    Press(node, button);
    EXPECT_EQ(LastMenu(), std::vector<std::string>{"liquid"}) << button;
  }
  // The first menu id stands for the first entry, and here the menu has just one, the liquid. This
  // press therefore goes through to the link, which the earlier cancelled ones did not.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(spring, TLPCORRECT_SOLVER_LINK);
  const BaseList2D* linked = spring->GetDataInstance()->GetLink(TLPCORRECT_SOLVER, f.doc());
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->GetName(), String("liquid"));
}

TEST_F(SurfaceOperatorNodes, ButtonsOutsideASceneShowNothing) {
  BaseObject* spring = f.Add(kSpring, "spring");
  // A candidate does exist under the root, so an empty result comes from the spring's place
  // outside the scene and not from a lack of objects.
  f.Add(kLiquid, "liquid", root);
  SceneOf(f, root);
  // Requests are compared by count before and after, so popups opened earlier don't matter.
  const size_t before = hostkit::PopupRequests().size();
  for (LONG button : {TLPCORRECT_PARTICLEGROUP_LINK, TLPCORRECT_SOLVER_LINK, TLPCORRECT_DURATION_LINK})
    Press(spring, button);
  EXPECT_EQ(hostkit::PopupRequests().size(), before);
}

// The Particle Group's meshing and thin-sheet trees make real volume-properties and thin-sheet
// nodes: their own defaults, then what the tree writes.
TEST_F(SurfaceOperatorNodes, ParticleGroupTreesFillTheirNodes) {
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "water", root);
  ASSERT_NE(SceneOf(f, group), nullptr);
  // The queued choice answers the particle type menu that the button opens. The offset is the
  // type: plus 3 here becomes type 3 in the volume node checked below.
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 3);
  Press(group, TLPGROUP_TREE_MESHING);
  const std::vector<BaseObject*> volumes = OfType(kVolume);
  ASSERT_EQ(volumes.size(), 1u);
  BaseObject* volume = volumes[0];
  const std::vector<BaseObject*> kernels = OfType(kKernel);
  ASSERT_EQ(kernels.size(), 1u);
  ASSERT_EQ(OfType(kMesher).size(), 1u);
  // The tree hangs the volume properties below the mesher it creates.
  EXPECT_EQ(volume->GetUp(), OfType(kMesher)[0]);
  // This pointer is kept for the whole test. After the second tree it is read again to see what
  // that tree changed in the same node.
  const BaseContainer* v = volume->GetDataInstance();
  EXPECT_EQ(v->GetLink(TLPVOLPROP_PARTICLEGROUP, f.doc()), group);
  EXPECT_EQ(v->GetLink(TLPVOLPROP_KERNEL, f.doc()), kernels[0]);
  // Only the type and the two links differ from a new node here. The default type is 2, so 3 can
  // only come from the tree, whereas radius 2.5 and kernel type 6 are the node's own defaults.
  EXPECT_EQ(v->GetLong(TLPVOLPROP_TYPE), 3);
  EXPECT_EQ(v->GetReal(TLPVOLPROP_RADIUS), 2.5);
  EXPECT_EQ(v->GetLong(TLPVOLPROP_KERNELTYPE), 6);
  EXPECT_TRUE(v->GetBool(TLPVOLPROP_RELATIVEDENSITY));
  EXPECT_TRUE(v->GetBool(TLPVOLPROP_DENSITY));
  EXPECT_FALSE(v->GetBool(TLPVOLPROP_POSITION));
  EXPECT_TRUE(Hidden(volume, TLPVOLPROP_KERNELTYPE)) << "the tree's kernel replaces the type";

  // The sheet tree finds that operator and turns it to the sheet's needs.
  auto* scene = SceneOf(f, group);
  ASSERT_NE(scene, nullptr);
  // The volume operator has to be part of the scene before the second button is pressed, since
  // otherwise the sheet tree would have none to find and would make its own.
  ASSERT_NE(FindInScene(scene, volume, kCategoryOperator), nullptr);
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 2);
  Press(group, TLPGROUP_TREE_THIN_SHEET);
  const std::vector<BaseObject*> sheets = OfType(kSheet);
  ASSERT_EQ(sheets.size(), 1u);
  // Still one volume node, so the sheet tree reused the one made for meshing.
  EXPECT_EQ(OfType(kVolume).size(), 1u);
  // The sheet node is placed directly after the group, on the same level.
  EXPECT_EQ(group->GetNext(), sheets[0]);
  const BaseContainer* s = sheets[0]->GetDataInstance();
  EXPECT_EQ(s->GetLink(TLPSHEET_PARTICLEGROUP, f.doc()), group);
  EXPECT_EQ(s->GetLong(TLPSHEET_TYPE), 2);
  EXPECT_EQ(s->GetReal(TLPSHEET_FRAME_RADIUS), 4.0);
  EXPECT_TRUE(s->GetBool(TLPSHEET_SEPARATING));
  // The reused node is rewritten: the type goes from 3 to 2, the radius from 2.5 to 4.0, equal to
  // the sheet's frame radius, and the position switch from off to on. The earlier meshing settings
  // for these are gone afterwards.
  EXPECT_EQ(v->GetLong(TLPVOLPROP_TYPE), 2);
  EXPECT_EQ(v->GetReal(TLPVOLPROP_RADIUS), 4.0);
  EXPECT_TRUE(v->GetBool(TLPVOLPROP_POSITION));

  // Their engines take the group the tree linked.
  scene = SceneOf(f, group);
  ASSERT_NE(scene, nullptr);
  for (BaseObject* node : {volume, sheets[0]}) {
    auto* engine = FindInScene(scene, node, kCategoryOperator);
    ASSERT_NE(engine, nullptr) << node->GetName().Std();
  }
  auto* props = dynamic_cast<ParticleVolumeProperties*>(FindInScene(scene, volume, kCategoryOperator));
  ASSERT_NE(props, nullptr);
  // The value 2 shows that the type written by the second tree has reached the engine and not just
  // the node's container.
  EXPECT_EQ(props->GetParticleType(), 2);
}

// Alone in a scene, the sheet tree puts a new volume-properties node below the sheet.
TEST_F(SurfaceOperatorNodes, ThinSheetTreeMakesItsVolumePropertiesWhenTheSceneHasNone) {
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "water", root);
  ASSERT_NE(SceneOf(f, group), nullptr);
  // Again the menu answer comes first, because the press consumes it; plus 2 selects type 2.
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 2);
  Press(group, TLPGROUP_TREE_THIN_SHEET);
  const std::vector<BaseObject*> sheets = OfType(kSheet), volumes = OfType(kVolume);
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(volumes.size(), 1u);
  // A node the sheet tree makes itself goes below the sheet, unlike the reused one in the test
  // above, which the meshing tree had placed under its mesher.
  EXPECT_EQ(volumes[0]->GetUp(), sheets[0]);
  const BaseContainer* v = volumes[0]->GetDataInstance();
  EXPECT_EQ(v->GetLink(TLPVOLPROP_PARTICLEGROUP, f.doc()), group);
  // The new node's default radius is 2.5, so 4.0 was written by the tree.
  EXPECT_EQ(v->GetReal(TLPVOLPROP_RADIUS), 4.0);
  EXPECT_EQ(v->GetLong(TLPVOLPROP_KERNELTYPE), 6);
  // No kernel is linked in this case, so the kernel type stays visible and keeps its default of 6.
  // After the meshing tree it is hidden, because that tree links a kernel object.
  EXPECT_FALSE(Hidden(volumes[0], TLPVOLPROP_KERNELTYPE));
}

}  // namespace
