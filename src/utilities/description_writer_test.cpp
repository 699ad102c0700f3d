/*
 * Holds the description writer to its promises from three sides. A full set of elements is written
 * to resource files, registered with the host and compared with the live description by id, data
 * type and name. A writer with no files open is checked through the containers the description
 * keeps, and small files are compared with exact strings. The tests that write files keep the
 * writer in an inner scope, so that its destructor closes them before they are read, and remove
 * their directory at the end.
 */
#include "utilities/description_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "host/ge_data.h"
#include "host/resource_parser.h"
#include "host/resources.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kFirstGroup = 2000, kFirstSub = 3000, kFirstInner = 4000;

// The process id in the name keeps test runs that go on at the same time apart. A directory left
// under the same name is deleted first, so no old file can satisfy a check.
fs::path FreshDir(const std::string& tag) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("description_writer_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Binary mode hands carriage returns over as written, which the checks on line ends depend on. A
// file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every element of a description with a non-zero id: id -> (data type, name).
using Listing = std::map<LONG, std::pair<LONG, std::string>>;
// Takes siblings in the loop and children by recursion; a null entry ends both, which also covers
// an empty description. An id met twice keeps the entry met last.
void List(const Description& d, DescEntry* e, Listing& out) {
  for (; e; e = d.GetNext(e)) {
    const BaseContainer* bc = nullptr;
    DescID id;
    d.GetDescEntry(e, &bc, &id);
    if (id[0].id != 0) out[id[0].id] = {id[0].dtype, bc ? bc->GetString(DESC_NAME).Std() : std::string()};
    List(d, d.GetDown(e), out);
  }
}

// Writes one element of every kind the resource files carry (and two that only the description
// gets) into dir/res/description, with the string table where a plug-in keeps it.
void WriteAllKinds(Description& d, const fs::path& dir) {
  const fs::path descDir = dir / "res" / "description";
  fs::create_directories(descDir);
  fs::create_directories(dir / "res" / "strings_en" / "description");
  {
    // Groups draw their ids from the counters, so main becomes 2000, the subgroup 3000 and the
    // inner group 4000, while the elements carry the ids named in the calls, 1000 to 1012.
    DescriptionResourceWriter w(&d, 1000, kFirstSub, kFirstInner, kFirstGroup);
    w.Open(Filename(descDir), String("tl_written"), String("ID_G_"), String("ID_S_"), String("ID_"));
    w.WriteHeader(String("tl_written"));
    ASSERT_TRUE(w.AddGroup(String("main"), String("Main"), TRUE, 2, FALSE, -1));
    // Quotes and a backslash in the title make the round trip show that the string table escapes
    // them in a way the parser undoes.
    ASSERT_TRUE(w.AddReal(1000, String("size"), String("Size \"m\" \\"), 0.0, 100.0, 0.5, DESC_UNIT_METER, FALSE, 0, 0, FALSE, -1));
    // The space in the name tests that the symbol made from it still leads to id 1001 once the
    // files are loaded.
    ASSERT_TRUE(w.AddRealSlider(1001, String("blend amount"), String("Blend"), 0.0, 1.0, 0.01, DESC_UNIT_PERCENT,
                                TRUE, -1e308, 1e308, FALSE, -1));
    ASSERT_TRUE(w.AddCycle(1002, String("mode"), String("Mode"), {String("Fast"), String("Two words")}, FALSE, -1));
    ASSERT_TRUE(w.AddVisibilitySwitch(1003, String("shown"), String("Shown"), 0, 1, 1, 0, FALSE, -1));
    ASSERT_TRUE(w.AddSeparator(TRUE, FALSE, -1));
    ASSERT_TRUE(w.AddSubGroup(String("more"), String("More"), FALSE, 1, FALSE, -1));
    ASSERT_TRUE(w.AddBool(1004, String("on"), String("On"), FALSE, -1));
    ASSERT_TRUE(w.AddButton(1005, String("go"), String("Go"), FALSE, -1));
    ASSERT_TRUE(w.AddObjectLink(1006, String("target"), String("Target"), FALSE, -1));
    ASSERT_TRUE(w.AddInnerGroup(String(""), FALSE, 3, FALSE, -1));
    ASSERT_TRUE(w.AddVector(1007, String("offset"), String("Offset"), Vector(-1, -2, -3), Vector(1, 2, 3),
                            Vector(0.5, 0.5, 0.5), DESC_UNIT_DEGREE, FALSE, -1));
    ASSERT_TRUE(w.AddStaticText(1008, String("info"), String("Info"), FALSE, -1));
    ASSERT_TRUE(w.AddSpline(1009, String("falloff"), String("Falloff"), FALSE, -1));
    ASSERT_TRUE(w.AddGradient(1010, String("colors"), String("Colors"), FALSE, -1));
    ASSERT_TRUE(w.AddSeparator(FALSE, FALSE, -1));
    // These two end the inner group and the subgroup. Main is still open, so the link and the
    // in/exclude list land in it, and the third call closes it.
    w.CloseGroup(TRUE);
    w.CloseGroup(TRUE);
    ASSERT_TRUE(w.AddLink(1011, String("ref"), String("Ref"), TRUE, FALSE, -1));
    ASSERT_TRUE(w.AddInExclude(1012, String("materials"), String("Materials"), String("Mmaterial"), FALSE, -1));
    w.CloseGroup(TRUE);
    w.WriteFooter();
  }
  // By now the writer's destructor has closed the files, so the string table is moved with its
  // text complete.
  fs::rename(descDir / "tl_written.str", dir / "res" / "strings_en" / "description" / "tl_written.str");
  std::ofstream(dir / "res" / "strings_en" / "c4d_strings.str") << "STRINGTABLE\n{\n}\n";
}

// The loaded files are compared with the description built while they were written, so the
// writer's two outputs check each other and no expected text has to be kept up to date.
TEST(DescriptionResourceWriter, WrittenFilesLoadWithTheSameIdsTypesAndNames) {
  const fs::path dir = FreshDir("round_trip");
  Description live;
  WriteAllKinds(live, dir);

  // Registered descriptions and resource errors outlive a single test. Clearing both first means
  // that the last error printed on a failure comes from this load.
  hostimpl::ResetDescriptions();
  hostimpl::ClearResourceErrors();
  GeResource res;
  ASSERT_TRUE(res.Init(Filename(dir)));
  constexpr LONG kLoaded = 1399501;
  const Bool registered = RegisterDescription(kLoaded, String("tl_written"), &res);
  const auto errors = hostimpl::ResourceErrors();
  ASSERT_TRUE(registered) << (errors.empty() ? std::string("no error") : errors.back());
  Description loaded;
  ASSERT_TRUE(loaded.LoadDescription(kLoaded));

  Listing want, got;
  List(live, live.GetFirst(), want);
  List(loaded, loaded.GetFirst(), got);
  // The link, the in/exclude list and the untitled inner group live in the description only.
  want.erase(1011);
  want.erase(1012);
  want.erase(kFirstInner);
  // Sixteen elements are listed: three groups and the ids 1000 to 1012. Without the three erased
  // ones, 2000, 3000 and 1000 to 1010 remain.
  ASSERT_EQ(want.size(), 13u) << "two groups and eleven parameters";
  // Runs over the live elements, so entries that only the loaded description has are tolerated.
  for (const auto& [id, typeName] : want) {
    ASSERT_TRUE(got.count(id)) << "id " << id << " missing from the loaded description";
    EXPECT_EQ(got[id], typeName) << "id " << id;
  }
  EXPECT_EQ(hostimpl::DescriptionTitle(kLoaded), String("Name"));

  // Cycle entries come back with their names under 0, 1, ...
  const BaseContainer* cycle = loaded.GetParameterI(DescLevel(1002));
  ASSERT_NE(cycle, nullptr);
  const BaseContainer entries = cycle->GetContainer(DESC_CYCLE);
  EXPECT_EQ(entries.GetString(0), String("Fast"));
  EXPECT_EQ(entries.GetString(1), String("Two words"));
  // The real keeps its range and unit; the vector its three components.
  const BaseContainer* size = loaded.GetParameterI(DescLevel(1000));
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->GetReal(DESC_MAX), 100.0);
  EXPECT_EQ(size->GetLong(DESC_UNIT), DESC_UNIT_METER);
  const BaseContainer* offset = loaded.GetParameterI(DescLevel(1007));
  ASSERT_NE(offset, nullptr);
  // The three components differ, so one read into the wrong place would show here.
  EXPECT_EQ(offset->GetVector(DESC_MIN).y, -2.0);

  res.Free();
  hostimpl::ResetDescriptions();
  fs::remove_all(dir);
}

