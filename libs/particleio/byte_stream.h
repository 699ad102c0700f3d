// Byte sources and sinks under the format readers and writers: plain memory, a file, and zlib
// streams (gzip or zlib wrapped) layered on either. Internal to particleio.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace particleio::detail {

// Deflate level of every stream the library writes.
constexpr int kCompressionLevel = Z_DEFAULT_COMPRESSION;
// Bytes inflated, deflated or written per step: what a stream holds in memory at once.
constexpr std::size_t kChunk = 1 << 18;
// Blocks at least this large skip the buffers and go straight between the caller and the file or
// stream: copying them once more would cost more than the call saves.
constexpr std::size_t kDirect = kChunk / 4;

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; 0 only at the end of the data or after damage (then error() says which).
  virtual std::size_t readSome(uint8_t* dst, std::size_t n) = 0;
  // Bytes still to come, when the source knows them without reading.
  virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
  // True when nothing more is to come and the data ended where it should (a compressed stream
  // closed with its check value).
  virtual bool atCleanEnd() = 0;

  // Exactly n bytes, or false: a short read is the caller's "truncated".
  bool read(void* dst, std::size_t n);
  // The next n bytes (n > 0) in place, consumed, or null on a short read. They stay valid until the
  // next call on the source: a reader converts straight from them into its columns, so the bytes
  // cross memory once between the file and the set. Sources with no buffer of their own read them
  // into one kept here.
  virtual const uint8_t* take(std::size_t n);
  bool skip(uint64_t n);
  // The next `total` bytes as blocks of `blockBytes` (the last holds the rest), each handed to
  // convert(bytes, k) while it is valid, where the source may convert several at once on several
  // threads, in any order: block k's conversion must touch nothing another block's does. False when the
  // source leaves the blocks to the caller, who takes them in turn. Otherwise `blocksRead` is the
  // number of blocks before the first that could not be read (all of them when none failed), and
  // every block before it was converted.
  using BlockConvert = std::function<void(const uint8_t* bytes, int k)>;
  virtual bool convertBlocks(uint64_t total, std::size_t blockBytes, const BlockConvert& convert, int& blocksRead);
  // Whether n more bytes can still come: false only when the source knows they cannot.
  bool canDeliver(uint64_t n) const {
    const std::optional<uint64_t> r = remaining();
    return !r || *r >= n;
  }
  const std::string& error() const { return error_; }
  // The read's stop test, asked between chunks: once it answers true, the source delivers nothing
  // more and its error says so.
  void setStop(const std::function<bool()>* stop) { stop_ = stop && *stop ? stop : nullptr; }
  bool stopped() const { return stopped_; }
  // Whether the data ended because the system refused memory the source needed, not at a fault of
  // the data.
  bool ranOut() const { return ranOut_; }

 protected:
  // Asks the stop test; true (with the error set) once it asked the read to end.
  bool stopRequested() {
    if (!stopped_ && stop_ && (*stop_)()) {
      stopped_ = true;
      error_ = kStoppedText;
    }
    return stopped_;
  }
  std::string error_;
  bool ranOut_ = false;

 private:
  static constexpr const char* kStoppedText = "the read was stopped";
  std::vector<uint8_t> taken_;
  const std::function<bool()>* stop_ = nullptr;
  bool stopped_ = false;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::size_t readSome(uint8_t* dst, std::size_t n) override;
  const uint8_t* take(std::size_t n) override;
  std::optional<uint64_t> remaining() const override { return bytes_.size() - pos_; }
  bool atCleanEnd() override { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A file read a chunk at a time through one reused buffer; its length comes from the file system.
// Large reads go from the file straight to their destination, and take() hands out the buffer
// itself. (Mapping the file instead was measured slower: on virtual machines each newly mapped page
// costs a trap on first touch, far more than the kernel's copy of it.)
// Long runs of blocks are read and converted by the reading thread and the helper threads that get
// a core meanwhile, each block read into its thread's own buffer: the conversion finds the bytes in
// its own core's cache, and the kernel's copies of several blocks run at once. (A helper reading
// ahead for the reader was measured slower: the reader's core then pulls every line from the
// helper's.)
class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  std::size_t readSome(uint8_t* dst, std::size_t n) override;
  const uint8_t* take(std::size_t n) override;
  std::optional<uint64_t> remaining() const override { return pos_ < size_ ? size_ - pos_ : 0; }
  bool atCleanEnd() override;
  bool convertBlocks(uint64_t total, std::size_t blockBytes, const BlockConvert& convert, int& blocksRead) override;
  // The first bytes of the file without consuming them (fewer when the file is shorter).
  std::size_t peek(uint8_t* dst, std::size_t n);

 private:
  // Reads until the buffer holds at least n bytes (n at most its capacity after making room);
  // false at the end of the file or on a failure.
  bool fillTo(std::size_t n);
  // One read() of the file, retried when interrupted; a failure marks the source failed.
  ssize_t readFile(uint8_t* dst, std::size_t n);
  std::size_t buffered() const { return end_ - begin_; }
  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;  // bytes handed out
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;  // the bytes read and not yet handed out
  bool failed_ = false;
  // This thread's block, kept from one run to the next.
  std::unique_ptr<uint8_t[]> block_;
  std::size_t blockCapacity_ = 0;
};

