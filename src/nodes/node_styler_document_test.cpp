// The Node Styler over a node group of a smoke plume's advection and buoyancy nodes: hiding,
// renaming and driving published entries, the values a driver pushes into the inner nodes, and the
// styling after the document was saved and loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fluids/gas_plume_fixture.h"
#include "host/resource_parser.h"
#include "nodes/node_group.h"
#include "nodes/node_styler.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace gas_plume;
using Element = TreeView_Element<int>;

// The real descriptions of the grouped nodes, so that the group publishes what the user sees.
void RegisterDescriptions() {
  GeResource res;
  // Three parent_path calls drop the last three path components, so a data directory a/b/c/d gives
  // a as the resource root.
  ASSERT_TRUE(res.Init(Filename(fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path())));
  const std::pair<LONG, const char*> rows[] = {{1299999, "tl_base"},
                                               {13000140, "tl_force_base"},
                                               {ID_TOLUM_NODE_GROUP, "tl_group"},
                                               {kAdvectionNode, "tl_grid_advection"},
                                               {kBuoyancyNode, "tl_force_buoyancy"}};
  // The streamed text is evaluated only when the assertion fails, so back() is reached only after
  // a failed registration. A failing assertion leaves just this helper; the test body carries on.
  for (const auto& [id, name] : rows)
    ASSERT_TRUE(RegisterDescription(id, name, &res)) << name << ": " << hostimpl::ResourceErrors().back();
  res.Free();
}

// Undoes two untyped pointers: a row's obj is the tree's Element, and that Element's data is the
// published record. The row must be a valid index, so callers rule out EntryOf's -1 first.
DescriptionElement* Record(const TreeViewCustomGui& tv, int row) {
  return static_cast<DescriptionElement*>(static_cast<Element*>(tv.rows[std::size_t(row)].obj)->data);
}

// Opens every group row, so that every entry shows.
void OpenAll(TreeViewCustomGui& tv) {
  // Opening a row inserts its children below it, so the size is read anew on each pass and nested
  // groups that have just appeared are opened too.
  for (std::size_t i = 0; i < tv.rows.size(); ++i)
    if (static_cast<Element*>(tv.rows[i].obj)->kind == kRowGroup && !tv.rows[i].opened) {
      ASSERT_TRUE(hostkit::OpenRow(tv, int(i), true));
    }
}