TEST(DescriptionResourceWriter, LiveDescriptionGetsTheKindsSettings) {
  Description d;
  DescriptionResourceWriter w(&d, 1000, kFirstSub, kFirstInner, kFirstGroup);
  // Without open files every call only describes.
  ASSERT_TRUE(w.AddGroup(String("main"), String("Main"), TRUE, 2, FALSE, -1));
  ASSERT_TRUE(w.AddRealSlider(1001, String("blend"), String("Blend"), 0.0, 1.0, 0.01, DESC_UNIT_PERCENT, TRUE,
                              -1e308, 0.5, TRUE, -1));
  ASSERT_TRUE(w.AddInExclude(1012, String("materials"), String("Materials"), String("Mmaterial"), FALSE, -1));
  // A group under an explicit parent keeps its own settings.
  ASSERT_TRUE(w.AddGroup(String("nested"), String("Nested"), FALSE, 3, FALSE, kFirstGroup));

  const BaseContainer* blend = d.GetParameterI(DescLevel(1001));
  ASSERT_NE(blend, nullptr);
  EXPECT_EQ(blend->GetLong(DESC_CUSTOMGUI), CUSTOMGUI_REALSLIDER);
  // The lower slider bound was given as -1e308 and has to become the minimum 0.0; the upper one is
  // an ordinary 0.5 and must not turn into the maximum 1.0.
  EXPECT_EQ(blend->GetReal(DESC_MINSLIDER), 0.0) << "-1e308 stands for the minimum";
  EXPECT_EQ(blend->GetReal(DESC_MAXSLIDER), 0.5);
  EXPECT_TRUE(blend->GetBool(DESC_HIDE));
  EXPECT_EQ(blend->GetString(DESC_SHORT_NAME), String("Blend"));

  const BaseContainer* materials = d.GetParameterI(DescLevel(1012));
  ASSERT_NE(materials, nullptr);
  // The caller named only Mmaterial; the writer adds the other two types after it.
  const BaseContainer accept = materials->GetContainer(DESC_ACCEPT);
  EXPECT_EQ(accept.GetString(0), String("Mmaterial"));
  EXPECT_EQ(accept.GetString(1), String("Mbase"));
  EXPECT_EQ(accept.GetString(2), String("Mplugin"));

  // The nested group gets the next id, 2001, although it lies inside the first. Its 3 columns
  // differ from main's 2, so settings left in the reused group container would show.
  const BaseContainer* nested = d.GetParameterI(DescLevel(kFirstGroup + 1));
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->GetString(DESC_NAME), String("Nested"));
  EXPECT_EQ(nested->GetLong(DESC_COLUMNS), 3);
  Listing all;
  List(d, d.GetFirst(), all);
  EXPECT_EQ(all.size(), 4u);

  // A parent the description lacks refuses the element.
  EXPECT_FALSE(w.AddBool(1020, String("lost"), String("Lost"), FALSE, 999));
  EXPECT_EQ(d.GetParameterI(DescLevel(1020)), nullptr);
}

