/*
 * Runs the editing dialog for a tree of help pages and the elements on each page, with a live
 * preview beside it. CreateLayout builds the gadgets and a fresh help system, then InitDesigner
 * loads the index and connects both tree views. The help system's active page is the state most of
 * the code shares: tree clicks, new pages and preview links change it, and the Show and Update
 * methods copy it into the lists and fields. Command sends button presses and field edits back
 * into that page or its selected element. Edits stay in memory until a save or export command
 * writes them.
 */
#include "help/help_designer.h"

#include "help/help_paths.h"
#include "host/clipboard.h"
#include "host/description.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/modeling.h"
#include "host/popup_menu.h"

namespace QUARN_GLOBAL {

namespace {

constexpr LONG kMenuAsChild = 900000;
constexpr LONG kMenuAsNext = 900001;
constexpr LONG kTreeColumn = 0x74726565;  // 'tree'

HelpPage* P(void* obj) { return static_cast<HelpPage*>(obj); }
// The userdata must be the dialog itself, which is what InitDesigner hands to the page tree. The
// element list gets the address of elementLink_ instead, so this cast is wrong for its callbacks.
QuarnHelpDesignerDialog* D(void* userdata) { return static_cast<QuarnHelpDesignerDialog*>(userdata); }

String ClipboardText() {
  String text;
  return GetStringFromClipboard(&text) ? text : String();
}

// Group weights as we keep them: the column count under 100 and the weights from 101 on, the row
// count under 200 and the weights from 201 on.
BaseContainer Weights(std::initializer_list<LONG> columns, std::initializer_list<LONG> rows) {
  BaseContainer w;
  // Up to 99 columns fit before the ids would run into the row count at 200. With {35, 65} for
  // both lists, ids 101 and 102 hold 35 and 65, and so do 201 and 202. An empty list stores a
  // count of 0 and no weights.
  w.SetLong(100, LONG(columns.size()));
  LONG id = 101;
  for (LONG c : columns) w.SetLong(id++, c);
  w.SetLong(200, LONG(rows.size()));
  id = 201;
  for (LONG r : rows) w.SetLong(id++, r);
  return w;
}

void PreviewLink(void* userdata, const String& url) { static_cast<QuarnHelpDesignerDialog*>(userdata)->OnPreviewUrl(url); }

bool IsDescendant(const HelpPage* page, const HelpPage* ancestor) {
  // The walk starts at the page itself, so a page counts as its own descendant. Drop checks depend
  // on this to refuse a page dropped on itself.
  for (const HelpPage* p = page; p; p = p->up)
    if (p == ancestor) return true;
  return false;
}

void Unlink(HelpPage* page) {
  // Only the page's own links are cut. Its down pointer stays, so the whole branch below moves
  // along with it.
  if (page->pred) page->pred->next = page->next;
  if (page->next) page->next->pred = page->pred;
  // A parent points at its first child alone, so it needs a new one just when that child leaves.
  // This must run before page->next is cleared.
  if (page->up && page->up->down == page) page->up->down = page->next;
  page->up = page->pred = page->next = nullptr;
}

// A product's folder is made from a typed name: one plain folder name, nothing that climbs.
bool IsPlainFolderName(const std::string& name) {
  // Dots within a name are allowed: "v1.2" passes, while "..", "a/b" and "C:" are refused.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

// "new", "new1", "new2" ... with the suffix: the first name that no page uses and no file holds
// (its element file neither).
Filename UniqueNewFile(const HelpSystem& help, const Filename& folder, const String& suffix) {
  // If new.html exists and new1.txt exists, both stems are taken and new2.html is tried next. An
  // empty suffix leaves the name without an extension, but the .txt sibling is still checked.
  for (int n = 0;; ++n) {
    const std::string stem = n == 0 ? std::string("new") : "new" + std::to_string(n);
    Filename file = folder + Filename(String(stem));
    if (suffix.Content()) file.SetSuffix(suffix);
    Filename elements = file;
    elements.SetSuffix("txt");
    bool used = GeFExist(file) || GeFExist(elements);
    // Pages that were created but not yet exported have no file on disk, so their names must be
    // compared as well.
    for (LONG i = 0; !used && i < help.GetPageCount(); ++i) used = help.GetPage(i)->file == file;
    if (!used) return file;
  }
}

bool IsTextElement(const HTMLElement* e) {
  if (!e) return false;
  const LONG t = e->GetType();
  return t == kElementText || t == kElementHeadline || t == kElementTextHeadline || t == kElementEntry ||
         t == kElementTabHeaderOpener || t == kElementSubTabOpener || t == kElementTabCloser;
}

std::string Component(double c) {
  // Expects a component from 0 to 1 and cuts off the fraction: 0.5 gives 127.5 and so "127", 1.0
  // gives "255".
  return std::to_string(LONG(c * 255.0));
}

}  // namespace

// ---- tree links ----

void InsertPage(HelpPage* page, HelpPage* target, LONG mode) {
  // The page must be new or already unlinked, since its old sibling and parent links are
  // overwritten here without repairing the neighbours. A page can't be its own target, as it would
  // then point at itself.
  if (!page || !target || page == target) return;
  switch (mode) {
    case kInsertLastChild:
      if (HelpPage* last = target->GetLastChild()) {
        last->next = page;
        page->pred = last;
      } else {
        target->down = page;
        page->pred = nullptr;
      }
      page->next = nullptr;
      page->up = target;
      break;
    case kInsertNext:
      page->up = target->up;
      page->pred = target;
      // The page takes over the target's old successor before target->next is changed; the other
      // way round the rest of the sibling list would be lost.
      page->next = target->next;
      if (target->next) target->next->pred = page;
      target->next = page;
      break;
    case kInsertFirstChild:
      page->up = target;
      page->pred = nullptr;
      page->next = target->down;
      if (target->down) target->down->pred = page;
      target->down = page;
      break;
    default: break;
  }
}

LONG AskInsertMode() {
  BaseContainer menu;
  menu.SetString(kMenuAsChild, "As Child");
  menu.SetString(kMenuAsNext, "As Next");
  switch (ShowPopupMenu(menu, 0)) {
    case kMenuAsChild: return kInsertLastChild;
    case kMenuAsNext: return kInsertNext;
    // Any other result, such as a closed popup, becomes the dismissed value, which AddPage turns
    // down.
    default: return kInsertDismissed;
  }
}

// ---- page tree ----

void* DesignerHelpNavigation::GetFirst(void* root, void*) {
  return root ? FirstTopLevelPage(*static_cast<HelpSystem*>(root)) : nullptr;
}

void DesignerHelpNavigation::GetColors(void*, void*, void* obj, GeData* normal, GeData* selected) {
  // Selected rows are white whatever their kind. For kinds without a case below, the normal colour
  // is left as the caller set it.
  if (selected) *selected = GeData(Vector(1, 1, 1));
  if (!normal || !obj) return;
  switch (P(obj)->kind) {
    case kHelpChapter: *normal = GeData(Vector(0.44, 0.67, 0.9)); break;
    case kHelpChapterTabs:
    case kHelpTab: *normal = GeData(Vector(0.9, 0.3, 0.15)); break;
    case kHelpProduct: *normal = GeData(Vector(0.46, 0.58, 0.7)); break;
    default: break;
  }
}

LONG DesignerHelpNavigation::GetDragType(void*, void*, void* obj) { return obj ? P(obj)->kind : -1; }

LONG DesignerHelpNavigation::DragStart(void*, void*, void* obj) {
  // The root and the products stay where they are; every other kind may be dragged, though
  // AcceptDragObject still decides where it can land.
  return obj && P(obj)->kind != kHelpRoot && P(obj)->kind != kHelpProduct ? 1 : 0;
}

void DesignerHelpNavigation::Select(void* root, void* userdata, void* obj, LONG mode) {
  QuarnHelpDesignerDialog* dlg = D(userdata);
  // The base class works on the link record, not on the dialog, so its address is passed on. This
  // runs first because the updates below read the active page.
  HelpNavigation::Select(root, dlg ? &dlg->link_ : nullptr, obj, mode);
  if (!dlg || !obj || P(obj)->kind == kHelpLink) return;
  dlg->UpdatePageGadgets();
  dlg->ShowElements();
  dlg->UpdateElementGadgets();
}

LONG DesignerHelpNavigation::AcceptDragObject(void*, void*, void* obj, LONG, void* dragobject, Bool&) {
  const HelpPage* target = P(obj);
  const HelpPage* dragged = P(dragobject);
  // A page dropped into its own branch would cut the branch off the tree.
  if (!target || !dragged || IsDescendant(target, dragged)) return INSERT_NONE;
  // The kinds on both sides decide whether the page lands below the target or after it; a pair
  // that isn't listed is refused. A chapter dropped on another chapter goes after it, but on its
  // own parent it goes under it. With chapters B and C under A, dropping C on A makes C the first
  // child, because InsertObject turns INSERT_UNDER into a first-child insert.
  const LONG to = target->kind;
  switch (dragged->kind) {
    case kHelpChapter:
      if (to == kHelpChapter) return target == dragged->up ? INSERT_UNDER : INSERT_AFTER;
      if (to == kHelpChapterTabs) return INSERT_AFTER;
      if (to == kHelpProduct) return INSERT_UNDER;
      break;
    case kHelpPage:
      if (to == kHelpChapter || to == kHelpRoot || to == kHelpProduct) return INSERT_UNDER;
      if (to == kHelpChapterTabs) return INSERT_AFTER;
      break;
    case kHelpChapterTabs:
      if (to == kHelpChapter) return INSERT_UNDER;
      if (to == kHelpChapterTabs) return INSERT_AFTER;
      break;
    case kHelpTab:
      if (to == kHelpChapterTabs) return INSERT_UNDER;
      if (to == kHelpTab) return INSERT_AFTER;
      break;
    default: break;
  }
  return INSERT_NONE;
}

void DesignerHelpNavigation::InsertObject(void* root, void* userdata, void* obj, LONG, void* dragobject,
                                          LONG insertmode, Bool) {
  HelpPage* target = P(obj);
  HelpPage* dragged = P(dragobject);
  // The same branch test as in AcceptDragObject is repeated, since relinking a page below itself
  // would form a loop.
  if (!target || !dragged || IsDescendant(target, dragged)) return;
  // The mode is settled before anything is unlinked, so an unsupported insert mode leaves the page
  // in its old place.
  const LONG mode = insertmode == INSERT_AFTER ? kInsertNext : insertmode == INSERT_UNDER ? kInsertFirstChild : -1;
  if (mode < 0) return;
  // Unlinking comes first so that InsertPage sees the target's updated links. With siblings A and
  // B, dropping B after A would otherwise make B its own successor.
  Unlink(dragged);
  InsertPage(dragged, target, mode);
}

Bool DesignerHelpNavigation::DoubleClick(void* root, void* userdata, void* obj, LONG, const BaseContainer&) {
  if (!obj) return TRUE;
  String name = P(obj)->title;
  // Cancelling the rename keeps the title. The refresh below runs in both cases, and it also
  // updates the name field if the renamed page is the active one.
  if (RenameDialog(&name)) P(obj)->title = name;
  if (QuarnHelpDesignerDialog* dlg = D(userdata)) {
    if (dlg->link_.tree) dlg->link_.tree->Refresh();
    dlg->UpdatePageGadgets();
  }
  return TRUE;
}

void DesignerHelpNavigation::DeletePressed(void* root, void* userdata) {
  QuarnHelpDesignerDialog* dlg = D(userdata);
  auto* help = static_cast<HelpSystem*>(root);
  if (!help) return;
  HelpPage* active = help->GetActivePage();
  // The root can't be deleted, so there is always a page left to attach others to once the help
  // has a root.
  if (!active || active->kind == kHelpRoot) return;
  // The element list must not keep showing elements of a page about to go.
  if (dlg && dlg->current_ && (dlg->current_ == active || IsDescendant(dlg->current_, active))) {
    dlg->current_ = nullptr;
    if (dlg->elementList_) dlg->elementList_->SetRoot(nullptr, &dlg->elementFunctions_, &dlg->elementLink_);
  }
  // From here on the active pointer must not be used. The page that is active afterwards is asked
  // for again and may be null, which the calls below accept.
  help->RemovePage(active);
  if (!dlg) return;
  HelpPage* now = help->GetActivePage();
  if (now) now->active = 1;
  dlg->ShowPage(now);
  dlg->UpdatePageGadgets();
  dlg->ShowElements();
  dlg->UpdateElementGadgets();
  dlg->OpenPreview(now);
}

// ---- dialog ----

QuarnHelpDesignerDialog::QuarnHelpDesignerDialog() : elementLink_{this, nullptr} {}
QuarnHelpDesignerDialog::~QuarnHelpDesignerDialog() = default;

Bool QuarnHelpDesignerDialog::CreateLayout() {
  // The help is read again at every layout, from the folder of the language shown now.
  current_ = nullptr;
  const Filename index = GetHelpIndexPath();
  // Replacing help_ destroys the previous help system with it, which is why current_ is cleared
  // above and the link record, holding a raw pointer to it, is rebuilt below.
  help_ = std::make_unique<DesignerHelpSystem>(GeGetPluginPath(), index);
  // Resetting the record also drops the tree and viewer pointers of the previous layout; both are
  // filled in again once the new gadgets exist.
  link_ = HelpLinkRecord{};
  link_.help = help_.get();

  SetTitle("Quarn Help Designer");
  MenuFlushAll();
  MenuSubBegin("File");
  MenuAddCommand(12097);
  MenuSubEnd();
  MenuFinished();

  GroupBeginInMenuLine();
  GroupBegin(0, BFH_RIGHT, 4, 1, String(), 0);
  GroupBorderSpace(5, 5, 5, 5);
  GroupSpace(5, 0);
  AddButton(kDesignerRevert, BFH_LEFT, 0, 0, "Revert to saved..");
  AddButton(kDesignerSaveLayout, BFH_LEFT, 0, 0, "Save Layout..");
  AddButton(kDesignerSavePage, BFH_LEFT, 0, 0, "Save Selected Page..");
  AddButton(kDesignerExport, BFH_LEFT, 0, 0, "Export Documentation");
  GroupEnd();
  GroupEnd();

  BaseContainer treeSettings;
  treeSettings.SetBool('tvnm', TRUE);
  treeSettings.SetBool('tver', TRUE);
  treeSettings.SetBool('tvck', TRUE);
  treeSettings.SetLong('brdr', 1);

  GroupBegin(kDesignerOuterGroup, BFH_SCALEFIT | BFV_SCALEFIT, 2, 1, String(), 0);
  // A grid of two by two cells, filled in the order the gadgets are added: the page tree and
  // element list on top, the page and element settings below them.
  GroupBegin(kDesignerEditGroup, BFH_SCALEFIT | BFV_SCALEFIT, 2, 2, String(), 0);
  GroupBorderSpace(5, 5, 5, 5);
  link_.tree = static_cast<TreeViewCustomGui*>(AddCustomGui(kDesignerPageTree, CUSTOMGUI_TREEVIEW, String(),
                                                            BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, treeSettings));
  elementList_ = static_cast<TreeViewCustomGui*>(AddCustomGui(kDesignerElementList, CUSTOMGUI_TREEVIEW, String(),
                                                              BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, treeSettings));
  elementLink_.elementList = elementList_;

  GroupBegin(1952, BFH_SCALEFIT | BFV_TOP, 1, 0, "Chapters/Pages", 0);
  GroupBorder(BORDER_GROUP_IN);
  GroupBorderSpace(5, 5, 5, 5);
  GroupBegin(1953, BFH_SCALEFIT, 4, 1, String(), 0);
  AddButton(kDesignerChapter, BFH_SCALEFIT, 0, 0, "Chapter");
  AddButton(kDesignerPage, BFH_SCALEFIT, 0, 0, "Page");
  AddButton(kDesignerObjectChapter, BFH_SCALEFIT, 0, 0, "Object Chapter");
  AddButton(kDesignerObjectPage, BFH_SCALEFIT, 0, 0, "Object Page");
  GroupEnd();
  GroupBegin(1954, BFH_SCALEFIT, 2, 0, String(), 0);
  AddStaticText(2015, BFH_LEFT, 0, 0, "File name", 0);
  AddEditText(kDesignerFileName, BFH_SCALEFIT);
  AddStaticText(2016, BFH_LEFT, 0, 0, "Page name", 0);
  AddEditText(kDesignerPageName, BFH_SCALEFIT);
  AddStaticText(2017, BFH_LEFT, 0, 0, "Icon file name", 0);
  AddEditText(kDesignerIconName, BFH_SCALEFIT);
  GroupEnd();
  GroupEnd();

  GroupBegin(1955, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0, "Page Elements", 0);
  GroupBorder(BORDER_GROUP_IN);
  GroupBorderSpace(5, 5, 5, 5);
  GroupBegin(1956, BFH_SCALEFIT, 4, 1, String(), 0);
  AddButton(kDesignerTabOpener, BFH_SCALEFIT, 0, 0, "Tab Opener");
  AddButton(kDesignerSubtab, BFH_SCALEFIT, 0, 0, "Subtab");
  AddButton(kDesignerCloser, BFH_SCALEFIT, 0, 0, "(Sub)Tab Closer");
  AddButton(kDesignerEntry, BFH_SCALEFIT, 0, 0, "Entry");
  GroupEnd();
  GroupBegin(1957, BFH_SCALEFIT | BFV_SCALEFIT, 3, 0, String(), 0);
  AddStaticText(2027, BFH_LEFT, 0, 0, "Name", 0);
  AddEditText(kDesignerName, BFH_SCALEFIT);
  // The grid has three columns, so an empty text fills the last cell of each row. Only the Content
  // row uses that cell, for the column of formatting buttons.
  AddStaticText(0, BFH_LEFT, 0, 0, String(), 0);
  AddStaticText(2028, BFH_LEFT, 0, 0, "Subgroup Name", 0);
  AddEditText(kDesignerSubgroup, BFH_SCALEFIT);
  AddStaticText(0, BFH_LEFT, 0, 0, String(), 0);
  AddStaticText(2029, BFH_LEFT, 0, 0, "Entry ID", 0);
  AddEditText(kDesignerEntryId, BFH_SCALEFIT);
  AddStaticText(0, BFH_LEFT, 0, 0, String(), 0);
  AddButton(kDesignerEntryImageButton, BFH_LEFT, 0, 0, "Entry image");
  AddEditText(kDesignerEntryImage, BFH_SCALEFIT);
  AddStaticText(0, BFH_LEFT, 0, 0, String(), 0);
  AddStaticText(2030, BFH_LEFT | BFV_TOP, 0, 0, "Content", 0);
  AddMultiLineEditText(kDesignerContent, BFH_SCALEFIT | BFV_SCALEFIT);
  GroupBegin(1958, BFV_TOP, 1, 0, String(), 0);
  AddButton(kDesignerBold, BFH_LEFT, 50, 0, "Bold");
  AddButton(kDesignerItalic, BFH_LEFT, 50, 0, "Italic");
  AddButton(kDesignerColor, BFH_LEFT, 50, 0, "Color");
  AddButton(kDesignerLink, BFH_LEFT, 50, 0, "Link");
  AddButton(kDesignerImage, BFH_LEFT, 50, 0, "Image");
  GroupEnd();
  GroupEnd();
  GroupEnd();
  GroupEnd();  // 1951

  link_.viewer = static_cast<HtmlViewerCustomGui*>(AddCustomGui(kDesignerPreview, CUSTOMGUI_HTMLVIEWER, String(),
                                                                BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, BaseContainer()));
  GroupEnd();  // 1950
  // The editing side gets 60 parts of the width and the preview 40. The weights can be loaded only
  // after the groups they name have been created.
  GroupWeightsLoad(kDesignerOuterGroup, Weights({60, 40}, {}));
  GroupWeightsLoad(kDesignerEditGroup, Weights({35, 65}, {35, 65}));

  // Must come last, as it needs the viewer, both tree views and help_ in place.
  InitDesigner();
  return TRUE;
}

// Used for the first layout and again by the revert command, so it has to work on a dialog that
// was already filled. Without a viewer it does nothing.
void QuarnHelpDesignerDialog::InitDesigner() {
  if (!link_.viewer || !help_) return;
  BaseContainer columns;
  columns.SetLong(kTreeColumn, LV_TREE);
  columns.SetLong(kHelpColumnIcon, LV_USER);
  if (link_.tree) link_.tree->SetLayout(2, columns);
  if (elementList_) elementList_->SetLayout(2, columns);

  BaseFile f;
  // If the index can't be opened, the page list stays as it is, empty after a new layout or a
  // revert. The code below therefore allows for a missing active page.
  if (f.Open(GetHelpIndexPath(), FILEOPEN_READ, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA)) {
    LONG cell = 0;
    help_->Load(&f, nullptr, &cell);
    f.Close();
  }
  // The page saved as the active one is active again, so a save after loading keeps every byte.
  for (LONG i = 0; i < help_->GetPageCount(); ++i) {
    HelpPage* p = help_->GetPage(i);
    // A flagged page that is already the active one needs no change; the search ends at the first
    // flagged page with another id.
    if (p->active && p->id != help_->GetActiveId()) {
      help_->SetActivePage(p->id);
      break;
    }
  }
  HelpPage* active = help_->GetActivePage();
  if (active) active->active = 1;
  link_.viewer->SetURLCallback(PreviewLink, this);
  if (link_.tree) link_.tree->SetRoot(help_.get(), &pageFunctions_, this);
  ShowPage(active);
  UpdatePageGadgets();
  ShowElements();
  UpdateElementGadgets();
}

Bool QuarnHelpDesignerDialog::InitValues() {
  if (!GeDialog::InitValues()) return FALSE;
  // The preview opens on the first page, independent of the page that InitDesigner made active.
  // Storing the address as well lets ReloadPreview and OnPreviewUrl know what is shown.
  if (link_.viewer && help_ && help_->GetFirstPage()) {
    link_.currentPage = help_->GetFirstPage()->file.GetString();
    link_.viewer->SetUrl(link_.currentPage);
  }
  return TRUE;
}

String QuarnHelpDesignerDialog::FieldText(LONG id) const {
  String text;
  GetString(id, text);
  return text;
}

void QuarnHelpDesignerDialog::ShowPage(HelpPage* page) {
  // Every ancestor is opened, or the row would stay hidden in a folded branch. A null page skips
  // this and just redraws the tree.
  for (HelpPage* p = page ? page->up : nullptr; p; p = p->up) p->opened = 1;
  if (!link_.tree) return;
  if (page) link_.tree->ShowObject(page);
  link_.tree->Refresh();
}

void QuarnHelpDesignerDialog::ShowElements() {
  // An active page that is not a DesignerPage gives null here, which empties the element list. The
  // same pointer is later the root for deleting elements, so this must be called after each change
  // of the active page.
  current_ = help_ ? dynamic_cast<DesignerPage*>(help_->GetActivePage()) : nullptr;
  if (!elementList_) return;
  elementList_->SetRoot(current_, &elementFunctions_, &elementLink_);
  elementList_->Refresh();
}

void QuarnHelpDesignerDialog::OpenPreview(const HelpPage* page) {
  if (!page || !link_.viewer) return;
  link_.currentPage = page->file.GetString();
  link_.viewer->SetUrl(link_.currentPage);
}

void QuarnHelpDesignerDialog::ReloadPreview() {
  // Setting the same address again makes the viewer show what an export has just written to that
  // file.
  if (link_.viewer) link_.viewer->SetUrl(link_.currentPage);
}

void QuarnHelpDesignerDialog::UpdatePageGadgets() {
  HelpPage* page = help_ ? help_->GetActivePage() : nullptr;
  if (!page || page->kind == kHelpLink) return;
  SetString(kDesignerPageName, page->title);
  SetString(kDesignerFileName, help_->GetPagePath(page, FALSE, TRUE));
  auto* designer = dynamic_cast<DesignerPage*>(page);
  SetString(kDesignerIconName, designer ? designer->GetIconName() : String());
  const LONG k = page->kind;
  const bool underRoot = page->up && page->up->kind == kHelpRoot;
  // The numbers are page kinds. They must agree with the branches in CreatePageCommand, since an
  // enabled button without a matching branch would do nothing when pressed.
  Enable(kDesignerChapter, k == 0 || k == 1 || k == 5 || k == 6);
  Enable(kDesignerObjectChapter, k == 0 || (k == 1 && !underRoot) || k == 2 || k == 6);
  Enable(kDesignerPage, k == 0 || k == 1 || k == 2 || k == 5 || k == 6);
  Enable(kDesignerObjectPage, k == 2 || k == 3);
  Enable(kDesignerIconName, k == 2 || k == 6);
}

void QuarnHelpDesignerDialog::UpdateElementGadgets() {
  static constexpr LONG kFields[] = {kDesignerName, kDesignerSubgroup, kDesignerEntryId, kDesignerContent,
                                     kDesignerEntryImage, kDesignerEntryImageButton};
  static constexpr LONG kButtons[] = {kDesignerTabOpener, kDesignerSubtab, kDesignerEntry, kDesignerCloser};
  HelpPage* active = help_ ? help_->GetActivePage() : nullptr;
  auto* page = dynamic_cast<DesignerPage*>(active);
  // These kinds carry no editable elements here, so the fields are both disabled and cleared; text
  // left from the previous page would look as if it belonged to this one.
  if (!page || page->kind == kHelpChapter || page->kind == kHelpRoot || page->kind == kHelpProduct) {
    for (LONG id : kFields) Enable(id, FALSE), SetString(id, String());
    for (LONG id : kButtons) Enable(id, FALSE);
    return;
  }
  const HTMLElement* s = page->FindElement(LONG(page->GetSelectedElementId()));
  // A type of -1 stands for no selection, both here and in ElementCommand. It has its own case
  // below, which enables everything.
  const LONG type = s ? s->GetType() : -1;
  auto fields = [&](bool name, bool sub, bool entry, bool content, bool image) {
    Enable(kDesignerName, name);
    Enable(kDesignerSubgroup, sub);
    Enable(kDesignerEntryId, entry);
    Enable(kDesignerContent, content);
    Enable(kDesignerEntryImage, image);
    Enable(kDesignerEntryImageButton, image);
  };
  auto buttons = [&](bool opener, bool subtab, bool entry, bool closer) {
    Enable(kDesignerTabOpener, opener);
    Enable(kDesignerSubtab, subtab);
    Enable(kDesignerEntry, entry);
    Enable(kDesignerCloser, closer);
  };
  switch (type) {
    case -1: fields(true, true, true, true, true), buttons(true, true, true, true); break;
    case kElementBody:
    case kElementLinkMenu:
    case kElementTabMenu:
    case kElementTabCloser:
    case kElementHierarchyMenu: fields(false, false, false, false, false), buttons(false, true, true, true); break;
    case kElementText:
    case kElementHeadline:
    case kElementTextHeadline:
    case kElementTabHeaderOpener: fields(true, false, false, true, false); break;
    case kElementEntry: fields(true, false, true, true, true), buttons(false, true, true, true); break;
    case kElementSubTabOpener: fields(true, true, false, true, false), buttons(false, false, true, true); break;
    default: break;  // an image keeps the gadgets as they are
  }
  SetString(kDesignerName, s ? s->GetName() : String());
  const auto* entry = dynamic_cast<const HTMLEntry*>(s);
  const auto* subtab = dynamic_cast<const HTMLSubTab_Opener*>(s);
  SetString(kDesignerSubgroup, subtab ? subtab->GetEntryId() : String());
  SetString(kDesignerEntryId, entry ? entry->GetEntryId() : String());
  SetString(kDesignerEntryImage, entry ? entry->GetImage() : String());
  // The cast below is unchecked, so this list may hold only types derived from HTMLText. It also
  // guards against null, as without a selection the type is -1 and matches none of them.
  const bool hasText = type == kElementText || type == kElementHeadline || type == kElementTextHeadline ||
                       type == kElementEntry || type == kElementTabHeaderOpener || type == kElementSubTabOpener;
  SetString(kDesignerContent, hasText ? static_cast<const HTMLText*>(s)->GetText() : String());
}

HelpPage* QuarnHelpDesignerDialog::AddPage(Bool ask, LONG kind, const String& name, HelpPage* target, LONG mode) {
  if (!help_ || !target) return nullptr;
  // With ask set, the popup decides the position and the mode argument is ignored; callers pass 0
  // for it then.
  const LONG where = ask ? AskInsertMode() : mode;
  // A dismissed popup makes nothing: a page outside the tree could be neither seen nor saved.
  if (where != kInsertLastChild && where != kInsertNext && where != kInsertFirstChild) return nullptr;
  // A new page is placed in the same folder as its target. A target without a file falls back to
  // the help's root folder.
  Filename folder = target->file.Content() ? target->file.GetDirectory() : help_->GetRootFolder();
  if (kind == kHelpProduct) {
    // A product gets a folder of its own directly below the root folder, and an existing one is
    // reused. A refused name or a failed creation returns before a page is made, so no half-built
    // page is left behind.
    if (!IsPlainFolderName(name.Std())) return nullptr;
    folder = help_->GetRootFolder() + Filename(name);
    if (!GeFExist(folder, TRUE) && !GeFCreateDir(folder)) return nullptr;
  }
  // The file name is chosen before CreatePage, while the page list still holds just the other
  // pages. The extension is taken from the target's file.
  const Filename file = UniqueNewFile(*help_, folder, target->file.GetSuffix());
  HelpPage* page = help_->CreatePage(kind);
  if (!page) return nullptr;
  help_->InitPage(page, kind, name, file.GetString(), FALSE, 0);
  help_->SetActivePage(page->id);
  page->active = 1;
  // Until this call the page exists in the help system but hangs nowhere in the tree.
  InsertPage(page, target, where);
  return page;
}

// The active page must not be null; Command checks that. Its kind and the button together choose
// what is made and where, and a combination without a branch makes nothing.
void QuarnHelpDesignerDialog::CreatePageCommand(LONG button, HelpPage* a) {
  const LONG k = a->kind;
  const bool underRoot = a->up && a->up->kind == kHelpRoot;
  // The product's name is asked for first because it also becomes the folder name. Cancelling
  // returns null and ends the command without changes.
  auto product = [&](LONG mode) -> HelpPage* {
    String name("Product");
    if (!RenameDialog(&name)) return nullptr;
    return AddPage(FALSE, kHelpProduct, name, a, mode);
  };
  HelpPage* made = nullptr;
  switch (button) {
    case kDesignerChapter:
      // Directly below the root the chapter button makes products instead: as the last child of
      // the root itself, or next to a plain page that sits there.
      if (k == kHelpChapter) made = AddPage(TRUE, kHelpChapter, "Chapter", a, 0);
      else if (k == kHelpPage) made = underRoot ? product(kInsertNext) : AddPage(FALSE, kHelpChapter, "Chapter", a, kInsertNext);
      else if (k == kHelpRoot) made = product(kInsertLastChild);
      else if (k == kHelpProduct) {
        // On a product the answer changes the kind too: as a child it is a chapter, as the next
        // sibling another product.
        const LONG mode = AskInsertMode();
        if (mode == kInsertLastChild) made = AddPage(FALSE, kHelpChapter, "Chapter", a, kInsertLastChild);
        else if (mode == kInsertNext) made = product(kInsertNext);
      }
      break;
    case kDesignerObjectChapter:
      if (k == kHelpChapter) made = AddPage(TRUE, kHelpChapterTabs, "Object Chapter", a, 0);
      else if ((k == kHelpPage && !underRoot) || k == kHelpChapterTabs)
        made = AddPage(FALSE, kHelpChapterTabs, "Object Chapter", a, kInsertNext);
      else if (k == kHelpProduct) made = AddPage(FALSE, kHelpChapterTabs, "Object Chapter", a, kInsertLastChild);
      break;
    case kDesignerPage:
      if (k == kHelpChapter || k == kHelpProduct) made = AddPage(TRUE, kHelpPage, "Page", a, 0);
      else if (k == kHelpPage || k == kHelpChapterTabs) made = AddPage(FALSE, kHelpPage, "Page", a, kInsertNext);
      else if (k == kHelpRoot) made = AddPage(FALSE, kHelpPage, "Page", a, kInsertLastChild);
      break;
    case kDesignerObjectPage:
      if (k == kHelpChapterTabs) made = AddPage(FALSE, kHelpTab, "Object Page", a, kInsertLastChild);
      else if (k == kHelpTab) made = AddPage(FALSE, kHelpTab, "Object Page", a, kInsertNext);
      break;
    default: break;
  }
  // A dismissed popup, a cancelled name or a failed creation all end here, with the old page still
  // active.
  if (!made) return;
  ShowPage(made);
  OpenPreview(made);
  UpdatePageGadgets();
  ShowElements();
  UpdateElementGadgets();
}

HTMLElement* QuarnHelpDesignerDialog::AddElement(LONG type, HTMLElement* after) {
  auto* page = dynamic_cast<DesignerPage*>(help_ ? help_->GetActivePage() : nullptr);
  if (!page) return nullptr;
  HTMLElement* e = page->CreateElement(type, TRUE, FALSE);
  if (!e) return nullptr;
  // Links the new element between the given one and its successor. Inserting X after A in A, B
  // gives A, X, B, with both directions updated. Null skips this, as when the tab opener is added
  // to a page that has no elements yet.
  if (after) {
    e->previous = after;
    e->next = after->next;
    if (after->next) after->next->previous = e;
    after->next = e;
  }
  page->SetSelectedElement(ULONG(e->id));
  e->selected = TRUE;
  return e;
}

void QuarnHelpDesignerDialog::AppendContent(const String& text, HTMLElement* selected) {
  // Starts from the text in the field and always appends at the end, whatever the cursor position.
  // The element is then set directly; if no text element is selected, the addition shows in the
  // field only.
  const String content = FieldText(kDesignerContent) + text;
  SetString(kDesignerContent, content);
  if (IsTextElement(selected)) static_cast<HTMLText*>(selected)->SetText(content);
}

void QuarnHelpDesignerDialog::ElementCommand(LONG id, HelpPage* active) {
  auto* page = dynamic_cast<DesignerPage*>(active);
  HTMLElement* s = page ? page->GetSelectedElement() : nullptr;
  const LONG type = s ? s->GetType() : -1;
  // The formatting buttons wrap the clipboard text, not a selection in the content field. An empty
  // clipboard gives an empty pair of tags.
  const String clip = ClipboardText();
  // Read for every id, but only the cases of edit fields make use of it.
  const String field = FieldText(id);
  HTMLElement* added = nullptr;
  switch (id) {
    case kDesignerTabOpener:
      // The opener is accepted only as the very first element of a page.
      if (page && page->GetElementCount() == 0) added = AddElement(kElementTabHeaderOpener, nullptr);
      break;
    case kDesignerSubtab:
      if (type == kElementEntry || type == kElementTabHeaderOpener || type == kElementTabCloser) {
        added = AddElement(kElementSubTabOpener, s);
      } else if (type == kElementSubTabOpener) {
        // An open subtab has to be closed before the next one starts. With entry E and subtab A,
        // and A selected, the result is E, A, closer, new subtab, and the new subtab ends up
        // selected.
        HTMLElement* closer = AddElement(kElementTabCloser, s);
        added = AddElement(kElementSubTabOpener, closer);
      }
      break;
    case kDesignerEntry:
      // The range test depends on the order of the element constants: every type from entry to
      // closer counts as part of a tab. A new constant placed between them would be accepted here
      // as well.
      if (type >= kElementEntry && type <= kElementTabCloser) added = AddElement(kElementEntry, s);
      break;
    case kDesignerCloser:
      if (type >= kElementEntry && type <= kElementTabCloser) added = AddElement(kElementTabCloser, s);
      break;
    case kDesignerName:
      if (s) s->SetName(field);
      break;
    case kDesignerSubgroup:
      if (type == kElementSubTabOpener) static_cast<HTMLSubTab_Opener*>(s)->SetEntryId(field);
      break;
    case kDesignerEntryId:
      if (type == kElementEntry) static_cast<HTMLEntry*>(s)->SetEntryId(field);
      break;
    case kDesignerContent:
      if (IsTextElement(s)) static_cast<HTMLText*>(s)->SetText(field);
      break;
    case kDesignerEntryImage:
      if (type == kElementEntry) static_cast<HTMLEntry*>(s)->SetImage(field);
      break;
    case kDesignerBold: AppendContent(String("<b>") + clip + String("</b>"), s); break;
    case kDesignerItalic: AppendContent(String("<i>") + clip + String("</i>"), s); break;
    case kDesignerLink: {
      String name("filename.html");
      if (RenameDialog(&name))
        AppendContent(String("<a href=\"") + name +
                          String("\" onclick=\"Hide('SERVER_MINSUBSTEPS'); return true;\">") + clip + String("</a>"),
                      s);
      break;
    }
    case kDesignerImage: {
      String name("imagename.jpg");
      // The doubled closing quote is what stored pages carry.
      if (RenameDialog(&name)) AppendContent(String("<img src=\"../../img/") + name + String("\" border=\"0\"\">"), s);
      break;
    }
    case kDesignerColor: {
      // White is the starting colour. A choice of (1, 0.5, 0) is written as rgb(255,127,0).
      Vector col(1, 1, 1);
      if (ColorDialog(0, col))
        AppendContent(String("<span style=\"color:rgb(" + Component(col.x) + "," + Component(col.y) + "," +
                             Component(col.z) + ");\">") +
                          clip + String("</span>"),
                      s);
      break;
    }
    case kDesignerEntryImageButton: {
      Filename chosen = help_->GetImageFolder();
      const String title("Select Image..");
      if (chosen.FileSelect(FILESELECTTYPE_IMAGES, FILESELECT_LOAD, &title, String("jpg"))) {
        // Just the file name is kept, without its folder, so the stored entry doesn't depend on
        // where the help is installed.
        const String name = chosen.GetFile().GetString();
        SetString(kDesignerEntryImage, name);
        if (type == kElementEntry) static_cast<HTMLEntry*>(s)->SetImage(name);
      }
      break;
    }
    default: break;
  }
  // Plain field edits stop here. The refresh below would write the fields again from the element
  // while the user is still typing.
  if (!added) return;
  ShowElements();
  UpdateElementGadgets();
}

Bool QuarnHelpDesignerDialog::Command(LONG id, const BaseContainer&) {
  HelpPage* active = help_ ? help_->GetActivePage() : nullptr;
  // Every handler below can rely on an active page. Without one, no command does anything, and it
  // still counts as handled.
  if (!active) return TRUE;
  switch (id) {
    case kDesignerRevert:
      // The list and current_ point at pages that ClearPages is about to remove, so both are
      // detached first. The local active pointer is stale after that call and must not be used in
      // this case.
      current_ = nullptr;
      if (elementList_) elementList_->SetRoot(nullptr, &elementFunctions_, &elementLink_);
      help_->ClearPages();
      InitDesigner();
      break;
    case kDesignerSaveLayout: {
      const Filename index = GetHelpIndexPath();
      if (GeFExist(index.GetDirectory(), TRUE)) {
        // Renumbering comes before saving so that the index is written with the new ids. If the
        // index folder doesn't exist, both steps are skipped, while the pages are exported either
        // way.
        help_->RenumberPages();
        help_->SaveIndex(index);
      }
      help_->ExportPages();
      ReloadPreview();
      break;
    }
    case kDesignerSavePage:
      help_->ExportPage(active);
      ReloadPreview();
      break;
    case kDesignerExport:
      help_->ExportPages();
      ReloadPreview();
      break;
    case kDesignerChapter:
    case kDesignerObjectChapter:
    case kDesignerPage:
    case kDesignerObjectPage: CreatePageCommand(id, active); break;
    case kDesignerFileName:
      help_->SetPageFile(active, FieldText(id));
      break;
    case kDesignerPageName:
      active->title = FieldText(id);
      // The title is also the row text in the page tree, so the tree has to be redrawn.
      ShowPage(active);
      UpdatePageGadgets();
      break;
    case kDesignerIconName: help_->SetPageIconFile(active, FieldText(id)); break;
    default: ElementCommand(id, active); break;
  }
  return TRUE;
}

// Handles a parameter dragged from an object onto the entry id or name field. While the drag
// hovers, only the fields change, as a preview; the element is written when the drag finishes.
LONG QuarnHelpDesignerDialog::Message(const BaseContainer& msg, BaseContainer& result) {
  if (msg.GetId() != BFM_DRAGRECEIVE) return GeDialog::Message(msg, result);
  auto* page = dynamic_cast<DesignerPage*>(help_ ? help_->GetActivePage() : nullptr);
  auto* entry = dynamic_cast<HTMLEntry*>(page ? page->GetSelectedElement() : nullptr);
  // The drag has left without a drop, so the fields go back to the stored values of the selected
  // entry, or to empty if no entry is selected.
  if (msg.GetBool(BFM_DRAG_LOST)) {
    SetString(kDesignerName, entry ? entry->GetName() : String());
    SetString(kDesignerEntryId, entry ? entry->GetEntryId() : String());
    return GeDialog::Message(msg, result);
  }
  const LONG target = CheckDropArea(kDesignerEntryId, msg, TRUE, TRUE) ? kDesignerEntryId
                      : CheckDropArea(kDesignerName, msg, TRUE, TRUE) ? kDesignerName
                                                                      : 0;
  if (!target) return GeDialog::Message(msg, result);
  LONG type = 0;
  void* object = nullptr;
  if (!GetDragObject(msg, &type, &object) || type != DRAGTYPE_DESCID || !object)
    return SetDragDestination(MOUSE_FORBIDDEN, target);
  const auto* drag = static_cast<const DescPropertyDragData*>(object);
  // Only the first object of a multiple selection is used to look up the parameter.
  auto* node = drag->arr ? static_cast<BaseList2D*>(drag->arr->GetIndex(0)) : nullptr;
  Description desc;
  if (!node || !node->GetDescription(&desc, 0)) return GeDialog::Message(msg, result);
  const BaseContainer* param = desc.GetParameterI(drag->did, nullptr);
  if (!param) return SetDragDestination(MOUSE_POINT_HAND, target);
  const String name = param->GetString(DESC_NAME);
  const String ident = param->GetString(DESC_IDENT);
  if (target == kDesignerName) SetString(kDesignerName, name);
  // The id is filled in for both targets, while the name changes only when the drag is over the
  // name field.
  SetString(kDesignerEntryId, ident);
  if (msg.GetBool(BFM_DRAG_FINISHED)) {
    // The drop counts as typing into the field.
    Command(target, BaseContainer(target));
    if (entry) {
      entry->SetEntryId(ident);
      if (target == kDesignerName) entry->SetName(name);
    }
    if (elementList_) elementList_->Refresh();
  }
  return SetDragDestination(MOUSE_POINT_HAND, target);
}

// Lets the tree and the fields follow a link clicked in the preview. External addresses and files
// that belong to no page leave the selection alone.
void QuarnHelpDesignerDialog::OnPreviewUrl(const String& url) {
  if (!help_) return;
  const std::string& u = url.Std();
  if (u.find("http") != std::string::npos) return;
  const std::string shown = Filename(link_.currentPage).GetFile().GetString().Std();
  // A link within the page already shown, such as a jump to an anchor, needs no new selection.
  if (!shown.empty() && u.find(shown) != std::string::npos) return;
  const std::size_t slash = u.rfind('/');
  const std::size_t html = u.rfind("html");
  if (slash == std::string::npos || html == std::string::npos || html < slash) return;
  // Cuts out the part from after the last slash through "html", which drops an anchor. For
  // "a/b/page.html#x" the slash is at 3 and "html" at 9, so 9 characters from position 4 give
  // "page.html".
  HelpPage* page = help_->FindPageByFileName(String(u.substr(slash + 1, html + 4 - slash - 1)));
  if (!page) return;
  help_->SetActivePage(page->id);
  page->active = 1;
  // The address is only recorded, not set in the viewer again, so that a later ReloadPreview
  // returns to the page the user went to.
  link_.currentPage = url;
  ShowPage(page);
  ShowElements();
  UpdatePageGadgets();
  UpdateElementGadgets();
}

void QuarnHelpDesignerDialog::DeletePressed(LONG treeId) {
  // Each tree's functions must get the same root and userdata that were given to its SetRoot,
  // because they cast both without a check.
  if (treeId == kDesignerPageTree && link_.tree) pageFunctions_.DeletePressed(help_.get(), this);
  if (treeId == kDesignerElementList && elementList_) elementFunctions_.DeletePressed(current_, &elementLink_);
}

// ---- command ----

Bool QuarnHelpDesigner::Execute(BaseDocument*) {
  // An asynchronous dialog stays open after this call returns, so dialog_ has to be a member that
  // lives as long as the command. The id must be the same as in RestoreLayout, or a saved layout
  // couldn't find the dialog.
  dialog_.Open(DLG_TYPE_ASYNC, ID_HELP_DESIGNER, -1, -1, 1200, 700);
  return TRUE;
}

Bool QuarnHelpDesigner::RestoreLayout(void* secret) { return dialog_.RestoreLayout(ID_HELP_DESIGNER, 0, secret); }

}  // namespace QUARN_GLOBAL
