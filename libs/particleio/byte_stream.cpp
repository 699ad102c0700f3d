#include "byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace particleio::detail {

namespace {
int windowBits(InflateSource::Wrapper w) { return w == InflateSource::Wrapper::Gzip ? 15 + 16 : 15; }
// What take(0) answers: no bytes, but not the null of a short read.
constexpr uint8_t kNothing = 0;
// The file buffer's size: large enough that a read() call's fixed cost is small beside its copy,
// small enough that the bytes are still in the core's cache when a reader converts them.
constexpr std::size_t kFileBuffer = std::size_t(1) << 19;
// Runs shorter than this are read faster than a thread starts; blocks above the last bound take
// more memory per thread than they save.
constexpr uint64_t kThreadsMin = uint64_t(1) << 21;
constexpr std::size_t kThreadsBlockMax = std::size_t(1) << 20;
// Helper threads at most: the conversions are bound by memory beyond a few.
constexpr unsigned kHelpersMax = 3;

// Reads block k of a run into `buffer`: false on a short read, `error` telling whether the file
// could not be read (else it ended).
bool readBlock(int fd, uint64_t at, std::size_t bytes, uint8_t* buffer, bool& error) {
  std::size_t got = 0;
  error = false;
  while (got < bytes) {
    const ssize_t r = ::pread(fd, buffer + got, bytes - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    error = r < 0;
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// One run of blocks as the reading thread and its helpers share it. Each block is claimed by a
// compare-and-swap on its state, so one thread converts it. The reading thread takes back the blocks
// helpers have claimed and not begun converting, and waits only for those they are converting: a
// helper the system stops mid-run holds the run up by one conversion at most, never by its wait for
// a core.
struct BlockRun {
  enum State : uint8_t { kFree, kReader, kHelperReading, kHelperConverting, kHelperDone };
  BlockRun(int fd, uint64_t start, uint64_t total, std::size_t blockBytes, int count)
      : fd(fd), start(start), total(total), blockBytes(blockBytes), count(count),
        states(std::make_unique<std::atomic<uint8_t>[]>(std::size_t(count))) {}
  ~BlockRun() { ::close(fd); }
  BlockRun(const BlockRun&) = delete;
  BlockRun& operator=(const BlockRun&) = delete;
  std::size_t bytesOf(int k) const {
    return std::size_t(std::min<uint64_t>(blockBytes, total - uint64_t(k) * blockBytes));
  }
  bool claim(int k, uint8_t from, uint8_t to) {
    return states[k].load() == from && states[k].compare_exchange_strong(from, to);
  }
  // A helper's part: free blocks, until none is left or one cannot be read (the reader then takes
  // it back and meets the failure itself).
  void help(uint8_t* buffer) {
    for (int k = 0; k < count; ++k) {
      if (!claim(k, kFree, kHelperReading)) continue;
      bool error;
      if (!readBlock(fd, start + uint64_t(k) * blockBytes, bytesOf(k), buffer, error)) return;
      if (!claim(k, kHelperReading, kHelperConverting)) continue;
      (*convert)(buffer, k);
      states[k].store(kHelperDone);
      states[k].notify_all();
    }
  }
  const int fd;  // the helpers' own descriptor of the file: they may read on after the run ends
  const uint64_t start, total;
  const std::size_t blockBytes;
  const int count;
  std::unique_ptr<std::atomic<uint8_t>[]> states;
  // Called only for a block in kHelperConverting, which the run waits out before it ends.
  const Source::BlockConvert* convert = nullptr;
};

// The helper threads of block runs, started once and kept for the process's life, joined at its
// end. A run is offered to them and goes on alone; each helper joins it when it gets a core. So a
// busy machine costs a run nothing: no thread is started per run, and a helper the system has not
// scheduled is never waited for. Several of them make it likely that one has a core.
class BlockHelpers {
 public:
  // The helpers of the process, or null when no thread could be started.
  static BlockHelpers* get() {
    static BlockHelpers* helpers = [] {
      static BlockHelpers h;
      return h.threads_.empty() ? nullptr : &h;
    }();
    return helpers;
  }
  // Hands the run to the helpers, in place of any offered before.
  void offer(std::shared_ptr<BlockRun> run) {
    {
      std::lock_guard lock(mutex_);
      offered_ = std::move(run);
      ++generation_;
    }
    wake_.notify_all();
  }
  // Takes the run back from helpers that have not taken it up.
  void withdraw(const BlockRun* run) {
    std::lock_guard lock(mutex_);
    if (offered_.get() == run) offered_.reset();
  }

 private:
  BlockHelpers() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned count = cores > 1 ? std::min(cores - 1, kHelpersMax) : 0;
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (...) {  // refused (std::system_error), or no memory for its state
        break;
      }
    }
  }
  ~BlockHelpers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void serve() {
    std::unique_ptr<uint8_t[]> buffer;
    std::size_t capacity = 0;
    uint64_t served = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (offered_ && generation_ != served); });
      if (stop_) return;
      served = generation_;
      const std::shared_ptr<BlockRun> run = offered_;
      lock.unlock();
      if (capacity < run->blockBytes) {
        buffer.reset();
        capacity = 0;
        try {
          buffer = std::make_unique_for_overwrite<uint8_t[]>(run->blockBytes);
          capacity = run->blockBytes;
        } catch (const std::bad_alloc&) {
        }
      }
      if (buffer) run->help(buffer.get());
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<BlockRun> offered_;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};
}  // namespace

