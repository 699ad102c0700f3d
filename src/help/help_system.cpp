/*
 * Reads a help index into a tree of pages and keeps that tree consistent while pages are added,
 * activated, renumbered or removed. LoadLevel reads lines with ReadIndexLine, creates, fills and
 * links a page for each usable entry, and descends through Load for containers. The pages_ vector
 * owns the pages; up, down, pred and next are plain pointers into it, so a page must be unlinked
 * before it is erased. Text is UTF-8 in memory and code page 1252 on disk, with conversion at
 * every read and write of text. The active page is held twice, as activeId_ and as the page's own
 * mark.
 */
#include "help/help_system.h"

#include <algorithm>
#include <climits>

namespace QUARN_GLOBAL {

namespace {

// Code points of 0x80..0x9f in code page 1252; 0 where the page has no character.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Encodes up to three bytes, enough for code points to 0xFFFF, and the table above holds none
// higher. 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string ToHostSeparators(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Used for folder paths as well as for the ROOT and MOVS prefixes; the match is case-sensitive.
bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The path below `folder`, without its leading separator; false when `path` is not below it.
bool RelativeTo(const std::string& path, const std::string& folder, std::string* rest) {
  // The separator check keeps "/a/help2/x" from counting as below "/a/help", and the size check
  // rejects the folder itself, with or without a trailing slash.
  if (folder.empty() || !StartsWith(path, folder) || path.size() <= folder.size() + 1 || path[folder.size()] != '/')
    return false;
  *rest = path.substr(folder.size() + 1);
  return true;
}

}  // namespace

String FromCodePage1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += char(b);
    } else if (b < 0xA0) {
      // A byte with no character in the page keeps its own number as code point, so ToCodePage1252
      // can restore it: 0x81 becomes U+0081 and comes back as 0x81.
      const char16_t c = kHigh1252[b - 0x80];
      AppendUtf8(out, c ? c : char32_t(b));
    } else {
      // From 0xA0 on, code page and Unicode numbers agree: 0xE4 becomes C3 A4.
      AppendUtf8(out, b);
    }
  }
  return String(std::move(out));
}

// Decodes UTF-8 by hand and maps each character to one byte. A valid character outside the page
// gives a single '?', while malformed input gives one '?' per offending byte.
std::string ToCodePage1252(const String& text) {
  const std::string& s = text.Std();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = s[i];
    char32_t c = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, n = 4;
    }
    // Rejects stray continuation bytes (n is 0) and sequences cut off by the end of the text,
    // before the loop below reads past it.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    i += n;
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += char(c);
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k)
      if (kHigh1252[k] && kHigh1252[k] == c) mapped = char(0x80 + k);
    if (c >= 0x80 && c < 0xA0) {
      const char16_t own = kHigh1252[c - 0x80];
      if (!own) mapped = char(c);  // the five bytes the page leaves free travel as themselves
    }
    out += mapped;
  }
  return out;
}

// Takes one line ended by LF, CR or CR LF, without its end. FALSE means there was nothing left to
// read; a last line without a line end still returns TRUE.
Bool ReadIndexLine(BaseFile* file, std::string* line) {
  line->clear();
  UCHAR c = 0;
  if (!file || !file->ReadUChar(&c)) return FALSE;
  for (;;) {
    if (c == '\n') return TRUE;
    if (c == '\r') {
      UCHAR after = 0;
      // After a lone CR the byte just read belongs to the next line, so it is put back.
      if (file->ReadUChar(&after) && after != '\n') file->Seek(-1, FILESEEK_RELATIVE);
      return TRUE;
    }
    if (line->size() == std::size_t(kHelpMaxLine)) return TRUE;  // this byte is lost
    *line += char(c);
    if (line->size() == std::size_t(kHelpMaxLine)) {
      // The byte after a full line ends it: a line end is consumed as such, anything else is lost.
      if (!file->ReadUChar(&c)) return TRUE;
      continue;
    }
    if (!file->ReadUChar(&c)) return TRUE;
  }
}

Filename GetHelpIndexPath(const Filename& pluginFolder, const String& languageCode) {
  const Filename help = pluginFolder + Filename("help");
  if (languageCode == String("DE")) {
    Filename de = help + Filename("DE") + Filename("manual_index.txt");
    // The folder of the chosen index later becomes the root for ROOT paths, so a German help
    // without an index falls back to English as a whole.
    if (GeFExist(de)) return de;
  }
  return help + Filename("EN") + Filename("manual_index.txt");
}

