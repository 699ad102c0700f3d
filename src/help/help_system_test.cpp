/*
 * Checks the index readers, the page operations, the page header record and the text conversion
 * against expected results. The index tests put bytes into a temporary plug-in folder, load them
 * through LoadText and compare the text that Render makes of the tree, so one string covers
 * titles, kinds, files and nesting. The tests of the active mark and of removal build small trees
 * in memory with Tree, and the bad header records are composed from bytes with Be and Text. Tests
 * that use a folder give it a name of their own, because creating one first deletes what lies
 * under that name.
 */
#include "help/help_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/designer_help_system.h"
#include "help/help_test_folder.h"
#include "hostkit/mutation.h"

namespace {

using namespace QUARN_GLOBAL;
using helptest::PluginFolder;
namespace fs = std::filesystem;

// Collects lines until ReadIndexLine returns false. An empty line still returns true, so the loop
// must go by the result and not by the text.
std::vector<std::string> Lines(const PluginFolder& pf, const std::string& bytes) {
  pf.Put(pf.path / "lines.txt", bytes);
  BaseFile f;
  EXPECT_TRUE(f.Open(Filename(pf.path / "lines.txt")));
  std::vector<std::string> out;
  std::string line;
  while (ReadIndexLine(&f, &line)) out.push_back(line);
  return out;
}

TEST(HelpIndexLine, EndsAndLongLines) {
  PluginFolder pf("lines");
  // Exactly as long as one line may be, so the last cases put the limit before more text, before
  // CR LF and before LF. With CR LF both bytes must go with the full line: dropping just the CR
  // would leave the LF, and an extra empty line would appear before "z".
  const std::string full(1024, 'x');
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A line end after the last text adds no empty line. In "a\r\r\nb" the first CR ends "a" and the
  // CR LF then ends an empty line, which gives three lines.
  const Case cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {full + "123456\n", {full, "23456"}},  // 1030 bytes: byte 1025 is lost
      {full + "\r\nz", {full, "z"}},
      {full + "\nz", {full, "z"}},
  };
  // The message shows just the first 20 bytes, since some cases are over 1000 bytes long.
  for (const Case& c : cases) EXPECT_EQ(Lines(pf, c.bytes), c.lines) << c.bytes.substr(0, 20);
}

// Pages as "title:kind:file" with two blanks per depth, in tree order.
void Render(const HelpPage* p, const HelpSystem& help, int depth, std::string* out) {
  // Siblings are walked in the loop and children by recursion; a null page ends both, so a leaf or
  // an empty list adds nothing.
  for (; p; p = p->next) {
    std::string file = p->file.GetString().Std();
    // The folders change with the temporary path, so a leading root or movie folder is replaced by
    // a fixed mark. Other files, such as a plain "a", stay as they are.
    const std::string root = help.GetRootFolder().GetString().Std();
    const std::string movies = help.GetMovieFolder().GetString().Std();
    if (file.rfind(root, 0) == 0) file = "<root>" + file.substr(root.size());
    if (file.rfind(movies, 0) == 0) file = "<mov>" + file.substr(movies.size());
    *out += std::string(std::size_t(depth) * 2, ' ') + p->title.Std() + ":" + std::to_string(p->kind) + ":" + file + "\n";
    Render(p->down, help, depth + 1, out);
  }
}

// Writes the index into the folder, loads it at the top level and returns the rendered tree.
// Callers pass a help system without pages, so the first page in the list is also the first
// top-level page where rendering must start.
std::string LoadText(const PluginFolder& pf, HelpSystem& help, const std::string& index, Bool* result = nullptr) {
  pf.Put(pf.Index(), index);
  BaseFile f;
  EXPECT_TRUE(f.Open(Filename(pf.Index())));
  LONG cell = 0;
  const Bool ok = help.Load(&f, nullptr, &cell);
  // The result is optional, because many callers judge the load by its tree.
  if (result) *result = ok;
  std::string out;
  Render(help.GetFirstPage(), help, 0, &out);
  return out;
}