// The first row `name` inside a group row named `group`, or -1.
int EntryOf(const TreeViewCustomGui& tv, const std::string& group, const std::string& name) {
  for (std::size_t g = 0; g < tv.rows.size(); ++g) {
    if (tv.rows[g].name != group) continue;
    // Rows are a flat list in display order, so a group's contents are the following rows of
    // greater depth. With the group at depth 1, rows at 2 and 3 belong to it and the next row at 1
    // ends the search.
    for (std::size_t i = g + 1; i < tv.rows.size() && tv.rows[i].depth > tv.rows[g].depth; ++i)
      if (tv.rows[i].name == name) return int(i);
  }
  return -1;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The default of -1 marks an absent parameter, which none of the expected values 0.5 and 1.0 can
// be mistaken for.
Real Value(BaseList2D* op, LONG id) { return op->GetDataInstance()->GetReal(id, -1.0); }

// The returned container lives inside the description, so the caller supplies `d` and keeps it
// alive while reading. Null means that the group does not publish this id.
const BaseContainer* Entry(BaseObject* group, LONG id, Description& d) {
  EXPECT_TRUE(group->GetDescription(&d, DESCFLAGS_DESC_NONE));
  return d.GetParameterI(DescID(id));
}

TEST(NodeStylerDocument, StylesThePlumesGroupedNodesAndKeepsTheStylingThroughSaveAndLoad) {
  RegisterDescriptions();
  // The type registrations stand before the document, so C++ destroys them after it and the nodes
  // go first.
  hostkit::NodeTypeScope groupType({ID_TOLUM_NODE_GROUP});
  ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_NODE_GROUP, hostimpl::NodeKind::Object,
                                        hostkit::AllocData<C4D_Group_Object>, 0, TRUE));
  PlumeRegistry registry(kPlumeRows<>);
  PlumeDocument p(8, {.iterations = 20});
  BaseDocument* doc = p.f.doc();

  // The group takes the three advection nodes and the buoyancy, named apart.
  BaseObject* group = p.f.Add(ID_TOLUM_NODE_GROUP, "group", p.root);
  // The nodes are collected before any is moved, because Remove() would cut the sibling chain that
  // GetNext() is walking.
  std::vector<BaseObject*> inner;
  for (BaseObject* op = p.root->GetDown(); op; op = op->GetNext())
    if (op->GetType() == kAdvectionNode || op->GetType() == kBuoyancyNode) inner.push_back(op);
  ASSERT_EQ(inner.size(), 4u);
  // Names go by position among the root's children, so the buoyancy has to come first.
  // InsertUnderLast keeps that order, and the indices 1 to 3 are used again below.
  const char* names[] = {"buoyancy", "density advection", "temperature advection", "velocity advection"};
  for (std::size_t i = 0; i < inner.size(); ++i) {
    inner[i]->SetName(names[i]);
    inner[i]->Remove();
    inner[i]->InsertUnderLast(group);
  }
  BaseObject* densityAdvection = inner[1];
  BaseObject* velocityAdvection = inner[3];
  ASSERT_TRUE(p.StepFrame(0));

  // The attribute manager shows the active group; its build pulls the inner values.
  doc->SetActiveObject(group);
  Description shown;
  ASSERT_TRUE(group->GetDescription(&shown, DESCFLAGS_DESC_NONE));
  C4D_NodeGroupViewer_Opener opener;
  ASSERT_TRUE(opener.Execute(doc));
  TreeViewCustomGui* tv = hostkit::FindTreeView(opener.dialog);
  ASSERT_NE(tv, nullptr);
  OpenAll(*tv);
  std::vector<std::string> lines;
  for (const auto& r : tv->rows) lines.push_back(std::string(std::size_t(r.depth), ' ') + r.name);

  const int hide = EntryOf(*tv, "buoyancy", "Density Factor");
  const int rename = EntryOf(*tv, "buoyancy", "Temperature Factor");
  const int driver = EntryOf(*tv, "velocity advection", "Correction Strength");
  const int driven = EntryOf(*tv, "density advection", "Correction Strength");
  ASSERT_TRUE(hide >= 0 && rename >= 0 && driver >= 0 && driven >= 0) << Joined(lines);
  // A row carries the id under which the group publishes the parameter. The inner node knows the
  // same value under its own id, here GridAdvection::kParamStrength.
  const LONG hideId = Record(*tv, hide)->id, renameId = Record(*tv, rename)->id;
  const LONG driverId = Record(*tv, driver)->id, drivenId = Record(*tv, driven)->id;

  ASSERT_TRUE(hostkit::MouseDownCell(*tv, hide, kColumnHide));
  {
    // The answer is queued before the double click, since the rename prompt is asked for and
    // answered within that call.
    hostkit::DialogScope dialogs;
    hostkit::AnswerRename("Heat Lift");
    ASSERT_TRUE(hostkit::DoubleClickRow(*tv, rename, kColumnTree));
  }
  // The driver has to be chosen first: Set Driven is offered only in driver mode and only for an
  // entry whose type fits.
  EXPECT_NE(hostkit::ContextMenu(*tv, driver, kColumnTree, kMenuSetDriver).GetDataPointer(kMenuSetDriver), nullptr);
  EXPECT_NE(hostkit::ContextMenu(*tv, driven, kColumnTree, kMenuSetDriven).GetDataPointer(kMenuSetDriven), nullptr);
  // The driver mode outlives the window, so it is ended here; otherwise the viewer opened again
  // below would still be in it.
  hostkit::ContextMenu(*tv, driven, kColumnTree, kMenuEndDriverMode);

  // The group's own page shows the styling.
  {
    Description d;
    const BaseContainer* hidden = Entry(group, hideId, d);
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(hidden->GetBool(DESC_HIDE));
    EXPECT_EQ(d.GetParameterI(DescID(renameId))->GetString(DESC_NAME), String("Heat Lift"));
  }
  // Editing the driver pushes it into both nodes; editing the driven entry goes back to the driver.
  EditParameter(group, DescID(driverId), GeData(0.5), doc);
  EXPECT_EQ(Value(velocityAdvection, GridAdvection::kParamStrength), 0.5);
  EXPECT_EQ(Value(densityAdvection, GridAdvection::kParamStrength), 0.5);
  EXPECT_EQ(Value(inner[2], GridAdvection::kParamStrength), 1.0) << "not driven";
  EditParameter(group, DescID(drivenId), GeData(0.9), doc);
  EXPECT_EQ(Value(group, drivenId), 0.5);
  EXPECT_EQ(Value(densityAdvection, GridAdvection::kParamStrength), 0.5);
  ASSERT_TRUE(p.StepFrame(1));
  opener.dialog.Close();

  const fs::path file = fs::path(::testing::TempDir()) / "node_styler_plume.doc";
  ASSERT_TRUE(SaveDocument(doc, Filename(file), 0));
  // The file is removed before the result is checked, so it goes away even when loading failed.
  BaseDocument* loaded = LoadDocument(Filename(file), SCENEFILTER_OBJECTS);
  fs::remove(file);
  ASSERT_NE(loaded, nullptr);
  BaseObject* again = nullptr;
  // Looks only at children of top-level objects, the level at which the group was added under the
  // plume's root. Both loops stop at the first match.
  for (BaseObject* top = loaded->GetFirstObject(); top && !again; top = top->GetNext())
    for (BaseObject* op = top->GetDown(); op && !again; op = op->GetNext())
      if (op->GetType() == ID_TOLUM_NODE_GROUP) again = op;
  ASSERT_NE(again, nullptr);
  {
    Description d;
    const BaseContainer* hidden = Entry(again, hideId, d);
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(hidden->GetBool(DESC_HIDE));
    EXPECT_EQ(d.GetParameterI(DescID(renameId))->GetString(DESC_NAME), String("Heat Lift"));
  }
  auto* styled = dynamic_cast<C4D_Group_Object*>(again->GetNodeData());
  ASSERT_NE(styled, nullptr);
  EXPECT_TRUE(styled->HasLink(driverId, ELEMENT_LINK_DRIVER));
  EXPECT_EQ(styled->store.FindElement(drivenId)->links.GetLong(ELEMENT_LINK_DRIVEN), driverId);
  // The loaded driver still holds 0.5, so the 0.25 written to the driven entry gives way to it.
  // This shows that the link works after loading, not just that it was stored.
  EditParameter(again, DescID(drivenId), GeData(0.25), loaded);
  EXPECT_EQ(Value(again, drivenId), 0.5);

  // The viewer on the loaded document shows the renamed entry and the hidden one's flag.
  BaseDocument* previous = GetActiveDocument();
  // The dialog takes its document from GetActiveDocument(), so the loaded one must be active
  // before the viewer opens.
  SetActiveDocument(loaded);
  loaded->SetActiveObject(again);
  ASSERT_TRUE(opener.Execute(loaded));
  tv = hostkit::FindTreeView(opener.dialog);
  OpenAll(*tv);
  EXPECT_GE(EntryOf(*tv, "buoyancy", "Heat Lift"), 0);
  // Hiding affects the group's own page; in the tree the entry keeps its row, or it could not be
  // shown again.
  const int hiddenRow = EntryOf(*tv, "buoyancy", "Density Factor");
  ASSERT_GE(hiddenRow, 0);
  bool filled = false;
  // A cell sets this pen colour only for a flag that is on, so finding it among the drawing steps
  // proves the flag.
  for (const CanvasOp& op : tv->rows[std::size_t(hiddenRow)].cells[2].ops)
    filled = filled || (op.kind == CanvasOp::Pen && op.colour == Vector(0.9, 0.2, 0.0));
  EXPECT_TRUE(filled);
  opener.dialog.Close();
  // The earlier document becomes active again before the loaded one is freed, so the active
  // document is never a freed one.
  SetActiveDocument(previous);
  BaseDocument::Free(loaded);
}

}  // namespace
