/*
 * Holds the record of a run folder, writes it as text and reads it back, and does the file work
 * around it: digests, the folder lock, atomic writes, synced appends and deletion. The owner_ map
 * ties each listed path to one frame, or to kNoFrame, and the per-frame lists must agree with it.
 * Text writes format 4; ReadRunRecord also reads earlier formats, filling the record through the
 * same List, Mark and Keep calls. Two process-wide path buffers, each guarded by an atomic flag,
 * let an interrupted process remove its lock and its temporary file.
 */
#include "run_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <climits>
#include <sstream>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "host/file_system.h"
#include "host/output_files.h"

#ifndef TOLUM_VERSION
#define TOLUM_VERSION "unknown"
#endif

namespace tolum {

namespace fs = std::filesystem;

const char* ProgramVersion() { return TOLUM_VERSION; }

std::string ContentHash(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  // The cast to an unsigned byte keeps values of 0x80 and above from being sign-extended into the
  // high bits, and unsigned multiplication wraps by definition.
  for (const char c : bytes) h = (h ^ std::uint8_t(c)) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Makes any name fit on one line of the record. Control bytes become \xNN, a backslash is doubled
// and an empty name becomes \-, which no other name can produce. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays readable. A newline between a and b gives a\x0ab.
std::string EscapeName(std::string_view name) {
  if (name.empty()) return "\\-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto b = std::uint8_t(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    } else {
      if (c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

// The strict inverse of EscapeName: each name has one accepted spelling. Raw control bytes,
// upper-case hex digits and empty text are refused. After FALSE, `name` may hold the part decoded
// so far.
bool UnescapeName(std::string_view text, std::string& name) {
  name.clear();
  if (text == "\\-") return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = std::uint8_t(text[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b != '\\') {
      name += char(b);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      name += '\\';
      ++i;
      continue;
    }
    // Only a byte that must be escaped is: any other spelling would be a second one of the name.
    const int hi = i + 3 < text.size() && text[i + 1] == 'x' ? digit(text[i + 2]) : -1;
    const int lo = hi >= 0 ? digit(text[i + 3]) : -1;
    const int value = hi * 16 + lo;
    // \x41 is refused because the letter A needs no escape, while \x0a is accepted. A short or
    // malformed escape leaves `lo` at -1 and is refused before `value` matters.
    if (lo < 0 || (value >= 0x20 && value != 0x7f)) return false;
    name += char(value);
    i += 3;
  }
  return !text.empty();
}

// kNoFrame has two meanings here: the path is listed without a frame, or it is not listed at all.
LLONG RunRecord::FrameOf(const std::string& path) const {
  const auto it = owner_.find(path);
  return it == owner_.end() ? kNoFrame : it->second;
}

// The reference points into the record, so it must not be used after a call that changes this
// frame's files.
const std::vector<RecordedFile>& RunRecord::FilesOf(LLONG frame) const {
  static const std::vector<RecordedFile> kNone;
  const auto it = files_.find(frame);
  return it == files_.end() ? kNone : it->second;
}

std::vector<std::string> RunRecord::Files() const {
  std::vector<std::string> out;
  out.reserve(owner_.size());
  for (const auto& [frame, files] : files_)
    for (const RecordedFile& f : files) out.push_back(f.path);
  // unframed_ may still name a path that was forgotten or has since moved to a frame; owner_
  // decides whether it counts.
  for (const std::string& p : unframed_)
    if (const auto it = owner_.find(p); it != owner_.end() && it->second == kNoFrame) out.push_back(p);
  return out;
}

void RunRecord::Forget(const std::string& path) {
  const auto it = owner_.find(path);
  if (it == owner_.end()) return;
  // An unframed path leaves its list lazily: Text and Files skip what owner_ no longer holds.
  if (it->second != kNoFrame) {
    auto& list = files_[it->second];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const RecordedFile& f) { return f.path == path; }),
               list.end());
  }
  owner_.erase(it);
}

// Replaces the frame's files with `files` and takes each path away from its earlier owner. If
// frame 3 listed a.exr and frame 5 now completes with it, the path leaves the list of 3. Frame 3
// stays in `frames`, and no marks are changed.
void RunRecord::Complete(LLONG frame, std::vector<RecordedFile> files) {
  // The frame's old paths lose their owner first. Otherwise the duplicate test below would take a
  // file written again for one listed twice and drop it.
  for (const RecordedFile& f : FilesOf(frame)) owner_.erase(f.path);
  files_.erase(frame);
  std::vector<RecordedFile> kept;
  for (RecordedFile& f : files) {
    if (FrameOf(f.path) == frame) continue;  // listed twice in `files`
    Forget(f.path);
    owner_[f.path] = frame;
    kept.push_back(std::move(f));
  }
  files_[frame] = std::move(kept);
  frames.insert(frame);
}

// Keeps `whole` and lacks_ exclusive: a frame marked here is in one of them, and lacks_ gets no
// empty list.
void RunRecord::Mark(LLONG frame, std::vector<std::string> notHeld) {
  if (notHeld.empty()) {
    whole.insert(frame);
    lacks_.erase(frame);
  } else {
    whole.erase(frame);
    lacks_[frame] = std::move(notHeld);
  }
}

// An empty result does not prove a frame whole; a frame that was never marked gives the same.
const std::vector<std::string>& RunRecord::LacksOf(LLONG frame) const {
  static const std::vector<std::string> kNone;
  const auto it = lacks_.find(frame);
  return it == lacks_.end() ? kNone : it->second;
}

void RunRecord::Keep(LLONG frame, std::vector<KeptState> states) {
  if (states.empty()) kept_.erase(frame);
  else kept_[frame] = std::move(states);
}

const std::vector<RunRecord::KeptState>& RunRecord::KeptOf(LLONG frame) const {
  static const std::vector<KeptState> kNone;
  const auto it = kept_.find(frame);
  return it == kept_.end() ? kNone : it->second;
}

// Takes the frame and its marks out of the record, but files named in `keep` stay listed under it.
// Files and Text therefore still report them, although the frame is no longer in `frames`.
void RunRecord::LeaveOut(LLONG frame, const std::set<std::string>& keep) {
  frames.erase(frame);
  whole.erase(frame);
  lacks_.erase(frame);
  kept_.erase(frame);
  const auto it = files_.find(frame);
  if (it == files_.end()) return;
  std::vector<RecordedFile> kept;
  for (RecordedFile& f : it->second) {
    if (keep.count(f.path)) kept.push_back(std::move(f));
    else owner_.erase(f.path);
  }
  it->second = std::move(kept);
}

// The first listing of a path wins, and a second returns FALSE without changing anything. Listing
// a file does not make its frame complete: that takes Complete or a frames line.
bool RunRecord::List(LLONG frame, RecordedFile file) {
  if (!owner_.emplace(file.path, frame).second) return false;
  files_[frame].push_back(std::move(file));
  return true;
}

void RunRecord::ListPending(LLONG frame, const std::string& path) {
  if (owner_.count(path)) return;
  RecordedFile f;
  f.path = path;
  f.pending = true;
  List(frame, std::move(f));
}

bool RunRecord::AddUnframed(const std::string& path) {
  if (!owner_.emplace(path, kNoFrame).second) return false;
  unframed_.push_back(path);
  return true;
}

namespace {

std::string Ranges(const std::set<LLONG>& frames) {
  std::string out;
  for (auto it = frames.begin(); it != frames.end();) {
    // Each pass takes one run of consecutive frames, and the inner loop leaves `it` at the start
    // of the next. Frames 0, 1, 2 and 5 become "0..2 5".
    const LLONG first = *it;
    LLONG last = first;
    while (++it != frames.end() && *it == last + 1) ++last;
    if (!out.empty()) out += ' ';
    out += std::to_string(first);
    if (last != first) out += ".." + std::to_string(last);
  }
  return out;
}

}  // namespace

std::string RunRecord::FrameRanges() const { return Ranges(frames); }

// Marks, lacks and kept lines are written only for frames in `frames`, while file lines are
// written whatever their frame, so files kept by LeaveOut survive a rewrite.
std::string RunRecord::Text() const {
  std::set<LLONG> wholeFrames;
  for (const LLONG f : whole)
    if (frames.count(f)) wholeFrames.insert(f);
  // The format line comes right after the heading because the reader needs it to know whether the
  // names that follow are escaped.
  std::string text = "tolum run record\nformat 4\nscene " + EscapeName(scene) + "\nscene hash " + hash + "\nversion " +
                     version + "\nframes " + FrameRanges() + "\nwhole" +
                     (wholeFrames.empty() ? "" : " " + Ranges(wholeFrames)) + "\n";
  for (const auto& [frame, names] : lacks_)
    if (frames.count(frame))
      for (const std::string& n : names) text += "lacks " + std::to_string(frame) + " " + EscapeName(n) + "\n";
  for (const auto& [frame, states] : kept_)
    if (frames.count(frame))
      for (const KeptState& k : states)
        text += "kept " + std::to_string(frame) + " " + k.digest + " " + EscapeName(k.name) + "\n";
  for (const auto& [frame, files] : files_)
    for (const RecordedFile& f : files)
      text += f.pending ? "pending " + std::to_string(frame) + " " + EscapeName(f.path) + "\n"
                        : (f.output ? "output " : "file ") + std::to_string(frame) + " " + std::to_string(f.size) +
                              " " + f.hash + " " + EscapeName(f.path) + "\n";
  for (const std::string& p : unframed_)
    if (const auto it = owner_.find(p); it != owner_.end() && it->second == kNoFrame)
      text += "written " + EscapeName(p) + "\n";
  for (const auto& [path, frame] : outside_) text += "outside " + std::to_string(frame) + " " + EscapeName(path) + "\n";
  return text;
}

// Streams the file through the hash in pieces of 1 MiB, so memory does not grow with its size. The
// type is checked on the open descriptor, so it is the type of the very file being read. `digest`
// is filled only on success, and its size is the count of bytes read.
bool FileDigest(const fs::path& file, RecordedFile& digest, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "is missing" : errno == ELOOP ? "is a symbolic link" : hostimpl::SystemReason();
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = hostimpl::SystemReason();
  else if (!S_ISREG(st.st_mode)) ok = false, why = S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file";
  XXH3_state_t* state = ok ? XXH3_createState() : nullptr;
  if (ok && (!state || XXH3_64bits_reset(state) != XXH_OK)) ok = false, why = "out of memory";
  std::uintmax_t size = 0;
  if (ok) {
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) ok = false, why = hostimpl::SystemReason();
      if (n <= 0) break;
      XXH3_64bits_update(state, buffer.data(), std::size_t(n));
      size += std::uintmax_t(n);
    }
  }
  if (ok) {
    char text[32];
    std::snprintf(text, sizeof text, "xxh3:%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state)));
    digest.size = size;
    digest.hash = text;
  }
  if (state) XXH3_freeState(state);
  ::close(fd);
  return ok;
}

