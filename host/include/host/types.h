// Scalar types of the host API.
#pragma once

#include <cstddef>
#include <cstdint>

using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LLONG = std::int64_t;
using ULLONG = std::uint64_t;
using SWORD = std::int16_t;
using UWORD = std::uint16_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using Bool = bool;
using Real = double;   // the host's working precision
using LReal = double;  // always double
using SReal = float;   // always single

constexpr Bool TRUE = true;
constexpr Bool FALSE = false;

constexpr LONG MAXLONGl = INT32_MAX;
constexpr LONG MINLONGl = INT32_MIN;
constexpr Real pi = 3.14159265358979323846;
