/*
 * Reads and writes files through a C stream, with numbers in a selectable byte order and strings
 * behind a length prefix. Reading opens the file directly, while both writing modes go through a
 * PendingOutput that Close either completes or gives up. Failures are returned at once and the
 * first one is also kept until the next Open. Written data reaches the final name no earlier than
 * Close, so a writer has to check the result of Close too.
 */
#include "host/base_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_codec.h"
#include "host/memory.h"
#include "pending_output.h"

using hostimpl::bytes::GetValue;
using hostimpl::bytes::PutValue;

BaseFile::BaseFile() = default;

BaseFile* BaseFile::Alloc() { return gNew(BaseFile); }

void BaseFile::Free(BaseFile*& bf) { gDelete(bf); }

BaseFile::~BaseFile() {
  // A writer dropped without Close leaves the old file as it was.
  if (out_ && out_->Active()) {
    // The stream is closed first, as DescriptorClosed reports. With file_ null, the Close at the
    // end returns at once.
    std::fclose(file_);
    file_ = nullptr;
    out_->DescriptorClosed();
    out_->Abandon();
  }
  Close();
}

// Keeps the first error, so that failures which follow from it do not hide the cause. The constant
// FALSE lets callers fail and return in one statement.
Bool BaseFile::Fail(LONG error) {
  if (error_ == FILEERROR_NONE) error_ = error;
  return FALSE;
}

// A C stream needs a repositioning between reading and writing; a seek by 0 from the current place
// does that without moving. The value 1 means the last operation was a read, 2 a write, and 0 that
// the stream is fresh or just positioned.
void BaseFile::Switch(int op) {
  if (last_op_ != 0 && last_op_ != op) fseeko(file_, 0, SEEK_CUR);
  last_op_ = op;
}

Bool BaseFile::Open(const Filename& name, LONG mode, LONG error_dialog, LONG order, LONG type, LONG creator) {
  Close();
  error_ = FILEERROR_NONE;
  last_op_ = 0;
  SetOrder(order);
  if (mode != FILEOPEN_READ && mode != FILEOPEN_WRITE && mode != FILEOPEN_READWRITE) return Fail(FILEERROR_INVALID);
  // A folder opens as a stream on some systems; it is never a file here. A write refuses it in the
  // writer, which notes the failure with its reason.
  if (!name.Content() || (mode == FILEOPEN_READ && (GeFExist(name, TRUE) || !GeFExist(name)))) return Fail(FILEERROR_OPEN);
  if (hostimpl::FileFaultHits("BaseFile::Open", name.Path())) return Fail(FILEERROR_OPEN);
  if (mode == FILEOPEN_READ) {
    // Only a regular file: a pipe would hold the reader until someone writes, a device never ends.
    const int fd = ::open(name.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // O_NONBLOCK kept the open from waiting on a pipe; it is cleared once fstat has shown a
    // regular file. The tests stop at the first failure, and the descriptor is closed here because
    // no stream has taken it over.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0 ||
                    !(file_ = ::fdopen(fd, "rb"))))
      ::close(fd);
  } else {
    // Written under a temporary name: the final name changes only when Close completes.
    if (!out_) out_ = std::make_unique<hostimpl::PendingOutput>();
    const int fd = out_->Begin(name.Path(), mode == FILEOPEN_READWRITE);
    if (fd >= 0 && !(file_ = fdopen(fd, mode == FILEOPEN_READWRITE ? "r+b" : "wb"))) {
      // The output has begun but has no stream, so it is given up here; file_ stays null and the
      // test below reports the failure.
      out_->NoteError(errno);
      out_->Finish(false);
    }
  }
  if (!file_) return Fail(FILEERROR_OPEN);
  mode_ = mode;
  name_ = name.Path();
  return TRUE;
}

