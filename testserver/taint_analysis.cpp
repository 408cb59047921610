// Taint analyses of the stand-in server: the propagation, and the queries of its results.
#include "testserver/taint_analysis.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kavel::testserver {

namespace {

using namespace kavel::extracted;
using Markers = std::vector<std::uint64_t>;  // ascending, without duplicates
using MemoryRange = Range<unsigned long long>;
using ByteSlice = Range<unsigned char>;

// The number of items a query returns when it gives no take_n; select treats an explicit take of 0
// as no limit.
constexpr std::uint64_t default_take = 100;

// Every validation failure in this file ends here, as a std::runtime_error that carries the
// message.
[[noreturn]] void refuse(const std::string& text)
{
    throw std::runtime_error(text);
}

// std::set_union needs both inputs ascending, and its output is ascending without duplicates, so
// the Markers rule holds. Example: {1,3} and {2,3} give {1,2,3}.
Markers unite(const Markers& a, const Markers& b)
{
    Markers out;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The markers of a that are not in b. Example: {1,2,3} without {2} is {1,3}. difference uses it to
// find the markers gained and lost.
Markers without(const Markers& a, const Markers& b)
{
    Markers out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The markers in both inputs; the query filters use it to cut held markers down to the requested
// ones.
Markers common(const Markers& a, const Markers& b)
{
    Markers out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// --- the taint of registers: by root register, whole or by byte slices ------------------------

using Registers = std::map<RegisterSlice, Markers>;

// A key with no slice stands for the whole register. Every write and add stores its markers under
// this key.
RegisterSlice whole(std::uint64_t id)
{
    return RegisterSlice{arch::Register(id), std::nullopt};
}

// The first entry of register `id`: its slices come before the whole register, and none before 0..0.
Registers::const_iterator first_of(const Registers& registers, std::uint64_t id)
{
    // lower_bound on the smallest slice finds the first key of register id. With end_of it bounds
    // every entry of that register, its slices and its whole entry alike.
    return registers.lower_bound(RegisterSlice{arch::Register(id), ByteSlice(0, 0)});
}

Registers::const_iterator end_of(const Registers& registers, std::uint64_t id)
{
    // The whole-register key is the last key of register id, so upper_bound on it ends that
    // register's entries.
    return registers.upper_bound(whole(id));
}

// A register reads as the union of all its entries. Taint held only in one byte slice therefore
// flows on as taint of the whole register.
Markers markers_of(const Registers& registers, std::uint64_t id)
{
    Markers markers;
    for (auto entry = first_of(registers, id), end = end_of(registers, id); entry != end; ++entry) {
        markers = unite(markers, entry->second);
    }
    return markers;
}

// Erasing the slices along with the whole entry means a write replaces all earlier taint of the
// register. Empty markers leave no entry at all, so the map never holds an empty set.
void overwrite(Registers& registers, std::uint64_t id, const Markers& markers)
{
    registers.erase(first_of(registers, id), end_of(registers, id));
    if (!markers.empty()) {
        registers[whole(id)] = markers;
    }
}

// Only the whole entry is merged, and any slice entries stay as they are. Skipping empty markers
// keeps operator[] from inserting an empty entry.
void add(Registers& registers, std::uint64_t id, const Markers& markers)
{
    if (!markers.empty()) {
        Markers& held = registers[whole(id)];
        held = unite(held, markers);
    }
}

// --- the taint of physical memory: disjoint pieces, each with its markers ----------------------

struct Piece {
    // One past the last byte of the piece; its first byte is the map key.
    std::uint64_t end;
    Markers markers;  // never empty in Memory
};
using Memory = std::map<std::uint64_t, Piece>;  // by first byte

// Cuts the piece that holds `at` and begins before it in two.
void split(Memory& memory, std::uint64_t at)
{
    // upper_bound gives the first piece that starts after at, so only the piece just before it can
    // hold at. If there is none, nothing is cut.
    auto holder = memory.upper_bound(at);
    if (holder == memory.begin()) {
        return;
    }
    --holder;
    // At a piece's first byte there is already a boundary, and at or past its end the piece does
    // not hold at. Example: [10,20) cut at 15 becomes [10,15) and [15,20), both with the same
    // markers.
    if (holder->first < at && at < holder->second.end) {
        Piece tail{holder->second.end, holder->second.markers};
        holder->second.end = at;
        memory.emplace(at, std::move(tail));
    }
}

// The pieces that meet [begin, end), cut to it, the untainted gaps included: they cover it.
std::vector<std::pair<MemoryRange, Markers>> pieces(const Memory& memory, std::uint64_t begin, std::uint64_t end)
{
    // Example: with memory {[10,20):{0}} and the request [5,25), the result is [5,10){},
    // [10,20){0}, [20,25){}, in ascending order.
    std::vector<std::pair<MemoryRange, Markers>> found;
    auto piece = memory.upper_bound(begin);
    // A piece that starts before begin but reaches past it is also included; from below cuts it to
    // begin.
    if (piece != memory.begin() && std::prev(piece)->second.end > begin) {
        --piece;
    }
    std::uint64_t at = begin;
    for (; piece != memory.end() && piece->first < end; ++piece) {
        // For the first piece, from cuts it to begin. Later on, at < from means untainted bytes
        // lie between the previous piece and this one, and they are recorded as a gap.
        const std::uint64_t from = std::max(at, piece->first);
        if (at < from) {
            found.push_back({MemoryRange(at, from), {}});
        }
        // at moves to the end of this piece, cut to end, so the last piece never reaches past the
        // request.
        at = std::min(end, piece->second.end);
        found.push_back({MemoryRange(from, at), piece->second.markers});
    }
    if (at < end) {
        found.push_back({MemoryRange(at, end), {}});
    }
    return found;
}

// The untainted gaps bring no markers, so only the pieces inside [begin, end) count.
Markers markers_over(const Memory& memory, std::uint64_t begin, std::uint64_t end)
{
    Markers markers;
    for (const auto& [range, held] : pieces(memory, begin, end)) {
        markers = unite(markers, held);
    }
    return markers;
}

// Cutting at both ends first makes begin and end piece boundaries, so the erase removes exactly
// [begin, end) and keeps the tainted bytes around it. Example: [0,10){1} with [4,6) assigned {2}
// becomes [0,4){1}, [4,6){2}, [6,10){1}. Empty markers leave the range untainted, which keeps the
// Piece rule.
void assign(Memory& memory, std::uint64_t begin, std::uint64_t end, const Markers& markers)
{
    split(memory, begin);
    split(memory, end);
    memory.erase(memory.lower_bound(begin), memory.lower_bound(end));
    if (!markers.empty()) {
        memory.emplace(begin, Piece{end, markers});
    }
}

// pieces returns a copy of the cover before any assign runs, so changing memory inside the loop is
// fine. Each part gets its old markers united with the new ones, and the gaps get just the new
// ones.
void add(Memory& memory, std::uint64_t begin, std::uint64_t end, const Markers& markers)
{
    if (markers.empty()) {
        return;
    }
    for (const auto& [range, held] : pieces(memory, begin, end)) {
        assign(memory, range.begin, range.end, unite(held, markers));
    }
}

// Adjacent pieces with the same markers as one range.
std::map<MemoryRange, Markers> memory_map(const Memory& memory)
{
    // assign never merges neighbours, so equal adjacent pieces can sit side by side. Memory
    // iterates by first byte, so one pass can join them. Example: [0,4){1}, [4,8){1}, [8,9){2}
    // become [0,8){1} and [8,9){2}.
    std::map<MemoryRange, Markers> map;
    std::optional<std::pair<MemoryRange, Markers>> open;
    for (const auto& [begin, piece] : memory) {
        if (open && open->first.end == begin && open->second == piece.markers) {
            open->first.end = piece.end;
            continue;
        }
        if (open) {
            map.insert(*open);
        }
        open = {MemoryRange(begin, piece.end), piece.markers};
    }
    if (open) {
        map.insert(*open);
    }
    return map;
}

// --- one transition -----------------------------------------------------------------------------

struct Taint {
    // Keyed by root register; a slice entry and a whole entry of the same register may both be
    // present.
    Registers registers;
    Memory memory;
};

// The registers through which a transition moves data, by id.
struct Flow {
    // Register ids that feed the transition's data; address-only registers are left out.
    std::vector<std::uint64_t> reads;
    // Register ids that receive the transition's data; address-only registers are left out.
    std::vector<std::uint64_t> writes;
};

// Whether `name` serves the instruction only as an address (see the header).
bool address_only(const SyntheticInstruction& instruction, const std::string& name)
{
    // rsp and rip start out as addresses. Any register operand that names the register decides the
    // matter (it carries data), whatever comes later. Otherwise the register counts as an address
    // if it is rsp or rip, or if it is the base or index of a memory operand.
    bool in_address = name == "rsp" || name == "rip";
    for (const SyntheticOperand& operand : instruction.operands) {
        if (operand.kind == SyntheticOperand::Kind::reg && operand.reg == name) {
            return false;
        }
        if (operand.kind == SyntheticOperand::Kind::memory && (operand.base == name || operand.index == name)) {
            in_address = true;
        }
    }
    return in_address;
}

// The flows of the trace's instructions and of an interrupt, made once per walk.
class Flows {
public:
    // Only a reference to the trace is held, so the trace must outlive this object.
    explicit Flows(const SyntheticTrace& trace) : trace_(trace) {}

    // Flows are cached by instruction address, and every interrupt shares the null key. The first
    // transition that reaches a key fixes the reads and writes for every later transition with the
    // same key.
    const Flow& at(std::uint64_t transition)
    {
        const bool interrupted = trace_.exceptions().count(transition) != 0;
        const SyntheticInstruction* instruction = interrupted ? nullptr : &trace_.instruction_at(transition);
        auto found = flows_.find(instruction);
        if (found == flows_.end()) {
            Flow flow;
            const auto keep = [&](const std::vector<std::string>& names, std::vector<std::uint64_t>& ids) {
                for (const std::string& name : names) {
                    // During an interrupt there are no operands to check, so only rsp and rip are
                    // treated as addresses.
                    const bool address = interrupted ? name == "rsp" || name == "rip"
                                                     : address_only(*instruction, name);
                    // Names the trace cannot resolve to a register are dropped along with the
                    // address-only ones.
                    if (const SyntheticRegister* reg = trace_.find_register(name); reg != nullptr && !address) {
                        ids.push_back(reg->id);
                    }
                }
            };
            keep(trace_.registers_read(transition), flow.reads);
            keep(trace_.registers_written(transition), flow.writes);
            // References into a std::map stay valid across later inserts, so the reference
            // returned to walk lasts as long as this object.
            found = flows_.emplace(instruction, std::move(flow)).first;
        }
        return found->second;
    }

private:
    const SyntheticTrace& trace_;
    std::map<const SyntheticInstruction*, Flow> flows_;  // null: an interrupt
};

// Runs transition t on `taint`, in the analysis' direction.
void run(const SyntheticTrace& trace, const Flow& flow, std::uint64_t transition, bool forward, Taint& taint)
{
    // The half-open rows of the trace's access table that belong to this one transition.
    const std::pair<std::size_t, std::size_t> rows = trace.access_rows(transition, transition + 1);
    const std::size_t first_row = rows.first;  // named: the lambda below captures them
    const std::size_t end_row = rows.second;
    // Calls visit with the byte range [physical, physical + size) of each read access (writes
    // false) or each write access (writes true).
    const auto accesses = [&](bool writes, auto visit) {
        for (std::size_t row = first_row; row < end_row; ++row) {
            const SyntheticAccess& access = trace.accesses()[row];
            if ((access.type == memory_access::access_type::write) == writes) {
                visit(access.physical, access.physical + access.size);
            }
        }
    };
    Markers moved;
    // Forward: the union of the taint on every read register and read byte flows into every
    // written register and written byte, replacing what they held. All reads are gathered before
    // any write, so a register that is both read and written keeps its own taint in the result.
    // Writing untainted data clears taint.
    if (forward) {
        for (const std::uint64_t id : flow.reads) {
            moved = unite(moved, markers_of(taint.registers, id));
        }
        accesses(false, [&](auto begin, auto end) { moved = unite(moved, markers_over(taint.memory, begin, end)); });
        for (const std::uint64_t id : flow.writes) {
            overwrite(taint.registers, id, moved);
        }
        accesses(true, [&](auto begin, auto end) { assign(taint.memory, begin, end, moved); });
    } else {
        for (const std::uint64_t id : flow.writes) {
            moved = unite(moved, markers_of(taint.registers, id));
            overwrite(taint.registers, id, {});
        }
        accesses(true, [&](auto begin, auto end) {
            moved = unite(moved, markers_over(taint.memory, begin, end));
            assign(taint.memory, begin, end, {});
        });
        for (const std::uint64_t id : flow.reads) {
            add(taint.registers, id, moved);
        }
        accesses(false, [&](auto begin, auto end) { add(taint.memory, begin, end, moved); });
    }
}

// What a transition may change: its registers and the memory it accesses (merged ranges).
struct Touched {
    std::vector<std::uint64_t> registers;
    std::vector<MemoryRange> memory;
};

// Covers both reads and writes, since run may change either in either direction. Register ids are
// sorted without duplicates.
Touched touched(const SyntheticTrace& trace, const Flow& flow, std::uint64_t transition)
{
    Touched touched;
    touched.registers = flow.reads;
    touched.registers.insert(touched.registers.end(), flow.writes.begin(), flow.writes.end());
    std::sort(touched.registers.begin(), touched.registers.end());
    touched.registers.erase(std::unique(touched.registers.begin(), touched.registers.end()), touched.registers.end());
    const auto [first_row, end_row] = trace.access_rows(transition, transition + 1);
    std::vector<MemoryRange> ranges;
    for (std::size_t row = first_row; row < end_row; ++row) {
        const SyntheticAccess& access = trace.accesses()[row];
        ranges.emplace_back(access.physical, access.physical + access.size);
    }
    // Sorted ranges that overlap or touch are joined (>= joins touching ones). Example: [0,4),
    // [4,8), [10,12) become [0,8) and [10,12).
    std::sort(ranges.begin(), ranges.end());
    for (const MemoryRange& range : ranges) {
        if (!touched.memory.empty() && touched.memory.back().end >= range.begin) {
            touched.memory.back().end = std::max(touched.memory.back().end, range.end);
        } else {
            touched.memory.push_back(range);
        }
    }
    return touched;
}

// The taint of what a transition touches, before or after it runs.
struct Snapshot {
    Registers registers;
    std::vector<std::vector<std::pair<MemoryRange, Markers>>> memory;  // per touched range
};

// Both snapshots of one transition use the same Touched, so shot.memory lines up index by index,
// and each entry covers its range from its first byte to its end.
Snapshot snapshot(const Taint& taint, const Touched& touched)
{
    Snapshot shot;
    for (const std::uint64_t id : touched.registers) {
        // Copies the slice entries as well as the whole entry, so a write that folds slices into
        // the whole register shows up in the diff.
        shot.registers.insert(first_of(taint.registers, id), end_of(taint.registers, id));
    }
    for (const MemoryRange& range : touched.memory) {
        shot.memory.push_back(pieces(taint.memory, range.begin, range.end));
    }
    return shot;
}

// Gained markers are those only after, lost markers those only before. Example: before {1,2},
// after {2,3} gives gained {3}, lost {1}.
TaintDiff::Value difference(const Markers& before, const Markers& after)
{
    return {without(after, before), without(before, after)};
}

bool empty(const TaintDiff::Value& value)
{
    return value.gained_markers.empty() && value.lost_markers.empty();
}

TaintDiff difference(const Snapshot& before, const Snapshot& after)
{
    TaintDiff diff;
    // A slice present on only one side is compared against an empty set there, so an overwritten
    // slice entry is reported as losing all of its markers.
    std::map<RegisterSlice, std::pair<Markers, Markers>> registers;
    for (const auto& [slice, markers] : before.registers) {
        registers[slice].first = markers;
    }
    for (const auto& [slice, markers] : after.registers) {
        registers[slice].second = markers;
    }
    for (const auto& [slice, markers] : registers) {
        if (TaintDiff::Value value = difference(markers.first, markers.second); !empty(value)) {
            diff.tainted_register_changes.emplace(slice, std::move(value));
        }
    }
    // Both sides cover each touched range; walk their common cuts, merging neighbours that
    // changed alike.
    for (std::size_t touched = 0; touched < before.memory.size(); ++touched) {
        // Both sides cover the same range from its start to its end, so a two-pointer walk over
        // their overlaps visits each byte once.
        const auto& old_pieces = before.memory[touched];
        const auto& new_pieces = after.memory[touched];
        std::vector<std::pair<MemoryRange, TaintDiff::Value>> changed;
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < old_pieces.size() && j < new_pieces.size()) {
            // The overlap of the current old and new pieces. Example: old [0,8){1} against new
            // [0,4){1} and [4,8){1,2} gives [0,4) with no change, then [4,8) with {2} gained.
            const std::uint64_t begin = std::max(old_pieces[i].first.begin, new_pieces[j].first.begin);
            const std::uint64_t end = std::min(old_pieces[i].first.end, new_pieces[j].first.end);
            TaintDiff::Value value = difference(old_pieces[i].second, new_pieces[j].second);
            if (!empty(value)) {
                // An overlap that continues the last change with the same value extends it instead
                // of starting a new range.
                if (!changed.empty() && changed.back().first.end == begin && changed.back().second == value) {
                    changed.back().first.end = end;
                } else {
                    changed.push_back({MemoryRange(begin, end), std::move(value)});
                }
            }
            // Whichever piece ends at the overlap's end is done; both advance when they end
            // together.
            i += old_pieces[i].first.end == end ? 1 : 0;
            j += new_pieces[j].first.end == end ? 1 : 0;
        }
        diff.tainted_memory_changes.insert(changed.begin(), changed.end());
    }
    return diff;
}

// Registers are reported as stored, slices and whole entries separately. Memory is merged into
// maximal ranges of equal markers.
TaintMap taint_map(const Taint& taint)
{
    TaintMap map;
    map.tainted_registers = taint.registers;
    map.tainted_memories = memory_map(taint.memory);
    return map;
}

// --- what a query keeps ----------------------------------------------------------------------

// Keeps the entries of `map` that the query's tainted data names (registers by root register,
// memory ranges that meet one of its ranges); with the query's markers, `cut` cuts an entry's
// value to them and tells whether anything is left.
template <class Map, class Cut>
void filter(Map& map, const TaintQuery& query, const std::vector<RegisterSlice>& wanted_registers, Cut cut)
{
    // map.erase returns the next entry, so the loop can erase while it iterates.
    for (auto entry = map.begin(); entry != map.end();) {
        bool wanted = true;
        // Registers match by root register alone, whatever slice either side names. The wanted
        // slices come from on_root, so they are already in root form.
        if constexpr (std::is_same_v<typename Map::key_type, RegisterSlice>) {
            if (query.tainted_date) {
                wanted = std::any_of(wanted_registers.begin(), wanted_registers.end(),
                                     [&](const RegisterSlice& slice) { return slice.reg == entry->first.reg; });
            }
        } else if (query.tainted_date) {
            const auto& ranges = query.tainted_date->tainted_memories;
            wanted = std::any_of(ranges.begin(), ranges.end(), [&](const MemoryRange& range) {
                // A half-open overlap test. Example: the query range [4,8) meets an entry [7,12)
                // but not [8,12).
                return range.begin < entry->first.end && entry->first.begin < range.end;
            });
        }
        // The cut runs only when the query gives markers. A given but empty list cuts every entry
        // to nothing, which erases it.
        if (wanted && query.markers) {
            wanted = cut(entry->second);
        }
        entry = wanted ? std::next(entry) : map.erase(entry);
    }
}

// The query's markers, ascending.
Markers query_markers(const TaintQuery& query)
{
    // common needs ascending input, and query markers may come in any order or repeat. Marker
    // numbers are positions in the order that builder.tainted_data is iterated.
    Markers markers = query.markers.value_or(Markers{});
    std::sort(markers.begin(), markers.end());
    markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
    return markers;
}

void filter(TaintMap& map, const TaintQuery& query, const std::vector<RegisterSlice>& wanted)
{
    const Markers markers = query_markers(query);
    // Changes the entry in place and keeps it only if some requested marker is left.
    const auto cut = [&](Markers& held) {
        held = common(held, markers);
        return !held.empty();
    };
    filter(map.tainted_registers, query, wanted, cut);
    filter(map.tainted_memories, query, wanted, cut);
}

void filter(TaintDiff& diff, const TaintQuery& query, const std::vector<RegisterSlice>& wanted)
{
    const Markers markers = query_markers(query);
    // A change is kept if either its gained or its lost markers still hold a requested marker.
    const auto cut = [&](TaintDiff::Value& value) {
        value.gained_markers = common(value.gained_markers, markers);
        value.lost_markers = common(value.lost_markers, markers);
        return !empty(value);
    };
    filter(diff.tainted_register_changes, query, wanted, cut);
    filter(diff.tainted_memory_changes, query, wanted, cut);
}

// The items (ascending by `id`) that the query's range and resume point keep, in its order, at
// most take_n.
template <class T, class Id>
std::vector<T> select(std::vector<T> items, const TaintQuery& query, bool ascending, Id id)
{
    // The query range is half-open on the id. Resuming keeps the item at resume_at itself.
    // Example: ids 0..9, range [2,8), descending, resume at 5, take 2 gives 7..2 reversed, then
    // 5,4,3,2, then 5,4.
    if (query.range) {
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const T& item) {
                                       return id(item) < query.range->begin || id(item) >= query.range->end;
                                   }),
                    items.end());
    }
    if (!ascending) {
        std::reverse(items.begin(), items.end());
    }
    if (query.resume_at) {
        const auto before = [&](const T& item) {
            return ascending ? id(item) < *query.resume_at : id(item) > *query.resume_at;
        };
        items.erase(items.begin(), std::find_if_not(items.begin(), items.end(), before));
    }
    const std::uint64_t take = query.take_n.value_or(default_take);
    // Truncating last means take counts items after the range and resume point have been applied.
    if (take != 0 && items.size() > take) {
        items.resize(take);
    }
    return items;
}