TEST(HelpIndex, RunTimeReaderBuildsTheTree) {
  PluginFolder pf("runtime");
  struct Case {
    const char* what;
    std::string index;
    std::string tree;
  };
  // Nesting comes from container tags and ENDE, not from indentation: in "tabs irrelevant" C has a
  // tab but follows the ENDE of A, so it is at the top. In the skipping case just D has its
  // closing bar, and the text after that bar is ignored. Folding turns ROOT, PROD and CTAB into
  // kind 0 and TABS into kind 1, while LINK keeps 4.
  const Case cases[] = {
      {"empty file", "", ""},
      {"only empty lines", "\n\r\n\r\r\n\n", ""},
      {"missing ENDE", "|CHAP|A|a|\n|PAGE|B|b|\n", "A:0:a\n  B:1:b\n"},
      {"top-level ENDE ends the load", "|PAGE|A|a|\n|ENDE\n|PAGE|B|b|\n", "A:1:a\n"},
      {"empty container", "|CHAP|A|a|\n|ENDE\n|PAGE|B|b|\n", "A:0:a\nB:1:b\n"},
      {"tabs irrelevant", "|CHAP|A|a|\n\t\t\t|PAGE|B|b|\n|ENDE\n\t|PAGE|C|c|\n", "A:0:a\n  B:1:b\nC:1:c\n"},
      {"unknown tag, missing bars, no bar skipped",
       "|XXXX|A|a|\n|PAGE|B|b\n|PAGE|C\nplain text\n|PA\n|PAGE|D|d|tail\n", "D:1:d\n"},
      {"kinds folded",
       "|ROOT|R|r|\n|PROD|P|p|\n|CTAB|T|t|\n|TABS|X|x|\n|ENDE\n|ENDE\n|LINK|M|m|\n|ENDE\n",
       "R:0:r\n  P:0:p\n    T:0:t\n      X:1:x\n  M:4:m\n"},
      {"prefixes", "|PAGE|A|ROOT\\sub\\a.html|\n|LINK|M|MOVS\\m.avi|\n|PAGE|Z||\n",
       "A:1:<root>/sub/a.html\nM:4:<mov>/m.avi\nZ:1:\n"},
      {"code page 1252", "|PAGE|\xDC" "ber \x80|u|\n", "\xC3\x9C" "ber \xE2\x82\xAC:1:u\n"},
  };
  for (const Case& c : cases) {
    // A new help system for each case, since loading appends to the page list and pages of the
    // case before would show up in the tree.
    HelpSystem help(Filename(pf.path), Filename(pf.Index()));
    Bool ok = FALSE;
    EXPECT_EQ(LoadText(pf, help, c.index, &ok), c.tree) << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
}

// With CR CR LF each record is followed by an empty line, which must neither add a page nor close
// a level. The first tree is compared with the expected text and the others with the first, so a
// failure tells a wrong tree from a difference between line ends.
TEST(HelpIndex, LineEndsGiveOneTree) {
  PluginFolder pf("ends");
  const std::string records[] = {"|ROOT|Root|ROOT\\index.html|", "\t|CHAP|Gas|ROOT\\gas\\gas.html|",
                                 "\t\t|PAGE|Fire|ROOT\\gas\\fire.html|", "\t|ENDE", "\t|PAGE|Tail|ROOT\\tail.html|"};
  std::vector<std::string> trees;
  for (const char* end : {"\r\r\n", "\r\n", "\n", "\r"}) {
    std::string index;
    for (const auto& r : records) index += r + end;
    HelpSystem help(Filename(pf.path), Filename(pf.Index()));
    trees.push_back(LoadText(pf, help, index));
  }
  EXPECT_EQ(trees[0], "Root:0:<root>/index.html\n  Gas:0:<root>/gas/gas.html\n    Fire:1:<root>/gas/fire.html\n"
                      "  Tail:1:<root>/tail.html\n");
  for (const auto& t : trees) EXPECT_EQ(t, trees[0]);
}

TEST(HelpIndex, FirstPageActiveAndAnchorsScanned) {
  PluginFolder pf("anchors");
  // One name is taken from a line: "two" stands behind "one" on the same line and is not
  // collected. The name "open" has no closing quote before its line ends, so it is not collected
  // either.
  pf.Put(pf.Root() / "a.html", "<a name=\"one\">x</a> <a name=\"two\">\n<p>\n<a name=\"three\"></a>\n<a name=\"open\n\"");
  HelpSystem help(Filename(pf.path), Filename(pf.Index()));
  LoadText(pf, help, "|PAGE|A|ROOT\\a.html|\n|PAGE|B|ROOT\\missing.html|\n|LINK|L|ROOT\\a.html|\n");
  ASSERT_EQ(help.GetPageCount(), 3);
  EXPECT_EQ(help.GetPage(0)->active, 1);
  EXPECT_EQ(help.GetPage(1)->active, 0);
  std::vector<std::string> names;
  for (const String& a : help.GetPage(0)->anchors) names.push_back(a.Std());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "three"}));
  // A page whose file does not exist loads without anchors and does not stop the load.
  EXPECT_TRUE(help.GetPage(1)->anchors.empty());
  EXPECT_TRUE(help.GetPage(2)->anchors.empty());  // links are not scanned
}

