// The maps that several records share.
#include "python/pch.hpp"

#include "extracted/running_context.hpp"
#include "python/common_types.hpp"
#include "python/records.hpp"

namespace kavel::extracted {

// Registers four map classes. Each Python name spells out its C++ key and value types, the last
// one using register_category values.
void register_common_maps()
{
    using namespace kavel::python;

    register_map<std::map<std::uint64_t, std::string>>("map_std::uint64_t_to_std::string");
    register_map<std::map<int, std::string>>("map_int_to_std::string");
    register_map<std::map<std::string, std::size_t>>("map_std::string_to_std::size_t");
    register_map<std::map<std::string, register_category>>("map_std::string_to_register_category");
}

}  // namespace kavel::extracted