// Returns why a path may not stand in the record, or an empty string when it may. One spelling per
// path matters because owner_ compares paths as text: a/b and a//b would count as two files.
std::string RecordPathFault(const std::string& path) {
  if (path.empty()) return "is empty";
  if (path[0] == '/') return "is absolute";
  if (std::any_of(path.begin(), path.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; }))
    return "holds a control character";
  std::size_t parts = 0;
  // The bound includes path.size() so that a trailing slash yields one more, empty part. For "a/"
  // the second pass starts at 2, finds nothing and refuses; for "a" the next start is 2, past the
  // end, and the loop stops with one part.
  for (std::size_t at = 0; at <= path.size(); ++parts) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + at, end - at);
    if (part.empty() || part == ".") return "is not in one spelling (an empty or \".\" part)";
    if (part == "..") return "reaches out through \"..\"";
    at = end + 1;
  }
  // The names are reserved at the top of the folder only; sub/log.txt has two parts and passes.
  if (parts == 1 && (path == kRunRecordName || path == "run.lock" || path == "log.txt"))
    return "is the run's own record, lock or log";
  return {};
}

// Applies the spelling rules of RecordPathFault to an absolute path by checking what follows the
// first slash, with control bytes replaced in the copy so that they pass.
std::string OutsidePathFault(const std::string& path) {
  if (path.empty() || path[0] != '/') return "is not absolute";
  if (path.find('\0') != std::string::npos) return "holds a NUL, which no path holds";
  // A folder of the user's may be named with any other byte: escaped, it stands in the line.
  std::string rest = path.substr(1);
  if (rest.empty()) return "is not in one spelling (an empty or \".\" part)";
  for (char& c : rest)
    if (std::uint8_t(c) < 0x20 || c == 0x7f) c = '_';
  const std::string fault = RecordPathFault(rest);
  // The match is by text, so this message must stay identical to the one in RecordPathFault. It is
  // lifted because /log.txt is not the log of the run's folder.
  return fault == "is the run's own record, lock or log" ? std::string() : fault;
}

