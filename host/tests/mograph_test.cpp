// Clone generators and their tags, the primitives the link menus offer, the hierarchy undo step,
// and clone generators in scene files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/mograph.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"
#include "hostscene/scene_loader.h"

namespace {

using hostkit::DocFixture;

// Tests that build small documents in memory, ask generators for their clone data and compare it
// with worked-out positions, weights and counts. The clone tests go through this helper, which
// sends a message to the generator's clone-data tag and gives null when there is no tag or the
// message is refused. Level 0 is the generator itself and higher levels are generators nested
// below it. When the data comes back user-owned, the caller must free it. Later tests check
// child-list links, primitive meshes, undo and scene parsing through the host directly.
MoData* Ask(BaseObject* op, LONG level = 0, Bool* owned = nullptr) {
  BaseTag* tag = op->GetTag(ID_MOTAGDATA);
  if (!tag) return nullptr;
  GetMoDataMessage msg;
  msg.index = level;
  if (!tag->Message(MSG_GET_MODATA, &msg)) return nullptr;
  if (owned) *owned = msg.user_owned;
  return msg.modata;
}

TEST(CloneGenerators, LinearClonesStepAndShareTheChildrenInTurn) {
  DocFixture f;
  BaseObject* cloner = f.Add(Omgcloner, "cloner");
  ASSERT_NE(cloner, nullptr);
  f.Add(Osphere, "a", cloner);
  f.Add(Ocube, "b", cloner);
  // Five clones over two children, so the children repeat as 0, 1, 0, 1, 0 and the last round is
  // left incomplete.
  hostkit::SetParam(cloner, MGCLONER_COUNT, GeData(LONG(5)));
  hostkit::SetParam(cloner, MGCLONER_OFFSET, GeData(Vector(10, 0, 0)));
  MoData* md = Ask(cloner);
  ASSERT_NE(md, nullptr);
  // Asserted, not just expected, because the loop below indexes the arrays up to 4.
  ASSERT_EQ(md->GetCount(), 5);
  for (LONG i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(md->GetMatrixArray(MODATA_MATRIX)[i], Matrix(Vector(10.0 * i, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0),
                                                          Vector(0, 0, 1)));
    // The child a clone shows: floor(offset / (1 / children)).
    EXPECT_EQ(LONG(std::floor(md->GetRealArray(MODATA_CLONE)[i] / Real(float(1.0 / 2.0)))), i % 2);
    EXPECT_EQ(md->GetLongArray(MODATA_FLAGS)[i], 0);
    EXPECT_EQ(md->GetVectorArray(MODATA_SCALE)[i], Vector(1.0));
  }
  // Three children: the middle of each share floors to its child even in single precision.
  f.Add(Ocube, "c", cloner);
  // Asked again because the third child changes how the clone offsets are shared out.
  md = Ask(cloner);
  // The float nearest 1/3 is slightly above it, so a clone offset of exactly 1/3 would divide to
  // just under 1 and floor to child 0. The middle of the second share, 0.5, divides to about 1.5
  // and floors safely to child 1.
  const Real r = Real(float(1.0 / 3.0));
  for (LONG i = 0; i < 5; ++i) EXPECT_EQ(LONG(std::floor(md->GetRealArray(MODATA_CLONE)[i] / r)), i % 3);
}

// Moves every clone up by its strength, counting the calls.
class LiftEffector : public EffectorData {
 public:
  // Runs once per listed effector at each request for clone data, so the count tells how many
  // effectors took part and whether the data was built anew.
  LONG InitPoints(BaseObject*, BaseObject*, BaseDocument*, EffectorDataStruct*, MoData*, BaseThread*) override {
    ++prepared;
    return 0;
  }
  // Adds to the matrices in place, so several effectors in one list add up and a second pass over
  // old data would show as extra height.
  void ModifyPoints(BaseObject*, BaseObject* gen, BaseDocument*, EffectorDataStruct* data, MoData* md,
                    BaseThread*) override {
    generator = gen;
    for (LONG i = 0; i < md->GetCount(); ++i) md->GetMatrixArray(MODATA_MATRIX)[i].off.y += data->Strength();
  }
  // Static because the host allocates the instances through the registered function; the test
  // reads one total for both effectors and resets it before asking.
  static inline int prepared = 0;
  static inline BaseObject* generator = nullptr;
};

TEST(CloneGenerators, ListedEffectorsModifyFreshCloneDataInListOrder) {
  constexpr LONG kLift = 1399950;
  // Declared before the fixture, so it is destroyed after it and the document's objects of this
  // type go first.
  hostkit::NodeTypeScope types({kLift});
  ASSERT_TRUE(hostkit::RegisterTestType(kLift, hostimpl::NodeKind::Object, hostkit::AllocData<LiftEffector>));
  DocFixture f;
  BaseObject* cloner = f.Add(Omgcloner, "cloner");
  f.Add(Ocube, "child", cloner);
  BaseObject* full = f.Add(kLift, "full");
  BaseObject* half = f.Add(kLift, "half");
  BaseObject* plain = f.Add(Onull, "not an effector");
  // Strength is set in thousandths here: 500 comes back from Strength() as 0.5.
  hostkit::SetParam(half, EFFECTOR_STRENGTH, GeData(500.0));
  for (BaseObject* e : {full, half, plain}) hostkit::AddToList(cloner, MGCLONER_EFFECTORLIST, e);
  LiftEffector::prepared = 0;
  MoData* md = Ask(cloner);
  ASSERT_NE(md, nullptr);
  // One preparation for each of the two lift effectors. Clone 1 then stands at the default step of
  // 50, plus 1 from the full one and 0.5 from the half one.
  EXPECT_EQ(LiftEffector::prepared, 2);
  EXPECT_EQ(LiftEffector::generator, cloner);
  // The default strength is full (1), the other half; the plain object is passed over.
  EXPECT_EQ(md->GetMatrixArray(MODATA_MATRIX)[1].off, Vector(0, 51.5, 0));
  // Built afresh at every request: the lift does not pile up.
  md = Ask(cloner);
  EXPECT_EQ(md->GetMatrixArray(MODATA_MATRIX)[1].off, Vector(0, 51.5, 0));
  // Two more preparations on the second request, which shows the effectors ran again rather than
  // old data being handed back.
  EXPECT_EQ(LiftEffector::prepared, 4);
  EXPECT_EQ(EffectorLinkNode(full, cloner), 1);
  EXPECT_EQ(EffectorLinkNode(full, nullptr), 0);
}

// Moves every clone 10 along x, weighed by its falloff at the clone's world position.
class WeighedPush : public EffectorData {
 public:
  // Clone matrices are relative to the generator, so its global matrix takes each offset into the
  // world before sampling. The sample is taken at the position before this effector's own push.
  void ModifyPoints(BaseObject* op, BaseObject* gen, BaseDocument*, EffectorDataStruct*, MoData* md,
                    BaseThread*) override {
    Matrix* m = md->GetMatrixArray(MODATA_MATRIX);
    for (LONG i = 0; i < md->GetCount(); ++i) m[i].off.x += 10.0 * GetFalloff()->Sample(op, gen->GetMg() * m[i].off);
  }
};

TEST(CloneGenerators, EffectorsWeighClonesByTheirFalloffAtTheClonesWorldPositions) {
  constexpr LONG kPush = 1399951;
  hostkit::NodeTypeScope types({kPush});
  ASSERT_TRUE(hostkit::RegisterTestType(kPush, hostimpl::NodeKind::Object, hostkit::AllocData<WeighedPush>));
  DocFixture f;
  BaseObject* cloner = f.Add(Omgcloner, "cloner");
  f.Add(Ocube, "child", cloner);
  // Moving the cloner by -25 sets local and world positions apart. Sampling the local offsets 0,
  // 25 and 50 by mistake would push by 10, 5 and 0 instead of the symmetric 5, 10 and 5 expected
  // below.
  cloner->SetMg(MatrixMove(Vector(0, -25, 0)));
  hostkit::SetParam(cloner, MGCLONER_OFFSET, GeData(Vector(0, 25, 0)));
  BaseObject* push = f.Add(kPush, "push");
  // The effector's falloff parameters join its container at Init: infinite.
  EXPECT_EQ(push->GetDataInstance()->GetLong(FALLOFF_SHAPE, -1), FALLOFF_SHAPE_INFINITE);
  hostkit::AddToList(cloner, MGCLONER_EFFECTORLIST, push);
  // Requests the data afresh at each call, so a changed falloff parameter takes effect. Null data
  // gives an empty list, which fails the comparison instead of crashing.
  const auto pushes = [&] {
    std::vector<Real> x;
    MoData* md = Ask(cloner);
    for (LONG i = 0; md && i < md->GetCount(); ++i) x.push_back(md->GetMatrixArray(MODATA_MATRIX)[i].off.x);
    return x;
  };
  // An infinite falloff weighs every position as 1, so each clone gets the whole push of 10.
  EXPECT_EQ(pushes(), (std::vector<Real>{10, 10, 10}));
  // A sphere of radius 50 at the origin: the clones lie at y -25, 0 and 25 in the world.
  hostkit::SetParam(push, FALLOFF_SHAPE, GeData(LONG(FALLOFF_SHAPE_SPHERE)));
  hostkit::SetParam(push, FALLOFF_RADIUS, GeData(50.0));
  // The weight falls from 1 at the centre to 0.5 at half the radius: clones 25 away from the
  // origin move by 5, the one at the centre by 10.
  EXPECT_EQ(pushes(), (std::vector<Real>{5, 10, 5}));
}

TEST(CloneGenerators, GridClonesSpanTheSizeAndEditsStayUntilTheGeneratorChanges) {
  DocFixture f;
  BaseObject* matrix = f.Add(Omgmatrix, "matrix");
  ASSERT_NE(matrix, nullptr);
  hostkit::SetParam(matrix, MGCLONER_MODE, GeData(LONG(MGCLONER_MODE_GRID)));
  // x runs fastest, then y, then z, and each axis is centred on the generator. Two along x over
  // size 10 give -5 and 5, a single one along y sits at 0, and three along z over size 20 give
  // -10, 0 and 10. Clone 5 is therefore the second in x and the third in z.
  hostkit::SetParam(matrix, MGCLONER_GRID_COUNT, GeData(Vector(2, 1, 3)));
  hostkit::SetParam(matrix, MGCLONER_GRID_SIZE, GeData(Vector(10, 10, 20)));
  MoData* md = Ask(matrix);
  ASSERT_NE(md, nullptr);
  ASSERT_EQ(md->GetCount(), 6);
  const Matrix* m = md->GetMatrixArray(MODATA_MATRIX);
  EXPECT_EQ(m[0].off, Vector(-5, 0, -10));
  EXPECT_EQ(m[1].off, Vector(5, 0, -10));
  EXPECT_EQ(m[2].off, Vector(-5, 0, 0));
  EXPECT_EQ(m[5].off, Vector(5, 0, 10));
  EXPECT_EQ(md->GetRealArray(MODATA_CLONE)[0], 0.0) << "no children";

  // Writes straight into the tag's own data, as an effector would. This works because the tag is
  // not set to user-owned, where the caller gets a copy.
  md->GetLongArray(MODATA_FLAGS)[1] = 3;
  EXPECT_EQ(Ask(matrix)->GetLongArray(MODATA_FLAGS)[1], 3) << "an effector's write stays";
  hostkit::SetParam(matrix, MGCLONER_GRID_COUNT, GeData(Vector(1, 1, 1)));
  // The count is part of the generator's parameters, so changing it makes the next request build
  // new data; the pointer is fetched again for that reason.
  md = Ask(matrix);
  ASSERT_EQ(md->GetCount(), 1);
  EXPECT_EQ(md->GetLongArray(MODATA_FLAGS)[0], 0);
}

TEST(CloneGenerators, NestedLevelsUserOwnedCopiesAndCopiedGenerators) {
  DocFixture f;
  BaseObject* outer = f.Add(Omgcloner, "outer");
  f.Add(Ocube, "box", outer);
  BaseObject* inner = f.Add(Omgcloner, "inner", outer);
  // Seven differs from the default of three, so the count reveals which of the two cloners
  // answered. The box standing before the inner cloner is not a generator and does not take up the
  // place at level 1.
  hostkit::SetParam(inner, MGCLONER_COUNT, GeData(LONG(7)));
  ASSERT_NE(Ask(outer, 1), nullptr);
  EXPECT_EQ(Ask(outer, 1)->GetCount(), 7) << "level 1: the first child generator's clones";
  EXPECT_EQ(Ask(outer, 2), nullptr) << "nothing two levels down";
  EXPECT_EQ(Ask(outer, -1), nullptr);

  // From here on the tag hands out a copy that belongs to the caller, which is why the requests
  // above need no freeing and the next one does.
  hostkit::SetParam(outer->GetTag(ID_MOTAGDATA), MGTAG_USER_OWNED, GeData(TRUE));
  Bool owned = FALSE;
  MoData* copy = Ask(outer, 0, &owned);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(owned);
  EXPECT_EQ(copy->GetCount(), 3);
  MoData::Free(copy);

  // A copy carries one clone-data tag, not its own and the source's.
  auto* twin = static_cast<BaseObject*>(outer->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(twin, nullptr);
  EXPECT_NE(twin->GetTag(ID_MOTAGDATA), nullptr);
  // The second argument is the position among tags of that type, so 1 asks for a second clone-data
  // tag.
  EXPECT_EQ(twin->GetTag(ID_MOTAGDATA, 1), nullptr);
  // The clone was never inserted into the document, so the test has to free it itself.
  BaseObject::Free(twin);
}

TEST(CloneGenerators, SelectionTagsAnswerTheirIndices) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<LONG> selected;
  };
  // Commas and spaces both separate, ranges include both ends and duplicates count once. Refused
  // are other characters, negative numbers, ranges that run backwards or lack an end, numbers
  // beyond 32 bits and ranges that are too large. Empty text is valid and selects nothing.
  const std::vector<Case> cases = {
      {"", true, {}},
      {"0, 2, 4-6", true, {0, 2, 4, 5, 6}},
      {"3,3 1", true, {1, 3}},
      {"x", false, {}},
      {"-1", false, {}},
      {"3-1", false, {}},
      {"1-", false, {}},
      {"2;3", false, {}},
      {"99999999999", false, {}},
      {"0-1000000", false, {}},
  };
  DocFixture f;
  BaseObject* cloner = f.Add(Omgcloner, "cloner");
  BaseTag* tag = cloner->MakeTag(Tmgselection);
  ASSERT_NE(tag, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hostkit::SetParam(tag, MGSELECTIONTAG_INDICES, GeData(String(c.text)));
    GetMoDataSelectionMessage msg;
    EXPECT_EQ(bool(tag->Message(MSG_GET_MODATASELECTION, &msg)), c.ok);
    String why;
    // The parameter check must agree with the message on every text, and gives a reason exactly
    // when it refuses.
    EXPECT_EQ(bool(hostimpl::CheckMoGraphParameters(tag, why)), c.ok);
    EXPECT_EQ(why.Std().empty(), c.ok) << why.Std();
    if (!c.ok) continue;
    ASSERT_NE(msg.sel, nullptr);
    // The count together with the lookups below proves the exact set: extra indices would raise
    // the count, missing ones fail their lookup.
    EXPECT_EQ(msg.sel->GetCount(), LONG(c.selected.size()));
    for (LONG i : c.selected) EXPECT_TRUE(msg.sel->IsSelected(i)) << i;
  }
  BaseSelect a, b;
  a.Select(1);
  b.SelectAll(3, 4);
  a.Merge(&b);
  EXPECT_EQ(a.GetCount(), 3);
  EXPECT_TRUE(a.IsSelected(4));
}