// Opens 300 chapters without closing one. The limit bounds the recursion of the reader, yet no
// page may be lost, so the page count is checked as well as the depth.
TEST(HelpIndex, DeepNestingReadsOnAsSiblings) {
  PluginFolder pf("deep");
  std::string index;
  for (int i = 0; i < 300; ++i) index += "|CHAP|c|c|\n";
  HelpSystem help(Filename(pf.path), Filename(pf.Index()));
  LoadText(pf, help, index);
  EXPECT_EQ(help.GetPageCount(), 300);
  int depth = 0;
  // The last page was created long after the limit of 64 was reached, so its chain of parents
  // shows how deep the reader went.
  for (HelpPage* p = help.GetLastPage(); p->up; p = p->up) ++depth;
  EXPECT_LE(depth, kHelpMaxDepth);
}

// The designer keeps the stored kinds (5, 0, 6, 2, 3, 1, 4 in this index), so it can write back
// the same tags that the run-time reader would fold together.
TEST(HelpIndex, DesignerWritesWhatItReads) {
  PluginFolder pf("designer");
  // Written just as the designer saves it, with CR LF, one tab per depth and an ENDE for the empty
  // chapter too, because the saved file is compared byte for byte.
  const std::string index =
      "|ROOT|Root|ROOT\\index.html|\r\n"
      "\t|CHAP|Empty|ROOT\\empty\\empty.html|\r\n"
      "\t|ENDE\r\n"
      "\t|PROD|Fluids|ROOT\\fluids\\fluids.html|\r\n"
      "\t\t|CTAB|Gas|ROOT\\fluids\\gas.html|\r\n"
      "\t\t\t|TABS|Basic|ROOT\\fluids\\gas_basic.html|\r\n"
      "\t\t|ENDE\r\n"
      "\t\t|PAGE|\xDC" "bersicht|ROOT\\fluids\\ueber.html|\r\n"
      "\t|ENDE\r\n"
      "\t|LINK|Movie|MOVS\\intro.avi|\r\n"
      "\t|PAGE|After link|ROOT\\after.html|\r\n"
      "|ENDE\r\n";
  DesignerHelpSystem help(Filename(pf.path), Filename(pf.Index()));
  const std::string tree = LoadText(pf, help, index);
  EXPECT_EQ(tree,
            "Root:5:<root>/index.html\n  Empty:0:<root>/empty/empty.html\n  Fluids:6:<root>/fluids/fluids.html\n"
            "    Gas:2:<root>/fluids/gas.html\n      Basic:3:<root>/fluids/gas_basic.html\n"
            "    \xC3\x9C" "bersicht:1:<root>/fluids/ueber.html\n  Movie:4:<mov>/intro.avi\n"
            "  After link:1:<root>/after.html\n");
  // The pages' files lie in these subfolders, and PluginFolder does not make them.
  for (const char* folder : {"empty", "fluids"}) fs::create_directories(pf.Root() / folder);
  help.RenumberPages();
  ASSERT_TRUE(help.SaveIndex(Filename(pf.Index())));
  EXPECT_EQ(PluginFolder::Get(pf.Index()), index);
  // An element file lies beside the page's file, with the suffix .txt in place of .html.
  EXPECT_TRUE(fs::exists(pf.Root() / "fluids" / "gas_basic.txt"));
  EXPECT_FALSE(fs::exists(pf.path / "help" / "mov" / "intro.txt"));  // a link has no element file
  // The saved element files bring the same tree back, and saving again changes no byte.
  DesignerHelpSystem again(Filename(pf.path), Filename(pf.Index()));
  EXPECT_EQ(LoadText(pf, again, index), tree);
  // Kept before the second save overwrites the file, so that both versions can be compared.
  const std::string element = PluginFolder::Get(pf.Root() / "fluids" / "gas.txt");
  again.RenumberPages();
  ASSERT_TRUE(again.SaveIndex(Filename(pf.Index())));
  EXPECT_EQ(PluginFolder::Get(pf.Index()), index);
  EXPECT_EQ(PluginFolder::Get(pf.Root() / "fluids" / "gas.txt"), element);
  // The run-time reader folds the same file into chapters and pages.
  HelpSystem runtime(Filename(pf.path), Filename(pf.Index()));
  // The first 35 characters end right after the kind of the second page; Root shows 0 here where
  // the designer read 5.
  EXPECT_EQ(LoadText(pf, runtime, index).substr(0, 35), "Root:0:<root>/index.html\n  Empty:0:");
}

