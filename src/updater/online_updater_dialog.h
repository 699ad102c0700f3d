// @brief The updater's worker and window: checks the update server for newer packages (on the main
// thread, or in the background on its own thread), downloads the chosen archives into the update
// folder and shows their progress.
//
// A download run first fetches "manifest.txt" and "manifest.sig" and verifies them with the key of
// the settings; an archive is kept only when the manifest lists it with its exact size and hash.
// Anything else is deleted with a console line naming it and why. The trigger file is written, and
// the local version list advanced, only for archives that were kept.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/ge_dialog.h"
#include "host/threads.h"
#include "updater/progress_bar.h"
#include "updater/update_files.h"
#include "updater/update_manifest.h"

struct HttpRequest;
class HtmlViewerCustomGui;
class OnlineUpdaterDialog;

// Plug-in id of the window, the command that opens it and the event that announces an update.
constexpr LONG ID_ONLINE_SERVICES = 1026809;

class OnlineUpdaterThread : public C4DThread {
 public:
  explicit OnlineUpdaterThread(OnlineUpdaterDialog* dialog) : dialog_(dialog) {}
  ~OnlineUpdaterThread() override;
  void Main() override;
  const CHAR* GetThreadName() override { return "Online Updater"; }

 private:
  OnlineUpdaterDialog* dialog_ = nullptr;
};

// What the updater thread publishes of one archive; the window's timer reads it.
struct DownloadSlot {
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> total{1};
  std::atomic<std::uint32_t> downloaded{0};
  std::atomic<bool> failed{false};    // the archive was refused (and deleted)
  std::atomic<bool> accepted{false};  // the archive matched the manifest
  std::atomic<bool> selected{true};
};

class OnlineUpdaterDialog : public GeDialog {
 public:
  OnlineUpdaterDialog();
  ~OnlineUpdaterDialog() override;

  // The window.
  Bool CreateLayout() override;
  Bool InitValues() override;
  Bool Command(LONG id, const BaseContainer& msg) override;
  Bool AskClose() override;
  void Timer(const BaseContainer& msg) override;

  // The foreground check: true when a package is newer (sizes of packages 0-4 queried).
  Bool CheckForUpdates();
  // The background check on the updater thread: true when one of packages 0-4 is newer.
  Bool CheckInBackground();
  Bool QueryFileSize(HttpRequest& request, const std::string& path, int i);
  // Downloads one archive, capped at its manifest size, and checks it against the manifest; true
  // when kept. A refused one is deleted.
  Bool DownloadPackage(const std::string& name, int i);
  void RunThreadWork();
  // Starts the background check once, when the settings switch it on.
  void StartBackgroundCheck();

  void ShowPackageRow(LONG checkId, LONG textId, int i);
  void AddPackageRow(LONG checkId, LONG textId, LONG barId, LONG textFlags, LONG textWidth, LONG textHeight,
                     LONG resource);

  // Read by tests and the window.
  const PackageList& ServerList() const { return server_; }
  PackageList& ServerList() { return server_; }
  const DownloadSlot& Slot(int i) const { return slots_[std::size_t(i)]; }
  std::string SlotName(int i) const;
  int CurrentDownload() const { return current_.load(std::memory_order_acquire); }
  bool Downloading() const { return downloading_; }
  bool ThreadRunning() const { return thread_.IsRunning(); }
  ProgressBar& Bar(int i) { return bars_[std::size_t(i)]; }
  // Starts a download run (what the download button does after resetting the bars).
  Bool StartDownloads();
  // Blocks until the updater thread has ended (tests).
  void WaitForThread() { thread_.Wait(); }

 private:
  friend class OnlineUpdaterThread;
  // Fetches one file of the server into the update folder with HttpClient; "" when it arrived whole.
  std::string FetchFile(const std::string& name, std::uint64_t cap, int slot);
  std::string LocalPath(const std::string& name) const;
  void RejectArchive(int i, const std::string& name, const std::string& why);
  void RunDownloads();
  bool ServerSet(const char* what) const;

  std::array<ProgressBar, kPackageCount> bars_;
  HtmlViewerCustomGui* webView_ = nullptr;
  OnlineUpdaterThread thread_{this};
  PackageList server_ = PackageList(kPackageCount);
  std::atomic<bool> checkOnly_{false};
  std::string serverPath_ = kUpdateServerPath;
  Filename updateFolder_;
  bool downloading_ = false;
  std::array<DownloadSlot, kPackageCount> slots_;
  std::array<std::string, kPackageCount> slotNames_;
  mutable std::mutex namesLock_;
  std::atomic<int> current_{0};
  UpdateManifest manifest_;  // of the current download run, on the updater thread only
};
