// Virtual addresses between the library's VirtualAddress and the wire records, both ways,
// including the values and union tags that a server may send but the library does not know.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capnp/client/src/address_conversion.hpp"
#include "messages.hpp"

namespace kavel::test {
namespace {

using extracted::SegmentRegister;
using extracted::VirtualAddress;
namespace wire = network::gen::trace;
using network::trace::maybe_virtual_address_from_capnp;
using network::trace::segment_register_from_capnp;
using network::trace::segment_register_to_capnp;
using network::trace::virtual_address_from_capnp;
using network::trace::virtual_address_to_capnp;

// Every field, so that a segment index that should read back as 0 shows.
std::string fields(const VirtualAddress& address)
{
    // The segment register is printed as its integer value, so SegmentRegister::none shows as
    // "segment 1" in the expectations below.
    return "segment " + std::to_string(static_cast<int>(address.segment_register)) + " index " +
           hex_number(address.segment_index) + " offset " + hex_number(address.offset);
}

// What `action` returned, or the text of the std::runtime_error it threw.
std::string outcome(const std::function<std::string()>& action)
{
    // Only std::runtime_error becomes text. Any other exception escapes and fails the test.
    try {
        return action();
    } catch (const std::runtime_error& error) {
        return std::string("error: ") + error.what();
    }
}

VirtualAddress through(SegmentRegister segment, std::uint16_t index, std::uint64_t offset)
{
    // The constructor takes no index, so it is set afterwards. That lets a case check whether an
    // index given together with a register survives the round trip.
    VirtualAddress address(segment, offset);
    address.segment_index = index;
    return address;
}

// Each case writes an address to the wire, renders what was written, and, where the write
// succeeds, reads it back.
TEST(AddressConversion, ToTheWireAndBack)
{
    struct Case {
        const char* what;
        VirtualAddress address;
        std::string wire;  // or "error: ..."
        std::string back;  // the fields read back from the wire
    };
    // Expectations: none writes as linear and drops its index (9 reads back as 0). A selector
    // address keeps its index as segment 0. cs, ds, es, fs, gs and ss become registers 27, 28, 29,
    // 31, 32 and 30. Values 8 and 255 throw.
    const std::vector<Case> cases = {
        {"linear", VirtualAddress(0x1000), "linear 0x1000", "segment 1 index 0x0 offset 0x1000"},
        {"linear keeps no index", through(SegmentRegister::none, 9, 5), "linear 0x5",
         "segment 1 index 0x0 offset 0x5"},
        {"selector", VirtualAddress(std::uint16_t{0x33}, 8), "logical index 0x33 offset 0x8",
         "segment 0 index 0x33 offset 0x8"},
        {"cs", through(SegmentRegister::cs, 0, 1), "logical register 27 offset 0x1",
         "segment 2 index 0x0 offset 0x1"},
        {"ds", through(SegmentRegister::ds, 0, 2), "logical register 28 offset 0x2",
         "segment 3 index 0x0 offset 0x2"},
        {"es", through(SegmentRegister::es, 0, 3), "logical register 29 offset 0x3",
         "segment 4 index 0x0 offset 0x3"},
        // The index of an address given by a register is not sent.
        {"fs with an index", through(SegmentRegister::fs, 0x2b, 0x30),
         "logical register 31 offset 0x30", "segment 5 index 0x0 offset 0x30"},
        {"gs", through(SegmentRegister::gs, 0, ~0ull), "logical register 32 offset 0xffffffffffffffff",
         "segment 6 index 0x0 offset 0xffffffffffffffff"},
        {"ss", through(SegmentRegister::ss, 0, 7), "logical register 30 offset 0x7",
         "segment 7 index 0x0 offset 0x7"},
        {"segment register 8", through(static_cast<SegmentRegister>(8), 0, 1),
         "error: Unexpected segment register", ""},
        {"segment register 255", through(static_cast<SegmentRegister>(255), 0, 1),
         "error: Unexpected segment register", ""},
    };
    // A new message is used for each case, so no case sees what an earlier one wrote.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capnp::MallocMessageBuilder message;
        auto builder = message.initRoot<wire::VirtualAddress>();
        // Writing and rendering share one outcome, so a throwing write yields the error text that
        // is compared with c.wire.
        const std::string written = outcome([&] {
            virtual_address_to_capnp(c.address, builder);
            return wire_address_text(builder.asReader());
        });
        EXPECT_EQ(written, c.wire);
        // Cases that expect an error leave `back` empty and are not read back.
        if (!c.back.empty()) {
            EXPECT_EQ(fields(virtual_address_from_capnp(builder.asReader())), c.back);
        }
    }
}

TEST(AddressConversion, SegmentRegistersAndSchemaRegistersCorrespondOneToOne)
{
    // Every value from 0 to 255 is tried. Only 2 through 7 convert. For example, 5 (fs) picks
    // registers[3], which is "31".
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const auto segment = static_cast<SegmentRegister>(value);
        const std::string to = outcome([&] {
            return std::to_string(static_cast<int>(segment_register_to_capnp(segment)));
        });
        const std::vector<std::string> registers = {"27", "28", "29", "31", "32", "30"};
        EXPECT_EQ(to, value >= 2 && value <= 7 ? registers[value - 2]
                                                : "error: Unexpected segment register");
    }
    // The range goes well past the declared registers, so 33 and above are checked to throw along
    // with everything below 27.
    for (int value = 0; value < 600; ++value) {
        SCOPED_TRACE(value);
        const std::string from = outcome([&] {
            return std::to_string(
                static_cast<int>(segment_register_from_capnp(static_cast<wire::Register>(value))));
        });
        // Registers 27 through 32 map back in order to segments 2, 3, 4, 7, 5 and 6. Register 30
        // gives segments[3], which is 7 (ss).
        const std::vector<std::string> segments = {"2", "3", "4", "7", "5", "6"};
        EXPECT_EQ(from, value >= 27 && value <= 32 ? segments[value - 27]
                                                   : "error: Unexpected segment register");
    }
}

