/*
 * Picks a format from a file name's extension and runs its reader or writer between a byte stream
 * and a ParticleSet. File reads pass through readFile and reads from memory through readBytes;
 * both end in parse, which adds the inflating layer, runs the reader under the caller's limits and
 * settles the result. Both kinds of write end in writeTo, which adds the deflating layer and
 * finishes the streams. An empty error text means success throughout, and standard exceptions are
 * turned into such a text.
 */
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

// The extensions of the formats, in the order of Format (from Prt); "ptf" is another name of ptc.
constexpr const char* kExtensions[] = {"prt", "bgeo", "geo", "pdc", "bin", "pda", "pdb",
                                       "pdb32", "pdb64", "ptc", "pts", "rib", "xyz", "mc"};
// Extensions the interchange table names whose layouts have no public description at hand here.
constexpr const char* kUnsupported[] = {"icecache"};

// Unknown gives -1 and Unsupported 14, one past the table's last index, so both answer an empty
// text.
const char* extensionOf(Format f) {
  const int i = int(f) - int(Format::Prt);
  return i >= 0 && i < int(std::size(kExtensions)) ? kExtensions[i] : "";
}

// Nothing thrown inside leaves the library: it becomes the call's error.
std::string failureText(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : std::string("internal failure: ") + e.what();
}

bool isGzip(std::span<const uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

// Also serves formats that work in one direction only: reading a rib file gives: reading "rib"
// particle files is unsupported.
std::string unsupported(const FormatInfo& info, const char* direction) {
  if (info.format == Format::Unknown)
    return "unknown particle file extension \"" + info.extension + "\"";
  return std::string(direction) + " \"" + info.extension + "\" particle files is unsupported";
}

ReadResult parse(Source& plain, bool gzipped, Format format, bool headersOnly, const ReadLimits& limits) {
  ReadResult result;
  std::unique_ptr<InflateSource> gzip;
  Source* in = &plain;
  // Both layers get the stop test. Only the pointer to it is passed, so limits must outlive the
  // sources' use here.
  plain.setStop(&limits.stop);
  if (gzipped) {
    gzip = std::make_unique<InflateSource>(plain, InflateSource::Wrapper::Gzip);
    gzip->setStop(&limits.stop);
    in = gzip.get();
  }
  // Begun before any reader runs, so that the set's first column is already charged to the
  // account.
  beginAccount(result.set, &limits.account);
  ParseState state{headersOnly, false};
  bool ok = false, ranOut = false;
  // Caught here, so that what the account holds for the set is given back below.
  try {
  switch (format) {
    case Format::Prt: ok = readPrt(*in, result, state); break;
    case Format::Bgeo: ok = readBgeo(*in, result, state); break;
    case Format::Geo: ok = readGeo(*in, result, state); break;
    case Format::Pdc: ok = readPdc(*in, result, state); break;
    case Format::Bin: ok = readBin(*in, result, state); break;
    case Format::Pda: ok = readPda(*in, result, state); break;
    case Format::Pdb: ok = readPdb(*in, result, state, 0); break;
    case Format::Pdb32: ok = readPdb(*in, result, state, 32); break;
    case Format::Pdb64: ok = readPdb(*in, result, state, 64); break;
    case Format::Ptc: ok = readPtc(*in, result, state); break;
    case Format::Pts: ok = readPts(*in, result, state); break;
    case Format::Xyz: ok = readXyz(*in, result, state); break;
    case Format::Mc: ok = readMc(*in, result, state); break;
    default: result.error = "no reader for this format"; break;
  }
  } catch (const std::exception& e) {
    ok = false;
    // An allocation that fails outside the set's columns does not show in memoryRanOut, so it is
    // remembered here.
    ranOut = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    result.error = failureText(e);
  }
  // Leftover bytes count as an error only after a full read whose reader set state.complete; a
  // header read stops early by design.
  if (ok && state.complete && !headersOnly && !in->atCleanEnd())
    result.error = in->error().empty() ? "unexpected data after the particles" : in->error();
  else if (!ok && result.error.empty())
    result.error = "the file is damaged";
  // A limit met is told as such, whatever the reader made of the short read or the refused room.
  if (in->stopped() || plain.stopped()) {
    // The order decides which cause is reported: the stop test, then the account, then the
    // system's memory. The first two fail the read even if the reader succeeded, while a lack of
    // memory matters only when there is an error to explain.
    result.stopped = true;
    result.error = "the read was stopped";
  } else if (accountRefused(result.set)) {
    result.overLimit = true;
    result.error = "its particles need more memory than the read may take";
  } else if (!result.error.empty() && (ranOut || memoryRanOut(result.set) || in->ranOut() || plain.ranOut())) {
    result.outOfMemory = true;
    result.error = "out of memory";
  }
  // The total lives in the set, so it must be fetched before a failure replaces the set below. On
  // success the bytes stay charged and pass to the caller through accounted.
  result.accounted = endAccount(result.set);
  if (!result.error.empty()) {
    // The columns are freed first, and only then are their bytes given back to the account.
    result.set = ParticleSet();
    if (result.accounted > 0 && limits.account) limits.account(-result.accounted);
    result.accounted = 0;
  }
  // After a header read the set has no particles to count, so the count the reader stored is left
  // alone.
  if (result.error.empty() && !headersOnly) result.particleCount = result.set.particleCount();
  return result;
}

bool writeTo(Sink& sink, const ParticleSet& set, Format format, bool compressed, std::string& error,
             std::string& note) {
  std::unique_ptr<DeflateSink> gzip;
  Sink* out = &sink;
  if (compressed && format != Format::Prt) {
    gzip = std::make_unique<DeflateSink>(sink, InflateSource::Wrapper::Gzip);
    out = gzip.get();
  }
  bool ok = false;
  std::vector<std::string> leftOut;
  switch (format) {
    case Format::Prt: ok = writePrt(*out, set, error); break;
    case Format::Bgeo: ok = writeBgeo(*out, set, error); break;
    case Format::Geo: ok = writeGeo(*out, set, error); break;
    case Format::Pdc: ok = writePdc(*out, set, error); break;
    case Format::Bin: ok = writeBin(*out, set, error, leftOut); break;
    case Format::Pda: ok = writePda(*out, set, error, leftOut); break;
    // Plain pdb is written exactly as pdb32, although reading treats the two differently.
    case Format::Pdb:
    case Format::Pdb32: ok = writePdb(*out, set, error, leftOut, false); break;
    case Format::Pdb64: ok = writePdb(*out, set, error, leftOut, true); break;
    case Format::Ptc: ok = writePtc(*out, set, error, leftOut); break;
    case Format::Rib: ok = writeRib(*out, set, error, leftOut); break;
    case Format::Xyz: ok = writeXyz(*out, set, error, leftOut); break;
    default: error = "no writer for this format"; return false;
  }
  if (!leftOut.empty()) {
    note = std::string("left out of the ") + extensionOf(format) + " file, which has no place for them:";
    // The first name gets a space before it and later ones a comma: for a and b the note ends in:
    // them: "a", "b".
    for (std::size_t k = 0; k < leftOut.size(); ++k) note += (k ? ", \"" : " \"") + leftOut[k] + "\"";
  }
  // The gzip layer sits on top of sink and must finish first, because its closing bytes still have
  // to go into sink.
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

ReadResult readFile(const std::string& path, bool headersOnly, const ReadLimits& limits) {
  ReadResult result;
  const FormatInfo info = formatOf(path);
  if (!canRead(info.format)) {
    result.error = path + ": " + unsupported(info, "reading");
    return result;
  }
  try {
    // Closes the descriptor on every way out, exceptions included. O_NONBLOCK keeps open from
    // waiting on a pipe without a writer; the flag is cleared again once the file proves regular.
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
    // A file of fewer than two bytes is taken as not compressed.
    const bool gzipped = source.peek(magic, 2) == 2 && isGzip(magic);
    result = parse(source, gzipped, info.format, headersOnly, limits);
  } catch (const std::exception& e) {
    // parse catches what its readers throw, so this handles failures around them, such as no
    // memory for the inflating layer.
    result = ReadResult();
    result.outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    result.error = failureText(e);
  }
  if (!result.error.empty()) result.error = path + ": " + result.error;
  return result;
}

}  // namespace

FormatInfo formatOf(std::string_view path) {
  FormatInfo info;
  // The dot is sought only after the last slash, so run.v2/points has no extension. Only the last
  // dot counts: a.prt.gz gives gz, which is Unknown.
  const std::size_t slash = path.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = file.find_last_of('.');
  if (dot == std::string_view::npos) return info;
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char c : file.substr(dot + 1)) info.extension += char(std::tolower(static_cast<unsigned char>(c)));
  // The alias serves the lookup only; info.extension keeps ptf, so messages show the extension the
  // caller used.
  const std::string e = info.extension == "ptf" ? "ptc" : info.extension;
  for (std::size_t k = 0; k < std::size(kExtensions); ++k)
    if (e == kExtensions[k]) info.format = Format(int(Format::Prt) + int(k));
  for (const char* u : kUnsupported)
    if (e == u) info.format = Format::Unsupported;
  return info;
}

