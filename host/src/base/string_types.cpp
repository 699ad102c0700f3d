#include "host/string_types.h"

#include <charconv>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

LONG String::GetCString(char* buf, LONG max) const {
  if (!buf || max <= 0) return 0;
  LONG n = std::min<LONG>(LONG(s_.size()), max - 1);
  std::memcpy(buf, s_.data(), size_t(n));
  buf[n] = '\0';
  return n;
}

String String::SubStr(LONG start, LONG count) const {
  if (start < 0 || start >= LONG(s_.size()) || count <= 0) return String();
  return String(s_.substr(size_t(start), size_t(count)));
}

LONG String::Find(const String& what, LONG start) const {
  if (start < 0) start = 0;
  auto pos = s_.find(what.s_, size_t(start));
  return pos == std::string::npos ? -1 : LONG(pos);
}

LONG String::ToLong(Bool* error) const {
  LONG v = 0;
  auto [p, ec] = std::from_chars(s_.data(), s_.data() + s_.size(), v);
  bool bad = ec != std::errc() || p != s_.data() + s_.size();
  if (error) *error = bad;
  return bad ? 0 : v;
}

Real String::ToReal(Bool* error) const {
  Real v = 0;
  auto [p, ec] = std::from_chars(s_.data(), s_.data() + s_.size(), v);
  bool bad = ec != std::errc() || p != s_.data() + s_.size();
  if (error) *error = bad;
  return bad ? 0.0 : v;
}

String LongToString(LLONG v) { return String(std::to_string(v)); }

String RealToString(Real v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return String(std::string_view(buf, size_t(p - buf)));
}

String RealToString(Real v, LONG before, LONG after, Bool exponent, CHAR fill) {
  char buf[400];
  if (!std::isfinite(v)) return RealToString(v);
  const bool automatic = after < 0;
  const int digits = automatic ? 6 : int(std::min<LONG>(after, 20));
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, format, digits);
  if (ec != std::errc()) return RealToString(v);
  std::string text(buf, p);
  std::string mantissa = text, power;
  if (exponent) {
    const auto e = text.find('e');
    mantissa = text.substr(0, e);
    power = text.substr(e);
  }
  if (automatic && mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  bool negative = false;
  if (mantissa[0] == '-') {
    mantissa.erase(0, 1);
    negative = mantissa.find_first_not_of("0.") != std::string::npos;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t width = std::size_t(std::clamp<LONG>(before, 0, 64));
  // Appended piece by piece: g++ 12 misreads a short literal assigned to a string as an overflow.
  std::string out;
  out.reserve(1 + width + mantissa.size() + power.size());
  if (negative) out.push_back('-');
  if (point < width) out.append(width - point, fill);
  out.append(mantissa);
  out.append(power);
  return String(out);
}

String Filename::GetSuffix() const {
  std::string e = p_.extension().string();
  return String(e.empty() ? e : e.substr(1));
}

void Filename::SetSuffix(const String& suffix) {
  p_.replace_extension(suffix.Content() ? "." + suffix.Std() : std::string());
}

Bool Filename::CheckSuffix(const String& suffix) const {
  std::string a = GetSuffix().Std(), b = suffix.Std();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}
