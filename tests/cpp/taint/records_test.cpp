// The taint records: exact bytes both ways (directly and through the type models), the
// order and equality of their keys and values, and how the readers treat unusual answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "extracted/taint.hpp"
#include "support/golden.hpp"

// A dump of every field, to compare records and show differences; beside the records so
// that the container dumps of support/dump.hpp find them.
namespace kavel::taint {

// Writes "w" followed by the numeric code, so two warnings dump alike exactly when their codes
// match; the container dumps call it for each element of a warning list.
inline void dump(std::ostream& os, const TaintWarning& w) { os << "w" << w.code(); }

}  // namespace kavel::taint

namespace kavel::extracted {

// Ranges print as <begin,end>, the form the expected strings of the memory map cases use, e.g.
// U64Range(1, 2) gives "<1,2>".
inline void dump(std::ostream& os, const Range<unsigned long long>& r) { os << '<' << r.begin << ',' << r.end << '>'; }
// Prints "reg" and the id, and adds the bounds in brackets only while a slice is present:
// sliced(5, 0, 1) gives "reg5[0,1]" and whole(5) gives "reg5".
inline void dump(std::ostream& os, const RegisterSlice& s)
{
    os << "reg" << s.reg.id();
    if (s.slice) {
        // The bounds are unsigned char, so they are widened to unsigned to print as numbers rather
        // than as characters.
        os << '[' << unsigned{s.slice->begin} << ',' << unsigned{s.slice->end} << ']';
    }
}
// Prints "+" and the gained list, then "-" and the lost list, e.g. {{3}, {}} gives "+[3;]-[]". The
// order tells the two lists apart in the expected strings.
inline void dump(std::ostream& os, const TaintDiff::Value& v)
{
    os << "+";
    test_support::dump(os, v.gained_markers);
    os << "-";
    test_support::dump(os, v.lost_markers);
}
inline void dump(std::ostream& os, const TaintMap& m)
{
    test_support::dump(os, m.tainted_registers);
    test_support::dump(os, m.tainted_memories);
}
// Puts the state id ahead of the map, so states that differ only in their id still dump
// differently.
inline void dump(std::ostream& os, const TaintState& s)
{
    os << "state" << s.state_id;
    dump(os, s.taint_map);
}
inline void dump(std::ostream& os, const TaintDiff& d)
{
    test_support::dump(os, d.tainted_register_changes);
    test_support::dump(os, d.tainted_memory_changes);
}
// Puts the transition id ahead of the diff, in the same way as the state dump.
inline void dump(std::ostream& os, const TaintChange& c)
{
    os << "change" << c.transition_id;
    dump(os, c.taint_diff);
}
inline void dump(std::ostream& os, const TaintWarningState& s)
{
    dump(os, s.range);
    test_support::dump(os, s.warnings);
}
inline void dump(std::ostream& os, const TaintProgress& p)
{
    // The status goes through uint8_t and then unsigned so that it prints as a number, even when
    // the value is outside the enum (7 prints as "progress7,...").
    os << "progress" << unsigned{static_cast<std::uint8_t>(p.status)} << ',' << p.last_known_state;
}

}  // namespace kavel::extracted