const uint8_t* Source::take(std::size_t n) {
  if (n == 0) return &kNothing;
  taken_.resize(n);
  return read(taken_.data(), n) ? taken_.data() : nullptr;
}

bool Source::read(void* dst, std::size_t n) {
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    const std::size_t got = readSome(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool Source::convertBlocks(uint64_t, std::size_t, const BlockConvert&, int&) { return false; }

bool Source::skip(uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    const std::size_t step = std::size_t(std::min<uint64_t>(n, sizeof scratch));
    if (!read(scratch, step)) return false;
    n -= step;
  }
  return true;
}

std::size_t MemorySource::readSome(uint8_t* dst, std::size_t n) {
  n = std::min(n, bytes_.size() - pos_);
  if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

const uint8_t* MemorySource::take(std::size_t n) {
  if (n == 0) return &kNothing;
  if (n > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return nullptr;
  }
  const uint8_t* p = bytes_.data() + pos_;
  pos_ += n;
  return p;
}

ssize_t FileSource::readFile(uint8_t* dst, std::size_t n) {
  if (stopRequested()) {
    failed_ = true;
    return -1;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, dst, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed_ = true;
      error_ = "the file could not be read";
    }
    return r;
  }
}

bool FileSource::fillTo(std::size_t n) {
  if (buffered() >= n) return true;
  if (failed_) return false;
  // The buffer never outgrows the file, unless a block asks for more.
  const std::size_t wanted = std::max(n, std::size_t(std::clamp<uint64_t>(size_, 4096, kFileBuffer)));
  if (capacity_ < wanted) {
    auto larger = std::make_unique_for_overwrite<uint8_t[]>(wanted);
    if (buffered() > 0) std::memcpy(larger.get(), buffer_.get() + begin_, buffered());
    buffer_ = std::move(larger);
    capacity_ = wanted;
    end_ = buffered();
    begin_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
    end_ = buffered();
    begin_ = 0;
  }
  while (end_ < n) {
    const ssize_t r = readFile(buffer_.get() + end_, capacity_ - end_);
    if (r <= 0) return false;
    end_ += std::size_t(r);
  }
  return true;
}

std::size_t FileSource::readSome(uint8_t* dst, std::size_t n) {
  if (failed_ || n == 0) return 0;
  std::size_t got = std::min(n, buffered());
  if (got > 0) std::memcpy(dst, buffer_.get() + begin_, got);
  begin_ += got;
  if (got < n && n >= kDirect) {
    // The rest of a large read goes straight to its destination; the buffer is left empty, so the
    // next large read does too.
    const ssize_t r = readFile(dst + got, n - got);
    if (r > 0) got += std::size_t(r);
  } else if (got == 0) {
    if (!fillTo(1)) return 0;
    got = std::min(n, buffered());
    std::memcpy(dst, buffer_.get() + begin_, got);
    begin_ += got;
  }
  pos_ += got;
  return got;
}

const uint8_t* FileSource::take(std::size_t n) {
  if (n == 0) return &kNothing;
  // A block the file cannot hold takes no memory.
  if (failed_ || n > remaining().value_or(0) || !fillTo(n)) return nullptr;
  const uint8_t* p = buffer_.get() + begin_;
  begin_ += n;
  pos_ += n;
  return p;
}

std::size_t FileSource::peek(uint8_t* dst, std::size_t n) {
  fillTo(n);
  n = std::min(n, buffered());
  if (n > 0) std::memcpy(dst, buffer_.get() + begin_, n);
  return n;
}

bool FileSource::convertBlocks(uint64_t total, std::size_t blockBytes, const BlockConvert& convert, int& blocksRead) {
  if (failed_ || blockBytes == 0 || blockBytes > kThreadsBlockMax || total < kThreadsMin ||
      total > remaining().value_or(0))
    return false;
  const int count = int((total - 1) / blockBytes + 1);
  if (blockCapacity_ < blockBytes) {
    block_ = std::make_unique_for_overwrite<uint8_t[]>(blockBytes);
    blockCapacity_ = blockBytes;
  }
  const uint64_t start = pos_;
  BlockHelpers* helpers = BlockHelpers::get();
  const int helperFd = helpers ? ::dup(fd_) : -1;
  std::shared_ptr<BlockRun> run;
  if (helperFd >= 0) {
    try {
      run = std::make_shared<BlockRun>(helperFd, start, total, blockBytes, count);
    } catch (const std::bad_alloc&) {
      ::close(helperFd);
    }
  }
  // The lowest block that could not be read and whether the file failed there (else it ended).
  int failedAt = count;
  bool unreadable = false;
  auto own = [&](int k) {
    if (k >= failedAt) return;
    if (stopRequested()) {
      failedAt = k;
      return;
    }
    bool error;
    const uint64_t at = uint64_t(k) * blockBytes;
    if (readBlock(fd_, start + at, std::size_t(std::min<uint64_t>(blockBytes, total - at)), block_.get(), error)) {
      convert(block_.get(), k);
    } else {
      failedAt = k;
      unreadable = error;
    }
  };
  if (!run) {
    for (int k = 0; k < count; ++k) own(k);
  } else {
    run->convert = &convert;
    helpers->offer(run);
    for (int k = 0; k < count; ++k)
      if (run->claim(k, BlockRun::kFree, BlockRun::kReader)) own(k);
    helpers->withdraw(run.get());
    // No block is free now: the ones helpers hold and have not begun converting come back.
    for (int k = 0; k < count; ++k)
      if (run->claim(k, BlockRun::kHelperReading, BlockRun::kReader)) own(k);
    for (int k = 0; k < count; ++k) run->states[k].wait(BlockRun::kHelperConverting);
  }
  blocksRead = failedAt;
  // The buffered bytes lie inside the run; the file's offset goes on after it.
  begin_ = end_ = 0;
  pos_ = start + total;
  if (blocksRead < count) {
    failed_ = true;
    if (unreadable) error_ = "the file could not be read";
  } else if (::lseek(fd_, off_t(pos_), SEEK_SET) < 0) {
    failed_ = true;
    error_ = "the file could not be read";
  }
  return true;
}

bool FileSource::atCleanEnd() {
  uint8_t probe;
  return !failed_ && readSome(&probe, 1) == 0 && !failed_;
}

InflateSource::InflateSource(Source& in, Wrapper wrapper) : in_(in) {
  const int rc = inflateInit2(&z_, windowBits(wrapper));
  ready_ = rc == Z_OK;
  ranOut_ = rc == Z_MEM_ERROR;
  if (!ready_) error_ = "the inflater could not start";
}

InflateSource::~InflateSource() {
  if (ready_) inflateEnd(&z_);
}

std::size_t InflateSource::readSome(uint8_t* dst, std::size_t n) {
  if (!ready_ || ended_ || !error_.empty() || n == 0 || stopRequested()) return 0;
  z_.next_out = dst;
  z_.avail_out = uInt(std::min<std::size_t>(n, kChunk));
  const uInt wanted = z_.avail_out;
  while (z_.avail_out == wanted) {
    if (z_.avail_in == 0 && !inputDone_) {
      if (!buffer_) {
        const std::optional<uint64_t> left = in_.remaining();
        capacity_ = left ? std::size_t(std::clamp<uint64_t>(*left, 1, kChunk)) : kChunk;
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
      }
      // Input that inflates to nothing still ends at a stop.
      if (stopRequested()) break;
      const std::size_t got = in_.readSome(buffer_.get(), capacity_);
      if (got == 0) inputDone_ = true;
      z_.next_in = buffer_.get();
      z_.avail_in = uInt(got);
    }
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR && inputDone_ && z_.avail_in == 0) {
      error_ = "the compressed data ends early";
      break;
    }
    if (rc == Z_MEM_ERROR) {
      ranOut_ = true;
      error_ = "out of memory";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = std::string("the compressed data is damaged (") + (z_.msg ? z_.msg : "zlib error") + ")";
      break;
    }
  }
  return wanted - z_.avail_out;
}

