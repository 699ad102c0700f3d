#include <gtest/gtest.h>

#include <string>

#include "host/resource_parser.h"

namespace {

using hostimpl::ResDocument;
using hostimpl::ResElement;
using hostimpl::ResError;
using hostimpl::ResKind;

std::string WithLineEnds(std::string text, const std::string& eol) {
  std::string out;
  for (char c : text) out += c == '\n' ? eol : std::string(1, c);
  return out;
}

// The text a description writer produces: CR line ends, tabs, symbols with a trailing blank.
const char* kWriterStyle =
    "CONTAINER tl_test\r{\rNAME tl_test;\rINCLUDE Obase;\r\r"
    "GROUP ID_GROUP_MAIN \r{\r\tCOLUMNS 1;DEFAULT 1;\r"
    "\tREAL ID_SIZE {MIN 0;MAX 100;UNIT METER;STEP 0.5;}\r"
    "\tVECTOR ID_DIR {MIN -1 -1 -1;MAX 1 1 1;UNIT REAL;STEP 0.1 0.1 0.1;}\r"
    "\tLONG ID_COUNT {MIN 0;MAX 10;STEP 1;}\r"
    "\tBOOL ID_ON {}\r"
    "\tBUTTON ID_PRESS {}\r"
    "\tLINK ID_TARGET {ACCEPT Obase;}\r"
    "\tSTATICTEXT ID_INFO {}\r"
    "\r\tSEPARATOR {LINE;}\r\r"
    "\tLONG ID_MODE \r\t{\r\t\tCYCLE \r\t\t{\r\t\t\tID_MODE_A;\r\t\t\tID_MODE_B;\r\t\t}\r\t}\r"
    "\tSPLINE ID_CURVE \r\t{\r\t\tSHOWGRID_H; GRIDSIZE_V 100; GRIDSIZE_H 10; MINSIZE_H 80; MINSIZE_V 30; "
    "X_MIN 0; X_MAX 1; Y_MIN 0; Y_MAX 1; X_STEPS 0.01; Y_STEPS 0.01; \r\t}\r"
    "\tIN_EXCLUDE ID_LIST {NUM_FLAGS 0; INIT_STATE 0; SEND_SELCHNGMSG 1;\tACCEPT { Obase; };}\r"
    "}\r}";

TEST(ResourceParser, ReadsWriterOutput) {
  ResDocument doc;
  ResError err;
  ASSERT_TRUE(hostimpl::ParseResource(kWriterStyle, "tl_test.res", doc, err)) << err.Text();
  EXPECT_EQ(doc.container, "tl_test");
  EXPECT_EQ(doc.name, "tl_test");
  ASSERT_EQ(doc.elements.size(), 2u);
  EXPECT_EQ(doc.elements[0].kind, ResKind::Include);
  EXPECT_EQ(doc.elements[0].symbol.text, "Obase");
  const ResElement& g = doc.elements[1];
  EXPECT_EQ(g.kind, ResKind::Group);
  EXPECT_EQ(g.symbol.text, "ID_GROUP_MAIN");
  ASSERT_EQ(g.properties.size(), 2u);
  EXPECT_EQ(g.properties[0].keyword, "COLUMNS");
  EXPECT_EQ(g.properties[1].keyword, "DEFAULT");

  std::vector<ResKind> kinds;
  for (const auto& c : g.children) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<ResKind>{ResKind::Real, ResKind::Vector, ResKind::Long, ResKind::Bool, ResKind::Button,
                                         ResKind::Link, ResKind::StaticText, ResKind::Separator, ResKind::Long,
                                         ResKind::Spline, ResKind::InExclude}));
  const ResElement& vec = g.children[1];
  ASSERT_EQ(vec.properties[0].args.size(), 3u);
  EXPECT_EQ(vec.properties[0].args[0].text, "-1");
  const ResElement& mode = g.children[8];
  ASSERT_TRUE(mode.properties[0].hasList);
  ASSERT_EQ(mode.properties[0].list.size(), 2u);
  EXPECT_EQ(mode.properties[0].list[1].text, "ID_MODE_B");
  EXPECT_EQ(mode.properties[0].list[1].line, 24);
  const ResElement& link = g.children[5];
  EXPECT_FALSE(link.properties[0].hasList);
  EXPECT_EQ(link.properties[0].args[0].text, "Obase");
}

TEST(ResourceParser, LineEndsCountTheSameWhateverTheirForm) {
  const std::string text = "CONTAINER a\n{\n\n  GROUP\n  {\n    REAL ID_X { MIN 1; }\n  }\n  BOOL ID_Y { MAX 2; }\n}\n";
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    ResDocument doc;
    ResError err;
    EXPECT_FALSE(hostimpl::ParseResource(WithLineEnds(text, eol), "a.res", doc, err));
    EXPECT_EQ(err.Text(), "a.res:8: property MAX is not allowed in BOOL") << "line end " << int(eol[0]);
  }
}

