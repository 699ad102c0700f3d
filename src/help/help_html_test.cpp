/*
 * Tests how designer pages are turned into HTML: the colouring of code in headings, the markup of
 * whole pages and the export to disk. The Help fixture builds a small page tree in memory and
 * fills some pages with elements, without reading an index. Html renders a page to a string, which
 * the tests compare with stored files, search for fragments, or use as the expected content of an
 * exported file. The export tests also check which pages must not be written.
 */
#include <gtest/gtest.h>

#include <string>

#include "help/designer_help_system.h"
#include "help/designer_page.h"
#include "help/help_test_folder.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL;
using helptest::PluginFolder;
namespace fs = std::filesystem;

// The exact opening tags expected for keywords, types and namespaces; Span adds the word and the
// closing tag.
constexpr const char* kKw = "<span style=\"color:rgb(0,31,174);\">";
constexpr const char* kType = "<span style=\"color:rgb(0,120,120);\">";
constexpr const char* kNs = "<span style=\"color:rgb(74,100,127);\">";
std::string Span(const char* colour, const std::string& word) { return colour + word + "</span>"; }

TEST(HelpHtml, CodeColouring) {
  struct Case {
    std::string name;
    std::string heading;
  };
  // Only text after "[code]" is coloured, and a missing "[/code]" colours to the end. A keyword
  // can match the start of a longer word, as in "intx" and "doubled", but "constant" stays plain.
  // "vector3d" is coloured whole, not just its "vector", and a second "[code]" inside a block is
  // ordinary text.
  const Case cases[] = {
      {"plain heading", "plain heading"},
      {"[code]int x[/code]", Span(kKw, "int") + " x"},
      {"[code]intx[/code]", Span(kKw, "int") + "x"},
      {"[code]do x[/code]", Span(kKw, "do") + " x"},
      {"[code]for[/code]", Span(kKw, "for")},
      {"[code]constant x[/code]", "constant x"},
      {"before [code]const TLScene* s[/code] after", Span(kKw, "const") + " " + Span(kType, "TLScene") + "* s"},
      {"[code]std::vector3d v", Span(kNs, "std") + "::" + Span(kType, "vector3d") + " v"},
      {"[code]vector(x)", Span(kType, "vector") + "(x)"},
      {"[code]a[code]b[/code]", "a[code]b"},
      {"[code]doubled[/code]", Span(kKw, "double") + "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorCodeText(c.name), c.heading) << c.name;
}

// root { Fluids { Basics, Gas { Basic tab, Fire tab } } } under <plug-in>/help/EN.
struct Help {
  // Members are initialised in the order they are declared, so the folder comes before the help
  // system that uses its paths, and each parent page before its children.
  PluginFolder pf{"html"};
  DesignerHelpSystem help{Filename(pf.path), Filename(pf.Index())};
  HelpPage* Add(LONG kind, const char* title, const char* file, HelpPage* parent) {
    HelpPage* p = help.CreatePage(kind);
    help.InitPage(p, kind, title, file, FALSE, 0);
    // The last child is read before the new page is attached; afterwards a first child would find
    // itself as its own predecessor. When Gas is added, pred is Basics, Basics gets Gas as next,
    // and the chapter's down stays at Basics.
    HelpPage* pred = parent ? parent->GetLastChild() : nullptr;
    if (parent && !parent->down) parent->down = p;
    p->up = parent;
    p->pred = pred;
    if (pred) pred->next = p;
    return p;
  }
  DesignerPage* root = Page(Add(kHelpRoot, "Quarn", "ROOT\\index.html", nullptr));
  DesignerPage* fluids = Page(Add(kHelpChapter, "Fluids", "ROOT\\Fluids\\fluids.html", root));
  DesignerPage* basics = Page(Add(kHelpPage, "Basics", "ROOT\\Fluids\\basics.html", fluids));
  DesignerPage* gas = Page(Add(kHelpChapterTabs, "Gas", "ROOT\\Fluids\\gas.html", fluids));
  DesignerPage* basic = Page(Add(kHelpTab, "Basic", "ROOT\\Fluids\\gas_basic.html", gas));
  DesignerPage* fire = Page(Add(kHelpTab, "Fire", "ROOT\\Fluids\\gas_fire.html", gas));
  // CreatePage hands out HelpPage pointers; the checked cast gives null if the page is not a
  // DesignerPage.
  static DesignerPage* Page(HelpPage* p) { return dynamic_cast<DesignerPage*>(p); }

  Help() {
    // These casts are unchecked, so the element kind passed to CreateElement must match the class
    // it is cast to.
    static_cast<HTMLText*>(root->CreateElement(kElementText, TRUE, TRUE))->SetText("Welcome.");
    static_cast<HTMLText*>(fluids->CreateElement(kElementText, TRUE, TRUE))->SetText("Liquids and gases.");
    static_cast<HTMLText*>(gas->CreateElement(kElementTabHeaderOpener, TRUE, TRUE))->SetText("A gas container.");
    auto* entry = static_cast<HTMLEntry*>(gas->CreateElement(kElementEntry, TRUE, TRUE));
    entry->SetName("Voxel Size");
    entry->SetEntryId("GAS_VOXEL");
    entry->SetText("Cell edge.");
    gas->CreateElement(kElementTabCloser, TRUE, TRUE);
    auto* sub = static_cast<HTMLSubTab_Opener*>(basic->CreateElement(kElementSubTabOpener, TRUE, TRUE));
    sub->SetText("Shared settings.");
    sub->SetEntryId("Solver");
    auto* code = static_cast<HTMLEntry*>(basic->CreateElement(kElementEntry, TRUE, TRUE));
    code->SetName("[code]int Substeps[/code]");
    code->SetEntryId("GAS_SUBSTEPS");
    code->SetImage("substeps.jpg");
    basic->CreateElement(kElementTabCloser, TRUE, TRUE);
    static_cast<HTMLImage*>(basic->CreateElement(kElementImage, TRUE, TRUE))->source = "../../img/gas.jpg\"";
    static_cast<HTMLText*>(basic->CreateElement(kElementHeadline, TRUE, TRUE))->SetText("Notes");
    basic->CreateElement(kElementSubTabOpener, TRUE, TRUE);  // no group: "Undefined"
  }
};

std::string Html(const DesignerPage* page) {
  std::string out;
  // A failed write fails the test but does not stop it, so callers still compare whatever was
  // written.
  EXPECT_TRUE(page->WriteHtml(out));
  return out;
}

TEST(HelpHtml, GoldenPages) {
  Help h;
  const std::pair<const DesignerPage*, const char*> pages[] = {
      {h.root, "root.html"}, {h.fluids, "chapter.html"}, {h.gas, "object_chapter.html"}, {h.basic, "tab.html"}};
  const fs::path dir = PTL_TESTDATA_DIR;
  for (const auto& [page, name] : pages) {
    // The whole text is compared, line endings included, so an intended change of the markup needs
    // the stored files updated as well.
    EXPECT_EQ(Html(page), PluginFolder::Get(dir / name)) << name;
  }
}

TEST(HelpHtml, EntryWithoutIdAndPagesWithoutElements) {
  Help h;
  // Built directly on the page, not through CreateElement. The page is still expected to have an
  // empty content block further down.
  HTMLEntry entry(h.basics);
  entry.SetName("Plain");
  std::string open;
  entry.WriteOpen(open);
  EXPECT_EQ(open, "<h4><a name=\"\" onclick=\"HideNextDOM($(this));\" >Plain</A></h4><div class=\"selected\"><p><br>\n");
  std::string body;
  entry.WriteBody(body);
  EXPECT_EQ(body, "");
  // A page gets the whole skeleton and an empty content block; a chapter no content block.
  const std::string page = Html(h.basics);
  EXPECT_NE(page.find("</div>\r\n<div class=\"content\">\r\n</div>\r\n</div>\r\n</div>\r\n</body>\r\n</html>"),
            std::string::npos);
  // Links are relative to the page's own folder: basics.html lies in Fluids, so the root is one
  // level up and the chapter is right beside it.
  EXPECT_NE(page.find("<a href=\"../index.html\">Quarn</a> : <a href=\"fluids.html\">Fluids</a></div>"),
            std::string::npos);
  // With its text removed the chapter loses the content block, but it still lists its child pages.
  h.fluids->ClearElements(TRUE);
  const std::string chapter = Html(h.fluids);
  EXPECT_EQ(chapter.find("<div class=\"content\">\r\n</div>"), std::string::npos);
  EXPECT_NE(chapter.find("<a href=\"basics.html\">Basics</a><br>\r\n<a href=\"gas.html\">Gas</a><br>\r\n"),
            std::string::npos);
  // The root reaches the help folder one level up; its parentless breadcrumb is empty.
  const std::string root = Html(h.root);
  EXPECT_NE(root.find("<link href=\"../style.css\""), std::string::npos);
  EXPECT_NE(root.find("<div class=\"hierarchy\">\r\n</div>\r\n"), std::string::npos);
  EXPECT_NE(root.find("<a href=\"Fluids/fluids.html\">Fluids</a><br>"), std::string::npos);
}

TEST(HelpHtml, ExportWritesPagesAndSkipsLinks) {
  Help h;
  // The export does not create folders, as the "Missing" page below shows, so this one has to
  // exist beforehand.
  fs::create_directories(h.pf.Root() / "Fluids");
  HelpPage* link = h.Add(kHelpLink, "Movie", "MOVS\\intro.avi", h.root);
  ASSERT_TRUE(h.help.ExportPages());
  EXPECT_EQ(PluginFolder::Get(h.pf.Root() / "Fluids" / "gas.html"), Html(h.gas));
  EXPECT_FALSE(fs::exists(link->file.Path()));
  EXPECT_FALSE(h.help.ExportPage(link));
  // The file from ExportPages is removed first, so the comparison can only succeed if ExportPage
  // wrote it again.
  fs::remove(h.pf.Root() / "Fluids" / "gas.html");
  ASSERT_TRUE(h.help.ExportPage(h.gas));
  EXPECT_EQ(PluginFolder::Get(h.pf.Root() / "Fluids" / "gas.html"), Html(h.gas));
  EXPECT_TRUE(fs::exists(h.pf.Root() / "Fluids" / "gas.txt"));
  // A page whose folder is missing is skipped.
  h.help.SetPageFile(h.basics, "Missing\\basics.html");
  EXPECT_TRUE(h.help.ExportPages());
  EXPECT_FALSE(fs::exists(h.pf.Root() / "Missing"));
  // Page files come from the index: nothing is written outside the help's folders.
  for (const fs::path& outside : {h.pf.path / "escape.html", h.pf.Root() / ".." / ".." / "escape2.html"}) {
    // The file is set directly, bypassing SetPageFile. Root() is help/EN under the plug-in folder,
    // so the second path begins inside it, but its two ".." lead back out to the plug-in folder.
    // ExportPage reports the refusal, while ExportPages passes over the page and still succeeds.
    h.basics->file = Filename(outside);
    EXPECT_FALSE(h.help.ExportPage(h.basics)) << outside;
    EXPECT_TRUE(h.help.ExportPages());
    EXPECT_FALSE(fs::exists(outside)) << outside;
    fs::path text = outside;
    // replace_extension changes the copy, so the message still names the original path. The export
    // also writes a .txt beside each page, and that must not appear outside either.
    EXPECT_FALSE(fs::exists(text.replace_extension(".txt"))) << outside;
  }
  h.help.SetPageIconFile(h.gas, "gas.tif");
  // Icons resolve to help/icons, outside the language folder that holds the pages.
  EXPECT_EQ(h.gas->iconFile, Filename(h.pf.path / "help" / "icons" / "gas.tif"));
  EXPECT_EQ(h.gas->GetIconName().Std(), "gas.tif");
}

}  // namespace