namespace {

using namespace kavel::extracted;
using kavel::arch::Register;
using kavel::taint::TaintWarning;
using kavel::util::deserialize_error;
using kavel::util::deserializer_string;
using test_support::both;
using test_support::bytes;
using test_support::dump;
using test_support::Golden;
using test_support::read;
using test_support::written;

// A register with no slice. On the wire this is the 8-byte id followed by a zero flag byte.
RegisterSlice whole(std::uint64_t id) { return {Register(id), std::nullopt}; }
// A register with bounds. It is written as flag 01 and then the begin and end bytes: sliced(925,
// 2, 7) gives "9d03000000000000 01 02 07", since 925 is 0x039d, stored little-endian.
RegisterSlice sliced(std::uint64_t id, unsigned char begin, unsigned char end)
{
    return {Register(id), Range<unsigned char>(begin, end)};
}
using U64Range = Range<unsigned long long>;

// The keys go in as "b", "a", "ab", but the golden bytes list them as "a", "ab", "b", each a
// length-prefixed name and its data. So the writer follows the map's string order, not the
// insertion order. "a" and "ab" get empty data.
TaintBuilder named_builder()
{
    TaintBuilder b;
    b.tainted_range = U64Range(1, 2);
    b.propagation_direction = PropagationDirection::backward;
    b.tainted_data["b"].tainted_registers = {whole(5)};
    b.tainted_data["a"];
    b.tainted_data["ab"];
    b.result_granularity = ResultGranularity::range;
    return b;
}

// An engaged markers list that is empty and a take_n of 0 are still written as present, with flag
// 01 and a zero count or value. So present-but-empty is a different encoding from absent.
TaintQuery empty_lists_query()
{
    TaintQuery q;
    q.type = TaintQuery::Type::warning;
    q.take_n = 0;
    q.markers.emplace();
    q.order = TaintResultOrder::backward;
    return q;
}

// Every optional is filled. resume_at 0x0102030405060708 comes out as "0807060504030201", which
// shows little-endian order. The all-ones marker shows that the full 64-bit range round-trips.
TaintQuery full_query()
{
    TaintQuery q;
    q.type = TaintQuery::Type::slice;
    q.range = U64Range(0x10, 0x20);
    q.resume_at = 0x0102030405060708;
    q.take_n = 5;
    q.markers = std::vector<std::uint64_t>{1, ~std::uint64_t{0}};
    q.tainted_date = TaintedData{{sliced(1, 0, 1)}, {}};
    q.order = TaintResultOrder::forward;
    return q;
}

// sliced(5, 0, 1) sorts before whole(5), so it comes first in the bytes. Its marker list {3, 1, 3}
// keeps both its order and its duplicate.
TaintState full_state()
{
    TaintState s;
    s.state_id = 1;
    s.taint_map.tainted_registers[sliced(5, 0, 1)] = {3, 1, 3};
    s.taint_map.tainted_registers[whole(5)] = {};
    s.taint_map.tainted_memories[U64Range(0x1000, 0x2000)] = {2};
    return s;
}
// The layout is: state id, count of register entries, then each entry as id, slice flag with any
// bounds, and a counted marker list; then the count of memory entries, each as begin, end and a
// counted marker list.
const char* const full_state_hex =
    "0100000000000000 0200000000000000"
    "0500000000000000 01 00 01  0300000000000000 0300000000000000 0100000000000000 0300000000000000"
    "0500000000000000 00  0000000000000000"
    "0100000000000000 0010000000000000 0020000000000000  0100000000000000 0200000000000000";

// One register change gains marker 1 and one memory change loses markers 4 and 5, so each side of
// a diff value is non-empty once.
TaintChange full_change()
{
    TaintChange c;
    c.transition_id = 9;
    c.taint_diff.tainted_register_changes[whole(2)] = {{1}, {}};
    c.taint_diff.tainted_memory_changes[U64Range(0, 8)] = {{}, {4, 5}};
    return c;
}
// After the transition id, each diff value is written as its gained list and then its lost list,
// each preceded by a count; an empty list is a single zero count.
const char* const full_change_hex =
    "0900000000000000 0100000000000000"
    "0200000000000000 00  0100000000000000 0100000000000000  0000000000000000"
    "0100000000000000 0000000000000000 0800000000000000  0000000000000000  0200000000000000 0400000000000000 "
    "0500000000000000";

// Builds the warnings from raw 16-bit codes without checking them. Each code is written as two
// little-endian bytes, so 0xA001 appears as "01a0".
TaintWarningState warning_state(U64Range range, std::vector<std::uint16_t> codes)
{
    TaintWarningState s;
    s.range = range;
    for (std::uint16_t code : codes) {
        s.warnings.emplace_back(code);
    }
    return s;
}
const char* const warning_state_hex =
    "0100000000000000 0500000000000000 0300000000000000 0600 01a0 ffff";

// The status is cast without any check, so values outside the enum, such as 7, can be built and
// compared.
TaintProgress progress(std::uint8_t status, std::uint64_t last)
{
    return {static_cast<TaintProgress::Status>(status), last};
}

// The "any non-zero slice flag" entry reads 0x80 as a present slice, so a reader accepts any
// non-zero flag. The "taint map" entry drops the first 16 hex digits, the 8-byte state id, from
// full_state_hex. The tainted-data entry shows that a vector keeps duplicate registers as written.
TEST(TaintRecords, GoldenBytes)
{
    // Two zero counts: an empty register list and an empty memory list of one TaintedData.
    const std::string empty_data = "0000000000000000 0000000000000000";
    const std::vector<Golden> table = {
        both("whole register", whole(0), "0000000000000000 00"),
        both("register slice", sliced(925, 2, 7), "9d03000000000000 01 02 07"),
        read("any non-zero slice flag", sliced(925, 2, 7), "9d03000000000000 80 02 07"),
        written("tainted data, a slice twice",
                TaintedData{{whole(0), whole(0), sliced(3, 0, 1)}, {U64Range(0x1000, 0x1010)}},
                "0300000000000000 0000000000000000 00 0000000000000000 00 0300000000000000 01 00 01"
                "0100000000000000 0010000000000000 1010000000000000"),
        written("default builder", TaintBuilder{}, "00000000000000000000000000000000 02 0000000000000000 00"),
        written("builder markers in name order", named_builder(),
                "0100000000000000 0200000000000000 01 0300000000000000"
                "0100000000000000 61" + empty_data + "0200000000000000 6162" + empty_data +
                "0100000000000000 62  0100000000000000 0500000000000000 00  0000000000000000"
                "02"),
        written("default query", TaintQuery{}, "00 00 00 00 00 00 00"),
        written("query with empty markers and take 0", empty_lists_query(),
                "02 00 00 01 0000000000000000 01 0000000000000000 00 03"),
        written("full query", full_query(),
                "03 01 1000000000000000 2000000000000000 01 0807060504030201 01 0500000000000000"
                "01 0200000000000000 0100000000000000 ffffffffffffffff"
                "01 0100000000000000 0100000000000000 01 00 01 0000000000000000"
                "02"),
        read("smallest state", TaintState{7, {}}, "0700000000000000 0000000000000000 0000000000000000"),
        read("state", full_state(), full_state_hex),
        read("taint map", full_state().taint_map, std::string(full_state_hex).substr(16)),
        read("smallest change", TaintChange{7, {}}, "0700000000000000 0000000000000000 0000000000000000"),
        read("change", full_change(), full_change_hex),
        read("diff value", TaintDiff::Value{{9}, {}}, "0100000000000000 0900000000000000 0000000000000000"),
        read("no states", std::vector<TaintState>{}, "0000000000000000"),
        read("states", std::vector<TaintState>{TaintState{7, {}}, full_state()},
             std::string("0200000000000000 0700000000000000 0000000000000000 0000000000000000") + full_state_hex),
        read("changes", std::vector<TaintChange>{full_change()}, std::string("0100000000000000") + full_change_hex),
        read("warning state", warning_state(U64Range(1, 5), {0x0006, 0xA001, 0xFFFF}), warning_state_hex),
        read("warning states", std::vector<TaintWarningState>{warning_state(U64Range(0, 0), {}),
                                                              warning_state(U64Range(1, 5), {0x0006, 0xA001, 0xFFFF})},
             std::string("0200000000000000 0000000000000000 0000000000000000 0000000000000000") + warning_state_hex),
        read("progress", progress(2, 5), "02 0500000000000000"),
        read("unknown progress status kept", progress(7, ~0ull), "07 ffffffffffffffff"),
    };
    // Runs every entry of the table in the direction that its helper chose.
    test_support::check_golden(table);
}

// A default slice is register 0 with no bounds. A default builder has direction error. A default
// query leaves every optional empty.
TEST(TaintRecords, Defaults)
{
    EXPECT_EQ(dump(RegisterSlice{}), "reg0");
    const TaintBuilder builder;
    EXPECT_EQ(builder.propagation_direction, PropagationDirection::error);
    EXPECT_EQ(builder.result_granularity, ResultGranularity::instruction);
    const TaintQuery query;
    EXPECT_EQ(query.type, TaintQuery::Type::state);
    EXPECT_FALSE(query.range || query.resume_at || query.take_n || query.markers || query.tainted_date);
    EXPECT_EQ(query.order, TaintResultOrder::taint_order);
    EXPECT_EQ(dump(TaintProgress{}), "progress0,0");
    EXPECT_TRUE(TaintWarningState{}.warnings.empty());
}

// whole(0x8000000000000000) sorts last, which shows that ids compare unsigned. sliced(5, 255, 0)
// sorts after sliced(5, 1, 1), which shows that begin decides first and that end below begin is
// accepted.
TEST(RegisterSlice, OrderAndEquality)
{
    // Ascending: by id (unsigned), then the slices of one register by (begin, end), then the
    // whole register.
    const std::vector<RegisterSlice> ascending = {
        whole(4),        sliced(5, 0, 1), sliced(5, 0, 2), sliced(5, 1, 1), sliced(5, 255, 0),
        whole(5),        sliced(6, 0, 0), whole(0x8000000000000000),
    };
    // Each ordered pair is checked, so <, == and != must all agree with the index order; this
    // makes the order strict and total over these values.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(dump(ascending[i]) + " vs " + dump(ascending[j]));
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
            EXPECT_EQ(ascending[i] != ascending[j], i != j);
        }
    }
    // Bounds held before the slice was removed are no part of the value.
    RegisterSlice was_sliced = sliced(5, 1, 2);
    was_sliced.slice.reset();
    EXPECT_TRUE(was_sliced == whole(5));
    // Neither compares less than the other, so a map treats the reset slice and whole(5) as the
    // same key.
    EXPECT_FALSE(was_sliced < whole(5) || whole(5) < was_sliced);
}

