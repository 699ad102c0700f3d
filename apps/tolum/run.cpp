// tolum run: a scene file simulated frame by frame.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "commands.h"
#include "host/cache_files.h"
#include "host/frame_report.h"
#include "host/memory.h"
#include "host/messages.h"
#include "host/modeling.h"
#include "host/obj_file.h"
#include "host/output_files.h"
#include "host/particles.h"
#include "host/base_draw.h"
#include "host/render.h"
#include "host/threads.h"
#include "hostscene/scene_loader.h"
#include "document_state.h"
#include "run_plan.h"
#include "run_record.h"

namespace tolum {

namespace fs = std::filesystem;

namespace {

// The file a cache names in its line about a damaged frame, or "".
std::string DamagedCacheFile(const std::string& line) {
  static const std::string kHead = "Cache File ", kDamaged = " is damaged: ";
  if (line.rfind(kHead, 0) != 0) return {};
  const size_t at = line.find(kDamaged, kHead.size());
  return at == std::string::npos ? std::string() : line.substr(kHead.size(), at - kHead.size());
}

// Console and status lines into the log file; console lines also to standard output. A cache
// frame found damaged is a warning, said once however often the run meets it.
class RunLog {
 public:
  ~RunLog() { Close(); }
  bool Open(const fs::path& file, std::string& why) {
    const int fd = OpenOutputFile(file, why);
    if (fd < 0) return false;
    out_ = ::fdopen(fd, "wb");
    if (!out_) {
      why = hostimpl::SystemReason();
      ::close(fd);
    }
    return out_ != nullptr;
  }
  void Close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  // Called by the host with its console lock held.
  void Add(const hostimpl::LogLine& line) {
    if (line.kind == hostimpl::LogKind::Console) {
      if (const std::string damaged = DamagedCacheFile(line.text); !damaged.empty()) {
        std::lock_guard lock(damagedMutex_);
        damagedNow_.push_back(damaged);
        if (!damagedSaid_.insert(damaged).second) return;
        ++warnings_;
      } else {
        std::string lower = line.text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (lower.find("warning") != std::string::npos) ++warnings_;
      }
      Put(line.text);
      std::fprintf(stdout, "%s\n", line.text.c_str());
      std::lock_guard lock(damagedMutex_);
      saidNow_.insert(line.text);
    } else {
      // Status lines come per object and stage: written, not flushed one by one.
      Put("[status] " + line.text, false);
    }
  }
  // The cache files found damaged since the last call.
  std::vector<std::string> TakeDamaged() {
    std::lock_guard lock(damagedMutex_);
    return std::exchange(damagedNow_, {});
  }
  // The console lines said since the last call: a failure the plug-in has already printed is not
  // said again.
  std::set<std::string> TakeSaid() {
    std::lock_guard lock(damagedMutex_);
    return std::exchange(saidNow_, {});
  }
  // Into the log file only.
  void Note(const std::string& text) { Put(text); }
  // tolum's own errors and warnings go to the log as well.
  void Error(const std::string& text) {
    std::fprintf(stderr, "tolum: %s\n", text.c_str());
    Put("tolum: " + text);
  }
  void Warn(const std::string& text) {
    ++warnings_;
    Error("warning: " + text);
  }
  // Progress and the summary: standard output and the log.
  void Say(const std::string& text) {
    std::fprintf(stdout, "tolum: %s\n", text.c_str());
    std::fflush(stdout);
    Put("tolum: " + text);
  }
  int Warnings() const { return warnings_; }

 private:
  void Put(const std::string& text, bool flush = true) {
    if (!out_) return;
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    if (flush) std::fflush(out_);
  }
  std::FILE* out_ = nullptr;
  std::atomic<int> warnings_{0};
  std::mutex damagedMutex_;
  std::vector<std::string> damagedNow_;
  std::set<std::string> damagedSaid_;
  std::set<std::string> saidNow_;
};

// A path as the run compares paths: absolute and normal, its folder where it really is (links
// resolved), so that a cache folder that links into the output folder counts as inside it. The last
// name stays as it is: a link in the folder is a file of its own, replaced rather than followed.
std::string NormalPath(const fs::path& p) {
  std::error_code ec;
  const fs::path normal = fs::absolute(p, ec).lexically_normal();
  const fs::path name = normal.filename();
  if (name.empty()) return normal.string();
  const fs::path folder = fs::weakly_canonical(normal.parent_path(), ec);
  return ec ? normal.string() : (folder / name).lexically_normal().string();
}

// A folder as the run compares paths: where it really is, links resolved, without a closing slash.
std::string NormalFolder(const fs::path& p) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(p, ec), ec).lexically_normal();
  if (!ec && folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
  return ec ? NormalPath(p) : folder.string();
}

// `path` relative to the folder `base` (a NormalPath), "" when it lies outside.
std::string RelativeInside(const std::string& base, const std::string& path) {
  const fs::path rel = fs::path(NormalPath(path)).lexically_relative(base);
  return rel.empty() || rel.is_absolute() || *rel.begin() == ".." ? std::string() : rel.generic_string();
}

// What a frame's outputs came to: the files written (tolum's own and the host's), the files read,
// and the writes that failed, each path once.
struct FrameFiles {
  std::vector<std::string> written;
  std::set<std::string> read;
  std::vector<hostimpl::OutputFailure> failures;
  std::vector<std::string> removed;  // what a plug-in deleted (a cache's delete button)

  void Fail(const std::string& path, const std::string& reason) {
    for (const auto& f : failures)
      if (f.path == path) return;
    failures.push_back({path, reason});
  }
  // A cache that reads back the file it has just written for the first time plays nothing: reads
  // count only of files that were there before the run (`before`) or were not written this frame.
  void DropReadBacks(const std::set<std::string>& before) {
    std::set<std::string> now;
    for (const std::string& w : written) now.insert(NormalPath(w));
    for (auto it = read.begin(); it != read.end();) {
      const std::string p = NormalPath(*it);
      it = now.count(p) && !before.count(p) ? read.erase(it) : std::next(it);
    }
  }
  // The host's account of its writes and reads since the last call; its reasons come first.
  void TakeHostActivity() {
    hostimpl::FileActivity a = hostimpl::TakeFileActivity();
    written.insert(written.end(), a.written.begin(), a.written.end());
    read.insert(a.read.begin(), a.read.end());
    removed.insert(removed.end(), a.removed.begin(), a.removed.end());
    std::vector<hostimpl::OutputFailure> ours = std::move(failures);
    failures = std::move(a.failures);
    for (const auto& f : ours) Fail(f.path, f.reason);
  }
  // Removes what was written in the folder `base` (nothing outside it): files of a frame whose state
  // cannot be trusted. With `fresh`, only those it did not play (a played file is the frame, whatever
  // else was written); a file found damaged was not played, whatever was read of it.
  void RemoveWritten(const std::string& base, bool fresh = false, const std::vector<std::string>& damaged = {}) {
    std::error_code ec;
    std::set<std::string> played;
    if (fresh)
      for (const std::string& r : read) played.insert(NormalPath(r));
    for (const std::string& d : damaged) played.erase(NormalPath(d));
    for (const std::string& w : written)
      if (!played.count(NormalPath(w)) && !RelativeInside(base, w).empty() &&
          fs::is_regular_file(fs::symlink_status(w, ec))) {
        hostimpl::BeginOutputChange();  // a second stop may be putting an earlier run's file there
        fs::remove(w, ec);
        hostimpl::EndOutputChange();
      }
    written.clear();
  }
};

// The cache a frame file belongs to: its name less the frame number and the extension
// ("tolum_grid_c4d00003.cache" is "tolum_grid_c4d", "water00004.bgeo.gz" is "water").
std::string CacheName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    size_t digits = dot;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits < dot) return name.substr(0, digits);
  }
  return name;
}

std::string CacheNames(const std::set<std::string>& paths) {
  std::set<std::string> names;
  for (const std::string& p : paths) names.insert(CacheName(p));
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// "water00004.bgeo, water00004.mcache": each file by its name, in order.
std::string FileNames(const std::set<std::string>& paths) {
  std::set<std::string> names;
  for (const std::string& p : paths) names.insert(fs::path(p).filename().string());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Ctrl-C (SIGINT) and SIGTERM: the first asks the frame in progress to break off at its next step
// and the run to stop after it; the second removes the temporary files of the writes in progress,
// puts back an earlier run's files that --overwrite set aside, and ends the process at once.
// Atomic: the main thread's decision to delete an earlier run's files reads it after claiming them.
std::atomic<int> g_stopRequests{0};
// The thread the frames execute under: its break is what the scenes test between their steps.
BaseThread* volatile g_runThread = nullptr;

// The earlier run's files an --overwrite set aside, as the signal handler may put them back: the
// state says who may touch them (one owner at a time), the plan what putting back takes.
enum AsideState : int {
  kNothingAside = 0,
  kAside = 1,            // the handler may put them back
  kMainThreadTakes = 2,  // the main thread moves them (its stop signals held): the handler waits
  kHandlerPutsBack = 3,  // a handler puts them back and ends the process
};
std::atomic<int> g_asideState{kNothingAside};

// Paths as the handler uses them: no allocation, only system calls.
struct PutBackPlan {
  std::vector<const char*> aside, original;  // each file's path in the aside folder and its own
  std::vector<const char*> remove;           // the run's own files with no earlier file of the name
  std::vector<const char*> folders;          // the aside folder's folders, deepest first, then it
};
std::atomic<const PutBackPlan*> g_putBackPlan{nullptr};

// The files this run lands while an earlier run's files wait aside, for a second stop that puts
// those back: it removes these first. Filled by the landing check, read by the handler, so the
// list never moves: a run that lands more leaves the putting back to the next run, which removes
// what its record lists.
struct LandedWhileAside {
  static constexpr std::size_t kCapacity = std::size_t(1) << 16;
  std::vector<char*> paths;
  std::atomic<std::size_t> count{0};
  std::atomic<int> overflow{0};
  std::atomic<int> tracking{0};
  ~LandedWhileAside() {
    for (char* p : paths) delete[] p;
  }
  void Track(bool on) {
    if (on && paths.empty()) paths.assign(kCapacity, nullptr);
    tracking = on ? 1 : 0;
  }
  void Add(const std::string& path) {
    if (!tracking) return;
    const std::size_t at = count.load();
    if (at >= kCapacity) {
      overflow = 1;
      return;
    }
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    paths[at] = copy;
    count = at + 1;  // published once whole
  }
};
LandedWhileAside g_landed;

// The files landed since the record was last saved (those it did not list, and those of a frame
// simulated again whose recorded bytes wait aside) and the record's length then, for a second stop:
// it removes them and cuts the pending lines off, so that the folder and the record are as saved.
// Written under the journal's lock inside an output change, so that a handler that has halted the
// changes reads a list no thread changes.
struct LandedSinceSave {
  static constexpr std::size_t kBytes = std::size_t(1) << 20, kFiles = 8192;
  char text[kBytes];
  std::size_t starts[kFiles];
  std::atomic<std::size_t> count{0}, used{0};
  std::atomic<int> overflow{0};
  // The record file the pending lines go to, and its length before the first of them.
  char record[4096];
  dev_t device = 0;
  ino_t inode = 0;
  off_t length = 0;
  std::atomic<int> tracking{0};

  // Outside lines appended since the save: they stay, since their files stay outside.
  char lines[kBytes];
  std::atomic<std::size_t> lineBytes{0};

  void Add(const std::string& file, const fs::path& recordFile) {
    Track(recordFile);
    const std::size_t at = count.load(), from = used.load();
    if (at >= kFiles || from + file.size() + 1 > kBytes) {
      overflow = 1;
      return;
    }
    std::memcpy(text + from, file.c_str(), file.size() + 1);
    starts[at] = from;
    used = from + file.size() + 1;
    count = at + 1;  // published once whole
  }
  void AddLine(const std::string& line, const fs::path& recordFile) {
    Track(recordFile);
    const std::size_t from = lineBytes.load();
    if (from + line.size() > kBytes) {
      overflow = 1;
      return;
    }
    std::memcpy(lines + from, line.data(), line.size());
    lineBytes = from + line.size();
  }
  void Track(const fs::path& recordFile) {
    if (!tracking.load()) {
      struct stat st {};
      const std::string r = recordFile.string();
      if (r.size() >= sizeof record || ::lstat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        overflow = 1;  // no record to cut: the next run clears its pending lines
      } else {
        std::memcpy(record, r.c_str(), r.size() + 1);
        device = st.st_dev;
        inode = st.st_ino;
        length = st.st_size;
      }
      tracking = 1;
    }
  }
  // A new frame: the files of the last one are settled (removed or back), their lines gone with
  // them, and the record as saved.
  void ForgetFiles() {
    count = 0;
    used = 0;
  }
  void Saved() {
    tracking = 0;
    overflow = 0;
    lineBytes = 0;
    ForgetFiles();
  }
  // Async-signal-safe, once the changes are halted. A record replaced since (a save landed just
  // before the halt) accounts for the files: nothing is done. Too many to list: the files listed
  // go, the lines stay for the next run, which treats them as a killed run's.
  void Undo() noexcept {
    if (!tracking.load()) return;
    const int fd = overflow.load() ? -1 : ::open(record, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode)) {
      ::close(fd);
      return;
    }
    for (std::size_t i = 0, n = count.load(); i < n; ++i) ::unlink(text + starts[i]);
    if (fd < 0) return;
    if (st.st_size > length && ::ftruncate(fd, length) == 0) {
      const std::size_t n = lineBytes.load();
      if (n > 0 && ::pwrite(fd, lines, n, length) != ssize_t(n)) [[maybe_unused]] const int cut = ::ftruncate(fd, length);
      ::fsync(fd);
    }
    ::close(fd);
  }
};
LandedSinceSave g_sinceSave;

// Async-signal-safe.
void PutBackFiles(const PutBackPlan& plan) noexcept {
  for (std::size_t i = plan.aside.size(); i-- > 0;) ::rename(plan.aside[i], plan.original[i]);
  for (const char* f : plan.remove) ::unlink(f);
  for (const char* d : plan.folders) ::rmdir(d);
}

// As PutBackFiles, for at most `budget`, latest moved first; the count not put back (the folders
// then stay).
std::size_t PutBackFor(const PutBackPlan& plan, std::chrono::steady_clock::duration budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (std::size_t i = plan.aside.size(); i-- > 0;) {
    if (i % 256 == 0 && std::chrono::steady_clock::now() > until) return i + 1;
    ::rename(plan.aside[i], plan.original[i]);
  }
  for (const char* f : plan.remove) ::unlink(f);
  for (const char* d : plan.folders) ::rmdir(d);
  return 0;
}

void Pause(long nanoseconds) noexcept {
  const timespec pause{0, nanoseconds};
  ::nanosleep(&pause, nullptr);
}

// The process ends from a handler on another thread.
[[noreturn]] void AwaitTheEnd() noexcept {
  for (;;) Pause(100000000);
}

enum class PutBack { Nothing, Done, Left };

// Async-signal-safe: the second stop puts the earlier run's files back before the process ends.
// Other threads' renames and removals in the folder are halted first, so none lands after.
PutBack PutBackBeforeTheEnd() noexcept {
  for (;;) {
    int state = kAside;
    if (g_asideState.compare_exchange_strong(state, kHandlerPutsBack)) {
      hostimpl::HaltOutputChanges();
      // More landed than the list holds: the next run puts back, removing what the record lists.
      if (g_landed.overflow.load()) return PutBack::Left;
      for (std::size_t i = 0, n = g_landed.count.load(); i < n; ++i) ::unlink(g_landed.paths[i]);
      if (const PutBackPlan* plan = g_putBackPlan.load()) PutBackFiles(*plan);
      return PutBack::Done;
    }
    if (state == kNothingAside) return PutBack::Nothing;
    if (state == kHandlerPutsBack) AwaitTheEnd();
    Pause(5000000);  // the main thread is moving them, its stop signals held
  }
}

// What a stop does to the frame in progress, for the handler's line: a frame breaks off while its
// passes execute, and completes once they are done. The handler takes a frame under way (kBreaksOff
// to kBrokenOff) and the frame takes itself once its passes are done (kBreaksOff to kCompletes):
// whichever comes first decides, and the line says what the run then does.
enum StopPhase : int { kNoFrameRuns = 0, kBreaksOff = 1, kBrokenOff = 2, kCompletes = 3 };
std::atomic<int> g_stopPhase{kNoFrameRuns};

template <std::size_t N>
void SayFromHandler(const char (&text)[N]) noexcept {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, N - 1);
}

