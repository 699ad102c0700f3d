// An update across two host starts, as a user meets it: the first start downloads signed archives
// from a loopback update server through the "Online Services" window, the second installs them from
// the installer's dialog before the plug-in loads, and the third finds nothing left to install.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "hostkit/file_tree.h"
#include "hostkit/http_test_server.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

// Builds three zip archives, signs a manifest of their sizes and digests, serves all of it on
// loopback, then starts the host three times on one home folder. The starts are separate
// processes, so what one leaves for the next passes only through files under that folder, and
// their order can't be changed. Hex writes two lowercase digits a byte, high half first (0x3f
// gives "3f"), and serves both the manifest's digests and the public key in the settings.
std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

// An archive of these entries (name -> bytes), and its bytes.
std::string ZipOf(const fs::path& out, const std::map<std::string, std::string>& entries) {
  // The bytes are read back from the written file, so the size, the digest, the served body and
  // the later comparison all rest on the same content.
  EXPECT_TRUE(hostkit::WriteZip(out, entries)) << out;
  return hostkit::ReadFileBytes(out);
}

// Runs the host through the shell and returns its exit code, or -1 when the shell did not exit
// normally. `out` is a prefix: "start1" gives start1.out and start1.err. `args` goes in unquoted,
// so callers put single quotes around their paths, and no path may hold a single quote itself.
int Tolum(const std::string& args, const fs::path& home, const fs::path& out) {
  const std::string cmd = "HOST_HOME='" + home.string() + "' PTL_UPDATER_LOOPBACK_ONLY=1 '" + std::string(TOLUM_EXE) +
                          "' " + args + " >'" + (out.string() + ".out") + "' 2>'" + (out.string() + ".err") + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdateInstall, DownloadedArchivesInstallAtTheNextStart) {
  // Must come before the key pair is made; 0 and 1 (already initialised) both count as success.
  ASSERT_GE(sodium_init(), 0);
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "UpdateInstall";
  // A trigger.txt or archives left by an earlier run would let the checks after the first start
  // pass without a download.
  fs::remove_all(dir);
  const fs::path home = dir / "home";
  const fs::path plugins = home / "plugins";
  const fs::path plugin = plugins / "ptl";
  const fs::path update = plugin / "update";
  // The build's plug-in and installer, under the user folder as the updater wants them.
  fs::create_directories(update);
  // Copies, because the second start overwrites ptl.so and the build's own folder has to stay as
  // it is.
  fs::copy(fs::path(TOLUM_PLUGIN_DIR) / "ptl" / "ptl.so", plugin / "ptl.so");
  fs::copy(fs::path(TOLUM_PLUGIN_DIR) / "ptl" / "installer.so", plugin / "installer.so");
  fs::copy(fs::path(TOLUM_PLUGIN_DIR) / "ptl" / "res", plugin / "res", fs::copy_options::recursive);
  std::ofstream(update / "version.txt") << "1.00.00\n1.00.00\n1.00.00\n1.00.00\n1.00.00\n1.00.00\n";

  // The update: the test module under the plug-in's name, its resources, and a help page.
  const fs::path tp = fs::path(TOLUM_TEST_PLUGINS) / "good" / "tp";
  std::map<std::string, std::string> resources;
  // Names are relative to tp and so keep their leading "res/", with forward slashes:
  // tp/res/a/b.txt becomes "res/a/b.txt".
  for (const auto& e : fs::recursive_directory_iterator(tp / "res"))
    if (e.is_regular_file())
      resources[e.path().lexically_relative(tp).generic_string()] = hostkit::ReadFileBytes(e.path());
  const std::map<std::string, std::string> archives = {
      {"tolum.zip", ZipOf(dir / "tolum.zip", {{"ptl.so", hostkit::ReadFileBytes(tp / "tp.so")}})},
      {"tolum_resource.zip", ZipOf(dir / "tolum_resource.zip", resources)},
      {"tolum_help.zip", ZipOf(dir / "tolum_help.zip", {{"help/index.html", "<html>new help</html>"}})},
  };
  unsigned char pub[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pub, secret);
  std::string manifest;
  for (const auto& [name, bytes] : archives) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // One line an archive: name, size in bytes, 64 hex digits of SHA-256. The map sorts by name,
    // so tolum.zip comes first, then tolum_help.zip, then tolum_resource.zip.
    manifest += name + " " + std::to_string(bytes.size()) + " " + Hex(digest, sizeof digest) + "\n";
  }
  // The string is a fixed-size buffer that may hold zero bytes. The signature covers the manifest
  // byte for byte, so the text must be complete by here.
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), secret);

  hostkit::HttpTestServer server;
  const std::string path = "/quarn/updateserver/25/";
  // The first three versions are above those in the installed version.txt, the last three equal.
  server.Serve(path + "version.txt", hostkit::HttpOk("1.00.01 1.00.01 1.00.01 1.00.00 1.00.00 1.00.00"));
  server.Serve(path + "manifest.txt", hostkit::HttpOk(manifest));
  server.Serve(path + "manifest.sig", hostkit::HttpOk(signature));
  for (const auto& [name, bytes] : archives) server.Serve(path + name, hostkit::HttpOk(bytes));
  // Written only now because the port comes from the running server. The temporary stream closes
  // at the end of the statement, so the file is complete before the host starts.
  std::ofstream(home / "updater_settings.txt") << "server_host = 127.0.0.1\nserver_port = " << server.Port()
                                               << "\nmanifest_key = " << Hex(pub, sizeof pub) << "\n";

  // Start 1: check, download, wait for the download to end.
  std::ofstream(dir / "start1.json") << R"({"steps": [
      {"dialog": "Online Service", "press": 2002},
      {"dialog": "Online Service", "press": 2022},
      {"dialog": "Online Service", "tick": 50, "untilEnabled": 2003, "waitMs": 60000}]})";
  // An assertion that stops the test, since the second start needs the files this one leaves.
  ASSERT_EQ(Tolum("command 1026809 '" + std::string(PTL_TESTDATA_DIR) + "/scenes/empty.json' --out '" + (dir / "out1").string() +
                      "' --plugins '" + plugins.string() + "' --dialogs '" + (dir / "start1.json").string() + "'",
                  home, dir / "start1"),
            0)
      << tolum_process::ReadFile(dir / "start1.err");
  EXPECT_TRUE(fs::exists(plugin / "trigger.txt")) << tolum_process::ReadFile(dir / "start1.err");
  for (const auto& [name, bytes] : archives) EXPECT_EQ(hostkit::ReadFileBytes(update / name), bytes) << name;
  EXPECT_TRUE(fs::exists(update / "manifest.txt"));
  EXPECT_TRUE(fs::exists(update / "manifest.sig"));
  const std::string err1 = tolum_process::ReadFile(dir / "start1.err");
  // The host reports script steps it could not use with "never ran"; its absence means all three
  // steps found their window.
  EXPECT_EQ(err1.find("never ran"), std::string::npos) << err1;
  EXPECT_NE(err1.find("tolum: dialog: Online Service: press 2022"), std::string::npos) << err1;

  // Start 2: the installer goes first, its dialog installs and finishes, then the new module loads.
  std::ofstream(dir / "start2.json") << R"({"steps": [
      {"dialog": "Quarn Installer", "press": 1002},
      {"dialog": "Quarn Installer", "press": 1003}]})";
  ASSERT_EQ(Tolum("list --plugins '" + plugins.string() + "' --dialogs '" + (dir / "start2.json").string() + "'",
                  home, dir / "start2"),
            0)
      << tolum_process::ReadFile(dir / "start2.err");
  EXPECT_FALSE(fs::exists(plugin / "trigger.txt"));
  EXPECT_NE(tolum_process::ReadFile(dir / "start2.err").find("tolum: dialog: Quarn Installer: press 1003"),
            std::string::npos);
  // The archive held tp.so under the name ptl.so, so the plug-in file must now equal the test
  // module.
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "ptl.so"), hostkit::ReadFileBytes(tp / "tp.so"));
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "help" / "index.html"), "<html>new help</html>");
  // The node comes from the new module, so listing it in this same start shows the install came
  // before the load.
  EXPECT_NE(tolum_process::ReadFile(dir / "start2.out").find("Test Node"), std::string::npos)
      << tolum_process::ReadFile(dir / "start2.out");
  const std::string log = hostkit::ReadFileBytes(update / "updatelog.txt");
  for (const char* line : {"Binary Update Found", "Install New Resources", "Install New Documentation",
                           "ALL UPDATES COMPLETED SUCCESSFULLY"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // Start 3: nothing to install, no dialog.
  ASSERT_EQ(Tolum("list --plugins '" + plugins.string() + "' --dialogs '" + (dir / "start2.json").string() + "'",
                  home, dir / "start3"),
            0);
  // The script of the second start is used again on purpose: with no installer dialog to press in,
  // both its steps stay unused, and the host's count of 2 proves that none opened.
  EXPECT_NE(tolum_process::ReadFile(dir / "start3.err").find("2 dialog script step(s) never ran"), std::string::npos)
      << tolum_process::ReadFile(dir / "start3.err");
  EXPECT_NE(tolum_process::ReadFile(dir / "start3.out").find("Test Node"), std::string::npos);
}

}  // namespace