// Ids come back from the element files and not from the order in the index. The next id must lie
// above the highest one read, here 41 + 1 = 42, or a new page could repeat an id in use.
TEST(HelpIndex, DesignerIdsFollowTheElementFiles) {
  PluginFolder pf("ids");
  DesignerHelpSystem help(Filename(pf.path), Filename(pf.Index()));
  const std::string index = "|PAGE|A|ROOT\\a.html|\n|PAGE|B|ROOT\\b.html|\n";
  LoadText(pf, help, index);
  // Set by hand and saved without RenumberPages, which would turn 41 back into the page's index 1.
  help.GetPage(1)->id = 41;
  help.SaveIndex(Filename(pf.Index()));
  DesignerHelpSystem again(Filename(pf.path), Filename(pf.Index()));
  LoadText(pf, again, index);
  EXPECT_EQ(again.GetPage(1)->id, 41u);
  EXPECT_EQ(again.GetNextId(), 42u);
}

// Feeds damaged indexes to both readers. The run-time reader must still report success, since bad
// records are skipped and not treated as errors; the designer just has to come through the load.
TEST(HelpIndex, MutatedIndexFilesReadSafely) {
  PluginFolder pf("mutants");
  pf.Put(pf.Root() / "a.html", "<a name=\"x\">");
  const std::vector<std::string> corpus = {
      "|ROOT|R|ROOT\\a.html|\r\n\t|CHAP|C|ROOT\\c\\c.html|\r\n\t\t|PAGE|P|ROOT\\c\\p.html|\r\n\t|ENDE\r\n|ENDE\r\n",
      "|CTAB|T|ROOT\\t.html|\n|TABS|A|ROOT\\a.html|\n|LINK|L|MOVS\\m.avi|\n|ENDE\n|PROD|X||\n",
  };
  constexpr std::uint64_t kSeed = 0x48e1b;
  const int only = hostkit::MutantToReproduce();
  // Runs mutants 0 to 299, or a single one when a number is asked for: 17 gives the range from 17
  // up to but not including 18. The failure message prints the number to ask for.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 300 : only + 1); ++i) {
    const std::string bytes = hostkit::Mutant(corpus, kSeed, i);
    HelpSystem runtime(Filename(pf.path), Filename(pf.Index()));
    Bool ok = FALSE;
    LoadText(pf, runtime, bytes, &ok);
    EXPECT_TRUE(ok) << "mutant " << i;
    DesignerHelpSystem designer(Filename(pf.path), Filename(pf.Index()));
    LoadText(pf, designer, bytes);
  }
}

