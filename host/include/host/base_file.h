// BaseFile: raw bytes in either byte order, and the host string record
// (i32 length counting the bytes plus a terminating zero, the bytes, the zero: "1" is 00 00 00 02 31 00).
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/file_system.h"
#include "host/string_types.h"
#include "host/types.h"

constexpr LONG BYTEORDER_MOTOROLA = 1;  // big-endian, the default
constexpr LONG BYTEORDER_INTEL = 2;

constexpr LONG FILESEEK_START = 0;
constexpr LONG FILESEEK_RELATIVE = 1;
constexpr LONG FILESEEK_END = 2;

namespace hostimpl {
class PendingOutput;
}

class BaseFile {
 public:
  static BaseFile* Alloc();
  static void Free(BaseFile*& bf);

  BaseFile();
  ~BaseFile();  // closes a reader; a writer not closed leaves the old file
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // mode FILEOPEN_READ, FILEOPEN_WRITE (replaces the file) or FILEOPEN_READWRITE. The error dialog,
  // file type and creator codes are accepted and have no effect here.
  Bool Open(const Filename& name, LONG mode = FILEOPEN_READ, LONG error_dialog = FILEDIALOG_IGNOREOPEN,
            LONG order = BYTEORDER_MOTOROLA, LONG type = 0, LONG creator = 0);
  // Writing goes to a temporary file that replaces the file here, once everything reached the disk.
  // False when the file was not open, did not close cleanly or could not be completed.
  Bool Close();
  Bool IsOpen() const { return file_ != nullptr; }
  void SetOrder(LONG order) { big_endian_ = order != BYTEORDER_INTEL; }
  // The first error since Open; a failed call does not block later ones.
  LONG GetError() const { return error_; }

  LLONG GetPosition() const;
  LLONG GetLength() const;
  Bool Seek(LLONG offset, LONG mode = FILESEEK_RELATIVE);

  // Answers the bytes read; with just_try false a short read is an error.
  LLONG ReadBytes(void* data, LLONG len, Bool just_try = FALSE);
  Bool WriteBytes(const void* data, LLONG len);

  Bool ReadChar(CHAR* v);
  Bool ReadUChar(UCHAR* v);
  Bool ReadWord(SWORD* v);
  Bool ReadUWord(UWORD* v);
  Bool ReadLong(LONG* v);
  Bool ReadULong(ULONG* v);
  Bool ReadLLong(LLONG* v);
  Bool ReadSReal(SReal* v);
  Bool ReadReal(Real* v);
  Bool ReadLReal(LReal* v);
  Bool ReadBool(Bool* v);  // one byte, non-zero is true
  // A string record; length 0 reads as an empty text. A length the file cannot hold fails and
  // leaves the position before the record.
  Bool ReadString(String* v);
  Bool ReadFilename(Filename* v);

  Bool WriteChar(CHAR v);
  Bool WriteUChar(UCHAR v);
  Bool WriteWord(SWORD v);
  Bool WriteUWord(UWORD v);
  Bool WriteLong(LONG v);
  Bool WriteULong(ULONG v);
  Bool WriteLLong(LLONG v);
  Bool WriteSReal(SReal v);
  Bool WriteReal(Real v);
  Bool WriteLReal(LReal v);
  Bool WriteBool(Bool v);
  Bool WriteString(const String& v);
  Bool WriteFilename(const Filename& v);

 private:
  template <class T>
  Bool ReadNumber(T* v);
  template <class T>
  Bool WriteNumber(T v);
  Bool Fail(LONG error);
  // Switches the stream between reading and writing, which C streams need a seek for.
  void Switch(int op);

  std::FILE* file_ = nullptr;
  std::unique_ptr<hostimpl::PendingOutput> out_;
  std::filesystem::path name_;
  LONG mode_ = 0;
  bool big_endian_ = true;
  LONG error_ = FILEERROR_NONE;
  int last_op_ = 0;  // 0 none, 1 read, 2 write
};