extern "C" void OnStopSignal(int) {
  if (g_stopRequests > 0) {
    const int phase = g_stopPhase.load();
    hostimpl::RemoveFilesInProgress();
    RemoveOwnFileInProgress();
    hostimpl::HaltOutputChanges();
    g_sinceSave.Undo();
    const PutBack back = PutBackBeforeTheEnd();
    RemoveOwnLockFile();  // last: the folder is this run's until its files are back
    if (back == PutBack::Done) SayFromHandler("\ntolum: stopped at once; the earlier run's files are back\n");
    else if (back == PutBack::Left)
      SayFromHandler("\ntolum: stopped at once; the next run into the folder puts the earlier run's files back\n");
    else if (phase != kNoFrameRuns)
      SayFromHandler("\ntolum: stopped at once; the frame in progress is not recorded, --resume simulates it again\n");
    else SayFromHandler("\ntolum: stopped at once\n");
    ::_exit(130);
  }
  g_stopRequests = 1;
  int phase = kBreaksOff;
  if (g_stopPhase.compare_exchange_strong(phase, kBrokenOff)) phase = kBreaksOff;
  // A frame whose passes are done completes as it is: its thread is not ended under it.
  if (phase != kCompletes)
    if (BaseThread* t = g_runThread) t->End(FALSE);
  if (phase == kBreaksOff) SayFromHandler("\ntolum: stopping: the frame in progress breaks off (once more stops at once)\n");
  else if (phase == kCompletes && g_asideState.load() != kNothingAside)
    SayFromHandler("\ntolum: stopping before the earlier run's files are replaced (once more stops at once)\n");
  else if (phase == kCompletes)
    SayFromHandler("\ntolum: stopping once the frame in progress is recorded (once more stops at once)\n");
  else SayFromHandler("\ntolum: stopping (once more stops at once)\n");
}

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// "12 s", "4.5 min", "2.3 h".
std::string Duration(double seconds) {
  char text[32];
  if (seconds < 90.0) std::snprintf(text, sizeof text, "%.0f s", seconds);
  else if (seconds < 5400.0) std::snprintf(text, sizeof text, "%.1f min", seconds / 60.0);
  else std::snprintf(text, sizeof text, "%.1f h", seconds / 3600.0);
  return text;
}

// "3.2 MB" and the like.
std::string Size(LLONG bytes) {
  char text[32];
  if (bytes < 10000) std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  else if (bytes < 10000000) std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
  else if (bytes < 10000000000ll) std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  else std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  return text;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why what stands where the run keeps a folder of its own files cannot be that folder; "" for a
// folder or nothing.
std::string NotOwnFolder(const fs::file_status& st) {
  if (fs::is_symlink(st)) return "is a symbolic link; tolum writes nothing through a link in its output folder";
  if (fs::exists(st) && !fs::is_directory(st)) return "is in the way: it is not a folder";
  return {};
}

// The folder a run writes its own files into (render, view, stats ...): a real folder inside the
// output folder, never a link out of it. FALSE with `why`.
bool OwnFolder(const fs::path& folder, std::string& why) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(folder, ec);
  if (!fs::exists(st)) {
    fs::create_directory(folder, ec);
    st = fs::symlink_status(folder, ec);  // made now, or by someone else meanwhile: looked at again
  }
  if (fs::is_directory(st)) return true;
  why = NotOwnFolder(st);
  if (why.empty()) why = ec ? ec.message() : "cannot be made";
  return false;
}

// Asked before each file the run itself writes lands (statistics, view logs), as the host asks
// before its own: set while frames run.
LandingCheck outputLanding;

// The texts the scene hooks draw into a view of the frame (statistics).
std::vector<std::string> HookTexts(BaseDocument* doc) {
  std::vector<std::string> lines;
  BaseDraw bd;
  BaseDrawHelp bh(&bd, doc);
  hostimpl::SetDrawPass(bd, DRAWPASS_OBJECT);
  for (BaseSceneHook* hook = doc->GetFirstSceneHook(); hook; hook = hook->GetNext()) {
    auto* data = dynamic_cast<SceneHookData*>(hook->GetNodeData());
    if (!data) continue;
    hostimpl::ResetDrawState(bd);
    data->Draw(hook, doc, &bd, &bh, nullptr, 0);
  }
  for (const auto& r : hostimpl::DrawRecordsOfKind(bd, hostimpl::DrawKind::Texture))
    if (r.texture)
      for (const auto& t : hostimpl::BitmapTexts(*r.texture)) lines.push_back(t.text);
  return lines;
}

// Renders the frame at the scene's render size into render/NNNN.png. FALSE with `error` when the
// render fails; a picture that cannot be saved goes into `files` with the reason.
bool WriteRender(const fs::path& folder, LONG frame, BaseDocument* doc, FrameFiles& files, std::string& error) {
  if (std::string why; !OwnFolder(folder, why)) {
    files.Fail(folder.string(), why);
    return true;
  }
  BaseContainer rdata;
  if (const RenderData* rd = doc->GetActiveRenderData()) rdata = rd->GetData();
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp) {
    error = "out of memory";
    return false;
  }
  // The run's own document, as just executed: a copy would start its simulations afresh and show
  // only what a cache plays.
  const LONG result = RenderDocument(doc, rdata, bmp, RENDERFLAGS_EXTERNAL | RENDERFLAGS_NODOCUMENTCLONE, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%04d.png", frame);
  bool ok = result == RENDERRESULT_OK;
  if (!ok) error = "the render failed with code " + std::to_string(result);
  else if (bmp->Save(Filename((folder / name).string().c_str()), FILTER_PNG) != IMAGERESULT_OK)
    files.Fail((folder / name).string(), hostimpl::SystemReason());
  BaseBitmap::Free(bmp);
  return ok;
}

// One line per drawn record of the view: kind, points in world space (screen records in pixels),
// pen, transparency, handle type, flags and, for a textured polygon, its bitmap's size and a hash
// of its pixels and alpha.
std::string DrawLog(const BaseDraw& bd) {
  const hostimpl::ViewCamera cam = hostimpl::GetViewCamera(bd);
  std::string text;
  char buf[160];
  const auto add = [&](const Vector& v) {
    std::snprintf(buf, sizeof buf, " (%.4f, %.4f, %.4f)", v.x, v.y, v.z);
    text += buf;
  };
  static const char* const kKinds[] = {"line", "line2d", "point2d", "handle", "circle", "circle2d", "sphere", "texture", "point"};
  for (const hostimpl::DrawRecord& r : hostimpl::DrawRecords(bd)) {
    text += kKinds[int(r.kind)];
    text += r.space == hostimpl::DrawSpace::Screen ? " screen" : " world";
    const auto world = [&](const Vector& p) {
      return r.space == hostimpl::DrawSpace::Object ? r.matrix * p
                                                    : (r.space == hostimpl::DrawSpace::Camera ? cam.mg * p : p);
    };
    if (r.kind == hostimpl::DrawKind::Circle) {
      add(world(r.frame.off));
      add(world(r.frame.off + r.frame.v1));
      add(world(r.frame.off + r.frame.v2));
    } else {
      const std::size_t n = r.kind == hostimpl::DrawKind::Sphere ? std::min<std::size_t>(1, r.points.size()) : r.points.size();
      for (std::size_t i = 0; i < n; ++i) add(world(r.points[i]));
    }
    std::snprintf(buf, sizeof buf, " pen (%.4f, %.4f, %.4f) transparency %d type %d flags 0x%x", r.pen.x, r.pen.y, r.pen.z,
                  int(r.transparency), int(r.type), unsigned(r.flags));
    text += buf;
    if (r.texture) {
      const BaseBitmap& b = *r.texture;
      std::uint64_t h = 1469598103934665603ull;
      BaseBitmap* alpha = b.GetInternalChannel();
      for (LONG y = 0; y < b.GetBh(); ++y)
        for (LONG x = 0; x < b.GetBw(); ++x) {
          UWORD c[4] = {0, 0, 0, 255};
          b.GetPixel(x, y, &c[0], &c[1], &c[2]);
          if (alpha) b.GetAlphaPixel(alpha, x, y, &c[3]);
          for (UWORD v : c) h = (h ^ v) * 1099511628211ull;
        }
      std::snprintf(buf, sizeof buf, " bitmap %dx%d hash %016llx", int(b.GetBw()), int(b.GetBh()),
                    static_cast<unsigned long long>(h));
      text += buf;
    }
    text += '\n';
  }
  return text;
}

// The editor view's object pass of the frame from the document's first camera (else a camera at
// the origin looking along +z), at the render size: view/NNNN.txt and view/NNNN.png.
void WriteView(const fs::path& folder, LONG frame, BaseDocument* doc, FrameFiles& files) {
  if (std::string why; !OwnFolder(folder, why)) {
    files.Fail(folder.string(), why);
    return;
  }
  BaseDraw bd;
  hostimpl::ViewCamera cam;
  if (const RenderData* rd = doc->GetActiveRenderData()) {
    cam.width = std::max<LONG>(1, rd->GetData().GetLong(RDATA_XRES, 640));
    cam.height = std::max<LONG>(1, rd->GetData().GetLong(RDATA_YRES, 480));
  }
  if (BaseObject* camera = bd.GetSceneCamera(doc)) {
    cam.mg = camera->GetMg();
    const Real focus = camera->GetDataInstance()->GetReal(CAMERA_FOCUS, 1.0);
    cam.focal = (focus > 0.0 && std::isfinite(focus) ? focus : 1.0) * cam.aperture;
  }
  hostimpl::SetViewCamera(bd, cam);
  hostimpl::DrawObjectPass(doc, bd);
  char name[32];
  std::snprintf(name, sizeof name, "%04d", int(frame));
  const fs::path log = folder / (std::string(name) + ".txt");
  const std::string text = DrawLog(bd);
  std::string why;
  if (!WriteFileAtomically(log, text, why, outputLanding)) {
    files.Fail(log.string(), why);
    return;
  }
  files.written.push_back(log.string());
  const fs::path png = folder / (std::string(name) + ".png");
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp || !hostimpl::RasterizeDrawing(bd, bmp)) {
    BaseBitmap::Free(bmp);
    files.Fail(png.string(), "out of memory");
    return;
  }
  if (bmp->Save(Filename(png.string().c_str()), FILTER_PNG) != IMAGERESULT_OK) files.Fail(png.string(), hostimpl::SystemReason());
  BaseBitmap::Free(bmp);
}

// Whether a camera object is anywhere in the document: the render looks from the first one.
bool HasCamera(BaseDocument* doc) {
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    if (op->GetType() == Ocamera) return true;
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  return false;
}

// A file name part from an object's name: letters, digits, '.', '-', '_' and whole UTF-8 characters
// stay, any other byte becomes '_'.
std::string FileNamePart(const std::string& name) {
  std::string out = name.empty() ? "object" : name;
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      ++i;
      continue;
    }
    // A well-formed sequence of two to four bytes (no overlong form, no surrogate, at most U+10FFFF).
    const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool whole = n > 0 && i + n <= out.size();
    for (std::size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
    if (whole) {
      const auto second = static_cast<unsigned char>(out[i + 1]);
      whole = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second > 0x9F) && !(c == 0xF0 && second < 0x90) &&
              !(c == 0xF4 && second > 0x8F);
    }
    if (whole) {
      i += n;
    } else {
      out[i++] = '_';
    }
  }
  return out;
}

// What each generator draws (polygons as faces, polylines as lines), in world space, into
// geometry/<name>_NNNN.obj; a generator that draws no point writes none, a name met again gets -2,
// -3 ... in document order. Stops at a file that cannot be written, into `files`.
void WriteGeometry(const fs::path& folder, LONG frame, const DrawnGeometry& drawn, FrameFiles& files) {
  std::map<std::string, int> seen;
  for (const DrawnGeometry::Drawn& d : drawn.Shapes()) {
    BaseObject* op = d.generator;
    std::string name = FileNamePart(op->GetName().c_str());
    if (const int n = ++seen[name]; n > 1) name += "-" + std::to_string(n);
    if (!d.shape) continue;
    std::string why;
    const bool folderMade = OwnFolder(folder, why);
    char file[32];
    std::snprintf(file, sizeof file, "_%04d.obj", frame);
    const fs::path path = folder / (name + file);
    const auto* poly = dynamic_cast<const PolygonObject*>(d.shape);
    const Bool written =
        folderMade && (poly ? WriteObjFile(path, poly, poly->GetMl(), op->GetName().c_str())
                            : WriteObjPolylines(path, static_cast<const LineObject*>(d.shape), d.shape->GetMl(),
                                                op->GetName().c_str()));
    if (!written) {
      if (folderMade) files.Fail(path.string(), hostimpl::SystemReason());
      else files.Fail(folder.string(), why);
      return;
    }
  }
}