// The root register slice that `given` names.
RegisterSlice on_root(const RegisterSlice& given)
{
    const arch::Register reg = given.reg;
    const std::uint64_t size = reg.size_bytes();
    // A slice is inclusive at both ends and must lie within the register's bytes. Example: a
    // 2-byte register accepts [0,1] but refuses [1,2].
    if (given.slice && (given.slice->begin > given.slice->end || given.slice->end >= size)) {
        refuse("Slice [" + std::to_string(given.slice->begin) + ", " + std::to_string(given.slice->end) +
               "] is not within register " + arch::register_name(reg));
    }
    const auto [root, bit_offset] = reg.root_and_offset();
    if (root == reg.id()) {
        return given;
    }
    // The subregister's byte offset in its root is added to the slice. A whole subregister becomes
    // the slice from its offset to its offset + size - 1. Example: a 1-byte register at bit offset
    // 8 maps to slice [1,1].
    const std::uint64_t first = bit_offset / 8 + (given.slice ? given.slice->begin : 0);
    const std::uint64_t last = bit_offset / 8 + (given.slice ? given.slice->end : size - 1);
    // ByteSlice holds unsigned char ends, so a last byte above 0xff cannot be stored. A zero size
    // would make size - 1 wrap around.
    if (size == 0 || last > 0xff) {
        refuse(std::string("Register ") + arch::register_name(reg) + " has no byte slice in its root register");
    }
    return RegisterSlice{arch::Register(root),
                         ByteSlice(static_cast<unsigned char>(first), static_cast<unsigned char>(last))};
}

}  // namespace