// The map starts non-empty so that a merging read would show up in the dump. The remaining() check
// requires that every byte is consumed, including the bytes of dropped duplicates.
std::string read_registers(const std::string& hex_bytes)
{
    deserializer_string from(bytes(hex_bytes));
    std::map<RegisterSlice, MarkerList> map{{whole(9), {9}}};  // replaced by the read
    kavel::util::deserialize(from, map);
    EXPECT_EQ(from.remaining(), 0u);
    return dump(map);
}

// Same as read_registers, with a preset <9,9> entry that must not survive the read.
std::string read_memories(const std::string& hex_bytes)
{
    deserializer_string from(bytes(hex_bytes));
    std::map<U64Range, TaintDiff::Value> map{{U64Range(9, 9), {}}};
    kavel::util::deserialize(from, map);
    EXPECT_EQ(from.remaining(), 0u);
    return dump(map);
}

// The register cases arrive in descending key order and come back ascending. Where a key repeats,
// the first value stays and the later one is dropped, yet its bytes are still read.
TEST(TaintMaps, ReadingOrderAndDuplicates)
{
    const std::string one = "0100000000000000 0100000000000000";  // marker list [1]
    const std::string two = "0100000000000000 0200000000000000";  // [2]
    struct Case {
        const char* name;
        std::string payload;
        std::string expected;
    };
    const std::vector<Case> register_cases = {
        {"descending keys stored ascending",
         "0300000000000000 0500000000000000 00" + one + "0500000000000000 01 0203" + two +
             "0500000000000000 01 0001" + one,
         "{reg5[0,1]:[1;];reg5[2,3]:[2;];reg5:[1;];}"},
        {"same slice twice: the first stays",
         "0200000000000000 0500000000000000 01 0001" + one + "0500000000000000 01 0001" + two,
         "{reg5[0,1]:[1;];}"},
        {"whole register twice: the first stays",
         "0200000000000000 0500000000000000 00" + one + "0500000000000000 00" + two, "{reg5:[1;];}"},
        {"empty", "0000000000000000", "{}"},
    };
    for (const Case& c : register_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_registers(c.payload), c.expected);
    }
    // One diff value: gained [3], lost [].
    const std::string value = "0100000000000000 0300000000000000 0000000000000000";  // +[3] -[]
    // The ranges sort by begin and then by end: <1,2>, <1,9>, <2,3>. In the duplicate case, the
    // second <1,2> entry carries gained [] and lost [7] and is discarded.
    const std::vector<Case> memory_cases = {
        {"by begin then end",
         "0300000000000000 0200000000000000 0300000000000000" + value + "0100000000000000 0900000000000000" + value +
             "0100000000000000 0200000000000000" + value,
         "{<1,2>:+[3;]-[];<1,9>:+[3;]-[];<2,3>:+[3;]-[];}"},
        {"same range twice: the first stays",
         "0200000000000000 0100000000000000 0200000000000000" + value +
             "0100000000000000 0200000000000000 0000000000000000 0100000000000000 0700000000000000",
         "{<1,2>:+[3;]-[];}"},
    };
    for (const Case& c : memory_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_memories(c.payload), c.expected);
    }
}

