#include "byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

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
constexpr uint64_t kTwoThreadsMin = uint64_t(1) << 21;
constexpr std::size_t kTwoThreadsBlockMax = std::size_t(1) << 20;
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
  if (failed_ || blockBytes == 0 || blockBytes > kTwoThreadsBlockMax || total < kTwoThreadsMin ||
      total > remaining().value_or(0))
    return false;
  const int count = int((total - 1) / blockBytes + 1);
  if (blockCapacity_ < blockBytes) {
    for (auto& b : blocks_) b = std::make_unique_for_overwrite<uint8_t[]>(blockBytes);
    blockCapacity_ = blockBytes;
  }
  // Each thread takes the next block when done with its last, so that a helper the system runs
  // late costs nothing but its own blocks. Blocks are taken in order: every one below the lowest
  // that failed was taken and is converted, whichever thread meets a failure first.
  std::atomic<int> next{0};
  // The lowest block that failed and whether the file could not be read there (else it ended).
  std::mutex failure;
  std::atomic<int> firstFailed{count};
  bool unreadable = false;
  const uint64_t start = pos_;
  auto run = [&](uint8_t* buffer) {
    for (int k = next++; k < count && k < firstFailed.load(); k = next++) {
      const uint64_t at = uint64_t(k) * blockBytes;
      const std::size_t bytes = std::size_t(std::min<uint64_t>(blockBytes, total - at));
      std::size_t got = 0;
      bool error = false;
      while (got < bytes) {
        const ssize_t r = ::pread(fd_, buffer + got, bytes - got, off_t(start + at + got));
        if (r < 0 && errno == EINTR) continue;
        error = r < 0;
        if (r <= 0) break;
        got += std::size_t(r);
      }
      if (got < bytes) {
        std::lock_guard lock(failure);
        if (k < firstFailed.load()) {
          firstFailed = k;
          unreadable = error;
        }
        return;
      }
      convert(buffer, k);
    }
  };
  {
    // Joined when the block ends, whatever happens inside it.
    std::jthread helper;
    try {
      helper = std::jthread(run, blocks_[1].get());
    } catch (const std::system_error&) {
    }
    run(blocks_[0].get());
  }
  blocksRead = firstFailed.load();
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
  ready_ = inflateInit2(&z_, windowBits(wrapper)) == Z_OK;
  if (!ready_) error_ = "the inflater could not start";
}

InflateSource::~InflateSource() {
  if (ready_) inflateEnd(&z_);
}

std::size_t InflateSource::readSome(uint8_t* dst, std::size_t n) {
  if (!ready_ || ended_ || !error_.empty() || n == 0) return 0;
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
