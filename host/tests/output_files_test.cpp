/*
 * Runs the host's file writers against a real folder and checks what is left on disk and what the
 * activity record says. A write goes to a temporary file beside the target, and the named file
 * changes only when the writer succeeds. The tables of writers let one loop put every kind through
 * the same success, refusal and permission checks. TakeFileActivity hands out the record and
 * clears it, so each loop round takes it once and the next round starts empty. The last tests
 * install a read gate and a holding check, then remove them with an empty function.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/cache_files.h"
#include "host/host.h"
#include "host/obj_file.h"
#include "host/output_files.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kIdent = 0x6b65746c;  // 'ketl'

// A writer of each kind the host has, writing at least `bytes` bytes; true when it reports success.
struct WriterCase {
  const char* name;
  const char* file;
  std::function<bool(const fs::path&, std::size_t bytes)> write;
};

bool WriteHyperFile(const fs::path& p, std::size_t bytes) {
  HyperFile hf;
  std::vector<char> block(bytes, 'h');
  bool ok = hf.Open(kIdent, Filename(p), FILEOPEN_WRITE, FILEDIALOG_NONE) && hf.WriteMemory(block.data(), LLONG(bytes));
  // Close runs first so that the stream is closed even after a failed write, and so that an error
  // which shows only at closing still makes the result false.
  return hf.Close() && ok;
}

bool WriteBaseFile(const fs::path& p, std::size_t bytes, LONG mode) {
  BaseFile bf;
  std::vector<char> block(bytes, 'b');
  // The block goes behind whatever the opened file already holds, so a mode that keeps the old
  // content ends up with both.
  bool ok = bf.Open(Filename(p), mode) && bf.Seek(0, FILESEEK_END) && bf.WriteBytes(block.data(), LLONG(bytes));
  return bf.Close() && ok;
}

bool WriteObj(const fs::path& p, std::size_t bytes) {
  // Allots about 40 bytes of output to a point. The 3 extra points keep corners 0, 1 and 2 valid
  // for small requests: 10 bytes give 0 + 3 = 3 points, 2000 give 53.
  const LONG n = LONG(bytes / 40 + 3);
  std::unique_ptr<PolygonObject> op(PolygonObject::Alloc(n, 1));
  for (LONG i = 0; i < n; ++i) op->GetPointW()[i] = Vector(i + 0.1, i * 0.3, -i / 7.0);
  op->GetPolygonW()[0] = CPolygon(0, 1, 2);
  return WriteObjFile(p, op.get(), Matrix(), "mesh");
}

bool WritePng(const fs::path& p, std::size_t bytes) {
  // Three bytes a pixel. The 2 makes up for the cut to a whole number: 2000 bytes give 25 + 2 =
  // 27, and 27 x 27 x 3 = 2187.
  const LONG side = LONG(std::sqrt(double(bytes) / 3.0)) + 2;
  BaseBitmap bmp;
  if (bmp.Init(side, side, 24) != IMAGERESULT_OK) return false;
  unsigned state = 12345;  // noise, so the picture does not compress below `bytes`
  for (LONG y = 0; y < side; ++y)
    for (LONG x = 0; x < side; ++x) {
      // Unsigned arithmetic wraps by definition, and the fixed start value gives the same picture
      // on each run. The colours come from the upper bytes, because the low bits of such a
      // generator repeat after few steps.
      state = state * 1103515245u + 12345u;
      bmp.SetPixel(x, y, LONG(state >> 24), LONG((state >> 16) & 255), LONG((state >> 8) & 255));
    }
  return bmp.Save(Filename(p), FILTER_PNG) == IMAGERESULT_OK;
}

// What the copy case copies: larger than any case writes, made before a test limits file sizes.
fs::path CopySource() { return fs::temp_directory_path() / ("output_copy_source_" + std::to_string(getpid())); }

// The size argument is unused: the source from SetUp has 70000 bytes, which is above both the 2000
// asked for and the 4096 limit. Overwriting must be allowed because the target already holds
// "old".
bool CopyFile(const fs::path& p, std::size_t) {
  return GeFCopyFile(Filename(CopySource()), Filename(p), GE_FCOPY_OVERWRITE) != FALSE;
}

const WriterCase kWriters[] = {
    {"HyperFile", "frame.hf", WriteHyperFile},
    {"BaseFile write", "data.bin", [](const fs::path& p, std::size_t n) { return WriteBaseFile(p, n, FILEOPEN_WRITE); }},
    {"BaseFile read-write", "data.bin",
     [](const fs::path& p, std::size_t n) { return WriteBaseFile(p, n, FILEOPEN_READWRITE); }},
    {"OBJ", "mesh.obj", WriteObj},
    {"PNG", "0000.png", WritePng},
    {"copy", "copy.bin", CopyFile},
};

// Gives each test an empty folder named after the test and the process id, so that test programs
// running side by side do not meet. The copy source lies outside this folder, so Others does not
// count it.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("output_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(CopySource(), std::ios::binary) << std::string(70000, 'c');
    // Drops what earlier tests recorded, which would otherwise show up in this test's counts.
    hostimpl::TakeFileActivity();
  }
  void TearDown() override {
    fs::remove(CopySource());
    // The permission test takes away write access, and without it the entries of the folder could
    // not be deleted.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    // With an error code the removal reports a failure instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
    hostimpl::TakeFileActivity();
  }
  // A file that cannot be opened reads as an empty string, so an expected "old" also proves that
  // the file still exists.
  static std::string Content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Everything in the folder but the file named.
  std::vector<std::string> Others(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

// The file size limit makes the system refuse bytes past it, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default this signal ends the process. When it is ignored, the write call fails with
    // EFBIG, which the test can look for.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit r = old_;
    // Only the soft limit is lowered. A process without privileges could not raise a lowered hard
    // limit again, and the destructor has to restore the old value.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(OutputFiles, ACompleteWriteReplacesTheFileAndIsListed) {
  for (const WriterCase& w : kWriters) {
    SCOPED_TRACE(w.name);
    const fs::path p = dir_ / w.file;
    std::ofstream(p) << "old";
    ASSERT_TRUE(w.write(p, 2000));
    EXPECT_NE(Content(p), "old");
    EXPECT_EQ(Others(w.file), std::vector<std::string>{}) << "no temporary file is left";
    // Taken inside the loop, so exactly one path is expected: the target's own name and not that
    // of the temporary file.
    const hostimpl::FileActivity a = hostimpl::TakeFileActivity();
    EXPECT_EQ(a.written, std::vector<std::string>{p.string()});
    EXPECT_EQ(a.bytesWritten, LLONG(fs::file_size(p)));
    EXPECT_TRUE(a.failures.empty());
    fs::remove(p);
  }
}

TEST_F(OutputFiles, AWriteTheSystemRefusesLeavesTheOldFileAndNoTemporaryFile) {
  for (const WriterCase& w : kWriters) {
    SCOPED_TRACE(w.name);
    const fs::path p = dir_ / w.file;
    std::ofstream(p) << "old";
    {
      // The limit holds for the whole process, so the block ends it before the checks. Each writer
      // produces at least 64 KiB here, far beyond the 4096 bytes allowed.
      FileSizeLimit limit(4096);
      EXPECT_FALSE(w.write(p, 64 * 1024));
    }
    EXPECT_EQ(Content(p), "old");
    EXPECT_EQ(Others(w.file), std::vector<std::string>{});
    const hostimpl::FileActivity a = hostimpl::TakeFileActivity();
    EXPECT_TRUE(a.written.empty());
    // One entry per refused output, even where both the write and the closing could notice the
    // error.
    ASSERT_EQ(a.failures.size(), 1u);
    EXPECT_EQ(a.failures[0].path, p.string());
    EXPECT_EQ(a.failures[0].reason, std::strerror(EFBIG));
    fs::remove(p);
  }
}

TEST_F(OutputFiles, AFolderWithoutWritePermissionGivesTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // Reading and entering stay possible, but creating an entry needs write permission, so even 10
  // bytes cannot be started.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  for (const WriterCase& w : kWriters) {
    SCOPED_TRACE(w.name);
    EXPECT_FALSE(w.write(dir_ / w.file, 10));
    const hostimpl::FileActivity a = hostimpl::TakeFileActivity();
    ASSERT_EQ(a.failures.size(), 1u);
    EXPECT_EQ(a.failures[0].path, (dir_ / w.file).string());
    EXPECT_EQ(a.failures[0].reason, std::strerror(EACCES));
  }
  // The same reason is left for the caller's own message.
  BaseBitmap bmp;
  bmp.Init(2, 2, 24);
  // Cleared first, so that the EACCES checked below must have been set during Save.
  errno = 0;
  EXPECT_EQ(bmp.Save(Filename(dir_ / "x.png")), IMAGERESULT_FILEERROR);
  EXPECT_EQ(errno, EACCES);
}

// The streams that can be left open: dropped without Close, or interrupted while open.
struct OpenWriter {
  const char* name;
  // The void pointer keeps the deleter of the real type, so dropping the last owner runs the
  // HyperFile or BaseFile destructor.
  std::function<std::shared_ptr<void>(const fs::path&)> open;  // written to, not closed
  // Gets the raw pointer from the same row's open function, which is what makes the cast back to
  // the concrete type valid.
  std::function<bool(void*)> close;
};

const OpenWriter kOpenWriters[] = {
    {"HyperFile",
     [](const fs::path& p) {
       auto hf = std::make_shared<HyperFile>();
       EXPECT_TRUE(hf->Open(kIdent, Filename(p), FILEOPEN_WRITE, FILEDIALOG_NONE));
       std::vector<char> block(3 << 20, 'x');  // more than the buffer: bytes reach the temporary file
       EXPECT_TRUE(hf->WriteMemory(block.data(), LLONG(block.size())));
       return std::shared_ptr<void>(hf);
     },
     [](void* w) { return static_cast<HyperFile*>(w)->Close() != FALSE; }},
    {"BaseFile",
     [](const fs::path& p) {
       auto bf = std::make_shared<BaseFile>();
       EXPECT_TRUE(bf->Open(Filename(p), FILEOPEN_WRITE));
       EXPECT_TRUE(bf->WriteLong(7));
       return std::shared_ptr<void>(bf);
     },
     [](void* w) { return static_cast<BaseFile*>(w)->Close() != FALSE; }},
};

TEST_F(OutputFiles, AnAbandonedWriterLeavesTheOldFileAndNoTemporaryFile) {
  for (const OpenWriter& w : kOpenWriters) {
    SCOPED_TRACE(w.name);
    const fs::path p = dir_ / "frame.bin";
    std::ofstream(p) << "old";
    {
      // The only owner. Leaving the block destroys the stream without a Close, which is the event
      // under test.
      std::shared_ptr<void> writer = w.open(p);
      EXPECT_EQ(Others("frame.bin").size(), 1u) << "the write goes to a temporary file";
      EXPECT_EQ(Content(p), "old");
    }
    EXPECT_EQ(Content(p), "old");
    EXPECT_EQ(Others("frame.bin"), std::vector<std::string>{});
    const hostimpl::FileActivity a = hostimpl::TakeFileActivity();
    EXPECT_TRUE(a.written.empty());
    // Dropping an open writer counts as a failure of the target path, though no call on it
    // returned an error.
    ASSERT_EQ(a.failures.size(), 1u);
    EXPECT_EQ(a.failures[0].path, p.string());
  }
}

TEST_F(OutputFiles, RemoveFilesInProgressRemovesTheTemporaryFilesOfOpenWriters) {
  std::vector<std::shared_ptr<void>> open;
  for (const OpenWriter& w : kOpenWriters) {
    std::ofstream(dir_ / w.name) << "old";
    open.push_back(w.open(dir_ / w.name));
  }
  // Two old files and one temporary file for each of the two open writers.
  ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
  hostimpl::RemoveFilesInProgress();
  for (std::size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(kOpenWriters[i].name);
    const fs::path p = dir_ / kOpenWriters[i].name;
    EXPECT_FALSE(kOpenWriters[i].close(open[i].get())) << "its file is gone, so it cannot land";
    EXPECT_EQ(Content(p), "old");
  }
  // The writers go before the count, so their destructors are covered too: they must bring no file
  // back and add no second failure to the one each already has.
  open.clear();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_EQ(hostimpl::TakeFileActivity().failures.size(), 2u);
}

TEST_F(OutputFiles, ActivityListsCleanReadsOnly) {
  const fs::path hf_path = dir_ / "a.hf", bf_path = dir_ / "b.bin";
  ASSERT_TRUE(WriteHyperFile(hf_path, 10));
  ASSERT_TRUE(WriteBaseFile(bf_path, 10, FILEOPEN_WRITE));
  hostimpl::TakeFileActivity();
  {
    HyperFile hf;
    ASSERT_TRUE(hf.Open(kIdent, Filename(hf_path), FILEOPEN_READ, FILEDIALOG_NONE));
    EXPECT_TRUE(hf.Close());
    // The second reading asks for the wrong kind of value. The list below names a.hf once, from
    // the first reading, so the failed one adds no entry.
    ASSERT_TRUE(hf.Open(kIdent, Filename(hf_path), FILEOPEN_READ, FILEDIALOG_NONE));
    LONG v = 0;
    EXPECT_FALSE(hf.ReadLong(&v)) << "a memory block comes first";
    hf.Close();
    BaseFile bf;
    ASSERT_TRUE(bf.Open(Filename(bf_path)));
    char bytes[10];
    EXPECT_EQ(bf.ReadBytes(bytes, 10), 10);
    EXPECT_TRUE(bf.Close());
  }
  const hostimpl::FileActivity a = hostimpl::TakeFileActivity();
  EXPECT_EQ(a.read, (std::vector<std::string>{hf_path.string(), bf_path.string()}));
  EXPECT_TRUE(a.written.empty());
  EXPECT_TRUE(hostimpl::TakeFileActivity().read.empty()) << "taking clears";
}

// A file the read gate refuses is not there for any reader: not for GeFExist, not for HyperFile or
// BaseFile opened to read, not in a folder's listing; the files beside it and writes are as ever,
// and a file written meanwhile is there once the gate lets it be seen.
TEST_F(OutputFiles, AFileTheReadGateRefusesIsNotThereForReaders) {
  const fs::path hidden = dir_ / "hidden.hf", seen = dir_ / "seen.hf";
  ASSERT_TRUE(WriteHyperFile(hidden, 10));
  ASSERT_TRUE(WriteHyperFile(seen, 10));
  const auto listed = [&] {
    std::vector<std::string> names;
    BrowseFiles* bf = BrowseFiles::Alloc();
    bf->Init(Filename(dir_), TRUE);
    while (bf->GetNext()) names.push_back(bf->GetFilename().GetString().Std());
    BrowseFiles::Free(bf);
    return names;
  };
  bool refuse = true;
  // The gate refers to the local flag, so changing refuse later alters its answer without
  // installing it again.
  hostimpl::SetReadGate([&](const fs::path& file) { return !(refuse && file == hidden); });
  EXPECT_FALSE(GeFExist(Filename(hidden)));
  EXPECT_TRUE(GeFExist(Filename(seen)));
  EXPECT_TRUE(GeFExist(Filename(dir_), TRUE));
  HyperFile hf;
  EXPECT_FALSE(hf.Open(kIdent, Filename(hidden), FILEOPEN_READ, FILEDIALOG_NONE));
  EXPECT_TRUE(hf.Open(kIdent, Filename(seen), FILEOPEN_READ, FILEDIALOG_NONE));
  hf.Close();
  BaseFile bf;
  EXPECT_FALSE(bf.Open(Filename(hidden)));
  EXPECT_EQ(listed(), std::vector<std::string>{"seen.hf"});
  EXPECT_TRUE(WriteHyperFile(hidden, 20)) << "a write is never refused";
  refuse = false;
  EXPECT_TRUE(GeFExist(Filename(hidden)));
  // Expected in name order, whatever order the files were written in.
  EXPECT_EQ(listed(), (std::vector<std::string>{"hidden.hf", "seen.hf"}));
  // The gate refers to locals of this test and must be gone before they are. The checks since it
  // was set are EXPECTs, so a failing one still reaches this line.
  hostimpl::SetReadGate({});
}

// Without a holding check every file may hold a frame; with one, its answer, and never a file
// without a name.
TEST_F(OutputFiles, TheHoldingCheckAnswersWhetherAFileHoldsAFrame) {
  // Neither file is created: the answers depend on the path alone.
  const fs::path own = dir_ / "own.cache", given = dir_ / "given.cache";
  EXPECT_TRUE(GeFileHoldsFrame(Filename(given)));
  hostimpl::SetHoldingCheck([&](const fs::path& file) { return file == own; });
  EXPECT_TRUE(GeFileHoldsFrame(Filename(own)));
  EXPECT_FALSE(GeFileHoldsFrame(Filename(given)));
  EXPECT_FALSE(GeFileHoldsFrame(Filename()));
  hostimpl::SetHoldingCheck({});
  EXPECT_TRUE(GeFileHoldsFrame(Filename(given)));
}

}  // namespace
