// HyperFile: the host's stream of kind-tagged values with nestable chunks.
//
// Byte format (little-endian unless noted):
//   header   "HYPF", the caller's 32-bit identifier (big-endian, so 'ketl' reads as ketl),
//            format version 1 (u32)
//   value    kind byte, then its payload:
//            Long i32 | LLong i64 | Word i16 | UWord u16 | Bool u8 | SReal f32 | Real f64 | LReal f64 |
//            Vector 3 x f64 | Matrix 12 x f64 (off, v1, v2, v3) | Time i64 num, i64 den |
//            String, Filename, Memory: i64 byte count, the bytes |
//            chunk start: i32 id, i32 level | chunk end: nothing |
//            marker kinds (0x40..0x7f): nothing; upper layers put their own typed values after them
//   container  marker 0x40, Long container id, Long count, per value in id order Long id and the value
//   value      (`GeData`) Long type, then by type: nothing (DA_NIL) | Long | Real | Vector | Matrix | Time |
//            String | Filename | container | LLong link id (see below) | custom data: a chunk (type id,
//            level 0) holding what the type's `Write` wrote
//            A link id is the target's unique id, or, while a document is written or read, the
//            target's number in that document (0: empty, or a node outside the document).
//
// Every read checks the kind byte. A failure of any kind (another kind, the end of the stream, a
// corrupt length) latches: every later read or write fails and GetError reports the first cause.
// Lengths are checked against the bytes left before anything is allocated.
//
// The fixed-size writes are inline: a value that fits the file buffer is encoded straight into it,
// anything else (a full buffer, a memory stream, a latched failure) takes the out-of-line path. The
// array calls write and read exactly the bytes of as many single calls, in one call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "host/base_time.h"
#include "host/file_system.h"
#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

enum HYPERFILEVALUE : LONG {
  HYPERFILEVALUE_NONE = 0,
  HYPERFILEVALUE_START = 1,  // chunk start
  HYPERFILEVALUE_END = 2,    // chunk end
  HYPERFILEVALUE_LONG = 3,
  HYPERFILEVALUE_LLONG = 4,
  HYPERFILEVALUE_WORD = 5,
  HYPERFILEVALUE_UWORD = 6,
  HYPERFILEVALUE_BOOL = 7,
  HYPERFILEVALUE_SREAL = 8,
  HYPERFILEVALUE_REAL = 9,
  HYPERFILEVALUE_LREAL = 10,
  HYPERFILEVALUE_VECTOR = 11,
  HYPERFILEVALUE_MATRIX = 12,
  HYPERFILEVALUE_TIME = 13,
  HYPERFILEVALUE_STRING = 14,
  HYPERFILEVALUE_FILENAME = 15,
  HYPERFILEVALUE_MEMORY = 16,
  // Markers carry no payload; a layer above opens its own structures with them.
  HYPERFILEVALUE_MARKER_FIRST = 0x40,
  HYPERFILEVALUE_CONTAINER = 0x40,
  HYPERFILEVALUE_MARKER_LAST = 0x7f,
};

class BaseContainer;
class GeData;

class HyperFile {
 public:
  static HyperFile* Alloc();
  static void Free(HyperFile*& hf);

  HyperFile();
  ~HyperFile();  // closes
  HyperFile(const HyperFile&) = delete;
  HyperFile& operator=(const HyperFile&) = delete;

  // mode FILEOPEN_READ or FILEOPEN_WRITE (write replaces the file); the error dialog is ignored.
  // Reading checks the identifier written by the writer.
  Bool Open(LONG ident, const Filename& name, LONG mode, LONG error_dialog);
  // The same stream in memory (undo snapshots, clipboard copies).
  Bool OpenMemoryWrite(LONG ident);
  Bool OpenMemoryRead(LONG ident, const void* data, LLONG size);
  // Bytes written so far by a memory writer, header included; stays valid after Close.
  const std::vector<UCHAR>& GetMemory() const;
  // The same bytes handed over without a copy; the writer holds none afterwards.
  std::vector<UCHAR> TakeMemory();
  // A writer answers false when anything failed to reach the file.
  Bool Close();

  Bool IsOpen() const;
  LONG GetError() const;
  // Latches an error found by a layer above (a malformed structure); the first error stays.
  void SetError(LONG error);
  Filename GetFilename() const;

  Bool WriteLong(LONG v) { return Put(HYPERFILEVALUE_LONG, v) || WriteLongSlowly(v); }
  Bool WriteLLong(LLONG v) { return Put(HYPERFILEVALUE_LLONG, v) || WriteLLongSlowly(v); }
  Bool WriteWord(SWORD v) { return Put(HYPERFILEVALUE_WORD, v) || WriteWordSlowly(v); }
  Bool WriteUWord(UWORD v) { return Put(HYPERFILEVALUE_UWORD, v) || WriteUWordSlowly(v); }
  Bool WriteBool(Bool v) { return Put(HYPERFILEVALUE_BOOL, UCHAR(v ? 1 : 0)) || WriteBoolSlowly(v); }
  Bool WriteSReal(SReal v) { return Put(HYPERFILEVALUE_SREAL, v) || WriteSRealSlowly(v); }
  Bool WriteReal(Real v) { return Put(HYPERFILEVALUE_REAL, v) || WriteRealSlowly(v); }
  Bool WriteLReal(LReal v) { return Put(HYPERFILEVALUE_LREAL, v) || WriteLRealSlowly(v); }
  Bool WriteVector(const Vector& v) {
    if (std::size_t(put_end_ - put_) <= 24) [[unlikely]]
      return WriteVectorSlowly(v);
    *put_ = UCHAR(HYPERFILEVALUE_VECTOR);
    Encode(put_ + 1, v.x);
    Encode(put_ + 9, v.y);
    Encode(put_ + 17, v.z);
    put_ += 25;
    return TRUE;
  }
  Bool WriteMatrix(const Matrix& m);
  Bool WriteTime(const BaseTime& t);
  Bool WriteString(const String& s);
  Bool WriteFilename(const Filename& f);
  Bool WriteMemory(const void* data, LLONG count);
  // n values, the same bytes as n single calls; false at the first value a single call would fail
  // on, the values before it written. A negative n, or values missing for a positive n, fails.
  Bool WriteLongs(const LONG* v, LLONG n);
  Bool WriteWords(const SWORD* v, LLONG n);
  Bool WriteLReals(const LReal* v, LLONG n);
  Bool WriteVectors(const Vector* v, LLONG n);

