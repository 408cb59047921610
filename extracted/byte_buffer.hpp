// Byte buffers (register contents, memory read from the trace) as text.
#pragma once

#include <string>
#include <vector>

namespace kavel::extracted {

// The same bytes, unchanged and in order, as a string of the same length (zero bytes kept).
inline std::string to_string(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace kavel::extracted