// ---- the help system's own operations ----

struct Tree {
  HelpSystem help;
  // Appends a page and links it by hand as the last child of the parent, or as the last top-level
  // page without one. Ids follow the order of the calls from 0, so tests can count on them.
  HelpPage* Add(const char* title, LONG kind, HelpPage* parent, const char* file = "") {
    HelpPage* p = help.CreatePage(kind);
    help.InitPage(p, kind, title, file, FALSE, 0);
    // Must be read before the new page is hooked in; otherwise a first child would be found as its
    // own predecessor.
    HelpPage* pred = parent ? parent->GetLastChild() : nullptr;
    // The new page is already in the list. If it is the first page, the loop stops at once and
    // there is no predecessor; otherwise the loop ends at the last linked top-level page.
    if (!parent)
      for (HelpPage* q = help.GetFirstPage(); q && q != p; q = q->next) pred = q;
    if (parent && !parent->down) parent->down = p;
    p->up = parent;
    p->pred = pred;
    if (pred) pred->next = p;
    return p;
  }
};

// The active id and the flag on the page are separate: a change of id clears the flag of the page
// that held the old id. The active id starts at 0, which is also the id of "a".
TEST(HelpSystemPages, SetActivePage) {
  Tree t;
  HelpPage* a = t.Add("a", kHelpPage, nullptr);
  HelpPage* b = t.Add("b", kHelpPage, nullptr);
  a->active = 1;
  t.help.SetActivePage(0);  // the active id: nothing
  EXPECT_EQ(a->active, 1);
  t.help.SetActivePage(1);
  EXPECT_EQ(a->active, 0);
  EXPECT_EQ(t.help.GetActiveId(), 1u);
  // Set by hand so that the next call certainly has a flag to clear.
  b->active = 1;
  t.help.SetActivePage(77);  // no page holds it: still taken
  EXPECT_EQ(b->active, 0);
  EXPECT_EQ(t.help.GetActiveId(), 77u);
  EXPECT_EQ(t.help.GetActivePage(), a);  // falls back to the first page
  t.help.SetActivePage(5);  // no page held the old id: no flag cleared
  EXPECT_EQ(t.help.GetActiveId(), 5u);
}

// When the active page goes, the mark passes to the previous sibling, else to the next one, else
// to the parent. So q gives p, p gives q, a lone child gives its chapter c, and s gives c, its
// previous sibling at the top.
TEST(HelpSystemPages, RemovingMovesTheActiveMark) {
  struct Case {
    const char* removed;
    const char* heir;
  };
  // chapter c { p, q, r }, s
  for (const Case& c : {Case{"q", "p"}, Case{"p", "q"}, Case{"only", "c"}, Case{"s", "c"}}) {
    Tree t;
    HelpPage* chap = t.Add("c", kHelpChapter, nullptr);
    // This case needs a chapter with a single child, so that no sibling can take the mark.
    if (std::string(c.removed) == "only") {
      t.Add("only", kHelpPage, chap);
    } else {
      t.Add("p", kHelpPage, chap);
      t.Add("q", kHelpPage, chap);
    }
    t.Add("s", kHelpPage, nullptr);
    HelpPage* victim = nullptr;
    for (LONG i = 0; i < t.help.GetPageCount(); ++i)
      if (t.help.GetPage(i)->title.Std() == c.removed) victim = t.help.GetPage(i);
    ASSERT_TRUE(victim);
    // The mark has to sit on the page to be removed; otherwise the removal would have nothing to
    // pass on.
    t.help.SetActivePage(victim->id);
    ASSERT_TRUE(t.help.RemovePage(victim));
    EXPECT_EQ(t.help.GetActivePage()->title.Std(), c.heir) << c.removed;
    EXPECT_EQ(t.help.GetActivePage()->active, 1) << c.removed;
  }
}

