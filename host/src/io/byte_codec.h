// Fixed-width numbers to and from bytes in either order, independent of the machine's order.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace hostimpl::bytes {

template <class U>
void Put(unsigned char* out, U v, bool big_endian) {
  static_assert(std::is_unsigned_v<U>);
  constexpr int n = sizeof(U);
  for (int i = 0; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(v >> (8 * i));
    out[big_endian ? n - 1 - i : i] = b;
  }
}

template <class U>
U Get(const unsigned char* in, bool big_endian) {
  static_assert(std::is_unsigned_v<U>);
  constexpr int n = sizeof(U);
  U v = 0;
  for (int i = 0; i < n; ++i) v |= U(in[big_endian ? n - 1 - i : i]) << (8 * i);
  return v;
}

// Signed and floating values go through the unsigned type of their width.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
             std::conditional_t<sizeof(T) == 2, std::uint16_t,
             std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
void PutValue(unsigned char* out, T v, bool big_endian) {
  Put<Bits<T>>(out, std::bit_cast<Bits<T>>(v), big_endian);
}

template <class T>
T GetValue(const unsigned char* in, bool big_endian) {
  return std::bit_cast<T>(Get<Bits<T>>(in, big_endian));
}

}  // namespace hostimpl::bytes
