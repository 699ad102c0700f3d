// The three property nodes and the nineteen creator commands: defaults without the node base's
// values, the type test, the nodes the commands make, the icon choice and the icon request.
#include "nodes/property_nodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <string>

#include "hostkit/hostkit.h"

namespace {

using hostimpl::NodeKind;

// An allocator that always fails, for driving the path where a registered type yields no node.
NodeData* Refuse() { return nullptr; }

// Registers the three node types afresh for each test, next to an empty document to put nodes in.
// A fatal failure in SetUp keeps the test body from running.
class PropertyNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    types = std::make_unique<hostkit::NodeTypeScope>(
        std::initializer_list<LONG>{ID_TLPROPERTY_SCALAR_NODE, ID_TLPROPERTY_VECTOR_NODE, ID_TLPROPERTY_STATE_NODE});
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_SCALAR_NODE, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticlePropertyScalar_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_VECTOR_NODE, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticlePropertyVector_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_STATE_NODE, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticlePropertyState_Object>));
  }
  // Declared before `f` on purpose of order: members are destroyed in reverse, so the document and
  // its nodes go while the type scope still exists.
  std::unique_ptr<hostkit::NodeTypeScope> types;
  hostkit::DocFixture f;
};

// Checks the container each Init leaves behind. The ids 2001 and 1000 are written as numbers, so a
// changed symbol in the description headers would show up here.
TEST_F(PropertyNodes, NewNodesCarryTheirDefaultsAndNoNodeBaseValues) {
  const struct {
    LONG type;
    LONG id;
    GeData value;
  } cases[] = {{ID_TLPROPERTY_SCALAR_NODE, 75, GeData(1.0)},
               {ID_TLPROPERTY_VECTOR_NODE, 76, GeData(Vector(0, 1, 0))},
               {ID_TLPROPERTY_STATE_NODE, 75, GeData(FALSE)}};
  for (const auto& c : cases) {
    BaseObject* op = f.Add(c.type);
    ASSERT_NE(op, nullptr);
    const BaseContainer* bc = op->GetDataInstance();
    // The fallback of -1 matches no expected id, so a missing entry cannot pass for a stored one.
    EXPECT_EQ(bc->GetLong(2001, -1), c.id) << c.type;
    EXPECT_TRUE(bc->GetData(1000) == c.value) << c.type;
    // A null pointer means the entry is absent; reading a value instead could not tell that from a
    // stored zero.
    for (LONG base : {10001, 10002, 10003, 2604, 2502}) EXPECT_EQ(bc->GetDataPointer(base), nullptr) << base;
    EXPECT_TRUE(op->IsInstanceOf(ID_TLPROPERTY_BASE)) << c.type;
    EXPECT_TRUE(op->IsInstanceOf(c.type));
    EXPECT_TRUE(op->IsInstanceOf(1300000)) << "the node base's answer";
    // An id that is neither the shared base, the node's own type nor one the node base accepts, so
    // a type test that agreed to everything would fail.
    EXPECT_FALSE(op->IsInstanceOf(1300036));
  }
}