TEST(CloneGenerators, TheClonerBuildsItsClonesAsACache) {
  DocFixture f;
  BaseObject* cloner = f.Add(Omgcloner, "cloner");
  f.Add(Ocube, "box", cloner);
  // The step has to run first, as the cache is read directly afterwards.
  ASSERT_TRUE(f.Step());
  BaseObject* cache = cloner->GetCache();
  ASSERT_NE(cache, nullptr);
  LONG n = 0;
  // With default parameters there are three clones, 50 apart along y, placed as direct children of
  // the cache's root.
  for (BaseObject* c = cache->GetDown(); c; c = c->GetNext(), ++n) EXPECT_EQ(c->GetMl().off, Vector(0, 50.0 * n, 0));
  EXPECT_EQ(n, 3);
}

// A child list knows its last child through every insertion and removal, so that appending to a
// long list does not walk it.
TEST(ChildLists, TheLastChildFollowsEveryInsertionAndRemoval) {
  DocFixture f;
  BaseObject* root = f.Add(Onull, "root");
  BaseObject* k[4];
  for (int i = 0; i < 4; ++i) k[i] = f.Add(Onull, ("k" + std::to_string(i)).c_str());
  // Reads the last child as the list reports it, with "-" for an empty list; the next helper finds
  // it by following the sibling links, so the two can be compared.
  auto last = [&] { return root->GetDownLast() ? root->GetDownLast()->GetName().Std() : std::string("-"); };
  auto walked = [&] {
    BaseObject* c = root->GetDown();
    while (c && c->GetNext()) c = c->GetNext();
    return c ? c->GetName().Std() : std::string("-");
  };
  // Each step works on the list the previous one left, so their order matters. After the first six
  // the children are k3, k2, k0, k1. Moving k1 under k0 without removing it first must also update
  // the list it leaves, making k0 the last.
  const std::vector<std::pair<std::function<void()>, std::string>> steps = {
      {[&] { k[0]->InsertUnderLast(root); }, "k0"},
      {[&] { k[1]->InsertUnderLast(root); }, "k1"},
      {[&] { k[2]->InsertUnder(root); }, "k1"},
      {[&] { k[3]->InsertAfter(k[1]); }, "k3"},
      {[&] { k[3]->Remove(); }, "k1"},
      {[&] { k[3]->InsertBefore(k[2]); }, "k1"},
      {[&] { k[1]->InsertUnderLast(k[0]); }, "k0"},
      {[&] { k[0]->Remove(); }, "k2"},
      {[&] { k[2]->Remove(); }, "k3"},
      {[&] { k[3]->Remove(); }, "-"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].first();
    EXPECT_EQ(last(), steps[i].second) << "step " << i;
    EXPECT_EQ(last(), walked()) << "step " << i;
  }
  EXPECT_EQ(k[0]->GetDownLast(), k[1]);
  // k1 is left out because it still hangs under k0, which kept its child when it was removed.
  for (BaseObject* o : {k[0], k[2], k[3]}) BaseObject::Free(o);
}