// The ids run from 0 for "a" to 4 for "e". Removing "a" takes b, c and d along, at whatever depth,
// and leaves "e" first with its id unchanged, so the active id still finds it.
TEST(HelpSystemPages, RemovingAChapterTakesItsDescendants) {
  Tree t;
  HelpPage* a = t.Add("a", kHelpChapter, nullptr);
  HelpPage* b = t.Add("b", kHelpChapter, a);
  t.Add("c", kHelpPage, b);
  t.Add("d", kHelpPage, a);
  HelpPage* e = t.Add("e", kHelpPage, nullptr);
  t.help.SetActivePage(e->id);
  EXPECT_FALSE(t.help.RemovePage(nullptr));
  ASSERT_TRUE(t.help.RemovePage(a));
  EXPECT_EQ(t.help.GetPageCount(), 1);
  EXPECT_EQ(t.help.GetFirstPage(), e);
  EXPECT_EQ(e->id, 4u);
  EXPECT_EQ(e->pred, nullptr);
  EXPECT_EQ(t.help.GetActiveId(), 4u);
  // The only top-level page: the active id stays.
  ASSERT_TRUE(t.help.RemovePage(e));
  EXPECT_EQ(t.help.GetActiveId(), 4u);
  EXPECT_EQ(t.help.GetFirstPage(), nullptr);
}

TEST(HelpSystemPages, RenumberFindAndPaths) {
  PluginFolder pf("paths");
  HelpSystem help(Filename(pf.path), Filename(pf.Index()));
  // Out of order and with gaps, so that renumbering to 0, 1, 2 changes each id. The active id 3
  // belongs to the second page and must follow it to 1.
  const ULONG ids[] = {7, 3, 9};
  const char* files[] = {"ROOT\\x\\same.html", "ROOT\\y\\same.html", "ROOT\\other.html"};
  for (int i = 0; i < 3; ++i) {
    HelpPage* p = help.CreatePage(kHelpPage);
    help.InitPage(p, kHelpPage, "p", files[i], FALSE, 0);
    p->id = ids[i];
  }
  help.SetActivePage(3);
  help.RenumberPages();
  for (LONG i = 0; i < 3; ++i) EXPECT_EQ(help.GetPage(i)->id, ULONG(i));
  EXPECT_EQ(help.GetActiveId(), 1u);
  // The search compares the file name without its folders, and of two equal names the first in the
  // list wins.
  EXPECT_EQ(help.FindPageByFileName("same.html"), help.GetPage(0));
  EXPECT_EQ(help.FindPageByFileName("x"), nullptr);
  EXPECT_EQ(help.GetPageIndex(2), 2);
  EXPECT_EQ(help.GetPageIndex(5), -1);
  EXPECT_EQ(help.GetPagePath(help.GetPage(0), FALSE, TRUE).Std(), "x/same.html");
  EXPECT_EQ(help.GetPagePath(help.GetPage(0), FALSE, FALSE).Std(), "x/same");
  // Backslashes count as separators and a leading one is dropped, so the file ends up under the
  // root folder.
  help.SetPageFile(help.GetPage(2), "\\z\\new.html");
  EXPECT_EQ(help.GetPagePath(help.GetPage(2), TRUE, TRUE).Std(), (pf.Root() / "z" / "new.html").string());
  help.SetPageFile(help.GetPage(2), "");
  EXPECT_EQ(help.GetPage(2)->file.GetFile().GetString().Std(), "new.html");
  // Without a file there are no five characters to cut off, and the path must stay empty.
  HelpPage empty;
  EXPECT_EQ(help.GetPagePath(&empty, FALSE, FALSE).Std(), "");
  help.ClearPages();
  EXPECT_EQ(help.GetPageCount(), 0);
  // Clearing also starts the ids again, so the page loaded next gets id 0.
  EXPECT_EQ(help.GetNextId(), 0u);
  LoadText(pf, help, "|PAGE|A|a|\n");
  EXPECT_EQ(help.GetFirstPage()->id, 0u);
}

