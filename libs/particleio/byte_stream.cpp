#include "byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace particleio::detail {

namespace {
int windowBits(InflateSource::Wrapper w) { return w == InflateSource::Wrapper::Gzip ? 15 + 16 : 15; }
}  // namespace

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

bool FileSource::fill() {
  buffer_.resize(kChunk);
  bufferPos_ = 0;
  const ssize_t r = readFile(buffer_.data(), buffer_.size());
  buffer_.resize(r > 0 ? std::size_t(r) : 0);
  return r > 0;
}

std::size_t FileSource::readSome(uint8_t* dst, std::size_t n) {
  if (failed_ || n == 0) return 0;
  if (bufferPos_ == buffer_.size()) {
    // Large reads go straight to their destination.
    if (n >= kDirect) {
      const ssize_t r = readFile(dst, n);
      if (r < 0) return 0;
      pos_ += uint64_t(r);
      return std::size_t(r);
    }
    if (!fill()) return 0;
  }
  n = std::min(n, buffer_.size() - bufferPos_);
  std::memcpy(dst, buffer_.data() + bufferPos_, n);
  bufferPos_ += n;
  pos_ += n;
  return n;
}

std::size_t FileSource::peek(uint8_t* dst, std::size_t n) {
  if (bufferPos_ == buffer_.size() && !fill()) return 0;
  n = std::min(n, buffer_.size() - bufferPos_);
  std::memcpy(dst, buffer_.data() + bufferPos_, n);
  return n;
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
