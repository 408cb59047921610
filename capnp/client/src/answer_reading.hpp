// Reading answers of the server safely: optional records that the answer may leave out, and a
// bound on what converting one answer may cost. Internal to the client library and the handles
// that convert answers (it includes Cap'n Proto headers).
#pragma once

#include <capnp/any.h>
#include <capnp/blob.h>
#include <capnp/list.h>
#include <capnp/schema.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavel::network {

// --- Optional records ----------------------------------------------------------------------
//
// The wire's optional records (`Maybe...`) are unions of `some` and `none`. A field that the
// answer does not hold at all reads in Cap'n Proto as the default record, whose union tag is 0,
// and `some` has tag 0 in most of them: read naively, a missing record would become a present
// record of zeros (a transition 0, a paging cursor 0 that restarts a page loop). So a field
// that the answer does not hold reads as empty, exactly like `none`; `held` is the field's
// `has...()`. A held record is read by the rule of its record, one of the two below.

// The common rule: `some` gives `convert(getSome())`, every other tag (`none`, or a tag the
// record does not declare) gives an empty optional.
//
//     read_maybe(answer.hasKernelVersion(), answer.getKernelVersion(), kernel_version_from_capnp);
template <typename MaybeReader, typename Convert>
auto read_maybe(bool held, MaybeReader maybe, Convert&& convert)
    -> std::optional<std::decay_t<decltype(convert(maybe.getSome()))>>
{
    using Maybe = capnp::FromReader<MaybeReader>;
    if (!held || maybe.which() != Maybe::SOME) {
        return std::nullopt;
    }
    return convert(maybe.getSome());
}

// The same for a `some` that is the value itself (an id, a cursor):
//
//     read_maybe(answer.hasNextCursor(), answer.getNextCursor());
template <typename MaybeReader>
auto read_maybe(bool held, MaybeReader maybe) -> std::optional<decltype(maybe.getSome())>
{
    return read_maybe(held, maybe, [](auto some) { return some; });
}

// The `some` member of a record whose `some` is a struct or a list, whatever its union tag
// says: `getSome()` refuses a tag other than `some` in builds with Cap'n Proto's debug checks.
// A pointer section too short to hold it reads as the default value, as Cap'n Proto reads it.
template <typename MaybeReader>
auto some_of(MaybeReader maybe) -> decltype(maybe.getSome())
{
    using Maybe = capnp::FromReader<MaybeReader>;
    using Some = capnp::FromReader<decltype(maybe.getSome())>;
    static_assert(capnp::kind<Some>() == capnp::Kind::STRUCT || capnp::kind<Some>() == capnp::Kind::LIST,
                  "some_of reads a `some` held behind a pointer");
    static const std::uint32_t slot =
        capnp::Schema::from<Maybe>().getFieldByName("some").getProto().getSlot().getOffset();
    const auto pointers = capnp::AnyStruct::Reader(maybe).getPointerSection();
    if (slot >= pointers.size()) {
        return {};
    }
    return pointers[slot].template getAs<Some>();
}

// The rule of the records whose every tag but `none` means a value (a tag the record does not
// declare included): `none` gives an empty optional, any other tag `convert(some)`. Only for
// records whose `some` is a struct or a list (see some_of).
template <typename MaybeReader, typename Convert>
auto read_maybe_unless_none(bool held, MaybeReader maybe, Convert&& convert)
    -> std::optional<std::decay_t<decltype(convert(maybe.getSome()))>>
{
    using Maybe = capnp::FromReader<MaybeReader>;
    if (!held || maybe.which() == Maybe::NONE) {
        return std::nullopt;
    }
    return convert(some_of(maybe));
}

// --- Texts and data -------------------------------------------------------------------------

// Every byte of a text or a data field, NULs included; an absent one reads as empty.
inline std::string string_of(capnp::Text::Reader text) { return std::string(text.begin(), text.size()); }
inline std::string string_of(capnp::Data::Reader data) { return std::string(data.begin(), data.end()); }

// --- The cost of converting one answer ---------------------------------------------------
//
// Cap'n Proto lets several pointers of one message point at the same list, text or struct,
// and a reader follows each of them: converted by copying, a 4 KB answer whose lists all
// share one list of shared texts (or whose type descriptions nest through one shared
// description) expands into gigabytes. A real server never sends that: its message builders
// copy every value they are given, so every object of its answers occupies bytes of its own.
//
// AnswerBound holds a conversion to that: each list, text, data and recursive record that
// the conversion reaches through a pointer is visited here first, and one that shares a byte
// with an object visited before is refused. Every byte of the answer is then converted at
// most once and the work is in proportion to the answer's size. Records of a fixed shape (no
// list, text or recursion below them) cost a bounded amount each and need no visit; nor do
// the elements of a list of structs, which lie inside their list (visiting one after its list
// would refuse it).
//
// One AnswerBound per answer converted; cheap to make.
class AnswerBound {
public:
    // The text of the refusal (std::runtime_error).
    static constexpr const char* refusal =
        "The server's answer refers to the same data more than once; it is refused";

