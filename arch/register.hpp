// The register catalogue: a process-wide table of every register the library knows,
// indexed by a 64-bit id shared with the analysis server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kavel::arch {

class RegisterNode;
struct RegisterDesc;

// A handle on a register: nothing but its id. Properties are looked up in `register_table`;
// the accessors do not check the id (readers of server data call `check_register_id` first).
class Register {
public:
    // Numbers are stored in the table only; the Python enum is RegisterCategory.
    enum class Category : std::uint32_t {
        general_purpose = 0,
        pc = 1,
        flags = 2,
        condensed_flags = 3,
        control_register = 4,
        segment_register = 5,
        fpu = 6,
        fpu_flags = 7,
        simd = 8,
        simd_flags = 9,
        debug_register = 10,
        msr_register = 11,
        special_purpose = 12,
    };

    constexpr explicit Register(std::uint64_t id = 0) noexcept : id_(id) {}

    constexpr std::uint64_t id() const noexcept { return id_; }
    const RegisterDesc& desc() const noexcept;
    std::uint64_t size_bits() const noexcept;
    // Whole bytes that hold the register: 1 bit gives 1, 80 bits give 10, 0 bits give 0.
    std::uint64_t size_bytes() const noexcept;
    Category category() const noexcept;
    // Root node of the register's alias tree, or null when it belongs to no tree.
    const RegisterNode* root() const noexcept;
    // The register's own node inside its alias tree, or null.
    const RegisterNode* node() const noexcept;
    bool is_root() const noexcept;
    // (root register id, absolute bit offset inside it); (own id, 0) without a tree.
    std::pair<std::uint64_t, std::uint64_t> root_and_offset() const noexcept;

    friend constexpr bool operator==(Register a, Register b) noexcept { return a.id_ == b.id_; }
    friend constexpr bool operator!=(Register a, Register b) noexcept { return a.id_ != b.id_; }
    friend constexpr bool operator<(Register a, Register b) noexcept { return a.id_ < b.id_; }

private:
    std::uint64_t id_;
};

// One slot of the register table. The root is never owned: trees are function-local
// statics of the group fillers and outlive every read of the table.
struct RegisterDesc {
    std::string name;
    std::uint64_t size_bits = 0;
    const RegisterNode* root = nullptr;
    Register::Category category = Register::Category::general_purpose;
};

inline constexpr std::uint64_t builtin_register_count = 926;
inline constexpr std::uint64_t custom_register_count = 255;
inline constexpr std::size_t register_table_size = 1182;

using RegisterTable = std::array<RegisterDesc, register_table_size>;

// Filled by static initialisation when the library is loaded; read-only afterwards except
// through declare_custom_registers.
extern RegisterTable register_table;
// Valid ids are 0 to register_count - 1: 926 plus the size of the last custom declaration.
extern std::uint64_t register_count;

// Returns `id` when it names a register; throws std::out_of_range otherwise.
std::uint64_t check_register_id(std::uint64_t id);

// Installs `registers` as the custom registers (ids 926 and up), replacing any earlier
// declaration. Throws std::out_of_range, changing nothing, for more than 255 entries.
// Not thread-safe: no other thread may read the table meanwhile. Roots are stored as given;
// the caller keeps those trees alive.
void declare_custom_registers(const std::vector<RegisterDesc>& registers);

// The table name of `reg` as a C string (valid as long as the table entry is unchanged).
const char* register_name(Register reg) noexcept;

// Writes "Register(" name ")".
std::ostream& operator<<(std::ostream& os, const Register& reg);

}  // namespace kavel::arch