namespace {

// A line of a record as a refusal shows it: escaped, and cut where a line could not show it.
std::string ShownLine(std::string_view line) {
  constexpr std::size_t kShown = 160;
  return EscapeName(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
}

bool StartsWith(std::string_view s, std::string_view prefix, std::string_view& rest) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  rest = s.substr(prefix.size());
  return true;
}

// Frames are 32-bit in a scene.
bool FrameNumber(std::string_view digits, LLONG& out) {
  // Twelve characters hold any 32-bit frame with its sign and cannot overflow stoll. The test of
  // `used` refuses text after the number, as in 5x.
  if (digits.empty() || digits.size() > 12) return false;
  size_t used = 0;
  try {
    out = std::stoll(std::string(digits), &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == digits.size() && out >= INT32_MIN && out <= INT32_MAX;
}

// The record holds no more of them than kMaxRecordedFrames. FALSE with `why` for anything else.
bool ParseFrames(std::string_view text, std::set<LLONG>& frames, std::string& why) {
  std::istringstream in{std::string(text)};
  for (std::string part; in >> part;) {
    const size_t dots = part.find("..");
    LLONG a = 0, b = 0;
    const std::string_view whole(part);
    if (!FrameNumber(whole.substr(0, dots), a) ||
        (dots != std::string::npos && !FrameNumber(whole.substr(dots + 2), b))) {
      why = "the frames \"" + ShownLine(part) + "\" are no frame numbers of a scene";
      return false;
    }
    if (dots == std::string::npos) b = a;
    if (b < a) {
      why = "the frames \"" + ShownLine(part) + "\" run backwards";
      return false;
    }
    // Checked before the loop, so a huge range is refused without being stored. The range holds b
    // - a + 1 frames, hence >=: with room for 10, 0..9 passes and 0..10 does not. Frames already
    // listed count again.
    if (b - a >= LLONG(kMaxRecordedFrames - frames.size())) {
      why = "it lists more than " + std::to_string(kMaxRecordedFrames) + " frames";
      return false;
    }
    for (LLONG f = a; f <= b; ++f) frames.insert(f);
  }
  return true;
}

// "F SIZE xxh3:HEX PATH" of a file line. FALSE for anything else.
bool ParseFile(std::string_view text, LLONG& frame, RecordedFile& file) {
  // Cuts off the text up to the next space. After three cuts the remainder, spaces included, is
  // the path.
  const auto word = [&](std::string_view& w) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    w = text.substr(0, space);
    text.remove_prefix(space + 1);
    return true;
  };
  std::string_view f, size, hash;
  if (!word(f) || !word(size) || !word(hash) || !FrameNumber(f, frame)) return false;
  // Eighteen digits fit in 64 bits, so the stoull below cannot overflow.
  if (size.empty() || size.size() > 18 ||
      !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Five characters of prefix and 16 hex digits make 21. The length is tested first because the
  // digit test starts at the sixth character.
  if (hash.size() != 21 || hash.substr(0, 5) != "xxh3:" ||
      !std::all_of(hash.begin() + 5, hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  file.size = std::stoull(std::string(size));
  file.hash = std::string(hash);
  file.path = std::string(text);
  return true;
}

}  // namespace

// Parses line by line and stops at the first fault. Damaged hands back an empty record and a
// reason; Stopped leaves the record partly filled. Records of formats 2 and 3 return Read, but
// with `marked` false and no whole frame.
RecordRead ReadRunRecord(const fs::path& folder, RunRecord& record, std::string& why,
                         const std::function<bool()>& stop) {
  record = RunRecord();
  const fs::path file = folder / kRunRecordName;
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as present and is then refused by
  // ReadRegularFile, instead of passing for a folder without a record.
  if (!fs::exists(fs::symlink_status(file, ec))) return RecordRead::None;
  std::string bytes;
  if (!ReadRegularFile(file, kMaxRunRecordBytes, bytes, why)) {
    // The process may open no more files: a limit of the system, not the record's fault.
    const bool limit = errno == EMFILE || errno == ENFILE;
    why = EscapeName(file.string()) + " " + why;
    return limit ? RecordRead::Refused : RecordRead::Damaged;
  }
  // `older` holds until a format line is seen. `begun` is set by the first other non-empty line
  // after the heading, and from then on a format line is refused.
  bool older = true, files = false, begun = false;
  int format = 0;
  std::string fault;
  // Held back until the last line is read: Mark takes a lacking frame out of `whole`, so it has to
  // run after the whole lines, in whatever order the file has them.
  std::map<LLONG, std::vector<std::string>> lacked;
  std::map<LLONG, std::vector<RunRecord::KeptState>> kept;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < bytes.size() && fault.empty();) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + at, end - at);
    at = end + 1;
    if (++lines % 4096 == 0 && stop && stop()) return RecordRead::Stopped;
    const auto refuse = [&](const std::string& what) { fault = "line " + std::to_string(lines) + ": " + what; };
    const auto notOurs = [&](const char* kind) {
      refuse(std::string(kind) + " \"" + ShownLine(line) + "\" is not one tolum writes");
    };
    // Names are escaped from format 4 on; format 3 and earlier wrote them as they were.
    const auto name = [&](std::string_view text, std::string& out) {
      if (format >= 4) return UnescapeName(text, out);
      out = std::string(text);
      return true;
    };
    std::string_view rest;
    std::string path, bad;
    bool listed = true;
    if (lines == 1) {
      if (line != "tolum run record") refuse("\"" + ShownLine(line) + "\" is not \"tolum run record\"");
      continue;
    }
    if (StartsWith(line, "format ", rest)) {
      if (begun || format != 0) refuse("its format line comes after lines that it decides how to read");
      else if (rest != "2" && rest != "3" && rest != "4")
        refuse("its format \"" + ShownLine(rest) + "\" is not one this tolum reads");
      else format = rest[0] - '0';
      older = false;
      continue;
    }
    if (!line.empty()) begun = true;
    // Must be tested before "scene ", which would also match this line and take the hash for part
    // of a name.
    if (StartsWith(line, "scene hash ", rest)) {
      record.hash = rest;
    } else if (StartsWith(line, "scene ", rest)) {
      if (!name(rest, record.scene)) notOurs("a scene line");
    } else if (StartsWith(line, "version ", rest)) {
      record.version = rest;
    } else if (StartsWith(line, "frames", rest)) {
      // ParseFrames leaves its reason in `fault`, and `refuse` builds the new text with the line
      // number before assigning it back.
      if (!ParseFrames(rest, record.frames, fault)) refuse(fault);
    } else if (StartsWith(line, "whole", rest)) {
      if (!ParseFrames(rest, record.whole, fault)) refuse(fault);
    } else if (StartsWith(line, "lacks ", rest)) {
      const std::size_t space = rest.find(' ');
      LLONG frame = 0;
      std::string lacks;
      // Names of format 3 are not unescaped, so control characters have to be refused here and not
      // by `name`.
      if (space == std::string_view::npos || space + 1 == rest.size() || !FrameNumber(rest.substr(0, space), frame) ||
          std::any_of(rest.begin(), rest.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; }) ||
          !name(rest.substr(space + 1), lacks)) {
        notOurs("a lacks line");
        // The fault is already set, so leaving the loop only skips the path checks at its end.
        break;
      }
      lacked[frame].push_back(std::move(lacks));
    } else if (StartsWith(line, "kept ", rest)) {
      // "F HASH NAME": the hash in 16 lower-case hex digits.
      const std::size_t space = rest.find(' ');
      LLONG frame = 0;
      RunRecord::KeptState k;
      if (format < 4) {
        refuse("a kept line needs format 4");
        break;
      }
      // With the first space at index s, the digest takes s+1 to s+16, a space stands at s+17 and
      // the name starts at s+18. The length s+19 asks for at least one character of name and is
      // tested before the indexing. In "7 0123456789abcdef Gas", s is 1 and the name starts at 19.
      if (space == std::string_view::npos || !FrameNumber(rest.substr(0, space), frame) || rest.size() < space + 19 ||
          rest[space + 17] != ' ' ||
          !std::all_of(rest.begin() + std::ptrdiff_t(space) + 1, rest.begin() + std::ptrdiff_t(space) + 17,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) ||
          !name(rest.substr(space + 18), k.name)) {
        notOurs("a kept line");
        break;
      }
      k.digest = rest.substr(space + 1, 16);
      kept[frame].push_back(std::move(k));
    } else if (StartsWith(line, "file ", rest) || StartsWith(line, "output ", rest)) {
      LLONG frame = 0;
      RecordedFile f;
      f.output = line[0] == 'o';
      if (!ParseFile(rest, frame, f) || !name(f.path, path)) {
        notOurs("a file line");
        break;
      }
      files = true;
      f.path = path;
      bad = RecordPathFault(path);
      // List refuses a path that already has an owner, which ends the reading: a record may name a
      // file once. Pending lines differ, as ListPending skips a path already listed.
      if (bad.empty()) listed = record.List(frame, std::move(f));
    } else if (StartsWith(line, "pending ", rest)) {
      // A file landed in a frame in progress; one listed already stays as listed (its hash then
      // tells whether its frame still plays).
      const std::size_t space = rest.find(' ');
      LLONG frame = 0;
      if (space == std::string_view::npos || !FrameNumber(rest.substr(0, space), frame) ||
          !name(rest.substr(space + 1), path)) {
        notOurs("a pending line");
        break;
      }
      files = true;
      bad = RecordPathFault(path);
      if (bad.empty()) record.ListPending(frame, path);
    } else if (StartsWith(line, "outside ", rest)) {
      const std::size_t space = rest.find(' ');
      LLONG frame = 0;
      if (format < 4) {
        refuse("an outside line needs format 4");
        break;
      }
      if (space == std::string_view::npos || !FrameNumber(rest.substr(0, space), frame) ||
          !name(rest.substr(space + 1), path)) {
        notOurs("an outside line");
        break;
      }
      // Appended again when written again in a later frame: the last line counts.
      bad = OutsidePathFault(path);
      if (bad.empty()) record.ListOutside(frame, path);
    } else if (StartsWith(line, "written ", rest)) {
      if (!name(rest, path)) {
        notOurs("a written line");
        break;
      }
      bad = RecordPathFault(path);
      if (bad.empty()) listed = record.AddUnframed(path);
    } else if (!line.empty()) {
      notOurs("a line");
    }
    if (!bad.empty()) refuse("the file \"" + EscapeName(path) + "\" " + bad);
    else if (!listed) refuse("it names \"" + EscapeName(path) + "\" twice");
  }
  if (fault.empty() && older && files) fault = "file lines need the format line";
  if (fault.empty() && format < 3 && (!record.whole.empty() || !lacked.empty()))
    fault = "whole and lacks lines need format 3 or later";
  record.marked = format >= 4;
  if (record.marked) {
    // A frame marked whole that also lacks something is not whole.
    for (auto& [frame, names] : lacked) record.Mark(frame, std::move(names));
    for (auto& [frame, states] : kept) record.Keep(frame, std::move(states));
  } else {
    record.whole.clear();  // no digest to prove a frame by: none is whole
  }
  // The hash and the version are required, so a record cut off before those lines counts as
  // damaged even when each line it has is well formed.
  if (lines == 0 || !fault.empty() || record.hash.empty() || record.version.empty()) {
    why = EscapeName(file.string()) + " is not a run record tolum can read" + (fault.empty() ? "" : ": " + fault);
    record = RunRecord();
    return RecordRead::Damaged;
  }
  return older ? RecordRead::Older : RecordRead::Read;
}