// Each variant changes one field of the base. "marker order" shows that marker lists compare
// element by element, not as sets.
TEST(TaintMaps, Equality)
{
    const TaintState base = full_state();
    EXPECT_TRUE(base == full_state());
    EXPECT_FALSE(base != full_state());

    std::vector<std::pair<const char*, TaintState>> different;
    different.emplace_back("state id", base);
    different.back().second.state_id = 2;
    different.emplace_back("marker order", base);
    different.back().second.taint_map.tainted_registers[sliced(5, 0, 1)] = {1, 3, 3};
    different.emplace_back("extra register", base);
    different.back().second.taint_map.tainted_registers[whole(6)] = {};
    different.emplace_back("range end", base);
    different.back().second.taint_map.tainted_memories = {{U64Range(0x1000, 0x2001), {2}}};
    different.emplace_back("no memories", base);
    different.back().second.taint_map.tainted_memories.clear();
    for (const auto& [name, state] : different) {
        EXPECT_FALSE(state == base) << name;
        EXPECT_TRUE(state != base) << name;
    }

    const TaintChange change = full_change();
    EXPECT_TRUE(change == full_change());
    // Swapping gained and lost must change the value even though both hold the same markers in
    // total.
    TaintChange swapped = change;
    std::swap(swapped.taint_diff.tainted_register_changes.begin()->second.gained_markers,
              swapped.taint_diff.tainted_register_changes.begin()->second.lost_markers);
    EXPECT_TRUE(swapped != change) << "gained and lost are not interchangeable";
    TaintChange other_range = change;
    other_range.taint_diff.tainted_memory_changes = {{U64Range(1, 8), {{}, {4, 5}}}};
    EXPECT_TRUE(other_range != change);
    TaintChange other_id = change;
    other_id.transition_id = 10;
    EXPECT_TRUE(other_id != change);

    const TaintWarningState warnings = warning_state(U64Range(1, 5), {6, 0xA001});
    EXPECT_TRUE(warnings == warning_state(U64Range(1, 5), {6, 0xA001}));
    // Warning lists compare in order, so the same codes in another order are unequal.
    EXPECT_TRUE(warnings != warning_state(U64Range(1, 5), {0xA001, 6}));
    EXPECT_TRUE(warnings != warning_state(U64Range(1, 6), {6, 0xA001}));
    EXPECT_TRUE(warnings != warning_state(U64Range(1, 5), {6}));
}

