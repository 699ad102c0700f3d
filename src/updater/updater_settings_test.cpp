/*
 * Checks the settings parser on text held in memory and the file reader on a real temporary
 * folder. The table of bad lines looks at the returned settings and the complaint list together,
 * because a refused line has to show in both: one complaint, and a default left in place. The
 * folder tests compare whole console lines, so the exact wording is fixed here too. The last test
 * feeds mutated texts to the parser and checks just the ranges and the shape of the complaints.
 */
#include "updater/updater_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/console.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The second half repeats the first in capitals, so one key covers both letter cases of hex
// digits. Its first byte is 0x00 and its last 0xff, which the test of all keys looks up by index.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Mixes the accepted forms: no blanks around '=', a CR LF ending, a leading tab, a blank line and
// a last line without a line end. Three values sit on a limit: 600000, 256 and 65536. kKey has to
// stay defined above, since both strings are built at start-up in order of definition.
const std::string kFull =
    "# the updater of this machine\n"
    "server_host = updates.example.org\n"
    "server_port=8080\r\n"
    "\tweb_host = 10.1.2.3\n"
    "\n"
    "startup_check = on\n"
    "manifest_key = " + kKey + "\n"
    "connect_timeout_ms = 250\n"
    "idle_timeout_ms = 600000\n"
    "header_cap_bytes = 256\n"
    "list_cap_bytes = 65536";

TEST(UpdaterSettings, DefaultsConnectNowhereAndTrustNothing) {
  const UpdaterSettings s;
  EXPECT_EQ(s.serverHost, "");
  EXPECT_EQ(s.webHost, "");
  EXPECT_FALSE(s.startupCheck);
  EXPECT_FALSE(s.hasManifestKey);
  // 1234 matches no default, so finding it in bodyCap shows that the argument is used and not
  // listCap.
  const HttpOptions o = s.Http(1234);
  EXPECT_EQ(o.port, 80);
  EXPECT_EQ(o.headerCap, 16384u);
  EXPECT_EQ(o.bodyCap, 1234u);
  EXPECT_EQ(s.listCap, 65536u);
}

TEST(UpdaterSettings, EveryKeyIsRead) {
  std::vector<std::string> complaints;
  const UpdaterSettings s = ParseUpdaterSettings(kFull, complaints);
  EXPECT_TRUE(complaints.empty());
  EXPECT_EQ(s.serverHost, "updates.example.org");
  EXPECT_EQ(s.serverPort, 8080);
  EXPECT_EQ(s.webHost, "10.1.2.3");
  EXPECT_TRUE(s.startupCheck);
  ASSERT_TRUE(s.hasManifestKey);
  EXPECT_EQ(s.manifestKey[0], 0x00);
  EXPECT_EQ(s.manifestKey[31], 0xff);
  EXPECT_EQ(s.connectTimeout, 250ms);
  EXPECT_EQ(s.idleTimeout, 600000ms);
  EXPECT_EQ(s.headerCap, 256u);
  EXPECT_EQ(s.listCap, 65536u);
}

// Each bad line: one complaint, that setting at its default, the good line after it still read.
TEST(UpdaterSettings, ABadLineKeepsItsDefault) {
  struct Case {
    std::string line;
    // A fragment to be found in the complaint, not the whole of it.
    std::string complaint;
  };
  // Numbers lie just past their limits, such as 0 and 65536 for the port or 255 for a cap, and the
  // twenty-digit port does not fit in 64 bits. The text with a NUL is built with its length, 19,
  // because a plain literal would end at the NUL. Unprintable bytes are expected back as '?'.
  const Case cases[] = {
      {"server_host", "line 1: no \"=\" in \"server_host\""},
      {"colour = red", "line 1: unknown setting \"colour\""},
      {"server_host =", "line 1: server_host needs a host name or IP address"},
      {"server_host = evil.org\rX-Injected: 1", "server_host needs"},
      {"server_host = a b", "server_host needs"},
      {"server_host = " + std::string(254, 'a'), "server_host needs"},
      {"web_host = http://x", "web_host needs"},
      {"server_port = 0", "server_port needs a whole number from 1 to 65535, not \"0\""},
      {"server_port = 65536", "server_port needs"},
      {"server_port = -1", "server_port needs"},
      {"server_port = 80x", "server_port needs"},
      {"server_port = 99999999999999999999", "server_port needs"},
      {"startup_check = yes", "startup_check needs on or off, not \"yes\"; it keeps its default"},
      {"manifest_key = " + kKey.substr(1), "manifest_key needs 64 hex digits"},
      {"manifest_key = " + kKey.substr(2) + "zz", "manifest_key needs"},
      {"connect_timeout_ms = 0", "connect_timeout_ms needs"},
      {"idle_timeout_ms = 600001", "idle_timeout_ms needs"},
      {"header_cap_bytes = 16385", "header_cap_bytes needs a whole number from 256 to 16384"},
      {"list_cap_bytes = 255", "list_cap_bytes needs"},
      {std::string("server_port = 8\0 80", 19), "server_port needs a whole number from 1 to 65535, not \"8? 80\""},
      {"\xff\xfe = \x01", "line 1: unknown setting \"??\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> complaints;
    // The good second line shows that parsing goes on after the bad one. It also follows
    // "startup_check = yes", so startupCheck must be true in this case as in the others.
    const UpdaterSettings s = ParseUpdaterSettings(c.line + "\nstartup_check = on\n", complaints);
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find(c.complaint), std::string::npos) << complaints[0];
    EXPECT_EQ(complaints[0].find('\n'), std::string::npos);
    EXPECT_EQ(s.serverHost, "");
    EXPECT_EQ(s.serverPort, 80);
    EXPECT_EQ(s.webHost, "");
    EXPECT_FALSE(s.hasManifestKey);
    EXPECT_EQ(s.connectTimeout, 5000ms);
    EXPECT_EQ(s.idleTimeout, 10000ms);
    EXPECT_EQ(s.headerCap, 16384u);
    EXPECT_EQ(s.listCap, 65536u);
    EXPECT_TRUE(s.startupCheck);
  }
}

