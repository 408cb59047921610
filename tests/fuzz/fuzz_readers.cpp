// Feeds arbitrary answers to the readers of the classic byte format. The first byte picks
// the record type, the rest is the answer. A reader may refuse an answer only with
// deserialize_error, std::out_of_range (a register id) or std::length_error; whatever it
// accepts must print, answer its lookups, and (for records that are also written) write
// back to the bytes it came from. Three readers take every answer: over a copy, in place (how
// replies are read: bytes taken in place, vectors reserved from the bytes left, integer
// vectors copied whole) and over a stream that cannot tell what is left (element by element,
// nothing reserved); they must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "extracted/address.hpp"
#include "extracted/execution.hpp"
#include "extracted/instruction.hpp"
#include "extracted/memory.hpp"
#include "extracted/ossi.hpp"
#include "extracted/running_context.hpp"
#include "extracted/search.hpp"
#include "extracted/server_records.hpp"
#include "extracted/strings.hpp"
#include "extracted/taint.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace {

using namespace kavel::extracted;
using kavel::util::deserializer_stream;
using kavel::util::deserializer_string;
using kavel::util::deserializer_view;
using kavel::util::serializer_string;

// Aborts rather than throws, so a broken rule always ends the run as a crash. An exception could
// instead be caught by the handlers in LLVMFuzzerTestOneInput, which swallow deserialize_error,
// out_of_range and length_error.
void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Detection idiom. The partial specialisation is chosen only when `os << value` is a valid
// expression for a const T. Otherwise the primary false_type applies, so print still compiles for
// records with no operator<<.
template <class T, class = void>
struct printable : std::false_type {};
template <class T>
struct printable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

// Runs the text form, where the record has one.
template <class T>
void print(const T& value)
{
    // The choice is made at compile time: for types without operator<< print does nothing. The
    // text produced is thrown away; only that formatting runs to the end matters.
    if constexpr (printable<T>::value) {
        std::ostringstream os;
        os << value;
    }
}

// Serializes into a fresh string and returns the bytes, which are compared with the slice of the
// answer a value was read from.
template <class T>
std::string written(const T& value)
{
    serializer_string to;
    kavel::util::serialize(to, value);
    return to.payload();
}

// Reads one T from the start of a copy of the bytes; any bytes left after it are neither checked
// nor reported.
template <class T>
T read_back(const std::string& bytes)
{
    deserializer_string from(bytes);
    T value{};
    kavel::util::deserialize(from, value);
    return value;
}

// Whether values of T can be compared (containers of records without equality cannot).
template <class T, class = void>
inline constexpr bool comparable_v = false;
// The general case tests only whether `a == b` is a valid expression. The container
// specialisations below are more specialised, so they win for vector, map and optional. Those
// templates declare operator== for any element type, so the expression test alone would say true
// even when comparing elements would fail to compile.
template <class T>
inline constexpr bool comparable_v<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>> =
    true;
template <class T, class Alloc>
inline constexpr bool comparable_v<std::vector<T, Alloc>> = comparable_v<T>;
// A map counts as comparable only when both key and value do; the comparator and allocator play no
// part.
template <class K, class V, class Compare, class Alloc>
inline constexpr bool comparable_v<std::map<K, V, Compare, Alloc>> = comparable_v<K> && comparable_v<V>;
template <class T>
inline constexpr bool comparable_v<std::optional<T>> = comparable_v<T>;

// For types that cannot be compared this returns true. read_all then checks only that the readers
// fail together and stop at the same position, not that their values agree.
template <class T>
bool same_value(const T& a, const T& b)
{
    if constexpr (comparable_v<T>) {
        return a == b;
    } else {
        return true;
    }
}