// Runs the lookup and the creation separately for the table, as the command classes take their id
// as a template argument and cannot be picked by a loop variable.
TEST_F(PropertyNodes, EveryCommandMakesItsNamedNodeAtTheTop) {
  const struct {
    LONG command;
    const char* name;
    LONG type;
    LONG id;
  } rows[] = {
      {1300043, "PP::Age", ID_TLPROPERTY_SCALAR_NODE, 2},          {1300044, "PP::Radius", ID_TLPROPERTY_SCALAR_NODE, 0},
      {1300045, "PP::Density", ID_TLPROPERTY_SCALAR_NODE, 3},      {1300046, "PP::Viscosity", ID_TLPROPERTY_SCALAR_NODE, 4},
      {1300047, "PP::Pressure", ID_TLPROPERTY_SCALAR_NODE, 5},     {1300048, "PP::Temperature", ID_TLPROPERTY_SCALAR_NODE, 6},
      {1300049, "PP::Fire", ID_TLPROPERTY_SCALAR_NODE, 7},         {1300050, "PP::Fuel", ID_TLPROPERTY_SCALAR_NODE, 8},
      {1300117, "PP::Anisotropy", ID_TLPROPERTY_SCALAR_NODE, 12},  {1300118, "PP::Curvature", ID_TLPROPERTY_SCALAR_NODE, 13},
      {1300130, "PP::Mass", ID_TLPROPERTY_SCALAR_NODE, 9},         {1300051, "PP::Color", ID_TLPROPERTY_VECTOR_NODE, 25},
      {1300132, "PP::Position", ID_TLPROPERTY_VECTOR_NODE, 40},    {1300094, "PP::Old Position", ID_TLPROPERTY_VECTOR_NODE, 36},
      {1300095, "PP::Velocity", ID_TLPROPERTY_VECTOR_NODE, 37},    {1300096, "PP::Vorticity", ID_TLPROPERTY_VECTOR_NODE, 38},
      {1300097, "PP::Ballistic Forces", ID_TLPROPERTY_VECTOR_NODE, 39}, {1300119, "PP::Normal", ID_TLPROPERTY_VECTOR_NODE, 34},
      {1300120, "PP::UV", ID_TLPROPERTY_VECTOR_NODE, 45},
  };
  // With an object already present, finding the new node first proves it was inserted at the top
  // and not appended.
  f.Add(Onull, "first");
  for (const auto& r : rows) {
    Bool scalar = FALSE;
    LONG id = -1;
    const char* name = nullptr;
    ASSERT_TRUE(PropertyCommandRow(r.command, scalar, id, name)) << r.command;
    ASSERT_TRUE(CreatePropertyNode(f.doc(), scalar, id, String(name))) << r.command;
    BaseObject* op = f.doc()->GetFirstObject();
    EXPECT_EQ(op->GetType(), r.type) << r.name;
    EXPECT_EQ(op->GetName(), String(r.name));
    EXPECT_EQ(op->GetDataInstance()->GetLong(2001, -1), r.id) << r.name;
    EXPECT_EQ(f.doc()->GetActiveObject(), op);
    // The value keeps the node's default.
    if (r.type == ID_TLPROPERTY_VECTOR_NODE) EXPECT_EQ(op->GetDataInstance()->GetVector(1000), Vector(0, 1, 0)) << r.name;
    else EXPECT_EQ(op->GetDataInstance()->GetReal(1000), 1.0) << r.name;
  }
  Bool scalar = FALSE;
  LONG id = 0;
  const char* name = nullptr;
  // 1300037 is the scalar node's own type, not a command, so the search runs off the end of the
  // table.
  EXPECT_FALSE(PropertyCommandRow(1300037, scalar, id, name));

  // Through a command class, and undone as one step.
  C4D_ParticlePropertyMass_Object mass;
  ASSERT_TRUE(mass.Execute(f.doc()));
  EXPECT_EQ(f.doc()->GetFirstObject()->GetName(), String("PP::Mass"));
  EXPECT_STREQ(PropertyIconFile(TRUE, 9), "property_scalar.tif") << "no icon of its own for the mass";
  // A single undo must remove the whole creation. The front object is then PP::UV again, the last
  // row the loop made.
  ASSERT_TRUE(f.doc()->DoUndo());
  EXPECT_EQ(f.doc()->GetFirstObject()->GetName(), String("PP::UV"));
}

TEST_F(PropertyNodes, ACommandWhoseNodeCannotBeMadeCreatesNothing) {
  // The old scope has to end first: plain assignment would build the new scope before destroying
  // the old one.
  types.reset();
  types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{ID_TLPROPERTY_SCALAR_NODE});
  // The type is known but its allocator returns null, so CreatePropertyNode gets no object and
  // must close its undo group before returning FALSE.
  ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_SCALAR_NODE, NodeKind::Object, Refuse));
  C4D_ParticlePropertyAge_Object age;
  EXPECT_FALSE(age.Execute(f.doc()));
  EXPECT_EQ(f.doc()->GetFirstObject(), nullptr);
  EXPECT_TRUE(f.doc()->StartUndo()) << "no group left open";
  f.doc()->EndUndo();
}

// Covers both tables and their fallbacks. Id 25 exists only for vectors and id 2 only for scalars,
// so each gives the generic file when asked for with the other kind; id 9 has no row at all.
TEST_F(PropertyNodes, IconsFollowThePropertyId) {
  const struct {
    Bool scalar;
    LONG id;
    const char* file;
  } cases[] = {
      {TRUE, 0, "property_radius.tif"},       {TRUE, 2, "property_age.tif"},
      {TRUE, 13, "property_curvature.tif"},   {TRUE, 9, "property_scalar.tif"},
      {TRUE, 25, "property_scalar.tif"},      {FALSE, 25, "property_color.tif"},
      {FALSE, 34, "property_normale.tif"},    {FALSE, 39, "property_externalforce.tif"},
      {FALSE, 45, "property_uv.tif"},         {FALSE, 2, "property_vector.tif"},
  };
  for (const auto& c : cases) EXPECT_STREQ(PropertyIconFile(c.scalar, c.id), c.file) << c.scalar << " " << c.id;
}

