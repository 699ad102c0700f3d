#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "formats.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace particleio::detail {

namespace {
// The conversions of one instruction set (vector_kernels.inc).
struct Kernels {
  void (*move32)(uint8_t* to, std::size_t toStride, const uint8_t* from, std::size_t fromStride, int n, int arity,
                 bool bigEndian);
  void (*floatsToInts)(int32_t* to, const uint8_t* from, std::size_t stride, int n, bool bigEndian);
  void (*bigDoublesToFloats)(float* to, const uint8_t* from, std::size_t values);
  void (*bigDoublesToInts)(int32_t* to, const uint8_t* from, std::size_t values);
  void (*floatsToBigDoubles)(uint8_t* to, const float* from, std::size_t values);
  void (*intsToBigDoubles)(uint8_t* to, const int32_t* from, std::size_t values);
  bool (*anyBig32AtLeast)(const uint8_t* from, std::size_t values, uint32_t bound);
};
}  // namespace

}  // namespace particleio::detail

#define KERNELS_NS baseline
#define KERNELS_TARGET
#define KERNELS_PSHUFB 0
#include "vector_kernels.inc"
#undef KERNELS_NS
#undef KERNELS_TARGET
#undef KERNELS_PSHUFB

// The build's baseline has no byte shuffle (pshufb), which turns a value around in one step where
// the baseline takes five: machines that have it run a second build of the same code.
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define PARTICLEIO_SHUFFLE_KERNELS 1
#define KERNELS_NS shuffle
#define KERNELS_TARGET __attribute__((target("avx2")))
#define KERNELS_PSHUFB 1
#include "vector_kernels.inc"
#undef KERNELS_NS
#undef KERNELS_TARGET
#undef KERNELS_PSHUFB
#endif

