// As in updater/http_client.h: every file that includes Asio defines it alike.
#define BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION 1
#include "updater/online_updater_dialog.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "host/console.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/messages.h"
#include "updater/http_client.h"
#include "updater/update_manifest.h"
#include "updater/updater_settings.h"

namespace {

// Answers 0 on an error as well as for an empty file, so FetchFile can poll before the download
// has created its file.
std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The error-code overload keeps a missing file from throwing: RejectArchive also comes here for
// archives that were never fetched.
void DeleteFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// The thread has to end before the pointer is cleared, because Main reads dialog_ on that thread.
OnlineUpdaterThread::~OnlineUpdaterThread() {
  End(TRUE);
  dialog_ = nullptr;
}

void OnlineUpdaterThread::Main() {
  if (dialog_) dialog_->RunThreadWork();
}

OnlineUpdaterDialog::OnlineUpdaterDialog() : updateFolder_(UpdateFolder()) {}

// The end request cannot be left to the destructor of thread_. Members die in reverse order of
// declaration, so server_, slots_, namesLock_ and manifest_, all declared after thread_, would be
// gone while the thread still used them.
OnlineUpdaterDialog::~OnlineUpdaterDialog() {
  // The thread tests for the end request between polls, so this returns within one deadline.
  if (thread_.IsRunning()) thread_.End(TRUE);
}

std::string OnlineUpdaterDialog::LocalPath(const std::string& name) const {
  return (updateFolder_ + Filename(name.c_str())).GetString().Std();
}

// Returns a copy made under the lock, since DownloadPackage may assign the same string on the
// updater thread.
std::string OnlineUpdaterDialog::SlotName(int i) const {
  std::lock_guard<std::mutex> lock(namesLock_);
  return slotNames_[std::size_t(i)];
}

bool OnlineUpdaterDialog::ServerSet(const char* what) const {
  if (!CurrentUpdaterSettings().serverHost.empty()) return true;
  GePrint(String(what) + ": no update server is set");
  return false;
}

Bool OnlineUpdaterDialog::CheckForUpdates() {
  GePrint("Check Updates\n-------------------------------------------------");
  HttpRequest request;
  request.options = HttpRequest::ReadStatusLine;

  const std::string plugin = GeGetPluginPath().GetString().Std();
  const std::string user = GeGetStartupWritePath().GetString().Std();
  // Tested before the server is looked up, so a plug-in installed elsewhere ends the check without
  // a request.
  if (plugin.find(user) == std::string::npos) {
    MessageDialog(
        "Tolum is not installed in the Cinema 4D preferences folder!\n \t\t\tHowever this is required to use the "
        "online updater. The correct folder for installation will now be opened..");
    GeExecuteFile(GeGetStartupWritePath() + Filename("plugins"));
    return FALSE;
  }
  if (!ServerSet("Check Updates")) return FALSE;
  const UpdaterSettings& settings = CurrentUpdaterSettings();

  QUARN_GLOBAL::StreamResponseHandler_List<kPackageCount> list;
  request.response.handler = &list;
  const bool got =
      HttpGet(request, settings.serverHost, serverPath_ + kVersionFileName, "", settings.Http(settings.listCap));
  // The handler is a local of this function, so the request must not go on pointing at it;
  // QueryFileSize sets its own.
  request.response.handler = nullptr;
  if (!got) return FALSE;
  for (int i = 0; i < kPackageCount; ++i) server_[std::size_t(i)].version = list.entries[std::size_t(i)];

  PackageList local(kPackageCount);
  if (!ReadLocalVersions(updateFolder_, local)) return FALSE;
  // Sets the newer flags read below. It is true even when only package 5 is newer, and then the
  // loop below asks for no size.
  if (!CompareVersions(server_, local)) return FALSE;

  request.options = HttpRequest::ReadOnce | HttpRequest::SendOnce | HttpRequest::SkipStatus;
  // Stops before kUnsizedPackage. One failed size query fails the whole check.
  for (int i = 0; i < kUnsizedPackage; ++i) {
    GePrint("FSize " + LongToString(i));
    if (server_[std::size_t(i)].newer &&
        !QueryFileSize(request, serverPath_ + kPackageArchives[std::size_t(i)], i))
      return FALSE;
  }
  GePrint("FSize 5");
  return TRUE;
}

// Reuses the caller's request with a handler of its own and stores the size in server_[i] only on
// success.
Bool OnlineUpdaterDialog::QueryFileSize(HttpRequest& request, const std::string& path, int i) {
  QUARN_GLOBAL::StreamResponseHandler_Filesize size;
  request.response.handler = &size;
  // Drops what the previous answer left in the buffer, which would otherwise be read as the start
  // of this one.
  request.response.buffer.consume(request.response.buffer.size());
  const UpdaterSettings& settings = CurrentUpdaterSettings();
  // Only the headers are read: the body cap does not matter.
  const Bool ok = HttpGet(request, settings.serverHost, path, "", settings.Http(settings.listCap));
  if (ok) server_[std::size_t(i)].size = size.size;
  // `size` dies on return while the request lives on in the caller, so the pointer is taken back
  // on success and failure alike.
  request.response.handler = nullptr;
  return ok;
}

// Uses HttpClient instead of HttpGet because its Run polls a callback, which lets an end request
// stop the transfer. The list is read into a local first, so a failed request leaves server_ as it
// was.
Bool OnlineUpdaterDialog::CheckInBackground() {
  if (!ServerSet("Background check")) return FALSE;
  PackageList server(kPackageCount);
  {
    boost::asio::io_context io;
    const UpdaterSettings& settings = CurrentUpdaterSettings();
    HttpClient client(io, settings.serverHost, serverPath_ + kVersionFileName, "", settings.Http(settings.listCap));
    client.Run([this] { return !thread_.TestBreak(); });
    if (client.Failed()) return FALSE;
    const auto data = client.Response().data();
    // The text is copied out of the response buffer, which belongs to the client and goes with it
    // at the end of this block.
    ReadListEntries(std::string(boost::asio::buffers_begin(data), boost::asio::buffers_end(data)), server);
  }
  for (int i = 0; i < kPackageCount; ++i) server_[std::size_t(i)].version = server[std::size_t(i)].version;
  PackageList local(kPackageCount);
  if (!ReadLocalVersions(updateFolder_, local)) return FALSE;
  if (!CompareVersions(server_, local)) return FALSE;
  // CompareVersions also counts package 5, so it is left out here: with 1.00.01 offered for
  // package 5 alone, the comparison above passes and this loop still ends in FALSE.
  for (int i = 0; i < kUnsizedPackage; ++i)
    if (server_[std::size_t(i)].newer) return TRUE;
  return FALSE;
}

// Answers the reason for a failure, or "" on success. A negative `slot` means that no progress is
// published, as for the manifest files.
std::string OnlineUpdaterDialog::FetchFile(const std::string& name, std::uint64_t cap, int slot) {
  const std::string local = LocalPath(name);
  boost::asio::io_context io;
  const UpdaterSettings& settings = CurrentUpdaterSettings();
  HttpClient client(io, settings.serverHost, serverPath_ + name, local, settings.Http(cap));
  // Progress is the size of the growing file, as the window shows it.
  client.Run([&] {
    if (slot >= 0) {
      const std::uint64_t size = FileSize(local);
      // Zero is not published, because FileSize also gives it when the size cannot be read.
      if (size != 0) slots_[std::size_t(slot)].downloaded.store(std::uint32_t(size), std::memory_order_relaxed);
    }
    return !thread_.TestBreak();
  });
  if (client.Failed()) return "the download failed or was stopped";
  // An error page can arrive whole too, so the status is tested apart from completeness.
  if (client.Status() != 200) return "the server answered status " + std::to_string(client.Status());
  if (!client.Succeeded()) return "the download ended early";
  return "";
}

// Also run for archives that were never requested, so a copy left by an earlier run goes as well.
// `done` is stored last with release order: a reader that loads it with acquire also sees failed
// and accepted.
void OnlineUpdaterDialog::RejectArchive(int i, const std::string& name, const std::string& why) {
  DeleteFile(LocalPath(name));
  GePrint("Update archive " + name + " rejected: " + why);
  DownloadSlot& slot = slots_[std::size_t(i)];
  slot.downloaded.store(0, std::memory_order_relaxed);
  slot.failed.store(true, std::memory_order_relaxed);
  slot.accepted.store(false, std::memory_order_relaxed);
  slot.done.store(true, std::memory_order_release);
}

Bool OnlineUpdaterDialog::DownloadPackage(const std::string& name, int i) {
  DownloadSlot& slot = slots_[std::size_t(i)];
  // The name goes first, so that a timer that sees the new current download also sees its name.
  {
    std::lock_guard<std::mutex> lock(namesLock_);
    slotNames_[std::size_t(i)] = name;
  }
  // The slot is reset before the release store to current_, so whoever reads the new index through
  // CurrentDownload finds no values of an earlier run.
  slot.downloaded.store(0, std::memory_order_relaxed);
  slot.total.store(server_[std::size_t(i)].size, std::memory_order_relaxed);
  slot.failed.store(false, std::memory_order_relaxed);
  slot.accepted.store(false, std::memory_order_relaxed);
  slot.done.store(false, std::memory_order_relaxed);
  current_.store(i, std::memory_order_release);

  // The manifest entry comes first because it gives the download its cap; an unlisted archive is
  // refused without a request.
  const ManifestEntry* entry = manifest_.Find(name);
  std::string why;
  if (!entry)
    why = "it is not listed in the update manifest";
  else if (std::string failed = FetchFile(name, entry->size, i); !failed.empty())
    why = failed;
  else
    why = VerifyArchiveFile(manifest_, name, LocalPath(name));
  if (!why.empty()) {
    RejectArchive(i, name, why);
    return FALSE;
  }
  // The last poll may have missed the final bytes, so the count is set to the total and the bar
  // can end full.
  slot.downloaded.store(slot.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
  slot.accepted.store(true, std::memory_order_relaxed);
  slot.done.store(true, std::memory_order_release);
  return TRUE;
}

// Settles once, in `why`, whether the manifest can be used, then goes through the packages. A
// non-empty `why` refuses the chosen ones one by one, so that their slots end as failed and not
// unfinished.
void OnlineUpdaterDialog::RunDownloads() {
  // Entries of an earlier run must not vouch for archives of this one.
  manifest_ = UpdateManifest();
  std::string why;
  const UpdaterSettings& settings = CurrentUpdaterSettings();
  ManifestKey key{};
  if (!ServerSet("Download"))
    why = "no update server is set";
  else if (!settings.hasManifestKey)
    why = "no manifest key is set";
  else {
    key = settings.manifestKey;
    for (const char* file : {kManifestFileName, kManifestSignatureFileName}) {
      // The smaller of the two limits applies, and -1 keeps these files out of the progress slots.
      const std::string failed = FetchFile(file, std::min<std::uint64_t>(settings.listCap, kManifestMaxBytes), -1);
      if (!failed.empty()) {
        why = std::string(file) + ": " + failed;
        break;
      }
    }
    if (why.empty()) why = VerifyManifestFiles(updateFolder_.GetString().Std(), key, manifest_);
  }
  // Runs to kPackageCount and not kUnsizedPackage: package 5 is downloaded although its size is
  // never queried.
  for (int i = 0; i < kPackageCount; ++i) {
    if (!server_[std::size_t(i)].newer || !slots_[std::size_t(i)].selected.load()) continue;
    // Tested before `why`, because an end request during the manifest fetch also fills `why`; the
    // run then stops without marking archives as refused.
    if (thread_.TestBreak()) return;
    if (!why.empty()) {
      {
        std::lock_guard<std::mutex> lock(namesLock_);
        slotNames_[std::size_t(i)] = kPackageArchives[std::size_t(i)];
      }
      current_.store(i, std::memory_order_release);
      RejectArchive(i, kPackageArchives[std::size_t(i)], "the update manifest was refused: " + why);
      continue;
    }
    DownloadPackage(kPackageArchives[std::size_t(i)], i);
  }
}

// The thread has one entry point for two jobs; checkOnly_, set before Start, picks between them.
void OnlineUpdaterDialog::RunThreadWork() {
  if (checkOnly_.load()) {
    // Only an event is posted here; the question to the user is asked by QuarnMessages when the
    // host delivers it.
    if (CheckInBackground()) SpecialEventAdd(ID_ONLINE_SERVICES, 0, 0);
    return;
  }
  RunDownloads();
}

void OnlineUpdaterDialog::StartBackgroundCheck() {
  if (!CurrentUpdaterSettings().startupCheck) return;
  checkOnly_.store(true);
  thread_.Start(THREADPRIORITY_NORMAL);
}

Bool OnlineUpdaterDialog::StartDownloads() {
  // Tested first, since the resets below would disturb a run or a background check still at work.
  if (thread_.IsRunning()) return FALSE;
  checkOnly_.store(false);
  for (DownloadSlot& slot : slots_) {
    slot.done.store(false);
    slot.failed.store(false);
    slot.accepted.store(false);
    slot.downloaded.store(0);
  }
  // The index and the flag are set before Start, so the window never sees a new run with the old
  // values.
  current_.store(0, std::memory_order_release);
  downloading_ = true;
  return thread_.Start(THREADPRIORITY_NORMAL);
}
