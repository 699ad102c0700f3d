/*
 * Keeps a help page as a list of HTML elements, reads and writes that list as a binary record, and
 * renders it as an HTML page. The constructors build frames around the list, such as the document
 * head, the hierarchy line and the menus. Rendering writes the frames' openings and bodies, then
 * the elements along their next links, then the frames' closings in reverse. The page owns its
 * elements, while previous and next are plain pointers between them that removal and reading must
 * keep valid. Each class must read its fields in the order it writes them, since records carry no
 * field marks.
 */
#include "help/designer_page.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace QUARN_GLOBAL {

namespace {

std::string Cp(const String& s) { return ToCodePage1252(s); }
std::string TitleOf(const HelpPage* page) { return Cp(GetElementName(page)); }
// Gives the last part of the path only; the callers that need a folder put it in front themselves.
std::string FileNameOf(const HelpPage* page) { return page ? Cp(page->file.GetFile().GetString()) : std::string(); }
LONG KindOf(const HelpPage* page) { return page ? page->kind : -1; }

// Smallest bytes of one stored element: type, id, selected byte, empty name; and its link record.
constexpr LLONG kMinElementBytes = 4 + 4 + 1 + 4 + 8;

// Used to hold a stored element count against what the file can still contain.
LLONG BytesLeft(BaseFile* file) { return file->GetLength() - file->GetPosition(); }

// ---- the element classes without fields of their own ----

class HTMLBody : public HTMLElement {
 public:
  explicit HTMLBody(DesignerPage* o) : HTMLElement(o, "Html Body") {}
  LONG GetType() const override { return kElementBody; }
  void WriteOpen(std::string& out) const override {
    // The root page lies one folder below the shared style and script files, other pages two.
    // Without an owner KindOf gives -1, so the deeper path is used.
    const std::string p = KindOf(owner) == kHelpRoot ? "../" : "../../";
    out += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\t\t\r\n <html "
           "xmlns=\"http://www.w3.org/1999/xhtml\"> \t\t\r\n <head> \t\t\r\n <meta http-equiv=\"Content-Type\" "
           "content=\"text/html; charset=utf-8\" /> \t\t\r\n <title>Quarn Documentation</title>";
    out += "<link href=\"" + p +
           "style.css\" rel=\"stylesheet\" type=\"text/css\" media=\"screen, projection\" />\r\n\t\t<script "
           "type=\"text/javascript\" src=\"";
    out += p + "jquery.min.js\"></script>\r\n\t\t<script type=\"text/javascript\" src=\"";
    out += p + "tools.js\"></script>\r\n\t\t<script type=\"text/javascript\" src=\"";
    out += p +
           "jquery.hashchange.min.js\"></script>\r\n\t\t<script type=\"text/javascript\"> $( document ).ready( "
           "function() { hashchanged(); });$(function(){$(window).hashchange( function(){ hashchanged(); "
           "})});</script>\r\n\r\n</head>\r\n<body>\r\n<div id=\"whole\">\r\n<div id=\"main\">\r\n<span "
           "style=\"font-weight: 900; font-size: 4em;\">QUARN</span><br>\r\n";
  }
  // Ends the two divs "main" and "whole" and the body and html tags opened in WriteOpen. As this
  // is the first frame, its closing is written last.
  void WriteClose(std::string& out) const override { out += "</div>\r\n</div>\r\n</body>\r\n</html>"; }
};

class HTMLLinkMenu : public HTMLElement {
 public:
  explicit HTMLLinkMenu(DesignerPage* o, const char* name = "Chapter Links") : HTMLElement(o, name) {}
  LONG GetType() const override { return kElementLinkMenu; }
  void WriteOpen(std::string& out) const override {
    out += "<div class=\"content\">\r\n<br /><hr style=\"min-width: 100%; line\" /><br />\r\n";
  }
  void WriteBody(std::string& out) const override {
    if (owner) {
      const bool root = owner->kind == kHelpRoot;
      for (const HelpPage* q = owner->down; q; q = q->next) {
        const std::string title = TitleOf(q);
        // Child pages of the root lie in folders named after their titles: a child titled "Intro"
        // with the file start.html is linked as "Intro/start.html". Below the root the file name
        // alone is enough.
        out += "<a href=\"" + (root ? title + "/" : std::string()) + FileNameOf(q) + "\">" + title + "</a><br>\r\n";
      }
    }
    // The div is closed in the body, not in WriteClose, because a frame's WriteClose runs only
    // after the page's elements, which would then end up inside the menu.
    out += "<br /><hr style=\"min-width: 100%; line\" /><br />\r\n</div>\r\n";
  }
};

class HTMLTabMenu : public HTMLLinkMenu {
 public:
  explicit HTMLTabMenu(DesignerPage* o) : HTMLLinkMenu(o, "Tabs") {}
  LONG GetType() const override { return kElementTabMenu; }
  void WriteOpen(std::string& out) const override { out += "<div class=\"tabs\">\r\n"; }
  void WriteBody(std::string& out) const override {
    // A page that holds tabs lists its own children; a tab takes its parent's children, so all
    // tabs of a group show the same bar. The current page becomes a plain span without a link.
    const HelpPage* t = !owner ? nullptr : owner->kind == kHelpChapterTabs ? owner : owner->up;
    for (const HelpPage* q = t ? t->down : nullptr; q; q = q->next) {
      if (q == owner)
        out += "<span>" + TitleOf(q) + "</span>\r\n";
      else
        out += "<a href=\"" + FileNameOf(q) + "\">" + TitleOf(q) + "</a>\r\n";
    }
    out += "</div>\r\n";
  }
};

class HTMLHierarchyMenu : public HTMLElement {
 public:
  explicit HTMLHierarchyMenu(DesignerPage* o) : HTMLElement(o, "Hierarchy Menu") {}
  LONG GetType() const override { return kElementHierarchyMenu; }
  void WriteOpen(std::string& out) const override { out += "<div class=\"hierarchy\">\r\n"; }
  void WriteBody(std::string& out) const override {
    std::vector<const HelpPage*> chain;
    // The limit ends the climb if the up links form a loop.
    for (const HelpPage* a = owner ? owner->up : nullptr; a && chain.size() < 4096; a = a->up) chain.push_back(a);
    // The chain was collected from the parent upwards, so it is written backwards to start at the
    // top. For a chapter under a root this gives root, " : ", chapter, with "../" before the
    // root's file only.
    for (std::size_t i = chain.size(); i-- > 0;) {
      const HelpPage* a = chain[i];
      out += i + 1 == chain.size() ? "<a href=" : " : <a href=";
      out += a->kind == kHelpRoot ? "\"../" : "\"";
      out += FileNameOf(a) + "\">" + TitleOf(a) + "</a>";
    }
    out += "</div>\r\n";
  }
};

class HTMLHeadline : public HTMLText {
 public:
  explicit HTMLHeadline(DesignerPage* o, const char* name = "Object Headline") : HTMLText(o, name) {}
  LONG GetType() const override { return kElementHeadline; }
  void WriteOpen(std::string& out) const override { out += "<h3>"; }
  void WriteClose(std::string& out) const override { out += "</h3>\r\n"; }
};

// Shows the page's title, not its stored text. The body already closes the heading and its div,
// and WriteClose is empty, since as a frame it would run only after the page's elements.
class HTMLTextHeadline : public HTMLText {
 public:
  explicit HTMLTextHeadline(DesignerPage* o) : HTMLText(o, "Enclosed Headline") {}
  LONG GetType() const override { return kElementTextHeadline; }
  void WriteOpen(std::string& out) const override { out += "<div class=\"content\">\r\n<h3>"; }
  void WriteBody(std::string& out) const override { out += TitleOf(owner) + "</h3>\r\n</div>\r\n"; }
  void WriteClose(std::string&) const override {}
};

// The "subtab" div is complete in WriteOpen, while the "data" div stays open until the WriteClose
// inherited from HTMLText ends it.
class HTMLTabHeader_Opener : public HTMLText {
 public:
  explicit HTMLTabHeader_Opener(DesignerPage* o) : HTMLText(o, "Object Header") {}
  LONG GetType() const override { return kElementTabHeaderOpener; }
  void WriteOpen(std::string& out) const override {
    out += "<div class=\"subtab\">" + TitleOf(owner) + "</div>\r\n<div class=\"data\">\r\n";
  }
  void WriteBody(std::string& out) const override {
    out += "<p>\r\n";
    if (text.Content()) out += Cp(text) + "\r\n";
    out += "</p>\r\n";
  }
};

// Writes just the closing div inherited from HTMLText, so an element before it must have left a
// div open. Its text is kept in the record but not rendered.
class HTMLTab_Closer : public HTMLText {
 public:
  explicit HTMLTab_Closer(DesignerPage* o) : HTMLText(o, "Closer") {}
  LONG GetType() const override { return kElementTabCloser; }
  void WriteOpen(std::string&) const override {}
  void WriteBody(std::string&) const override {}
};

// ---- code colouring ----

constexpr std::array<std::string_view, 51> kKeywords = {
    "int",        "float",     "double",   "char",      "static",           "const",   "long",
    "unsigned",   "inline",    "void",     "bool",      "typedef",          "typename", "break",
    "continue",   "case",      "catch",    "class",     "static_cast",      "const_cast", "dynamic_cast",
    "default",    "delete",    "new",      "do",        "for",              "while",   "if",
    "else",       "enum",      "struct",   "namespace", "return",           "signed",  "inline",
    "extern",     "for",       "friend",   "private",   "protected",        "public",  "reinterpret_cast",
    "true",       "false",     "switch",   "template",  "union",            "using",   "virtual",
    "nullptr",    "#include"};
// The size is spelled out, so adding a name means raising the number as well.
constexpr std::array<std::string_view, 36> kTypes = {
    "BaseObject", "BaseList2D", "InExcludeData", "BaseDocument", "vector", "VecInt3D", "vector3d",
    "TLConstraint", "TLServer", "TLScene", "TLParticleGroup", "TLParticle", "TLVolume", "TLVolumeMesh",
    "TLScalarChannel", "TLFuelChannel", "TLFireChannel", "TLVectorChannel", "TLParticleIterator",
    "TLScalarCellIterator", "TLVectorCellIterator", "TLVolumeCellIterator", "TLMeshIterator", "TLMesher",
    "TLBase", "ParticleFactoryTypes", "ParticleProperty", "NeighborData", "NodeBaseType", "NodeSubType",
    "ProcessData", "ProcessDataGrids", "ProcessDataParticles", "SimulationInfo", "SubstepInfo",
    "NodeRetrieveType"};
// These are coloured as soon as the collected word matches, without waiting for a separator, so
// none of them should be the start of another name.
constexpr std::array<std::string_view, 6> kNamespaces = {"QUARN_GLOBAL", "QUARN_TOLUM", "QUARN_API", "TLAPI", "std",
                                                        "maxon"};
constexpr std::string_view kKeywordColour = "<span style=\"color:rgb(0,31,174);\">";
constexpr std::string_view kTypeColour = "<span style=\"color:rgb(0,120,120);\">";
constexpr std::string_view kNamespaceColour = "<span style=\"color:rgb(74,100,127);\">";

// Besides the exact match it counts the entries that begin with the word, the match included. For
// "do" the keywords "do" and "double" make 2. A count of 1 on a match means that no longer entry
// can follow. Entries listed twice, such as "for", count twice and so always wait for a separator.
template <std::size_t N>
bool InTable(const std::array<std::string_view, N>& table, const std::string& word, int* extending) {
  bool found = false;
  *extending = 0;
  for (std::string_view e : table) {
    if (e == word) found = true;
    if (e.size() >= word.size() && e.compare(0, word.size(), word) == 0) ++*extending;
  }
  return found;
}

std::string Coloured(std::string_view colour, const std::string& word) {
  return std::string(colour) + word + "</span>";
}

}  // namespace