namespace particleio::detail {

namespace {
const Kernels* machineKernels() {
#if defined(PARTICLEIO_SHUFFLE_KERNELS)
  if (__builtin_cpu_supports("avx2")) return &shuffle::kKernels;
#endif
  return &baseline::kKernels;
}
std::atomic<const Kernels*> chosenKernels{machineKernels()};
const Kernels& kernels() { return *chosenKernels.load(std::memory_order_relaxed); }
void move32(uint8_t* to, std::size_t toStride, const uint8_t* from, std::size_t fromStride, int n, int arity,
            bool bigEndian) {
  kernels().move32(to, toStride, from, fromStride, n, arity, bigEndian);
}
}  // namespace

int scalarSize(Scalar s) {
  switch (s) {
    case Scalar::I8:
    case Scalar::U8: return 1;
    case Scalar::I16:
    case Scalar::U16:
    case Scalar::F16: return 2;
    case Scalar::I32:
    case Scalar::U32:
    case Scalar::F32: return 4;
    case Scalar::I64:
    case Scalar::U64:
    case Scalar::F64: return 8;
  }
  return 0;
}

bool isFloat(Scalar s) { return s == Scalar::F16 || s == Scalar::F32 || s == Scalar::F64; }

std::string truncated(const Source& in, const std::string& where) {
  return in.error().empty() ? "the file ends early (" + where + ")" : in.error() + " (" + where + ")";
}

Attribute addFileAttribute(ParticleSet& set, const std::string& name, AttributeType type, std::string& error,
                           bool unset) {
  if (set.attribute(name).valid()) {
    error = "duplicate attribute \"" + name + "\"";
    return {};
  }
  Attribute a = unset ? addUnsetAttribute(set, name, type) : set.addAttribute(name, type);
  if (!a.valid()) error = "out of memory";
  return a;
}

namespace {

float halfToFloat(uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  float v;
  if (exponent == 0)
    v = std::ldexp(float(mantissa), -24);
  else if (exponent == 31)
    v = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    v = std::ldexp(float(mantissa | 0x400), exponent - 25);
  return sign ? -v : v;
}

template <class T>
T load(const uint8_t* p, bool bigEndian) {
  return bigEndian ? loadBig<T>(p) : loadLittle<T>(p);
}

// One value of a field as a double (floats) or a 64-bit int (ints).
double loadFloat(const uint8_t* p, Scalar s, bool big) {
  switch (s) {
    case Scalar::F16: return halfToFloat(load<uint16_t>(p, big));
    case Scalar::F32: return load<float>(p, big);
    case Scalar::F64: return load<double>(p, big);
    default: return 0.0;
  }
}

int64_t loadInt(const uint8_t* p, Scalar s, bool big) {
  switch (s) {
    case Scalar::I8: return int8_t(*p);
    case Scalar::U8: return *p;
    case Scalar::I16: return load<int16_t>(p, big);
    case Scalar::U16: return load<uint16_t>(p, big);
    case Scalar::I32: return load<int32_t>(p, big);
    case Scalar::U32: return load<uint32_t>(p, big);
    case Scalar::I64: return load<int64_t>(p, big);
    case Scalar::U64: {
      const uint64_t u = load<uint64_t>(p, big);
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    default: return 0;
  }
}

// The record bytes converted at once: well inside a core's first-level data cache.
constexpr std::size_t kNearBytes = std::size_t(1) << 14;

// A column's values as bytes, for move32.
template <class T>
uint8_t* bytesOf(T* p) {
  return reinterpret_cast<uint8_t*>(p);
}
template <class T>
const uint8_t* bytesOf(const T* p) {
  return reinterpret_cast<const uint8_t*>(p);
}

}  // namespace

void useBaselineKernels(bool only) { chosenKernels = only ? &baseline::kKernels : machineKernels(); }

void bigDoublesToFloats(float* to, const uint8_t* from, std::size_t values) {
  kernels().bigDoublesToFloats(to, from, values);
}
void bigDoublesToInts(int32_t* to, const uint8_t* from, std::size_t values) {
  kernels().bigDoublesToInts(to, from, values);
}
void floatsToBigDoubles(uint8_t* to, const float* from, std::size_t values) {
  kernels().floatsToBigDoubles(to, from, values);
}
void intsToBigDoubles(uint8_t* to, const int32_t* from, std::size_t values) {
  kernels().intsToBigDoubles(to, from, values);
}
void intsToBig32(uint8_t* to, const int32_t* from, std::size_t values) {
  for (std::size_t done = 0; done < values;) {
    const int n = int(std::min<std::size_t>(values - done, std::size_t(1) << 30));
    move32(to + 4 * done, 4, bytesOf(from + done), 4, n, 1, true);
    done += std::size_t(n);
  }
}
bool anyBig32AtLeast(const uint8_t* from, std::size_t values, uint32_t bound) {
  return kernels().anyBig32AtLeast(from, values, bound);
}

bool convertedBlocks(Source& in, int count, std::size_t particleBytes, int batch, const ParticleBlocks& convert,
                     int& read) {
  int blocks = 0;
  if (!in.convertBlocks(uint64_t(count) * particleBytes, std::size_t(batch) * particleBytes,
                        [&](const uint8_t* bytes, int k) {
                          const int done = k * batch;
                          convert(bytes, done, std::min(batch, count - done));
                        },
                        blocks))
    return false;
  read = int(std::min<int64_t>(int64_t(blocks) * batch, count));
  return true;
}

bool readRecords(Source& in, ParticleSet& set, int count, int recordSize, const std::vector<Field>& fields,
                 bool bigEndian, std::string& error, const BlockHook& onBlock, int hookAttributes) {
  if (!in.canDeliver(uint64_t(count) * uint64_t(recordSize))) {
    error = "the particle count " + std::to_string(count) + " exceeds the data in the file";
    return false;
  }
  std::vector<Attribute> attributes;
  int covered = 0;
  for (const Field& f : fields) {
    attributes.push_back(set.attribute(f.attribute));
    covered += attributes.back().valid();
  }
  // Fields write every value of the particles they add when they cover every attribute: then
  // the set need not zero them first.
  auto add = [&set, unset = covered + hookAttributes == set.attributeCount()](int n) {
    return unset ? addUnsetParticles(set, n) : set.addParticles(n);
  };
  // Where the source knows its length the particles' bytes were found present, so the set takes
  // its memory at once; otherwise it grows a block at a time as the bytes arrive.
  const int base = set.particleCount();
  const bool sized = in.remaining().has_value();
  if (sized && add(count) < 0) {
    error = "out of memory";
    return false;
  }
  const int batch = batchOf(std::size_t(recordSize));
  auto near = [&](const uint8_t* block, int first, int n) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      const Attribute& a = attributes[k];
      if (!a.valid()) continue;
      const int size = scalarSize(f.type);
      const bool floating = isFloat(f.type);
      const uint8_t* src = block + f.offset;
      if (a.type == AttributeType::Int && f.type == Scalar::I32) {
        move32(bytesOf(set.ints(a, first)), 4, src, std::size_t(recordSize), n, 1, bigEndian);
      } else if (a.type == AttributeType::Int && f.type == Scalar::F32) {
        kernels().floatsToInts(set.ints(a, first), src, std::size_t(recordSize), n, bigEndian);
      } else if (a.type == AttributeType::Int) {
        int32_t* dst = set.ints(a, first);
        for (int p = 0; p < n; ++p, src += recordSize)
          dst[p] = floating ? toInt32(loadFloat(src, f.type, bigEndian)) : toInt32(loadInt(src, f.type, bigEndian));
      } else if (f.type == Scalar::F32) {
        move32(bytesOf(set.floats(a, first)), 4 * std::size_t(a.count), src, std::size_t(recordSize), n, a.count,
               bigEndian);
      } else {
        float* dst = set.floats(a, first);
        for (int p = 0; p < n; ++p, src += recordSize)
          for (int c = 0; c < a.count; ++c) {
            const uint8_t* v = src + c * size;
            dst[std::size_t(p) * a.count + c] =
                floating ? toFloat(loadFloat(v, f.type, bigEndian)) : float(loadInt(v, f.type, bigEndian));
          }
      }
    }
    if (onBlock) onBlock(block, first, n);
  };
  // Every field takes its values from a few records at a time, which stay in the core's nearest
  // cache meanwhile: field after field over a whole block would fetch each of its lines once per
  // field. A multiple of four keeps the vector paths whole.
  const int step = std::max(4, int(kNearBytes / std::max<std::size_t>(std::size_t(recordSize), 1)) & ~3);
  auto convert = [&](const uint8_t* block, int first, int n) {
    for (int s = 0; s < n; s += step) near(block + std::size_t(s) * recordSize, first + s, std::min(step, n - s));
  };
  auto ended = [&](int done) {
    error = truncated(in, "after " + std::to_string(done) + " of " + std::to_string(count) + " particles");
    return false;
  };
  int read = 0;
  if (sized && convertedBlocks(
                   in, count, std::size_t(recordSize), batch,
                   [&](const uint8_t* block, int done, int n) { convert(block, base + done, n); }, read))
    return read == count || ended(read);
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    const uint8_t* block = in.take(std::size_t(n) * recordSize);
    if (!block) return ended(done);
    if (!sized && add(n) < 0) {
      error = "out of memory";
      return false;
    }
    convert(block, base + done, n);
    done += n;
  }
  return true;
}

