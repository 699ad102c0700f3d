// The format readers and writers and what they share: the value types of the files and the codec
// of particle records whose fields lie side by side (prt, bgeo). Internal to particleio.
#pragma once

#include <algorithm>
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

// Reads `count` records of `recordSize` bytes into the set's attributes, a block at a time, adding
// the particles as their bytes arrive. Sets `error` and answers false on a short read.
bool readRecords(Source& in, ParticleSet& set, int count, int recordSize, const std::vector<Field>& fields,
                 bool bigEndian, std::string& error);
// Writes every particle of the set as one record of 32-bit floats and ints.
bool writeRecords(BlockWriter& out, const ParticleSet& set, int recordSize, const std::vector<Field>& fields,
                  bool bigEndian);

// The set attribute a file attribute becomes: adds it, or answers an invalid handle and the error
// "duplicate attribute" when the name is already taken.
Attribute addFileAttribute(ParticleSet& set, const std::string& name, AttributeType type, std::string& error);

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

// Each writer writes the whole file to `out`; false with `error` set when the set cannot be written
// in the format or the sink fails. prt deflates its own particle block.
bool writePrt(Sink& out, const ParticleSet& set, std::string& error);
bool writeBgeo(Sink& out, const ParticleSet& set, std::string& error);
bool writeGeo(Sink& out, const ParticleSet& set, std::string& error);
bool writePdc(Sink& out, const ParticleSet& set, std::string& error);

// "the file ends early" or the source's own reason.
std::string truncated(const Source& in, const std::string& where);

}  // namespace particleio::detail