// Without "[code]" the text is returned uncoloured. With it, only the part between the marks is
// returned. The code is gathered letter by letter into `word`; `held` remembers a match that could
// still grow into a longer name.
std::string ColorCodeText(const String& text) {
  const std::string& s = text.Std();
  const std::size_t open = s.find("[code]");
  if (open == std::string::npos) return Cp(text);
  // 6 is the length of "[code]". If the closing mark is absent, the code runs to the end of the
  // text.
  const std::size_t from = open + 6;
  const std::size_t close = s.find("[/code]", from);
  const std::string code = s.substr(from, close == std::string::npos ? std::string::npos : close - from);
  std::string result, word, held;
  std::string_view heldColour;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    word += c;
    int extending = 0;
    std::string_view colour;
    // The type table is asked only if the keyword table has no match, so after a match `extending`
    // belongs to the table that matched.
    if (InTable(kKeywords, word, &extending))
      colour = kKeywordColour;
    else if (InTable(kTypes, word, &extending))
      colour = kTypeColour;
    if (!colour.empty()) {
      // "static_cast" shows both ways: at "static" two entries still fit, so it is only held; at
      // the full word one is left and it is coloured at once.
      if (extending == 1) {
        result += Coloured(colour, word);
        held.clear();
        word.clear();
      } else {
        held = word;
        heldColour = colour;
      }
    } else if (InTable(kNamespaces, word, &extending)) {
      result += Coloured(kNamespaceColour, word);
      word.clear();
    } else if (std::string_view(" ()*&:,").find(c) != std::string_view::npos) {
      // A separator settles a held word. "static " equals the held "static" plus the space, so it
      // is coloured; "statics " does not and is written plain.
      if (!held.empty() && word == held + c)
        result += Coloured(heldColour, held) + c;
      else
        result += word;
      word.clear();
      held.clear();
    } else if (i + 1 == code.size()) {
      // The code ends inside a word that matched nothing, so it is written as it stands.
      result += word;
    }
  }
  // The code may end right on a held word, such as "do", which no separator has settled. Otherwise
  // `word` was written already and differs from `held`, so nothing is written twice.
  if (!held.empty() && word == held) result += Coloured(heldColour, held);
  return Cp(String(result));
}