    // Visits the object held by a struct, list, text or data reader (a reader of a generated
    // struct or list type, capnp::Text::Reader or capnp::Data::Reader), and returns it for the
    // caller to read. An empty object (nothing to convert) is never refused; a list of two or
    // more elements that occupy no bytes always is (all of them lie at one place).
    template <typename Reader>
    Reader operator()(Reader reader)
    {
        visit(location_of(reader));
        return reader;
    }

private:
    struct Location {
        const void* begin;
        std::size_t size;  // bytes
    };

    static Location location_of(capnp::Text::Reader text)
    {
        // An empty text converts to nothing; every absent one reads as the same static "".
        return {text.begin(), text.size() == 0 ? 0 : text.size() + 1};  // with its terminating NUL
    }
    static Location location_of(capnp::Data::Reader data) { return {data.begin(), data.size()}; }
    template <typename Reader>
    static Location location_of(const Reader& reader)
    {
        constexpr capnp::Kind kind = capnp::kind<capnp::FromReader<Reader>>();
        if constexpr (kind == capnp::Kind::LIST) {
            const capnp::AnyList::Reader list(reader);
            const auto size = list.getElementSize();
            Location location{nullptr, 0};
            if (size != capnp::ElementSize::POINTER && size != capnp::ElementSize::INLINE_COMPOSITE) {
                const auto bytes = list.getRawBytes();
                location = {bytes.begin(), bytes.size()};
            } else if (list.size() > 0) {
                // Elements holding pointers read as structs, all of the first one's size.
                const Location first = struct_location(list.as<capnp::List<capnp::AnyStruct>>()[0]);
                location = {first.begin, first.size * list.size()};
            }
            // Elements that occupy no bytes (void, or records without fields) all lie at one
            // place: a list of many would convert into any number of records for nothing.
            if (location.size == 0 && list.size() > 1) {
                throw std::runtime_error(refusal);
            }
            return location;
        } else {
            static_assert(kind == capnp::Kind::STRUCT, "AnswerBound visits structs, lists, texts and data");
            return struct_location(capnp::AnyStruct::Reader(reader));
        }
    }
    static Location struct_location(capnp::AnyStruct::Reader any)
    {
        // The data section starts where the struct starts, also when it is empty.
        const auto data = any.getDataSection();
        return {data.begin(), data.size() + any.getPointerSection().size() * sizeof(capnp::word)};
    }

    // Throws the refusal when [begin, begin + size) overlaps a location visited before.
    void visit(Location location);

    std::map<std::uintptr_t, std::uintptr_t> visited_;  // begin -> end, disjoint
};

// The records of a list that the answer holds through a pointer, in list order: the list is
// visited on `bound` first, then `convert(element)` makes each record (and visits on the same
// bound whatever it reaches below the element). The bound refuses a list of many elements that
// occupy no bytes, so the room reserved is in proportion to the answer's size.
template <typename List, typename Convert>
auto records_of(AnswerBound& bound, List list, Convert&& convert)
    -> std::vector<std::decay_t<decltype(convert(list[0]))>>
{
    const List visited = bound(list);
    std::vector<std::decay_t<decltype(convert(list[0]))>> records;
    records.reserve(visited.size());
    for (const auto element : visited) {
        records.push_back(convert(element));
    }
    return records;
}

// The same for a list whose elements reach nothing below them (records of a fixed shape): the
// list is the only object of the answer to visit.
template <typename List, typename Convert>
auto records_of(List list, Convert&& convert) -> std::vector<std::decay_t<decltype(convert(list[0]))>>
{
    AnswerBound bound;
    return records_of(bound, list, std::forward<Convert>(convert));
}

// The texts of a list of texts, every byte of each, all visited on `bound`.
inline std::vector<std::string> strings_of(AnswerBound& bound, capnp::List<capnp::Text>::Reader texts)
{
    return records_of(bound, texts, [&bound](capnp::Text::Reader text) { return string_of(bound(text)); });
}

}  // namespace kavel::network
