// Both custom GUIs on one node of a document, shown and edited as the attribute manager does it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "help/double_gui.h"
#include "help/visibility_gui.h"
#include "host/console.h"
#include "host/description.h"
#include "host/host.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/gui_kit.h"
#include "hostkit/parameter_view.h"

namespace {

namespace fs = std::filesystem;

// kNodeType is the type the node is registered and created under, and kDesc is the description
// GuiNode loads for it. Both registrations have to be in place before the node is shown.
constexpr LONG kNodeType = 1399821, kDesc = 1399822;
// The same ids are written as text into tguinode.h below. The description is parsed from that text
// while the checks use these constants, so a change must be made in both.
enum : LONG { ID_LENGTH = 1001, ID_EYE = 1002, ID_COUNT = 1003 };

// Object data that only ties the node to its description. The loaded flag is set after
// LoadDescription succeeds, so a missing description is reported as FALSE.
struct GuiNode : ObjectData {
  Bool GetDDescription(GeListNode*, Description* d, LONG& flags) override {
    if (!d->LoadDescription(kDesc)) return FALSE;
    flags |= DESCFLAGS_DESC_LOADED;
    return TRUE;
  }
};

TEST(CustomGuiDocument, TypedLengthAndEyeClicksReachTheNode) {
  // The process id keeps runs of this program at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("ptl_custom_gui_doc_" + std::to_string(::getpid()));
  fs::create_directories(folder / "res" / "description");
  fs::create_directories(folder / "res" / "strings_en");
  // Each stream is a temporary, closed at the end of its own statement, so the files are complete
  // before res.Init reads the folder.
  std::ofstream(folder / "res/strings_en/c4d_strings.str", std::ios::binary)
      << "STRINGTABLE { 1458 \"\xB2\"; 1459 \"\xB3\"; }\n";
  std::ofstream(folder / "res/description/tguinode.h") << "enum { ID_LENGTH = 1001, ID_EYE = 1002, ID_COUNT = 1003 };\n";
  // MIN, MAX and STEP on ID_LENGTH are what the clamp to 100 and the arrow step to 99.5 below rest
  // on.
  std::ofstream(folder / "res/description/tguinode.res")
      << "CONTAINER tguinode\n{\n"
         "  REAL ID_LENGTH { MIN 0; MAX 100; STEP 0.5; CUSTOMGUI DOUBLE; DUNIT METER; DDIGITS 2; }\n"
         "  LONG ID_EYE { CUSTOMGUI VISIBILITY; }\n"
         "  LONG ID_COUNT { CUSTOMGUI DOUBLE; DUNIT SEC; }\n}\n";
  hostimpl::ReleasePlugins();
  hostimpl::ResetDescriptions();
  GeResource res;
  ASSERT_TRUE(res.Init(Filename(folder)));
  ASSERT_TRUE(RegisterVisibilityGui());
  ASSERT_TRUE(RegisterDoubleGui());
  ASSERT_TRUE(RegisterDescription(kDesc, "tguinode", &res)) << testing::PrintToString(hostimpl::ResourceErrors());
  {
    // The inner block ends the view, the fixture and the type scope before the plugins are
    // released and the resource is freed. The scope is declared first and so is destroyed last,
    // after the node that uses the type.
    hostkit::NodeTypeScope types{kNodeType};
    ASSERT_TRUE(hostkit::RegisterTestType(kNodeType, hostimpl::NodeKind::Object, hostkit::AllocData<GuiNode>));
    hostkit::DocFixture f;
    BaseObject* node = f.Add(kNodeType, "node");
    ASSERT_NE(node, nullptr);
    hostkit::SetParam(node, ID_LENGTH, GeData(1.0));
    hostkit::SetParam(node, ID_EYE, GeData(LONG(0)));
    hostkit::SetParam(node, ID_COUNT, GeData(LONG(12)));
    // Clears what setup may have logged, so that the single console line counted below comes from
    // building and using the view.
    hostimpl::ClearLogs();

    hostkit::ParameterView view(node, f.doc());
    auto* length = dynamic_cast<DoubleDlg*>(view.Gui(ID_LENGTH));
    auto* eye = dynamic_cast<VisibilityCGuiDlg*>(view.Gui(ID_EYE));
    ASSERT_NE(length, nullptr);
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(hostkit::GadgetText(*length, DOUBLE_GUI_FIELD), "1 m");

    // Typing "2.5" over the shown text: the node stores 2.5 and the field shows it with its unit.
    EXPECT_TRUE(hostkit::TypeIntoField(*length, DOUBLE_GUI_FIELD, "2.5"));
    // Fetched once and read again after each edit, so the checks look at the node's own data and
    // not at what the field shows.
    const BaseContainer* data = node->GetDataInstance();
    EXPECT_EQ(data->GetReal(ID_LENGTH), 2.5);
    EXPECT_EQ(hostkit::GadgetText(*length, DOUBLE_GUI_FIELD), "2.5 m");
    // The field's range holds what a typed text asks beyond it; an arrow steps by the description's step.
    EXPECT_TRUE(hostkit::TypeIntoField(*length, DOUBLE_GUI_FIELD, "250 m"));
    EXPECT_EQ(data->GetReal(ID_LENGTH), 100.0);
    // The last argument false is the downward arrow: from the clamped 100 one step of 0.5 gives
    // 99.5.
    EXPECT_TRUE(hostkit::ClickFieldArrow(*length, DOUBLE_GUI_FIELD, false));
    EXPECT_EQ(data->GetReal(ID_LENGTH), 99.5);
    EXPECT_EQ(hostkit::GadgetText(*length, DOUBLE_GUI_FIELD), "99.5 m");

    // Two clicks on the eye: 1, then 0.
    std::vector<LONG> stored;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(hostkit::ClickArea(eye->Area(), 4, 4));
      stored.push_back(data->GetLong(ID_EYE));
    }
    EXPECT_EQ(stored, (std::vector<LONG>{1, 0}));
    EXPECT_EQ(data->GetReal(ID_LENGTH), 99.5) << "the eye leaves the length alone";

    // "DOUBLE" on an integer: the host's default field and one console line naming the parameter.
    EXPECT_EQ(view.Gui(ID_COUNT), nullptr);
    EXPECT_EQ(view.Text(ID_COUNT), "12");
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"ID_COUNT\" (1003)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("DOUBLE"), std::string::npos) << lines[0];

    // After a change elsewhere the field shows the node's value again.
    hostkit::SetParam(node, ID_LENGTH, GeData(0.126));
    // SetParam changes the node without going through the view, so the field needs this call to
    // catch up. The node keeps 0.126, and two digits show it as 0.13.
    view.Refresh();
    EXPECT_EQ(hostkit::GadgetText(*length, DOUBLE_GUI_FIELD), "0.13 m");
  }
  hostimpl::ReleasePlugins();
  hostimpl::UninstallLibrary(ID_VISIBILITY_GUI);
  hostimpl::UninstallLibrary(ID_DOUBLE_GUI);
  hostimpl::ResetDescriptions();
  res.Free();
  fs::remove_all(folder);
}

}  // namespace