// ---- element records and writers ----

Bool HTMLElement::Read(BaseFile* file, LONG) {
  // The record starts with the id. The type stored ahead of it has already been read by the page,
  // which needs it to choose the class.
  LONG v = 0;
  if (!file->ReadLong(&v)) return FALSE;
  id = v;
  UCHAR b = 0;
  if (!file->ReadUChar(&b)) return FALSE;
  selected = b ? TRUE : FALSE;
  return ReadHelpText(file, &name);
}

// The type is left to the page here too, which writes it before this call. The chain stops at the
// first field that fails.
Bool HTMLElement::Write(BaseFile* file) const {
  return file->WriteLong(id) && file->WriteUChar(selected ? 1 : 0) && WriteHelpText(file, name);
}

// Derived records put their own fields after those of the base, so the base part is read first in
// every class.
Bool HTMLText::Read(BaseFile* file, LONG version) {
  return HTMLElement::Read(file, version) && ReadHelpText(file, &text);
}
Bool HTMLText::Write(BaseFile* file) const { return HTMLElement::Write(file) && WriteHelpText(file, text); }

void HTMLText::WriteOpen(std::string& out) const { out += "<div class=\"content\">\r\n"; }
void HTMLText::WriteBody(std::string& out) const {
  if (text.Content()) out += Cp(text) + "\r\n";
}
void HTMLText::WriteClose(std::string& out) const { out += "</div>\r\n"; }