// The range is half-open in transitions, and begin == end is allowed. Every tainted register slice
// in builder_ is rewritten into root form here, so walk can key its registers by root register
// directly.
TaintAnalysis::TaintAnalysis(const SyntheticTrace& trace, const TaintBuilder& builder) : builder_(builder)
{
    const MemoryRange& range = builder.tainted_range;
    if (range.begin > range.end || range.end > trace.transition_count) {
        refuse("Taint range [" + std::to_string(range.begin) + ", " + std::to_string(range.end) +
               ") is not in the trace");
    }
    if (builder.propagation_direction != PropagationDirection::forward &&
        builder.propagation_direction != PropagationDirection::backward) {
        refuse("Taint direction " + std::to_string(static_cast<unsigned>(builder.propagation_direction)) +
               " is neither forward nor backward");
    }
    for (auto& [name, data] : builder_.tainted_data) {
        for (RegisterSlice& slice : data.tainted_registers) {
            slice = on_root(slice);
        }
        for (const MemoryRange& memory : data.tainted_memories) {
            // An empty memory range passes this check and is later skipped by walk.
            if (memory.begin > memory.end) {
                refuse("Memory range [" + std::to_string(memory.begin) + ", " + std::to_string(memory.end) +
                       ") of marker '" + name + "' ends before it begins");
            }
        }
    }
    const bool forward = builder.propagation_direction == PropagationDirection::forward;
    // An empty range has no transition to run, so it is finished at once. The progress position
    // starts at the side the propagation starts from.
    progress_.status = range.begin == range.end ? TaintProgress::Status::finished : TaintProgress::Status::running;
    progress_.last_known_state = forward ? range.begin : range.end;
}