TEST(ResourceParser, MalformedResourcesNameFileAndLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "x.res:1: expected CONTAINER, found end of file"},
      {"CONTAINER x\n{\n  REAL ID_A { MIN 0 }\n}", "x.res:3: expected ';' after property MIN, found '}'"},
      {"CONTAINER x\n{\n  GROUP G\n  {\n    REAL ID_A { }\n", "x.res:3: GROUP G is not closed"},
      {"CONTAINER x\n{\n  REAL { MIN 0; }\n}", "x.res:3: expected a symbol after REAL"},
      {"CONTAINER x\n{\n\n  FLOAT ID_A { }\n}", "x.res:4: unknown keyword 'FLOAT'"},
      {"CONTAINER x\n{\n  REAL ID_A { COLOUR 1; }\n}", "x.res:3: unknown property COLOUR"},
      {"CONTAINER x\n{\n  REAL ID_A { UNIT MILES; }\n}", "x.res:3: property UNIT takes one of METER DEGREE PERCENT REAL"},
      {"CONTAINER x\n{\n  LONG ID_A { MIN 0.5; }\n}", "x.res:3: property MIN takes one integer"},
      {"CONTAINER x\n{\n  REAL ID_A { MIN 1 2 3; }\n}", "x.res:3: property MIN takes one number"},
      {"CONTAINER x\n{\n  VECTOR ID_A { MIN 1 2; }\n}", "x.res:3: property MIN takes one or three numbers"},
      {"CONTAINER x\n{\n  REAL ID_A { CYCLE { A; } }\n}", "x.res:3: property CYCLE is not allowed in REAL"},
      {"CONTAINER x\n{\n  LONG ID_A { CYCLE A; }\n}", "x.res:3: property CYCLE takes a list in braces"},
      {"CONTAINER x\n{\n  LONG ID_A { CYCLE { A; B;\n", "x.res:3: CYCLE list is not closed"},
      {"CONTAINER x\n{\n  BUTTON ID_A { DEFAULT 1; }\n}", "x.res:3: property DEFAULT is not allowed in BUTTON"},
      {"CONTAINER x\n{\n  STRING ID_A { DEFAULT abc; }\n}", "x.res:3: property DEFAULT takes a quoted text"},
      {"CONTAINER x\n{\n  REAL ID_A { REAL ID_B { } }\n}", "x.res:3: REAL is not allowed inside REAL"},
      {"CONTAINER x\n{\n  MIN 0;\n}", "x.res:3: property MIN outside an element"},
      {"CONTAINER x\n{\n  INCLUDE;\n}", "x.res:3: expected a resource name after INCLUDE"},
      {"CONTAINER x\n{\n  NAME x;\n  NAME y;\n}", "x.res:4: second NAME"},
      {"CONTAINER x\n{\n}\nGROUP", "x.res:4: unexpected 'GROUP' after the container"},
      {"CONTAINER x\n{\n  REAL ID_A { MIN 1x; }\n}", "x.res:3: bad number '1x'"},
      {"CONTAINER x\n{\n  REAL ID_A { MIN 0; } /* open\n\n}", "x.res:3: comment not closed"},
      {"CONTAINER x\n{\n  STRING ID_A { DEFAULT \"abc\n; }\n}", "x.res:3: text not closed on its line"},
      {"CONTAINER x\n{\n  REAL ID_A { MIN 0; } @\n}", "x.res:3: unexpected character '@'"},
  };
  for (const auto& c : cases) {
    ResDocument doc;
    ResError err;
    EXPECT_FALSE(hostimpl::ParseResource(c.text, "x.res", doc, err)) << c.text;
    EXPECT_EQ(err.Text(), c.error) << c.text;
  }
}

TEST(ResourceParser, DamagedTextsFailCleanly) {
  const std::string full = kWriterStyle;
  for (size_t n = 0; n < full.size(); ++n) {
    ResDocument doc;
    ResError err;
    EXPECT_FALSE(hostimpl::ParseResource(full.substr(0, n), "t.res", doc, err)) << n;
    EXPECT_FALSE(err.message.empty()) << n;
  }
  std::string deep = "CONTAINER x {";
  for (int i = 0; i < 100; ++i) deep += " GROUP {";
  ResDocument doc;
  ResError err;
  EXPECT_FALSE(hostimpl::ParseResource(deep, "deep.res", doc, err));
  EXPECT_EQ(err.Text(), "deep.res:1: groups nested deeper than 64");
}

