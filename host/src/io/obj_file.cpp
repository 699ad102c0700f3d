#include "host/obj_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pending_output.h"

Bool WriteObjFile(const std::filesystem::path& file, const PolygonObject* op, const Matrix& mg,
                  const std::string& name) {
  if (!op) return FALSE;
  hostimpl::PendingOutput out;
  const int fd = out.Begin(file);
  if (fd < 0) return FALSE;
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    out.NoteError(errno);
    return out.Finish(false) ? TRUE : FALSE;
  }
  bool ok = std::fprintf(f, "o %s\n", name.c_str()) >= 0;
  const Vector* points = op->GetPointR();
  for (LONG i = 0; ok && i < op->GetPointCount(); ++i) {
    const Vector p = mg * points[i];
    ok = std::fprintf(f, "v %.17g %.17g %.17g\n", p.x, p.y, p.z) >= 0;
  }
  const CPolygon* polygons = op->GetPolygonR();
  for (LONG j = 0; ok && j < op->GetPolygonCount(); ++j) {
    const CPolygon& c = polygons[j];
    ok = c.c == c.d ? std::fprintf(f, "f %ld %ld %ld\n", long(c.a) + 1, long(c.b) + 1, long(c.c) + 1) >= 0
                    : std::fprintf(f, "f %ld %ld %ld %ld\n", long(c.a) + 1, long(c.b) + 1, long(c.c) + 1,
                                   long(c.d) + 1) >= 0;
  }
  ok = ok && std::fflush(f) == 0 && (out.Special() || ::fsync(fd) == 0);
  if (!ok) out.NoteError(errno);
  if (std::fclose(f) != 0 && ok) {
    out.NoteError(errno);
    ok = false;
  }
  out.DescriptorClosed();
  return out.Finish(ok) ? TRUE : FALSE;
}