// "Smoke Plume/Grid Cache": an object by its parents' names and its own.
std::string ObjectPath(BaseObject* op) {
  std::string path = op->GetName().Std();
  for (BaseObject* up = op->GetUp(); up; up = up->GetUp()) path = up->GetName().Std() + "/" + path;
  return path;
}

// Why a cache cannot write its files into `folder`, "" when it can: a folder it may write in, or
// one missing that it makes with its parents (as the caches do) under a folder it may write in.
std::string FolderFault(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? "is a file, not a folder" : "is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return "is not writable: " + hostimpl::SystemReason();
    return {};
  }
  const int err = errno;
  const std::string reason = hostimpl::SystemReason();
  if (err == ELOOP) return "is a loop of symbolic links";
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(folder, ec))) {
    const std::string to = EscapeName(fs::read_symlink(folder, ec).string());
    return err == ENOENT ? "is a symbolic link to " + to + ", which is missing"
                         : "is a symbolic link to " + to + ", which cannot be reached: " + reason;
  }
  if (err != ENOENT && err != ENOTDIR) return "cannot be reached: " + reason;
  const fs::path up = folder.parent_path();
  if (up.empty() || up == folder) return "is missing";
  const std::string above = FolderFault(up);
  return above.empty() ? std::string() : "is missing and cannot be made: " + EscapeName(up.string()) + " " + above;
}

// Which cache writes which file: two caches never write one file, in one frame or in two (each
// would replace the other's, and the record would list one file for both); nor one whose folder
// it cannot write in, where no frame would hold its files.
class CacheWriters {
 public:
  // The line that refuses `frame`, before anything of it runs, when two caches of `doc` would write
  // one file in it, a cache would write one that another wrote in an earlier frame or into a folder
  // it cannot write in; "" otherwise.
  std::string Refusal(BaseDocument* doc, LLONG frame) {
    std::map<std::string, Writer> now;
    std::string line;
    std::error_code ec;
    for (BaseObject* op = doc->GetFirstObject(); op && line.empty();) {
      CacheFiles files{LONG(frame)};
      op->Message(MSG_CACHEFILES, &files);
      for (const std::string& written : files.written) {
        const fs::path folder = fs::absolute(fs::path(written).parent_path(), ec).lexically_normal();
        if (const std::string fault = FolderFault(folder); !fault.empty()) {
          line = "the cache \"" + ObjectPath(op) + "\" cannot write its files into " + EscapeName(folder.string()) +
                 ": it " + fault;
          break;
        }
        const std::string path = NormalPath(written);
        const auto same = now.find(path);
        const auto earlier = writers_.find(path);
        if (same != now.end() && same->second.cache != op) line = Line(same->second, {op, frame}, path);
        else if (earlier != writers_.end() && earlier->second.cache != op) line = Line(earlier->second, {op, frame}, path);
        else now.emplace(path, Writer{op, frame});
        if (!line.empty()) break;
      }
      if (op->GetDown()) {
        op = op->GetDown();
        continue;
      }
      while (op && !op->GetNext()) op = op->GetUp();
      if (op) op = op->GetNext();
    }
    if (line.empty()) writers_.insert(now.begin(), now.end());
    frameFiles_.clear();
    for (const auto& [path, writer] : now) frameFiles_.push_back(path);
    return line;
  }
  // The files the caches write in the frame last asked of Refusal (NormalPath).
  const std::vector<std::string>& WrittenNow() const { return frameFiles_; }
  // A document loaded afresh: its caches are other objects.
  void Forget() { writers_.clear(); }

 private:
  struct Writer {
    BaseObject* cache;
    LLONG frame;
  };
  static std::string Line(const Writer& a, const Writer& b, const std::string& path) {
    return "the caches \"" + ObjectPath(a.cache) + "\" and \"" + ObjectPath(b.cache) + "\" would both write " + path +
           (a.frame == b.frame ? std::string()
                               : " (in frames " + std::to_string(a.frame) + " and " + std::to_string(b.frame) + ")") +
           ", each replacing the other's file: give one of them another name or folder";
  }
  std::map<std::string, Writer> writers_;  // the first cache to write each file, in the frames run
  std::vector<std::string> frameFiles_;
};

// The host's own emitters, depth first, as "Emitter/<name>" type 0 when the report wants
// particles; always as state that carries into the next frame and no cache holds.
void AddHostEmitters(BaseDocument* doc, FrameReport& report) {
  std::vector<std::int32_t> ids;
  std::vector<double> positions, velocities;
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    const auto* tag = op->GetType() == Oparticle ? dynamic_cast<const ParticleTag*>(op->GetTag(Tparticle)) : nullptr;
    if (tag) report.AddCarried("", op->GetName().Std(), FALSE);
    if (tag && report.WantsParticles()) {
      ids.clear();
      positions.clear();
      velocities.clear();
      for (LONG i = 0; i < tag->GetParticleCount(); ++i) {
        const Particle& p = tag->GetParticleR()[i];
        ids.push_back(p.id);
        positions.insert(positions.end(), {p.off.x, p.off.y, p.off.z});
        velocities.insert(velocities.end(), {p.v.x, p.v.y, p.v.z});
      }
      report.AddParticles("Emitter/" + op->GetName().Std(), 0, LLONG(ids.size()), ids.data(), positions.data(),
                          velocities.data());
    }
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
}

// What the scene hooks report of the frame just simulated.
FrameReport AskFrameReport(BaseDocument* doc, bool grids, bool particles) {
  FrameReport report(grids ? TRUE : FALSE, particles ? TRUE : FALSE);
  for (BaseSceneHook* hook = doc->GetFirstSceneHook(); hook; hook = hook->GetNext())
    hook->Message(MSG_FRAMEREPORT, &report);
  AddHostEmitters(doc, report);
  return report;
}

// <folder>/NNNN.txt, a line each, written whole or not at all.
void WriteStats(const fs::path& folder, LLONG frame, const std::vector<std::string>& lines, FrameFiles& files) {
  std::string why;
  if (!OwnFolder(folder, why)) {
    files.Fail(folder.string(), why);
    return;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%04lld", static_cast<long long>(frame));
  const fs::path path = folder / (std::string(name) + ".txt");
  std::string text;
  for (const auto& l : lines) text += l + '\n';
  if (!WriteFileAtomically(path, text, why, outputLanding)) {
    files.Fail(path.string(), why);
    return;
  }
  files.written.push_back(path.string());
}

template <class Stats>
void WriteReportStats(const fs::path& folder, LLONG frame, const std::vector<Stats>& records, FrameFiles& files) {
  std::vector<std::string> lines;
  for (const Stats& r : records) lines.push_back(FrameReport::Format(r));
  WriteStats(folder, frame, lines, files);
}

// The scene's frames `first`..`last` asked for (or its own when none were asked) within its range:
// clamped with a warning when they reach outside, FALSE after an error when none lie inside.
bool FramesToRun(const Options& opt, const hostscene::Scene& scene, RunLog& log, LLONG& first, LLONG& last) {
  const LLONG lo = scene.GetMinFrame(), hi = scene.GetMaxFrame();
  first = opt.framesGiven ? opt.firstFrame : lo;
  last = opt.framesGiven ? opt.lastFrame : hi;
  const std::string asked = std::to_string(first) + ".." + std::to_string(last);
  const std::string own = std::to_string(lo) + ".." + std::to_string(hi);
  if (last < lo || first > hi) {
    log.Error("frames " + asked + " lie outside the scene's frames " + own + "; nothing to run");
    return false;
  }
  if (first < lo || last > hi) {
    first = std::max(first, lo);
    last = std::min(last, hi);
    log.Warn("frames " + asked + " reach outside the scene's frames " + own + "; running " + std::to_string(first) +
             ".." + std::to_string(last));
  }
  return true;
}

// What the folder's record says against this run: empty when the run may go on (no record, the
// same scene and version, --overwrite of a record tolum can read, or --resume of the scene the
// record names), else the one line that refuses it, proposing only what would go on.
std::string RecordConflict(const fs::path& out, const RunRecord& old, RecordRead state, const std::string& damage,
                           const RunRecord& now, const Options& opt) {
  if (state == RecordRead::None) return {};
  if (state == RecordRead::Damaged) {
    // Nothing in the folder is known to be a run's: --overwrite could delete none of it, and
    // --resume would take the run's own files for files given to play.
    return damage + "; tolum cannot tell which files in " + EscapeName(out.string()) +
           " a run wrote, so no run changes anything there: move the record and those files out of the way, or "
           "give another --out";
  }
  const std::string folder = EscapeName(out.string()), was = EscapeName(old.scene), is = EscapeName(now.scene);
  if (opt.overwrite || old.hash == now.hash) {
    if (opt.overwrite || opt.resume || old.version == now.version) return {};
    return folder + " holds frames of " + was + " (" + old.hash + ", tolum " + old.version + "), not of " + is +
           " (" + now.hash + ", tolum " + now.version +
           "); --resume keeps its frames and goes on, --overwrite deletes them, or give another --out";
  }
  // --resume goes on with the simulation the record names: another scene's frames would mix two.
  return folder + " holds frames of " + was + " (" + old.hash +
         (opt.resume ? "" : ", tolum " + old.version) + "), not of " + is + " (" + now.hash +
         (opt.resume ? "" : ", tolum " + now.version) + ")" +
         (opt.resume ? "; --resume goes on only with the scene that made them: --overwrite starts again, or give "
                       "another --out"
                     : "; --overwrite deletes them, or give another --out");
}

// Whether the folder holds files no record accounts for (another run's frames copied in): anything
// but the run's log and lock.
bool HoldsUnrecordedFiles(const fs::path& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && it.depth() == 0 && (name == "log.txt" || name == "run.lock")) continue;
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// The stop signals, as a set.
sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

// Whether a stop was asked for: one a handler took, or one waiting while this thread holds them.
// Passes over a record's files ask every few files: a million take seconds, a stop a moment.
bool StopAsked(std::size_t& asked) {
  if (++asked % 64 != 0) return false;
  if (g_stopRequests.load() != 0) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// The stops held on this thread, taken here rather than by the handler once they are let through:
// the run ends at once with its own line, not the frame's "stopping".
void TakeHeldStops() {
  const sigset_t stop = StopSignals();
  const timespec none{0, 0};
  while (sigtimedwait(&stop, nullptr, &none) > 0) {
  }
  g_stopRequests = 1;
}

enum class FilesSeen { Files, NonFile, Stopped };

// A recorded file that is no longer a file (a folder, a link, a pipe in its place): no cache plays
// it and none may write through it; `line` gets the one line that refuses the run. One look at each
// file the record lists, its stop asked between them; with `present`, the files there, for
// --overwrite to move without looking again.
FilesSeen SeeRecordedFiles(const fs::path& out, const fs::path& base, const RunRecord& old, std::string& line,
                           std::vector<fs::path>* present = nullptr) {
  FolderPaths paths(base);
  std::size_t asked = 0;
  for (const std::string& rel : old.Files()) {
    if (StopAsked(asked)) return FilesSeen::Stopped;
    const fs::path path = paths.Inside(rel);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (present) present->push_back(path);
      continue;
    }
    const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
    line = EscapeName((out / rel).string()) + ", a file an earlier run wrote here, is now " + what +
           ": tolum neither plays nor replaces it; move it out of the way or give another --out";
    return FilesSeen::NonFile;
  }
  return FilesSeen::Files;
}

// The process of a ".NAME.unplayed-PID" or ".NAME.tmp-PID-N" file another run of tolum left, with
// NAME in `name`; 0 for any other name.
long LeftoverOf(const std::string& file, bool& temporary, std::string& name) {
  if (file.size() < 2 || file[0] != '.') return 0;
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  static const std::string kUnplayed = ".unplayed-", kTemp = ".tmp-";
  if (const std::size_t at = file.rfind(kUnplayed); at != std::string::npos && at > 1) {
    const std::string pid = file.substr(at + kUnplayed.size());
    if (!digits(pid)) return 0;
    temporary = false;
    name = file.substr(1, at - 1);
    return std::stol(pid);
  }
  if (const std::size_t at = file.rfind(kTemp); at != std::string::npos && at > 1) {
    const std::string rest = file.substr(at + kTemp.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return 0;
    temporary = true;
    name = file.substr(1, at - 1);
    return std::stol(rest.substr(0, dash));
  }
  return 0;
}

// What a run killed in the folder left (the folder's lock is this run's, so no other run writes
// there): its temporary files are removed; the cache files it had set aside while it simulated
// their frame again go back, unless it had written any of that frame anew, which then stands (a
// frame it left half written is found wanting and simulated again). One line, or "".
// The first four of `list`, then how many more: a line names files without growing with them.
std::string FirstNames(const std::vector<std::string>& list, bool escaped = false) {
  std::string text;
  for (std::size_t i = 0; i < list.size() && i < 4; ++i) text += (i ? ", " : "") + (escaped ? EscapeName(list[i]) : list[i]);
  if (list.size() > 4) text += " and " + std::to_string(list.size() - 4) + " more";
  return text;
}

std::string TidyLeftovers(const fs::path& out) {
  std::error_code ec;
  std::vector<std::pair<fs::path, fs::path>> unplayed;  // the leftover, its own name
  std::vector<fs::path> temporary;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    bool temp = false;
    std::string name;
    const long pid = LeftoverOf(it->path().filename().string(), temp, name);
    if (pid <= 0 || pid == long(::getpid()) || !fs::is_regular_file(it->symlink_status(ec))) continue;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // its process lives: not a leftover
    if (temp) temporary.push_back(it->path());
    else unplayed.emplace_back(it->path(), it->path().parent_path() / name);
  }
  if (unplayed.empty() && temporary.empty()) return {};
  const bool rewritten = std::any_of(unplayed.begin(), unplayed.end(),
                                     [&](const auto& u) { return fs::exists(fs::symlink_status(u.second, ec)); });
  std::vector<std::string> back, removed;
  for (const auto& [left, own] : unplayed) {
    if (!rewritten && ::rename(left.c_str(), own.c_str()) == 0) back.push_back(own.filename().string());
    else if (fs::remove(left, ec)) removed.push_back(left.filename().string());
  }
  for (const fs::path& t : temporary)
    if (fs::remove(t, ec)) removed.push_back(t.filename().string());
  std::string line = "a killed run left files in " + out.string() + ":";
  if (!back.empty()) line += " put back " + FirstNames(back) + (removed.empty() ? "" : ";");
  if (!removed.empty()) line += " removed " + FirstNames(removed);
  return line;
}

// What a run killed while it wrote outside the folder left there: the temporary file of a write
// whose outside line the record holds (".NAME.tmp-PID-N" beside it, of a process that is gone). No
// other file of those folders is touched: they are the user's. One line per folder, or none.
std::vector<std::string> TidyOutside(const RunRecord& record) {
  std::map<fs::path, std::set<std::string>> names;  // each folder's files, as a temporary name cuts them
  for (const auto& [path, frame] : record.Outside()) {
    bool temp = false;
    std::string cut;
    if (LeftoverOf(hostimpl::TemporaryNameBeside(path).filename().string(), temp, cut) > 0 && temp)
      names[fs::path(path).parent_path()].insert(cut);
  }
  std::vector<std::string> lines;
  for (const auto& [folder, own] : names) {
    std::error_code ec;
    std::vector<std::string> removed;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      bool temp = false;
      std::string name;
      const long pid = LeftoverOf(it->path().filename().string(), temp, name);
      if (!temp || pid <= 0 || pid == long(::getpid()) || !own.count(name)) continue;
      if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // its process lives: its write goes on
      std::error_code e;
      if (fs::is_regular_file(it->symlink_status(e)) && fs::remove(it->path(), e))
        removed.push_back(it->path().filename().string());
    }
    if (removed.empty()) continue;
    std::sort(removed.begin(), removed.end());
    lines.push_back("a killed run left files in " + EscapeName(folder.string()) + ", where a cache of it wrote: removed " +
                    FirstNames(removed, true));
  }
  return lines;
}