// Reads at most the size found when the file was opened, so growth during the read is ignored and
// `limit` bounds the memory used. On failure `bytes` is empty.
bool ReadRegularFile(const fs::path& file, std::uintmax_t limit, std::string& bytes, std::string& why) {
  bytes.clear();
  // No final link, and a pipe or device opens without waiting for a writer; neither is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Building the message may change errno, and ReadRunRecord looks at it to tell the limit on
    // open files from a damaged record.
    const int err = errno;
    why = err == ELOOP ? "is a symbolic link, not a file" : "cannot be read: " + hostimpl::SystemReason();
    errno = err;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = "cannot be read: " + hostimpl::SystemReason();
  else if (!S_ISREG(st.st_mode)) ok = false, why = S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file";
  else if (std::uintmax_t(st.st_size) > limit) ok = false, why = "is larger than " + std::to_string(limit) + " bytes";
  if (ok) {
    bytes.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) ok = false, why = "cannot be read: " + hostimpl::SystemReason();
      if (n <= 0) break;
      done += std::size_t(n);
    }
    bytes.resize(done);  // a file that shrank while read gives what it still held
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

namespace {

// Filled before g_lockSet becomes 1 and read only while it is 1. A plain array lets the path be
// used without allocating.
char g_lockPath[4096];
std::atomic<int> g_lockSet{0};

}  // namespace