// A cloner with a hundred thousand clones builds them in time that grows with their count.
TEST(CloneGenerators, ManyClonesBuildInLinearTime) {
  // Walking to the end of the list for each append would take about 131072 * 131072 / 2, some 8.6
  // billion, link steps.
  constexpr LONG kClones = 131072;
  DocFixture f;
  BaseObject* cloner = f.Add(Omgcloner, "cloner");
  f.Add(Onull, "dot", cloner);
  hostkit::SetParam(cloner, MGCLONER_COUNT, GeData(kClones));
  hostkit::SetParam(cloner, MGCLONER_OFFSET, GeData(Vector(1, 0, 0)));
  ASSERT_TRUE(f.Step());
  BaseObject* cache = cloner->GetCache();
  ASSERT_NE(cache, nullptr);
  LONG n = 0;
  for (BaseObject* c = cache->GetDown(); c; c = c->GetNext()) ++n;
  EXPECT_EQ(n, kClones);
  ASSERT_NE(cache->GetDownLast(), nullptr);
  EXPECT_EQ(cache->GetDownLast()->GetMl().off, Vector(kClones - 1, 0, 0));
}

TEST(Primitives, EveryRoundAndPointedPrimitiveIsAClosedMeshOfItsSize) {
  struct Case {
    LONG type;
    Real extent;  // largest |coordinate| with the defaults
  };
  const std::vector<Case> cases = {{Oplatonic, 100}, {Ocone, 100},     {Otorus, 150},   {Otube, 100},
                                   {Opyramid, 100},  {Ocylinder, 100}, {Ocapsule, 100}, {Ooiltank, 100}};
  DocFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    BaseObject* op = f.Add(c.type);
    ASSERT_NE(op, nullptr);
    // The cast gives null if the evaluated state is not a polygon object, which the next check
    // catches.
    auto* po = dynamic_cast<PolygonObject*>(hostkit::CurrentState(f.doc(), op));
    ASSERT_NE(po, nullptr);
    ASSERT_GT(po->GetPolygonCount(), 0);
    Real largest = 0.0;
    for (LONG i = 0; i < po->GetPointCount(); ++i) {
      const Vector& p = po->GetPointR()[i];
      largest = std::max({largest, std::abs(p.x), std::abs(p.y), std::abs(p.z)});
    }
    EXPECT_NEAR(largest, c.extent, 1e-9);
    // Closed: every edge is used twice, once each way.
    std::map<std::pair<LONG, LONG>, int> edges;
    for (LONG j = 0; j < po->GetPolygonCount(); ++j) {
      const CPolygon& q = po->GetPolygonR()[j];
      // A triangle is stored with its last two corners equal. Taken as a quad it would add an edge
      // from a point to itself, which is its own reverse and would blur the check.
      const std::vector<LONG> v = q.c == q.d ? std::vector<LONG>{q.a, q.b, q.c} : std::vector<LONG>{q.a, q.b, q.c, q.d};
      // Edges are counted by direction: a quad 0, 1, 2, 3 gives 0-1, 1-2, 2-3 and 3-0. A neighbour
      // wound the same way runs a shared edge backwards, so a flipped polygon shows up as a count
      // of 2 and a hole as a missing reverse.
      for (std::size_t k = 0; k < v.size(); ++k) ++edges[{v[k], v[(k + 1) % v.size()]}];
    }
    for (const auto& [e, n] : edges) {
      EXPECT_EQ(n, 1) << e.first << "-" << e.second;
      EXPECT_EQ(edges.count({e.second, e.first}), 1u) << e.first << "-" << e.second;
    }
    BaseObject* state = po;
    // The state belongs to the test, so it is freed in each round.
    BaseObject::Free(state);
  }
}