Bool HTMLEntry::Read(BaseFile* file, LONG version) {
  if (!HTMLText::Read(file, version) || !ReadHelpText(file, &entryId)) return FALSE;
  // Records below version 2 have no image field; reading one there would eat into the next record.
  return version < 2 || ReadHelpText(file, &image);
}
Bool HTMLEntry::Write(BaseFile* file) const {
  // The image is written even when empty, because a reader at version 2 or later expects the
  // field.
  return HTMLText::Write(file) && WriteHelpText(file, entryId) && WriteHelpText(file, image);
}

void HTMLEntry::WriteOpen(std::string& out) const {
  // The name may carry a "[code]" part, which is why the heading goes through the colouring and
  // the anchor's id does not.
  const std::string heading = ColorCodeText(name);
  if (entryId.Content())
    out += "<h4><a name=\"" + Cp(entryId) + "\" onclick=\"HideNextDOM($(this));\" >" + heading +
           "</A></h4><div class=\"selected\"><p><br></br>";
  else
    out += "<h4><a name=\"\" onclick=\"HideNextDOM($(this));\" >" + heading + "</A></h4><div class=\"selected\"><p><br>";
  out += "\n";
}
void HTMLEntry::WriteBody(std::string& out) const {
  if (image.Content()) out += "<img src=\"../../img/" + Cp(image) + "\" border=\"0\"><br></br>\n";
  if (text.Content()) out += Cp(text) + "\r\n";
}
// Ends the paragraph and the "selected" div that both branches of WriteOpen leave open.
void HTMLEntry::WriteClose(std::string& out) const { out += "<br></br></p></div>\n"; }

