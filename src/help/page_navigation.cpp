/*
 * Serves the rows of a tree view from one designer page: the root is the page, a row object is an
 * element, and the user data is the link to the dialog and the list. The walk follows the
 * elements' own links, while selecting, renaming and deleting change the page first and then
 * update the views.
 */
#include "help/page_navigation.h"

#include "host/dialogs.h"

namespace QUARN_GLOBAL {

namespace {
// The host hands back untyped pointers, so these casts hold only if the list was set up with
// exactly these types.
HTMLElement* E(void* obj) { return static_cast<HTMLElement*>(obj); }
DesignerPage* Page(void* root) { return static_cast<DesignerPage*>(root); }
DesignerElementLink* Link(void* userdata) { return static_cast<DesignerElementLink*>(userdata); }

void RefreshList(DesignerElementLink* link) {
  if (link && link->elementList) link->elementList->Refresh();
}
void UpdateFields(DesignerElementLink* link) {
  if (link && link->dialog) link->dialog->UpdateElementGadgets();
}
}  // namespace

void* PageNavigation::GetFirst(void* root, void*) { return root ? Page(root)->GetFirstElement() : nullptr; }
void* PageNavigation::GetNext(void*, void*, void* obj) { return obj ? E(obj)->next : nullptr; }
void* PageNavigation::GetPred(void*, void*, void* obj) { return obj ? E(obj)->previous : nullptr; }

void PageNavigation::GetColors(void*, void*, void*, GeData*, GeData* selected) {
  if (selected) *selected = GeData(Vector(1, 1, 1));
}

Bool PageNavigation::IsSelected(void*, void*, void* obj) { return obj && E(obj)->selected; }
String PageNavigation::GetName(void*, void*, void* obj) { return GetElementName(E(obj)); }

void PageNavigation::Select(void* root, void* userdata, void* obj, LONG) {
  if (!root || !obj) return;
  HTMLElement* element = E(obj);
  Page(root)->SetSelectedElement(ULONG(element->id));
  // IsSelected reads this flag to mark the row.
  element->selected = TRUE;
  UpdateFields(Link(userdata));
}

Bool PageNavigation::DoubleClick(void*, void* userdata, void* obj, LONG, const BaseContainer&) {
  if (obj) {
    String name = E(obj)->GetName();
    if (RenameDialog(&name)) E(obj)->SetName(name);
  }
  // Reached after a cancelled dialog too.
  RefreshList(Link(userdata));
  UpdateFields(Link(userdata));
  return TRUE;
}

void PageNavigation::GetBackgroundColor(void*, void*, void*, LONG, GeData* col) {
  if (col) *col = GeData();
}

void PageNavigation::DeletePressed(void* root, void* userdata) {
  if (!root) return;
  DesignerPage* page = Page(root);
  HTMLElement* selected = page->GetSelectedElement();
  if (!selected) return;
  page->RemoveElement(selected);
  // Asked again because the removal can pass the selection on: deleting b from a, b, c selects a.
  if (!page->GetSelectedElement()) return;
  RefreshList(Link(userdata));
  UpdateFields(Link(userdata));
}

}  // namespace QUARN_GLOBAL