// Name i here is marker i in walk, since both iterate builder_.tainted_data in the same order.
std::vector<std::string> TaintAnalysis::marker_names() const
{
    std::vector<std::string> names;
    for (const auto& [name, data] : builder_.tainted_data) {
        names.push_back(name);
    }
    return names;
}

namespace {

// Walks the analysis in its direction: `state(context, taint)` for every state, then
// `change(transition, diff)` for every transition that changes something, until `state` returns
// false.
template <class State, class Change>
void walk(const SyntheticTrace& trace, const TaintBuilder& builder, State state, Change change)
{
    // Each tainted_data entry gets its own marker number, counted from 0 in iteration order.
    Taint taint;
    std::uint64_t marker = 0;
    for (const auto& [name, data] : builder.tainted_data) {
        for (const RegisterSlice& slice : data.tainted_registers) {
            Markers& held = taint.registers[slice];
            held = unite(held, {marker});
        }
        for (const MemoryRange& range : data.tainted_memories) {
            if (range.begin < range.end) {
                add(taint.memory, range.begin, range.end, {marker});
            }
        }
        ++marker;
    }
    const bool forward = builder.propagation_direction == PropagationDirection::forward;
    const std::uint64_t begin = builder.tainted_range.begin;
    const std::uint64_t end = builder.tainted_range.end;
    Flows flows(trace);
    // context counts states. Transition t leads from state t to state t + 1. Example: the range
    // [2,5) runs forward through states 2,3,4,5 with transitions 2,3,4, and backward through
    // states 5,4,3,2 with transitions 4,3,2.
    std::uint64_t context = forward ? begin : end;
    bool more = state(context, taint);
    while (more && (forward ? context < end : context > begin)) {
        const std::uint64_t transition = forward ? context : context - 1;
        const Flow& flow = flows.at(transition);
        const Touched parts = touched(trace, flow, transition);
        // The snapshot is taken before run and compared after it, limited to what the transition
        // touches. Only a nonempty diff reaches change.
        const Snapshot before = snapshot(taint, parts);
        run(trace, flow, transition, forward, taint);
        if (TaintDiff diff = difference(before, snapshot(taint, parts));
            !diff.tainted_register_changes.empty() || !diff.tainted_memory_changes.empty()) {
            change(transition, std::move(diff));
        }
        context = forward ? context + 1 : context - 1;
        // state also sees the state after each transition, and can stop the walk by returning
        // false.
        more = state(context, taint);
    }
}

// reverse_taint_order runs against the propagation direction. Any order other than forward and
// backward follows it.
bool ascending(const TaintBuilder& builder, TaintResultOrder order)
{
    const bool forward = builder.propagation_direction == PropagationDirection::forward;
    switch (order) {
    case TaintResultOrder::forward:
        return true;
    case TaintResultOrder::backward:
        return false;
    case TaintResultOrder::reverse_taint_order:
        return !forward;
    default:
        return forward;  // the taint order, also for an order this server does not know
    }
}

}  // namespace