// Stop signals held on the calling thread while it lives: a handler there could not wait for it.
class HeldStopSignals {
 public:
  HeldStopSignals() {
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, &old_);
  }
  ~HeldStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;

 private:
  sigset_t old_;
};

constexpr char kAsidePrefix[] = ".overwritten-";

// --overwrite: the earlier run's files (its record and log with them) wait in a folder of their own
// inside the output folder until this run's first frame is complete, and are deleted then; a run
// that ends before that puts them back as they were, a second Ctrl-C too. The folder is made new
// by this run: a name there already (folder, link or file) is never used.
class EarlierRun {
 public:
  enum class Result { Aside, Refused, Stopped };
  // Refused with a line per reason in `lines` when a recorded file is no longer a file or a file
  // could not be moved; Stopped when a stop came first. Either way every file moved is back.
  Result SetAside(const fs::path& out, const RunRecord& old, std::vector<std::string>& lines) {
    HeldStopSignals held;
    g_asideState = kMainThreadTakes;  // a handler on another thread waits for the files to be aside
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(out, ec), ec);
    if (!MakeAsideFolder(base)) {
      lines.push_back("cannot move aside " + out.string() + ": no folder to set the earlier run's files aside in: " +
                      hostimpl::SystemReason());
      g_asideState = kNothingAside;
      return Result::Refused;
    }
    // The folder first: one that cannot be made refuses the run before the long look at the files.
    std::vector<fs::path> present;
    std::string nonFile;
    const FilesSeen seen = SeeRecordedFiles(out, base, old, nonFile, &present);
    if (seen != FilesSeen::Files) {
      ::rmdir(aside_.c_str());
      aside_.clear();
      g_asideState = kNothingAside;
      if (seen == FilesSeen::Stopped) TakeHeldStops();
      else lines.push_back(nonFile);
      return seen == FilesSeen::Stopped ? Result::Stopped : Result::Refused;
    }
    // The record first: a run killed on the way leaves none in the folder, and the next run puts
    // back what is aside (a record naming frames would have it deleted). It goes back last.
    std::vector<fs::path> files;
    for (const char* own : {kRunRecordName, "log.txt"})
      if (fs::exists(fs::symlink_status(base / own, ec))) files.push_back(base / own);
      else remove_.push_back((base / own).string());  // this run's, with none of the earlier run's to put back
    files.insert(files.end(), std::make_move_iterator(present.begin()), std::make_move_iterator(present.end()));
    std::size_t asked = 0;
    for (const fs::path& from : files) {
      const bool stopped = StopAsked(asked);
      const fs::path rel = from.lexically_relative(base);
      const fs::path to = aside_ / rel;
      std::string why;
      if (stopped || !MakeFolders(rel.parent_path(), why) || ::rename(from.c_str(), to.c_str()) != 0) {
        if (!stopped && errno == ENOENT && why.empty() && ::access(from.c_str(), F_OK) != 0) continue;  // gone since
        if (!stopped)
          lines.push_back("cannot move aside " + from.string() + ": " + (why.empty() ? hostimpl::SystemReason() : why));
        // What was moved goes back; after a stop only for a second, so that the run ends within
        // seconds however many were moved: the rest, the record among them, wait aside for the
        // next run into the folder, which puts them back before anything else.
        MakePlan(false);
        if (stopped) leftAside_ = PutBackFor(plan_, std::chrono::seconds(1));
        else PutBackFiles(plan_);
        if (leftAside_ == 0) aside_.clear();
        g_asideState = kNothingAside;
        if (!stopped) return Result::Refused;
        TakeHeldStops();
        return Result::Stopped;
      }
      moved_.emplace_back(to.string(), from.string());
      if (from.filename() != kRunRecordName && from.filename() != "log.txt") ++count_;
    }
    MakePlan(true);
    g_putBackPlan = &plan_;
    g_asideState = kAside;
    return Result::Aside;
  }
  bool Pending() const { return !aside_.empty() && leftAside_ == 0; }
  // After a stop while setting aside: how many files still wait in `Folder()` for the next run.
  std::size_t LeftAside() const { return leftAside_; }
  const fs::path& Folder() const { return aside_; }
  // The files set aside, gone for good: how many of the earlier run's outputs there were; nothing
  // when a stop was asked for before (the user stopped before anything was replaced: the files
  // stay aside, to be put back). A run killed while it deletes leaves the rest, which the next run
  // deletes (its record names a frame).
  std::optional<std::size_t> Delete() {
    HeldStopSignals held;  // a handler on this thread could not wait for the claim below
    int state = kAside;
    if (!g_asideState.compare_exchange_strong(state, kMainThreadTakes)) AwaitTheEnd();
    // Claimed first, then the stop read: a stop asked for before the claim is seen here, one after
    // it comes after the decision.
    if (g_stopRequests.load() != 0) {
      g_asideState = kAside;
      return std::nullopt;
    }
    g_putBackPlan = nullptr;
    g_asideState = kNothingAside;
    std::error_code ec;
    fs::remove_all(aside_, ec);
    aside_.clear();
    return count_;
  }
  // Every file back where it was, this run's record and log gone; before that, with `out`, the
  // files `record` lists as this run's. Stop signals stay held on this thread until `AllowStops`.
  void PutBack(const fs::path& out = {}, const RunRecord* record = nullptr) {
    if (aside_.empty()) return;
    held_ = std::make_unique<HeldStopSignals>();
    int state = kAside;
    if (!g_asideState.compare_exchange_strong(state, kMainThreadTakes)) AwaitTheEnd();
    if (record) {
      std::vector<std::string> failures;
      DeleteRecordedFiles(out, *record, failures);
      // That removes the folders this run's files leave empty, which the earlier run's files need.
      std::error_code ec;
      for (const auto& moved : moved_) fs::create_directories(fs::path(moved.second).parent_path(), ec);
    }
    PutBackFiles(plan_);
    g_putBackPlan = nullptr;
    g_asideState = kNothingAside;
    aside_.clear();
  }
  void AllowStops() { held_.reset(); }

 private:
  // What putting back takes, as the handler reads it: the files moved, with `removals` this run's
  // own files that have no earlier file to go back, then the folders made, the aside folder last.
  void MakePlan(bool removals) {
    folders_.push_back(aside_.string());
    for (const auto& [at, own] : moved_) {
      plan_.aside.push_back(at.c_str());
      plan_.original.push_back(own.c_str());
    }
    if (removals)
      for (const std::string& f : remove_) plan_.remove.push_back(f.c_str());
    for (const std::string& d : folders_) plan_.folders.push_back(d.c_str());
  }
  // A new folder ".overwritten-<pid>", "-2", "-3" ... after it while the name is taken.
  bool MakeAsideFolder(const fs::path& base) {
    for (int n = 1; n <= 100; ++n) {
      std::string name = kAsidePrefix + std::to_string(::getpid());
      if (n > 1) name += "-" + std::to_string(n);
      if (::mkdir((base / name).c_str(), 0700) == 0) {
        aside_ = base / name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }
  // The folders of `rel` inside the aside folder, each made by this run (deepest first in folders_).
  bool MakeFolders(const fs::path& rel, std::string& why) {
    fs::path at = aside_;
    for (const fs::path& part : rel) {
      at /= part;
      if (made_.count(at.string())) continue;
      if (::mkdir(at.c_str(), 0700) != 0) {
        why = at.string() + ": " + hostimpl::SystemReason();
        return false;
      }
      made_.insert(at.string());
      folders_.insert(folders_.begin(), at.string());
    }
    return true;
  }

  fs::path aside_;
  std::vector<std::pair<std::string, std::string>> moved_;  // in the aside folder, its own place
  std::vector<std::string> remove_, folders_;
  std::set<std::string> made_;
  PutBackPlan plan_;
  std::unique_ptr<HeldStopSignals> held_;
  std::size_t count_ = 0;
  std::size_t leftAside_ = 0;
};

// A folder EarlierRun sets files aside in: ".overwritten-<pid>" or ".overwritten-<pid>-<n>".
bool IsAsideFolderName(const std::string& name) {
  const std::size_t head = sizeof kAsidePrefix - 1;
  if (name.compare(0, head, kAsidePrefix) != 0) return false;
  const std::string rest = name.substr(head);
  const std::size_t dash = rest.find('-');
  const auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  return dash == std::string::npos ? digits(rest) : digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// What an --overwrite that was killed (SIGKILL, a second stop cut short) left aside, dealt with
// before anything else is read in the folder: the earlier run's files go back where they were,
// unless the killed run's record names a frame complete, which makes them deleted as they would
// have been. Only folders (no link) of the aside name, only into the output folder, never onto the
// lock. The lines said, also for the log.
std::vector<std::string> RecoverEarlierRuns(const fs::path& out) {
  std::vector<std::string> said;
  std::error_code ec;
  std::vector<fs::path> asides;
  for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (IsAsideFolderName(it->path().filename().string()) && fs::is_directory(it->symlink_status(ec)))
      asides.push_back(it->path());
  if (asides.empty()) return said;
  std::sort(asides.begin(), asides.end());
  RunRecord current;
  std::string why;
  const RecordRead state = ReadRunRecord(out, current, why);
  const bool completed = (state == RecordRead::Read || state == RecordRead::Older) && !current.frames.empty();
  const fs::path base = fs::weakly_canonical(fs::absolute(out, ec), ec);
  const auto inside = [&](const fs::path& p) {
    std::error_code e;
    const fs::path rel = fs::weakly_canonical(p, e).lexically_relative(base);
    return !e && !rel.empty() && *rel.begin() != "..";
  };
  // The killed run's own files go before the earlier run's come back: none of them may pass for
  // files given to play.
  if (!completed && state == RecordRead::Read) {
    std::vector<std::string> failures;
    DeleteRecordedFiles(out, current, failures);
    for (const std::string& f : failures) said.push_back("warning: cannot delete " + f);
  }
  for (const fs::path& aside : asides) {
    if (fs::is_empty(aside, ec) && ::rmdir(aside.c_str()) == 0) continue;  // killed before it moved any
    if (completed) {
      fs::remove_all(aside, ec);
      said.push_back("deleted " + aside.string() + ", the files of an earlier run that an interrupted --overwrite had "
                     "set aside: that run's first frame was complete");
      continue;
    }
    std::vector<fs::path> files, folders;
    for (auto it = fs::recursive_directory_iterator(aside, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      (fs::is_directory(it->symlink_status(ec)) ? folders : files).push_back(it->path());
    std::size_t back = 0, left = 0, links = 0;
    std::string first;
    for (const fs::path& file : files) {
      const fs::path rel = file.lexically_relative(aside), to = base / rel;
      std::string reason;
      const fs::file_status st = fs::symlink_status(file, ec);
      if (fs::is_symlink(st)) {
        // Put back, it would carry the run's writes wherever it points; no run sets a link aside.
        if (::unlink(file.c_str()) == 0) {
          ++links;
          continue;
        }
        reason = "a symbolic link is never put back";
      } else if (!fs::is_regular_file(st)) {
        reason = "not a regular file";
      } else if (rel == "run.lock") {
        reason = "the lock of the run now in the folder stays";
      } else if (!inside(to.parent_path())) {
        reason = "its folder lies outside " + out.string();
      } else {
        fs::create_directories(to.parent_path(), ec);
        if (!inside(to.parent_path())) reason = "its folder lies outside " + out.string();
        else if (::rename(file.c_str(), to.c_str()) != 0) reason = hostimpl::SystemReason();
      }
      if (reason.empty()) ++back;
      else if (left++ == 0) first = file.string() + ": " + reason;
    }
    std::sort(folders.begin(), folders.end(), std::greater<>());
    for (const fs::path& f : folders) ::rmdir(f.c_str());
    ::rmdir(aside.c_str());
    if (back > 0 || links == 0)
      said.push_back("put back the " + Plural(back, "file", "files") + " of an earlier run from " + aside.string() +
                     ", where an interrupted --overwrite had set them aside");
    if (links > 0)
      said.push_back("warning: removed " + Plural(links, "symbolic link", "symbolic links") + " from " + aside.string() +
                     " instead of putting it back: tolum puts no link into its output folder");
    if (left > 0)
      said.push_back("warning: " + Plural(left, "file stays", "files stay") + " in " + aside.string() + " (" + first + ")");
  }
  return said;
}

// What of the frame's state carries into the next frame and no cache of it holds, each name once,
// in order.
std::vector<std::string> NotCached(const FrameReport& report) {
  std::vector<std::string> names;
  for (const FrameReport::Carried& c : report.GetCarried())
    if (!c.cached) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// What each object of the frame's simulations keeps into the next frame, as the record writes it:
// "<simulation>/<object>" (the simulation's own clock under its name) and the digest's 16 hex digits.
std::vector<RunRecord::KeptState> KeptStates(const FrameReport& report) {
  std::vector<RunRecord::KeptState> kept;
  kept.reserve(report.GetKept().size());
  for (const FrameReport::Kept& k : report.GetKept())
    kept.push_back({k.name == k.scene ? k.scene : k.scene + "/" + k.name, DigestHex(k.digest)});
  return kept;
}

// Takes out of `whole` the frames an earlier tolum recorded without the document's digest or the
// drawn geometry's: a play of one could not be proved, so it is simulated again. What the first such
// frame lacks ("the document"), "" when none.
std::string ForgetUndocumentedFrames(RunRecord& record) {
  std::string lacking;
  for (auto it = record.whole.begin(); it != record.whole.end();) {
    const std::vector<RunRecord::KeptState>& kept = record.KeptOf(*it);
    const auto has = [&kept](const char* name) {
      return std::any_of(kept.begin(), kept.end(), [name](const RunRecord::KeptState& k) { return k.name == name; });
    };
    const char* lacks = !has(kDocumentStateName) ? kDocumentStateName : !has(kGeometryStateName) ? kGeometryStateName : nullptr;
    if (!record.frames.count(*it) || !lacks) {
      ++it;
      continue;
    }
    it = record.whole.erase(it);
    if (lacking.empty()) lacking = lacks;
  }
  return lacking;
}

// The names whose digests differ between what a frame was recorded with and what playing it left,
// in order; an entry only one side has counts as differing.
std::vector<std::string> KeptApart(const std::vector<RunRecord::KeptState>& recorded,
                                   const std::vector<RunRecord::KeptState>& now) {
  std::vector<std::string> apart;
  const std::size_t n = std::max(recorded.size(), now.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i < recorded.size() && i < now.size() && recorded[i] == now[i]) continue;
    const std::string& name = i < now.size() ? now[i].name : recorded[i].name;
    if (std::find(apart.begin(), apart.end(), name) == apart.end()) apart.push_back(name);
  }
  return apart;
}

// A name as a scene file's string holds it, quotes included.
std::string JsonString(const std::string& text) {
  std::string named = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') named += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", ch);
      named += code;
    } else {
      named += ch;
    }
  }
  return named + '"';
}

// The advice with the objects it names as the scene file does (their ids, else their names), so
// that it can be pasted: "{id}" the object itself, "{id:N}" the others it names, "{stem}" a plain
// file name made of the object's.
std::string ListEntriesNamed(std::string hold, const hostscene::Scene& scene, const FrameReport::Carried& c) {
  const auto idOf = [&](const BaseList2D* node, const std::string& name) {
    const std::string id = node ? scene.IdOf(node) : std::string();
    return id.empty() ? name : id;
  };
  const std::string own = idOf(c.node, c.name);
  std::string stem;
  for (const char ch : own) stem += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' ? ch : '_';
  if (stem.empty()) stem = "held";
  std::string out;
  for (std::size_t at = 0; at < hold.size();) {
    const std::size_t open = hold.find('{', at), close = open == std::string::npos ? open : hold.find('}', open);
    if (close == std::string::npos) {
      out += hold.substr(at);
      break;
    }
    const std::string key = hold.substr(open + 1, close - open - 1);
    std::string with;
    bool known = true;
    if (key == "id") with = JsonString(own);
    else if (key == "stem") with = stem;
    else if (key.rfind("id:", 0) == 0 && key.size() > 3 && key.size() < 9 &&
             std::all_of(key.begin() + 3, key.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
             std::stoul(key.substr(3)) < c.nodes.size()) {
      const BaseList2D* node = c.nodes[std::stoul(key.substr(3))];
      with = JsonString(idOf(node, node ? node->GetName().Std() : std::string()));
    } else known = false;
    out += hold.substr(at, open - at) + (known ? with : "{");
    at = known ? close + 1 : open + 1;
  }
  return out;
}

// What to do so that the caches would hold what they did not, for the names the plan found not
// cached, each step once with the names it holds: "; to hold Gas and Smoke, add "gas" to the
// objects (TLCACHE_OBJECTS) of "grid cache"; to hold Water, add to the simulation's children {...}";
// "; no cache holds Trails" for what none can and no cache's setting explains (`why`); "" when no
// frame of this run said what would hold any of them.
std::string HoldAdvice(const std::map<std::string, std::string>& holds, const std::vector<std::string>& lacking,
                       const std::map<std::string, std::string>& why = {}) {
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;  // each step with its names, in order
  std::vector<std::string> none;
  for (const std::string& name : std::set<std::string>(lacking.begin(), lacking.end())) {
    const auto it = holds.find(name);
    if (it == holds.end()) continue;
    const std::string& hold = it->second;
    if (hold.empty()) {
      const auto reason = why.find(name);
      if (reason == why.end() || reason->second.empty()) none.push_back(name);
      continue;
    }
    const auto step = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == hold; });
    if (step == steps.end()) steps.push_back({hold, {name}});
    else step->second.push_back(name);
  }
  std::string out;
  for (const auto& [hold, names] : steps) out += "; to hold " + Names(names) + ", " + hold;
  if (!none.empty()) {
    out += "; no cache holds ";
    for (std::size_t i = 0; i < none.size(); ++i) out += (i == 0 ? "" : ", ") + EscapeName(none[i]);
  }
  return out;
}

// Why the run went back no further than it did, when an action kept it from a later frame:
// " up to frame 2's action on the simulation".
std::string ActsPhrase(const RunPlan& plan) {
  return plan.acts == kNoFrame ? std::string() : " up to frame " + std::to_string(plan.acts) + "'s action on the simulation";
}

// The record learns of a file of the frame in progress before the file lands: "pending F PATH"
// appended to the record on disk and synced, and the file listed in memory, so that a kill at any
// moment leaves only files the next run knows as its own. Called on writing threads.
//
// It also says which of the run's own files the frame in progress sees (the host's read gate) and
// which may hold its state (the host's holding check), called on reading threads: a frame sees the
// files the unbroken run had written by then, so a simulated frame none of its own frame or a later
// one, a played frame none of a later one; a file of a frame that never completed none. Files the
// frame wrote itself are seen. Only a file the run wrote in the frame, or one a played frame plays
// as listed, holds it.
class Journal {
 public:
  Journal(const fs::path& out, RunRecord& record) : out_(out), base_(NormalFolder(out)), record_(record) {}
  void SetFrame(LLONG frame, bool play) {
    hostimpl::BeginOutputChange();
    std::lock_guard lock(mutex_);
    frame_ = frame;
    play_ = play;
    landed_.clear();
    g_sinceSave.ForgetFiles();
    hostimpl::EndOutputChange();
  }
  // The record saved: what landed since is in it.
  void Saved() {
    std::lock_guard lock(mutex_);
    g_sinceSave.Saved();
  }
  bool MayRead(const fs::path& file) {
    std::string path = RelativeInside(base_, file.string());
    const bool outside = path.empty();
    if (outside) path = NormalPath(file.string());
    std::lock_guard lock(mutex_);
    if (landed_.count(path)) return true;
    // A file the run wrote outside the folder is seen as its own are; any other as found.
    const LLONG of = outside ? record_.OutsideFrameOf(path) : record_.FrameOf(path);
    if (outside) return of == kNoFrame || of < frame_ + (play_ ? 1 : 0);
    if (of == kNoFrame) return true;  // given to play, or an older record's: as found
    return of < frame_ + (play_ ? 1 : 0) && !Pending(path, of);
  }
  bool MayHold(const fs::path& file) {
    const std::string path = RelativeInside(base_, file.string());
    if (path.empty()) return false;
    std::lock_guard lock(mutex_);
    return landed_.count(path) > 0 || (play_ && record_.FrameOf(path) == frame_ && !Pending(path, frame_));
  }
  // The files of `frame` its caches write outside the folder, listed before any of their temporary
  // files is made there: a kill at any moment leaves the next run knowing them as its own.
  bool ListOutsideBefore(LLONG frame, const std::vector<std::string>& files, std::string& why) {
    hostimpl::BeginOutputChange();
    std::lock_guard lock(mutex_);
    bool ok = true;
    for (const std::string& file : files) {
      if (!RelativeInside(base_, file).empty() || !OutsidePathFault(file).empty() || record_.OutsideFrameOf(file) == frame)
        continue;
      const std::string line = "outside " + std::to_string(frame) + " " + EscapeName(file) + "\n";
      g_sinceSave.AddLine(line, out_ / kRunRecordName);
      if (!(ok = AppendSynced(out_ / kRunRecordName, line, why))) break;
      record_.ListOutside(frame, file);
    }
    hostimpl::EndOutputChange();
    return ok;
  }
  bool Land(const fs::path& file, std::string& why) {
    const std::string path = RelativeInside(base_, file.string());
    // A file written outside the folder is the run's too: listed as the inside files are, but it
    // stays whatever becomes of its frame.
    if (path.empty()) {
      const std::string outside = NormalPath(file.string());
      if (const std::string bad = OutsidePathFault(outside); !bad.empty()) {
        why = "its name cannot stand in the run's record (it " + bad + ")";
        return false;
      }
      std::lock_guard lock(mutex_);
      landed_.insert(outside);
      if (record_.OutsideFrameOf(outside) == frame_) return true;
      const std::string line = "outside " + std::to_string(frame_) + " " + EscapeName(outside) + "\n";
      g_sinceSave.AddLine(line, out_ / kRunRecordName);
      if (!AppendSynced(out_ / kRunRecordName, line, why)) {
        why = "the run's record " + (out_ / kRunRecordName).string() + " cannot take it: " + why;
        return false;
      }
      record_.ListOutside(frame_, outside);
      return true;
    }
    if (const std::string bad = RecordPathFault(path); !bad.empty()) {
      why = "its name cannot stand in the run's record (it " + bad + ")";
      return false;
    }
    std::lock_guard lock(mutex_);
    g_landed.Add(file.string());
    landed_.insert(path);
    const bool owned = record_.Owns(path);
    // A recorded output is written anew in place; a recorded cache file of a simulated frame has
    // its bytes aside, which come back once the new file is gone.
    if (!owned || (!play_ && !RecordedOutput(path))) g_sinceSave.Add(file.string(), out_ / kRunRecordName);
    if (owned) return true;
    if (!AppendSynced(out_ / kRunRecordName, "pending " + std::to_string(frame_) + " " + EscapeName(path) + "\n", why)) {
      why = "the run's record " + (out_ / kRunRecordName).string() + " cannot take it: " + why;
      return false;
    }
    record_.ListPending(frame_, path);
    return true;
  }

 private:
  bool Pending(const std::string& path, LLONG frame) const {
    const std::vector<RecordedFile>& files = record_.FilesOf(frame);
    return std::any_of(files.begin(), files.end(), [&](const RecordedFile& f) { return f.pending && f.path == path; });
  }
  bool RecordedOutput(const std::string& path) const {
    const LLONG of = record_.FrameOf(path);
    if (of == kNoFrame) return false;
    const std::vector<RecordedFile>& files = record_.FilesOf(of);
    return std::any_of(files.begin(), files.end(), [&](const RecordedFile& f) { return f.output && f.path == path; });
  }

  const fs::path out_;
  const std::string base_;
  RunRecord& record_;
  std::mutex mutex_;
  LLONG frame_ = 0;
  bool play_ = false;
  std::unordered_set<std::string> landed_;  // in the frame in progress (outside the folder: absolute)
};

// The run's frames, each through `Frame`, in the order the plan from the record gives: the record
// says what each frame should find and takes each one as it completes. A frame the plan plays runs
// with its files as listed; any other plays none of the run's own files of it, and files given to
// play (which no record lists) play as their caches find them.
struct Frames {
  Frames(const Options& op, hostscene::Scene* s, BaseThread* t, RunLog& l, const std::set<std::string>& b,
         const fs::path& o, RunRecord& r, EarlierRun& e, LLONG first)
      : opt(op), scene(s), doc(s->GetDocument()), thread(t), log(l), before(b), out(o), record(r), earlier(e),
        start(first) {}
  const Options& opt;
  hostscene::Scene* scene;
  BaseDocument* doc;
  BaseThread* thread;
  RunLog& log;
  const std::set<std::string>& before;
  const fs::path& out;
  RunRecord& record;
  EarlierRun& earlier;
  LLONG start;
  Journal journal{out, record};
  CacheWriters writers;
  FolderPaths paths{out};
  const std::string base = NormalFolder(out);
  std::set<std::string> named;    // files said to be damaged or missing
  std::set<std::string> written;  // files of the frames this run completed
  std::set<std::string> writtenOutside;  // the same outside the output folder (NormalPath)
  std::size_t failed = 0;         // files that could not be written
  std::optional<LLONG> givenUp;   // a frame cut short
  std::map<LLONG, bool> asListed;                      // frames whose files were looked at: as listed
  std::set<LLONG> changed;                             // frames with a file changed since it was recorded
  std::set<std::string> outside;                       // folders outside the output folder said
  std::vector<std::string> unproved;  // what the last frame played left other than it was recorded
  std::set<LLONG> playFailed;         // frames whose play left other than was recorded: never played again
  std::map<std::string, std::string> holds;  // what no cache held, and what would hold it ("" none)
  std::map<std::string, std::string> why;    // the same, and why a cache that lists it held none ("" none does)
  LLONG sceneFrame = kNoFrame;               // the last frame the document was set to
  bool threadsSaid = false;                  // the system's refusal of a worker thread was said

  // `path` relative to the output folder as the record spells it; "" outside it.
  std::string Rel(const std::string& path) const {
    const std::string rel = RelativeInside(base, path);
    return RecordPathFault(rel).empty() ? rel : std::string();
  }

  struct Aside {
    std::string at, own;  // its place meanwhile, its own name
    bool pending = false;  // a file of a frame that never completed
    bool back = false;     // put back already
  };
  struct Execution {
    FrameFiles files;
    std::vector<std::string> damaged;  // files the caches found damaged
    std::set<std::string> said;        // the console lines of the frame
    bool broken = false;               // a stop asked for while it ran: its state is not the frame's
    bool ranOut = false;               // an allocation the system refused broke its passes off
    std::vector<Aside> aside;
  };
  // Executes the frame (`play`: its files as listed), the run's own files `aside` under another
  // name meanwhile so that no cache plays them (Settle decides what becomes of them), and the run's
  // files of later frames out of its sight. A run killed meanwhile leaves them to the next run
  // (TidyLeftovers).
  Execution Execute(LLONG frame, bool play, const std::vector<std::string>& aside = {}) {
    Execution e;
    std::error_code ec;
    std::unordered_set<std::string> pending;
    for (const RecordedFile& f : record.FilesOf(frame))
      if (f.pending) pending.insert(f.path);
    for (const std::string& rel : aside) {
      const fs::path from = paths.Inside(rel);
      if (from.empty() || !fs::is_regular_file(fs::symlink_status(from, ec))) continue;
      const fs::path to = from.parent_path() / ("." + from.filename().string() + ".unplayed-" + std::to_string(::getpid()));
      if (::rename(from.c_str(), to.c_str()) == 0) e.aside.push_back({to.string(), from.string(), pending.count(rel) > 0});
    }
    journal.SetFrame(frame, play);
    SetSceneFrame(frame);
    // Animation, expressions and caches: flags 2, 4 and 8.
    try {
      doc->ExecutePasses(thread, TRUE, TRUE, TRUE, 0);
    } catch (const std::bad_alloc&) {
      e.ranOut = true;
    }
    e.broken = g_stopRequests != 0;
    // The work of a refused worker ran on the threads there were: the same frame, said once.
    if (!threadsSaid && hostimpl::RefusedThreadCount() > 0) {
      threadsSaid = true;
      log.Warn("the system refused a worker thread beyond the " +
               Plural(std::size_t(hostimpl::OsThreadCount()), "thread", "threads") +
               " it made; each frame's work runs on the threads there are, with the same result, more slowly");
    }
    // What other threads announced reaches the plug-ins here, on this thread, as in the host; then
    // the scripted user acts in open windows.
    PumpWindows();
    e.files.TakeHostActivity();
    e.damaged = log.TakeDamaged();
    e.said = log.TakeSaid();
    e.files.DropReadBacks(before);
    SayOutside(e.files);
    return e;
  }

  // The document as the unbroken run leaves it at `frame`, however the run came there: the actions of
  // the frames since the last one set, in frame order, before the frame's own (none before the first).
  void SetSceneFrame(LLONG frame) {
    if (sceneFrame != kNoFrame)
      for (const LONG f : ActionFramesBetween(*scene, sceneFrame, frame)) scene->SetFrame(f);
    scene->SetFrame(LONG(frame));
    sceneFrame = frame;
  }

  // Caches that keep their files in a folder of their own outside the output folder: each such
  // folder said once, since its files are not the run's.
  void SayOutside(const FrameFiles& files) {
    const auto look = [&](const std::string& path) {
      if (!RelativeInside(base, path).empty()) return;
      const std::string folder = fs::path(NormalPath(path)).parent_path().string();
      if (!outside.insert(folder).second) return;
      log.Say("the cache " + EscapeName(CacheName(path)) + " keeps its files in " + EscapeName(folder) + ", outside " + out.string() +
              ": the record lists those the run writes there, and no frame simulated plays one of its own or a later "
              "frame: its cache writes it anew; others play as found there; none holds a frame a run goes on from, "
              "and none is removed or moved");
    };
    for (const std::string& w : files.written) look(w);
    for (const std::string& r : files.read) look(r);
  }

  // Before a frame that stands is recorded: the files set aside that it did not write anew come
  // back, so that the record finds them. A pending one stays aside: a frame that stands drops it.
  void PutBackUnwritten(Execution& e) {
    std::error_code ec;
    for (Aside& a : e.aside)
      if (!a.pending && !a.back && !fs::exists(fs::symlink_status(a.own, ec)))
        a.back = ::rename(a.at.c_str(), a.own.c_str()) == 0;
  }
  // The end of an execution: with `kept` false (the frame does not stand) what it wrote goes, the
  // files it played staying. A file set aside goes when its cache wrote it again in a frame that
  // stands (or it was pending there), and comes back otherwise: only a cache that records a file
  // again replaces it.
  void Settle(Execution& e, bool kept) {
    if (!kept) e.files.RemoveWritten(base, true, e.damaged);
    std::error_code ec;
    for (const Aside& a : e.aside) {
      if (a.back) continue;
      if (fs::exists(fs::symlink_status(a.own, ec)) || (kept && a.pending)) fs::remove(a.at, ec);
      else ::rename(a.at.c_str(), a.own.c_str());
    }
    e.aside.clear();
  }
  // A frame that stands drops the pending files of a killed run that it did not write anew: no
  // file of that run stays unlisted.
  void DropPending(LLONG frame, const FrameFiles& files) {
    std::set<std::string> now;
    for (const std::string& w : files.written) now.insert(NormalPath(w));
    std::error_code ec;
    for (const RecordedFile& f : record.FilesOf(frame)) {
      if (!f.pending) continue;
      const fs::path path = paths.Inside(f.path);
      if (path.empty() || now.count(NormalPath(path)) || !fs::is_regular_file(fs::symlink_status(path, ec))) continue;
      hostimpl::BeginOutputChange();
      fs::remove(path, ec);
      hostimpl::EndOutputChange();
    }
  }

  // Whether each file the record lists of `frame` is there, a regular file, with its size and hash;
  // asked once a frame. Each file found wanting is named once: a changed one as damaged (a warning),
  // a missing one in the log. A stop asked for ends the look: nothing is as listed then.
  bool AsListed(LLONG frame) {
    if (const auto it = asListed.find(frame); it != asListed.end()) return it->second;
    bool whole = true;
    for (const RecordedFile& f : record.FilesOf(frame)) {
      if (g_stopRequests != 0) return false;
      if (f.output || f.pending) continue;  // what the run made of the frame, or no part of it
      const fs::path path = paths.Inside(f.path);
      struct stat st {};
      RecordedFile now;
      std::string why;
      bool missing = false;
      if (path.empty() || ::lstat(path.c_str(), &st) != 0) missing = true, why = "is missing";
      else if (!S_ISREG(st.st_mode)) why = "is not a regular file";
      else if (std::uintmax_t(st.st_size) != f.size)
        why = "it holds " + Plural(std::uintmax_t(st.st_size), "byte", "bytes") + ", the run wrote " + std::to_string(f.size);
      else if (!FileDigest(path, now, why)) why = "it cannot be read: " + why;
      else if (now.hash != f.hash) why = "its bytes are not those the run wrote";
      else continue;
      whole = false;
      if (!missing) changed.insert(frame);
      const std::string shown = (out / f.path).string();
      if (!named.insert(f.path).second) continue;
      if (missing) log.Note("frame " + std::to_string(frame) + ": " + shown + " is missing");
      else log.Warn(shown + " is damaged: " + why + " (frame " + std::to_string(frame) + "); it is not played");
    }
    asListed[frame] = whole;
    return whole;
  }
  // The run's own files of `frame` that a cache may have written: those that wait aside while it
  // is simulated.
  std::vector<std::string> OwnFilesOf(LLONG frame) const {
    std::vector<std::string> own;
    for (const RecordedFile& f : record.FilesOf(frame))
      if (!f.output) own.push_back(f.path);
    return own;
  }

  // `frame` complete: the files its execution wrote (the first `cacheFiles` of `files.written` by
  // its caches, the rest made of it by the run), with their sizes and hashes, and those the record
  // lists of it that stand (a cache file `checked` before it played or found as listed now; an
  // output that is there; no pending one).
  void RecordFrame(LLONG frame, const FrameFiles& files, bool checked, std::size_t cacheFiles = SIZE_MAX) {
    std::vector<RecordedFile> list;
    std::set<std::string> now;
    for (std::size_t i = 0; i < files.written.size(); ++i) {
      const std::string& w = files.written[i];
      if (RelativeInside(base, w).empty()) {
        record.ListOutside(frame, NormalPath(w));
        writtenOutside.insert(NormalPath(w));
        continue;
      }
      const std::string rel = Rel(w);
      if (rel.empty() || !now.insert(rel).second) continue;
      RecordedFile f;
      std::string why;
      f.path = rel;
      f.output = i >= cacheFiles;
      if (FileDigest(paths.Inside(rel), f, why)) list.push_back(std::move(f));
      written.insert(NormalPath(w));
    }
    for (const RecordedFile& f : record.FilesOf(frame)) {
      if (now.count(f.path) || f.pending) continue;
      RecordedFile d;
      std::string why;
      const fs::path path = paths.Inside(f.path);
      std::error_code ec;
      if (f.output ? !path.empty() && fs::is_regular_file(fs::symlink_status(path, ec))
                   : checked || (FileDigest(path, d, why) && d.size == f.size && d.hash == f.hash))
        list.push_back(f);
    }
    record.Complete(frame, std::move(list));
  }
  // The pending files of `frame` whose write did not land (refused, or stopped before the rename,
  // or removed again): nothing of the run's is there, so the record no longer names them. Saved
  // with `save` when that changes the record.
  void ForgetUnlanded(LLONG frame, bool save = true) {
    std::vector<std::string> gone;
    for (const RecordedFile& f : record.FilesOf(frame)) {
      const fs::path path = f.pending ? paths.Inside(f.path) : fs::path();
      struct stat st {};
      if (f.pending && (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) gone.push_back(f.path);
    }
    for (const std::string& g : gone) record.Unlist(g);
    std::string why;
    if (save && !gone.empty() && !Save(why)) log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
  }
  // What became of the files of `frame` that did not stand, for its line; `stands`: it stays
  // complete as recorded.
  std::string FilesLeft(LLONG frame, bool stands) const {
    if (record.FilesOf(frame).empty()) return "its files are removed";
    if (stands) return "its files stay as recorded";
    return "what it wrote is removed, its recorded files are back";
  }
  // `frame` left out of the record: its files that are still there stay the run's.
  void LeaveOut(LLONG frame) {
    ForgetUnlanded(frame, false);
    std::set<std::string> there;
    std::error_code ec;
    for (const RecordedFile& f : record.FilesOf(frame))
      if (const fs::path p = paths.Inside(f.path); !p.empty() && fs::exists(fs::symlink_status(p, ec))) there.insert(f.path);
    record.LeaveOut(frame, there);
  }
  // The record replaced and the files since its last save its own, in one change for a second stop.
  // False with why, never a throw: memory that runs out is a write that failed.
  bool Save(std::string& why) {
    bool saved = false;
    try {
      const std::string text = record.Text();
      hostimpl::BeginOutputChange();
      try {
        saved = WriteFileAtomically(out / kRunRecordName, text, why);
        if (saved) journal.Saved();
      } catch (const std::bad_alloc&) {
        why = "memory ran out";
      }
      hostimpl::EndOutputChange();
    } catch (const std::bad_alloc&) {
      why = "memory ran out";
    }
    return saved;
  }

  // Done: the frame complete and recorded. Stopped: a stop broke it off. Failed: it ended the run
  // after its line. Damaged: a cache found a file damaged that the record said was as listed, or
  // playing the frame left a state other than the one it was recorded with: the scene has moved on
  // with part of that frame, so the run starts over from a fresh scene, the frame no longer played.
  enum class Result { Done, Stopped, Failed, Damaged };
  struct Outcome {
    Execution run;
    bool again = false;    // recorded, yet simulated from the frame before
    bool carries = false;  // the scene holds state that carries into the next frame
    bool simulations = false;  // the document holds a simulation, carrying or not
    std::vector<std::string> notCached;  // what of that no cache of the frame holds
    std::size_t substeps = 0;
    std::set<std::string> readFiles;  // the files it played
  };

  // Whether a damaged file found while a frame executed was one the record listed as it was: the
  // frame it belongs to no longer plays, and the run must start over. A given file (no record lists
  // it) keeps its bytes and its cache simulates in its place, as anywhere.
  bool Shun(const std::vector<std::string>& damaged) {
    bool listed = false;
    for (const std::string& d : damaged) {
      const std::string rel = Rel(d);
      const LLONG of = rel.empty() ? kNoFrame : record.FrameOf(rel);
      if (of == kNoFrame || !asListed[of]) continue;
      asListed[of] = false;
      changed.insert(of);
      listed = true;
    }
    return listed;
  }

  // Files the record lists that a plug-in deleted while `frame` ran (a cache's delete button): the
  // frames they belong to are no longer complete, nor whole, and the record says so at once; an
  // outside line of a file gone goes too. One line names what was deleted.
  void ForgetDeleted(LLONG frame, std::vector<std::string>& removed) {
    if (removed.empty()) return;
    std::set<std::string> listed;  // the record's paths (outside: absolute) of what went
    for (const std::string& r : removed) {
      const std::string rel = RelativeInside(base, r);
      if (rel.empty()) {
        if (record.OutsideFrameOf(NormalPath(r)) != kNoFrame) listed.insert(NormalPath(r));
        continue;
      }
      if (record.Owns(rel)) listed.insert(rel);
      else  // a folder: what the record lists in it
        for (const std::string& f : record.Files())
          if (f.compare(0, rel.size() + 1, rel + "/") == 0) listed.insert(f);
    }
    removed.clear();
    RunRecord left;  // the frames that lose a file, for their ranges
    std::vector<std::string> gone;
    for (const std::string& p : listed) {
      const bool outside = p[0] == '/';
      const fs::path path = outside ? fs::path(p) : paths.Inside(p);
      struct stat st {};
      if (!path.empty() && ::lstat(path.c_str(), &st) == 0) continue;
      gone.push_back(outside ? p : (out / p).string());
      if (outside) {
        record.ForgetOutside(p);
        continue;
      }
      const LLONG of = record.FrameOf(p);
      if (of != kNoFrame && record.frames.count(of)) left.frames.insert(of);
      else record.Unlist(p);
    }
    if (gone.empty()) return;
    for (const LLONG f : left.frames) {
      LeaveOut(f);
      asListed[f] = false;
    }
    std::string why;
    if (!Save(why)) log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
    log.Warn("frame " + std::to_string(frame) + ": " + Plural(gone.size(), "file", "files") + " of the run deleted while "
             "it ran (" + FirstNames(gone, true) + ")" +
             (left.frames.empty() ? std::string()
                                  : "; " + std::string(left.frames.size() == 1 ? "frame " : "frames ") +
                                        left.FrameRanges() + " no longer recorded, --resume simulates " +
                                        (left.frames.size() == 1 ? "it" : "them") + " again"));
  }

  // The one routine of every frame the run executes: the first, those of the main loop and those
  // on the way back to the frame before the first (`asked` false: they write only what their
  // caches write). It executes the frame (`play`: its files as listed; else simulated, the run's own
  // files of it aside), writes what the run makes of it, checks it and records it with what it
  // holds; a frame cut short, not written whole or not recorded is left out, its files removed, and
  // ends the run (Failed, after its line); a stop ends it (Stopped).
  Result Frame(LLONG frame, bool asked, bool play, Outcome& o, const std::string& progress = {}) {
    const auto began = std::chrono::steady_clock::now();
    o = Outcome();
    unproved.clear();
    if (const std::string refusal = writers.Refusal(doc, frame); !refusal.empty()) {
      log.Error(refusal);
      return Result::Failed;
    }
    if (std::string why; !journal.ListOutsideBefore(frame, writers.WrittenNow(), why)) {
      log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
      return Result::Failed;
    }
    o.again = !play && record.frames.count(frame) > 0;
    struct PhaseEnd {
      ~PhaseEnd() { g_stopPhase = kNoFrameRuns; }
    } phaseEnd;
    g_stopPhase = kBreaksOff;
    const bool stoppedBefore = g_stopRequests != 0;
    // A frame the way back jumps to draws from what the frames jumped over left (foam shapes are
    // placed before the foam moves); it is never shown, so its drawing is not proved.
    const bool drawnAfterItsFrameBefore = sceneFrame == frame - 1 || (sceneFrame == kNoFrame && frame == start);
    o.run = Execute(frame, play, play ? std::vector<std::string>() : OwnFilesOf(frame));
    Execution& run = o.run;
    ForgetDeleted(frame, run.files.removed);
    // Broken off exactly when the stop's line said so (or a stop came before it began).
    int phase = kBreaksOff;
    run.broken = !g_stopPhase.compare_exchange_strong(phase, kCompletes) || stoppedBefore;
    if (run.broken) {
      Settle(run, false);
      ForgetUnlanded(frame);
      return Result::Stopped;
    }
    if (!run.damaged.empty() && Shun(run.damaged)) {
      Settle(run, false);
      ForgetUnlanded(frame);
      return Result::Damaged;
    }
    const std::string name = "frame " + std::to_string(frame);
    // An object that could not have its data leaves the frame incomplete: the run says so once
    // (the plug-in's own line stands) and stops.
    bool memory = run.ranOut, cut = run.ranOut, renderFailed = false;
    if (run.ranOut) log.Error(name + ": memory ran out while its passes executed");
    FrameFiles& files = run.files;
    const std::size_t cacheFiles = files.written.size();
    std::vector<RunRecord::KeptState> kept;
    // An allocation the system refuses while the frame is made into files ends the frame here,
    // said with what was being made, rather than the process.
    const char* making = "the frame's report";
    try {
      if (!cut) {
        const FrameReport report = AskFrameReport(doc, asked && opt.gridStats, asked && opt.particleStats);
        making = "the frame's kept states";
        kept = KeptStates(report);
        kept.push_back({kDocumentStateName, DocumentDigest(doc)});
        // Drawn once: the digest and the geometry files come from the same shapes.
        making = "the frame's drawn geometry";
        const DrawnGeometry drawn(doc, asked && opt.geometry);
        kept.push_back({kGeometryStateName, drawn.Digest()});
        if (play && report.GetFailures().empty()) {
          // Claimed when recorded, proved when played (a play cut short is given up below): a play
          // that did not leave what the simulation left is no frame of this run, whatever its files say.
          std::vector<RunRecord::KeptState> proved = kept;
          if (!asked && !drawnAfterItsFrameBefore)
            for (const RunRecord::KeptState& k : record.KeptOf(frame))
              if (k.name == kGeometryStateName) proved.back().digest = k.digest;
          if (const std::vector<std::string> apart = KeptApart(record.KeptOf(frame), proved); !apart.empty()) {
            unproved = apart;
            playFailed.insert(frame);
            Settle(run, false);
            asListed[frame] = false;
            record.Mark(frame, apart);
            std::string why;
            if (!Save(why)) log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
            return Result::Damaged;
          }
        }
        o.carries = !report.GetCarried().empty();
        o.simulations = report.HoldsSimulations() != FALSE;
        o.notCached = NotCached(report);
        for (const FrameReport::Carried& c : report.GetCarried())
          if (!c.cached) {
            holds[c.name] = ListEntriesNamed(c.hold, *scene, c);
            why[c.name] = c.unheld;
          }
        o.substeps = report.GetSubsteps().size();
        for (const FrameReport::Failure& f : report.GetFailures()) {
          if (!run.said.count(f.text)) log.Error(name + ": " + f.text);
          memory = memory || f.memory;
        }
        cut = !report.GetFailures().empty();
        std::map<std::string, size_t> numbers;  // substeps are counted per simulation
        for (const FrameReport::Substep& s : report.GetSubsteps())
          log.Note(name + ", " + FrameReport::Format(s, ++numbers[s.scene]));
        if (!cut && asked) {
          making = "the frame's statistics";
          const std::vector<std::string> stats = HookTexts(doc);
          if (!stats.empty()) WriteStats(out / "stats", frame, stats, files);
          if (opt.gridStats) WriteReportStats(out / "grids", frame, report.GetGrids(), files);
          if (opt.particleStats) WriteReportStats(out / "particles", frame, report.GetParticles(), files);
          making = "the frame's geometry files";
          if (opt.geometry) WriteGeometry(out / "geometry", LONG(frame), drawn, files);
          std::string renderError;
          making = "the frame's view";
          if (opt.view) WriteView(out / "view", LONG(frame), doc, files);
          making = "the frame's picture";
          if (opt.render && !WriteRender(out / "render", LONG(frame), doc, files, renderError)) {
            log.Error(name + ": " + renderError);
            renderFailed = true;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      log.Error(name + ": memory ran out while making " + making);
      memory = cut = true;
    }
    files.TakeHostActivity();
    files.DropReadBacks(before);
    for (const auto& f : files.failures) log.Error("cannot write " + f.path + ": " + f.reason);
    failed += files.failures.size();
    const std::string shown = name + (progress.empty() ? "" : " (" + progress + ")");
    std::string why;
    if (cut || renderFailed || !files.failures.empty()) {
      // A frame cut short or not written whole is no frame: what it wrote goes, as on a stop (the
      // files it played stay), and the record leaves it out; a frame played stays as recorded, its
      // files untouched, and so does a recorded frame simulated again that memory cut short (its
      // files are back as they were).
      const bool stands = record.frames.count(frame) > 0 && (play || (cut && memory));
      // A write that memory broke off never closes: its temporary file goes with the frame.
      if (memory) hostimpl::RemoveFilesInProgress();
      Settle(run, false);
      if (stands) ForgetUnlanded(frame, false);
      else LeaveOut(frame);
      if (!Save(why)) log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
      // What the scene asks cannot be done again unchanged; memory or a disk may allow it later.
      log.Say(shown + ": " + (cut ? "given up" : "not written whole") + "; " + FilesLeft(frame, stands) + " and " +
              (cut && !memory ? "the scene must change before it can run (see above); --overwrite then runs it again"
                              : std::string("--resume ") + (record.IsWhole(frame) ? "plays" : "simulates") + " it again"));
      if (cut) givenUp = frame;
      return Result::Failed;
    }
    for (const std::string& f : files.read) log.Note(name + " played " + f);
    PutBackUnwritten(run);
    DropPending(frame, files);
    std::vector<RecordedFile> was = record.FilesOf(frame);
    const bool wasComplete = record.frames.count(frame) > 0;
    bool saved = false;
    try {
      RecordFrame(frame, files, play, cacheFiles);
      // A played frame keeps the mark it was recorded with: its files say what was written, not
      // what the writer left out.
      if (!play) {
        record.Mark(frame, o.carries ? o.notCached : std::vector<std::string>());
        record.Keep(frame, std::move(kept));
      }
      saved = Save(why);
    } catch (const std::bad_alloc&) {
      why = "memory ran out";
    }
    if (!saved) {
      log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
      ++failed;
      record.Complete(frame, std::move(was));
      if (!wasComplete) record.frames.erase(frame);
      Settle(run, false);
      LeaveOut(frame);
      if (!Save(why)) log.Error("cannot write " + (out / kRunRecordName).string() + ": " + why);
      log.Say(shown + ": not written whole; " + FilesLeft(frame, false) + " and --resume simulates it again");
      return Result::Failed;
    }
    g_stopPhase = kNoFrameRuns;  // recorded: a second stop leaves it so
    // Simulated again after its play failed: playing it would fail alike.
    asListed[frame] = playFailed.count(frame) == 0;
    Settle(run, true);
    if (earlier.Pending()) {
      // Stopped before the earlier run was replaced: this frame goes with the rest of the run.
      const std::optional<std::size_t> deleted = earlier.Delete();
      if (!deleted) return Result::Stopped;
      g_landed.Track(false);
      log.Say("--overwrite: deleted the " + Plural(*deleted, "file", "files") + " of the earlier run");
    }
    // A cache that plays its frame still reports the substeps its scene counts: a frame that read
    // files was played, unless it was simulated again. A file found damaged was not played.
    std::set<std::string> damaged;
    for (const std::string& d : run.damaged) damaged.insert(NormalPath(d));
    for (const std::string& r : files.read)
      if (!damaged.count(NormalPath(r))) o.readFiles.insert(r);
    if (!asked) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f s",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      log.Say(shown + ": " + What(o, changed.count(frame) > 0, frame == start) + ", " + seconds);
    }
    return Result::Done;
  }

  // What a frame done came to, for its line; `damaged`: a file of it was found changed; `first`:
  // the scene's first frame, which starts from nothing before it.
  static std::string What(const Outcome& o, bool damaged, bool first) {
    const std::string simulatedIn =
        o.substeps == 0 ? std::string("no substeps") : "simulated in " + Plural(o.substeps, "substep", "substeps");
    const std::string playedFrom =
        o.readFiles.empty() ? std::string() : "played from " + Plural(o.readFiles.size(), "file", "files") + " (" + FileNames(o.readFiles) + ")";
    if (o.again || !o.run.damaged.empty())
      return simulatedIn + (first ? " as the scene's first frame" : " from the frame before") + ", its cache frame being " +
             (damaged || !o.run.damaged.empty() ? "damaged" : "incomplete") + (playedFrom.empty() ? "" : "; " + playedFrom);
    return playedFrom.empty() ? simulatedIn : playedFrom;
  }
  static bool Simulated(const Outcome& o) { return o.again || !o.run.damaged.empty() || o.readFiles.empty(); }

  // The document afresh from the scene file: a played frame turned out damaged after the scene had
  // moved on with it.
  bool Reload(const std::function<hostscene::Scene*()>& reload) {
    SetActiveDocument(nullptr);
    BaseThread* const running = g_runThread;
    hostscene::Scene* fresh = reload();
    g_runThread = running;
    if (g_stopRequests) running->End(FALSE);
    if (!fresh) return false;
    scene = fresh;
    doc = fresh->GetDocument();
    sceneFrame = kNoFrame;
    writers.Forget();
    std::error_code ec;
    doc->SetDocumentPath(Filename(fs::absolute(out, ec)));
    SetActiveDocument(doc);
    hostimpl::TakeFileActivity();  // what loading read is no frame's
    return true;
  }
};

// The frames of a loaded scene into `out`, the folder's record kept as they complete; `reload`
// loads the scene afresh.
int RunFrames(const Options& opt, const fs::path& out, hostscene::Scene& scene, LLONG first, LLONG last,
              RunRecord& record, EarlierRun& earlier, RunLog& log,
              const std::function<hostscene::Scene*()>& reload) {
  // The folders of the run's own files, looked at before any frame: one that is a link out of the
  // output folder refuses the run, as a frame would meet it.
  for (const auto& [name, wanted] : {std::pair<const char*, bool>{"stats", true}, {"render", opt.render},
                                     {"view", opt.view}, {"geometry", opt.geometry}, {"grids", opt.gridStats},
                                     {"particles", opt.particleStats}}) {
    std::error_code ec;
    const std::string why = wanted ? NotOwnFolder(fs::symlink_status(out / name, ec)) : std::string();
    if (why.empty()) continue;
    log.Error("cannot write " + (out / name).string() + ": " + why);
    return 1;
  }
  BaseDocument* doc = scene.GetDocument();
  // The run's output folder is the document's own: caches that write beside the document
  // land there, never beside the scene file.
  std::error_code ec;
  doc->SetDocumentPath(Filename(fs::absolute(out, ec)));
  SetActiveDocument(doc);
  hostimpl::TakeFileActivity();  // what loading read is no frame's
  const LLONG start = scene.GetMinFrame();
  // Caches that would write one file refuse the run before anything is written; a clash in a
  // later frame only (another numbering) refuses that frame.
  std::string why;
  if (const std::string refusal = CacheWriters().Refusal(doc, start); !refusal.empty()) why = refusal;
  else if (!WriteFileAtomically(out / kRunRecordName, record.Text(), why))
    why = "cannot write " + (out / kRunRecordName).string() + ": " + why;
  if (!why.empty()) {
    log.Error(why);
    SetActiveDocument(nullptr);
    return 1;
  }
  std::set<std::string> before;  // the files the folder holds as the run begins
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) before.insert(NormalPath(it->path()));

  BaseThread runThread;
  g_runThread = &runThread;
  if (g_stopRequests) runThread.End(FALSE);
  Frames frames(opt, &scene, &runThread, log, before, out, record, earlier, start);
  g_landed.Track(earlier.Pending());
  const LandingCheck landing = [&frames](const fs::path& file, std::string& reason) {
    return frames.journal.Land(file, reason);
  };
  hostimpl::SetLandingCheck(landing);
  outputLanding = landing;
  hostimpl::SetReadGate([&frames](const fs::path& file) { return frames.journal.MayRead(file); });
  hostimpl::SetHoldingCheck([&frames](const fs::path& file) { return frames.journal.MayHold(file); });
  const auto asListed = [&frames](LLONG f) { return frames.AsListed(f); };
  const std::set<LLONG> acting = SimulationActionFrames(scene, start);
  const LLONG count = last - first + 1;
  const auto started = std::chrono::steady_clock::now();
  std::size_t simulated = 0, played = 0;
  std::set<std::string> cachesPlayed;
  LLONG stoppedAfter = first - 1;
  LLONG stoppedIn = kNoFrame;  // an asked frame a stop broke off that stays recorded
  LLONG wayDone = kNoFrame;  // the last frame done on the way to the first
  LLONG from = first;  // the first frame asked that is not done
  bool stopped = false, again = true;
  int rc = 0;
  while (again && !stopped && rc == 0) {
    again = false;
    const RunPlan plan = PlanRun(record, start, from, last, asListed, acting);
    if (g_stopRequests) {
      stopped = true;
      break;
    }
    // Said once the start has executed: a scene that holds no simulation carries nothing in any
    // frame, and goes on at its first frame at once.
    bool wayBack = from > start, tell = plan.wentBack;
    const std::string way = "on the way to frame " + std::to_string(from);
    for (const PlannedFrame& step : plan.frames) {
      for (LLONG frame = step.frame; frame <= step.last && !again && !stopped && rc == 0; ++frame) {
        if (g_stopRequests) {
          stopped = true;
          break;
        }
        if (!step.asked && !wayBack) break;
        if (tell && (frame > start || step.asked)) {
          tell = false;
          const std::string notCached = plan.lacking.empty() ? std::string() : NotCachedPhrase(plan.lacking, frames.why);
          log.Say("frame " + std::to_string(from) + " starts the run" +
                  (notCached.empty() ? ": went back to " : "; " + notCached + ": went back to ") +
                  (plan.base == start ? "the scene's start, frame " + std::to_string(plan.base)
                                      : "frame " + std::to_string(plan.base) + ", the last frame its caches play whole") +
                  (plan.base == start && plan.acts != kNoFrame ? "," + ActsPhrase(plan) + "," : plan.base == start ? "" : ActsPhrase(plan) + ",") +
                  " and simulated forward" +
                  HoldAdvice(frames.holds, plan.lacking, frames.why));
        }
        const auto frameStart = std::chrono::steady_clock::now();
        const LLONG done = frame - first + 1;
        // Why a --resume from the scene's start simulates it, from the record as the frame finds it
        // and what the frame says of its caches.
        std::optional<RunRecord> found;
        if (opt.resume && frame == first && first == start && step.asked && !step.play) found = record;
        Frames::Outcome o;
        const Frames::Result r =
            frames.Frame(frame, step.asked, step.play, o, step.asked ? std::to_string(done) + " of " + std::to_string(count) : way);
        if (r == Frames::Result::Damaged) {
          // The scene has moved on with part of a frame that is not what its record says.
          if (!frames.unproved.empty())
            log.Warn("frame " + std::to_string(frame) + ": playing it left " + Names(frames.unproved) +
                     " other than the run that recorded it: the run starts over from the scene, that frame simulated");
          else
            log.Say("frame " + std::to_string(frame) + " is not what " + (out / kRunRecordName).string() +
                    " says (see above): the run starts over from the scene, that frame simulated");
          if (!frames.Reload(reload)) {
            if (g_stopRequests) stopped = true;
            else rc = 1;
            break;
          }
          from = std::max(from, frame);
          again = true;
          break;
        }
        if (r != Frames::Result::Done) {
          stopped = r == Frames::Result::Stopped;
          rc = stopped ? 0 : 1;
          // A recorded frame the stop broke off stays recorded as it was.
          if (stopped && step.asked && frame == from && record.frames.count(frame)) stoppedIn = frame;
          break;
        }
        if (!step.asked) {
          if (frame == start && !o.carries && !o.simulations) wayBack = tell = false;
          wayDone = frame;
          continue;
        }
        const std::string what = Frames::What(o, frames.changed.count(frame) > 0, frame == start);
        if (frames.Simulated(o)) ++simulated;
        else ++played;
        cachesPlayed.insert(o.readFiles.begin(), o.readFiles.end());
        const auto now = std::chrono::steady_clock::now();
        const double total = std::chrono::duration<double>(now - started).count();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f s", std::chrono::duration<double>(now - frameStart).count());
        std::string line = "frame " + std::to_string(frame) + " (" + std::to_string(done) + " of " +
                           std::to_string(count) + "): " + what + ", " + seconds;
        if (done < count) line += ", about " + Duration(total / double(done) * double(count - done)) + " left";
        if (found) log.Say(ResumeFromStart(*found, plan, start, EscapeName(out.string()), frames.why));
        log.Say(line);
        stoppedAfter = frame;
        from = frame + 1;
      }
      if (again || stopped || rc != 0) break;
    }
  }
  hostimpl::SetLandingCheck({});
  hostimpl::SetReadGate({});
  hostimpl::SetHoldingCheck({});
  outputLanding = {};
  g_runThread = nullptr;
  SetActiveDocument(nullptr);
  if (stopped) {
    // What --resume does next is the plan from the first frame asked that is not done; an
    // --overwrite that has not replaced the earlier run puts that back instead (its own line).
    const bool putBack = earlier.Pending();
    // Only a run that goes back has something to add.
    std::vector<std::string> lacking;
    const LLONG kept = stoppedIn != kNoFrame && !putBack ? stoppedIn : from - 1;
    const std::string promise =
        kept >= start && !putBack ? ResumePromise(record, start, kept, asListed, &lacking, acting, frames.why) : std::string();
    if (kept == stoppedIn)
      log.Say("stopped in frame " + std::to_string(stoppedIn) + ", which stays recorded as it was; " + promise +
              HoldAdvice(frames.holds, lacking, frames.why));
    else if (stoppedAfter >= first)
      log.Say("stopped after frame " + std::to_string(stoppedAfter) + "; " + promise + HoldAdvice(frames.holds, lacking, frames.why));
    else if (wayDone != kNoFrame && !putBack)
      log.Say("stopped on the way to frame " + std::to_string(from) + ", after frame " + std::to_string(wayDone) + "; " +
              (record.frames.size() == 1 ? "frame " + record.FrameRanges() + " is" : "frames " + record.FrameRanges() + " are") +
              " recorded; " + promise);
    else
      log.Say("stopped before frame " + std::to_string(from) + (promise.empty() ? "" : "; " + promise));
  }
  // What the run leaves written: files of its frames that stay the run's, as they stand on disk;
  // none when the earlier run's files go back in their place.
  LLONG bytes = 0;
  std::size_t left = 0;
  for (const std::string& f : frames.written) {
    struct stat st {};
    if (earlier.Pending() || !record.Owns(frames.Rel(f)) || ::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bytes += LLONG(st.st_size);
    ++left;
  }
  // Files a cache wrote in a folder of its own stay whatever becomes of the run: counted apart.
  std::size_t outside = 0;
  for (const std::string& f : frames.writtenOutside) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bytes += LLONG(st.st_size);
    ++left;
    ++outside;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", wall);
  std::string summary = Plural(simulated + played, "frame", "frames") + " (" + std::to_string(simulated) +
                        " simulated, " + std::to_string(played) + " played" +
                        (cachesPlayed.empty() ? std::string() : " from " + CacheNames(cachesPlayed)) +
                        (frames.givenUp ? ", frame " + std::to_string(*frames.givenUp) + " given up" : std::string()) +
                        ") in " + took + "; " + Plural(left, "file", "files") + " written, " + Size(bytes) +
                        (outside == 0 ? std::string()
                                      : " (" + (outside == left ? std::string(outside == 1 ? "it" : "all") : std::to_string(outside)) +
                                            " outside " + out.string() + ")") +
                        "; " + Plural(std::size_t(log.Warnings()), "warning", "warnings");
  if (frames.failed > 0) summary += "; " + Plural(frames.failed, "file", "files") + " could not be written";
  log.Say(summary);
  if (stopped) return 130;
  return rc;
}

}  // namespace

// Loads the scene under a thread that a stop signal ends, so that Ctrl-C breaks off a long load.
bool LoadStoppably(const fs::path& scenePath, std::unique_ptr<hostscene::Scene>& scene, std::string& error) {
  BaseThread loading;
  g_runThread = &loading;
  if (g_stopRequests) loading.End(FALSE);
  scene = hostscene::LoadSceneOrDocument(Filename(scenePath), &error, &loading);
  g_runThread = nullptr;
  return scene != nullptr;
}

int Run(const Options& opt) {
  CatchStopSignals();
  const fs::path scenePath = opt.args[0];
  const fs::path out = opt.out.empty() ? fs::path("out") / scenePath.stem() : opt.out;
  // A scene that cannot be read makes no output folder.
  std::string sceneBytes, damage;
  if (!hostimpl::ReadWholeFile(scenePath, sceneBytes, damage)) {
    std::fprintf(stderr, "tolum: %s: %s\n", scenePath.string().c_str(), damage.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "tolum: cannot make the folder %s: %s\n", out.string().c_str(), ec.message().c_str());
    return 1;
  }
  // One run per folder, decided before anything is read or written there.
  FolderLock lock;
  long holder = 0;
  std::string lockWhy;
  const FolderLock::Result locked = lock.Take(out, holder, lockWhy);
  if (locked == FolderLock::Result::Busy) {
    std::fprintf(stderr, "tolum: %s is in use by another tolum run (process %ld); wait for it to end or give another --out\n",
                 out.string().c_str(), holder);
    return 1;
  }
  if (locked == FolderLock::Result::Failed) {
    std::fprintf(stderr, "tolum: cannot lock %s\n", lockWhy.c_str());
    return 1;
  }
  // An --overwrite killed before it was done comes first: the record read below is the one it left.
  std::vector<std::string> recovered = RecoverEarlierRuns(out);
  if (std::string tidied = TidyLeftovers(out); !tidied.empty()) recovered.push_back(std::move(tidied));
  for (const std::string& line : recovered) std::fprintf(stdout, "tolum: %s\n", line.c_str());
  std::fflush(stdout);
  // What the folder holds decides before anything is written into it, its old log included. A scene
  // that cannot be read has no record: loading it below says why.
  RunRecord record;
  record.scene = fs::absolute(scenePath, ec).lexically_normal().string();
  record.version = ProgramVersion();
  record.hash = ContentHash(sceneBytes);
  RunRecord old;
  const RecordRead oldState = ReadRunRecord(out, old, damage, [] { return g_stopRequests.load() != 0; });
  if (oldState == RecordRead::Stopped) {
    std::fprintf(stdout, "tolum: stopped while reading %s\n", (out / kRunRecordName).string().c_str());
    return 130;
  }
  if (oldState == RecordRead::Refused) {
    struct rlimit files {};
    const std::string limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                  ? " (ulimit -n: " + std::to_string(files.rlim_cur) + ")"
                                  : std::string();
    std::fprintf(stderr,
                 "tolum: cannot read %s: the process has as many files open as its limit allows%s; raise the limit "
                 "and run again\n",
                 EscapeName((out / kRunRecordName).string()).c_str(), limit.c_str());
    return 1;
  }
  for (std::string& line : TidyOutside(old)) {
    std::fprintf(stdout, "tolum: %s\n", line.c_str());
    recovered.push_back(std::move(line));
  }
  std::fflush(stdout);
  if (const std::string conflict = RecordConflict(out, old, oldState, damage, record, opt); !conflict.empty()) {
    std::fprintf(stderr, "tolum: %s\n", conflict.c_str());
    return 1;
  }
  const bool recorded = oldState == RecordRead::Read || oldState == RecordRead::Older;
  const auto stoppedGoingThrough = [&] {
    std::fprintf(stdout, "tolum: stopped while going through the files %s lists; they are as they were\n",
                 (out / kRunRecordName).string().c_str());
    return 130;
  };
  if (recorded && !opt.overwrite) {  // --overwrite looks at them as it sets them aside
    HeldStopSignals held;  // a stop here ends the run with its one line, no frame's "stopping"
    std::string nonFile;
    switch (SeeRecordedFiles(out, out, old, nonFile)) {
      case FilesSeen::Stopped: TakeHeldStops(); return stoppedGoingThrough();
      case FilesSeen::NonFile: std::fprintf(stderr, "tolum: %s\n", nonFile.c_str()); return 1;
      case FilesSeen::Files: break;
    }
  }
  const bool unknownFiles = oldState == RecordRead::None && HoldsUnrecordedFiles(out);

  EarlierRun earlier;
  if (opt.overwrite && recorded) {
    std::vector<std::string> lines;
    switch (earlier.SetAside(out, old, lines)) {
      case EarlierRun::Result::Stopped:
        if (earlier.LeftAside() == 0) return stoppedGoingThrough();
        std::fprintf(stdout, "tolum: stopped while setting aside the files %s lists; %s of them wait in %s, which the "
                     "next run into %s puts back first\n", (out / kRunRecordName).string().c_str(),
                     std::to_string(earlier.LeftAside()).c_str(), earlier.Folder().string().c_str(), out.string().c_str());
        return 130;
      case EarlierRun::Result::Refused:
        for (const std::string& l : lines) std::fprintf(stderr, "tolum: %s\n", l.c_str());
        return 1;
      case EarlierRun::Result::Aside: break;
    }
    // What the earlier run wrote outside the folder stays there, never played before written anew.
    for (const auto& [path, frame] : old.Outside()) record.ListOutside(frame, path);
  } else if (recorded) {
    // The run goes on with the folder's files: they stay its own. An older record's frames cannot be
    // checked, so none of them counts as complete.
    RunRecord mine = std::move(old);
    mine.scene = std::move(record.scene);
    mine.hash = std::move(record.hash);
    mine.version = std::move(record.version);
    if (oldState == RecordRead::Older) mine.frames.clear();
    record = std::move(mine);
  }
  const std::string undocumented = ForgetUndocumentedFrames(record);

  RunLog log;
  std::string why;
  if (!log.Open(out / "log.txt", why)) {
    std::fprintf(stderr, "tolum: cannot write %s: %s\n", (out / "log.txt").string().c_str(), why.c_str());
    earlier.PutBack();
    return 1;
  }
  hostimpl::SetLogSink([&log](const hostimpl::LogLine& line) { log.Add(line); });
  for (const std::string& line : recovered) log.Note("tolum: " + line);
  if (locked == FolderLock::Result::TakenOver)
    log.Say("took over " + (out / "run.lock").string() + " from process " + std::to_string(holder) + ", which is gone");
  if (oldState == RecordRead::Older && !opt.overwrite)
    log.Say((out / kRunRecordName).string() + " comes from an older tolum: its files carry no sizes or hashes, so its "
            "frames play as their caches find them");
  if (oldState == RecordRead::Read && !record.marked && !opt.overwrite && !record.frames.empty())
    log.Say((out / kRunRecordName).string() + " comes from an earlier tolum that keeps no digest of what each frame "
            "holds: none of its frames plays, each is simulated again");
  if (!undocumented.empty() && !opt.overwrite)
    log.Say((out / kRunRecordName).string() + " comes from an earlier tolum that keeps no digest of " + undocumented +
            ": none of its frames plays, each is simulated again");
  if (unknownFiles)
    log.Warn(out.string() + " holds files but no run record: they come from an unknown run; caches play what they "
             "find there, as with --resume");
  // Without a limit the run is held to the machine's default budget: counting alone let one scene
  // grow until the system killed the process.
  hostimpl::SetMemoryBudget(opt.memoryLimit > 0 ? opt.memoryLimit : GeGetMemoryBudget());

  int rc = 1;
  {
    PluginLoader plugins;
    std::string error;
    std::unique_ptr<hostscene::Scene> scene;
    LLONG first = 0, last = 0;
    // A stop before the plug-ins load spares their start-up: the scene would not be loaded anyway.
    if (!g_stopRequests && !LoadPlugins(opt, plugins, error)) {
      log.Error(error);
    } else if (g_stopRequests || !LoadStoppably(scenePath, scene, error)) {
      if (g_stopRequests) {
        log.Say("stopped before frame 0, while loading " + scenePath.string());
        rc = 130;
      } else {
        log.Error(error);
      }
    } else if (FramesToRun(opt, *scene, log, first, last)) {
      if (opt.render && !HasCamera(scene->GetDocument())) log.Warn("no camera: pictures are black");
      const auto reload = [&]() -> hostscene::Scene* {
        scene.reset();
        std::string failure;
        if (g_stopRequests || !LoadStoppably(scenePath, scene, failure)) {
          if (!g_stopRequests) log.Error(failure);
          return nullptr;
        }
        return scene.get();
      };
      rc = RunFrames(opt, out, *scene, first, last, record, earlier, log, reload);
    }
    ReportDialogSteps();
    // End of activity, then the documents go, then the libraries.
    plugins.EndActivity();
    scene.reset();
    plugins.Unload();
  }
  hostimpl::SetLogSink(nullptr);
  if (earlier.Pending()) {
    // No frame of this run is complete: the folder goes back to the earlier run's files.
    log.Close();
    earlier.PutBack(out, &record);
    std::fprintf(stdout, "tolum: --overwrite: the run ended before it replaced the earlier run; its files are as they were\n");
    std::fflush(stdout);
    earlier.AllowStops();
  }
  return rc;
}

}  // namespace tolum
