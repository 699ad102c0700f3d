#include "host/hyperfile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "host/memory.h"
#include "byte_codec.h"

namespace {

constexpr unsigned char kMagic[4] = {'H', 'Y', 'P', 'F'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 12;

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

}  // namespace

struct HyperFile::Impl {
  LONG mode = 0;  // 0 closed, else FILEOPEN_READ / FILEOPEN_WRITE
  bool in_memory = false;
  std::FILE* file = nullptr;
  std::vector<UCHAR> mem;  // memory stream: everything written, or the bytes to read
  LLONG pos = 0;           // read position
  LLONG size = 0;          // bytes readable
  LONG error = FILEERROR_NONE;
  LONG write_depth = 0;
  Filename name;

  bool Fail(LONG e) {
    if (error == FILEERROR_NONE) error = e;
    return false;
  }
  bool Readable() { return mode == FILEOPEN_READ ? error == FILEERROR_NONE : Fail(FILEERROR_INVALID); }
  bool Writable() { return mode == FILEOPEN_WRITE ? error == FILEERROR_NONE : Fail(FILEERROR_INVALID); }
  LLONG Remaining() const { return size - pos; }

  bool PutRaw(const void* p, std::size_t n) {
    if (n == 0) return true;
    if (in_memory) {
      auto* b = static_cast<const UCHAR*>(p);
      mem.insert(mem.end(), b, b + n);
      return true;
    }
    return std::fwrite(p, 1, n, file) == n || Fail(FILEERROR_WRITE);
  }

  bool GetRaw(void* p, LLONG n) {
    if (n > Remaining()) return Fail(FILEERROR_FILE_END);
    if (n == 0) return true;
    if (in_memory) {
      std::memcpy(p, mem.data() + pos, std::size_t(n));
    } else if (std::fread(p, 1, std::size_t(n), file) != std::size_t(n)) {
      return Fail(FILEERROR_READ);
    }
    pos += n;
    return true;
  }

  bool SkipRaw(LLONG n) {
    if (n < 0) return Fail(FILEERROR_CORRUPT);
    if (n > Remaining()) return Fail(FILEERROR_FILE_END);
    if (!in_memory && fseeko(file, off_t(pos + n), SEEK_SET) != 0) return Fail(FILEERROR_READ);
    pos += n;
    return true;
  }

  // Next kind byte without consuming it; -1 at the end.
  int Peek() {
    if (Remaining() <= 0) return -1;
    if (in_memory) return mem[std::size_t(pos)];
    int c = std::getc(file);
    if (c == EOF) return -1;
    std::ungetc(c, file);
    return c;
  }

  bool Put(HYPERFILEVALUE kind, const unsigned char* payload, std::size_t n) {
    if (!Writable()) return false;
    UCHAR k = UCHAR(kind);
    return PutRaw(&k, 1) && PutRaw(payload, n);
  }

  // Consumes the kind byte when it is the expected one.
  bool TakeKind(HYPERFILEVALUE kind) {
    if (!Readable()) return false;
    int k = Peek();
    if (k < 0) return Fail(FILEERROR_FILE_END);
    if (k != kind) return Fail(FILEERROR_WRONG_VALUE);
    UCHAR b;
    return GetRaw(&b, 1);
  }

  bool Take(HYPERFILEVALUE kind, unsigned char* payload, LLONG n) {
    if (!Readable()) return false;
    if (Remaining() < 1 + n) {
      // Distinguish a value of another kind from a stream that stops inside the value.
      int k = Peek();
      return Fail(k >= 0 && k != kind ? FILEERROR_WRONG_VALUE : FILEERROR_FILE_END);
    }
    return TakeKind(kind) && GetRaw(payload, n);
  }

  template <class T>
  bool TakeScalar(HYPERFILEVALUE kind, T* v) {
    unsigned char b[sizeof(T)];
    if (!Take(kind, b, sizeof(T))) return false;
    if (v) *v = GetValue<T>(b, false);
    return true;
  }