std::vector<TaintState> TaintAnalysis::states(const SyntheticTrace& trace, const TaintQuery& query) const
{
    std::vector<std::uint64_t> ids;
    // States are counted inclusively of end, so there is one state more than there are
    // transitions.
    for (std::uint64_t id = builder_.tainted_range.begin; id <= builder_.tainted_range.end; ++id) {
        ids.push_back(id);
    }
    // Selecting first tells the walk which states it must record and how far it has to go.
    ids = select(std::move(ids), query, ascending(builder_, query.order), [](std::uint64_t id) { return id; });
    if (ids.empty()) {
        return {};
    }
    std::vector<RegisterSlice> wanted;
    if (query.tainted_date) {
        for (const RegisterSlice& slice : query.tainted_date->tainted_registers) {
            wanted.push_back(on_root(slice));
        }
    }
    std::vector<std::uint64_t> wanted_ids = ids;
    std::sort(wanted_ids.begin(), wanted_ids.end());
    const bool forward = builder_.propagation_direction == PropagationDirection::forward;
    std::map<std::uint64_t, TaintMap> maps;
    walk(
        trace, builder_,
        [&](std::uint64_t context, const Taint& taint) {
            if (std::binary_search(wanted_ids.begin(), wanted_ids.end(), context)) {
                TaintMap map = taint_map(taint);
                filter(map, query, wanted);
                maps.emplace(context, std::move(map));
            }
            // The walk stops once the last needed state in its own direction has been recorded:
            // the largest id going forward, the smallest going backward.
            return forward ? context < wanted_ids.back() : context > wanted_ids.front();
        },
        [](std::uint64_t, TaintDiff) {});
    std::vector<TaintState> states;
    for (const std::uint64_t id : ids) {
        // Every selected id lies in the range, so the walk has recorded a map for each one. The
        // result follows the order that select chose.
        states.push_back(TaintState{id, std::move(maps[id])});
    }
    return states;
}