namespace {

// Runs of records this long are written on a thread of their own while the next block is made.
constexpr std::size_t kOverlapMin = std::size_t(1) << 21;

// Blocks written in order, two buffers in turn: on a thread of its own when one starts, so that the
// next block is made while the last is written. A block the thread has not taken up by the time
// its buffer is needed again is written by the caller, so a thread the system does not schedule
// costs the overlap and nothing more. One block is written at a time.
class OverlappedWrites {
 public:
  OverlappedWrites(BlockWriter& out, bool threaded) : out_(out) {
    if (!threaded) return;
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (...) {  // refused (std::system_error), or no memory for its state: the caller writes
    }
  }
  // Unwinding from a block that could not be made: what was handed is written, nothing thrown.
  ~OverlappedWrites() { drain(); }
  OverlappedWrites(const OverlappedWrites&) = delete;
  OverlappedWrites& operator=(const OverlappedWrites&) = delete;
  // The buffer of block k, its earlier block written.
  std::vector<uint8_t>& buffer(int k) {
    Slot& slot = slots_[k % 2];
    std::unique_lock lock(mutex_);
    for (;;) {
      // A write that threw ends the run of blocks: the rest would follow a gap.
      if (thrown_) std::rethrow_exception(thrown_);
      if (slot.state == kFree) return slot.bytes;
      // Blocks before this buffer's last are written: it holds the next to write.
      if (slot.state == kPending && !writing_) writeNext(lock);
      else changed_.wait(lock);
    }
  }
  // Block k made: it is written after those before it.
  void hand(int k) {
    {
      std::lock_guard lock(mutex_);
      slots_[k % 2].state = kPending;
    }
    changed_.notify_all();
  }
  // Writes what is left and stops the thread; false when a write failed, and what a write threw
  // (memory that ran out) is thrown here.
  bool finish() {
    drain();
    if (thrown_) std::rethrow_exception(thrown_);
    return out_.ok();
  }

 private:
  enum State { kFree, kPending, kWriting };
  struct Slot {
    std::vector<uint8_t> bytes;
    State state = kFree;
  };
  void drain() noexcept {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        Slot& next = slots_[next_ % 2];
        if (next.state == kPending && !writing_) writeNext(lock);
        else if (writing_) changed_.wait(lock);
        else break;
      }
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_) return;
      if (slots_[next_ % 2].state == kPending && !writing_) writeNext(lock);
      else changed_.wait(lock);
    }
  }
  // Writes the next block, the lock released meanwhile. Whatever the write throws is kept for the
  // caller, on either thread, and the state is as after any write, so that no one waits for it.
  void writeNext(std::unique_lock<std::mutex>& lock) noexcept {
    Slot& slot = slots_[next_ % 2];
    slot.state = kWriting;
    writing_ = true;
    ++next_;
    std::exception_ptr thrown;
    if (!thrown_) {
      lock.unlock();
      try {
        out_.bytes(slot.bytes.data(), slot.bytes.size());
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
    }
    if (thrown) thrown_ = thrown;
    slot.state = kFree;
    writing_ = false;
    changed_.notify_all();
  }
  BlockWriter& out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot slots_[2];
  int next_ = 0;  // the next block to write
  bool writing_ = false;
  bool stop_ = false;
  std::exception_ptr thrown_;  // by a block's write
  std::thread thread_;
};

}  // namespace