// A register id outside the table fails the whole read, after the slice's bytes.
TEST(TaintReaders, UnknownRegisterIds)
{
    // 0x39e is 926, just above the 925 that the golden table reads. The last id has all bits set.
    for (const char* slice_hex : {"9e03000000000000 00", "9e03000000000000 01 0001", "ffffffffffffffff 00"}) {
        SCOPED_TRACE(slice_hex);
        deserializer_string from(bytes(slice_hex));
        RegisterSlice slice;
        try {
            kavel::util::deserialize(from, slice);
            ADD_FAILURE() << "read " << dump(slice);
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "The requested register id is out of range");
        }
        // Nothing is left unread, so the flag byte and any bounds are consumed before the unknown
        // id throws.
        EXPECT_EQ(from.remaining(), 0u);
    }
    // Two states, of which the second holds register 0x39e. The failure escapes the vector read as
    // out_of_range rather than deserialize_error.
    deserializer_string answer(bytes("0200000000000000 0000000000000000 0000000000000000 0000000000000000"
                                     "0100000000000000 0100000000000000 9e03000000000000 00 0000000000000000"
                                     "0000000000000000"));
    std::vector<TaintState> states;
    EXPECT_THROW(kavel::util::deserialize(answer, states), std::out_of_range);
}

// Every answer cut short fails with deserialize_error; counts beyond the bytes present
// allocate nothing first.
TEST(TaintReaders, ShortAnswers)
{
    // Every proper prefix, from 0 up to one byte short, must throw; the full length is never tried
    // here.
    const auto every_prefix_fails = [](const std::string& hex_bytes, const std::function<void(deserializer_string&)>& read) {
        const std::string data = bytes(hex_bytes);
        for (std::size_t size = 0; size < data.size(); ++size) {
            SCOPED_TRACE(testing::Message() << hex_bytes << " cut to " << size << " bytes");
            deserializer_string from(data.substr(0, size));
            EXPECT_THROW(read(from), deserialize_error);
        }
    };
    every_prefix_fails(full_state_hex, [](deserializer_string& from) {
        TaintState value;
        kavel::util::deserialize(from, value);
    });
    every_prefix_fails(full_change_hex, [](deserializer_string& from) {
        TaintChange value;
        kavel::util::deserialize(from, value);
    });
    every_prefix_fails(warning_state_hex, [](deserializer_string& from) {
        TaintWarningState value;
        kavel::util::deserialize(from, value);
    });
    every_prefix_fails("02 0500000000000000", [](deserializer_string& from) {
        TaintProgress value;
        kavel::util::deserialize(from, value);
    });
    every_prefix_fails("9d03000000000000 01 02 07", [](deserializer_string& from) {
        RegisterSlice value;
        kavel::util::deserialize(from, value);
    });

    // The value is taken by copy so that each call reads into a fresh default record.
    const auto fails = [](const char* hex_bytes, auto value) {
        SCOPED_TRACE(hex_bytes);
        deserializer_string from(bytes(hex_bytes));
        EXPECT_THROW(kavel::util::deserialize(from, value), deserialize_error);
    };
    // The counts claim 2^64-1 states or items, yet only a few bytes follow. Each read must still
    // fail with deserialize_error rather than try to reserve that much first.
    fails("ffffffffffffffff 0700000000000000 0000000000000000 0000000000000000", std::vector<TaintState>{});
    fails("0100000000000000 ffffffffffffff3f 0000000000000000 00", TaintState{});
    fails("0100000000000000 0000000000000000 ffffffffffffffff 0000000000000000", TaintChange{});
    fails("0000000000000000 0000000000000000 ffffffffffffffff 0100", TaintWarningState{});
    fails("ffffffffffffffff 0100000000000000", TaintDiff::Value{});
}