void RemoveOwnLockFile() noexcept {
  // Just an atomic load and unlink, so that it can run inside a signal handler.
  if (g_lockSet.load()) ::unlink(g_lockPath);
}

namespace {

// A new lock file, locked, renamed onto `path`; -1 with `why`.
int ReplaceLockFile(const fs::path& path, std::string& why) {
  // The new file is locked while it still has its private name. Locking it after the rename would
  // leave a moment in which another run could open and lock it first. The caller owns the returned
  // descriptor.
  const std::string temp = path.string() + ".new-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    why = path.string() + ": " + hostimpl::SystemReason();
    if (fd >= 0) {
      ::unlink(temp.c_str());
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

// Takes the folder's lock without waiting for another run to finish. Busy means a live holder,
// with its process id in `other` if it could be read. TakenOver means the lock was free but the
// file still held an id, which happens when a run ended without Release. An object holds one lock
// at a time, so an earlier one is released first.
FolderLock::Result FolderLock::Take(const fs::path& folder, long& other, std::string& why) {
  Release();
  other = 0;
  path_ = folder / "run.lock";
  // Checked up front so that the copy into g_lockPath after locking fits with its terminator.
  if (path_.string().size() >= sizeof g_lockPath) {
    why = path_.string() + ": " + std::strerror(ENAMETOOLONG);
    return Result::Failed;
  }
  // The lock is the file's flock, which the system lets go when its process ends however it ends;
  // the process id in it is only for the message. A file another run removed while this one waited
  // for it is no lock: try again on the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      why = path_.string() + ": " + (errno == ELOOP ? std::string("is a symbolic link") : hostimpl::SystemReason());
      return Result::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = path_.string() + ": is not a regular file";
      ::close(fd);
      return Result::Failed;
    }
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    other = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      // The holder names itself just after it took the lock: a moment for that, no more.
      for (int wait = 0; e == EWOULDBLOCK && other <= 0 && wait < 200; ++wait) {
        const timespec pause{0, 5000000};
        ::nanosleep(&pause, nullptr);
        const ssize_t r = ::pread(fd, text, sizeof text - 1, 0);
        // The buffer still holds an earlier read, so the end is set again after each one; a
        // shorter id would otherwise keep old digits behind it.
        text[r > 0 ? r : 0] = '\0';
        other = r > 0 ? std::strtol(text, nullptr, 10) : 0;
      }
      ::close(fd);
      if (e == EWOULDBLOCK) return Result::Busy;
      why = path_.string() + ": " + std::strerror(e);
      return Result::Failed;
    }
    struct stat now {};
    // The lock counts only if the name still leads to the locked file. If the holder removed it in
    // between, this run has locked a file without that name, and another run could lock a new one
    // beside it.
    if (::stat(path_.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      ::close(fd);
      continue;
    }
    // Read again under the lock: the holder may have written it since.
    const ssize_t m = ::pread(fd, text, sizeof text - 1, 0);
    text[m > 0 ? m : 0] = '\0';
    other = m > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (now.st_nlink > 1) {
      // A second name of a file elsewhere (a hard link), which no run made: a lock file of its own,
      // locked before it takes the name, replaces it. Runs that wait on the old one then find
      // the name moved and try the new one.
      other = 0;
      const int own = ReplaceLockFile(path_, why);
      ::close(fd);
      if (own < 0) return Result::Failed;
      fd = own;
    }
    const std::string mine = std::to_string(::getpid()) + "\n";
    // The file is emptied only now, when the lock is held and the name is known to lead to it.
    // Truncating first keeps the tail of a longer old id from following the new one.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mine.data(), mine.size(), 0) != ssize_t(mine.size())) {
      why = path_.string() + ": " + hostimpl::SystemReason();
      ::close(fd);
      return Result::Failed;
    }
    fd_ = fd;
    // Path first, flag second: RemoveOwnLockFile must not see the flag set over a half-written
    // path.
    std::memcpy(g_lockPath, path_.c_str(), path_.string().size() + 1);
    g_lockSet = 1;
    return other > 0 ? Result::TakenOver : Result::Taken;
  }
  why = path_.string() + ": kept changing while tolum tried to take it";
  return Result::Failed;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  // Cleared before the unlink, because the name may belong to another run's lock file right after
  // it, and RemoveOwnLockFile would then delete that one.
  g_lockSet = 0;
  ::unlink(path_.c_str());  // before the lock goes: a run waiting on this file tries the next one
  ::close(fd_);
  fd_ = -1;
}