TEST(Undo, APlaceStepPutsAMovedObjectBack) {
  DocFixture f;
  BaseObject* a = f.Add(Onull, "a");
  BaseObject* b = f.Add(Onull, "b");
  BaseObject* c = f.Add(Onull, "c");
  BaseDocument* doc = f.doc();
  ASSERT_TRUE(doc->StartUndo());
  // Recorded before the move, while b still stands between a and c; that place is what the undo
  // has to restore.
  ASSERT_TRUE(doc->AddUndo(UNDOTYPE_CHANGE_PLACE, b));
  b->Remove();
  b->InsertUnder(c);
  doc->EndUndo();
  EXPECT_EQ(b->GetUp(), c);
  ASSERT_TRUE(doc->DoUndo());
  EXPECT_EQ(b->GetUp(), nullptr);
  EXPECT_EQ(b->GetPred(), a);
  EXPECT_EQ(b->GetNext(), c);
  // Not for a tag or an object outside the document.
  ASSERT_TRUE(doc->StartUndo());
  // An undo step is open here, so the refusal is due to the node and not to a missing StartUndo.
  EXPECT_FALSE(doc->AddUndo(UNDOTYPE_CHANGE_PLACE, a->MakeTag(Tmarker)));
  BaseObject* loose = BaseObject::Alloc(Onull);
  EXPECT_FALSE(doc->AddUndo(UNDOTYPE_CHANGE_PLACE, loose));
  BaseObject::Free(loose);
  doc->EndUndo();
}

