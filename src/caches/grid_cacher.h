// @brief The grid cache (`GridCacher`, engine type 59): records the grids of its linked objects
// (fluid solvers' face velocities, channels, volumes, the surface reconstructor's implicit grid)
// into one file per frame and plays them back.
// Stage 0 reads the frame's headers and hands each object its stored placement (state bit 0x20);
// stage 5 loads the cells, resampling a grid whose placement changed; stage 17 writes the frame.
//
// A frame file: the scene's domain as a grid space record, Long N, N grid headers, then one chunk
// per object (id i from 1) holding a cell block per component: Bool compressed, memory block of
// cell count x 8 bytes (compressed: the host's zip block of them); a channel's chunk ends with its
// box block (kActiveBoxBlock), which files of earlier versions lack.
//
// A played channel switched on is clamped to its range as a value range update does; its active
// box is then the one its file stored, or without one the box its cells give.
//
// Files are outside input. A reader sizes nothing by N, reads headers for min(N, linked objects)
// and drops the rest, refuses resolutions that are not positive, placements that are not finite or
// whose derived fields do not agree with the grid, and blocks that do not come to exactly the
// grid's bytes; a grid is either fully loaded or left as it was. Stage 0 reads the whole frame and
// plays it only when all of it is sound; a refused frame is said once with its path and reason.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "caches/cache_operator_base.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// One grid header in memory: valid = present, placement = the grid's space, values = its
// resolution (cells per axis as stored), layout = the grid kind; list holds the kinds of a scan.
using GridCacheHeader = GridDomain;

enum : LONG {
  kGridCacheParamUnused = 1005,
  kGridCacheParamInterpolation = 1020,
  kGridCacheParamDigits = 1021,
};

// The format id of the grid cache's files is 21 + format (21: "cache").
constexpr LONG kGridCacheFormatBase = 21;

using CacheGrid = EGrid<double, double>;

// Blocks the size of loaded grids. A load reads or inflates into one and swaps it with the grid's
// cells, so a grid is replaced whole, and the cells it had serve the next load of that size (they
// are already paged in, which a fresh block is not).
class GridScratchPool {
 public:
  GridScratchPool() = default;
  // A copy starts empty: blocks are never shared.
  GridScratchPool(const GridScratchPool&) {}
  GridScratchPool& operator=(const GridScratchPool&) = delete;
  ~GridScratchPool();
  // A host block of exactly `bytes`, or null when memory is short.
  void* Take(LLONG bytes);
  // Keeps the block for a later Take; the oldest go beyond a few sizes.
  void Give(void* block, LLONG bytes);

 private:
  struct Block {
    LLONG bytes;
    void* p;
  };
  std::vector<Block> blocks_;
};

// Components a linked object's chunk holds: a channel's grid or a vector's three, a solver's three
// face grids and then the expansion its last step left for the next pressure solve (its divergence
// source), written only when any is left: that carries into the next frame.
constexpr int kCacheGridComponents = 4;
constexpr int kExpansionComponent = 3;
// The grid a linked object writes for component 0 to 3; null when there is nothing to write.
CacheGrid* GetCacheGrid(iBase* object, int component);
// The object's grid that receives component c on loading (the same grids as GetCacheGrid, but
// also when they have no cells yet); null when it has none.
CacheGrid* GetLoadGrid(iBase* object, int component);
// Present, kind, resolution and placement; a null grid or one without cells writes Bool false.
bool WriteGridHeader(HyperFile* hf, const CacheGrid* grid);
// False on a failed read and on a header that describes no sane grid: a resolution that is not
// positive, values that are not finite, derived placement fields (index extent, extent over size,
// scaled origin, cell numbers ...) that do not agree with its resolution, size, cell size and
// origin, or a placement whose cells cannot be numbered in 32 bits. `reason` says which.
bool ReadGridHeader(HyperFile* hf, LONG version, GridCacheHeader& out, std::string* reason = nullptr);
// A placement read from a file, as a grid header's must be (see ReadGridHeader), or the empty
// record of a storage that never had one.
bool IsSaneGridSpace(const GridSpace& space, std::string* reason = nullptr);
// Nothing for a grid without cells; true when the block was written.
bool WriteGridData(HyperFile* hf, const CacheGrid* grid, bool compress);
// Reads one cell block. False when the stream failed (the load ends); `loaded` tells whether the
// grid took the block. A missing grid, one without cells or an absent header drops the block. With
// a pool a block of the grid's own placement goes into a pooled block that replaces the cells.
bool ReadGridData(HyperFile* hf, CacheGrid* grid, const GridCacheHeader& header, std::int32_t interpolation,
                  LONG threads, bool* loaded = nullptr, GridScratchPool* pool = nullptr);