  bool PutCounted(HYPERFILEVALUE kind, const void* data, LLONG count) {
    if (count < 0 || (count > 0 && !data)) return Fail(FILEERROR_INVALID);
    unsigned char n[8];
    PutValue(n, count, false);
    return Put(kind, n, 8) && PutRaw(data, std::size_t(count));
  }

  // The count of a counted value, checked against the bytes left.
  bool TakeCount(HYPERFILEVALUE kind, LLONG* count) {
    unsigned char n[8];
    if (!Take(kind, n, 8)) return false;
    LLONG c = GetValue<LLONG>(n, false);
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

  bool Finish() {
    bool ok = true;
    if (file) {
      ok = std::fclose(file) == 0;
      file = nullptr;
      if (!ok && mode == FILEOPEN_WRITE) Fail(FILEERROR_CLOSE);
    }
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

HyperFile::HyperFile() : d_(std::make_unique<Impl>()) {}

HyperFile::~HyperFile() { d_->Finish(); }

Bool HyperFile::Open(LONG ident, const Filename& name, LONG mode, LONG error_dialog) {
  if (mode != FILEOPEN_READ && mode != FILEOPEN_WRITE) {
    d_->Reset(0, false, name);
    return d_->Fail(FILEERROR_INVALID);
  }
  d_->Reset(mode, false, name);
  if (mode == FILEOPEN_READ) {
    if (!GeFExist(name)) return d_->OpenFailed(FILEERROR_OPEN);
    d_->file = std::fopen(name.Path().c_str(), "rb");
    if (!d_->file) return d_->OpenFailed(FILEERROR_OPEN);
    if (fseeko(d_->file, 0, SEEK_END) != 0) return d_->OpenFailed(FILEERROR_OPEN);
    d_->size = LLONG(ftello(d_->file));
    if (d_->size < 0 || fseeko(d_->file, 0, SEEK_SET) != 0) return d_->OpenFailed(FILEERROR_OPEN);
    if (!d_->CheckHeader(ident)) return d_->OpenFailed(FILEERROR_CORRUPT);
    return TRUE;
  }
  d_->file = std::fopen(name.Path().c_str(), "wb");
  if (!d_->file) return d_->OpenFailed(FILEERROR_OPEN);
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

namespace {
template <class T>
struct Scalar {
  unsigned char b[sizeof(T)];
  explicit Scalar(T v) { PutValue(b, v, false); }
};
}  // namespace

Bool HyperFile::WriteLong(LONG v) { return d_->Put(HYPERFILEVALUE_LONG, Scalar(v).b, 4); }
Bool HyperFile::WriteLLong(LLONG v) { return d_->Put(HYPERFILEVALUE_LLONG, Scalar(v).b, 8); }
Bool HyperFile::WriteWord(SWORD v) { return d_->Put(HYPERFILEVALUE_WORD, Scalar(v).b, 2); }
Bool HyperFile::WriteUWord(UWORD v) { return d_->Put(HYPERFILEVALUE_UWORD, Scalar(v).b, 2); }
Bool HyperFile::WriteBool(Bool v) {
  unsigned char b = v ? 1 : 0;
  return d_->Put(HYPERFILEVALUE_BOOL, &b, 1);
}
Bool HyperFile::WriteSReal(SReal v) { return d_->Put(HYPERFILEVALUE_SREAL, Scalar(v).b, 4); }
Bool HyperFile::WriteReal(Real v) { return d_->Put(HYPERFILEVALUE_REAL, Scalar(v).b, 8); }
Bool HyperFile::WriteLReal(LReal v) { return d_->Put(HYPERFILEVALUE_LREAL, Scalar(v).b, 8); }

Bool HyperFile::WriteVector(const Vector& v) {
  const Real r[3] = {v.x, v.y, v.z};
  unsigned char b[24];
  PutReals(b, r, 3);
  return d_->Put(HYPERFILEVALUE_VECTOR, b, 24);
}

Bool HyperFile::WriteMatrix(const Matrix& m) {
  const Vector* rows[4] = {&m.off, &m.v1, &m.v2, &m.v3};
  Real r[12];
  for (int i = 0; i < 4; ++i) r[3 * i] = rows[i]->x, r[3 * i + 1] = rows[i]->y, r[3 * i + 2] = rows[i]->z;
  unsigned char b[96];
  PutReals(b, r, 12);
  return d_->Put(HYPERFILEVALUE_MATRIX, b, 96);
}

Bool HyperFile::WriteTime(const BaseTime& t) {
  unsigned char b[16];
  PutValue(b, t.GetNumerator(), false);
  PutValue(b + 8, t.GetDenominator(), false);
  return d_->Put(HYPERFILEVALUE_TIME, b, 16);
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

Bool HyperFile::ReadLong(LONG* v) { return d_->TakeScalar(HYPERFILEVALUE_LONG, v); }
Bool HyperFile::ReadLLong(LLONG* v) { return d_->TakeScalar(HYPERFILEVALUE_LLONG, v); }
Bool HyperFile::ReadWord(SWORD* v) { return d_->TakeScalar(HYPERFILEVALUE_WORD, v); }
Bool HyperFile::ReadUWord(UWORD* v) { return d_->TakeScalar(HYPERFILEVALUE_UWORD, v); }
Bool HyperFile::ReadBool(Bool* v) {
  unsigned char b;
  if (!d_->Take(HYPERFILEVALUE_BOOL, &b, 1)) return FALSE;
  // Only a stored 1 is true: readers of stored state flags rely on it.
  if (v) *v = b == 1;
  return TRUE;
}
Bool HyperFile::ReadSReal(SReal* v) { return d_->TakeScalar(HYPERFILEVALUE_SREAL, v); }
Bool HyperFile::ReadReal(Real* v) { return d_->TakeScalar(HYPERFILEVALUE_REAL, v); }
Bool HyperFile::ReadLReal(LReal* v) { return d_->TakeScalar(HYPERFILEVALUE_LREAL, v); }

Bool HyperFile::ReadVector(Vector* v) {
  unsigned char b[24];
  if (!d_->Take(HYPERFILEVALUE_VECTOR, b, 24)) return FALSE;
  Real r[3];
  GetReals(b, r, 3);
  if (v) *v = Vector(r[0], r[1], r[2]);
  return TRUE;
}

Bool HyperFile::ReadMatrix(Matrix* m) {
  unsigned char b[96];
  if (!d_->Take(HYPERFILEVALUE_MATRIX, b, 96)) return FALSE;
  Real r[12];
  GetReals(b, r, 12);
  if (m)
    *m = Matrix(Vector(r[0], r[1], r[2]), Vector(r[3], r[4], r[5]), Vector(r[6], r[7], r[8]),
                Vector(r[9], r[10], r[11]));
  return TRUE;
}

Bool HyperFile::ReadTime(BaseTime* t) {
  unsigned char b[16];
  if (!d_->Take(HYPERFILEVALUE_TIME, b, 16)) return FALSE;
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
  unsigned char b[8];
  PutValue(b, id, false);
  PutValue(b + 4, level, false);
  if (!d_->Put(HYPERFILEVALUE_START, b, 8)) return FALSE;
  ++d_->write_depth;
  return TRUE;
}

Bool HyperFile::WriteChunkEnd() {
  if (d_->mode == FILEOPEN_WRITE && d_->write_depth <= 0) return d_->Fail(FILEERROR_INVALID);
  if (!d_->Put(HYPERFILEVALUE_END, nullptr, 0)) return FALSE;
  --d_->write_depth;
  return TRUE;
}

Bool HyperFile::ReadChunkStart(LONG* id, LONG* level) {
  unsigned char b[8];
  if (!d_->Take(HYPERFILEVALUE_START, b, 8)) return FALSE;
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
  return d_->Put(kind, nullptr, 0);
}

Bool HyperFile::ReadMarker(HYPERFILEVALUE kind) {
  if (!IsMarker(kind)) return d_->Fail(FILEERROR_INVALID);
  return d_->TakeKind(kind);
}
