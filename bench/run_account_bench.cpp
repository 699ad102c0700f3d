// The run's account of each file it lands beside a frame of the dam break surface example run by
// tolum (Release): before a file of the frame in progress lands, its path relative to the folder,
// "pending F PATH" appended to the record run.txt on disk and synced, and the file listed in memory.
// Goal: the account's cost per frame (files landed in a frame x the cost of one landing) under 1% of
// the frame's time. For scale, what the record does once per frame already: the whole record (50
// frames of 4 files) rewritten, and a cache file of the example's size hashed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../apps/tolum/run_record.h"
#include "bench_support.h"
#include "tolum_runs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPeerFrames = 6;
constexpr int kRecordFrames = 50;
constexpr int kFilesPerRecordFrame = 4;

// A frame's file name around its frame number, the last run of digits (cache_00012.bin: "cache_",
// ".bin", 5 digits).
struct FrameName {
  std::string before, after;
  std::size_t width = 5;
};

FrameName Pattern(const std::string& path) {
  const std::size_t end = path.find_last_of("0123456789");
  if (end == std::string::npos) return {path + ".", "", 5};
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(path[begin - 1]))) --begin;
  return {path.substr(0, begin), path.substr(end + 1), end + 1 - begin};
}

std::string Named(const FrameName& name, long long frame) {
  std::string number = std::to_string(frame);
  if (number.size() < name.width) number.insert(0, name.width - number.size(), '0');
  return name.before + number + name.after;
}

struct Account {
  fs::path peerOut, folder;
  std::map<int, double> frameSeconds;
  std::size_t peerFiles = 0, peerMostInAFrame = 0;
  fs::path largestCache;  // the example's largest cache file, as its run left it
  std::uintmax_t largestBytes = 0;
  std::vector<FrameName> names;  // a frame's files
  tolum::RunRecord record;       // kRecordFrames frames complete
  std::string recordText;
};

Account& Data() {
  static Account* account = [] {
    auto* a = new Account;
    const fs::path tmp = fs::temp_directory_path();
    a->peerOut = tmp / ("run_account_bench_peer_" + std::to_string(::getpid()));
    a->folder = tmp / ("run_account_bench_" + std::to_string(::getpid()));
    a->frameSeconds = benchsupport::RunFrames(TOLUM_BENCH_EXE, fs::path(TOLUM_BENCH_EXAMPLES) / "dam_break_surface.json",
                                              kPeerFrames, a->peerOut, "--overwrite");
    tolum::RunRecord peer;
    std::string why;
    if (tolum::ReadRunRecord(a->peerOut, peer, why) != tolum::RecordRead::Read)
      std::fprintf(stderr, "the example's record: %s\n", why.c_str());
    for (int f = 0; f < kPeerFrames; ++f) {
      const auto& files = peer.FilesOf(f);
      a->peerFiles += files.size();
      a->peerMostInAFrame = std::max(a->peerMostInAFrame, files.size());
      for (const tolum::RecordedFile& file : files)
        if (!file.output && file.size > a->largestBytes) a->largestBytes = file.size, a->largestCache = a->peerOut / file.path;
      if (f == 0)
        for (const tolum::RecordedFile& file : files) a->names.push_back(Pattern(file.path));
    }
    while (a->names.size() < std::size_t(kFilesPerRecordFrame))
      a->names.push_back({"cache_" + std::to_string(a->names.size()) + "_", ".cache", 5});
    a->names.resize(kFilesPerRecordFrame);

    fs::remove_all(a->folder);
    fs::create_directories(a->folder);
    a->record.scene = (fs::path(TOLUM_BENCH_EXAMPLES) / "dam_break_surface.json").string();
    a->record.hash = "fnv1a64:0123456789abcdef";
    a->record.version = tolum::ProgramVersion();
    for (int f = 0; f < kRecordFrames; ++f) {
      std::vector<tolum::RecordedFile> files;
      for (const FrameName& n : a->names)
        files.push_back({Named(n, f), 1234567 + std::uintmax_t(f), "xxh3:0123456789abcdef", false, false});
      a->record.Complete(f, std::move(files));
      a->record.frames.insert(f);
    }
    a->recordText = a->record.Text();
    if (!tolum::WriteFileAtomically(a->folder / tolum::kRunRecordName, a->recordText, why))
      std::fprintf(stderr, "the record: %s\n", why.c_str());
    return a;
  }();
  return *account;
}

// How the pending line reaches the record: as the run appends it (the record opened, the line
// written and synced, the record closed), on a descriptor held open from one rewrite of the record
// to the next, or on that descriptor unsynced.
enum class Append { Synced, HeldOpen, Unsynced };