bool InflateSource::atCleanEnd() {
  if (!ended_) {
    uint8_t probe;
    if (readSome(&probe, 1) != 0) return false;
  }
  if (!ended_ || !error_.empty()) return false;
  // Whatever follows the stream's end must be nothing at all.
  if (z_.avail_in > 0) return false;
  uint8_t probe;
  return in_.readSome(&probe, 1) == 0;
}

bool MemorySink::write(const void* src, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  bytes.insert(bytes.end(), p, p + n);
  return true;
}

bool FileSink::write(const void* src, std::size_t n) {
  if (!error_.empty()) return false;
  if (std::fwrite(src, 1, n, file_) != n) {
    error_ = "the file could not be written";
    return false;
  }
  return true;
}

bool FileSink::finish() {
  if (error_.empty() && std::fflush(file_) != 0) error_ = "the file could not be written";
  return error_.empty();
}

DeflateSink::DeflateSink(Sink& out, InflateSource::Wrapper wrapper) : out_(out) {
  ready_ = deflateInit2(&z_, kCompressionLevel, Z_DEFLATED, windowBits(wrapper), 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!ready_) error_ = "the deflater could not start";
  buffer_.resize(kChunk);
}

DeflateSink::~DeflateSink() {
  if (ready_) deflateEnd(&z_);
}

bool DeflateSink::pump(int flush) {
  for (;;) {
    z_.next_out = buffer_.data();
    z_.avail_out = uInt(buffer_.size());
    const int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) {
      error_ = "the deflater failed";
      return false;
    }
    const std::size_t produced = buffer_.size() - z_.avail_out;
    if (produced > 0 && !out_.write(buffer_.data(), produced)) {
      error_ = out_.error();
      return false;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
  }
}

bool DeflateSink::write(const void* src, std::size_t n) {
  if (!ready_ || finished_ || !error_.empty()) return false;
  const auto* p = static_cast<const uint8_t*>(src);
  while (n > 0) {
    const std::size_t step = std::min<std::size_t>(n, 1u << 30);
    z_.next_in = const_cast<uint8_t*>(p);
    z_.avail_in = uInt(step);
    if (!pump(Z_NO_FLUSH)) return false;
    p += step;
    n -= step;
  }
  return true;
}

bool DeflateSink::finish() {
  if (!ready_ || !error_.empty()) return false;
  if (!finished_) {
    finished_ = true;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (!pump(Z_FINISH)) return false;
  }
  return true;
}

}  // namespace particleio::detail