// The range test here and in canWrite needs Prt to stay the first real format in the enum and Mc
// the last.
bool canRead(Format f) { return f >= Format::Prt && f <= Format::Mc && f != Format::Rib; }

bool canWrite(Format f) { return f >= Format::Prt && f <= Format::Mc && f != Format::Pts && f != Format::Mc; }

ReadResult read(const std::string& path, const ReadLimits& limits) { return readFile(path, false, limits); }

ReadResult readHeaders(const std::string& path, const ReadLimits& limits) { return readFile(path, true, limits); }

ReadResult readBytes(std::span<const uint8_t> bytes, Format format, bool headersOnly, const ReadLimits& limits) {
  try {
    MemorySource plain(bytes);
    // A format without a reader is not tested for beforehand; parse's default case reports it.
    return parse(plain, isGzip(bytes), format, headersOnly, limits);
  } catch (const std::exception& e) {
    ReadResult r;
    r.outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    r.error = failureText(e);
    return r;
  }
}

BytesResult writeBytes(const ParticleSet& set, Format format, bool compressed) {
  BytesResult result;
  try {
    MemorySink sink;
    // The bytes are moved out only after a complete write, so a failure leaves result.bytes empty.
    if (!canWrite(format)) result.error = "no writer for this format";
    else if (writeTo(sink, set, format, compressed, result.error, result.note)) result.bytes = std::move(sink.bytes);
  } catch (const std::exception& e) {
    result.outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    result.error = failureText(e);
  }
  return result;
}

WriteResult write(const std::string& path, const ParticleSet& set, bool compressed) {
  WriteResult result;
  const FormatInfo info = formatOf(path);
  // Tested before fopen, whose "wb" mode would empty an existing file even for a format that
  // cannot be written.
  if (!canWrite(info.format)) {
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
    ok = writeTo(sink, set, info.format, compressed, result.error, result.note);
  } catch (const std::exception& e) {
    result.error = failureText(e);
  }
  // The file is closed whatever happened before, but a failing close sets the error only if none
  // came earlier.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    result.error = "the file could not be written";
  }
  if (!ok) {
    // The error_code form reports a failed removal without throwing, and it is ignored so that the
    // write's own error is the one returned.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    result.error = path + ": " + result.error;
    result.note.clear();
  }
  return result;
}

}  // namespace particleio