TEST(CloneGenerators, SceneFilesDescribeClonersAndRefuseBadValues) {
  std::string error;
  // Parameters are keyed by their numeric ids: 1001 is the count and 1002 the offset, so clone 3
  // ends up at 3 * 5 = 15 along z.
  auto scene = hostscene::ParseScene(R"({"objects": [
      {"id": "c", "type": "Cloner", "params": {"1001": 4, "1002": [0, 0, 5]},
       "tags": [{"id": "s", "type": "Clone Selection", "params": {"1000": "1-2"}}],
       "children": [{"id": "ball", "type": "Sphere"}]}]})",
                                     "scene.json", &error);
  ASSERT_TRUE(scene) << error;
  BaseObject* cloner = scene->GetDocument()->GetFirstObject();
  ASSERT_NE(cloner, nullptr);
  MoData* md = Ask(cloner);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->GetCount(), 4);
  EXPECT_EQ(md->GetMatrixArray(MODATA_MATRIX)[3].off, Vector(0, 0, 15));
  GetMoDataSelectionMessage sel;
  ASSERT_TRUE(cloner->GetTag(Tmgselection)->Message(MSG_GET_MODATASELECTION, &sel));
  EXPECT_EQ(sel.sel->GetCount(), 2);

  // A scene object that must be refused, and a word the error has to contain so that the user can
  // tell which value was wrong.
  struct Bad {
    const char* object;
    const char* mention;
  };
  // Both ends of the range are covered: negative counts, a count that is too high, and a grid
  // whose product, 1000 * 1000 * 1000, makes a billion clones.
  const std::vector<Bad> bad = {
      {R"({"type": "Cloner", "params": {"1001": -1}})", "count"},
      {R"({"type": "Cloner", "params": {"1001": 2000000}})", "count"},
      {R"({"type": "Matrix", "params": {"1000": 7}})", "mode"},
      {R"({"type": "Cloner", "params": {"1003": [1000, 1000, 1000]}})", "grid"},
      {R"({"type": "Cloner", "params": {"1003": [-1, 1, 1]}})", "grid"},
      {R"({"type": "Cloner", "tags": [{"type": "Clone Selection", "params": {"1000": "0-x"}}]})", "selection"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.object);
    const std::string text = std::string(R"({"objects": [)") + b.object + "]}";
    EXPECT_FALSE(hostscene::ParseScene(text, "scene.json", &error));
    EXPECT_NE(error.find(b.mention), std::string::npos) << error;
    // Errors must stay on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
