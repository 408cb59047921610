/*
 * Turns mangled names into readable ones with the C++ ABI demangler, keeping any "@plt" suffix
 * unchanged after the demangled part.
 */
#include "util/type_registry.hpp"

#include <cstdlib>
#include <cxxabi.h>

namespace kavel::util {

namespace {

// The readable name, or nothing when `mangled` is not a mangled type name.
bool demangle_into(const std::string& mangled, std::string& out)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    // free does nothing on null, so this frees in every failure case.
    if (status != 0 || readable == nullptr) {
        std::free(readable);
        return false;
    }
    out = readable;
    std::free(readable);
    return true;
}

}  // namespace

std::string demangle(const std::string& name)
{
    const std::string::size_type plt = name.find("@plt");
    std::string result;
    if (plt == std::string::npos) {
        return demangle_into(name, result) ? result : name;
    }
    // Only the text before "@plt" is demangled, e.g. "_Z1fv@plt" gives "f()@plt".
    if (!demangle_into(name.substr(0, plt), result)) {
        return name;
    }
    return result + name.substr(plt);
}

}  // namespace kavel::util