Bool HTMLSubTab_Opener::Read(BaseFile* file, LONG version) {
  return HTMLText::Read(file, version) && ReadHelpText(file, &subGroup);
}
Bool HTMLSubTab_Opener::Write(BaseFile* file) const { return HTMLText::Write(file) && WriteHelpText(file, subGroup); }

void HTMLSubTab_Opener::WriteOpen(std::string& out) const {
  // The heading joins the page's title and the group, as in "Title::Group"; an empty group is
  // shown as "Undefined".
  out += "<div class=\"subdatatab\">\r\n<span onclick=\"HideNextDOM($(this));\"><span>" + TitleOf(owner) +
         "::</span>" + (subGroup.Content() ? Cp(subGroup) : std::string("Undefined")) +
         "</span>\r\n</div>\r\n<div class=\"subdata selected\">\r\n";
}

Bool HTMLImage::Read(BaseFile* file, LONG version) {
  return HTMLElement::Read(file, version) && ReadHelpText(file, &source);
}
Bool HTMLImage::Write(BaseFile* file) const { return HTMLElement::Write(file) && WriteHelpText(file, source); }

// Stored sources may carry the closing quote themselves, so none is added.
void HTMLImage::WriteBody(std::string& out) const {
  if (source.Content()) out += "<img src=\"" + Cp(source) + " border=\"0\" />";
}