// The inverse of the path expansion in InitPage: a file gas.html in the index's folder becomes
// "ROOT\gas.html". Files under neither folder keep their full path, with its separators unchanged.
std::string HelpFileReference(const HelpSystem& help, const Filename& file) {
  const std::string path = file.GetString().Std();
  std::string rest;
  std::string prefix;
  if (RelativeTo(path, help.GetRootFolder().GetString().Std(), &rest)) {
    prefix = "ROOT";
  } else if (RelativeTo(path, help.GetMovieFolder().GetString().Std(), &rest)) {
    prefix = "MOVS";
  } else {
    return ToCodePage1252(String(path));
  }
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return prefix + "\\" + ToCodePage1252(String(rest));
}

// Accepts null because the navigation passes on whatever item the tree holds.
String GetElementName(const HelpPage* page) { return page ? page->title : String(); }

// ---- pages ----

// A text field of at most the bytes left; false (position unknown) otherwise.
Bool ReadHelpText(BaseFile* file, String* text) {
  LONG len = 0;
  if (!file->ReadLong(&len)) return FALSE;
  // Checked before the allocation, so a damaged length cannot request more memory than the file
  // has bytes left.
  if (len < 0 || LLONG(len) > file->GetLength() - file->GetPosition()) return FALSE;
  std::string bytes(std::size_t(len), '\0');
  if (len > 0 && file->ReadBytes(bytes.data(), len) != len) return FALSE;
  // The stored length counts a closing zero byte, dropped here. "Gas" is stored as length 4 and
  // four bytes; a length of 0 reads as an empty text.
  if (len > 0) bytes.pop_back();
  *text = FromCodePage1252(bytes);
  return TRUE;
}

// Writes the layout ReadHelpText expects: the length including the closing zero, then the bytes
// with that zero.
Bool WriteHelpText(BaseFile* file, const String& text) {
  const std::string bytes = ToCodePage1252(text);
  return file->WriteLong(LONG(bytes.size() + 1)) && file->WriteBytes(bytes.c_str(), LLONG(bytes.size() + 1));
}

// Field order is the format: version, title, file, id, kind, active, opened, anchor count,
// anchors. Any change must be matched in Read. After the first failed write, the ok chain skips
// the rest.
Bool HelpPage::Write(BaseFile* file) {
  if (!file) return FALSE;
  Bool ok = file->WriteLong(kHelpFileVersion);
  // Readers drop the file; written as the index names it, a saved help stays the same bytes
  // wherever its folder lies.
  const String stored = owner ? FromCodePage1252(HelpFileReference(*owner, this->file)) : this->file.GetString();
  ok = ok && WriteHelpText(file, title) && WriteHelpText(file, stored);
  ok = ok && file->WriteLong(LONG(id)) && file->WriteLong(kind);
  ok = ok && file->WriteUChar(active ? 1 : 0) && file->WriteUChar(opened ? 1 : 0);
  ok = ok && file->WriteLong(LONG(anchors.size()));
  for (const String& a : anchors) ok = ok && WriteHelpText(file, a);
  return ok;
}

// Starts at the title, so the version that Write puts first must already have been consumed.
// Fields are assigned as they arrive: when a later one fails, the earlier ones keep their new
// values.
Bool HelpPage::Read(BaseFile* file, LONG) {
  if (!file) return FALSE;
  String text;
  if (!ReadHelpText(file, &text)) return FALSE;
  title = text;
  if (!ReadHelpText(file, &text)) return FALSE;  // the index's file stays
  LONG v = 0;
  if (!file->ReadLong(&v)) return FALSE;
  id = ULONG(v);
  if (!file->ReadLong(&v)) return FALSE;
  // A kind outside the known range ends the read before it reaches the page.
  if (v < kHelpChapter || v > kHelpProduct) return FALSE;
  kind = v;
  UCHAR b = 0;
  if (!file->ReadUChar(&b)) return FALSE;
  active = b ? 1 : 0;
  if (!file->ReadUChar(&b)) return FALSE;
  opened = b ? 1 : 0;
  LONG count = 0;
  if (!file->ReadLong(&count)) return FALSE;
  // With no stored anchors, those the page already has stay.
  if (count <= 0) return TRUE;
  // Each anchor takes at least the 4 bytes of its length, so 10 bytes left allow a count of 2 at
  // most.
  if (LLONG(count) > (file->GetLength() - file->GetPosition()) / 4) return FALSE;
  std::vector<String> read;
  for (LONG i = 0; i < count; ++i) {
    if (!ReadHelpText(file, &text)) {
      // Anchors read before the failure replace the old ones; if none was read, the old ones stay.
      if (!read.empty()) anchors = std::move(read);
      return FALSE;
    }
    read.push_back(text);
  }
  anchors = std::move(read);
  return TRUE;
}