namespace {

// The temporary file of the write in progress, for a second Ctrl-C; set only while `g_tempSet`.
char g_tempPath[4096];
// One buffer and one flag serve the whole process, so the writes that use them must not overlap.
std::atomic<int> g_tempSet{0};

}  // namespace

void RemoveOwnFileInProgress() noexcept {
  if (g_tempSet.load()) ::unlink(g_tempPath);
}

namespace {

// A new file beside `file` under a temporary name of this process, its path in g_tempPath for a
// second Ctrl-C; -1 with errno set.
int CreateTemporary(const fs::path& file, std::string& temp) {
  temp = hostimpl::TemporaryNameBeside(file).string();
  // Refused with an errno of its own because callers word the failure from errno.
  if (temp.size() >= sizeof g_tempPath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
  g_tempSet = 1;  // before the file exists: a signal between its creation and this would leave it
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    g_tempSet = 0;
    errno = e;
  }
  return fd;
}

// The temporary file onto its final name: whatever the name held goes, a second name of another
// file (a hard link) included, and that file keeps its bytes.
bool RenameOnto(const std::string& temp, const fs::path& file) {
  hostimpl::BeginOutputChange();
  const bool ok = ::rename(temp.c_str(), file.c_str()) == 0;
  // The calls that follow may change errno, so the rename's value is kept for the caller. The flag
  // is cleared only once the temporary name is gone, by the rename or by the unlink.
  const int e = errno;
  hostimpl::EndOutputChange();
  if (!ok) ::unlink(temp.c_str());
  g_tempSet = 0;
  errno = e;
  return ok;
}

}  // namespace

