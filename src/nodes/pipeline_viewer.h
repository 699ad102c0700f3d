// @brief The "Pipeline Viewer": the engine objects of the active simulation scene, stage by
// stage, with priority and cache state; dragging a node row onto another row makes it run right
// after that node (or first in a stage) by rewriting its stage and priority parameters.
//
//   C4D_PipelineViewer_Opener opener;
//   opener.Execute(doc);   // an async dialog under 1300129, 400 x 600
#pragma once

#include "host/plugin_registration.h"
#include "nodes/tree_view.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

constexpr LONG ID_PIPELINE_VIEWER = 1300129;

class C4D_TreeView_Pipeline : public C4D_TreeView_ViewOnly<TreeViewDialog<DataElement>::System, TreeView_Element<int>> {
 public:
  LONG GetColumnWidth(void* root, void* userdata, void* obj, LONG col, TreeViewCanvas* area) override;
  LONG GetHeaderColumnWidth(void* root, void* userdata, LONG col, TreeViewCanvas* area) override;
  void GetColors(void* root, void* userdata, void* obj, GeData* normal, GeData* selected) override;
  void GetBackgroundColor(void* root, void* userdata, void* obj, LONG line, GeData* col) override;
  void DrawCell(void* root, void* userdata, void* obj, LONG col, DrawInfo* info, const GeData& bg) override;
  Bool DrawHeaderCell(void* root, void* userdata, LONG col, DrawInfo* info) override;
  LONG GetDragType(void* root, void* userdata, void* obj) override;
  LONG DragStart(void* root, void* userdata, void* obj) override;
  // Only node rows, onto a node or a stage with a first node that runs below stage 24, and never
  // a fluid container: then after the target (2).
  LONG AcceptDragObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, Bool& copy) override;
  // Gives the dragged node the reference node's stage and its priority + 1 (- 1 onto a stage).
  void InsertObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, LONG mode,
                    Bool copy) override;
  // Renames a node row's host object through the rename prompt.
  Bool DoubleClick(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouse) override;
};

class C4D_PipelineViewer_UI : public TreeViewDialog<DataElement> {
 public:
  C4D_PipelineViewer_UI() : TreeViewDialog(kTreeRowsStartOpened) {}
  Bool CreateLayout() override;
  Bool CreateFunctions() override;
  // The stages of the scene of the active object's root (else the first scene) with their
  // enabled nodes still in the document; stages 9 to 12 sit inside stage 8's group.
  Bool CollectData(std::vector<DataElement>& list, LONG& count) override;
  LONG SetupColumns(BaseContainer& layout) override;
};

class C4D_PipelineViewer_Opener : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override;
  Bool RestoreLayout(void* secret) override;
  LONG GetState(BaseDocument* doc) override { return CMD_ENABLED; }
  C4D_PipelineViewer_UI dialog;
};

// The records of `scene`'s stages 3 to 22 but 17 and 18: a stage with nodes opens a group of its
// enabled nodes still in `doc`; stages 9 to 12 sit inside stage 8's group, which the first stage
// from 13 on closes. `count` grows by the rows the records make.
Bool CollectPipelineRows(TolumScene& scene, BaseDocument* doc, std::vector<DataElement>& list, LONG& count);

// The common layout of the viewers: title, "File" menu with command 12097, the groups around the
// tree (2000) and an empty text (2001) below it.
Bool LayoutTreeViewer(GeDialog& dlg, const String& title, bool pipeline);
// After the tree: closes its groups, adds the text and closes the outer group.
void FinishTreeViewerLayout(GeDialog& dlg);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
