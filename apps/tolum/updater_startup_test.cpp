// The start-up update check as tolum drives it: after loading the plug-ins it announces that the
// host has started, and the plug-in's check then runs as its settings say, against a loopback
// server of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hostkit/http_test_server.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

TEST(UpdaterStartup, DefaultSettingsConnectNowhereAndTheSwitchedOnCheckAsksOnce) {
  hostkit::HttpTestServer server;
  server.Serve("/quarn/updateserver/25/version.txt",
               hostkit::HttpOk("1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 1.00.00"));
  const std::string loopback = "server_host = 127.0.0.1\nserver_port = " + std::to_string(server.Port()) + "\n";
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // none: no settings file
    std::size_t requests;
    const char* line;  // a console line the check leaves, or nullptr for none
  };
  const Case cases[] = {
      {"no settings file", std::nullopt, 0, nullptr},
      {"a server but the check off", loopback, 0, nullptr},
      {"the check on without a server", std::string("startup_check = on\n"), 0,
       "Background check: no update server is set"},
      {"the check on", loopback + "startup_check = on\n", 1, nullptr},
  };
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "UpdaterStartup";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path run = dir / std::to_string(i);
    fs::remove_all(run);
    fs::create_directories(run / "home");
    if (c.settings) std::ofstream(run / "home" / "updater_settings.txt") << *c.settings;
    server.ClearRequests();
    const std::string cmd = "HOST_HOME='" + (run / "home").string() + "' PTL_UPDATER_LOOPBACK_ONLY=1 '" +
                            std::string(TOLUM_EXE) + "' run '" + std::string(PTL_TESTDATA_DIR) +
                            "/scenes/empty.json' --frames 0..2 --out '" + (run / "out").string() + "' --plugins '" +
                            std::string(TOLUM_PLUGIN_DIR) + "' >'" +
                            (run / "stdout.txt").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.what << ": " << tolum_process::ReadFile(run / "stdout.txt");
    // tolum has ended, and with it the check: whatever it sent has arrived.
    const auto paths = server.RequestedPaths();
    EXPECT_EQ(paths.size(), c.requests) << c.what;
    if (c.requests) {
      EXPECT_EQ(paths[0], "/quarn/updateserver/25/version.txt") << c.what;
    }
    const std::string log = tolum_process::ReadFile(run / "out" / "log.txt");
    EXPECT_EQ(log.find("no update server is set") != std::string::npos, c.line != nullptr) << c.what << "\n" << log;
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.what;
    }
  }
}

}  // namespace
