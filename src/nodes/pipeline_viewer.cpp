#include "nodes/pipeline_viewer.h"

#include "core/object_collector.h"
#include "host/console.h"
#include "host/dialogs.h"
#include "host/messages.h"
#include "nodebase/bit_search.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Element = TreeView_Element<int>;

const Vector kNodeText(0.44, 0.67, 0.9);
const Vector kNodeBackground(0.2, 0.2, 0.2);
const Vector kCached(0.1, 0.7, 0.1);
const Vector kNotCached(0.7, 0.0, 0.0);
// Stage numbers a drop may take from its reference: interval masks up to bit 23.
constexpr ULONG kLastDropMask = 0x800000;
constexpr LONG kFluidDynamicsStage = 8;

Element* E(void* obj) { return static_cast<Element*>(obj); }
iBase* Node(void* obj) { return obj ? static_cast<iBase*>(E(obj)->data) : nullptr; }

// The engine object a drop onto `target` is placed against: its own, or its first child's for a
// stage row.
iBase* ReferenceNode(Element* target) {
  if (!target) return nullptr;
  if (target->kind == kRowGroup) return target->down ? Node(target->down) : nullptr;
  return Node(target);
}

}  // namespace

Bool LayoutTreeViewer(GeDialog& dlg, const String& title, bool pipeline) {
  dlg.SetTitle(title);
  dlg.MenuFlushAll();
  dlg.MenuSubBegin("File");
  dlg.MenuAddCommand(12097);
  dlg.MenuSubEnd();
  dlg.MenuFinished();
  dlg.GroupBegin(1999, BFH_SCALEFIT | BFV_SCALEFIT, 0, 1, String(), pipeline ? 0x10000 : 0);
  dlg.GroupBegin(0, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0, String(), 0);
  if (pipeline) dlg.GroupBorderSpace(5, 5, 5, 5);
  dlg.GroupBegin(0, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0, String(), 0);
  dlg.GroupBorderNoTitle(BORDER_THIN_IN);
  return TRUE;
}

void FinishTreeViewerLayout(GeDialog& dlg) {
  dlg.GroupEnd();
  dlg.GroupEnd();
  dlg.AddStaticText(2001, BFH_SCALEFIT, 0, 0, String(), 0);
  dlg.GroupEnd();
}

// ---- functions ----

LONG C4D_TreeView_Pipeline::GetColumnWidth(void* root, void* userdata, void* obj, LONG col, TreeViewCanvas* area) {
  if (col == kColumnCach) return 16;
  return C4D_TreeView_ViewOnly::GetColumnWidth(root, userdata, obj, col, area);
}

LONG C4D_TreeView_Pipeline::GetHeaderColumnWidth(void*, void*, LONG col, TreeViewCanvas* area) {
  if (!area) return 0;
  if (col == kColumnPrio) return area->DrawGetTextWidth("Priority");
  if (col == kColumnCach) return 16;
  return -1;
}

void C4D_TreeView_Pipeline::GetColors(void*, void*, void* obj, GeData* normal, GeData*) {
  if (obj && normal && E(obj)->kind == kRowItem) *normal = GeData(kNodeText);
}

void C4D_TreeView_Pipeline::GetBackgroundColor(void*, void*, void* obj, LONG, GeData* col) {
  if (obj && col && E(obj)->kind == kRowItem) *col = GeData(kNodeBackground);
}

void C4D_TreeView_Pipeline::DrawCell(void* root, void*, void* obj, LONG col, DrawInfo* info, const GeData& bg) {
  if (!root || !obj || !info || !info->frame) return;
  TreeViewCanvas& c = *info->frame;
  iBase* node = Node(obj);
  if (node && col == kColumnIcon) {
    BaseObject* host = node->GetHostObject();
    if (host && node->IsHostObject(host->GetType(), GetActiveDocument())) DrawNodeIcon(c, *info, host);
  } else if (node && E(obj)->kind == kRowItem) {
    if (col == kColumnPrio) {
      const String text = LongToString(node->GetPriority());
      const Vector background = bg.GetType() == DA_VECTOR ? bg.GetVector() : kNodeBackground;
      c.DrawSetTextCol(COLOR_TEXT_SELECTED, background);
      c.DrawText(text, info->xpos + (info->width - c.DrawGetTextWidth(text)) / 2, info->ypos);
    } else if (col == kColumnCach) {
      c.DrawSetPen((node->GetState() & kStateLoadedFromCache) ? kCached : kNotCached);
      c.DrawRectangle(info->xpos + 6, info->ypos + 6, info->xpos + info->width - 1 - 6,
                      info->ypos + info->height - 1 - 6);
    }
  }
  c.DrawSetPen(COLOR_BG);
}

Bool C4D_TreeView_Pipeline::DrawHeaderCell(void*, void*, LONG col, DrawInfo* info) {
  if (col == kColumnTree) return DrawHeader(info, "Stages", false, FONT_BOLD, 4);
  if (col == kColumnPrio) return DrawHeader(info, "Priority", true, FONT_BOLD);
  if (col == kColumnCach) return DrawHeader(info, "C", true, FONT_BOLD);
  return DrawHeader(info, String(), true, FONT_BOLD);
}

LONG C4D_TreeView_Pipeline::GetDragType(void*, void*, void* obj) { return obj ? E(obj)->kind : 0; }

