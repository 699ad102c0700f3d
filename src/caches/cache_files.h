// @brief Which file a cache node would write at a frame of the document, from its parameters and
// its simulation's, before any frame has run: what a host asks (MSG_CACHEFILES) so that it never
// runs a frame in which two caches would write one file.
//
//   Filename path;
//   if (CacheFileToWrite(op, kDataBitGrid, 12, path)) ...  // <document folder>/tolum_grid_c4d00012.cache
#pragma once

#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The file the cache node `op` (its kind by data bit: kDataBitGrid, kDataBitParticles or
// kDataBitMesh) writes at the document's frame `frame`. False when it writes none: switched off,
// playing back only, linking nothing, outside a simulation, no folder or a name that is not plain.
// A time window is not looked at: the file is the one the cache writes whenever it writes.
bool CacheFileToWrite(BaseObject* op, LONG dataBit, LONG frame, Filename& out);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