// What the run's journal does for each file before it lands: the path relative to the folder, the
// pending line appended, the file listed. Between frames (untimed) the record is rewritten whole,
// as the run does after each frame, and the frame's pending files go.
class Landing {
 public:
  Landing(Account& a, Append how)
      : a_(a), how_(how), base_(fs::absolute(a.folder).lexically_normal()), record_(a.folder / tolum::kRunRecordName) {
    Reopen();
  }
  ~Landing() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Land(const fs::path& file, long long frame, std::string& why) {
    const fs::path rel = fs::absolute(file).lexically_normal().lexically_relative(base_);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return true;
    const std::string path = rel.generic_string();
    if (const std::string bad = tolum::RecordPathFault(path); !bad.empty()) {
      why = bad;
      return false;
    }
    std::lock_guard lock(mutex_);
    if (a_.record.Owns(path)) return true;
    if (!Write("pending " + std::to_string(frame) + " " + path + "\n", why)) return false;
    a_.record.ListPending(frame, path);
    return true;
  }

  // The frame's pending files gone and the record as the run leaves it after a frame.
  bool NextFrame(long long frame, std::string& why) {
    a_.record.LeaveOut(frame, {});
    const bool ok = tolum::WriteFileAtomically(record_, a_.recordText, why);
    Reopen();
    return ok;
  }

 private:
  void Reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = how_ == Append::Synced ? -1 : ::open(record_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  bool Write(const std::string& line, std::string& why) {
    if (how_ == Append::Synced) return tolum::AppendSynced(record_, line, why);
    const bool ok = ::write(fd_, line.data(), line.size()) == ssize_t(line.size()) &&
                    (how_ == Append::Unsynced || ::fdatasync(fd_) == 0);
    if (!ok) why = "the append failed";
    return ok;
  }

  Account& a_;
  const Append how_;
  const fs::path base_;
  const fs::path record_;
  std::mutex mutex_;
  int fd_ = -1;
};

// One landing per iteration, a frame's files (4) after each rewrite of the record.
void BM_Land(benchmark::State& state, Append how) {
  Account& a = Data();
  Landing landing(a, how);
  std::string why;
  long long frame = kRecordFrames;
  std::size_t n = 0;
  for (auto _ : state) {
    if (!landing.Land(a.folder / Named(a.names[n], frame), frame, why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    if (++n == a.names.size()) {
      state.PauseTiming();
      const bool rewritten = landing.NextFrame(frame, why);
      state.ResumeTiming();
      if (!rewritten) {
        state.SkipWithError(why.c_str());
        break;
      }
      n = 0;
      ++frame;
    }
  }
  landing.NextFrame(frame, why);
}

// The record's own work per frame: rewritten whole, and each file hashed.
void BM_RewriteRecord(benchmark::State& state) {
  const fs::path file = Data().folder / tolum::kRunRecordName;
  std::string why;
  for (auto _ : state)
    if (!tolum::WriteFileAtomically(file, Data().recordText, why)) state.SkipWithError(why.c_str());
  state.counters["record_KB"] = double(Data().recordText.size()) / 1e3;
}

void BM_DigestCacheFile(benchmark::State& state) {
  const Account& a = Data();
  std::string why;
  for (auto _ : state) {
    tolum::RecordedFile digest;
    if (!tolum::FileDigest(a.largestCache, digest, why)) state.SkipWithError(why.c_str());
  }
  state.counters["file_MB"] = double(a.largestBytes) / 1e6;
}

BENCHMARK_CAPTURE(BM_Land, synced, Append::Synced)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Land, held_open, Append::HeldOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Land, unsynced, Append::Unsynced)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RewriteRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DigestCacheFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  if (!m.count("BM_Land/synced")) return 0;  // filtered out: no ratio to give
  const Account& a = Data();
  const double frame = benchsupport::Mean(a.frameSeconds) * 1e3;
  const double perFrame = double(a.peerFiles) / kPeerFrames;
  const double land = m["BM_Land/synced"] * 1e-6;
  std::printf("\ndam break surface: %zu frames, %.1f ms a frame on average, %.1f files landed a frame (at most %zu)\n",
              a.frameSeconds.size(), frame, perFrame, a.peerMostInAFrame);
  std::printf("one landing: %.3f ms (on a descriptor held open %.3f ms; unsynced %.3f ms)\n", land,
              m["BM_Land/held_open"] * 1e-6, m["BM_Land/unsynced"] * 1e-6);
  std::printf("the account a frame: %.1f x %.3f ms = %.2f ms, %.2f%% of the frame (goal under 1%%)\n", perFrame, land,
              perFrame * land, 100.0 * perFrame * land / frame);
  const double rewrite = m["BM_RewriteRecord"] * 1e-6, digest = m["BM_DigestCacheFile"] * 1e-6;
  std::printf("for scale, a frame's record: rewritten %.3f ms (%.2f%%), %.1f files hashed at most %.3f ms each (%.2f%%)\n",
              rewrite, 100.0 * rewrite / frame, perFrame, digest, 100.0 * perFrame * digest / frame);
  std::error_code ec;
  fs::remove_all(a.folder, ec);
  fs::remove_all(a.peerOut, ec);
  return 0;
}