// The one place where a stored type number becomes a class. A new element type needs a case here,
// or pages holding it fail to read.
std::unique_ptr<HTMLElement> MakeHTMLElement(LONG type, DesignerPage* owner) {
  switch (type) {
    case kElementBody: return std::make_unique<HTMLBody>(owner);
    case kElementText: return std::make_unique<HTMLText>(owner);
    case kElementImage: return std::make_unique<HTMLImage>(owner);
    case kElementLinkMenu: return std::make_unique<HTMLLinkMenu>(owner);
    case kElementHeadline: return std::make_unique<HTMLHeadline>(owner);
    case kElementTextHeadline: return std::make_unique<HTMLTextHeadline>(owner);
    case kElementTabMenu: return std::make_unique<HTMLTabMenu>(owner);
    case kElementEntry: return std::make_unique<HTMLEntry>(owner);
    case kElementTabHeaderOpener: return std::make_unique<HTMLTabHeader_Opener>(owner);
    case kElementSubTabOpener: return std::make_unique<HTMLSubTab_Opener>(owner);
    case kElementTabCloser: return std::make_unique<HTMLTab_Closer>(owner);
    case kElementHierarchyMenu: return std::make_unique<HTMLHierarchyMenu>(owner);
    default: return nullptr;
  }
}

// ---- pages ----

DesignerPage::DesignerPage(HelpSystem* owner) : HelpPage(owner) {
  kind = kHelpPage;
  AddFrame(kElementBody);
  AddFrame(kElementHierarchyMenu);
  AddFrame(kElementTextHeadline);
}

DesignerPage::~DesignerPage() = default;

// The type must be one MakeHTMLElement knows: a null frame would be stored as it is and WriteHtml
// uses each frame unchecked.
void DesignerPage::AddFrame(LONG type) { frames_.push_back(MakeHTMLElement(type, this)); }

DesignerPageChapter::DesignerPageChapter(HelpSystem* owner) : DesignerPage(owner) {
  // Replaces the kind set by the base constructor, which has already run and added its three
  // frames.
  kind = kHelpChapter;
  AddFrame(kElementLinkMenu);
}

DesignerPageChapterTabs::DesignerPageChapterTabs(HelpSystem* owner) : DesignerPage(owner) {
  kind = kHelpChapterTabs;
  AddFrame(kElementTabMenu);
}

// The page owns the element and the pointer returned is for use only. An unknown type returns null
// and leaves the list as it was.
HTMLElement* DesignerPage::CreateElement(LONG type, Bool append, Bool link) {
  std::unique_ptr<HTMLElement> e = MakeHTMLElement(type, this);
  if (!e) return nullptr;
  if (append) {
    if (elements_.empty()) {
      e->id = 0;
    } else {
      // The first element has id 0 and later ones count up, so three appended in a row get 0, 1
      // and 2. Ids come from the counter and not from the list size, so removing an element from
      // the middle does not make its id free for the next one.
      e->id = LONG(++counter_);
      if (link) {
        e->previous = elements_.back().get();
        elements_.back()->next = e.get();
      }
    }
  }
  elements_.push_back(std::move(e));
  return elements_.back().get();
}

Bool DesignerPage::RemoveElement(HTMLElement* element) {
  auto it = std::find_if(elements_.begin(), elements_.end(), [&](const auto& e) { return e.get() == element; });
  if (!element || it == elements_.end()) return FALSE;
  // Joins the neighbours past the element, but only where they really point back at it. Removing B
  // from A, B, C leaves A and C linked to each other.
  if (element->previous && element->previous->next == element) element->previous->next = element->next;
  if (element->next && element->next->previous == element) element->next->previous = element->previous;
  // If the removed element was the selected one, the selection moves to the one before it, or else
  // to the one after it. Negative ids are ruled out before the cast to unsigned.
  if (element->id >= 0 && ULONG(element->id) == selectedElement_) {
    if (HTMLElement* heir = element->previous ? element->previous : element->next) {
      selectedElement_ = ULONG(heir->id);
      heir->selected = TRUE;
    }
  }
  // Nothing may keep pointing at the deleted element.
  for (auto& e : elements_) {
    if (e->previous == element) e->previous = nullptr;
    if (e->next == element) e->next = nullptr;
  }
  // The erase destroys the element, so this has to stay after the relinking and the loop that
  // clears pointers to it.
  elements_.erase(it);
  return TRUE;
}