std::vector<TaintChange> TaintAnalysis::changes(const SyntheticTrace& trace, const TaintQuery& query) const
{
    std::vector<RegisterSlice> wanted;
    if (query.tainted_date) {
        for (const RegisterSlice& slice : query.tainted_date->tainted_registers) {
            wanted.push_back(on_root(slice));
        }
    }
    std::vector<TaintChange> changes;
    // The walk always covers the whole range, since any transition may hold a wanted change.
    walk(
        trace, builder_, [](std::uint64_t, const Taint&) { return true; },
        [&](std::uint64_t transition, TaintDiff diff) {
            filter(diff, query, wanted);
            if (!diff.tainted_register_changes.empty() || !diff.tainted_memory_changes.empty()) {
                changes.push_back(TaintChange{transition, std::move(diff)});
            }
        });
    // A backward walk reports transitions in descending order. Reversing them gives select the
    // ascending ids it expects.
    if (builder_.propagation_direction == PropagationDirection::backward) {
        std::reverse(changes.begin(), changes.end());
    }
    return select(std::move(changes), query, ascending(builder_, query.order),
                  [](const TaintChange& change) { return change.transition_id; });
}

std::vector<TaintWarningState> TaintAnalysis::warnings(const SyntheticTrace& trace, const TaintQuery& query) const
{
    const MemoryRange& range = builder_.tainted_range;
    std::vector<TaintWarningState> warnings;
    TaintWarningState whole;
    // The first entry covers the whole range and carries the trace's own warning codes. Its begin
    // equals the range begin, so the list stays ascending for select.
    whole.range = range;
    for (const std::uint16_t code : trace.taint_warning_codes) {
        whole.warnings.push_back(taint::TaintWarning(code));
    }
    warnings.push_back(whole);
    for (std::uint64_t transition = range.begin; transition < range.end; ++transition) {
        std::optional<taint::LiftingError> error;
        // Exceptions, and the syscall, sysret and iret instructions, each get an entry of their
        // own covering just that transition.
        if (trace.exception_at(transition)) {
            error = taint::LiftingError::unsupported_non_instruction;
        } else {
            switch (trace.instruction_at(transition).kind) {
            case InstructionKind::syscall:
            case InstructionKind::sysret:
            case InstructionKind::iret:
                error = taint::LiftingError::remill_instruction_not_lifted;
                break;
            default:
                break;
            }
        }
        if (error) {
            warnings.push_back(
                TaintWarningState{MemoryRange(transition, transition + 1), {taint::TaintWarning(*error)}});
        }
    }
    return select(std::move(warnings), query, ascending(builder_, query.order),
                  [](const TaintWarningState& state) { return state.range.begin; });
}