  Bool ReadLong(LONG* v);
  Bool ReadLLong(LLONG* v);
  Bool ReadWord(SWORD* v);
  Bool ReadUWord(UWORD* v);
  Bool ReadBool(Bool* v);  // any non-zero byte is true
  Bool ReadSReal(SReal* v);
  Bool ReadReal(Real* v);
  Bool ReadLReal(LReal* v);
  Bool ReadVector(Vector* v);
  Bool ReadMatrix(Matrix* m);
  Bool ReadTime(BaseTime* t);
  Bool ReadString(String* s);
  Bool ReadFilename(Filename* f);
  // *data is a GeAlloc block the caller frees with GeFree; an empty block gives nullptr and 0.
  Bool ReadMemory(void** data, LLONG* size);
  // A memory block of exactly `size` bytes into the caller's buffer. A block of another size is
  // passed over: FALSE with GetError still 0 and `*stored` its size, the stream going on.
  Bool ReadMemoryInto(void* buffer, LLONG size, LLONG* stored);
  // n values of one kind, as n single calls read them; on a failure the values before it are read.
  Bool ReadLongs(LONG* v, LLONG n);
  Bool ReadWords(SWORD* v, LLONG n);
  Bool ReadLReals(LReal* v, LLONG n);
  Bool ReadVectors(Vector* v, LLONG n);

  Bool WriteChunkStart(LONG id, LONG level);
  Bool WriteChunkEnd();
  // Either pointer may be null.
  Bool ReadChunkStart(LONG* id, LONG* level);
  // Passes what is left of the current chunk, nested chunks included, and its end.
  Bool SkipToEndChunk();
  // Same as SkipToEndChunk: a reader need not have read every value of the chunk.
  Bool ReadChunkEnd();

  // The kind of the next value without consuming it; HYPERFILEVALUE_NONE at the end.
  Bool ReadValueHeader(HYPERFILEVALUE* kind);
  // Passes the next value; a chunk start passes the whole chunk. A chunk end cannot be skipped.
  Bool SkipValue();
  // A payload-free marker (HYPERFILEVALUE_MARKER_FIRST..LAST) for structures built above.
  Bool WriteMarker(HYPERFILEVALUE kind);
  Bool ReadMarker(HYPERFILEVALUE kind);

  // Containers and typed values, custom data through their types' `Write`/`Read`. A custom value
  // whose type is not registered reads as absent (a container leaves that id out); one whose
  // `Write` or `Read` answers FALSE fails the stream. A read fills `bc` or `v` only when it succeeds;
  // `flush` empties the container first, else the values read replace those of the same id.
  Bool WriteContainer(const BaseContainer& bc);
  Bool ReadContainer(BaseContainer* bc, Bool flush);
  Bool WriteGeData(const GeData& v);
  Bool ReadGeData(GeData* v);

 private:
  // Little-endian, independent of the machine's order.
  template <class T>
  static void Encode(UCHAR* out, T v) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
              std::conditional_t<sizeof(T) == 2, std::uint16_t,
              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    const U u = std::bit_cast<U>(v);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &u, sizeof u);
    } else {
      for (std::size_t i = 0; i < sizeof u; ++i) out[i] = UCHAR(u >> (8 * i));
    }
  }

  // The value into the file buffer when it fits there; false leaves everything to the slow path.
  template <class T>
  bool Put(HYPERFILEVALUE kind, T v) {
    if (std::size_t(put_end_ - put_) <= sizeof(T)) [[unlikely]]
      return false;
    *put_ = UCHAR(kind);
    Encode(put_ + 1, v);
    put_ += 1 + sizeof(T);
    return true;
  }

  Bool WriteLongSlowly(LONG v);
  Bool WriteLLongSlowly(LLONG v);
  Bool WriteWordSlowly(SWORD v);
  Bool WriteUWordSlowly(UWORD v);
  Bool WriteBoolSlowly(Bool v);
  Bool WriteSRealSlowly(SReal v);
  Bool WriteRealSlowly(Real v);
  Bool WriteLRealSlowly(LReal v);
  Bool WriteVectorSlowly(const Vector& v);

  // Writing to a file: the buffer's bytes up to put_ wait to be written, and a value goes straight
  // into [put_, put_end_). Both are null for any other stream, and equal once the stream has failed.
  UCHAR* put_ = nullptr;
  UCHAR* put_end_ = nullptr;
  struct Impl;
  std::unique_ptr<Impl> d_;
};
