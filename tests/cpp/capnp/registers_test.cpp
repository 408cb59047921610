// The wire register enumeration against the register catalogue: enumerant n is register id n
// and its regName is the catalogue's name.
#include <gtest/gtest.h>

#include <capnp/schema.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/register.hpp"
#include "trace/registers.capnp.h"

namespace {

constexpr std::uint64_t reg_name_id = 0xc576ea56294b1154;
constexpr std::uint64_t wire_register_count = 573;

// The catalogue groups that travel as wire enumerants: {first id, last id}.
const std::vector<std::pair<std::uint64_t, std::uint64_t>> filled_groups = {
    {0, 140},    // amd64
    {141, 195},  // x87
    {196, 316},  // sse2
    {317, 572},  // msr
};

std::string reg_name(capnp::EnumSchema::Enumerant e)
{
    for (auto a : e.getProto().getAnnotations()) {
        if (a.getId() == reg_name_id) {
            return a.getValue().getText();
        }
    }
    return "";
}

TEST(WireRegisters, RegNameIsTheCatalogueName)
{
    auto enumerants = capnp::Schema::from<kavel::network::gen::trace::Register>().getEnumerants();
    ASSERT_EQ(enumerants.size(), wire_register_count);
    for (auto e : enumerants) {
        EXPECT_FALSE(reg_name(e).empty()) << e.getProto().getName().cStr();
    }
    for (auto [first, last] : filled_groups) {
        for (std::uint64_t id = first; id <= last; ++id) {
            EXPECT_EQ(reg_name(enumerants[id]), kavel::arch::Register(id).desc().name)
                << "register id " << id;
        }
    }
}

}  // namespace