TaintProgress TaintAnalysis::progress()
{
    // A finished or canceled analysis reports its last position unchanged.
    if (progress_.status != TaintProgress::Status::running) {
        return progress_;
    }
    const std::uint64_t begin = builder_.tainted_range.begin;
    const std::uint64_t end = builder_.tainted_range.end;
    // Each call moves a quarter of the range, rounded up and at least 1, independently of any
    // query. Example: [0,10) forward steps 3, giving 3, 6, 9, then 10 and finished on the fourth
    // call.
    const std::uint64_t step = std::max<std::uint64_t>(1, (end - begin + 3) / 4);
    std::uint64_t& last = progress_.last_known_state;
    if (builder_.propagation_direction == PropagationDirection::forward) {
        last += std::min(step, end - last);
        progress_.status = last == end ? TaintProgress::Status::finished : progress_.status;
    } else {
        last -= std::min(step, last - begin);
        progress_.status = last == begin ? TaintProgress::Status::finished : progress_.status;
    }
    return progress_;
}

void TaintAnalysis::cancel()
{
    // Only a running analysis can be canceled; a finished one stays finished.
    if (progress_.status == TaintProgress::Status::running) {
        progress_.status = TaintProgress::Status::canceled;
    }
}

}  // namespace kavel::testserver
