#include "host/hyperfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "host/memory.h"
#include "byte_codec.h"
#include "pending_output.h"

namespace {

constexpr unsigned char kMagic[4] = {'H', 'Y', 'P', 'F'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 12;

// A file stream's buffer: large enough that system calls cost nothing beside the encoding, small
// enough to keep every open stream cheap.
constexpr std::size_t kBufferBytes = std::size_t(1) << 18;
// A writer's is larger: frames of tens of megabytes written in pieces of 256 KiB spend a third more
// time in the file system than in pieces of 1 MiB.
constexpr std::size_t kWriteBufferBytes = std::size_t(1) << 20;
constexpr LLONG kSmallestBuffer = 4096;

constexpr LLONG kVariable = -2;
constexpr LLONG kUnknown = -1;

// Payload bytes of a kind; kVariable for counted kinds.
LLONG PayloadSize(int kind) {
  switch (kind) {
    case HYPERFILEVALUE_START: return 8;
    case HYPERFILEVALUE_END: return 0;
    case HYPERFILEVALUE_LONG: return 4;
    case HYPERFILEVALUE_LLONG: return 8;
    case HYPERFILEVALUE_WORD:
    case HYPERFILEVALUE_UWORD: return 2;
    case HYPERFILEVALUE_BOOL: return 1;
    case HYPERFILEVALUE_SREAL: return 4;
    case HYPERFILEVALUE_REAL:
    case HYPERFILEVALUE_LREAL: return 8;
    case HYPERFILEVALUE_VECTOR: return 24;
    case HYPERFILEVALUE_MATRIX: return 96;
    case HYPERFILEVALUE_TIME: return 16;
    case HYPERFILEVALUE_STRING:
    case HYPERFILEVALUE_FILENAME:
    case HYPERFILEVALUE_MEMORY: return kVariable;
    default:
      return (kind >= HYPERFILEVALUE_MARKER_FIRST && kind <= HYPERFILEVALUE_MARKER_LAST) ? 0 : kUnknown;
  }
}

bool IsMarker(HYPERFILEVALUE k) { return k >= HYPERFILEVALUE_MARKER_FIRST && k <= HYPERFILEVALUE_MARKER_LAST; }

using hostimpl::bytes::GetValue;
using hostimpl::bytes::PutValue;

void PutReals(unsigned char* out, const Real* v, int n) {
  for (int i = 0; i < n; ++i) PutValue(out + 8 * i, v[i], false);
}
void GetReals(const unsigned char* in, Real* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = GetValue<Real>(in + 8 * i, false);
}

void PutVector(unsigned char* out, const Vector& v) {
  PutValue(out, v.x, false);
  PutValue(out + 8, v.y, false);
  PutValue(out + 16, v.z, false);
}
Vector GetVector(const unsigned char* in) {
  return Vector(GetValue<Real>(in, false), GetValue<Real>(in + 8, false), GetValue<Real>(in + 16, false));
}

// How the array calls encode and decode one value of a fixed-size kind. A short value goes out with
// its kind byte in one store, which writes kSlack bytes past the value; the next value's bytes
// replace them, and the buffer's last kSlack bytes take values one byte at a time.
template <class T>
struct Scalar {
  static constexpr std::size_t kBytes = sizeof(T);
  using Word = std::conditional_t<sizeof(T) <= 2, std::uint32_t, std::uint64_t>;
  static constexpr bool kOneStore = std::endian::native == std::endian::little && sizeof(T) <= 4;
  static constexpr std::size_t kSlack = kOneStore ? sizeof(Word) - 1 - sizeof(T) : 0;
  static void Put(unsigned char* out, const T& v) { PutValue(out, v, false); }
  static void PutTagged(unsigned char* out, UCHAR kind, const T& v) {
    const Word w = Word(kind) | Word(Word(std::bit_cast<hostimpl::bytes::Bits<T>>(v)) << 8);
    std::memcpy(out, &w, sizeof w);
  }
  static T Get(const unsigned char* in) { return GetValue<T>(in, false); }
};
struct VectorValue {
  static constexpr std::size_t kBytes = 24;
  static constexpr bool kOneStore = false;
  static constexpr std::size_t kSlack = 0;
  static void Put(unsigned char* out, const Vector& v) { PutVector(out, v); }
  static void PutTagged(unsigned char*, UCHAR, const Vector&) {}
  static Vector Get(const unsigned char* in) { return GetVector(in); }
};

}  // namespace

struct HyperFile::Impl {
  LONG mode = 0;  // 0 closed, else FILEOPEN_READ / FILEOPEN_WRITE
  bool in_memory = false;
  int fd = -1;
  std::vector<UCHAR> mem;  // memory stream: everything written, or the bytes to read
  // A file stream's own buffer: the bytes not yet written, or the bytes read ahead. Values are
  // encoded into it and decoded from it in place, so the system is called once per buffer, not
  // once per value.
  std::unique_ptr<UCHAR[]> buf;
  std::size_t capacity = 0;
  // Reading: the unread bytes are window[head, tail), window being the buffer of a file or the
  // whole block of a memory stream. They never reach past `size`, and a failure drops them, so
  // bytes in the window are always there to be read.
  const UCHAR* window = nullptr;
  std::size_t head = 0, tail = 0;
  // Writing to a file: buf up to `put` waits to be written, and values go straight into
  // [put, put_end). Both are null for any other stream, and equal once the stream has failed, so
  // one comparison admits a value. They live in the HyperFile, whose inline writes use them.
  UCHAR*& put;
  UCHAR*& put_end;
  LLONG pos = 0;   // read position
  LLONG size = 0;  // bytes readable
  LONG error = FILEERROR_NONE;
  LONG write_depth = 0;
  Filename name;
  hostimpl::PendingOutput out;  // a file writer's temporary file