bool writeRecords(BlockWriter& out, const ParticleSet& set, int recordSize, const std::vector<Field>& fields,
                  bool bigEndian, const WriteHook& onBlock) {
  std::vector<Attribute> attributes;
  for (const Field& f : fields) attributes.push_back(set.attribute(f.attribute));
  const int batch = batchOf(std::size_t(recordSize));
  const int count = set.particleCount();
  // What the writer holds goes first, before the blocks are handed out.
  if (!out.flush()) return false;
  OverlappedWrites writes(out, uint64_t(count) * uint64_t(recordSize) >= kOverlapMin);
  for (int done = 0, k = 0; done < count; ++k) {
    const int n = std::min(batch, count - done);
    std::vector<uint8_t>& block = writes.buffer(k);
    // The writers' fields tile the record, so every byte of the block is written below; the
    // constant fields only in each buffer's first block, the largest, as the buffer keeps them.
    block.resize(std::size_t(n) * recordSize);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const Field& field = fields[f];
      const Attribute& a = attributes[f];
      uint8_t* dst = block.data() + field.offset;
      if (!a.valid() && k >= 2) continue;
      if (!a.valid()) {
        const float constant = field.attribute == -1 ? 1.0f : 0.0f;
        uint32_t bits;
        std::memcpy(&bits, &constant, 4);
        if (bigEndian) bits = swap(bits);
        // Held here: the stores below may alias the field, which would reload it every record.
        const int arity = field.arity;
        for (int p = 0; p < n; ++p, dst += recordSize)
          for (int c = 0; c < arity; ++c) std::memcpy(dst + c * 4, &bits, 4);
      } else if (a.type == AttributeType::Int) {
        move32(dst, std::size_t(recordSize), bytesOf(set.ints(a, done)), 4, n, 1, bigEndian);
      } else {
        move32(dst, std::size_t(recordSize), bytesOf(set.floats(a, done)), 4 * std::size_t(a.count), n, a.count,
               bigEndian);
      }
    }
    if (onBlock) onBlock(block.data(), done, n);
    writes.hand(k);
    done += n;
  }
  return writes.finish() && out.flush();
}

}  // namespace particleio::detail

namespace particleio::detail {

bool readColumn(Source& in, ParticleSet& set, const Attribute& a, int count, bool bigEndian, std::string& error,
                const std::string& what) {
  const std::size_t stride = 4 * std::size_t(a.count);
  if (!in.canDeliver(uint64_t(count) * stride)) {
    error = what + " exceeds the data in the file";
    return false;
  }
  // Only the particles this column adds are unset: they are written below.
  auto grow = [&set](int n) { return set.attributeCount() == 1 ? addUnsetParticles(set, n) : set.addParticles(n); };
  if (in.remaining() && set.particleCount() < count && grow(count - set.particleCount()) < 0) {
    error = "out of memory";
    return false;
  }
  const int batch = batchOf(stride);
  auto ended = [&](int done) {
    error = truncated(in, what + " after " + std::to_string(done) + " of " + std::to_string(count) + " particles");
    return false;
  };
  int read = 0;
  if (in.remaining() && convertedBlocks(
                            in, count, stride, batch,
                            [&](const uint8_t* block, int done, int n) {
                              uint8_t* dst = a.type == AttributeType::Int ? bytesOf(set.ints(a, done))
                                                                          : bytesOf(set.floats(a, done));
                              move32(dst, 4, block, 4, n * a.count, 1, bigEndian);
                            },
                            read))
    return read == count || ended(read);
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    if (set.particleCount() < done + n && grow(done + n - set.particleCount()) < 0) {
      error = "out of memory";
      return false;
    }
    uint8_t* dst = a.type == AttributeType::Int ? bytesOf(set.ints(a, done)) : bytesOf(set.floats(a, done));
    // Values in our byte order go straight to the column. Others are turned around on their way
    // from the source's buffer, while it is in the cache: the kernel's large copies bypass it, so
    // turning them around in the column would pass through memory twice.
    const uint8_t* src = bigEndian ? in.take(std::size_t(n) * stride) : (in.read(dst, std::size_t(n) * stride) ? dst : nullptr);
    if (!src) return ended(done);
    if (bigEndian) move32(dst, 4, src, 4, n * a.count, 1, true);
    done += n;
  }
  return true;
}

}  // namespace particleio::detail