// The record holds a file text too, but Read leaves the page's own file alone. The old anchors are
// replaced, and the empty one in the middle must survive as an entry.
TEST(HelpSystemPages, HeaderRoundTripWithoutTheFile) {
  PluginFolder pf("header");
  HelpPage page;
  page.title = "T\xC3\xA9tel";
  page.file = Filename("/elsewhere/x.html");
  page.id = 12;
  page.kind = kHelpChapterTabs;
  page.active = 1;
  page.opened = 1;
  page.anchors = {"a", "", "b"};
  BaseFile out;
  ASSERT_TRUE(out.Open(Filename(pf.path / "h.txt"), FILEOPEN_WRITE));
  ASSERT_TRUE(page.Write(&out));
  ASSERT_TRUE(out.Close());
  HelpPage back;
  back.file = Filename("/kept.html");
  back.anchors = {"old"};
  BaseFile in;
  ASSERT_TRUE(in.Open(Filename(pf.path / "h.txt")));
  LONG version = 0;
  // Write puts the version first and Read expects it to be consumed already, so it is read here.
  ASSERT_TRUE(in.ReadLong(&version));
  EXPECT_EQ(version, 2);
  ASSERT_TRUE(back.Read(&in, version));
  EXPECT_EQ(back.title.Std(), page.title.Std());
  EXPECT_EQ(back.file.GetString().Std(), "/kept.html");
  EXPECT_EQ(back.id, 12u);
  EXPECT_EQ(back.kind, kHelpChapterTabs);
  EXPECT_EQ(back.active, 1);
  EXPECT_EQ(back.opened, 1);
  ASSERT_EQ(back.anchors.size(), 3u);
  EXPECT_EQ(back.anchors[2].Std(), "b");
}

// Four bytes, highest first: 1000 gives 00 00 03 E8. The unsigned cast keeps the shift well
// defined for negative values such as -4, which gives FF FF FF FC.
std::string Be(LONG v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char((ULONG(v) >> (24 - 8 * i)) & 0xff);
  return s;
}
// The length counts the terminating zero, so "f" becomes 00 00 00 02, the letter and 00.
std::string Text(const std::string& t) { return Be(LONG(t.size() + 1)) + t + std::string(1, '\0'); }

TEST(HelpSystemPages, BadHeadersFailAndKeepWhatWasRead) {
  PluginFolder pf("badheader");
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    const char* title;
    ULONG id;
    std::size_t anchors;
  };
  // The length is given because the second byte is zero and would otherwise end the string.
  const std::string flags("\x03\x00", 2);
  // Title, file, id 5, kind 1 and the two flag bytes. The anchor count is left off, so that cases
  // can add their own and this record alone fails for want of it.
  const std::string good = Text("New") + Text("f") + Be(5) + Be(1) + flags;
  // Fields read before the failure keep their new values: "cut after id" has title New and id 5,
  // while a bad title length leaves Old and 9. In "count 2, one anchor" the second length asks for
  // 7 bytes where none are left. A count of zero or less succeeds and leaves the anchors as they
  // were.
  const Case cases[] = {
      {"empty", "", false, "Old", 9, 1},
      {"inflated title", Be(1000) + "ab", false, "Old", 9, 1},
      {"negative title", Be(-4) + "abcd", false, "Old", 9, 1},
      {"zero-length title", Be(0) + Text("f") + Be(5) + Be(1) + flags + Be(0), true, "", 5, 1},
      {"cut after id", Text("New") + Text("f") + Be(5), false, "New", 5, 1},
      {"kind out of range", Text("New") + Text("f") + Be(5) + Be(99) + flags + Be(0), false, "New", 5, 1},
      {"no count", good, false, "New", 5, 1},
      {"count 0 keeps anchors", good + Be(0), true, "New", 5, 1},
      {"count -3 keeps anchors", good + Be(-3), true, "New", 5, 1},
      {"inflated count", good + Be(0x7fffffff) + Text("a"), false, "New", 5, 1},
      {"count 2, one anchor", good + Be(2) + Text("a") + Be(7), false, "New", 5, 1},
      {"count 2", good + Be(2) + Text("a") + Text("b"), true, "New", 5, 2},
  };
  for (const Case& c : cases) {
    pf.Put(pf.path / "h.txt", c.bytes);
    HelpPage page;
    // Starting values that differ from the record show which fields Read has changed.
    page.title = "Old";
    page.id = 9;
    page.anchors = {"old"};
    BaseFile in;
    ASSERT_TRUE(in.Open(Filename(pf.path / "h.txt")));
    EXPECT_EQ(bool(page.Read(&in, 2)), c.ok) << c.what;
    EXPECT_EQ(page.title.Std(), c.title) << c.what;
    EXPECT_EQ(page.id, c.id) << c.what;
    EXPECT_EQ(page.anchors.size(), c.anchors) << c.what;
  }
}

