#include "host/base_file.h"

#include <string>

#include <sys/stat.h>

#include "byte_codec.h"
#include "host/memory.h"

using hostimpl::bytes::GetValue;
using hostimpl::bytes::PutValue;

BaseFile* BaseFile::Alloc() { return gNew(BaseFile); }

void BaseFile::Free(BaseFile*& bf) { gDelete(bf); }

BaseFile::~BaseFile() { Close(); }

Bool BaseFile::Fail(LONG error) {
  if (error_ == FILEERROR_NONE) error_ = error;
  return FALSE;
}

void BaseFile::Switch(int op) {
  if (last_op_ != 0 && last_op_ != op) fseeko(file_, 0, SEEK_CUR);
  last_op_ = op;
}

Bool BaseFile::Open(const Filename& name, LONG mode, LONG error_dialog, LONG order, LONG type, LONG creator) {
  Close();
  error_ = FILEERROR_NONE;
  last_op_ = 0;
  SetOrder(order);
  const char* how = nullptr;
  switch (mode) {
    case FILEOPEN_READ: how = "rb"; break;
    case FILEOPEN_WRITE: how = "wb"; break;
    case FILEOPEN_READWRITE: how = GeFExist(name) ? "r+b" : "w+b"; break;
    default: return Fail(FILEERROR_INVALID);
  }
  // A folder opens as a stream on some systems; it is never a file here.
  if (!name.Content() || GeFExist(name, TRUE) || (mode == FILEOPEN_READ && !GeFExist(name))) return Fail(FILEERROR_OPEN);
  file_ = std::fopen(name.Path().c_str(), how);
  if (!file_) return Fail(FILEERROR_OPEN);
  mode_ = mode;
  return TRUE;
}

Bool BaseFile::Close() {
  if (!file_) return FALSE;
  bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  mode_ = 0;
  if (!ok) Fail(FILEERROR_CLOSE);
  return ok;
}

LLONG BaseFile::GetPosition() const { return file_ ? LLONG(ftello(file_)) : 0; }

LLONG BaseFile::GetLength() const {
  if (!file_) return 0;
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
  LLONG target = base + offset;
  if (target < 0 || fseeko(file_, off_t(target), SEEK_SET) != 0) return Fail(FILEERROR_SEEK);
  last_op_ = 0;
  return TRUE;
}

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
  if (len > 0 && std::fwrite(data, 1, std::size_t(len), file_) != std::size_t(len)) return Fail(FILEERROR_WRITE);
  return TRUE;
}

template <class T>
Bool BaseFile::ReadNumber(T* v) {
  unsigned char b[sizeof(T)];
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
  if (len < 0 || LLONG(len) > GetLength() - GetPosition()) {
    Seek(start, FILESEEK_START);
    return Fail(FILEERROR_CORRUPT);
  }
  std::string s(std::size_t(len), '\0');
  if (ReadBytes(s.data(), len) != len) {
    Seek(start, FILESEEK_START);
    return FALSE;
  }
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
  if (s.size() >= std::size_t(MAXLONGl)) return Fail(FILEERROR_INVALID);
  return WriteLong(LONG(s.size() + 1)) && WriteBytes(s.c_str(), LLONG(s.size()) + 1);
}

Bool BaseFile::WriteFilename(const Filename& v) { return WriteString(String(v.Path().string())); }
