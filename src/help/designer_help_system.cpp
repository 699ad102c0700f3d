/*
 * Builds designer pages from the records of a help index and writes them back as index, element
 * files and HTML. The base class does the loading; CreatePage picks the class for a record's kind,
 * and InitPage then fills the page from its element file. Save walks the tree level by level,
 * appending index records and writing element files as it goes, while the export methods render
 * pages already loaded. Page and element files are written only under the root or movie folder,
 * and each write first passes the check for links.
 */
#include "help/designer_help_system.h"

#include "host/console.h"
#include "host/dialogs.h"
#include "host/safe_open.h"

namespace QUARN_GLOBAL {

namespace {

// The kind is the index into the table, so its order must match the table in KindOfTag, or a saved
// index would load with other kinds. A kind out of range is written as "PAGE".
const char* TagOf(LONG kind) {
  static const char* const kTags[] = {"CHAP", "PAGE", "CTAB", "TABS", "LINK", "ROOT", "PROD"};
  return kind >= 0 && kind <= kHelpProduct ? kTags[kind] : "PAGE";
}

// Works on the path text alone, after normalising. With the folder /help, /help/a/../../x becomes
// /x, whose relative path ../x is refused, and so is /help2/x, since whole path parts are compared
// and not leading characters.
bool Inside(const Filename& folder, const Filename& file) {
  if (!folder.Content() || !file.Content()) return false;
  const auto rel = file.Path().lexically_normal().lexically_relative(folder.Path().lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// Page files come from an index file: the designer writes only inside the help's own folders.
bool MayWrite(const HelpSystem& help, const Filename& file) {
  if (Inside(help.GetRootFolder(), file) || Inside(help.GetMovieFolder(), file)) return true;
  GePrint(String("Help page outside the help folders not written: ") + file.GetString());
  return false;
}

// A link planted in the help folder would carry the page to wherever it points.
bool NotThroughALink(const Filename& file) {
  // An empty string means the target may be written; otherwise it holds the reason, which goes to
  // the console.
  const std::string why = WriteTargetRefusal(file.Path());
  if (why.empty()) return true;
  GePrint(String("Help page not written: ") + String(why));
  return false;
}

// The folder check on the page's file covers the element file as well, since the two differ only
// in suffix. The byte order must be the one InitPage opens the file with.
Bool WriteElementFile(const HelpSystem& help, HelpPage* page) {
  if (!MayWrite(help, page->file) || !NotThroughALink(ElementFileOf(page))) return FALSE;
  BaseFile f;
  if (!f.Open(ElementFileOf(page), FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA)) return FALSE;
  page->Write(&f);
  return f.Close();
}

}  // namespace

HelpPage* FirstTopLevelPage(const HelpSystem& help) {
  HelpPage* p = help.GetFirstPage();
  // Climbs to the top of the branch, then goes back to its first sibling. The guards stop both
  // walks after about as many steps as there are pages, so links that form a loop cannot hang it.
  for (int guard = 0; p && p->up && guard <= help.GetPageCount(); ++guard) p = p->up;
  for (int guard = 0; p && p->pred && guard <= help.GetPageCount(); ++guard) p = p->pred;
  return p;
}

Filename ElementFileOf(const HelpPage* page) {
  Filename f = page ? page->file : Filename();
  f.SetSuffix("txt");
  return f;
}

Bool WriteWholeFile(const Filename& path, const std::string& bytes) {
  if (!NotThroughALink(path)) return FALSE;
  BaseFile f;
  if (!f.Open(path, FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN)) return FALSE;
  f.WriteBytes(bytes.data(), LLONG(bytes.size()));
  return f.Close();
}

LONG DesignerHelpSystem::KindOfTag(std::string_view tag) const {
  // Returns the kind for a known tag, -1 for "ENDE", which closes a level, and -2 for a tag that
  // is not known.
  static const std::string_view kTags[] = {"CHAP", "PAGE", "CTAB", "TABS", "LINK", "ROOT", "PROD"};
  for (LONG k = 0; k <= kHelpProduct; ++k)
    if (tag == kTags[k]) return k;
  return tag == "ENDE" ? -1 : -2;
}

Bool DesignerHelpSystem::Load(BaseFile* file, HelpPage* parent, LONG* cell) { return LoadLevel(file, parent, cell, true); }

// The list owns the new page and the caller gets a plain pointer to it. An unknown kind gives null
// and adds nothing.
HelpPage* DesignerHelpSystem::CreatePage(LONG kind) {
  std::unique_ptr<HelpPage> page;
  switch (kind) {
    case kHelpChapter:
    case kHelpRoot:
    case kHelpProduct: page = std::make_unique<DesignerPageChapter>(this); break;
    case kHelpPage: page = std::make_unique<DesignerPage>(this); break;
    case kHelpChapterTabs: page = std::make_unique<DesignerPageChapterTabs>(this); break;
    case kHelpTab: page = std::make_unique<DesignerPageTab>(this); break;
    case kHelpLink: page = std::make_unique<HelpPage>(this); break;  // kept only to be written back
    default: return nullptr;
  }
  pages_.push_back(std::move(page));
  return pages_.back().get();
}

void DesignerHelpSystem::InitPage(HelpPage* page, LONG kind, const String& title, const String& file, Bool active,
                                  LONG reserved) {
  // Has to come first: ElementFileOf below works from the page's file.
  HelpSystem::InitPage(page, kind, title, file, active, reserved);
  auto* designer = dynamic_cast<DesignerPage*>(page);
  if (!designer) return;
  designer->iconFile = Filename("default.tif");
  BaseFile f;
  // A page whose element file cannot be opened keeps its constructor's frames and the default
  // icon.
  if (!f.Open(ElementFileOf(page), FILEOPEN_READ, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA)) return;
  LONG version = 0;
  if (f.ReadLong(&version))
    designer->Read(&f, version);
  else
    MessageDialog("Please install the latest Help files (minimum 2.00.20)");
  f.Close();
}

Bool DesignerHelpSystem::Save(std::string* out, HelpPage* parent, const String& indent) {
  // At the top the level starts at the first page of the list and walks its siblings.
  HelpPage* page = parent ? parent->down : FirstTopLevelPage(*this);
  const std::string tabs = ToCodePage1252(indent);
  for (; page; page = page->next) {
    // Closes the previous container before its next sibling; the last one of a level is closed at
    // the end of its own pass. A chapter A holding page B, followed by page C, gives the records
    // A, B indented by a tab, ENDE, C.
    if (page->pred && IsHelpContainer(page->pred->kind)) out->append(tabs + "|ENDE\r\n");
    out->append(tabs + "|" + TagOf(page->kind) + "|" + ToCodePage1252(GetElementName(page)) + "|" +
                HelpFileReference(*this, page->file) + "|\r\n");
    // Link pages are plain HelpPage objects, so they get an index record but no element file.
    if (dynamic_cast<DesignerPage*>(page)) WriteElementFile(*this, page);
    if (IsHelpContainer(page->kind)) Save(out, page, indent + String("\t"));
    if (!page->next && IsHelpContainer(page->kind)) out->append(tabs + "|ENDE\r\n");
  }
  return TRUE;
}

Bool DesignerHelpSystem::SaveIndex(const Filename& path) {
  std::string text;
  Save(&text, nullptr, String());
  return WriteWholeFile(path, text);
}

void DesignerHelpSystem::SetPageIconFile(HelpPage* page, const String& name) const {
  auto* designer = dynamic_cast<DesignerPage*>(page);
  if (!designer || !name.Content()) return;
  std::string rel = name.Std();
  for (char& c : rel)
    if (c == '\\') c = '/';
  // Runs after the backslashes are turned, so a leading one goes too: "\set\a.tif" becomes
  // "set/a.tif" under the icon folder. The Content check above makes front() valid.
  if (rel.front() == '/') rel.erase(0, 1);
  designer->iconFile = Filename(std::filesystem::path(GetIconFolder().GetString().Std() + "/" + rel));
}

Bool DesignerHelpSystem::ExportPages() const {
  for (const auto& p : pages_) {
    if (!p) return FALSE;
    if (auto* designer = dynamic_cast<const DesignerPage*>(p.get())) {
      if (!MayWrite(*this, designer->file)) continue;
      std::string html;
      designer->WriteHtml(html);
      WriteWholeFile(designer->file, html);
    }
  }
  return TRUE;
}

Bool DesignerHelpSystem::ExportPage(HelpPage* page) const {
  auto* designer = dynamic_cast<DesignerPage*>(page);
  // MayWrite is asked before anything is written, so a page outside the help folders gets neither
  // file. The result is that of the HTML file.
  if (!designer || !MayWrite(*this, designer->file)) return FALSE;
  WriteElementFile(*this, designer);
  std::string html;
  designer->WriteHtml(html);
  return WriteWholeFile(designer->file, html);
}

}  // namespace QUARN_GLOBAL
