/*
 * Reads the updater's settings from a text of "key = value" lines and keeps the current set for
 * the program. LoadUpdaterSettings stores what ReadUpdaterSettings makes of the file; that
 * function bounds the size and passes the text to ParseUpdaterSettings, which finds each key in
 * the table from Fields() and lets its entry check and store the value. A bad line does not stop
 * the reading: it becomes a complaint on the console. Until LoadUpdaterSettings has run,
 * CurrentUpdaterSettings answers the defaults.
 */
#include "updater/updater_settings.h"

#include <fstream>
#include <functional>
#include <system_error>

#include "host/console.h"
#include "host/file_system.h"

namespace {

// A trailing CR goes as well, so files with CR LF line ends read the same. The result is a view
// into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// At most 40 characters of outside text, fit for one console line.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Works byte by byte, so a two-byte UTF-8 letter shows as two question marks.
    out += c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
  }
  if (s.size() > 40) out += "...";
  return out + "\"";
}

// A host name or a bare IP address: what can stand behind "Host: " without changing the request.
bool ValidHost(std::string_view s) {
  // 253 characters is the longest a DNS name can be in text form.
  if (s.empty() || s.size() > 253) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Digits only, with no sign or space. At most nine of them means the value stays below 1000000000
// and cannot overflow, but leading zeros count toward the nine. On failure the output is left as
// it was.
bool Number(std::string_view s, std::uint64_t low, std::uint64_t high, std::uint64_t& out) {
  if (s.empty() || s.size() > 9) return false;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < low || value > high) return false;
  out = value;
  return true;
}

struct Field {
  const char* key;
  const char* needs;  // what a good value is, for the complaint
  std::function<bool(std::string_view, UpdaterSettings&)> set;
};

// Wraps a plain setter in the number and range check. The captures are copies because the returned
// function outlives these parameters. As the setter runs only after the check, the port's cast to
// 16 bits loses nothing: its upper limit is 65535.
std::function<bool(std::string_view, UpdaterSettings&)> Ranged(std::uint64_t low, std::uint64_t high,
                                                               std::function<void(UpdaterSettings&, std::uint64_t)> put) {
  return [=](std::string_view v, UpdaterSettings& s) {
    std::uint64_t n = 0;
    if (!Number(v, low, high, n)) return false;
    put(s, n);
    return true;
  };
}

const std::vector<Field>& Fields() {
  // Built once, on first use. The limits are spelled out again in the complaint texts, so a change
  // to a range, kHttpHeaderCap or kHttpListCap needs the matching text changed too.
  static const std::vector<Field> fields = {
      {"server_host", "a host name or IP address (letters, digits, '.', '-', ':')",
       [](std::string_view v, UpdaterSettings& s) {
         if (!ValidHost(v)) return false;
         s.serverHost = v;
         return true;
       }},
      {"server_port", "a whole number from 1 to 65535",
       Ranged(1, 65535, [](UpdaterSettings& s, std::uint64_t n) { s.serverPort = static_cast<std::uint16_t>(n); })},
      {"web_host", "a host name or IP address (letters, digits, '.', '-', ':')",
       [](std::string_view v, UpdaterSettings& s) {
         if (!ValidHost(v)) return false;
         s.webHost = v;
         return true;
       }},
      {"startup_check", "on or off",
       [](std::string_view v, UpdaterSettings& s) {
         // Exact lower-case words only; "On" or "1" is a complaint and not a silent "off".
         if (v != "on" && v != "off") return false;
         s.startupCheck = v == "on";
         return true;
       }},
      {"manifest_key", "64 hex digits",
       [](std::string_view v, UpdaterSettings& s) {
         if (!ParseManifestKey(v, s.manifestKey)) return false;
         // Set only after the key has parsed, so the flag tells a configured key from the initial
         // value.
         s.hasManifestKey = true;
         return true;
       }},
      {"connect_timeout_ms", "a whole number from 1 to 600000",
       Ranged(1, 600000, [](UpdaterSettings& s, std::uint64_t n) { s.connectTimeout = std::chrono::milliseconds(n); })},
      {"idle_timeout_ms", "a whole number from 1 to 600000",
       Ranged(1, 600000, [](UpdaterSettings& s, std::uint64_t n) { s.idleTimeout = std::chrono::milliseconds(n); })},
      {"header_cap_bytes", "a whole number from 256 to 16384",
       Ranged(256, kHttpHeaderCap, [](UpdaterSettings& s, std::uint64_t n) { s.headerCap = n; })},
      {"list_cap_bytes", "a whole number from 256 to 65536",
       Ranged(256, kHttpListCap, [](UpdaterSettings& s, std::uint64_t n) { s.listCap = n; })},
  };
  return fields;
}