// The bytes of an answer behind a buffer that cannot seek: its reader cannot tell what is left.
class unseekable_buffer : public std::stringbuf {
public:
    // Opened for input only, so the whole answer is in the get area from the start.
    explicit unseekable_buffer(const std::string& data) : std::stringbuf(data, std::ios_base::in) {}
    // in_avail may return -1 to signal that no more input will come. It is clamped to zero so that
    // left() matches remaining() of the other readers once the answer is used up.
    std::uint64_t left() { return static_cast<std::uint64_t>(in_avail() > 0 ? in_avail() : 0); }

protected:
    // pos_type(-1) is the streambuf signal for a failed seek. With both seek functions failing, a
    // stream reader can neither learn its position nor find the end to measure what is left.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

// Whether reading a T from `from` into `value` failed.
template <class D, class T>
bool read_fails(D& from, T& value)
{
    try {
        kavel::util::deserialize(from, value);
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Reads values of T one after the other until the answer runs out; `check` sees each value
// with the bytes it was read from. The readers in place and without a known size must read
// the same values exactly as far, and fail exactly where the reader over a copy fails.
template <class T, class Check>
void read_all(const std::string& answer, Check check)
{
    // Three readers over the same bytes: a copy, a view in place, and a stream whose buffer
    // refuses to seek.
    deserializer_string from(answer);
    deserializer_view in_place(answer);
    unseekable_buffer unseekable(answer);
    std::istream unseekable_stream(&unseekable);
    deserializer_stream unsized_stream(unseekable_stream);
    // Through the base class: the same readers as the type models use.
    kavel::util::deserializer& unsized = unsized_stream;
    // Offset in the answer where the current value's bytes begin.
    std::uint64_t start = 0;
    // At most four values are read per answer. Running out of bytes earlier shows up as a throw
    // from the copy reader, which ends the loop.
    for (int i = 0; i < 4; ++i) {
        T value{};
        T same{};
        T unsized_value{};
        // The in-place and unsized readers read first, and only their failure is noted. For
        // example, if the copy reader then throws on the second value, both others must also have
        // failed on it, or the run aborts.
        const bool failed_in_place = read_fails(in_place, same);
        const bool failed_unsized = read_fails(unsized, unsized_value);
        try {
            kavel::util::deserialize(from, value);
        } catch (const std::exception&) {
            require(failed_in_place && failed_unsized);
            // Rethrown after the check, so the exception reaches LLVMFuzzerTestOneInput. There it
            // is swallowed if it is one of the three allowed kinds; any other kind ends the run.
            throw;
        }
        // After a success all three positions must match. With a 20-byte answer whose first value
        // takes 12 bytes, remaining(), left() and the copy reader's remaining() must all be 8.
        require(!failed_in_place && in_place.remaining() == from.remaining());
        require(!failed_unsized && unseekable.left() == from.remaining());
        require(same_value(value, same) && same_value(value, unsized_value));
        // end is the number of bytes consumed so far. In the same example end is 12, check gets
        // answer.substr(0, 12), and the next value's slice begins at 12.
        const std::uint64_t end = answer.size() - from.remaining();
        check(value, answer.substr(start, end - start));
        start = end;
    }
}

// Every field but bools has one encoding: writing the value gives back its bytes.
template <class T>
void exact_round_trip(const std::string& answer)
{
    // source is only the slice this value took, not the whole answer, so each of up to four values
    // is checked on its own bytes.
    read_all<T>(answer, [](const T& value, const std::string& source) {
        require(written(value) == source);
        print(value);
    });
}

// Records with bool fields read any non-zero byte as true, so their bytes may change once;
// after that, writing what was read gives the same bytes again, every field carried.
template <class T>
void stable_round_trip(const T& value)
{
    // The first write is not compared with anything, because a true bool may have been read from a
    // byte other than the one writing produces. Only the second write must equal the first.
    const std::string once = written(value);
    require(written(read_back<T>(once)) == once);
}

// Queries each memory chunk at offsets 0, size/2, size-1 and size, so the last byte inside and the
// first byte past the end are both tried. With size 0, size-1 wraps to the largest uint64. Adding
// delta to a large offset can also wrap. The results are discarded; an exception other than the
// three caught in LLVMFuzzerTestOneInput ends the run.
void probe(const running_context& context)
{
    for (const memory_page_chunk& chunk : context.memory_pages) {
        print(chunk);
        for (std::uint64_t delta : {std::uint64_t{0}, chunk.size / 2, chunk.size - 1, chunk.size}) {
            VirtualAddress address = chunk.logical_address;
            address.offset += delta;
            context.read_byte(address);
            context.is_paged(address);
            context.physical_address(address);
        }
    }
    // Prints every register value of all three kinds that the context holds.
    for (const auto& entry : context.numeric_registers) {
        print(entry.second);
    }
    for (const auto& entry : context.float_registers) {
        print(entry.second);
    }
    for (const auto& entry : context.vector_registers) {
        print(entry.second);
    }
}

// The byte is reduced modulo 37, so values up to 0xEF wrap onto the cases. For example, 37 selects
// case 0, and 58 gives 21, which has no case and so reaches the default reader.
void run(std::uint8_t selector, const std::string& answer)
{
    switch (selector % 37) {
    case 0:
        exact_round_trip<execution_point>(answer);
        break;
    case 1:
        exact_round_trip<execution_range>(answer);
        break;
    case 2:
        exact_round_trip<VirtualAddress>(answer);
        break;
    case 3:
        // Here only the value must survive writing and reading back; the bytes written need not
        // match the bytes read.
        read_all<PhysicalAddress>(answer, [](const PhysicalAddress& value, const std::string&) {
            require(read_back<PhysicalAddress>(written(value)) == value);
            print(value);
        });
        break;
    case 4:
        exact_round_trip<Range<unsigned char>>(answer);
        break;
    case 5:
        exact_round_trip<Range<unsigned long long>>(answer);
        break;
    case 6:
        read_all<memory_access>(answer, [](const memory_access& value, const std::string&) {
            print(value);
            // The access type is printed on its own as well as inside the record.
            print(value.type);
        });
        break;
    case 7:
        read_all<std::vector<memory_access>>(answer, [](const std::vector<memory_access>& list, const std::string&) {
            for (const memory_access& access : list) {
                print(access);
            }
        });
        break;
    case 8:
        read_all<PhysicalMemoryRegion>(answer, [](const PhysicalMemoryRegion& value, const std::string&) { print(value); });
        break;
    case 9:
        read_all<std::vector<memory_page_chunk>>(answer, [](const std::vector<memory_page_chunk>& chunks,
                                                            const std::string&) {
            // The chunks go into an otherwise empty context, so probe's register loops see nothing
            // and only the page lookups run.
            running_context context;
            context.memory_pages = chunks;
            probe(context);
        });
        break;
    case 10:
        read_all<MemoryHistoryResumeKey>(answer, [](const MemoryHistoryResumeKey& key, const std::string&) {
            const auto again = read_back<MemoryHistoryResumeKey>(written(key));
            // Only these three fields are compared after the round trip; the record as a whole is
            // never compared with ==.
            require(again.has_row_id == key.has_row_id && again.transition_id == key.transition_id &&
                    again.row_id == key.row_id);
        });
        break;
    case 11:
        read_all<MemoryHistoryResult>(answer, [](const MemoryHistoryResult& page, const std::string&) {
            for (const memory_access& access : page.results) {
                print(access);
            }
        });
        break;
    case 12:
        read_all<numeric_register>(answer, [](const numeric_register& value, const std::string&) { print(value); });
        break;
    case 13:
        read_all<float_register>(answer, [](const float_register& value, const std::string&) { print(value); });
        break;
    case 14:
        read_all<vector_register>(answer, [](const vector_register& value, const std::string&) { print(value); });
        break;
    case 15:
        read_all<running_context>(answer, [](const running_context& context, const std::string&) { probe(context); });
        break;
    case 16:
        read_all<running_context_range>(answer, [](const running_context_range& range, const std::string&) {
            probe(range.before);
            probe(range.after);
        });
        break;
    case 17:
        read_all<Context>(answer, [](const Context& context, const std::string&) {
            for (const auto& entry : context.registers) {
                print(entry.first);
            }
        });
        break;
    case 18:
        read_all<symbolic>(answer, [](const symbolic& value, const std::string&) {
            print(value);
            // Comparing a value with itself runs operator== over arbitrary contents, and the
            // result must be true.
            require(value == value);
        });
        break;
    case 19:
        read_all<std::vector<std::string>>(answer, [](const auto&, const std::string&) {});
        break;
    case 20:
        read_all<std::map<std::string, std::uint64_t>>(answer, [](const auto&, const std::string&) {});
        break;
    case 22:
        read_all<Process>(answer, [](const Process& value, const std::string& source) {
            // Every Process read must also have consumed at least 33 bytes of the answer.
            require(value == value && source.size() >= 33);
            print(value);
        });
        break;
    case 23:
        read_all<std::vector<MappedBinary>>(answer, [](const std::vector<MappedBinary>& list, const std::string&) {
            for (const MappedBinary& binary : list) {
                require(binary == binary);
                print(binary);
            }
        });
        break;
    case 24:
        read_all<SymbolContext>(answer, [](const SymbolContext& value, const std::string&) {
            print(value);
            // Only the embedded symbol is required to round-trip stably; the enclosing record is
            // only printed.
            stable_round_trip(value.symbol);
        });
        break;
    case 25:
        read_all<Symbol>(answer, [](const Symbol& value, const std::string& source) {
            // Sizes must agree even where the bytes differ, since a bool byte changes value, not
            // length. The stability check comes after.
            require(written(value).size() == source.size());
            stable_round_trip(value);
            print(value);
        });
        break;
    case 26:
        read_all<std::vector<SymbolLocation>>(answer, [](const std::vector<SymbolLocation>& list, const std::string&) {
            for (const SymbolLocation& location : list) {
                // Each location must round-trip stably, and the binary of its binary_location must
                // print.
                stable_round_trip(location);
                print(location.binary_location.binary);
            }
        });
        break;
    case 27:
        read_all<instruction>(answer, [](const instruction& value, const std::string&) {
            require(value == value);
            print(value);
        });
        break;
    case 28:
        // Like cases 0 to 2, 4 and 5, this needs a byte-exact round trip for each value.
        exact_round_trip<mini_sequence>(answer);
        break;
    case 29:
        read_all<sequence_in_run>(answer, [](const sequence_in_run& value, const std::string&) {
            stable_round_trip(value);
            require(value == value);
            print(value);
        });
        break;
    case 30:
        read_all<sequence_instructions>(answer, [](const sequence_instructions& value, const std::string&) {
            require(value == value);
            print(value);
            for (const instruction& code : value.instructions) {
                print(code);
            }
        });
        break;
    case 31:
        read_all<search_result>(answer, [](const search_result& value, const std::string&) {
            print(value);
            print(value.remaining_range);
            for (const search_item& item : value.content) {
                require(item == item);
                print(item);
            }
        });
        break;
    case 32:
        read_all<StringsResult>(answer, [](const StringsResult& page, const std::string&) {
            stable_round_trip(page.resume_key);
            for (const String& value : page.results) {
                require(value == value);
                print(value.address);
            }
        });
        break;
    case 33:
        read_all<dereferenced_string_accesses>(answer, [](const dereferenced_string_accesses& value,
                                                          const std::string&) {
            for (const SymbolLocation& location : value.symbols) {
                print(location.symbol);
            }
            for (const VirtualAddress& address : value.linear_addresses) {
                print(address);
            }
        });
        break;
    case 34:
        read_all<kavel::extracted::log>(answer, [](const kavel::extracted::log& value, const std::string&) {
            require(value == value);
            print(value);
        });
        break;
    case 35:
        read_all<server_summary>(answer, [](const server_summary& value, const std::string&) { print(value); });
        break;
    case 36:
        read_all<framebuffer>(answer, [](const framebuffer& value, const std::string& source) {
            // Every framebuffer read must take exactly 26 bytes, and its bpp must equal byte 8 of
            // those bytes.
            require(source.size() == 26 && value.bpp == static_cast<unsigned char>(source[8]));
            print(value.address);
        });
        break;
    default:
        // Also reached by the selector values that have no case. Only the agreement of the three
        // readers is checked here, values included, since an optional byte vector is comparable.
        read_all<std::optional<std::vector<unsigned char>>>(answer, [](const auto&, const std::string&) {});
        break;
    }
}


// Taint results and warnings. The warning decoders may refuse a code only with their own
// three texts.
void decode(const TaintWarningState& state)
{
    // Only a std::runtime_error carrying one of the three texts is tolerated; any other text
    // aborts. Exceptions of other types leave decode unhandled.
    const auto guarded = [](auto decoder) {
        try {
            decoder();
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            require(text == "Unknown lifting warning" || text == "Unknown Tainting warning" ||
                    text == "Unknown taint warning type");
        }
    };
    guarded([&] { lifting_warnings(state); });
    guarded([&] { forward_tainting_warnings(state); });
    guarded([&] { backward_tainting_warnings(state); });
    for (const kavel::taint::TaintWarning& warning : state.warnings) {
        // The message must not be empty: its first character has to be something other than NUL.
        guarded([&] { require(warning_message(warning)[0] != '\0'); });
    }
    require(state == state);
}

void run_taint(std::uint8_t selector, const std::string& answer)
{
    // The selector arrives already reduced by 0xF0, so it lies between 0 and 15. Values 10 to 15
    // wrap onto cases 0 to 5; for example, byte 0xFB gives 11 and reads a TaintState.
    switch (selector % 10) {
    case 0:
        read_all<RegisterSlice>(answer, [](const RegisterSlice& slice, const std::string& source) {
            // A value round trip is always required. Byte equality is required only when byte 8 of
            // the consumed bytes is 0 or 1.
            require(read_back<RegisterSlice>(written(slice)) == slice);
            if (source[8] == 0 || source[8] == 1) {
                require(written(slice) == source);
            }
        });
        break;
    case 1:
        read_all<TaintState>(answer, [](const TaintState& state, const std::string&) { require(state == state); });
        break;
    case 2:
        read_all<TaintChange>(answer, [](const TaintChange& change, const std::string&) { require(change == change); });
        break;
    case 3:
        read_all<std::vector<TaintState>>(answer, [](const auto&, const std::string&) {});
        break;
    case 4:
        read_all<std::vector<TaintChange>>(answer, [](const auto&, const std::string&) {});
        break;
    case 5:
        read_all<TaintWarningState>(answer, [](const TaintWarningState& state, const std::string&) { decode(state); });
        break;
    case 6:
        read_all<std::vector<TaintWarningState>>(answer, [](const std::vector<TaintWarningState>& list,
                                                            const std::string&) {
            for (const TaintWarningState& state : list) {
                decode(state);
            }
        });
        break;
    case 7:
        read_all<TaintProgress>(answer, [](const TaintProgress&, const std::string& source) {
            // Every TaintProgress read must take exactly 9 bytes of the answer.
            require(source.size() == 9);
        });
        break;
    case 8:
        read_all<TaintMap>(answer, [](const TaintMap& map, const std::string&) { require(map == map); });
        break;
    default:
        read_all<TaintDiff>(answer, [](const TaintDiff& diff, const std::string&) { require(diff == diff); });
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no selector byte and is skipped. Otherwise the answer is everything after
    // the first byte and may be empty.
    if (size == 0) {
        return 0;
    }
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        // Selectors from 0xF0 read taint records.
        if (data[0] >= 0xF0) {
            run_taint(static_cast<std::uint8_t>(data[0] - 0xF0), answer);
        } else {
            run(data[0], answer);
        }
    } catch (const kavel::util::deserialize_error&) {
    } catch (const std::out_of_range&) {
    } catch (const std::length_error&) {
    }
    return 0;
}