class SettingsFolder : public ::testing::Test {
 public:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  fs::path dir = fs::path(::testing::TempDir()) / ("updater_settings_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::create_directories(dir);
    hostimpl::ClearLogs();
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode keeps the line ends as given. The stream is a temporary, so the file is closed by
  // the end of the statement and complete before a test reads it.
  void Write(const std::string& bytes) { std::ofstream(dir / kUpdaterSettingsFileName, std::ios::binary) << bytes; }
};

TEST_F(SettingsFolder, TheFileSaysWhatIsWrongOnTheConsole) {
  // No file: the defaults, nothing said.
  EXPECT_EQ(ReadUpdaterSettings(Filename(dir)).serverHost, "");
  EXPECT_TRUE(hostimpl::ConsoleLines().empty());

  Write("server_host = 127.0.0.1\nserver_port = http\n");
  const UpdaterSettings s = ReadUpdaterSettings(Filename(dir));
  EXPECT_EQ(s.serverHost, "127.0.0.1");
  EXPECT_EQ(s.serverPort, 80);
  EXPECT_EQ(hostimpl::ConsoleLines(),
            std::vector<std::string>{"updater_settings.txt line 2: server_port needs a whole number from 1 to 65535, "
                                     "not \"http\"; it keeps its default"});

  hostimpl::ClearLogs();
  // The tail is one long comment line, so length is the sole reason to refuse the file: 24 + 65536
  // bytes. The empty host then shows that the valid first line was not used either.
  Write("server_host = 127.0.0.1\n" + std::string(kUpdaterSettingsMaxBytes, '#'));
  EXPECT_EQ(ReadUpdaterSettings(Filename(dir)).serverHost, "");
  EXPECT_EQ(hostimpl::ConsoleLines(),
            std::vector<std::string>{"updater_settings.txt: longer than 65536 bytes; the defaults stay"});

  hostimpl::ClearLogs();
  fs::remove(dir / kUpdaterSettingsFileName);
  // A folder under the file's name exists but cannot be read as a file, which must be reported,
  // unlike a missing file.
  fs::create_directory(dir / kUpdaterSettingsFileName);
  EXPECT_EQ(ReadUpdaterSettings(Filename(dir)).serverHost, "");
  EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"updater_settings.txt: cannot be read; the defaults stay"});
}

TEST(UpdaterSettings, MutatedFilesGiveSettingsWithinTheirRanges) {
  const std::vector<std::string> corpus = {kFull, "server_host = 127.0.0.1\nserver_port = 65535\n",
                                           "# nothing\n\n\nstartup_check = off\n"};
  constexpr std::uint64_t kSeed = 0x5e771265;
  const int only = hostkit::MutantToReproduce();
  // A negative number runs mutants 0 to 2999; otherwise just the one asked for, so 17 runs mutant
  // 17 alone. The index in the failure messages is the number to ask for.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 3000 : only + 1); ++i) {
    const std::string bytes = hostkit::Mutant(corpus, kSeed, i);
    std::vector<std::string> complaints;
    const UpdaterSettings s = ParseUpdaterSettings(bytes, complaints);
    for (const std::string& c : complaints) {
      ASSERT_EQ(c.rfind("line ", 0), 0u) << i;
      // The explicit length keeps the NUL in the set of characters searched for; without it the
      // set would end before it.
      ASSERT_EQ(c.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << i;
    }
    ASSERT_EQ(s.serverHost.find_first_of(std::string(" \r\n\0/", 5)), std::string::npos) << i;
    ASSERT_GE(s.serverPort, 1) << i;
    ASSERT_GE(s.connectTimeout, 1ms) << i;
    ASSERT_LE(s.idleTimeout, 600000ms) << i;
    ASSERT_LE(s.headerCap, kHttpHeaderCap) << i;
    ASSERT_LE(s.listCap, kHttpListCap) << i;
  }
}

}  // namespace