// Pins the text down to tabs and line ends, which a load through the parser cannot show.
TEST(DescriptionResourceWriter, WrittenLinesOfTheEdgeCases) {
  const fs::path dir = FreshDir("edges");
  Description d;
  {
    DescriptionResourceWriter w(&d, 1000, kFirstSub, kFirstInner, kFirstGroup);
    w.Open(Filename(dir), String("tl_edges"), String("ID_GROUP_"), String("ID_SUBGROUP_"), String("ID_"));
    w.WriteHeader(String("tl_edges"));
    ASSERT_TRUE(w.AddGroup(String("main"), String("Main"), FALSE, 1, FALSE, -1));
    ASSERT_TRUE(w.AddReal(1000, String("size"), String("Size"), 0.0, 2.5, 0.5, DESC_UNIT_METER, FALSE, 0, 0, FALSE, -1));
    // A subgroup without a name is described but leaves no lines; its closing is not written.
    ASSERT_TRUE(w.AddSubGroup(String(""), String("Hidden"), FALSE, 1, FALSE, -1));
    EXPECT_NE(d.GetParameterI(DescLevel(kFirstSub)), nullptr);
    EXPECT_EQ(w.Level(), 1);
    // No opening line was written for the subgroup, so a brace written here would close main too
    // early. The level has to drop all the same.
    w.CloseGroup(FALSE);
    EXPECT_EQ(w.Level(), 0);
    // Refused: nothing is written.
    EXPECT_FALSE(w.AddBool(1001, String("lost"), String("Lost"), FALSE, 999));
    w.CloseGroup(TRUE);
    w.WriteFooter();
  }
  const std::string h = Slurp(dir / "tl_edges.h"), str = Slurp(dir / "tl_edges.str"), res = Slurp(dir / "tl_edges.res");
  // The symbol is the prefix ID_ followed by the name in upper case. The carriage returns on both
  // sides make the match cover a whole line.
  EXPECT_NE(h.find("\rID_SIZE \t\t = 1000,\r"), std::string::npos) << h;
  EXPECT_NE(str.find("\rID_SIZE \t\t \"Size\";\r"), std::string::npos) << str;
  EXPECT_NE(res.find("\r\tREAL ID_SIZE {MIN 0;MAX 2.5;UNIT METER;STEP 0.5;}\r"), std::string::npos) << res;
  for (const std::string* f : {&h, &str, &res}) {
    EXPECT_EQ(f->find("ID_SUBGROUP_"), std::string::npos);
    EXPECT_EQ(f->find("LOST"), std::string::npos);
    EXPECT_EQ(f->find('\n'), std::string::npos) << "lines end with a carriage return only";
  }
  // The 25 characters are the 18 of the guard line, one carriage return and the first six of the
  // next line.
  EXPECT_EQ(h.substr(0, 25), "#ifndef TL_EDGES_H\r#defin");
  EXPECT_EQ(h.substr(h.size() - 10), "};\r\r#endif");
  // One group opened and closed: the closing brace of the subgroup was never written.
  EXPECT_EQ(res.substr(res.size() - 4), "\r}\r}");
  fs::remove_all(dir);
}

// Besides the three units with a word of their own, a known real unit, zero and a foreign unit all
// have to end at REAL.
TEST(DescriptionResourceWriter, UnitKeywords) {
  const std::tuple<LONG, const char*> cases[] = {
      {'fmet', "METER"}, {'fdgr', "DEGREE"}, {'fpct', "PERCENT"}, {'frea', "REAL"}, {0, "REAL"}, {'ftim', "REAL"}};
  for (const auto& [unit, word] : cases) EXPECT_STREQ(DescriptionResourceWriter::UnitKeyword(unit), word) << unit;
}

}  // namespace