// The folder starts without a German index, so "DE" first falls back to the English path. That
// path is returned even though no English index has been written.
TEST(HelpIndexPath, GermanOnlyWhenPresent) {
  PluginFolder pf("language");
  const Filename en(pf.path / "help" / "EN" / "manual_index.txt");
  EXPECT_EQ(GetHelpIndexPath(Filename(pf.path), "DE"), en);
  pf.Put(pf.path / "help" / "DE" / "manual_index.txt", "|PAGE|A|a|\n");
  EXPECT_EQ(GetHelpIndexPath(Filename(pf.path), "DE"), Filename(pf.path / "help" / "DE" / "manual_index.txt"));
  EXPECT_EQ(GetHelpIndexPath(Filename(pf.path), "US"), en);
}

TEST(HelpSystemPages, IconStripCutIntoPieces) {
  PluginFolder pf("icons");
  // A strip of 96 pixels gives 96 / 16 = 6 pieces; 40 gives 2, and the 8 left over are no piece.
  // Width 0 stands for a strip that does not exist.
  for (const auto& [width, pieces] : {std::pair{96, 6}, std::pair{40, 2}, std::pair{0, 0}}) {
    if (width > 0) {
      BaseBitmap strip;
      ASSERT_EQ(strip.Init(width, 16), IMAGERESULT_OK);
      ASSERT_EQ(strip.Save(Filename(pf.path / "help" / "icons" / "kelm_icons.tif")), IMAGERESULT_OK);
    } else {
      fs::remove(pf.path / "help" / "icons" / "kelm_icons.tif");
    }
    // Created after the strip is in place, because the pieces are counted right after
    // construction.
    HelpSystem help(Filename(pf.path), Filename(pf.Index()));
    EXPECT_EQ(help.GetIconCount(), pieces) << width;
    EXPECT_EQ(help.GetIconFolder(), Filename(pf.path / "help" / "icons"));
    EXPECT_EQ(help.GetPageIcon(nullptr)->GetBw(), 0);
  }
}

TEST(HelpText, CodePage1252BothWays) {
  const std::string all = [] {
    std::string s;
    // Counts in an int, since a char could not reach 256. Zero is left out because it ends a text;
    // the other 255 bytes must come back unchanged.
    for (int b = 1; b < 256; ++b) s += char(b);
    return s;
  }();
  EXPECT_EQ(ToCodePage1252(FromCodePage1252(all)), all);
  // The euro sign becomes 80 and the u umlaut FC. The Chinese character has no place in the code
  // page and the lone FF is not valid UTF-8, so both become "?".
  EXPECT_EQ(ToCodePage1252(String("\xE2\x82\xAC \xC3\xBC \xE4\xB8\x80 \xFF")), "\x80 \xFC ? ?");
}

}  // namespace