// The colour at the middle of the icon the node gives for a request of w x h.
Vector IconColour(BaseObject* op, LONG w, LONG h, Bool* filled = nullptr) {
  // Left without Init, so the size, depth and alpha channel checked below can only come from the
  // node's answer.
  BaseBitmap* bmp = BaseBitmap::Alloc();
  IconData icon;
  icon.bmp = bmp;
  icon.w = w;
  icon.h = h;
  GetCustomIconData request;
  request.dat = &icon;
  op->Message(MSG_GETCUSTOMICON, &request);
  if (filled) *filled = request.filled;
  EXPECT_EQ(bmp->GetBw(), w);
  EXPECT_EQ(bmp->GetBh(), h);
  EXPECT_EQ(bmp->GetBt(), 32);
  EXPECT_NE(bmp->GetInternalChannel(), nullptr);
  UWORD r = 0, g = 0, b = 0;
  // For a 24 x 16 request this reads pixel (12, 8), well away from the edges.
  bmp->GetPixel(w / 2, h / 2, &r, &g, &b);
  BaseBitmap::Free(bmp);
  return Vector(r, g, b);
}

TEST_F(PropertyNodes, TheIconRequestScalesThePropertysIconFile) {
  // A plug-in folder whose radius and age icons are plain colours.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tolum_property_icons";
  std::filesystem::create_directories(folder / "res");
  // The plug-in path is shared by the whole process, so it is kept here and put back at the end
  // for later tests.
  const Filename previous = GeGetPluginPath();
  hostimpl::SetPluginPath(Filename(folder.string().c_str()));
  for (const auto& [file, colour] : {std::pair{"property_radius.tif", Vector(255, 0, 0)},
                                     std::pair{"property_age.tif", Vector(0, 0, 255)}}) {
    BaseBitmap* icon = BaseBitmap::Alloc();
    // The source is 8 x 8 at 24 bits while the requests ask for 24 x 16 at 32 bits, so a plain
    // copy of the file would not satisfy IconColour.
    icon->Init(8, 8, 24);
    icon->Clear(LONG(colour.x), LONG(colour.y), LONG(colour.z));
    ASSERT_EQ(icon->Save(Filename((folder / "res" / file).string().c_str())), IMAGERESULT_OK);
    BaseBitmap::Free(icon);
  }

  BaseObject* op = f.Add(ID_TLPROPERTY_SCALAR_NODE);
  // Id 0 selects property_radius.tif, the red file; changing the id to 2 below must switch the
  // same node to the blue one, as the id is read anew on each request.
  hostkit::SetParam(op, 2001, GeData(LONG(0)));
  Bool filled = FALSE;
  EXPECT_EQ(IconColour(op, 24, 16, &filled), Vector(255, 0, 0)) << "radius";
  EXPECT_TRUE(filled);
  hostkit::SetParam(op, 2001, GeData(LONG(2)));
  EXPECT_EQ(IconColour(op, 24, 16), Vector(0, 0, 255)) << "age";
  // Id 9 falls back to property_scalar.tif, which was not written to this folder, so the load
  // fails and the bitmap stays black.
  hostkit::SetParam(op, 2001, GeData(LONG(9)));
  EXPECT_EQ(IconColour(op, 24, 16, &filled), Vector(0, 0, 0)) << "the generic file is missing here";
  EXPECT_TRUE(filled) << "filled even though the icon file cannot be read";
  // Without a request record the icon branch is skipped, and the result is the node base's own.
  EXPECT_TRUE(op->Message(MSG_GETCUSTOMICON, nullptr)) << "no record: straight on to the node base";
  hostimpl::SetPluginPath(previous);
  std::filesystem::remove_all(folder);

  // The state node answers no icon request.
  BaseObject* state = f.Add(ID_TLPROPERTY_STATE_NODE);
  // The state class derives from the shared base and not from the scalar class, so the message
  // never reaches the icon code and the flag stays unset.
  GetCustomIconData unanswered;
  state->Message(MSG_GETCUSTOMICON, &unanswered);
  EXPECT_FALSE(unanswered.filled);
}

}  // namespace