// Frames come from the constructors and are not in the element file, so Read keeps them and drops
// the elements alone.
void DesignerPage::ClearElements(Bool keepFrames) {
  if (!keepFrames) frames_.clear();
  elements_.clear();
  counter_ = 0;
}

void DesignerPage::SetSelectedElement(ULONG id) {
  if (id == selectedElement_) return;
  HTMLElement* current = FindElement(LONG(selectedElement_));
  if (!current) return;
  current->selected = FALSE;
  selectedElement_ = id;
}

HTMLElement* DesignerPage::GetElement(LONG index) const {
  return index >= 0 && std::size_t(index) < elements_.size() ? elements_[std::size_t(index)].get() : nullptr;
}

HTMLElement* DesignerPage::FindElement(LONG id) const {
  const LONG i = GetElementIndex(id);
  return i < 0 ? nullptr : elements_[std::size_t(i)].get();
}

// Looks for the stored id, which is not the place in the list. The first match wins, and -1 means
// there is none.
LONG DesignerPage::GetElementIndex(LONG id) const {
  for (std::size_t i = 0; i < elements_.size(); ++i)
    if (elements_[i]->id == id) return LONG(i);
  return -1;
}

// Falls back to the first element if the selected id belongs to none.
HTMLElement* DesignerPage::GetSelectedElement() const {
  HTMLElement* e = FindElement(LONG(selectedElement_));
  return e ? e : GetFirstElement();
}

// The field order is the one Read expects after the base part: counter, icon, selected id, number
// of elements, the elements, then the links.
Bool DesignerPage::Write(BaseFile* file) {
  if (!HelpPage::Write(file)) return FALSE;
  Bool ok = file->WriteLong(LONG(counter_)) && WriteHelpText(file, iconFile.GetString());
  ok = ok && file->WriteLong(LONG(selectedElement_)) && file->WriteLong(LONG(elements_.size()));
  for (const auto& e : elements_) ok = ok && file->WriteLong(e->GetType()) && e->Write(file);
  // Links are stored as ids, with -1 for none, in a pass of their own. An element may point to one
  // that comes later, so Read can resolve them only once all elements exist.
  for (const auto& e : elements_)
    ok = ok && file->WriteLong(e->previous ? e->previous->id : -1) && file->WriteLong(e->next ? e->next->id : -1);
  return ok;
}

namespace {

// Cuts the links that would close a loop, so every walk along them ends.
template <class Step>
void CutLoops(const std::vector<std::unique_ptr<HTMLElement>>& elements, Step step) {
  std::vector<int> state(elements.size(), 0);  // 0 unseen, 1 on the walk, 2 done
  std::unordered_map<const HTMLElement*, std::size_t> position;
  for (std::size_t i = 0; i < elements.size(); ++i) position.emplace(elements[i].get(), i);
  auto index = [&](HTMLElement* e) {
    auto it = position.find(e);
    // A pointer that is not in the list gets the index one past the end, which ends the walk
    // below.
    return it == position.end() ? elements.size() : it->second;
  };
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < elements.size(); ++start) {
    walk.clear();
    std::size_t i = start;
    while (i < elements.size() && state[i] == 0) {
      state[i] = 1;
      walk.push_back(i);
      // `link` refers to the element's own pointer, so setting it to null changes the element and
      // not a copy.
      HTMLElement*& link = step(elements[i].get());
      const std::size_t j = link ? index(link) : elements.size();
      // Only a step back onto the walk in progress closes a loop. With A, B, C and C pointing to
      // A, A is still in state 1 when C is reached, so C's link is cut. Running into an element in
      // state 2 is merely two chains meeting and is left alone.
      if (j < elements.size() && state[j] == 1) link = nullptr;
      i = j;
    }
    // Marked as done only after the walk has ended; marked earlier, a loop back into this walk
    // would not be noticed.
    for (std::size_t w : walk) state[w] = 2;
  }
}

}  // namespace

