// @brief The updater's settings: a text file "updater_settings.txt" in the host's user folder, read
// once at plug-in start. Without it the updater has no server, no web host, no manifest key (so
// every manifest is refused) and does not check at start-up.
//
//   # comment
//   server_host = updates.example.org     host name or IP address, no port
//   server_port = 80                      1 to 65535
//   web_host = www.example.org            host of the tutorials and change-log pages
//   startup_check = on                    on or off
//   manifest_key = <64 hex digits>        Ed25519 public key of "manifest.sig"
//   connect_timeout_ms = 5000             resolution and connection, 1 to 600000
//   idle_timeout_ms = 10000               longest silence of the server, 1 to 600000
//   header_cap_bytes = 16384              status line and headers, 256 to 16384
//   list_cap_bytes = 65536                "version.txt" and the manifest files, 256 to 65536
//
// Blank lines and lines starting with '#' are skipped. A bad line (unknown key, no '=', a value
// out of its range) leaves that setting at its default and says so in one console line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/string_types.h"
#include "updater/http_client.h"
#include "updater/update_manifest.h"

constexpr const char* kUpdaterSettingsFileName = "updater_settings.txt";
constexpr std::size_t kUpdaterSettingsMaxBytes = 64 * 1024;

struct UpdaterSettings {
  std::string serverHost;  // empty: no server, every check fails
  std::uint16_t serverPort = 80;
  std::string webHost;     // empty: no web page is shown
  bool startupCheck = false;
  bool hasManifestKey = false;
  ManifestKey manifestKey{};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds idleTimeout{10000};
  std::size_t headerCap = kHttpHeaderCap;
  std::uint64_t listCap = kHttpListCap;

  // The client options for an exchange with the server whose body may hold `bodyCap` bytes.
  HttpOptions Http(std::uint64_t bodyCap) const;
};

// The settings in `text`; each bad line adds one complaint ("line N: ...", a single line).
UpdaterSettings ParseUpdaterSettings(std::string_view text, std::vector<std::string>& complaints);

// Reads the settings file of `folder`; every complaint (a file too long or unreadable included) goes
// to the host console as one line starting with the file name. A missing file is no complaint.
UpdaterSettings ReadUpdaterSettings(const Filename& folder);

// The settings of this plug-in run: LoadUpdaterSettings reads them from the user folder (at plug-in
// start); until then, and after a load without a file, they are the defaults.
void LoadUpdaterSettings();
const UpdaterSettings& CurrentUpdaterSettings();
