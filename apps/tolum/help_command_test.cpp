// The help window as a user meets it through the command-line host: the "Help" command opens it on
// the plug-in's help folder, a row is selected, and a parameter of the gas container dropped on the
// field shows the container's page at that parameter's anchor.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

int Tolum(const std::string& args, const fs::path& out) {
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' " + args + " >'" + (out.string() + ".out") + "' 2>'" +
                          (out.string() + ".err") + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(HelpCommand, ADroppedGasParameterShowsItsPageAtItsAnchor) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "HelpCommand";
  fs::remove_all(dir);
  // The build's plug-in in a folder of its own, with the help the build ships.
  const fs::path plugin = dir / "plugins" / "ptl";
  fs::create_directories(plugin);
  fs::create_symlink(fs::path(TOLUM_PLUGIN_DIR) / "ptl" / "ptl.so", plugin / "ptl.so");
  fs::create_directory_symlink(fs::path(TOLUM_PLUGIN_DIR) / "ptl" / "res", plugin / "res");
  fs::create_directory_symlink(fs::path(PTL_SHIPPED_HELP), plugin / "help");
  const fs::path help = plugin / "help" / "EN";
  const std::string gasPage = (help / "objects" / "gaseous_dynamics.html").string();
  Write(dir / "scene.json", R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 3},
      "objects": [{"id": "sim", "type": "Tolum Scene", "children": [{"id": "gas", "name": "Gas", "type": 1300002}]}]})");
  Write(dir / "steps.json", R"({"steps": [
      {"dialog": "Quarn Help", "select": 2000, "row": "Quarn"},
      {"dialog": "Quarn Help", "drop": 2002, "node": "Gas", "parameter": "TLFLUID_DENSITY"}]})");

  ASSERT_EQ(Tolum("command 1024897 '" + (dir / "scene.json").string() + "' --out '" + (dir / "out").string() +
                      "' --plugins '" + (dir / "plugins").string() + "' --dialogs '" + (dir / "steps.json").string() + "'",
                  dir / "help"),
            0)
      << tolum_process::ReadFile(dir / "help.err");
  const std::string err = tolum_process::ReadFile(dir / "help.err");
  const std::string shows = "tolum: dialog: Quarn Help: viewer 2003 shows ";
  const std::vector<std::string> lines = {shows + (help / "index.html").string(),
                                          "tolum: dialog: Quarn Help: select \"Quarn\" in 2000",
                                          "tolum: dialog: Quarn Help: drop Gas.TLFLUID_DENSITY on 2002",
                                          shows + gasPage + "#TLFLUID_DENSITY"};
  for (const std::string& line : lines)
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(err.find("never ran"), std::string::npos) << err;
  EXPECT_EQ(err.find("refused"), std::string::npos) << err;
  EXPECT_NE(tolum_process::ReadFile(gasPage).find("<a name=\"TLFLUID_DENSITY\""), std::string::npos);

  // Without a help folder the command only says so.
  fs::remove(plugin / "help");
  ASSERT_EQ(Tolum("command 1024897 '" + (dir / "scene.json").string() + "' --out '" + (dir / "out2").string() +
                      "' --plugins '" + (dir / "plugins").string() + "' --dialogs '" + (dir / "steps.json").string() + "'",
                  dir / "nohelp"),
            0);
  const std::string missing = tolum_process::ReadFile(dir / "nohelp.err");
  EXPECT_NE(missing.find("2 dialog script step(s) never ran"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("viewer 2003"), std::string::npos) << missing;
}

}  // namespace