TEST(AddressConversion, FromWhatTheServerSends)
{
    using Fill = std::function<void(wire::MaybeVirtualAddress::Builder)>;
    // Each case fills the `some` address of a MaybeVirtualAddress, or the whole record.
    const auto some = [](std::function<void(wire::VirtualAddress::Builder)> fill) -> Fill {
        // Calling initSome first selects `some` before the case fills the address inside it.
        return [fill](wire::MaybeVirtualAddress::Builder maybe) { fill(maybe.initSome()); };
    };
    // Selects the logical member of the address union and returns it for the case to fill.
    const auto logical = [](wire::VirtualAddress::Builder address) { return address.initLogical(); };
    struct Case {
        const char* what;
        Fill fill;
        std::string plain;  // read with virtual_address_from_capnp from `some` ("": not `some`)
        std::string maybe;  // read with maybe_virtual_address_from_capnp
    };
    // An empty `some` and a `some` whose pointer is null both read as linear address 0. A logical
    // tag with no record, or register RAX or 33, fails on the segment register. Tags 2 fail with
    // each union's own message.
    const std::vector<Case> cases = {
        {"linear", some([](auto a) { a.setLinear(0x1000); }), "segment 1 index 0x0 offset 0x1000",
         "segment 1 index 0x0 offset 0x1000"},
        {"an empty record reads as linear 0", some([](auto) {}), "segment 1 index 0x0 offset 0x0",
         "segment 1 index 0x0 offset 0x0"},
        {"selector", some([&](auto a) {
             auto l = logical(a);
             l.getSegment().setIndex(0x23);
             l.setOffset(0x10);
         }),
         "segment 0 index 0x23 offset 0x10", "segment 0 index 0x23 offset 0x10"},
        {"register gs", some([&](auto a) {
             auto l = logical(a);
             l.getSegment().setRegister(wire::Register::GS);
             l.setOffset(4);
         }),
         "segment 6 index 0x0 offset 0x4", "segment 6 index 0x0 offset 0x4"},
        {"register rax", some([&](auto a) { logical(a).getSegment().setRegister(wire::Register::RAX); }),
         "error: Unexpected segment register", "error: Unexpected segment register"},
        {"register 33", some([&](auto a) {
             // One past the highest register that converts, 32 (gs).
             logical(a).getSegment().setRegister(static_cast<wire::Register>(33));
         }),
         "error: Unexpected segment register", "error: Unexpected segment register"},
        {"logical without its record", some([](auto a) { set_union_tag(a, 1); }),
         "error: Unexpected segment register", "error: Unexpected segment register"},
        {"segment tag 2", some([&](auto a) { set_union_tag(logical(a).getSegment(), 2); }),
         "error: Unknown segment type", "error: Unknown segment type"},
        {"address tag 2", some([](auto a) { set_union_tag(a, 2); }),
         "error: Unknown virtual address type", "error: Unknown virtual address type"},
        {"none", [](auto m) { m.setNone(); }, "", "empty"},
        {"maybe tag 2", [](auto m) { set_union_tag(m, 2); }, "", "error: Unknown value in enumeration"},
        // Tag 0 (some) with a null address: the linear address 0, not an empty result.
        {"some without its record", [](auto) {}, "segment 1 index 0x0 offset 0x0",
         "segment 1 index 0x0 offset 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capnp::MallocMessageBuilder message;
        auto maybe = message.initRoot<wire::MaybeVirtualAddress>();
        // The filled record is read back through a reader, the way an answer from a server would
        // be.
        c.fill(maybe);
        const auto reader = maybe.asReader();
        // Cases without `some` (none, and maybe tag 2) skip the plain read.
        if (!c.plain.empty()) {
            EXPECT_EQ(outcome([&] { return fields(virtual_address_from_capnp(reader.getSome())); }),
                      c.plain);
        }
        // An empty optional renders as "empty", which is what the none case expects.
        EXPECT_EQ(outcome([&] {
                      const auto read = maybe_virtual_address_from_capnp(reader);
                      return read ? fields(*read) : "empty";
                  }),
                  c.maybe);
    }
}

}  // namespace
}  // namespace kavel::test