// Inflates a zlib (wrapped) or gzip stream pulled from another source, one chunk of input at a time.
class InflateSource final : public Source {
 public:
  enum class Wrapper { Zlib, Gzip };
  InflateSource(Source& in, Wrapper wrapper);
  ~InflateSource() override;
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;
  std::size_t readSome(uint8_t* dst, std::size_t n) override;
  bool atCleanEnd() override;

 private:
  Source& in_;
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
  bool inputDone_ = false;
  // The compressed input, taken once at its first use and never cleared.
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const void* src, std::size_t n) = 0;
  // Flushes what is buffered and closes any stream; false when anything failed.
  virtual bool finish() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

class MemorySink final : public Sink {
 public:
  bool write(const void* src, std::size_t n) override;
  bool finish() override { return true; }
  std::vector<uint8_t> bytes;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  bool write(const void* src, std::size_t n) override;
  bool finish() override;

 private:
  std::FILE* file_;
};

class DeflateSink final : public Sink {
 public:
  DeflateSink(Sink& out, InflateSource::Wrapper wrapper);
  ~DeflateSink() override;
  DeflateSink(const DeflateSink&) = delete;
  DeflateSink& operator=(const DeflateSink&) = delete;
  bool write(const void* src, std::size_t n) override;
  bool finish() override;

 private:
  bool pump(int flush);
  Sink& out_;
  z_stream z_{};
  bool ready_ = false;
  bool finished_ = false;
  std::vector<uint8_t> buffer_;
};

// A byte sink that collects values of one record layout and hands them on in blocks.
class BlockWriter {
 public:
  explicit BlockWriter(Sink& sink) : sink_(sink) { buffer_.reserve(kChunk); }
  void bytes(const void* src, std::size_t n) {
    if (buffer_.size() + n > kChunk || n >= kDirect) flush();
    if (n >= kDirect) {
      ok_ = ok_ && sink_.write(src, n);
      return;
    }
    const auto* p = static_cast<const uint8_t*>(src);
    buffer_.insert(buffer_.end(), p, p + n);
  }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  template <class T>
  void big(T v);
  template <class T>
  void little(T v) { bytes(&v, sizeof v); }
  bool flush() {
    if (!buffer_.empty()) ok_ = ok_ && sink_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  Sink& sink_;
  std::vector<uint8_t> buffer_;
  bool ok_ = true;
};

inline uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

// The bits of a 2-, 4- or 8-byte value turned around (floats included, bit for bit).
template <class T>
T byteSwapped(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    U u;
    std::memcpy(&u, &v, sizeof u);
    u = swap(u);
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
}

template <class T>
void BlockWriter::big(T v) {
  v = byteSwapped(v);
  bytes(&v, sizeof v);
}

// Values read from a source in a byte order; false on a short read.
template <class T>
bool readLittle(Source& in, T& v) {
  return in.read(&v, sizeof v);
}
template <class T>
bool readBig(Source& in, T& v) {
  if (!in.read(&v, sizeof v)) return false;
  v = byteSwapped(v);
  return true;
}
template <class T>
T loadLittle(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
T loadBig(const uint8_t* p) {
  return byteSwapped(loadLittle<T>(p));
}

// A double as the nearest float; finite values beyond the float range become infinite instead of
// the undefined conversion.
inline float toFloat(double d) {
  if (d > double(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (d < -double(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return float(d);
}
// Any number as a 32-bit int: NaN is 0, values outside the range saturate.
inline int32_t toInt32(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(d);
}
inline int32_t toInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace particleio::detail