  Impl(UCHAR*& write_at, UCHAR*& write_end) : put(write_at), put_end(write_end) {}

  bool Fail(LONG e) {
    if (error == FILEERROR_NONE) error = e;
    put_end = put;
    head = tail;
    return false;
  }
  bool Readable() { return mode == FILEOPEN_READ ? error == FILEERROR_NONE : Fail(FILEERROR_INVALID); }
  bool Writable() { return mode == FILEOPEN_WRITE ? error == FILEERROR_NONE : Fail(FILEERROR_INVALID); }
  LLONG Remaining() const { return size - pos; }

  void AllocateBuffer(std::size_t n) {
    buf.reset(new UCHAR[n]);
    capacity = n;
  }

  bool WriteFully(const UCHAR* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        out.NoteError(w < 0 ? errno : EIO);
        return false;
      }
      p += w;
      n -= std::size_t(w);
    }
    return true;
  }

  // Bytes read so far, at most n: short only at the end of the file or on an error.
  std::size_t ReadUpTo(UCHAR* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += std::size_t(r);
    }
    return got;
  }

  // A failed flush drops what it held: the stream has failed and refuses every later value.
  bool Flush() {
    const std::size_t n = std::size_t(put - buf.get());
    put = buf.get();
    const bool ok = WriteFully(buf.get(), n) || Fail(FILEERROR_WRITE);
    put_end = error == FILEERROR_NONE ? put + capacity : put;
    return ok;
  }

  bool PutRaw(const void* p, std::size_t n) {
    if (n == 0) return true;
    auto* b = static_cast<const UCHAR*>(p);
    if (in_memory) {
      mem.insert(mem.end(), b, b + n);
      return true;
    }
    if (n > std::size_t(put_end - put)) {
      if (!Flush()) return false;
      if (n >= capacity) return WriteFully(b, n) || Fail(FILEERROR_WRITE);
    }
    std::memcpy(put, b, n);
    put += n;
    return true;
  }

  // Writes the kind byte and answers where its n payload bytes go (n is at most a matrix); null
  // when the stream refuses the value.
  UCHAR* Begin(HYPERFILEVALUE kind, std::size_t n) {
    if (std::size_t(put_end - put) > n) [[likely]] {
      UCHAR* p = put;
      put += 1 + n;
      *p = UCHAR(kind);
      return p + 1;
    }
    return BeginSlowly(kind, n);
  }

  [[gnu::noinline]] UCHAR* BeginSlowly(HYPERFILEVALUE kind, std::size_t n) {
    if (!Writable()) return nullptr;
    if (!in_memory) return Flush() ? Begin(kind, n) : nullptr;
    const std::size_t at = mem.size();
    mem.resize(at + 1 + n);
    mem[at] = UCHAR(kind);
    return mem.data() + at + 1;
  }

  template <class T>
  bool PutScalar(HYPERFILEVALUE kind, T v) {
    UCHAR* p = Begin(kind, sizeof(T));
    if (!p) return false;
    PutValue(p, v, false);
    return true;
  }

  // n values as n single writes put them, each refused value the same as for a single write.
  template <class Codec, class T>
  bool PutArray(HYPERFILEVALUE kind, const T* v, LLONG n) {
    if (n < 0 || (n > 0 && !v)) return Fail(FILEERROR_INVALID);
    if (n == 0) return Writable();
    constexpr std::size_t whole = 1 + Codec::kBytes;
    if (in_memory) {
      if (!Writable()) return false;
      const std::size_t at = mem.size();
      mem.resize(at + whole * std::size_t(n));
      UCHAR* p = mem.data() + at;
      for (LLONG i = 0; i < n; ++i, p += whole) {
        *p = UCHAR(kind);
        Codec::Put(p + 1, v[i]);
      }
      return true;
    }
    LLONG i = 0;
    while (i < n) {
      // As many as the buffer takes at once; the one after them flushes as a single write would.
      const std::size_t room = std::size_t(put_end - put);
      const LLONG end = i + std::min(LLONG(room / whole), n - i);
      UCHAR* p = put;
      if constexpr (Codec::kOneStore) {
        const LLONG stored = i + std::min(LLONG(room > Codec::kSlack ? (room - Codec::kSlack) / whole : 0), end - i);
        for (; i < stored; ++i, p += whole) Codec::PutTagged(p, UCHAR(kind), v[i]);
      }
      for (; i < end; ++i, p += whole) {
        *p = UCHAR(kind);
        Codec::Put(p + 1, v[i]);
      }
      put = p;
      if (i == n) break;
      UCHAR* b = BeginSlowly(kind, Codec::kBytes);
      if (!b) return false;
      Codec::Put(b, v[i++]);
    }
    return true;
  }

  // n values as n single reads take them; a value another read would refuse fails the same way.
  template <class Codec, class T>
  bool TakeArray(HYPERFILEVALUE kind, T* v, LLONG n) {
    if (n < 0 || (n > 0 && !v)) return Fail(FILEERROR_INVALID);
    if (n == 0) return Readable();
    constexpr std::size_t whole = 1 + Codec::kBytes;
    LLONG i = 0;
    while (i < n) {
      const LLONG fit = std::min(LLONG((tail - head) / whole), n - i);
      const UCHAR* p = window + head;
      const LLONG first = i;
      for (const LLONG end = i + fit; i < end && *p == kind; ++i, p += whole) v[i] = Codec::Get(p + 1);
      head += std::size_t(i - first) * whole;
      pos += LLONG(std::size_t(i - first) * whole);
      if (i == n) break;
      const UCHAR* b = TakeSlowly(kind, LLONG(Codec::kBytes));
      if (!b) return false;
      v[i++] = Codec::Get(b);
    }
    return true;
  }

  // Makes n bytes (n <= capacity) readable at window + head; false when the file ends sooner.
  bool Fill(std::size_t n) {
    if (tail - head >= n) return true;
    if (in_memory) return false;
    std::memmove(buf.get(), buf.get() + head, tail - head);
    tail -= head;
    head = 0;
    // What the file holds beyond `size` (it grew after the open) is not read.
    const LLONG unbuffered = Remaining() - LLONG(tail);
    tail += ReadUpTo(buf.get() + tail, std::size_t(std::min(LLONG(capacity - tail), unbuffered)));
    return tail >= n;
  }

  bool GetRaw(void* p, LLONG n) {
    if (n > Remaining()) return Fail(FILEERROR_FILE_END);
    if (n == 0) return true;
    auto* out = static_cast<UCHAR*>(p);
    const std::size_t want = std::size_t(n);
    const std::size_t have = std::min(want, tail - head);
    std::memcpy(out, window + head, have);
    head += have;
    if (const std::size_t rest = want - have; rest > 0) {
      // Large blocks go straight to the caller; short ones through the buffer.
      if (rest >= capacity) {
        if (ReadUpTo(out + have, rest) != rest) return Fail(FILEERROR_READ);
      } else {
        if (!Fill(rest)) return Fail(FILEERROR_READ);
        std::memcpy(out + have, window + head, rest);
        head += rest;
      }
    }
    pos += n;
    return true;
  }

  bool SkipRaw(LLONG n) {
    if (n < 0) return Fail(FILEERROR_CORRUPT);
    if (n > Remaining()) return Fail(FILEERROR_FILE_END);
    if (std::size_t(n) <= tail - head) {
      head += std::size_t(n);
    } else {
      if (::lseek(fd, off_t(pos + n), SEEK_SET) < 0) return Fail(FILEERROR_READ);
      head = tail = 0;
    }
    pos += n;
    return true;
  }

  // Next kind byte without consuming it; -1 at the end.
  int Peek() {
    if (Remaining() <= 0 || !Fill(1)) return -1;
    return window[head];
  }

  // Consumes a value of `kind` with n payload bytes (n at most a matrix) and answers its payload,
  // valid until the next read; null when the stream holds no such value.
  const UCHAR* Take(HYPERFILEVALUE kind, LLONG n) {
    const std::size_t whole = 1 + std::size_t(n);
    if (tail - head >= whole && window[head] == kind) [[likely]] {
      const UCHAR* payload = window + head + 1;
      head += whole;
      pos += LLONG(whole);
      return payload;
    }
    return TakeSlowly(kind, n);
  }

  [[gnu::noinline]] const UCHAR* TakeSlowly(HYPERFILEVALUE kind, LLONG n) {
    if (!Readable()) return nullptr;
    if (Remaining() < 1 + n) {
      // Distinguish a value of another kind from a stream that stops inside the value.
      int k = Peek();
      Fail(k >= 0 && k != kind ? FILEERROR_WRONG_VALUE : FILEERROR_FILE_END);
      return nullptr;
    }
    const std::size_t whole = 1 + std::size_t(n);
    if (!Fill(whole)) {
      // The file is shorter than it was at open.
      const int k = Peek();
      Fail(k < 0 ? FILEERROR_FILE_END : k != kind ? FILEERROR_WRONG_VALUE : FILEERROR_READ);
      return nullptr;
    }
    if (window[head] != kind) {
      Fail(FILEERROR_WRONG_VALUE);
      return nullptr;
    }
    const UCHAR* payload = window + head + 1;
    head += whole;
    pos += LLONG(whole);
    return payload;
  }

  bool TakeKind(HYPERFILEVALUE kind) { return Take(kind, 0) != nullptr; }

  template <class T>
  bool TakeScalar(HYPERFILEVALUE kind, T* v) {
    const UCHAR* b = Take(kind, sizeof(T));
    if (!b) return false;
    if (v) *v = GetValue<T>(b, false);
    return true;
  }

  bool PutCounted(HYPERFILEVALUE kind, const void* data, LLONG count) {
    if (count < 0 || (count > 0 && !data)) return Fail(FILEERROR_INVALID);
    return PutScalar(kind, count) && PutRaw(data, std::size_t(count));
  }

  // The count of a counted value, checked against the bytes left.
  bool TakeCount(HYPERFILEVALUE kind, LLONG* count) {
    LLONG c = 0;
    if (!TakeScalar(kind, &c)) return false;
    if (c < 0 || c > Remaining()) return Fail(FILEERROR_CORRUPT);
    *count = c;
    return true;
  }

  bool TakeText(HYPERFILEVALUE kind, std::string* out) {
    LLONG count = 0;
    if (!TakeCount(kind, &count)) return false;
    std::string s(std::size_t(count), '\0');
    if (!GetRaw(s.data(), count)) return false;
    *out = std::move(s);
    return true;
  }

  // Consumes one whole value whose kind byte is next; chunk starts and ends adjust depth.
  bool SkipOne(LONG* depth) {
    UCHAR k;
    if (Remaining() <= 0) return Fail(FILEERROR_FILE_END);
    if (!GetRaw(&k, 1)) return false;
    LLONG n = PayloadSize(k);
    if (n == kUnknown) return Fail(FILEERROR_CORRUPT);
    if (k == HYPERFILEVALUE_START) ++*depth;
    if (k == HYPERFILEVALUE_END) --*depth;
    if (n == kVariable) {
      unsigned char c[8];
      if (!GetRaw(c, 8)) return false;
      n = GetValue<LLONG>(c, false);
      if (n < 0 || n > Remaining()) return Fail(FILEERROR_CORRUPT);
    }
    return SkipRaw(n);
  }

  // Passes values until the end of the chunk the stream is in, and consumes that end.
  bool SkipToEnd() {
    if (!Readable()) return false;
    LONG depth = 0;
    while (depth >= 0)
      if (!SkipOne(&depth)) return false;
    return true;
  }

  // closing false: the stream is dropped without Close, and a file being written is abandoned.
  bool Finish(bool closing = true) {
    bool ok = true;
    if (fd >= 0 && mode == FILEOPEN_WRITE) {
      // Only a complete stream replaces the file; anything less leaves the old one.
      ok = closing && error == FILEERROR_NONE && Flush();
      fd = -1;
      if (!ok && error == FILEERROR_INVALID) out.NoteError(EINVAL);
      if (!out.Finish(ok) && ok) {
        Fail(FILEERROR_CLOSE);
        ok = false;
      }
    } else if (fd >= 0) {
      ok = ::close(fd) == 0;
      fd = -1;
      // Readers often free a stream they are done with without Close: read all the same.
      if (ok && error == FILEERROR_NONE) hostimpl::NoteFileRead(name.Path());
    }
    buf.reset();
    capacity = 0;
    put = put_end = nullptr;
    window = nullptr;
    head = tail = 0;
    bool wrote_all = mode != FILEOPEN_WRITE || (ok && error == FILEERROR_NONE);
    mode = 0;
    return wrote_all;
  }

  void Reset(LONG new_mode, bool memory, const Filename& fn) {
    Finish();
    mode = new_mode;
    in_memory = memory;
    mem.clear();
    pos = size = 0;
    error = FILEERROR_NONE;
    write_depth = 0;
    name = fn;
  }

  bool WriteHeader(LONG ident) {
    unsigned char h[kHeaderSize];
    std::memcpy(h, kMagic, 4);
    PutValue(h + 4, std::uint32_t(ident), true);
    PutValue(h + 8, kFormatVersion, false);
    return PutRaw(h, kHeaderSize);
  }

  bool CheckHeader(LONG ident) {
    unsigned char h[kHeaderSize];
    if (Remaining() < LLONG(kHeaderSize)) return Fail(FILEERROR_CORRUPT);
    if (!GetRaw(h, kHeaderSize)) return false;
    if (std::memcmp(h, kMagic, 4) != 0 || GetValue<std::uint32_t>(h + 8, false) != kFormatVersion)
      return Fail(FILEERROR_CORRUPT);
    if (GetValue<std::uint32_t>(h + 4, true) != std::uint32_t(ident)) return Fail(FILEERROR_WRONG_VALUE);
    return true;
  }

  // Closes after a failed open, keeping the cause.
  bool OpenFailed(LONG e) {
    Fail(e);
    LONG cause = error;
    Finish();
    error = cause;
    return false;
  }
};

