#include "particleio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

#include "formats.h"

namespace particleio {

using namespace detail;

namespace {

// Extensions the interchange table names whose layouts have no public description at hand here.
constexpr const char* kUnsupported[] = {"bin", "pda", "pdb", "pdb32", "pdb64", "ptc",
                                        "pts", "rib", "xyz", "mc",  "icecache"};

// Nothing thrown inside leaves the library: it becomes the call's error.
std::string failureText(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : std::string("internal failure: ") + e.what();
}

bool isGzip(std::span<const uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

std::string unsupported(const FormatInfo& info, const char* direction) {
  if (info.format == Format::Unknown)
    return "unknown particle file extension \"" + info.extension + "\"";
  return std::string(direction) + " \"" + info.extension + "\" particle files is unsupported";
}

ReadResult parse(Source& plain, bool gzipped, Format format, bool headersOnly) {
  ReadResult result;
  std::unique_ptr<InflateSource> gzip;
  Source* in = &plain;
  if (gzipped) {
    gzip = std::make_unique<InflateSource>(plain, InflateSource::Wrapper::Gzip);
    in = gzip.get();
  }
  ParseState state{headersOnly, false};
  bool ok = false;
  switch (format) {
    case Format::Prt: ok = readPrt(*in, result, state); break;
    case Format::Bgeo: ok = readBgeo(*in, result, state); break;
    case Format::Geo: ok = readGeo(*in, result, state); break;
    case Format::Pdc: ok = readPdc(*in, result, state); break;
    default: result.error = "no reader for this format"; return result;
  }
  if (ok && state.complete && !headersOnly && !in->atCleanEnd())
    result.error = in->error().empty() ? "unexpected data after the particles" : in->error();
  else if (!ok && result.error.empty())
    result.error = "the file is damaged";
  if (!result.error.empty()) result.set = ParticleSet();
  if (result.error.empty() && !headersOnly) result.particleCount = result.set.particleCount();
  return result;
}

bool writeTo(Sink& sink, const ParticleSet& set, Format format, bool compressed, std::string& error) {
  std::unique_ptr<DeflateSink> gzip;
  Sink* out = &sink;
  if (compressed && format != Format::Prt) {
    gzip = std::make_unique<DeflateSink>(sink, InflateSource::Wrapper::Gzip);
    out = gzip.get();
  }
  bool ok = false;
  switch (format) {
    case Format::Prt: ok = writePrt(*out, set, error); break;
    case Format::Bgeo: ok = writeBgeo(*out, set, error); break;
    case Format::Geo: ok = writeGeo(*out, set, error); break;
    case Format::Pdc: ok = writePdc(*out, set, error); break;
    default: error = "no writer for this format"; return false;
  }
  if (ok && gzip && !gzip->finish()) {
    ok = false;
    error = gzip->error();
  }
  if (ok && !sink.finish()) {
    ok = false;
    error = sink.error();
  }
  if (!ok && error.empty()) error = out->error().empty() ? "the file could not be written" : out->error();
  return ok;
}

bool readable(Format f) { return f == Format::Prt || f == Format::Bgeo || f == Format::Geo || f == Format::Pdc; }

ReadResult readFile(const std::string& path, bool headersOnly) {
  ReadResult result;
  const FormatInfo info = formatOf(path);
  if (!readable(info.format)) {
    result.error = path + ": " + unsupported(info, "reading");
    return result;
  }
  try {
    struct Descriptor {
      int fd;
      ~Descriptor() {
        if (fd >= 0) ::close(fd);
      }
    } const file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    const int fd = file.fd;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      result.error = path + ": the file could not be opened";
      return result;
    }
    // A pipe would hold the reader until someone writes, a device never ends: regular files only.
    if (!S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
      result.error = path + ": not a regular file";
      return result;
    }
    // The file is pulled a chunk at a time, so memory grows only with what a reader takes in.
    FileSource source(fd, uint64_t(std::max<off_t>(st.st_size, 0)));
    uint8_t magic[2];
    const bool gzipped = source.peek(magic, 2) == 2 && isGzip(magic);
    result = parse(source, gzipped, info.format, headersOnly);
  } catch (const std::exception& e) {
    result = ReadResult();
    result.error = failureText(e);
  }
  if (!result.error.empty()) result.error = path + ": " + result.error;
  return result;
}

}  // namespace

FormatInfo formatOf(std::string_view path) {
  FormatInfo info;
  const std::size_t slash = path.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = file.find_last_of('.');
  if (dot == std::string_view::npos) return info;
  for (char c : file.substr(dot + 1)) info.extension += char(std::tolower(static_cast<unsigned char>(c)));
  const std::string& e = info.extension;
  if (e == "prt") info.format = Format::Prt;
  else if (e == "bgeo") info.format = Format::Bgeo;
  else if (e == "geo") info.format = Format::Geo;
  else if (e == "pdc") info.format = Format::Pdc;
  else
    for (const char* u : kUnsupported)
      if (e == u) info.format = Format::Unsupported;
  return info;
}

ReadResult read(const std::string& path) { return readFile(path, false); }

ReadResult readHeaders(const std::string& path) { return readFile(path, true); }

ReadResult readBytes(std::span<const uint8_t> bytes, Format format, bool headersOnly) {
  try {
    MemorySource plain(bytes);
    return parse(plain, isGzip(bytes), format, headersOnly);
  } catch (const std::exception& e) {
    ReadResult r;
    r.error = failureText(e);
    return r;
  }
}

BytesResult writeBytes(const ParticleSet& set, Format format, bool compressed) {
  BytesResult result;
  try {
    MemorySink sink;
    if (writeTo(sink, set, format, compressed, result.error)) result.bytes = std::move(sink.bytes);
  } catch (const std::exception& e) {
    result.error = failureText(e);
  }
  return result;
}

WriteResult write(const std::string& path, const ParticleSet& set, bool compressed) {
  WriteResult result;
  const FormatInfo info = formatOf(path);
  if (!readable(info.format)) {
    result.error = path + ": " + unsupported(info, "writing");
    return result;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    result.error = path + ": the file could not be created";
    return result;
  }
  // The writers hand over large blocks already: no second buffer.
  std::setvbuf(file, nullptr, _IONBF, 0);
  bool ok = false;
  try {
    FileSink sink(file);
    ok = writeTo(sink, set, info.format, compressed, result.error);
  } catch (const std::exception& e) {
    result.error = failureText(e);
  }
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    result.error = "the file could not be written";
  }
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    result.error = path + ": " + result.error;
  }
  return result;
}

}  // namespace particleio