HelpPage* HelpPage::GetLastChild() const {
  HelpPage* c = down;
  while (c && c->next) c = c->next;
  return c;
}

Filename HelpPage::GetIconFolder() const { return owner ? owner->GetIconFolder() : Filename(); }
Filename HelpPage::GetImageFolder() const { return owner ? owner->GetImageFolder() : Filename(); }

// ---- help system ----

HelpSystem::HelpSystem(const Filename& pluginFolder, const Filename& indexPath) {
  // This folder is what "ROOT" stands for in index entries; "MOVS" stands for the movie folder
  // below.
  root_ = indexPath.GetDirectory();
  if (pluginFolder.Content()) {
    const Filename help = pluginFolder + Filename("help");
    movies_ = help + Filename("mov");
    icons_ = help + Filename("icons");
    images_ = help + Filename("img");
    BaseBitmap strip;
    if (strip.Init(icons_ + Filename("kelm_icons.tif")) == IMAGERESULT_OK) {
      // Cuts six icons of 16 by 16, at x = 0, 16, 32, 48, 64 and 80.
      for (LONG x = 0; x < 96; x += 16) {
        BaseBitmap* piece = strip.GetClonePart(x, 0, 16, 16);
        if (piece) iconList_.emplace_back(piece);
      }
    }
  }
}

HelpSystem::~HelpSystem() { ClearPages(); }

// The page sits in its own allocation, so pointers to it stay valid while pages_ grows. It is in
// no sibling chain until Link is called.
HelpPage* HelpSystem::CreatePage(LONG) {
  pages_.push_back(std::make_unique<HelpPage>(this));
  return pages_.back().get();
}

void HelpSystem::InitPage(HelpPage* page, LONG kind, const String& title, const String& file, Bool active, LONG) {
  if (!page) return;
  const std::string& f = file.Std();
  std::string path = f;
  // The four letters are cut and the separator after them stays: with root "/p/help/EN",
  // "ROOT\gas.html" becomes "/p/help/EN/gas.html". Text without either prefix is used unchanged.
  if (StartsWith(f, "ROOT")) {
    path = root_.GetString().Std() + ToHostSeparators(f.substr(4));
  } else if (StartsWith(f, "MOVS")) {
    path = movies_.GetString().Std() + ToHostSeparators(f.substr(4));
  }
  page->id = nextId_++;
  page->kind = kind;
  page->title = title;
  page->file = Filename(std::filesystem::path(path));
  page->active = active ? 1 : 0;
  page->opened = 0;
  // Clears all links, so Link has to run after this, not before.
  page->up = page->pred = page->next = page->down = nullptr;
}

// Appends behind pred, which must be the last sibling, because page->next is not touched. The
// parent's down pointer is set for its first child and then left alone.
void HelpSystem::Link(HelpPage* page, HelpPage* parent, HelpPage* pred) {
  if (parent && !parent->down) parent->down = page;
  page->up = parent;
  page->pred = pred;
  if (pred) pred->next = page;
}

// Two negative answers steer LoadLevel: -1 closes the current level, -2 skips the line.
LONG HelpSystem::KindOfTag(std::string_view tag) const {
  if (tag == "CHAP" || tag == "CTAB" || tag == "ROOT" || tag == "PROD") return kHelpChapter;
  if (tag == "PAGE" || tag == "TABS") return kHelpPage;
  if (tag == "LINK") return kHelpLink;
  if (tag == "ENDE") return -1;
  return -2;
}

Bool HelpSystem::Load(BaseFile* file, HelpPage* parent, LONG* cell) { return LoadLevel(file, parent, cell, false); }