HyperFile* HyperFile::Alloc() { return gNew(HyperFile); }

void HyperFile::Free(HyperFile*& hf) { gDelete(hf); }

HyperFile::HyperFile() : d_(std::make_unique<Impl>(put_, put_end_)) {}

HyperFile::~HyperFile() { d_->Finish(false); }

Bool HyperFile::Open(LONG ident, const Filename& name, LONG mode, LONG error_dialog) {
  if (mode != FILEOPEN_READ && mode != FILEOPEN_WRITE) {
    d_->Reset(0, false, name);
    return d_->Fail(FILEERROR_INVALID);
  }
  d_->Reset(mode, false, name);
  if (mode == FILEOPEN_READ) {
    if (!GeFExist(name)) return d_->OpenFailed(FILEERROR_OPEN);
    // Only a regular file: a pipe would hold the reader until someone writes, a device never ends.
    d_->fd = ::open(name.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d_->fd < 0) return d_->OpenFailed(FILEERROR_OPEN);
    struct stat st {};
    if (::fstat(d_->fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(d_->fd, F_SETFL, 0) != 0)
      return d_->OpenFailed(FILEERROR_OPEN);
    d_->size = LLONG(::lseek(d_->fd, 0, SEEK_END));
    if (d_->size < 0 || ::lseek(d_->fd, 0, SEEK_SET) != 0) return d_->OpenFailed(FILEERROR_OPEN);
    // A small file needs no more than itself; values of up to a matrix always fit.
    d_->AllocateBuffer(std::size_t(std::clamp<LLONG>(d_->size, kSmallestBuffer, LLONG(kBufferBytes))));
    d_->window = d_->buf.get();
    if (!d_->CheckHeader(ident)) return d_->OpenFailed(FILEERROR_CORRUPT);
    return TRUE;
  }
  d_->fd = d_->out.Begin(name.Path());
  if (d_->fd < 0) return d_->OpenFailed(FILEERROR_OPEN);
  d_->AllocateBuffer(kWriteBufferBytes);
  d_->put = d_->buf.get();
  d_->put_end = d_->put + d_->capacity;
  if (!d_->WriteHeader(ident)) return d_->OpenFailed(FILEERROR_WRITE);
  return TRUE;
}

Bool HyperFile::OpenMemoryWrite(LONG ident) {
  d_->Reset(FILEOPEN_WRITE, true, Filename());
  return d_->WriteHeader(ident);
}

Bool HyperFile::OpenMemoryRead(LONG ident, const void* data, LLONG size) {
  d_->Reset(FILEOPEN_READ, true, Filename());
  if (size < 0 || (size > 0 && !data)) return d_->OpenFailed(FILEERROR_INVALID);
  auto* b = static_cast<const UCHAR*>(data);
  d_->mem.assign(b, b + size);
  d_->size = size;
  d_->window = d_->mem.data();
  d_->tail = std::size_t(size);
  if (!d_->CheckHeader(ident)) return d_->OpenFailed(FILEERROR_CORRUPT);
  return TRUE;
}

const std::vector<UCHAR>& HyperFile::GetMemory() const { return d_->mem; }

std::vector<UCHAR> HyperFile::TakeMemory() { return std::exchange(d_->mem, {}); }

Bool HyperFile::Close() {
  if (d_->mode == 0) return FALSE;
  return d_->Finish();
}

Bool HyperFile::IsOpen() const { return d_->mode != 0; }
LONG HyperFile::GetError() const { return d_->error; }
void HyperFile::SetError(LONG error) {
  if (error != FILEERROR_NONE) d_->Fail(error);
}
Filename HyperFile::GetFilename() const { return d_->name; }

// ---- typed values

Bool HyperFile::WriteLongSlowly(LONG v) { return d_->PutScalar(HYPERFILEVALUE_LONG, v); }
Bool HyperFile::WriteLLongSlowly(LLONG v) { return d_->PutScalar(HYPERFILEVALUE_LLONG, v); }
Bool HyperFile::WriteWordSlowly(SWORD v) { return d_->PutScalar(HYPERFILEVALUE_WORD, v); }
Bool HyperFile::WriteUWordSlowly(UWORD v) { return d_->PutScalar(HYPERFILEVALUE_UWORD, v); }
Bool HyperFile::WriteBoolSlowly(Bool v) { return d_->PutScalar(HYPERFILEVALUE_BOOL, UCHAR(v ? 1 : 0)); }
Bool HyperFile::WriteSRealSlowly(SReal v) { return d_->PutScalar(HYPERFILEVALUE_SREAL, v); }
Bool HyperFile::WriteRealSlowly(Real v) { return d_->PutScalar(HYPERFILEVALUE_REAL, v); }
Bool HyperFile::WriteLRealSlowly(LReal v) { return d_->PutScalar(HYPERFILEVALUE_LREAL, v); }

Bool HyperFile::WriteVectorSlowly(const Vector& v) {
  UCHAR* b = d_->Begin(HYPERFILEVALUE_VECTOR, 24);
  if (!b) return FALSE;
  PutVector(b, v);
  return TRUE;
}

Bool HyperFile::WriteMatrix(const Matrix& m) {
  const Vector* rows[4] = {&m.off, &m.v1, &m.v2, &m.v3};
  Real r[12];
  for (int i = 0; i < 4; ++i) r[3 * i] = rows[i]->x, r[3 * i + 1] = rows[i]->y, r[3 * i + 2] = rows[i]->z;
  UCHAR* b = d_->Begin(HYPERFILEVALUE_MATRIX, 96);
  if (!b) return FALSE;
  PutReals(b, r, 12);
  return TRUE;
}

Bool HyperFile::WriteTime(const BaseTime& t) {
  UCHAR* b = d_->Begin(HYPERFILEVALUE_TIME, 16);
  if (!b) return FALSE;
  PutValue(b, t.GetNumerator(), false);
  PutValue(b + 8, t.GetDenominator(), false);
  return TRUE;
}

Bool HyperFile::WriteString(const String& s) {
  return d_->PutCounted(HYPERFILEVALUE_STRING, s.Std().data(), LLONG(s.Std().size()));
}

Bool HyperFile::WriteFilename(const Filename& f) {
  const std::string& s = f.Path().native();
  return d_->PutCounted(HYPERFILEVALUE_FILENAME, s.data(), LLONG(s.size()));
}

Bool HyperFile::WriteMemory(const void* data, LLONG count) {
  return d_->PutCounted(HYPERFILEVALUE_MEMORY, data, count);
}

Bool HyperFile::WriteLongs(const LONG* v, LLONG n) { return d_->PutArray<Scalar<LONG>>(HYPERFILEVALUE_LONG, v, n); }
Bool HyperFile::WriteWords(const SWORD* v, LLONG n) { return d_->PutArray<Scalar<SWORD>>(HYPERFILEVALUE_WORD, v, n); }
Bool HyperFile::WriteLReals(const LReal* v, LLONG n) {
  return d_->PutArray<Scalar<LReal>>(HYPERFILEVALUE_LREAL, v, n);
}
Bool HyperFile::WriteVectors(const Vector* v, LLONG n) {
  return d_->PutArray<VectorValue>(HYPERFILEVALUE_VECTOR, v, n);
}

Bool HyperFile::ReadLong(LONG* v) { return d_->TakeScalar(HYPERFILEVALUE_LONG, v); }
Bool HyperFile::ReadLLong(LLONG* v) { return d_->TakeScalar(HYPERFILEVALUE_LLONG, v); }
Bool HyperFile::ReadWord(SWORD* v) { return d_->TakeScalar(HYPERFILEVALUE_WORD, v); }
Bool HyperFile::ReadUWord(UWORD* v) { return d_->TakeScalar(HYPERFILEVALUE_UWORD, v); }
Bool HyperFile::ReadBool(Bool* v) {
  const UCHAR* b = d_->Take(HYPERFILEVALUE_BOOL, 1);
  if (!b) return FALSE;
  // Only a stored 1 is true: readers of stored state flags rely on it.
  if (v) *v = *b == 1;
  return TRUE;
}
Bool HyperFile::ReadSReal(SReal* v) { return d_->TakeScalar(HYPERFILEVALUE_SREAL, v); }
Bool HyperFile::ReadReal(Real* v) { return d_->TakeScalar(HYPERFILEVALUE_REAL, v); }
Bool HyperFile::ReadLReal(LReal* v) { return d_->TakeScalar(HYPERFILEVALUE_LREAL, v); }

Bool HyperFile::ReadVector(Vector* v) {
  const UCHAR* b = d_->Take(HYPERFILEVALUE_VECTOR, 24);
  if (!b) return FALSE;
  if (v) *v = GetVector(b);
  return TRUE;
}

Bool HyperFile::ReadLongs(LONG* v, LLONG n) { return d_->TakeArray<Scalar<LONG>>(HYPERFILEVALUE_LONG, v, n); }
Bool HyperFile::ReadWords(SWORD* v, LLONG n) { return d_->TakeArray<Scalar<SWORD>>(HYPERFILEVALUE_WORD, v, n); }
Bool HyperFile::ReadLReals(LReal* v, LLONG n) { return d_->TakeArray<Scalar<LReal>>(HYPERFILEVALUE_LREAL, v, n); }
Bool HyperFile::ReadVectors(Vector* v, LLONG n) { return d_->TakeArray<VectorValue>(HYPERFILEVALUE_VECTOR, v, n); }

Bool HyperFile::ReadMatrix(Matrix* m) {
  const UCHAR* b = d_->Take(HYPERFILEVALUE_MATRIX, 96);
  if (!b) return FALSE;
  Real r[12];
  GetReals(b, r, 12);
  if (m)
    *m = Matrix(Vector(r[0], r[1], r[2]), Vector(r[3], r[4], r[5]), Vector(r[6], r[7], r[8]),
                Vector(r[9], r[10], r[11]));
  return TRUE;
}

Bool HyperFile::ReadTime(BaseTime* t) {
  const UCHAR* b = d_->Take(HYPERFILEVALUE_TIME, 16);
  if (!b) return FALSE;
  LLONG num = GetValue<LLONG>(b, false), den = GetValue<LLONG>(b + 8, false);
  if (den <= 0) return d_->Fail(FILEERROR_CORRUPT);
  if (t) *t = BaseTime(num, den);
  return TRUE;
}

Bool HyperFile::ReadString(String* s) {
  std::string t;
  if (!d_->TakeText(HYPERFILEVALUE_STRING, &t)) return FALSE;
  if (s) *s = String(std::move(t));
  return TRUE;
}

Bool HyperFile::ReadFilename(Filename* f) {
  std::string t;
  if (!d_->TakeText(HYPERFILEVALUE_FILENAME, &t)) return FALSE;
  if (f) *f = Filename(std::filesystem::path(std::move(t)));
  return TRUE;
}

Bool HyperFile::ReadMemory(void** data, LLONG* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  LLONG count = 0;
  if (!d_->TakeCount(HYPERFILEVALUE_MEMORY, &count)) return FALSE;
  if (count == 0) return TRUE;
  if (!data) return d_->SkipRaw(count);
  void* block = GeAlloc(std::size_t(count));
  if (!block) return d_->Fail(FILEERROR_OUTOFMEMORY);
  if (!d_->GetRaw(block, count)) {
    GeFree(block);
    return FALSE;
  }
  *data = block;
  if (size) *size = count;
  return TRUE;
}

Bool HyperFile::ReadMemoryInto(void* buffer, LLONG size, LLONG* stored) {
  if (stored) *stored = 0;
  LLONG count = 0;
  if (!d_->TakeCount(HYPERFILEVALUE_MEMORY, &count)) return FALSE;
  if (stored) *stored = count;
  if (count != size || (count > 0 && !buffer)) {
    d_->SkipRaw(count);
    return FALSE;
  }
  return d_->GetRaw(buffer, count);
}

// ---- chunks and structure

Bool HyperFile::WriteChunkStart(LONG id, LONG level) {
  UCHAR* b = d_->Begin(HYPERFILEVALUE_START, 8);
  if (!b) return FALSE;
  PutValue(b, id, false);
  PutValue(b + 4, level, false);
  ++d_->write_depth;
  return TRUE;
}

Bool HyperFile::WriteChunkEnd() {
  if (d_->mode == FILEOPEN_WRITE && d_->write_depth <= 0) return d_->Fail(FILEERROR_INVALID);
  if (!d_->Begin(HYPERFILEVALUE_END, 0)) return FALSE;
  --d_->write_depth;
  return TRUE;
}

Bool HyperFile::ReadChunkStart(LONG* id, LONG* level) {
  const UCHAR* b = d_->Take(HYPERFILEVALUE_START, 8);
  if (!b) return FALSE;
  if (id) *id = GetValue<LONG>(b, false);
  if (level) *level = GetValue<LONG>(b + 4, false);
  return TRUE;
}

Bool HyperFile::SkipToEndChunk() { return d_->SkipToEnd(); }

Bool HyperFile::ReadChunkEnd() { return d_->SkipToEnd(); }

Bool HyperFile::ReadValueHeader(HYPERFILEVALUE* kind) {
  if (kind) *kind = HYPERFILEVALUE_NONE;
  if (!d_->Readable()) return FALSE;
  int k = d_->Peek();
  if (kind && k >= 0) *kind = HYPERFILEVALUE(k);
  return TRUE;
}

Bool HyperFile::SkipValue() {
  if (!d_->Readable()) return FALSE;
  int k = d_->Peek();
  if (k < 0) return d_->Fail(FILEERROR_FILE_END);
  if (k == HYPERFILEVALUE_END) return d_->Fail(FILEERROR_WRONG_VALUE);
  LONG depth = 0;
  if (!d_->SkipOne(&depth)) return FALSE;
  return depth == 0 || d_->SkipToEnd();
}

Bool HyperFile::WriteMarker(HYPERFILEVALUE kind) {
  if (!IsMarker(kind)) return d_->Fail(FILEERROR_INVALID);
  return d_->Begin(kind, 0) != nullptr;
}

Bool HyperFile::ReadMarker(HYPERFILEVALUE kind) {
  if (!IsMarker(kind)) return d_->Fail(FILEERROR_INVALID);
  return d_->TakeKind(kind);
}
