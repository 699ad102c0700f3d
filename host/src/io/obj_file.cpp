/*
 * Writes a mesh or a set of polylines as OBJ text. Both writers check their object, then pass
 * WriteObjText a callback that prints the face or line records after the name and the transformed
 * points. The text goes through a PendingOutput, whose Finish decides whether the file lands under
 * its final name.
 */
#include "host/obj_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pending_output.h"

namespace {

// "o", the points through `mg`, then what `body` writes; written whole or not at all.
template <class Body>
Bool WriteObjText(const std::filesystem::path& file, const std::string& name, const Vector* points, LONG count,
                  const Matrix& mg, Body body) {
  hostimpl::PendingOutput out;
  const int fd = out.Begin(file);
  if (fd < 0) return FALSE;
  std::FILE* f = fdopen(fd, "wb");
  // The descriptor still belongs to `out` here, so Finish closes it and the result is FALSE.
  if (!f) {
    out.NoteError(errno);
    return out.Finish(false) ? TRUE : FALSE;
  }
  bool ok = std::fprintf(f, "o %s\n", name.c_str()) >= 0;
  for (LONG i = 0; ok && i < count; ++i) {
    const Vector p = mg * points[i];
    ok = std::fprintf(f, "v %.17g %.17g %.17g\n", p.x, p.y, p.z) >= 0;
  }
  ok = ok && body(f);
  // The stream's buffer has to reach the descriptor before fsync can put it on the disk.
  ok = ok && std::fflush(f) == 0 && (out.Special() || ::fsync(fd) == 0);
  // Noted before fclose, which may change errno.
  if (!ok) out.NoteError(errno);
  if (std::fclose(f) != 0 && ok) {
    out.NoteError(errno);
    ok = false;
  }
  // fclose has closed the descriptor even when it failed; a second close in Finish could hit a
  // number already reused.
  out.DescriptorClosed();
  return out.Finish(ok) ? TRUE : FALSE;
}

}  // namespace

Bool WriteObjFile(const std::filesystem::path& file, const PolygonObject* op, const Matrix& mg,
                  const std::string& name) {
  if (!op) return FALSE;
  return WriteObjText(file, name, op->GetPointR(), op->GetPointCount(), mg, [op](std::FILE* f) {
    const CPolygon* polygons = op->GetPolygonR();
    for (LONG j = 0; j < op->GetPolygonCount(); ++j) {
      const CPolygon& c = polygons[j];
      // Equal c and d mark a triangle. OBJ counts points from 1, so (0, 1, 2, 2) becomes "f 1 2
      // 3".
      const bool ok = c.c == c.d ? std::fprintf(f, "f %ld %ld %ld\n", long(c.a) + 1, long(c.b) + 1, long(c.c) + 1) >= 0
                                 : std::fprintf(f, "f %ld %ld %ld %ld\n", long(c.a) + 1, long(c.b) + 1, long(c.c) + 1,
                                                long(c.d) + 1) >= 0;
      if (!ok) return false;
    }
    return true;
  });
}

Bool WriteObjPolylines(const std::filesystem::path& file, const LineObject* op, const Matrix& mg,
                       const std::string& name) {
  if (!op) return FALSE;
  // Segments that do not cover the points are refused before anything is written.
  LLONG covered = 0;
  for (LONG s = 0; s < op->GetSegmentCount(); ++s) {
    if (op->GetSegmentR()[s].cnt < 1) return FALSE;
    covered += op->GetSegmentR()[s].cnt;
  }
  if (op->GetSegmentCount() > 0 && covered != op->GetPointCount()) return FALSE;
  return WriteObjText(file, name, op->GetPointR(), op->GetPointCount(), mg, [op](std::FILE* f) {
    auto line = [f](LONG first, LONG count) {
      if (std::fprintf(f, "l") < 0) return false;
      for (LONG i = 0; i < count; ++i)
        if (std::fprintf(f, " %ld", long(first + i) + 1) < 0) return false;
      return std::fprintf(f, "\n") >= 0;
    };
    // Without segments all points form one line; without points no record is written.
    if (op->GetSegmentCount() == 0) return op->GetPointCount() < 1 || line(0, op->GetPointCount());
    // Index of the segment's first point: counts 3 and 2 give "l 1 2 3" and "l 4 5".
    LONG first = 0;
    for (LONG s = 0; s < op->GetSegmentCount(); ++s) {
      if (!line(first, op->GetSegmentR()[s].cnt)) return false;
      first += op->GetSegmentR()[s].cnt;
    }
    return true;
  });
}