// Reads entries up to the level's ENDE line. In "0|PAGE|Gas|ROOT\gas.html|" the bars lie at 1, 6,
// 10 and 24, giving tag, title and file; what precedes the first bar is ignored, and a line
// lacking any of the four is skipped.
Bool HelpSystem::LoadLevel(BaseFile* file, HelpPage* parent, LONG* cell, bool designer) {
  int depth = 0;
  // The top level has depth 0 and the children of a top-level page depth 1.
  for (HelpPage* p = parent; p; p = p->up) ++depth;
  HelpPage* pred = nullptr;
  std::string line;
  for (;;) {
    // The end of the file closes a level just as ENDE does, so an index without its closing lines
    // still loads.
    if (!ReadIndexLine(file, &line)) break;
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos || line.size() < bar + 5) continue;
    const LONG kind = KindOfTag(std::string_view(line).substr(bar + 1, 4));
    if (kind == -1) return TRUE;
    if (kind < 0) continue;
    const std::size_t b1 = line.find('|', bar + 2);
    const std::size_t b2 = b1 == std::string::npos ? b1 : line.find('|', b1 + 1);
    const std::size_t b3 = b2 == std::string::npos ? b2 : line.find('|', b2 + 1);
    if (b3 == std::string::npos) continue;
    const String title = FromCodePage1252(std::string_view(line).substr(b1 + 1, b2 - b1 - 1));
    const String fileText = FromCodePage1252(std::string_view(line).substr(b2 + 1, b3 - b2 - 1));
    // Must be worked out before CreatePage and InitPage, which fill pages_ and use up nextId_. A
    // page is active when the id it is about to get is the remembered one.
    const Bool active = nextId_ == activeId_ || (pages_.empty() && activeId_ == 0);
    HelpPage* page = CreatePage(kind);
    if (!page) return FALSE;
    InitPage(page, kind, title, fileText, active, 0);
    // The designer's element file already lists the anchors it stored; scanning again would add
    // them once more at every save.
    if (kind != kHelpLink && !(designer && !page->anchors.empty())) ScanAnchors(page);
    Link(page, parent, pred);
    pred = page;
    if (designer && cell && LONG(page->id) > *cell) *cell = LONG(page->id);
    // Deeper nesting than any help needs reads on as siblings, so no file can exhaust the stack.
    if (IsHelpContainer(page->kind) && depth < kHelpMaxDepth) Load(file, page, cell);
  }
  // Keeps new ids clear of loaded ones: with a highest id of 41 and nextId_ at 30, the next page
  // gets 42.
  if (designer && !parent && cell && *cell >= 0 && ULONG(*cell) >= nextId_) nextId_ = ULONG(*cell) + 1;
  return TRUE;
}

// Moves the remembered id and clears the old page's mark; marking the new page is left to the
// caller, as HelpNavigation::Select does. The id is not checked, and GetActivePage answers the
// first page when none matches.
void HelpSystem::SetActivePage(ULONG id) {
  if (id == activeId_) return;
  if (HelpPage* old = GetPageById(activeId_)) old->active = 0;
  activeId_ = id;
}

void HelpSystem::RenumberPages() {
  // Looked up before the loop, while activeId_ still matches. Ids 0, 2, 5 with 5 active become 0,
  // 1, 2 with 2 active.
  HelpPage* active = GetPageById(activeId_);
  for (std::size_t i = 0; i < pages_.size(); ++i) pages_[i]->id = ULONG(i);
  if (active) activeId_ = active->id;
}

HelpPage* HelpSystem::GetPage(LONG index) const {
  return index >= 0 && std::size_t(index) < pages_.size() ? pages_[std::size_t(index)].get() : nullptr;
}

HelpPage* HelpSystem::GetPageById(ULONG id) const {
  for (const auto& p : pages_)
    if (p->id == id) return p.get();
  return nullptr;
}

LONG HelpSystem::GetPageIndex(ULONG id) const {
  for (std::size_t i = 0; i < pages_.size(); ++i)
    if (pages_[i]->id == id) return LONG(i);
  return -1;
}

HelpPage* HelpSystem::GetActivePage() const {
  HelpPage* p = GetPageById(activeId_);
  return p ? p : GetFirstPage();
}

// When several pages share a file name, the one stored first wins.
HelpPage* HelpSystem::FindPageByFileName(const String& name) const {
  for (const auto& p : pages_)
    if (p->file.GetFile().GetString() == name) return p.get();
  return nullptr;
}

String HelpSystem::GetPagePath(const HelpPage* page, Bool full, Bool keepSuffix) const {
  if (!page) return String();
  std::string s = page->file.GetString().Std();
  if (full) return String(s);
  // Cuts by length alone, so the page's file must lie below the root folder. With root "/p/EN",
  // "/p/EN/gas.html" becomes "gas.html".
  const std::size_t cut = root_.GetString().Std().size() + 1;
  s = s.size() > cut ? s.substr(cut) : std::string();
  // Drops five characters, the length of ".html"; a shorter or equal name leaves an empty text.
  if (!keepSuffix) s = s.size() > 5 ? s.substr(0, s.size() - 5) : std::string();
  return String(s);
}