// Reading into a record that already holds values replaces them.
TEST(TaintReaders, ReplaceWhatWasThere)
{
    // Both of full_state's maps must end up empty after reading a state that has none.
    TaintState state = full_state();
    deserializer_string from(bytes("0700000000000000 0000000000000000 0000000000000000"));
    kavel::util::deserialize(from, state);
    EXPECT_EQ(dump(state), dump(TaintState{7, {}}));

    TaintWarningState warnings = warning_state(U64Range(3, 4), {1, 2});
    deserializer_string again(bytes(warning_state_hex));
    kavel::util::deserialize(again, warnings);
    EXPECT_EQ(dump(warnings), dump(warning_state(U64Range(1, 5), {0x0006, 0xA001, 0xFFFF})));

    // Gained {1} becomes empty and lost {2} becomes [3], so each list is replaced rather than
    // appended to.
    TaintDiff::Value value{{1}, {2}};
    deserializer_string diff(bytes("0000000000000000 0100000000000000 0300000000000000"));
    kavel::util::deserialize(diff, value);
    EXPECT_EQ(dump(value), "+[]-[3;]");

    // A zero flag clears the old bounds as well as changing the id.
    RegisterSlice slice = sliced(1, 2, 3);
    deserializer_string whole_reg(bytes("0400000000000000 00"));
    kavel::util::deserialize(whole_reg, slice);
    EXPECT_EQ(dump(slice), "reg4");
}

}  // namespace