// Reads a whole frame from an open file and checks it without loading anything: the domain record,
// N, every header (see ReadGridHeader), and every chunk's cell blocks of the sizes their header
// states, compressed ones inflating to exactly that. The first `wanted` headers go to `headers`.
// False with the reason at the first fault.
bool CheckGridCacheFrame(HyperFile* hf, std::size_t wanted, std::vector<GridCacheHeader>& headers, std::string& reason);
// A grid at the header's placement holding the block's cells; `out` stays null when the block is
// not exactly the header's size or memory is short. False when the stream failed.
bool ReadStoredGrid(HyperFile* hf, const GridCacheHeader& header, CacheGrid*& out);
// State bit 0x20 = present; when present, the header becomes the object's cached domain.
void ApplyGridHeader(iBase* object, const GridCacheHeader& header);
bool ResampleIntoGrid(const CacheGrid* source, CacheGrid* target, std::int32_t interpolation, LONG threads);
bool GridPlacementDiffers(const GridSpace& a, const GridSpace& b);
bool WriteVecInt3D(HyperFile* hf, const VecInt3D& v);
// One object's grids as a frame holds them, components 0 to 3; null where there is none.
using CacheGridSet = std::array<const CacheGrid*, kCacheGridComponents>;
// A frame's contents into an open file: the domain, the object count, each object's header (its
// component 0) and one chunk per object with its components' cell blocks; after them, for an
// object `boxed` marks, the box block (the active box of each of its components 0 to 2). False at
// the first failed write.
bool WriteGridCacheFrame(HyperFile* hf, const GridSpace& domain, const std::vector<CacheGridSet>& objects,
                         bool compress, const std::vector<bool>& boxed = {});

// The active boxes a chunk's box block holds, one per component grid. A chunk may end with it: a
// Long tag, a Long count (1 to 3), then each box's minimum and maximum as three Longs each. A
// reader that stops at the first value that is not a cell block's Bool skips it.
constexpr LONG kActiveBoxBlock = 1;
struct StoredBoxes {
  int count = 0;  // 0: the chunk held none
  std::array<VecInt3D, 3> min, max;
};
// Reads the block the next value starts, when it is one, for a chunk whose first grid has
// resolution `r` (V and W faces one sample more): false when the stream failed or a box reaches
// beyond that or the count is not 1 to `grids`. Another chunk value leaves `out` empty.
bool ReadBoxBlock(HyperFile* hf, const VecInt3D& r, int grids, StoredBoxes& out, std::string* reason = nullptr);
bool ReadVecInt3D(HyperFile* hf, VecInt3D& v);

class GridCacher : public Cache_OperatorBase {
 public:
  GridCacher(BaseObject* host, TolumScene* scene);
  GridCacher(const GridCacher& other) = default;

  int GetTypeId() const override { return kTypeGridCacher; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // A solver the frame plays is fitted to its stored domain, which joins the scene's box: on the
  // first played frame of a run nothing else may give one (the particles it moves load later).
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  LONG GetFormat() const { return format_; }
  LONG GetCompression() const { return compression_; }

  bool WriteFrame() override;
  // Stage 5: the cells of the frame's file into the linked objects' grids.
  void LoadFrame() override;

 protected:
  LONG NamingFormatId() const override { return kGridCacheFormatBase + format_; }

 private:
  // Stage 0: the headers of the frame to read, handed to the objects.
  void ReadFrameHeaders();
  // Stage 17 of a played frame: the file's cells once more, so that what ran after the stage-5
  // load leaves nothing behind and the next frame goes on from the file; value ranges follow.
  void RestorePlayedFrame();
  // A played channel's cells per its value range where it is switched on, and its active box the
  // one the frame's file stored when the grid is the stored one; a frame of the run's own
  // recording that the clamp changes holds the channel no longer.
  void LeavePlayedChannel(std::size_t index);
  // The position of the cache's host object, added to every stored origin.
  Vec3D<double> HostOffset() const;
  // Whether playing this frame gives back the grids as they are written: its own file, in place.
  bool PlaysAsWritten() { return FrameToRead() == FrameToWrite() && HostOffset() == Vec3D<double>(); }
  // Whether the cache writes and plays grids of the object.
  static bool CachesGridsOf(const iBase* object);
  // A load that stage 0 allowed failed after all: said once, and the frame's file is not written
  // over with what the grids hold.
  void FailPlay(const Filename& path, const std::string& reason, bool ranOut = false);

  std::int32_t interpolation_ = 0;
  LONG compression_ = 0;
  bool playFailed_ = false;  // this frame's load failed
  std::vector<StoredBoxes> boxes_;  // per linked object, of the last load
  GridScratchPool scratch_;
};

// Statistics of the frame the cache would read: present = the file of frame 0 exists; with
// format 0 also the largest resolution per axis and the kinds of the present headers.
GridCacheHeader ScanGridCacheFolder(GridCacher& cache);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
