// The format readers and writers and what they share: the value types of the files and the codec
// of particle records whose fields lie side by side (prt, bgeo). Internal to particleio.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "particleio.h"

namespace particleio::detail {

// Particles decoded or encoded per step in the text format.
constexpr int kBatch = 4096;
// Bytes of records or attribute values decoded or encoded per step: bounds the memory a block takes
// whatever size a file gives its records, and keeps a block in the cache while it is converted.
constexpr std::size_t kBlockBytes = 1 << 18;
// The particles of one step for records of that size: at least one.
inline int batchOf(std::size_t recordSize) {
  return recordSize >= kBlockBytes ? 1 : int(kBlockBytes / std::max<std::size_t>(recordSize, 1));
}

enum class Scalar { I8, U8, I16, U16, I32, U32, I64, U64, F16, F32, F64 };
int scalarSize(Scalar s);
bool isFloat(Scalar s);

// One field of a record: `arity` values of `type` at `offset`, stored in `attribute` of the set
// (-1: read past; on writing, a field of attribute -1 holds the value 1, the w of a bgeo point, and
// one of any other negative attribute holds 0).
struct Field {
  int attribute = -1;
  Scalar type = Scalar::F32;
  int arity = 1;
  int offset = 0;
};

// Where the source converts long runs of blocks itself (Source::convertBlocks), the next `count`
// particles of `particleBytes` bytes each, `batch` a block, each block handed to
// convert(bytes, done, n) with the particles before it; the set must hold them already. False when
// the source leaves the blocks to the caller; else `read` is the particles read, count unless the
// data ended early.
using ParticleBlocks = std::function<void(const uint8_t* bytes, int done, int n)>;
bool convertedBlocks(Source& in, int count, std::size_t particleBytes, int batch, const ParticleBlocks& convert,
                     int& read);

// Reads `count` records of `recordSize` bytes into the set's attributes, a block at a time, adding
// the particles as their bytes arrive. Sets `error` and answers false on a short read.
// `onBlock`, when given, sees each block of records after its fields were stored, with the index of
// its first particle: for fields the codec has no rule for. `hookAttributes` counts the attributes
// of the set beside the fields' that it writes for every particle (the set need not zero them).
using BlockHook = std::function<void(const uint8_t* records, int first, int n)>;
bool readRecords(Source& in, ParticleSet& set, int count, int recordSize, const std::vector<Field>& fields,
                 bool bigEndian, std::string& error, const BlockHook& onBlock = {}, int hookAttributes = 0);
// Writes every particle of the set as one record of 32-bit floats and ints.
// `onBlock`, when given, fills what the fields leave of each block before it is written.
using WriteHook = std::function<void(uint8_t* records, int first, int n)>;
bool writeRecords(BlockWriter& out, const ParticleSet& set, int recordSize, const std::vector<Field>& fields,
                  bool bigEndian, const WriteHook& onBlock = {});

// The values of one attribute stored whole, particle after particle (a.count 32-bit values each),
// read straight into its column; the set grows to `count` particles as they arrive (at once where the
// source knows its length and holds them). `what` names the attribute in errors.
bool readColumn(Source& in, ParticleSet& set, const Attribute& a, int count, bool bigEndian, std::string& error,
                const std::string& what);

// Big-endian doubles of a file, whole, into a column: as toFloat and toInt32 make them, one pass.
void bigDoublesToFloats(float* to, const uint8_t* from, std::size_t values);
void bigDoublesToInts(int32_t* to, const uint8_t* from, std::size_t values);

// A column's values as the big-endian values of a file, one pass.
void floatsToBigDoubles(uint8_t* to, const float* from, std::size_t values);
void intsToBigDoubles(uint8_t* to, const int32_t* from, std::size_t values);
void intsToBig32(uint8_t* to, const int32_t* from, std::size_t values);

// Whether any of these big-endian 32-bit values is `bound` or more.
bool anyBig32AtLeast(const uint8_t* from, std::size_t values, uint32_t bound);

// The conversions above run in the build's baseline instruction set or, where the machine has more,
// a faster one that gives the same bits. True keeps every later conversion to the baseline (tests
// hold the two side by side); call it while nothing is being read or written.
void useBaselineKernels(bool only);

// The set attribute a file attribute becomes: adds it, or answers an invalid handle and the error
// "duplicate attribute" when the name is already taken.
Attribute addFileAttribute(ParticleSet& set, const std::string& name, AttributeType type, std::string& error,
                           bool unset = false);

// Each reader parses from `in` into `out`; `complete` tells whether it consumed the file's whole
// structure, so that the caller may insist nothing follows.
struct ParseState {
  bool headersOnly = false;
  bool complete = false;
};
bool readPrt(Source& in, ReadResult& out, ParseState& state);
bool readBgeo(Source& in, ReadResult& out, ParseState& state);
bool readGeo(Source& in, ReadResult& out, ParseState& state);
bool readPdc(Source& in, ReadResult& out, ParseState& state);
bool readBin(Source& in, ReadResult& out, ParseState& state);
bool readPda(Source& in, ReadResult& out, ParseState& state);
// `layout` 32 or 64 insists on that layout; 0 tells it from the bytes.
bool readPdb(Source& in, ReadResult& out, ParseState& state, int layout);
bool readPtc(Source& in, ReadResult& out, ParseState& state);
bool readPts(Source& in, ReadResult& out, ParseState& state);
bool readXyz(Source& in, ReadResult& out, ParseState& state);
bool readMc(Source& in, ReadResult& out, ParseState& state);

// Each writer writes the whole file to `out`; false with `error` set when the set cannot be written
// in the format or the sink fails. prt deflates its own particle block.
bool writePrt(Sink& out, const ParticleSet& set, std::string& error);
bool writeBgeo(Sink& out, const ParticleSet& set, std::string& error);
bool writeGeo(Sink& out, const ParticleSet& set, std::string& error);
bool writePdc(Sink& out, const ParticleSet& set, std::string& error);
// The writers of formats with a fixed set of places: what has none is named in `leftOut` and not
// written.
bool writeBin(Sink& out, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut);
bool writePda(Sink& out, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut);
bool writePdb(Sink& out, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut, bool wide);
bool writePtc(Sink& out, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut);
bool writeRib(Sink& out, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut);
bool writeXyz(Sink& out, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut);

// The attribute named `name` of that type, or an invalid handle.
inline Attribute attributeOf(const ParticleSet& set, const std::string& name, AttributeType type) {
  const Attribute a = set.attribute(name);
  return a.valid() && a.type == type ? a : Attribute{};
}

// "the file ends early" or the source's own reason.
std::string truncated(const Source& in, const std::string& where);

}  // namespace particleio::detail