// Writes a temporary file, syncs it and renames it onto the name, so a reader finds the old
// content or the whole new one. `landing`, when given, runs after the bytes are on disk and just
// before the rename; if it refuses, the temporary file is removed and the old file stays.
bool WriteFileAtomically(const fs::path& file, const std::string& bytes, std::string& why, const LandingCheck& landing) {
  std::string temp;
  auto fail = [&](bool remove) {
    // The reason is taken before the unlink, which could change errno.
    why = hostimpl::SystemReason();
    if (remove) {
      ::unlink(temp.c_str());
      g_tempSet = 0;
    }
    return false;
  };
  const int fd = CreateTemporary(file, temp);
  if (fd < 0) return fail(false);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return fail(true);
    }
    done += size_t(n);
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return fail(true);
  }
  if (::close(fd) != 0) return fail(true);
  // The landing and the rename are one change, as a second stop sees them.
  if (landing) hostimpl::BeginOutputChange();
  if (landing && !landing(file, why)) {
    ::unlink(temp.c_str());
    g_tempSet = 0;
    hostimpl::EndOutputChange();
    return false;
  }
  const bool renamed = RenameOnto(temp, file);
  if (landing) hostimpl::EndOutputChange();
  // RenameOnto has already removed the temporary file and cleared the flag, so `fail` only words
  // the reason.
  return renamed || fail(false);
}