Bool BaseFile::Close() {
  if (!file_) return FALSE;
  bool ok;
  if (out_ && out_->Active()) {
    // A write that failed on the way is not completed: the old file stays.
    bool complete = !out_->Failed();
    // The stream buffer must reach the descriptor before fsync, which knows nothing of data still
    // held in the stream. Each step notes errno only while the output still counts as complete, so
    // a later failure does not replace the first reason. The fclose runs in either case, to
    // release the stream.
    if (complete && std::fflush(file_) != 0) out_->NoteError(errno), complete = false;
    if (complete && !out_->Special() && ::fsync(fileno(file_)) != 0) out_->NoteError(errno), complete = false;
    if (std::fclose(file_) != 0 && complete) out_->NoteError(errno), complete = false;
    out_->DescriptorClosed();
    ok = out_->Finish(complete);
  } else {
    ok = std::fclose(file_) == 0;
    // A reading is reported just when the whole session passed without an error.
    if (ok && error_ == FILEERROR_NONE && mode_ == FILEOPEN_READ) hostimpl::NoteFileRead(name_);
  }
  file_ = nullptr;
  mode_ = 0;
  if (!ok) Fail(FILEERROR_CLOSE);
  return ok;
}

LLONG BaseFile::GetPosition() const { return file_ ? LLONG(ftello(file_)) : 0; }

LLONG BaseFile::GetLength() const {
  if (!file_) return 0;
  // Bytes still in the stream buffer are missing from the size fstat gives, so they are flushed
  // first.
  if (last_op_ == 2) std::fflush(file_);
  struct stat st;
  if (fstat(fileno(file_), &st) != 0) return 0;
  return LLONG(st.st_size);
}

Bool BaseFile::Seek(LLONG offset, LONG mode) {
  if (!file_) return Fail(FILEERROR_INVALID);
  LLONG base = 0;
  switch (mode) {
    case FILESEEK_START: break;
    case FILESEEK_RELATIVE: base = GetPosition(); break;
    case FILESEEK_END: base = GetLength(); break;
    default: return Fail(FILEERROR_INVALID);
  }
  // With a length of 100, FILESEEK_END and offset -4 lead to 96. A negative target is refused
  // before it reaches fseeko.
  LLONG target = base + offset;
  if (target < 0 || fseeko(file_, off_t(target), SEEK_SET) != 0) return Fail(FILEERROR_SEEK);
  // The seek has already separated reads from writes, so Switch needs no other.
  last_op_ = 0;
  return TRUE;
}

// Returns the number of bytes really read, which may be less than len. With just_try a short read
// is not recorded as an error, but invalid arguments still are.
LLONG BaseFile::ReadBytes(void* data, LLONG len, Bool just_try) {
  if (!file_ || mode_ == FILEOPEN_WRITE || len < 0 || (len > 0 && !data)) {
    Fail(FILEERROR_INVALID);
    return 0;
  }
  Switch(1);
  LLONG got = LLONG(std::fread(data, 1, std::size_t(len), file_));
  if (got < len && !just_try) Fail(FILEERROR_READ);
  return got;
}

Bool BaseFile::WriteBytes(const void* data, LLONG len) {
  if (!file_ || mode_ == FILEOPEN_READ || len < 0 || (len > 0 && !data)) return Fail(FILEERROR_INVALID);
  Switch(2);
  if (len > 0 && std::fwrite(data, 1, std::size_t(len), file_) != std::size_t(len)) {
    // Noted with the output as well, because Close asks the output, not error_, whether it may be
    // completed.
    if (out_) out_->NoteError(errno);
    return Fail(FILEERROR_WRITE);
  }
  return TRUE;
}

template <class T>
Bool BaseFile::ReadNumber(T* v) {
  unsigned char b[sizeof(T)];
  // A short read leaves *v untouched; a null v passes over the number.
  if (ReadBytes(b, sizeof(T)) != LLONG(sizeof(T))) return FALSE;
  if (v) *v = GetValue<T>(b, big_endian_);
  return TRUE;
}

