// Number formats shared by the text forms of the records. Each leaves the stream in decimal
// without base prefix.
#pragma once

#include <cstdint>
#include <ios>
#include <ostream>

namespace kavel::extracted::text {

// Lower-case hexadecimal with "0x", except that 0 prints as 0.
inline std::ostream& xhex(std::ostream& os, std::uint64_t value)
{
    return os << std::hex << std::showbase << value << std::dec << std::noshowbase;
}

// Lower-case hexadecimal digits without prefix.
inline std::ostream& hex(std::ostream& os, std::uint64_t value)
{
    return os << std::hex << std::noshowbase << value << std::dec;
}

}  // namespace kavel::extracted::text