TEST(ResourceParser, AcceptsCommentsOptionalSemicolonsAndNumericIds) {
  const char* text =
      "// leading comment\nCONTAINER x /* inline */ {\n"
      "  GROUP { HIDDEN; REAL 1000 { DEFAULT -2.5e1; ANIM OFF; CUSTOMGUI REALSLIDER; MINSLIDER 0; MAXSLIDER 1; } };\n"
      "  STRING ID_S { DEFAULT \"say \\\"hi\\\"\"; }\n"
      "  LINK ID_L { ACCEPT { Obase; 1300150 } }\n"
      "};\n";
  ResDocument doc;
  ResError err;
  ASSERT_TRUE(hostimpl::ParseResource(text, "x.res", doc, err)) << err.Text();
  ASSERT_EQ(doc.elements.size(), 3u);
  EXPECT_TRUE(doc.elements[0].symbol.text.empty());
  EXPECT_EQ(doc.elements[0].children[0].symbol.kind, hostimpl::ResToken::Kind::Number);
  EXPECT_EQ(doc.elements[0].children[0].properties[0].args[0].text, "-2.5e1");
  EXPECT_EQ(doc.elements[1].properties[0].args[0].text, "say \"hi\"");
  EXPECT_EQ(doc.elements[2].properties[0].list.size(), 2u);
}

TEST(SymbolHeader, ReadsTheEnum) {
  const char* text =
      "#ifndef TL_TEST_H\r\n#define TL_TEST_H\r\n\r\nenum \r\n{\r\n"
      "ID_SIZE \t\t = 1000,\r\nID_NEXT,\r\n  ID_HEX = 0x10, // sixteen\r\nID_NEG = -3,\r\nID_BIG = 0xFFFFFFFF,\r\nID_LAST\r\n};\r\n\r\n#endif";
  std::vector<hostimpl::ResSymbol> syms;
  ResError err;
  ASSERT_TRUE(hostimpl::ParseSymbolHeader(text, "tl_test.h", syms, err)) << err.Text();
  std::vector<std::pair<std::string, LONG>> got;
  for (const auto& s : syms) got.emplace_back(s.name, s.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, LONG>>{
                     {"ID_SIZE", 1000}, {"ID_NEXT", 1001}, {"ID_HEX", 16}, {"ID_NEG", -3}, {"ID_BIG", -1}, {"ID_LAST", 0}}));
  EXPECT_EQ(syms[2].line, 8);
}

TEST(SymbolHeader, ErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"enum {\n A = 1,\n A = 2\n};", "x.h:3: symbol A defined twice"},
      {"enum {\n A = x\n};", "x.h:2: expected an integer after A ="},
      {"enum {\n A = 1\n B = 2\n};", "x.h:3: expected ',' or '}' after A, found 'B'"},
      {"enum {\n A = 99999999999\n};", "x.h:2: bad integer '99999999999' for A"},
      {"enum {\n A = 1,\n", "x.h:3: expected a symbol in the enum, found end of file"},
  };
  for (const auto& c : cases) {
    std::vector<hostimpl::ResSymbol> syms;
    ResError err;
    EXPECT_FALSE(hostimpl::ParseSymbolHeader(c.text, "x.h", syms, err)) << c.text;
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(StringTable, ReadsNamedAndNumberedEntries) {
  const char* text = "STRINGTABLE tl_test\r{\rtl_test \"Name\";\r\rID_SIZE \t\t \"Size \\\\ \\\"m\\\"\";\r1424 \"Help\";\r}";
  hostimpl::ResStringTable table;
  ResError err;
  ASSERT_TRUE(hostimpl::ParseStringTable(text, "tl_test.str", table, err)) << err.Text();
  EXPECT_EQ(table.name, "tl_test");
  ASSERT_EQ(table.entries.size(), 3u);
  EXPECT_EQ(table.entries[1].symbol, "ID_SIZE");
  EXPECT_EQ(table.entries[1].text, "Size \\ \"m\"");
  EXPECT_EQ(table.entries[1].line, 5);
  EXPECT_EQ(table.entries[2].symbol, "1424");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"STRINGTABLE\n{\n ID_A Size;\n}", "x.str:3: expected a quoted text after ID_A, found 'Size'"},
      {"STRINGTABLE\n{\n ID_A \"a\"\n}", "x.str:4: expected ';' after the text of ID_A, found '}'"},
      {"STRINGTABLE\n{\n ID_A \"a\";\n ID_A \"b\";\n}", "x.str:4: text for ID_A given twice"},
      {"STRINGTABLE\n{\n ID_A \"a\";\n", "x.str:4: STRINGTABLE is not closed"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(hostimpl::ParseStringTable(c.text, "x.str", table, err)) << c.text;
    EXPECT_EQ(err.Text(), c.error);
  }
}

}  // namespace
