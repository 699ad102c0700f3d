// Host text (8-bit) and file names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "host/types.h"

class String {
 public:
  String() = default;
  String(const char* s) : s_(s ? s : "") {}
  String(std::string s) : s_(std::move(s)) {}
  String(std::string_view s) : s_(s) {}

  LONG GetLength() const { return LONG(s_.size()); }
  Bool Content() const { return !s_.empty(); }
  // Bytes needed for the 8-bit copy including the terminating zero.
  LONG GetCStringLen() const { return LONG(s_.size()) + 1; }
  // Copies at most max - 1 bytes and terminates; answers the bytes copied.
  LONG GetCString(char* buf, LONG max) const;
  const std::string& Std() const { return s_; }
  const char* c_str() const { return s_.c_str(); }

  String SubStr(LONG start, LONG count) const;
  // Position of the first occurrence at or after start, or -1.
  LONG Find(const String& what, LONG start = 0) const;
  // Whole-text conversions; *error is set when the text is not a number.
  LONG ToLong(Bool* error = nullptr) const;
  Real ToReal(Bool* error = nullptr) const;

  String& operator+=(const String& o) { s_ += o.s_; return *this; }
  friend String operator+(String a, const String& b) { return a += b; }
  friend bool operator==(const String& a, const String& b) { return a.s_ == b.s_; }
  friend auto operator<=>(const String& a, const String& b) { return a.s_ <=> b.s_; }

 private:
  std::string s_;
};

String LongToString(LLONG v);
// Shortest text that reads back as the same value.
String RealToString(Real v);
// Fixed form, or with exponent "d.ddde+XX". `after` digits after the point (at most 20); -1: at
// most six, trailing zeros and a bare point dropped. `before` (at most 64; -1: as needed) pads the
// digits before the point on the left with `fill`, between sign and digits; more digits are never
// cut. A zero that rounding left keeps no sign; "nan", "inf" and "-inf" stay as they are.
String RealToString(Real v, LONG before, LONG after, Bool exponent = FALSE, CHAR fill = '_');

class Filename {
 public:
  Filename() = default;
  Filename(const char* s) : p_(s ? s : "") {}
  Filename(const String& s) : p_(s.Std()) {}
  Filename(std::filesystem::path p) : p_(std::move(p)) {}

  Bool Content() const { return !p_.empty(); }
  String GetString() const { return String(p_.string()); }
  const std::filesystem::path& Path() const { return p_; }
  Filename GetDirectory() const { return Filename(p_.parent_path()); }
  // The last component only.
  Filename GetFile() const { return Filename(p_.filename()); }
  String GetSuffix() const;
  // Replaces the suffix (without the dot); an empty suffix removes it.
  void SetSuffix(const String& suffix);
  Bool CheckSuffix(const String& suffix) const;
  Bool FileSelect(LONG type, LONG flags, const String* title = nullptr, const String& force_suffix = String());  // host/dialogs.h

  // Appends one path component.
  Filename& operator+=(const Filename& o) { p_ /= o.p_; return *this; }
  friend Filename operator+(Filename a, const Filename& b) { return a += b; }
  friend bool operator==(const Filename& a, const Filename& b) { return a.p_ == b.p_; }

 private:
  std::filesystem::path p_;
};
