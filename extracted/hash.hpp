// Hashes of records that compare by value: equal records hash equally, so each hash mixes
// exactly the fields that the record's operator== compares.
#pragma once

#include <cstddef>
#include <functional>

namespace kavel::extracted {

// Mixes the hash of `value` into `seed`.
template <class T>
void hash_combine(std::size_t& seed, const T& value) noexcept
{
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace kavel::extracted