// Adds a line to a file that must already exist, as it is not created here. The size before the
// write is remembered, and a write that fails midway is cut back to it.
bool AppendSynced(const fs::path& file, const std::string& line, std::string& why) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  for (std::size_t done = 0; ok && done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so one is supplied for the message.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) ok = false;
    else done += std::size_t(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  if (!ok) {
    why = hostimpl::SystemReason();
    // Half a line would make the whole record unreadable.
    if (fd >= 0 && ::ftruncate(fd, st.st_size) != 0) why += "; the record may end in half a line";
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// Returns a descriptor, owned by the caller, of an empty file that already has the final name.
// Unlike with WriteFileAtomically, the old content is gone from the name before the first byte is
// written.
int OpenOutputFile(const fs::path& file, std::string& why) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) why = "is a symbolic link; tolum writes no file through a link";
    else if (S_ISDIR(st.st_mode)) why = "Is a directory";
    else if (!S_ISREG(st.st_mode)) why = "is not a regular file (a pipe, socket or device)";
    // A regular file falls through and is replaced by the rename below, as is a name that does not
    // exist yet.
    if (!S_ISREG(st.st_mode)) return -1;
  } else if (errno != ENOENT) {
    why = hostimpl::SystemReason();
    return -1;
  }
  // A new file renamed onto the name, never the old one emptied: that may be a second name of a
  // file elsewhere.
  std::string temp;
  const int fd = CreateTemporary(file, temp);
  if (fd < 0 || !RenameOnto(temp, file)) {
    why = hostimpl::SystemReason();
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the full path only if each folder on the way is a real one, not a link, and an empty
// path otherwise. For a/b/c.exr it checks a, then a/b; the last part is left to the caller.
// Folders that passed are remembered, so many files in one folder cost one check.
fs::path FolderPaths::Inside(const std::string& rel) {
  std::size_t at = 0;
  for (std::size_t slash; (slash = rel.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string folder = rel.substr(0, slash);
    if (folders_.count(folder)) continue;
    // Only a real folder is kept: one missing now may be made by the run later.
    struct stat st {};
    if (::lstat((base_ / folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    folders_.insert(folder);
  }
  return base_ / rel;
}

// Deletes the files the record lists, then the folders this leaves empty. Paths on outside lines
// are not touched, since Files does not return them. A file already missing is no failure.
std::size_t DeleteRecordedFiles(const fs::path& folder, const RunRecord& record, std::vector<std::string>& failures) {
  std::error_code ec;
  FolderPaths paths(folder);
  std::size_t deleted = 0;
  // A parent path sorts before its children, so descending order removes a/b before a, which could
  // not go while a/b was in it.
  std::set<fs::path, std::greater<>> emptied;  // deepest first
  for (const std::string& rel : record.Files()) {
    const fs::path path = paths.Inside(rel);
    const fs::file_status st = fs::symlink_status(path, ec);
    // An empty path means that a folder on the way is missing or is a link, so nothing is deleted
    // through it. A link in the file's own place is removed itself, not its target.
    if (path.empty() || !fs::exists(st) || fs::is_directory(st)) continue;
    if (fs::remove(path, ec)) {
      ++deleted;
      // Climbs the relative path, which ends in an empty one, so the run's folder itself is not
      // put in the set.
      for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) emptied.insert(folder / p);
    } else {
      failures.push_back(path.string() + ": " + ec.message());
    }
  }
  for (const fs::path& p : emptied) fs::remove(p, ec);  // only when empty
  return deleted;
}

}  // namespace tolum