UpdaterSettings g_current;

}  // namespace

// The body limit comes from the caller because it depends on what is being fetched; the other
// values are taken from the settings.
HttpOptions UpdaterSettings::Http(std::uint64_t bodyCap) const {
  HttpOptions o;
  o.port = serverPort;
  o.connectTimeout = connectTimeout;
  o.idleTimeout = idleTimeout;
  o.headerCap = headerCap;
  o.bodyCap = bodyCap;
  return o;
}

// Starts from the defaults and applies the lines in order, so when a key appears twice the last
// valid value wins. Blank lines and comments are counted too, which makes the numbers in
// complaints match the file.
UpdaterSettings ParseUpdaterSettings(std::string_view text, std::vector<std::string>& complaints) {
  UpdaterSettings settings;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    // Without the npos case, nl + 1 would wrap to 0 on a last line that has no LF, and the loop
    // would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A "#" starts a comment only at the front of a line; after a value it is part of that value.
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    // The first "=" splits the line, and later ones stay in the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      complaints.push_back(where + "no \"=\" in " + Quoted(line));
      continue;
    }
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    const Field* field = nullptr;
    for (const Field& f : Fields())
      if (key == f.key) field = &f;
    if (field == nullptr) {
      complaints.push_back(where + "unknown setting " + Quoted(key));
      continue;
    }
    // A failed set leaves the settings as they were (a key is parsed into a copy first).
    UpdaterSettings next = settings;
    if (field->set(value, next))
      settings = next;
    else
      complaints.push_back(where + field->key + " needs " + field->needs + ", not " + Quoted(value) +
                           "; it keeps its default");
  }
  return settings;
}

UpdaterSettings ReadUpdaterSettings(const Filename& folder) {
  const std::filesystem::path file = (folder + Filename(kUpdaterSettingsFileName)).Path();
  const std::string name = kUpdaterSettingsFileName;
  std::error_code ec;
  // A missing file is a normal state and gives the defaults without a message. With the error
  // code, a failed lookup counts as missing instead of throwing.
  if (!std::filesystem::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  std::string bytes(kUpdaterSettingsMaxBytes + 1, '\0');
  if (in) in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Asking for more bytes than the file holds sets the fail and end-of-file states together, so
  // failure alone would reject every ordinary file. Failure without end of file means that opening
  // or reading went wrong.
  if (!in && !in.eof()) {
    GePrint(String(name + ": cannot be read; the defaults stay"));
    return {};
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The buffer is one byte larger than the limit, so a full buffer means the file is too long. It
  // is then ignored as a whole, not cut off in the middle of a line.
  if (bytes.size() > kUpdaterSettingsMaxBytes) {
    GePrint(String(name + ": longer than " + std::to_string(kUpdaterSettingsMaxBytes) + " bytes; the defaults stay"));
    return {};
  }
  std::vector<std::string> complaints;
  UpdaterSettings settings = ParseUpdaterSettings(bytes, complaints);
  for (const std::string& c : complaints) GePrint(String(name + " " + c));
  return settings;
}

// Replaces the whole set, so a setting removed from the file returns to its default at the next
// load.
void LoadUpdaterSettings() { g_current = ReadUpdaterSettings(GeGetStartupWritePath()); }

// Hands out a reference to the shared object: a later load shows through it, so copy the settings
// if they must stay the same.
const UpdaterSettings& CurrentUpdaterSettings() { return g_current; }