LONG C4D_TreeView_Pipeline::DragStart(void*, void*, void* obj) { return obj && E(obj)->kind == kRowItem ? 1 : 0; }

LONG C4D_TreeView_Pipeline::AcceptDragObject(void*, void*, void* obj, LONG dragtype, void* dragobject, Bool&) {
  if (dragtype != kRowItem) return INSERT_NONE;
  iBase* reference = ReferenceNode(E(obj));
  if (!reference) return INSERT_NONE;
  if (reference->GetStageMask() > kLastDropMask) return INSERT_NONE;
  iBase* dragged = Node(dragobject);
  if (!dragged || IsFluidContainer(dragged->GetHostObject())) return INSERT_NONE;
  return INSERT_AFTER;
}

void C4D_TreeView_Pipeline::InsertObject(void*, void*, void* obj, LONG, void* dragobject, LONG mode, Bool) {
  if (mode != INSERT_AFTER || !obj) return;
  iBase* reference = ReferenceNode(E(obj));
  iBase* dragged = Node(dragobject);
  BaseObject* host = dragged ? dragged->GetHostObject() : nullptr;
  if (!reference || !host) return;
  const LONG step = E(obj)->kind == kRowGroup ? -1 : 1;
  host->SetParameter(DescID(kParamStage), GeData(FindNextSetBit(reference->GetStageMask(), 0, 32)));
  host->SetParameter(DescID(kParamPriority), GeData(LONG(reference->GetPriority() + step)));
  host->Message(MSG_UPDATE);
  EventAdd();
}

Bool C4D_TreeView_Pipeline::DoubleClick(void*, void*, void* obj, LONG, const BaseContainer&) {
  if (!obj) return FALSE;
  iBase* node = obj && E(obj)->kind == kRowItem ? Node(obj) : nullptr;
  BaseObject* host = node ? node->GetHostObject() : nullptr;
  if (!host) return TRUE;
  String name = host->GetName();
  if (RenameDialog(&name)) {
    host->SetName(name);
    host->Message(MSG_UPDATE);
    EventAdd();
  }
  return TRUE;
}

// ---- dialog ----

Bool C4D_PipelineViewer_UI::CreateLayout() {
  LayoutTreeViewer(*this, "Pipeline Viewer", true);
  AddTreeView(2000);
  FinishTreeViewerLayout(*this);
  return TreeViewDialog::CreateLayout();
}

Bool C4D_PipelineViewer_UI::CreateFunctions() {
  if (!functions) functions = std::make_unique<C4D_TreeView_Pipeline>();
  return functions != nullptr;
}

LONG C4D_PipelineViewer_UI::SetupColumns(BaseContainer& layout) {
  layout.SetLong(kColumnTree, LV_TREE);
  layout.SetLong(kColumnIcon, LV_USER);
  layout.SetLong(kColumnPrio, LV_USER);
  layout.SetLong(kColumnCach, LV_USER);
  return 4;
}

Bool C4D_PipelineViewer_UI::CollectData(std::vector<DataElement>& list, LONG& count) {
  BaseDocument* doc = GetActiveDocument();
  if (!doc) return FALSE;
  BaseObject* root = doc->GetActiveObject();
  while (root && root->GetType() != ID_TOLUM_SCENE_ROOT) root = root->GetUp();
  BaseSceneHook* hook = doc->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  if (!data) return FALSE;
  TolumScene* scene = nullptr;
  if (root) scene = data->FindSceneOfRoot(root);
  else if (!data->GetScenes().empty()) scene = data->GetScenes().begin()->second.get();
  if (!scene) return FALSE;
  return CollectPipelineRows(*scene, doc, list, count);
}

Bool CollectPipelineRows(TolumScene& scene, BaseDocument* doc, std::vector<DataElement>& list, LONG& count) {
  // Stage 8's group stays open, so that the non-empty stages 9 to 12 show inside it; the first
  // non-empty stage from 13 on closes it.
  bool fluidGroupOpen = false;
  std::vector<iBase*> objects;
  for (LONG s = 3; s <= 22; ++s) {
    if (s == 17 || s == 18) continue;
    objects.clear();
    scene.CollectStageObjects(s, objects, false);
    if (objects.empty()) continue;
    if (s >= 13 && fluidGroupOpen) {
      list.push_back({nullptr, kPipelineClosingCode, nullptr, String()});
      fluidGroupOpen = false;
    }
    list.push_back({nullptr, s, nullptr, String()});
    ++count;
    for (iBase* o : objects) {
      BaseObject* host = o->GetHostObject();
      if (!host || !o->IsHostObject(host->GetType(), doc) || !o->IsEnabledState()) continue;
      list.push_back({host, s, o, String()});
      ++count;
    }
    if (s == kFluidDynamicsStage) fluidGroupOpen = true;
    else list.push_back({nullptr, kPipelineClosingCode, nullptr, String()});
  }
  return TRUE;
}

// ---- command ----

Bool C4D_PipelineViewer_Opener::Execute(BaseDocument*) {
  return dialog.Open(DLG_TYPE_ASYNC, ID_PIPELINE_VIEWER, -1, -1, 400, 600);
}

Bool C4D_PipelineViewer_Opener::RestoreLayout(void* secret) {
  return dialog.RestoreLayout(ID_PIPELINE_VIEWER, 0, secret);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