template <class T>
Bool BaseFile::WriteNumber(T v) {
  unsigned char b[sizeof(T)];
  PutValue(b, v, big_endian_);
  return WriteBytes(b, sizeof(T));
}

Bool BaseFile::ReadChar(CHAR* v) { return ReadNumber(v); }
Bool BaseFile::ReadUChar(UCHAR* v) { return ReadNumber(v); }
Bool BaseFile::ReadWord(SWORD* v) { return ReadNumber(v); }
Bool BaseFile::ReadUWord(UWORD* v) { return ReadNumber(v); }
Bool BaseFile::ReadLong(LONG* v) { return ReadNumber(v); }
Bool BaseFile::ReadULong(ULONG* v) { return ReadNumber(v); }
Bool BaseFile::ReadLLong(LLONG* v) { return ReadNumber(v); }
Bool BaseFile::ReadSReal(SReal* v) { return ReadNumber(v); }
Bool BaseFile::ReadReal(Real* v) { return ReadNumber(v); }
Bool BaseFile::ReadLReal(LReal* v) { return ReadNumber(v); }

Bool BaseFile::ReadBool(Bool* v) {
  UCHAR b;
  if (!ReadNumber(&b)) return FALSE;
  if (v) *v = b != 0;
  return TRUE;
}

Bool BaseFile::ReadString(String* v) {
  LLONG start = GetPosition();
  LONG len = 0;
  if (!ReadLong(&len)) return FALSE;
  // The length is held against the bytes left before memory is taken, so a damaged prefix cannot
  // ask for a huge buffer. On this failure and on a short read below, the position goes back to
  // the start of the prefix.
  if (len < 0 || LLONG(len) > GetLength() - GetPosition()) {
    Seek(start, FILESEEK_START);
    return Fail(FILEERROR_CORRUPT);
  }
  std::string s(std::size_t(len), '\0');
  if (ReadBytes(s.data(), len) != len) {
    Seek(start, FILESEEK_START);
    return FALSE;
  }
  // The stored length counts the zero: "abc" is stored as 4 followed by four bytes. A length of 0
  // is accepted as an empty string, though WriteString stores an empty one as length 1.
  if (len > 0) s.pop_back();  // the terminating zero
  if (v) *v = String(std::move(s));
  return TRUE;
}

Bool BaseFile::ReadFilename(Filename* v) {
  String s;
  if (!ReadString(&s)) return FALSE;
  if (v) *v = Filename(std::filesystem::path(s.Std()));
  return TRUE;
}

Bool BaseFile::WriteChar(CHAR v) { return WriteNumber(v); }
Bool BaseFile::WriteUChar(UCHAR v) { return WriteNumber(v); }
Bool BaseFile::WriteWord(SWORD v) { return WriteNumber(v); }
Bool BaseFile::WriteUWord(UWORD v) { return WriteNumber(v); }
Bool BaseFile::WriteLong(LONG v) { return WriteNumber(v); }
Bool BaseFile::WriteULong(ULONG v) { return WriteNumber(v); }
Bool BaseFile::WriteLLong(LLONG v) { return WriteNumber(v); }
Bool BaseFile::WriteSReal(SReal v) { return WriteNumber(v); }
Bool BaseFile::WriteReal(Real v) { return WriteNumber(v); }
Bool BaseFile::WriteLReal(LReal v) { return WriteNumber(v); }
Bool BaseFile::WriteBool(Bool v) { return WriteNumber(UCHAR(v ? 1 : 0)); }

Bool BaseFile::WriteString(const String& v) {
  const std::string& s = v.Std();
  // The size plus the terminating zero must still fit in a LONG.
  if (s.size() >= std::size_t(MAXLONGl)) return Fail(FILEERROR_INVALID);
  return WriteLong(LONG(s.size() + 1)) && WriteBytes(s.c_str(), LLONG(s.size()) + 1);
}

Bool BaseFile::WriteFilename(const Filename& v) { return WriteString(String(v.Path().string())); }
