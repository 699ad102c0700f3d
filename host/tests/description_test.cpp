/*
 * Checks how description resources become trees of elements: built by hand with SetParameter,
 * loaded from a registered type, or filled inside BuildDescription. Two helpers walk a tree and
 * reduce it to lists of ids, so that order and nesting can be compared in one step. The type
 * registry, the error list and the host resource folder are state shared beyond the fixture; SetUp
 * resets the first two and opens the plugin resource, after which a test registers a type and then
 * loads it. Failed registrations and loads are expected to keep what was there before, and error
 * texts are compared word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/description.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "ptl_paths.h"

namespace {

// Root of the test resources. Tests append res/description or res/strings_en/description to it to
// rebuild the paths that error texts contain.
const Filename kPlugin = Filename(String(std::string(PTL_TESTDATA_DIR) + "/desc_plugin"));

// The node resource includes the base resource, and one of its accept lists names the constraint
// type. Tests that expect a refusal also use kNode as an id with nothing registered under it.
constexpr LONG kBase = 1399001, kNode = 1399002, kConstraint = 1399003;

class DescriptionTest : public ::testing::Test {
 protected:
  // Registrations and errors outlive a test, so both are cleared before the resource is opened. If
  // Init fails, the fatal assertion makes gtest skip the test body.
  void SetUp() override {
    hostimpl::ResetDescriptions();
    hostimpl::ClearResourceErrors();
    ASSERT_TRUE(res.Init(kPlugin));
  }
  void TearDown() override {
    res.Free();
    hostimpl::ResetDescriptions();
  }
  Bool Register(LONG id, const char* name) { return RegisterDescription(id, String(name), &res); }
  // Errors accumulate in a list, so the newest is at the back. An empty list gives an empty
  // string, which lets this be streamed into any assertion message.
  std::string LastError() {
    auto e = hostimpl::ResourceErrors();
    return e.empty() ? std::string() : e.back();
  }
  GeResource res;
};

// GetNext stays on one level, so groups are listed without their contents, in the order the
// description holds them.
std::vector<LONG> TopLevelIds(const Description& d) {
  std::vector<LONG> ids;
  for (DescEntry* e = d.GetFirst(); e; e = d.GetNext(e)) {
    DescID id;
    d.GetDescEntry(e, nullptr, &id);
    ids.push_back(id[0].id);
  }
  return ids;
}

// Scans the top level for the group and then lists its direct children only. An absent group and a
// group without children both give an empty list.
std::vector<LONG> ChildIds(const Description& d, LONG group) {
  std::vector<LONG> ids;
  for (DescEntry* e = d.GetFirst(); e; e = d.GetNext(e)) {
    DescID id;
    d.GetDescEntry(e, nullptr, &id);
    if (id[0].id != group) continue;
    for (DescEntry* c = d.GetDown(e); c; c = d.GetNext(c)) {
      DescID cid;
      d.GetDescEntry(c, nullptr, &cid);
      ids.push_back(cid[0].id);
    }
  }
  return ids;
}

TEST(Description, SetParameterBuildsTheTreeThatTheWalkReturns) {
  Description d;
  BaseContainer group, param;
  group.SetString(DESC_NAME, String("Group"));
  param.SetReal(DESC_MIN, 0.5);
  // A top-level parent can be written in two ways, as this explicit root id or as an empty DescID;
  // 2000 uses the first and 3000 the second.
  const DescID root{DescLevel(DESCID_ROOT)};
  EXPECT_TRUE(d.SetParameter(DescLevel(2000, DTYPE_GROUP, 0), group, root));
  EXPECT_TRUE(d.SetParameter(DescLevel(3000, DTYPE_GROUP, 0), group, DescID()));
  EXPECT_TRUE(d.SetParameter(DescLevel(2001, DA_REAL, 0), param, DescLevel(2000)));
  EXPECT_TRUE(d.SetParameter(DescLevel(2002, DA_LONG, 0), param, DescLevel(2000)));
  // Id 0 is exempt from the rule that an existing id is replaced: two identical calls leave two
  // separators, since untitled elements have no id to be told apart by.
  EXPECT_TRUE(d.SetParameter(DescLevel(0, DTYPE_SEPARATOR, 0), BaseContainer(), DescLevel(2000)));
  EXPECT_TRUE(d.SetParameter(DescLevel(0, DTYPE_SEPARATOR, 0), BaseContainer(), DescLevel(2000)));
  EXPECT_EQ(TopLevelIds(d), (std::vector<LONG>{2000, 3000}));
  EXPECT_EQ(ChildIds(d, 2000), (std::vector<LONG>{2001, 2002, 0, 0})) << "id 0 elements are always added";
  // The count covers both levels: groups 2000 and 3000, parameters 2001 and 2002, and two
  // separators.
  EXPECT_EQ(d.GetCount(), 6);

  // Replacing keeps the place; a new parent moves the element to its end.
  BaseContainer changed;
  changed.SetReal(DESC_MIN, 1.5);
  EXPECT_TRUE(d.SetParameter(DescLevel(2001, DA_REAL, 0), changed, DescLevel(2000)));
  EXPECT_EQ(ChildIds(d, 2000), (std::vector<LONG>{2001, 2002, 0, 0}));
  EXPECT_EQ(d.GetParameterI(DescLevel(2001))->GetReal(DESC_MIN), 1.5);
  EXPECT_TRUE(d.SetParameter(DescLevel(2001, DA_REAL, 0), changed, DescLevel(3000)));
  EXPECT_EQ(ChildIds(d, 2000), (std::vector<LONG>{2002, 0, 0}));
  EXPECT_EQ(ChildIds(d, 3000), (std::vector<LONG>{2001}));

  // The first entry is 2000, its neighbour is 3000, and going down from there reaches the 2001
  // that was just moved, so the parent must now read 3000.
  DescEntry* moved = d.GetDown(d.GetNext(d.GetFirst()));
  EXPECT_EQ(d.GetParentId(moved)[0].id, 3000);
  EXPECT_EQ(d.GetParentId(d.GetFirst())[0].id, DESCID_ROOT);

  // The last row depends on the move above: 2001 now lies under 3000, so putting 3000 below 2001
  // would close a loop and cut both off from the root.
  struct Refusal {
    DescID id, parent;
    const char* why;
  } refusals[] = {
      {DescID(), root, "empty id"},
      {DescLevel(4000), DescLevel(4242), "missing parent"},
      {DescLevel(2000), DescLevel(2000), "below itself"},
      {DescLevel(3000), DescLevel(2001), "below its own child"},
  };
  for (const auto& r : refusals) EXPECT_FALSE(d.SetParameter(r.id, BaseContainer(), r.parent)) << r.why;
  EXPECT_EQ(TopLevelIds(d), (std::vector<LONG>{2000, 3000}));
  // A refused insert must not create the missing parent as a side effect.
  EXPECT_EQ(d.GetParameterI(DescLevel(4242)), nullptr);
}

// CopyTo has to duplicate the element containers as well as the tree. With shared containers,
// hiding element 11 in the source would show up in the copy.
TEST(Description, CopiesAreIndependent) {
  Description* a = Description::Alloc();
  ASSERT_NE(a, nullptr);
  BaseContainer bc;
  bc.SetBool(DESC_HIDE, FALSE);
  a->SetParameter(DescLevel(10, DTYPE_GROUP, 0), bc, DescID());
  a->SetParameter(DescLevel(11, DA_REAL, 0), bc, DescLevel(10));
  Description b;
  ASSERT_TRUE(a->CopyTo(&b));
  a->GetParameterI(DescLevel(11))->SetBool(DESC_HIDE, TRUE);
  EXPECT_FALSE(b.GetParameterI(DescLevel(11))->GetBool(DESC_HIDE));
  EXPECT_EQ(ChildIds(b, 10), (std::vector<LONG>{11}));
  // Free takes the pointer by reference and nulls it, so the caller is not left holding a dangling
  // one. The copy is a separate stack object.
  Description::Free(a);
  EXPECT_EQ(a, nullptr);
}

// Inherited groups precede the type's own group 1000. Registration order matters only for ids
// here, because a later test loads the node with its base unregistered.
TEST_F(DescriptionTest, IncludeBringsTheInheritedElementsFirst) {
  ASSERT_TRUE(Register(kBase, "tl_test_base")) << LastError();
  ASSERT_TRUE(Register(kNode, "tl_test_node")) << LastError();
  Description d;
  ASSERT_TRUE(d.LoadDescription(kNode));
  EXPECT_EQ(TopLevelIds(d), (std::vector<LONG>{880, 10000, 1000}));
  EXPECT_EQ(ChildIds(d, 880), (std::vector<LONG>{900, 901, 902, 906})) << "from Obase, two INCLUDEs away";
  EXPECT_EQ(ChildIds(d, 10000), (std::vector<LONG>{10001, 10002, 10003, 2604, 2502, 2504}));
  EXPECT_EQ(ChildIds(d, 1000), (std::vector<LONG>{1001, 1002, 1003, 1004, 1005, 0, 1006, 1007, 1008}));
  EXPECT_EQ(hostimpl::DescriptionTitle(kNode), String("Test Node"));
  EXPECT_EQ(hostimpl::DescriptionResourceName(kNode), String("tl_test_node"));
  EXPECT_EQ(hostimpl::FindDescriptionId(String("tl_test_base")), kBase);
  EXPECT_FALSE(d.LoadDescription(4711)) << "an unregistered type";
  // Three groups with 4, 6 and 9 children make 22. The failed load of 4711 must neither empty the
  // description nor add to it.
  EXPECT_EQ(d.GetCount(), 22) << "a failed load leaves the description as it was";
}

// Each row names an element, a property key and the value its container must hold after loading.
// The LONG casts pick the integer constructor of GeData, so that constants and literals are
// compared as integers.
TEST_F(DescriptionTest, ResourcePropertiesReachTheElementContainers) {
  ASSERT_TRUE(Register(kBase, "tl_test_base")) << LastError();
  ASSERT_TRUE(Register(kNode, "tl_test_node")) << LastError();
  Description d;
  ASSERT_TRUE(d.LoadDescription(kNode));
  struct Case {
    LONG id, key;
    GeData expected;
  } cases[] = {
      {1001, DESC_NAME, GeData("Size")},
      {1001, DESC_SHORT_NAME, GeData("Size")},
      {1001, DESC_MIN, GeData(0.0)},
      {1001, DESC_MAX, GeData(100.0)},
      {1001, DESC_STEP, GeData(0.5)},
      {1001, DESC_UNIT, GeData(DESC_UNIT_METER)},
      {1001, DESC_DEFAULT, GeData(10.0)},
      {1001, DESC_CUSTOMGUI, GeData(LONG(DA_REAL))},
      {1001, DESC_ANIMATE, GeData(LONG(DESC_ANIMATE_ON))},
      {1002, DESC_DEFAULT, GeData(LONG(1))},
      {1002, DESC_CUSTOMGUI, GeData(LONG(DA_LONG))},
      {1004, DESC_HIDE, GeData(LONG(1))},
      {1004, DESC_CUSTOMGUI, GeData(DTYPE_BOOL)},
      {1005, DESC_MIN, GeData(Vector(-1, -1, -1))},
      {1005, DESC_MAX, GeData(Vector(1, 2, 3))},
      {1005, DESC_UNIT, GeData(DESC_UNIT_REAL)},
      {1005, DESC_DEFAULT, GeData(Vector(0, 1, 0))},
      {1006, DESC_NAME, GeData("ID_RATE")},
      {1006, DESC_CUSTOMGUI, GeData(CUSTOMGUI_REALSLIDER)},
      {1006, DESC_MINSLIDER, GeData(0.0)},
      {1006, DESC_MAXSLIDER, GeData(1.0)},
      {1006, DESC_ANIMATE, GeData(LONG(DESC_ANIMATE_OFF))},
      {1006, DESC_UNIT, GeData(DESC_UNIT_PERCENT)},
      {1007, DESC_DEFAULT, GeData("none")},
      {1008, DESC_CUSTOMGUI, GeData(LONG(1009059))},
      {1000, DESC_NAME, GeData("Settings")},
      {1000, DESC_COLUMNS, GeData(LONG(2))},
      {2502, DESC_ANIMATE, GeData(LONG(DESC_ANIMATE_OFF))},
      {2502, DESC_INEXCLUDE_NUMFLAGS, GeData(LONG(2))},
      {2504, DESC_NAME, GeData("Add Constraint")},
      {906, DESC_NAME, GeData("Enabled")},
  };
  for (const auto& c : cases) {
    const BaseContainer* bc = d.GetParameterI(DescLevel(c.id));
    // Stops the test on a missing element, because the next line dereferences the container.
    ASSERT_NE(bc, nullptr) << c.id;
    EXPECT_EQ(bc->GetData(c.key), c.expected) << "element " << c.id << " property " << c.key;
  }
  // Asking for the data pointer tells an absent entry from a stored FALSE, which GetBool would
  // report alike.
  EXPECT_EQ(d.GetParameterI(DescLevel(1001))->GetDataPointer(DESC_HIDE), nullptr) << "not hidden unless the resource says so";

  // Element ids carry the data type of their kind.
  DescEntry* sep = nullptr;
  // Two steps along the top level, 880 to 10000 to 1000, and one down give the first child of
  // 1000. This relies on the group order checked in the include test.
  for (DescEntry* e = d.GetDown(d.GetNext(d.GetNext(d.GetFirst()))); e; e = d.GetNext(e)) {
    DescID id;
    d.GetDescEntry(e, nullptr, &id);
    if (id[0].id == 0) sep = e;
    if (id[0].id == 1004) {
      EXPECT_EQ(id[0].dtype, DTYPE_BOOL);
    }
    if (id[0].id == 1003) {
      EXPECT_EQ(id[0].dtype, DA_ALIASLINK);
    }
  }
  ASSERT_NE(sep, nullptr);
  const BaseContainer* sbc = nullptr;
  DescID sid;
  // Id 0 does not identify a single element, so the separator's container is fetched through its
  // entry instead of through GetParameterI.
  d.GetDescEntry(sep, &sbc, &sid);
  EXPECT_EQ(sid[0].dtype, DTYPE_SEPARATOR);
  EXPECT_TRUE(sbc->GetBool(DESC_SEPARATORLINE));

  // Cycle entries are keyed by the parameter value they stand for, so the text of value 2 is read
  // with key 2.
  BaseContainer cycle = d.GetParameterI(DescLevel(1002))->GetContainer(DESC_CYCLE);
  ASSERT_EQ(cycle.GetCount(), 3);
  EXPECT_EQ(cycle.GetString(0), String("First"));
  EXPECT_EQ(cycle.GetString(2), String("Third"));
}

// Accept lists are written with type names but hold type ids, and the translation happens during
// LoadDescription. A name that matches no registered type is dropped without failing the load.
TEST_F(DescriptionTest, AcceptListsNameTypesRegisteredByLoadTime) {
  ASSERT_TRUE(Register(kBase, "tl_test_base")) << LastError();
  ASSERT_TRUE(Register(kNode, "tl_test_node")) << LastError();
  Description d;
  ASSERT_TRUE(d.LoadDescription(kNode));
  BaseContainer target = d.GetParameterI(DescLevel(1003))->GetContainer(DESC_ACCEPT);
  EXPECT_EQ(target.GetCount(), 2) << "the unknown tl_nowhere is left out";
  EXPECT_EQ(target.GetString(hostimpl::ID_OBASE), String("Obase"));
  EXPECT_EQ(target.GetString(kBase), String("tl_test_base"));

  BaseContainer before = d.GetParameterI(DescLevel(2502))->GetContainer(DESC_ACCEPT);
  EXPECT_EQ(before.GetIndexId(0), 1300150);
  EXPECT_EQ(before.GetCount(), 1) << "the constraint class is not registered yet";
  // Registering the constraint type and then loading again makes the list grow from 1 to 2. The
  // reload is what resolves the name, so a description loaded earlier should not be relied on to
  // pick up later registrations.
  ASSERT_TRUE(Register(kConstraint, "tl_test_constraint")) << LastError();
  ASSERT_TRUE(d.LoadDescription(kNode));
  BaseContainer after = d.GetParameterI(DescLevel(2502))->GetContainer(DESC_ACCEPT);
  EXPECT_EQ(after.GetCount(), 2);
  EXPECT_TRUE(after.GetDataPointer(kConstraint));
}

// GetParameterI hands out a pointer into this description, so edits through it take effect at
// once. They must not reach the registered type, or later loads would inherit them.
TEST_F(DescriptionTest, ChangesStayInTheLoadedCopy) {
  ASSERT_TRUE(Register(kBase, "tl_test_base"));
  Description d;
  ASSERT_TRUE(d.LoadDescription(kBase));
  BaseContainer* opt = d.GetParameterI(DescLevel(2604));
  ASSERT_NE(opt, nullptr);
  opt->SetBool(DESC_HIDE, TRUE);
  BaseContainer cycle;
  cycle.SetString(13, String("run-time entry"));
  opt->SetContainer(DESC_CYCLE, cycle);
  EXPECT_TRUE(d.GetParameterI(DescLevel(2604))->GetBool(DESC_HIDE));
  Description fresh;
  ASSERT_TRUE(fresh.LoadDescription(kBase));
  EXPECT_FALSE(fresh.GetParameterI(DescLevel(2604))->GetBool(DESC_HIDE));
  // The base resource gives 2604 no cycle, so a null instance proves that the run-time entry did
  // not leak into the registry.
  EXPECT_EQ(fresh.GetParameterI(DescLevel(2604))->GetContainerInstance(DESC_CYCLE), nullptr);
}

// Reaching the same base by more than one INCLUDE must not count as a duplicate id, and naming an
// inherited group again must add to it instead of creating a second one.
TEST_F(DescriptionTest, DiamondIncludesAndReopenedGroupsMerge) {
  ASSERT_TRUE(Register(kBase, "tl_test_base")) << LastError();
  ASSERT_TRUE(Register(1399010, "tl_test_reopen")) << LastError();
  Description d;
  ASSERT_TRUE(d.LoadDescription(1399010));
  EXPECT_EQ(TopLevelIds(d), (std::vector<LONG>{880, 10000})) << "Obase comes once";
  // The six inherited children keep their order, and the new 1100 goes to the end of the reopened
  // group.
  EXPECT_EQ(ChildIds(d, 10000), (std::vector<LONG>{10001, 10002, 10003, 2604, 2502, 2504, 1100}));
}

// INCLUDE needs the resource to be registered or to exist as a file. Here only the file exists,
// and 10003, an element of the base, still arrives through the node.
TEST_F(DescriptionTest, IncludesResolveFromFilesWhenNotRegistered) {
  ASSERT_TRUE(Register(kNode, "tl_test_node")) << LastError();
  EXPECT_FALSE(hostimpl::IsDescriptionRegistered(kBase));
  Description d;
  ASSERT_TRUE(d.LoadDescription(kNode));
  EXPECT_NE(d.GetParameterI(DescLevel(10003)), nullptr);
}

TEST_F(DescriptionTest, MissingResourceIsNotRegistered) {
  EXPECT_FALSE(Register(kNode, "tl_missing"));
  EXPECT_FALSE(hostimpl::IsDescriptionRegistered(kNode));
  // The expected path is assembled with Filename, so its separators match those the host writes.
  EXPECT_EQ(LastError(), (kPlugin + Filename("res") + Filename("description") + Filename("tl_missing.res")).GetString().Std() +
                             ": description resource not found");
  EXPECT_FALSE(Register(kNode, ""));

  // A failed registration keeps what was registered before under the id.
  ASSERT_TRUE(Register(kNode, "tl_test_base"));
  EXPECT_FALSE(Register(kNode, "tl_missing"));
  EXPECT_EQ(hostimpl::DescriptionResourceName(kNode), String("tl_test_base"));
}

TEST_F(DescriptionTest, BadResourcesAreRefusedWithFileAndLine) {
  const std::string dir = (kPlugin + Filename("res") + Filename("description")).GetString().Std() + "/";
  // This folder has no trailing slash because the INCLUDE message prints bare folders; the same
  // row cuts the slash off dir with substr.
  const std::string hostDir = (hostimpl::GetHostResourceFolder() + Filename("description")).GetString().Std();
  const std::string strs = (kPlugin + Filename("res") + Filename("strings_en") + Filename("description")).GetString().Std() + "/";
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"tl_bad_syntax", dir + "tl_bad_syntax.res:5: expected ';' after property MIN, found '}'"},
      {"tl_bad_symbol", dir + "tl_bad_symbol.res:4: unknown symbol ID_MISSING (not in tl_bad_symbol.h)"},
      {"tl_bad_nosyms", dir + "tl_bad_nosyms.res:3: unknown symbol ID_A (tl_bad_nosyms.h not found)"},
      {"tl_bad_include", dir + "tl_bad_include.res:5: INCLUDE tl_absent: no description of that name is registered or in " +
                             dir.substr(0, dir.size() - 1) + " or " + hostDir},
      {"tl_bad_dup", dir + "tl_bad_dup.res:4: id 1000 of 1000 is also defined at line 3"},
      {"tl_bad_clash", dir + "tl_bad_clash.res:4: id 10001 of 10001 is already defined by INCLUDE tl_test_base"},
      {"tl_bad_name", dir + "tl_bad_name.res:1: CONTAINER tl_bad_other does not match the resource name tl_bad_name"},
      {"tl_bad_header", dir + "tl_bad_header.h:3: expected ',' or '}' after ID_A, found 'ID_B'"},
      {"tl_bad_strings", strs + "tl_bad_strings.str:3: expected a quoted text after 1000, found 'Size'"},
      {"tl_bad_cycle", dir + "tl_bad_cycle.res:3: cycle entry 0 repeats the value 0"},
      {"tl_bad_gui", dir + "tl_bad_gui.res:3: unknown custom GUI FANCY"},
      {"tl_bad_zero", dir + "tl_bad_zero.res:3: id 0 of 0 is reserved for untitled elements"},
  };
  // A new id per case keeps the registration check independent of the cases before it.
  LONG id = 1399100;
  for (const auto& c : cases) {
    hostimpl::ClearResourceErrors();
    EXPECT_FALSE(Register(id, c.name)) << c.name;
    EXPECT_FALSE(hostimpl::IsDescriptionRegistered(id));
    EXPECT_EQ(LastError(), c.error);
    ++id;
  }
}

// The message sits at the INCLUDE that closes the loop, not at the resource being registered.
// Starting from a, the chain goes a, b, a, so the error points into b; starting from b, it points
// into a.
TEST_F(DescriptionTest, IncludeCyclesAreRefused) {
  const std::string dir = (kPlugin + Filename("res") + Filename("description")).GetString().Std() + "/";
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"tl_cycle_a", dir + "tl_cycle_b.res:5: INCLUDE cycle: tl_cycle_a -> tl_cycle_b -> tl_cycle_a"},
      {"tl_cycle_b", dir + "tl_cycle_a.res:3: INCLUDE cycle: tl_cycle_b -> tl_cycle_a -> tl_cycle_b"},
      {"tl_cycle_self", dir + "tl_cycle_self.res:3: INCLUDE cycle: tl_cycle_self -> tl_cycle_self"},
  };
  // The list is not cleared between cases. Since LastError reads the newest entry and the three
  // texts differ, a missing error would still be noticed.
  for (const auto& c : cases) {
    EXPECT_FALSE(Register(kNode, c.name)) << c.name;
    EXPECT_EQ(LastError(), c.error);
  }
}

// DescribeParameters works from the type id alone, without a loaded Description, and returns a
// flat list in which a group comes directly before its children.
TEST_F(DescriptionTest, DescribeListsIdsSymbolsTypesAndDefaults) {
  ASSERT_TRUE(Register(kBase, "tl_test_base")) << LastError();
  auto params = hostimpl::DescribeParameters(kBase);
  std::vector<std::string> rows;
  for (const auto& p : params) {
    // A default the resource does not set has type DA_NIL and prints as a dash, which keeps it
    // apart from a default of 0.
    std::string def = p.defaultValue.GetType() == DA_NIL ? "-" : p.defaultValue.GetType() == DA_STRING ? p.defaultValue.GetString().Std() : std::to_string(p.defaultValue.GetLong());
    rows.push_back(std::to_string(p.id) + " " + p.symbol.Std() + " " + std::to_string(p.dtype) + " " + def + " in " + std::to_string(p.parent));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "880 ID_BASEOBJECT_GROUP_BASIC 1 - in 1000491",
                      "900 ID_BASELIST_NAME 130 - in 880",
                      "901 ID_BASEOBJECT_VISIBILITY_EDITOR 15 0 in 880",
                      "902 ID_BASEOBJECT_VISIBILITY_RENDER 15 0 in 880",
                      "906 ID_BASEOBJECT_GENERATOR_FLAG 400006001 1 in 880",
                      "10000 ID_TLBASE_GROUP 1 - in 1000491",
                      "10001 ID_TLBASE_STAGE 15 0 in 10000",
                      "10002 ID_TLBASE_PRIORITY 15 0 in 10000",
                      "10003 ID_TLBASE_ALONE 400006001 1 in 10000",
                      "2604 ID_TLBASE_OPTION 15 - in 10000",
                      "2502 ID_TLBASE_CONSTRAINTS 1009290 - in 10000",
                      "2504 ID_TLBASE_ADD 8 - in 10000",
                  }));
  EXPECT_TRUE(hostimpl::DescribeParameters(4711).empty());
}

// The host types are available without any Register call. The second half points the host at
// another folder to show that the types are read from there.
TEST_F(DescriptionTest, HostBasesComeFromTheHostResourceFolder) {
  for (LONG id : {hostimpl::ID_OBASE, hostimpl::ID_TBASE, hostimpl::ID_MBASE, hostimpl::ID_XBASE, hostimpl::ID_VPBASE,
                  hostimpl::ID_GVBASE})
    EXPECT_TRUE(hostimpl::IsDescriptionRegistered(id)) << id;
  EXPECT_EQ(hostimpl::FindDescriptionId(String("Tbase")), hostimpl::ID_TBASE);
  EXPECT_EQ(hostimpl::DescriptionTitle(hostimpl::ID_OBASE), String("Object"));
  EXPECT_TRUE(hostimpl::ResourceErrors().empty()) << LastError();

  Filename own = hostimpl::GetHostResourceFolder();
  hostimpl::SetHostResourceFolder(Filename(String(std::string(PTL_TESTDATA_DIR) + "/host_res")));
  // The reset follows the change of folder, so that the types looked up next come from the new
  // folder and not from what was registered before.
  hostimpl::ResetDescriptions();
  auto params = hostimpl::DescribeParameters(hostimpl::ID_OBASE);
  // Fatal, because the next line indexes the second entry.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].id, 990);
  EXPECT_FALSE(hostimpl::IsDescriptionRegistered(hostimpl::ID_TBASE)) << "that folder has no Tbase";
  hostimpl::SetHostResourceFolder(own);
}

// Without a resource argument, the name is looked up in the plugin resource opened by SetUp, and
// in the host folder once that resource is freed. TearDown frees it again, so Free has to accept a
// second call.
TEST_F(DescriptionTest, RegistrationWithoutResourceUsesTheCurrentPluginResource) {
  EXPECT_TRUE(RegisterDescription(kBase, String("tl_test_base")));
  res.Free();
  EXPECT_FALSE(RegisterDescription(kNode, String("tl_test_node"))) << "the host folder has no tl_test_node";
}

// While a build for a node is running, a nested build for the same node gets the recursion lock in
// its flags. This keeps a class that asks for its own description from recursing without end.
TEST_F(DescriptionTest, BuildPassesTheRecursionLockToNestedBuildsOfTheSameNode) {
  ASSERT_TRUE(Register(kBase, "tl_test_base"));
  int nodeA = 0, nodeB = 0;
  std::vector<LONG> seen;
  Description outer, inner, other;
  // Both start with the opposite of the expected answer, so a callback result that never arrives
  // fails the test.
  Bool nestedAnswer = TRUE, otherAnswer = FALSE;
  Bool answer = hostimpl::BuildDescription(&nodeA, &outer, 16, [&](Description* d, LONG& flags) {
    seen.push_back(flags);
    nestedAnswer = hostimpl::BuildDescription(&nodeA, &inner, 0, [&](Description* d2, LONG& f2) {
      seen.push_back(f2);
      return hostimpl::DefaultGetDDescription(kBase, d2, f2);
    });
    otherAnswer = hostimpl::BuildDescription(&nodeB, &other, 0, [&](Description* d3, LONG& f3) {
      seen.push_back(f3);
      return hostimpl::DefaultGetDDescription(kBase, d3, f3);
    });
    return hostimpl::DefaultGetDDescription(kBase, d, flags);
  });
  EXPECT_TRUE(answer);
  // The outer flags 16 arrive unchanged, the nested build of nodeA gets the lock although it
  // passed 0, and nodeB gets plain 0, because the lock belongs to one node address.
  EXPECT_EQ(seen, (std::vector<LONG>{16, DESCFLAGS_DESC_RECURSIONLOCK, 0}));
  EXPECT_FALSE(nestedAnswer) << "the default refuses under the lock";
  EXPECT_EQ(inner.GetCount(), 0);
  EXPECT_TRUE(otherAnswer) << "another node is not locked";
  EXPECT_NE(outer.GetParameterI(DescLevel(10001)), nullptr);

  // A class that loaded and changed its description keeps the change: the default sees flag 2.
  Description d;
  LONG flags = 0;
  EXPECT_TRUE(hostimpl::BuildDescription(&nodeA, &d, 0, [&](Description* dd, LONG& f) {
    if (!dd->LoadDescription(kBase)) return FALSE;
    dd->GetParameterI(DescLevel(2604))->SetBool(DESC_HIDE, TRUE);
    // Tells the default that loading is done. If it loaded the type again, the DESC_HIDE set above
    // would be lost.
    f |= DESCFLAGS_DESC_LOADED;
    flags = f;
    return hostimpl::DefaultGetDDescription(kBase, dd, f);
  }));
  // An exact match also shows that the lock on nodeA ended with the earlier build; otherwise the
  // lock bit would appear here too.
  EXPECT_EQ(flags, DESCFLAGS_DESC_LOADED);
  EXPECT_TRUE(d.GetParameterI(DescLevel(2604))->GetBool(DESC_HIDE));
  LONG none = 0;
  EXPECT_FALSE(hostimpl::DefaultGetDDescription(4711, &d, none)) << "nothing registered";
}

}  // namespace