void HelpSystem::SetPageFile(HelpPage* page, const String& relative) const {
  if (!page || !relative.Content()) return;
  std::string rel = ToHostSeparators(relative.Std());
  // One leading separator is dropped because the join below adds its own.
  if (rel.front() == '/') rel.erase(0, 1);
  page->file = Filename(std::filesystem::path(root_.GetString().Std() + "/" + rel));
}

// Destroys the page. The lookup by id counts only if it finds this very object; otherwise the
// search goes by pointer, so a repeated id cannot erase another page.
void HelpSystem::Erase(HelpPage* page) {
  const LONG index = GetPageIndex(page->id);
  auto it = index >= 0 && pages_[std::size_t(index)].get() == page
                ? pages_.begin() + index
                : std::find_if(pages_.begin(), pages_.end(), [&](const auto& p) { return p.get() == page; });
  if (it != pages_.end()) pages_.erase(it);
}

Bool HelpSystem::RemovePage(HelpPage* page) {
  // Compares pointers without following them, so a page already removed is refused rather than
  // read.
  if (!page || std::none_of(pages_.begin(), pages_.end(), [&](const auto& p) { return p.get() == page; }))
    return FALSE;
  if (page->pred) page->pred->next = page->next;
  if (page->next) page->next->pred = page->pred;
  if (page->up && page->up->down == page) page->up->down = page->next;
  if (page->id == activeId_) {
    // The active role passes to the previous sibling, else the next, else the parent. None of
    // these lies in the subtree about to be deleted.
    HelpPage* heir = page->pred ? page->pred : page->next ? page->next : page->up;
    if (heir) {
      heir->active = 1;
      activeId_ = heir->id;
    }
  }
  // Children go first, since finding them needs page->down, which is gone after Erase.
  DeleteChildren(page);
  Erase(page);
  return TRUE;
}

void HelpSystem::DeleteChildren(HelpPage* page) {
  if (!page) return;
  for (HelpPage* c = page->down; c;) {
    // Saved now because Erase destroys c together with its next pointer.
    HelpPage* after = c->next;
    if (IsHelpContainer(c->kind)) DeleteChildren(c);
    Erase(c);
    c = after;
  }
  page->down = nullptr;
}

void HelpSystem::ClearPages() {
  iconList_.clear();
  pages_.clear();
  // Numbering restarts at 0 while activeId_ stays, so loading the index again marks the page with
  // the same id.
  nextId_ = 0;
}

// Appends to the page's anchors without clearing them. It takes the first mark of a line, so <a
// name="intro"> adds "intro"; a file that cannot be opened adds nothing.
void HelpSystem::ScanAnchors(HelpPage* page) const {
  if (!page) return;
  BaseFile f;
  if (!f.Open(page->file, FILEOPEN_READ, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA)) return;
  static constexpr std::string_view kMark = "a name=\"";
  std::string line;
  while (ReadIndexLine(&f, &line)) {
    const std::size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    const std::size_t start = at + kMark.size();
    const std::size_t end = line.find('"', start);
    if (end != std::string::npos) page->anchors.push_back(FromCodePage1252(std::string_view(line).substr(start, end - start)));
  }
  f.Close();
}

// Builds pages without an index: a page with a parent becomes an ordinary page and turns that
// parent into a chapter, and one without becomes a chapter itself.
HelpPage* HelpSystem::AddPage(const String& title, HelpPage* parent) {
  HelpPage* page = HelpSystem::CreatePage(kHelpChapter);
  InitPage(page, parent ? kHelpPage : kHelpChapter, title, String(), FALSE, 0);
  if (parent) parent->kind = kHelpChapter;
  Link(page, parent, parent ? parent->GetLastChild() : nullptr);
  // Link was given no predecessor here, so the new page is hung behind the last top-level one. The
  // first page of all finds none and stays alone.
  if (!parent) {
    HelpPage* last = nullptr;
    for (HelpPage* p = GetFirstPage(); p && p != page; p = p->next) last = p;
    if (last && last != page) {
      last->next = page;
      page->pred = last;
    }
  }
  return page;
}

}  // namespace QUARN_GLOBAL
