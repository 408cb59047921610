// Byte strings written as hexadecimal, for tables of exact bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace test_support {

// "02 00 6162" -> the bytes 02 00 61 62; blanks are ignored.
inline std::string bytes(const std::string& hex)
{
    std::string digits;
    for (char c : hex) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Lower-case hexadecimal digits of every byte, without blanks.
inline std::string hex(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace test_support