// Reads what Write stored, in the same order. A FALSE may come after some elements have been
// added, so the page can then hold only a part of the file.
Bool DesignerPage::Read(BaseFile* file, LONG version) {
  if (!file) return FALSE;
  ClearElements(TRUE);
  if (!HelpPage::Read(file, version)) return FALSE;
  LONG v = 0;
  if (!file->ReadLong(&v)) return FALSE;
  const ULONG storedCounter = ULONG(v);
  String icon;
  if (!ReadHelpText(file, &icon)) return FALSE;
  iconFile = Filename(std::filesystem::path(icon.Std()));
  if (!file->ReadLong(&v)) return FALSE;
  selectedElement_ = ULONG(v);
  LONG count = 0;
  if (!file->ReadLong(&count)) return FALSE;
  // Checks the count before anything is created for it. An element takes at least 21 bytes, so
  // with 100 bytes left a count above 4 is refused.
  if (count < 0 || LLONG(count) > BytesLeft(file) / kMinElementBytes) return FALSE;
  counter_ = storedCounter;
  for (LONG i = 0; i < count; ++i) {
    LONG type = 0;
    if (!file->ReadLong(&type)) return FALSE;
    // The id and links given here are provisional: Read replaces the id at once, and the link
    // records replace the pointers further down.
    HTMLElement* e = CreateElement(type, TRUE, TRUE);
    if (!e || !e->Read(file, version)) return FALSE;
  }
  // The stored counter, raised to the highest id read: later ids repeat none, and a page read and
  // written again keeps its bytes.
  counter_ = storedCounter;
  for (const auto& e : elements_)
    if (e->id >= 0 && ULONG(e->id) > counter_) counter_ = ULONG(e->id);
  std::vector<std::pair<LONG, LONG>> links(elements_.size());
  for (auto& l : links)
    if (!file->ReadLong(&l.first) || !file->ReadLong(&l.second)) return FALSE;
  std::unordered_map<LONG, HTMLElement*> byId;
  // emplace keeps the first element for an id, so with repeated ids the links lead to the earliest
  // one.
  for (const auto& e : elements_) byId.emplace(e->id, e.get());
  auto find = [&](LONG id) {
    // -1 means no link, even if an element should carry that id. An id found nowhere gives null as
    // well.
    auto it = id == -1 ? byId.end() : byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  };
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    elements_[i]->previous = find(links[i].first);
    elements_[i]->next = find(links[i].second);
  }
  // The two directions come from separate fields of the file and need not agree, so each is cut on
  // its own.
  CutLoops(elements_, [](HTMLElement* e) -> HTMLElement*& { return e->next; });
  CutLoops(elements_, [](HTMLElement* e) -> HTMLElement*& { return e->previous; });
  return TRUE;
}

Bool DesignerPage::WriteHtml(std::string& out) const {
  // The closings are held back here, so the elements are written inside what the frames leave
  // open.
  for (const auto& f : frames_) {
    f->WriteOpen(out);
    f->WriteBody(out);
  }
  // Object chapters are containers too, but their page text sits in a content block.
  const bool content = kind != kHelpChapter && kind != kHelpRoot && kind != kHelpProduct;
  // Chapter, root and product pages get no content block of their own; the elements follow their
  // frames directly.
  if (content) out += "<div class=\"content\">\r\n";
  // The chain ends at the latest after every element once, whatever the links say.
  std::size_t steps = 0;
  // Follows the next links and not the list order, so an element that nothing links to is left out
  // of the page.
  for (const HTMLElement* e = GetFirstElement(); e && steps < elements_.size(); e = e->next, ++steps) {
    e->WriteOpen(out);
    e->WriteBody(out);
    e->WriteClose(out);
  }
  if (content) out += "</div>\r\n";
  // Closing in reverse keeps the tags nested: the body frame opened first and closes last.
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) (*it)->WriteClose(out);
  return TRUE;
}

}  // namespace QUARN_GLOBAL
