/*
 * Builds the help window and keeps its page tree, its HTML viewer and the help system behind them
 * in step. CreateLayout makes the gadgets and calls LoadIndex, which reads the index into a fresh
 * help system; InitValues then loads the first page, so it depends on the layout having run. Tree
 * navigation, followed links and drops share one HelpLinkRecord, whose currentPage tells which
 * page the viewer shows. A parameter dragged onto the drop field goes through Message, and on the
 * drop itself to ShowAnchor, which searches the pages' anchors for its identifier.
 */
#include "help/help_dialog.h"

#include <string>

#include "help/help_paths.h"
#include "host/base_file.h"
#include "host/description.h"
#include "host/dialogs.h"
#include "host/list_node.h"
#include "host/modeling.h"
#include "host/file_system.h"
#include "host/resources.h"

namespace QUARN_GLOBAL {

namespace {

constexpr LONG IDS_HELP_TAB = 1460, IDS_DROP_LABEL = 1482;
constexpr LONG ID_HOST_CLOSE_COMMAND = 12097;
constexpr LONG kColumnTree = 0x74726565;  // 'tree'
constexpr LONG kFill = BFH_SCALEFIT | BFV_SCALEFIT;
// Column weights of the page group: their count, then one percentage per column.
constexpr LONG kWeightCount = 0;

// The userdata is the &link_ that LoadIndex registers, so the record must stay at its address
// while the viewer can still call back.
void FollowedLink(void* userdata, const String& address) {
  QuarnHelpDialog::OnViewerLink(static_cast<HelpLinkRecord*>(userdata), address);
}

// The file name the address ends in: after its last "/", up to and with its last "html".
std::string LinkedFileName(const std::string& address) {
  const std::size_t slash = address.rfind('/');
  const std::size_t html = address.rfind("html");
  if (slash == std::string::npos || html == std::string::npos || html < slash + 1) return {};
  return address.substr(slash + 1, html + 4 - (slash + 1));
}

// The last component of a path written with either separator.
std::string LastComponent(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// A help system exists before any layout is made, so Help() and InitValues can dereference help_
// even if LoadIndex never replaces it.
QuarnHelpDialog::QuarnHelpDialog() : help_(std::make_unique<HelpSystem>(GeGetPluginPath(), GetHelpIndexPath())) {
  link_.help = help_.get();
}

Bool QuarnHelpDialog::CreateLayout() {
  SetTitle("Quarn Help");
  MenuFlushAll();
  MenuSubBegin("File");
  MenuAddCommand(ID_HOST_CLOSE_COMMAND);
  MenuSubEnd();
  MenuFinished();

  // One row, so the tab group and the viewer become two columns. The group needs an ID because
  // GroupWeightsLoad below addresses it by that ID.
  GroupBegin(ID_COLUMNS, kFill, 0, 1, String(), 0);
  GroupBegin(0, kFill, 1, 0, String(), 0);
  GroupBorderSpace(5, 5, 5, 5);
  TabGroupBegin(0, kFill);
  GroupBorder(BORDER_NONE);
  GroupBegin(0, kFill, 1, 0, GeLoadString(IDS_HELP_TAB), 0);
  GroupBegin(0, kFill, 1, 0, "Help System", 0);
  GroupBorder(BORDER_THIN_IN);
  link_.tree = static_cast<TreeViewCustomGui*>(
      AddCustomGui(ID_TREE, CUSTOMGUI_TREEVIEW, String(), kFill, 0, 0, BaseContainer()));
  GroupEnd();
  GroupEnd();
  GroupEnd();
  GroupEnd();
  link_.viewer = static_cast<HtmlViewerCustomGui*>(
      AddCustomGui(ID_VIEWER, CUSTOMGUI_HTMLVIEWER, String(), kFill, 0, 0, BaseContainer()));
  GroupEnd();

  GroupBeginInMenuLine();
  AddStaticText(ID_DROP_LABEL, BFH_LEFT | BFV_SCALEFIT, 0, 0, GeLoadString(IDS_DROP_LABEL), 0);
  AddEditText(ID_DROP_FIELD, kFill, 200, 0);
  GroupEnd();
  // The user cannot type here; the field only displays what Message writes into it.
  Enable(ID_DROP_FIELD, FALSE);
  SetString(ID_DROP_FIELD, kDropFieldPrompt);

  BaseContainer weights;
  weights.SetLong(kWeightCount, 2);
  weights.SetLong(kWeightCount + 1, 25);
  weights.SetLong(kWeightCount + 2, 75);
  GroupWeightsLoad(ID_COLUMNS, weights);

  if (link_.tree) LoadIndex();
  return TRUE;
}

void QuarnHelpDialog::LoadIndex() {
  if (!link_.viewer) return;
  const Filename index = GetHelpIndexPath();
  BaseContainer layout;
  layout.SetLong(kColumnTree, LV_TREE);
  layout.SetLong(kHelpColumnIcon, LV_USER);
  if (link_.tree) link_.tree->SetLayout(2, layout);
  // A help system of its own for each layout: its root follows the index read now, and rows of an
  // earlier layout are not listed twice.
  if (link_.tree) link_.tree->SetRoot(nullptr, &navigation_, &link_);
  // The tree had the old help system as its root, so it is detached before this assignment
  // destroys that system. link_.help must follow at once, because OnViewerLink finds pages through
  // it.
  help_ = std::make_unique<HelpSystem>(GeGetPluginPath(), index);
  link_.help = help_.get();
  link_.currentPage = String();
  BaseFile file;
  // If the index cannot be opened, the tree keeps its null root and the new help system stays
  // without pages.
  if (file.Open(index, FILEOPEN_READ, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA)) {
    LONG cell = 0;
    help_->Load(&file, nullptr, &cell);
    if (link_.tree) link_.tree->SetRoot(help_.get(), &navigation_, &link_);
    link_.viewer->SetURLCallback(FollowedLink, &link_);
    if (link_.tree) link_.tree->Refresh();
  }
  file.Close();
}

Bool QuarnHelpDialog::InitValues() {
  if (!GeDialog::InitValues()) return FALSE;
  HelpPage* first = help_->GetFirstPage();
  if (link_.viewer && first) {
    link_.viewer->SetUrl(first->GetFilename());
    // Set together with the URL, since OnViewerLink compares each followed link with currentPage.
    link_.currentPage = first->GetFilename();
  }
  return TRUE;
}

void QuarnHelpDialog::OnViewerLink(HelpLinkRecord* link, const String& address) {
  if (!link || !link->help) return;
  const std::string& a = address.Std();
  if (a.find("http") != std::string::npos) return;  // the viewer follows web links itself
  const std::string current = LastComponent(link->currentPage.Std());
  // The test for empty comes first because find("") matches any address and would end every call
  // here.
  if (!current.empty() && a.find(current) != std::string::npos) return;  // within the shown page
  const std::string name = LinkedFileName(a);
  if (name.empty()) return;
  HelpPage* page = link->help->FindPageByFileName(String(name));
  if (!page) return;
  link->help->SetActivePage(page->id);
  page->active = 1;
  link->currentPage = address;
  if (link->tree) {
    for (HelpPage* up = page->up; up; up = up->up) up->opened = 1;  // reveal the row
    link->tree->ShowObject(page);
    link->tree->Refresh();
  }
}

Bool QuarnHelpDialog::PageHasAnchor(const HelpPage* page, const String& name) {
  if (!page) return FALSE;
  for (const String& a : page->anchors)
    if (a == name) return TRUE;
  return FALSE;
}

LONG QuarnHelpDialog::Message(const BaseContainer& msg, BaseContainer& result) {
  if (msg.GetId() != BFM_DRAGRECEIVE) return GeDialog::Message(msg, result);
  // A drag that leaves only empties the field; the message still gets the dialog's default
  // handling.
  if (msg.GetBool(BFM_DRAG_LOST)) {
    SetString(ID_DROP_FIELD, String());
    return GeDialog::Message(msg, result);
  }
  if (!CheckDropArea(ID_DROP_FIELD, msg, TRUE, TRUE)) return GeDialog::Message(msg, result);
  LONG type = 0;
  void* object = nullptr;
  if (!GetDragObject(msg, &type, &object) || type != DRAGTYPE_DESCID || !object)
    return SetDragDestination(MOUSE_POINT_HAND, ID_DROP_FIELD);
  const auto* drag = static_cast<const DescPropertyDragData*>(object);
  // Only the first dragged object is asked. An empty list or an object that is not a BaseList2D
  // gives null and falls back to the default handling.
  auto* node = drag->arr ? dynamic_cast<BaseList2D*>(drag->arr->GetIndex(0)) : nullptr;
  Description description;
  if (!node || !node->GetDescription(&description, 0)) return GeDialog::Message(msg, result);
  // DESC_NAME is the readable text shown during the whole drag; DESC_IDENT is the symbol matched
  // against anchors, and only on the drop. An unknown parameter leaves the field as it was.
  if (const BaseContainer* entry = description.GetParameterI(drag->did, nullptr)) {
    SetString(ID_DROP_FIELD, entry->GetString(DESC_NAME));
    if (msg.GetBool(BFM_DRAG_FINISHED)) ShowAnchor(entry->GetString(DESC_IDENT));
  }
  return SetDragDestination(MOUSE_POINT_HAND, ID_DROP_FIELD);
}

void QuarnHelpDialog::ShowAnchor(const String& identifier) {
  // The first match in list order wins. Without a match neither the viewer nor currentPage
  // changes.
  for (LONG i = 0; i < help_->GetPageCount(); ++i) {
    const HelpPage* page = help_->GetPage(i);
    if (!PageHasAnchor(page, identifier)) continue;
    if (link_.viewer) {
      link_.viewer->SetUrl(String(page->GetFilename().Std() + "#" + identifier.Std()));
      link_.viewer->Redraw();
    }
    link_.currentPage = page->GetFilename();
    return;
  }
}

Bool QuarnHelp::Execute(BaseDocument*) {
  // The index is looked for on each call, so the command reacts to help files added or removed
  // while the host runs.
  if (GeFExist(GetHelpIndexPath()))
    dialog_.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP, -1, -1, 900, 600);
  else
    MessageDialog(kDocumentationNotFound);
  return TRUE;
}

Bool QuarnHelp::RestoreLayout(void* secret) { return dialog_.RestoreLayout(ID_QUARN_HELP, 0, secret); }

}  // namespace QUARN_GLOBAL
