// Memory blocks compressed by the host's zip service (zlib, deflate levels 0 to 9).
//
// A compressed block is the uncompressed length as 8 bytes, little-endian, then the zlib stream,
// so a reader knows the size before it inflates and can refuse a block larger than it expects:
//
//   void* packed = nullptr; LLONG packedSize = 0;
//   if (GeZipCompressMemory(cells, bytes, 9, &packed, &packedSize)) ... GeFree(packed);
//   void* plain = nullptr; LLONG plainSize = 0;
//   if (GeZipDecompressMemory(packed, packedSize, bytes, &plain, &plainSize)) ... GeFree(plain);
#pragma once

#include "host/types.h"

// The output is a GeAlloc block the caller frees with GeFree. FALSE (nothing allocated) for a
// negative size, a level outside 0 to 9, a null pointer with a size, or when memory is short.
Bool GeZipCompressMemory(const void* data, LLONG size, LONG level, void** out, LLONG* outSize);
// FALSE (nothing allocated) when the block is not a whole compressed block, when its stored
// length is above `limit` or beyond what deflate could have packed into the block (1032:1), or when the stream does not inflate to exactly the stored length.
// An empty block (stored length 0) gives nullptr and 0.
Bool GeZipDecompressMemory(const void* data, LLONG size, LLONG limit, void** out, LLONG* outSize);
// The same into the caller's `outSize` bytes: TRUE when the block holds exactly that many. On
// FALSE the buffer may have been written.
Bool GeZipDecompressMemoryInto(const void* data, LLONG size, void* out, LLONG outSize);
