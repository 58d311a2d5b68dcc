// 128-bit integers: wide enough that sums and products of 64-bit values
// cannot overflow on the way to a range check. A GCC and Clang extension,
// named once here.
#pragma once

namespace velt {

using i128 = __int128;
using u128 = unsigned __int128;

}  // namespace velt
