/*
 * Builds two static tables describing the generated Cap'n Proto schemas. wire_registers lists the
 * Register enum's enumerants in order, each as an enumerant name paired with its regName text.
 * schema_rows pairs each schema node with a 64-bit id, a "file:Qualified.Name" string and a short
 * text shape. The order of the appender calls in wire_registers sets each enumerant's position, so
 * a call inserted or moved shifts every later id. register_shape turns that list into the shape of
 * the Register row, so schema_rows depends on wire_registers. Both tables are function-local
 * statics, built on the first call and then returned by reference.
 */
#include "schema_table.hpp"

#include <string>
#include <vector>

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "filter.capnp.h"
#include "kavel.capnp.h"
#include "memory_history.capnp.h"
#include "memory_watcher.capnp.h"
#include "ossi.capnp.h"
#include "prototypes.capnp.h"
#include "search_in_memory.capnp.h"
#include "session.capnp.h"
#include "stack_events.capnp.h"
#include "stack_events/calltree.capnp.h"
#include "stack_events/events_iterator.capnp.h"
#include "stack_events/types.capnp.h"
#include "trace.capnp.h"
#include "trace/registers.capnp.h"
#include "trace/types.capnp.h"
#include "typeinfo.capnp.h"

namespace kavel::test {

namespace {

namespace g = kavel::network::gen;

// Shorthand for the compiled-in schema of a generated type T, so each row can name its node in one
// short call.
template <typename T>
capnp::Schema S()
{
    return capnp::Schema::from<T>();
}

// Appends `prefix<i><suffix>` named `reg_prefix<i>` for i in [first, first + count).
void numbered(std::vector<WireRegister>& out, const std::string& prefix, int first, int count,
              const std::string& reg_prefix = "", const std::string& suffix = "")
{
    // Covers indices first to first + count - 1, so a count of zero or less appends nothing. For
    // example, numbered(r, "mcCtl", 20, 9, "mc_ctl_", "Dup") appends mcCtl20Dup to mcCtl28Dup.
    for (int i = first; i < first + count; ++i) {
        // The suffix is added only to the enumerant name, never to the regName.
        std::string name = prefix + std::to_string(i) + suffix;
        // When reg_prefix is empty the enumerant prefix is reused, so numbered(r, "cr", 0, 16)
        // gives cr0(cr0) to cr15(cr15), and no call can produce a regName that is a bare number.
        // With "mtrr_phys_base_", mtrrPhysBase3 gets the regName mtrr_phys_base_3.
        out.push_back({name, (reg_prefix.empty() ? prefix : reg_prefix) + std::to_string(i)});
    }
}

// Appends registers whose enumerant name and regName are the same text, one entry per name, in
// list order.
void plain(std::vector<WireRegister>& out, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        out.push_back({n, n});
    }
}

// Appends pairs whose enumerant name differs from the regName: camelCase against snake_case, or a
// spelled-out name for a regName with symbols, such as sse2rMinus for sse2r-.
void renamed(std::vector<WireRegister>& out,
             std::initializer_list<std::pair<const char*, const char*>> names)
{
    for (const auto& [n, r] : names) {
        out.push_back({n, r});
    }
}

// Renders the Register enum shape in the form the Category row uses: "enum", then each enumerant
// with its regName in parentheses. It begins "enum rax(rax) rbx(rbx)" and ends "pmc7(pmc_7)".
std::string register_shape()
{
    std::string shape = "enum";
    // Each entry adds a leading space, so entries are separated by single spaces and the result
    // has no trailing space.
    for (const auto& r : wire_registers()) {
        shape += " " + r.name + "(" + r.reg_name + ")";
    }
    return shape;
}

}  // namespace

// The vector position of each entry is its enumerant ordinal, which registers_test compares with
// catalogue register ids.
const std::vector<WireRegister>& wire_registers()
{
    // The lambda runs once, when the static is first initialized; every later call returns the
    // same vector.
    static const std::vector<WireRegister> registers = [] {
        std::vector<WireRegister> r;
        // amd64, 0 to 140
        plain(r, {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "rip",
                  "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip",
                  "ax", "cx", "dx", "bx", "sp", "bp", "si", "di", "ip",
                  "cs", "ds", "es", "ss", "fs", "gs",
                  "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"});
        // The 41 plain names above take ids 0 to 40: nine 64-bit, nine 32-bit and nine 16-bit
        // names, six segment registers, and r8 to r15. cr0 to cr15 then take ids 41 to 56.
        numbered(r, "cr", 0, 16);
        // dr0 to dr15 take ids 57 to 72.
        numbered(r, "dr", 0, 16);
        // stackpush is id 73 and stackpop is id 74.
        plain(r, {"stackpush", "stackpop"});
        // The eight base and limit entries take ids 75 to 82.
        renamed(r, {{"gdtrBase", "gdtr_base"}, {"gdtrLimit", "gdtr_limit"},
                    {"ldtrBase", "ldtr_base"}, {"ldtrLimit", "ldtr_limit"},
                    {"idtrBase", "idtr_base"}, {"idtrLimit", "idtr_limit"},
                    {"trBase", "tr_base"}, {"trLimit", "tr_limit"}});
        // These 17 names take ids 83 to 99: five (msrs to flags), then eight byte halves (ah to
        // bl), then four low bytes (spl to dil).
        plain(r, {"msrs", "xcr0", "rflags", "eflags", "flags",
                  "ah", "al", "ch", "cl", "dh", "dl", "bh", "bl", "spl", "bpl", "sil", "dil"});
        // The loop appends 8 registers times 3 suffixes, 24 entries at ids 100 to 123, in the
        // order r8d, r8w, r8b, r9d, and so on to r15b.
        for (int n = 8; n <= 15; ++n) {
            for (const char* suffix : {"d", "w", "b"}) {
                std::string name = "r" + std::to_string(n) + suffix;
                // A built name such as r12w serves as both the enumerant name and the regName.
                r.push_back({name, name});
            }
        }
        // These 17 flag names take ids 124 to 140, ending the amd64 run at the 140 given in the
        // group comment.
        plain(r, {"cf", "pf", "af", "zf", "sf", "tf", "if", "df", "of", "iopl", "nt", "rf", "vm",
                  "ac", "vif", "vip", "id"});
        // x87, 141 to 195
        numbered(r, "x87r", 0, 8);
        // x87r0 to x87r7 above take ids 141 to 148, matching r(i) = 141 + i in the x87 tests. fp0
        // to fp7 take ids 149 to 156.
        numbered(r, "fp", 0, 8);
        // These nine control and last-operand names take ids 157 to 165.
        plain(r, {"x87control", "x87status", "x87tags", "x87atags", "x87opcode", "x87lastcs",
                  "x87lastip", "x87lastds", "x87lastdp"});
        // mmx0 to mmx7 take ids 166 to 173.
        numbered(r, "mmx", 0, 8);
        // st0 to st7 take ids 174 to 181, matching st(j) = 174 + j in the x87 tests.
        numbered(r, "st", 0, 8);
        // These 14 names take ids 182 to 195, with top at 182, ending the x87 run.
        plain(r, {"top", "x87ie", "x87de", "x87ze", "x87oe", "x87ue", "x87pe", "x87sf", "x87es",
                  "x87c0", "x87c1", "x87c2", "x87c3", "x87busy"});
        // sse2, 196 to 316
        numbered(r, "zmm", 0, 32);
        // zmm0 to zmm31 above take ids 196 to 227. ymm0 to ymm31 take ids 228 to 259.
        numbered(r, "ymm", 0, 32);
        // xmm0 to xmm31 take ids 260 to 291.
        numbered(r, "xmm", 0, 32);
        // k0 to k7 take ids 292 to 299.
        numbered(r, "k", 0, 8);
        // mxcsr and its 13 flag and mask names take ids 300 to 313.
        plain(r, {"mxcsr", "sse2ie", "sse2de", "sse2ze", "sse2oe", "sse2ue", "sse2pe", "sse2daz",
                  "sse2im", "sse2dm", "sse2zm", "sse2om", "sse2um", "sse2pm"});
        // The regNames contain - and +, so the enumerants are spelled out instead. They take ids
        // 314 and 315.
        renamed(r, {{"sse2rMinus", "sse2r-"}, {"sse2rPlus", "sse2r+"}});
        // sse2fz is id 316, ending the sse2 run.
        plain(r, {"sse2fz"});
        // msr, 317 to 572
        plain(r, {"tsc"});
        // tsc above is id 317. These three take ids 318 to 320, the same ids the MSR test maps to
        // 0x3B, 0xC0000103 and 0x6E0.
        renamed(r, {{"tscAdjust", "tsc_adjust"}, {"tscAux", "tsc_aux"},
                    {"tscDeadline", "tsc_deadline"}});
        // mperf, aperf and tr12 take ids 321 to 323.
        plain(r, {"mperf", "aperf", "tr12"});
        // These three take ids 324 to 326.
        renamed(r, {{"miscCtl", "misc_ctl"}, {"miscEnable", "misc_enable"},
                    {"miscFeatCtl", "misc_feat_ctl"}});
        // efer is id 327, which the MSR test maps to 0xC0000080.
        plain(r, {"efer"});
        // These five take ids 328 to 332.
        renamed(r, {{"platformInfo", "platform_info"}, {"miscFeatures", "misc_features"},
                    {"sepSel", "sep_sel"}, {"sepRsp", "sep_rsp"}, {"sepRip", "sep_rip"}});
        // star to fmask take ids 333 to 336.
        plain(r, {"star", "lstar", "cstar", "fmask"});
        // fs_base, gs_base and kernel_gs_base take ids 337 to 339.
        renamed(r, {{"fsBase", "fs_base"}, {"gsBase", "gs_base"},
                    {"kernelGsBase", "kernel_gs_base"}});
        // pat is id 340.
        plain(r, {"pat"});
        // These 13 entries take ids 341 to 353. Each regName writes the hex part in lower case
        // while the enumerant keeps upper case, as in mtrrFix16kA0000 and mtrr_fix_16k_a0000.
        renamed(r, {{"mtrrCap", "mtrr_cap"}, {"mtrrDefType", "mtrr_def_type"},
                    {"mtrrFix64k00000", "mtrr_fix_64k_00000"},
                    {"mtrrFix16k80000", "mtrr_fix_16k_80000"},
                    {"mtrrFix16kA0000", "mtrr_fix_16k_a0000"},
                    {"mtrrFix4kC0000", "mtrr_fix_4k_c0000"},
                    {"mtrrFix4kC8000", "mtrr_fix_4k_c8000"},
                    {"mtrrFix4kD0000", "mtrr_fix_4k_d0000"},
                    {"mtrrFix4kD8000", "mtrr_fix_4k_d8000"},
                    {"mtrrFix4kE0000", "mtrr_fix_4k_e0000"},
                    {"mtrrFix4kE8000", "mtrr_fix_4k_e8000"},
                    {"mtrrFix4kF0000", "mtrr_fix_4k_f0000"},
                    {"mtrrFix4kF8000", "mtrr_fix_4k_f8000"}});
        // mtrrPhysBase0 to mtrrPhysBase9 take ids 354 to 363.
        numbered(r, "mtrrPhysBase", 0, 10, "mtrr_phys_base_");
        // mtrrPhysMask0 to mtrrPhysMask9 take ids 364 to 373, so mtrr_phys_mask_9 is id 373.
        numbered(r, "mtrrPhysMask", 0, 10, "mtrr_phys_mask_");
        // These nine take ids 374 to 382, with mc_address at 376.
        renamed(r, {{"smrrPhysBase", "smrr_phys_base"}, {"smrrPhysMask", "smrr_phys_mask"},
                    {"mcAddress", "mc_address"}, {"mcType", "mc_type"},
                    {"mcgContain", "mcg_contain"}, {"mcgCap", "mcg_cap"},
                    {"mcgStatus", "mcg_status"}, {"mcgCtl", "mcg_ctl"},
                    {"mcgExtCtl", "mcg_ext_ctl"}});
        // These take ids 383 to 414, named mc_ctl2_0 to mc_ctl2_31. The digit 2 at the end of the
        // prefix runs into the index, so the enumerants are named mcCtl20 through mcCtl231.
        numbered(r, "mcCtl2", 0, 32, "mc_ctl2_");
        // mcCtl0 to mcCtl19 take ids 415 to 434, so mc_ctl_1 is id 416.
        numbered(r, "mcCtl", 0, 20, "mc_ctl_");
        // These take ids 435 to 443. Without the Dup suffix, mcCtl20 to mcCtl28 would repeat the
        // names already given to mcCtl2's indices 0 to 8. The regNames stay mc_ctl_20 to
        // mc_ctl_28.
        numbered(r, "mcCtl", 20, 9, "mc_ctl_", "Dup");
        // These take ids 444 to 472.
        numbered(r, "mcStatus", 0, 29, "mc_status_");
        // These take ids 473 to 501.
        numbered(r, "mcAddr", 0, 29, "mc_addr_");
        // These take ids 502 to 530, so mc_misc_28 is id 530.
        numbered(r, "mcMisc", 0, 29, "mc_misc_");
        // These 31 pairs take ids 531 to 561. The 24 mcg names end with mcg_r15 at 554, followed
        // by seven more names ending with apic_base at 561.
        renamed(r, {{"mcgRax", "mcg_rax"}, {"mcgRbx", "mcg_rbx"}, {"mcgRcx", "mcg_rcx"},
                    {"mcgRdx", "mcg_rdx"}, {"mcgRsi", "mcg_rsi"}, {"mcgRdi", "mcg_rdi"},
                    {"mcgRbp", "mcg_rbp"}, {"mcgRsp", "mcg_rsp"}, {"mcgRflags", "mcg_rflags"},
                    {"mcgRip", "mcg_rip"}, {"mcgMisc", "mcg_misc"}, {"mcgRes1", "mcg_res1"},
                    {"mcgRes2", "mcg_res2"}, {"mcgRes3", "mcg_res3"}, {"mcgRes4", "mcg_res4"},
                    {"mcgRes5", "mcg_res5"}, {"mcgR8", "mcg_r8"}, {"mcgR9", "mcg_r9"},
                    {"mcgR10", "mcg_r10"}, {"mcgR11", "mcg_r11"}, {"mcgR12", "mcg_r12"},
                    {"mcgR13", "mcg_r13"}, {"mcgR14", "mcg_r14"}, {"mcgR15", "mcg_r15"},
                    {"perfStatus", "perf_status"}, {"perfCtl", "perf_ctl"},
                    {"clockModulation", "clock_modulation"},
                    {"thermInterrupt", "therm_interrupt"}, {"thermStatus", "therm_status"},
                    {"therm2Ctl", "therm2_ctl"}, {"apicBase", "apic_base"}});
        // bndcfgs, xss and smbase take ids 562 to 564.
        plain(r, {"bndcfgs", "xss", "smbase"});
        // pmc_0 to pmc_7 take ids 565 to 572, ending the msr run and bringing the enum to 573
        // entries.
        numbered(r, "pmc", 0, 8, "pmc_");
        return r;
    }();
    return registers;
}

// Each row holds four values in this order: the schema from S<T>(), a 64-bit node id, the name as
// "file.capnp:Outer.Inner", and the shape text. Rows are grouped by schema file, as the comments
// inside mark. Building the Register row calls register_shape and so builds wire_registers first,
// if it is not built yet. The table is built once, on the first call.
const std::vector<SchemaRow>& schema_rows()
{
    // Shape notation, as the rows use it. "struct D/P" gives data words and pointers:
    // TransitionRange holds begin at d0 and end at d64 and is 2/0. dN is a bit offset, pN a
    // pointer slot, "union@K" the discriminant offset, tag=N the field's discriminant value, and
    // =V a parameter default. Interfaces list "@n name(params) -> (results)". Types from another
    // file carry that file's prefix, as trace/types.capnp:Transition does inside trace.capnp.
    static const std::vector<SchemaRow> rows = {
        // kavel.capnp
        {S<g::KavelServer>(), 0xc293cac7816a1b2f, "kavel.capnp:KavelServer", R"(
            interface
            @0 networkService() -> (result classic_ns.capnp:NetworkService p0)
            @1 sessions() -> (result session.capnp:Sessions p0)
            @2 ping() -> ()
            @3 trace() -> (result trace.capnp:Trace p0)
            @4 bookmarks() -> (result bookmark.capnp:Bookmarks p0)
            @5 ossi() -> (result ossi.capnp:Ossi p0)
            @6 searchInMemory() -> (result search_in_memory.capnp:SearchView p0)
            @7 debugger() -> (result debugger.capnp:Debugger p0)
            @8 prototypes() -> (result prototypes.capnp:Proto p0)
            @9 filters() -> (result filter.capnp:Filters p0)
            @10 stackEvents() -> (result stack_events.capnp:StackEvents p0)
            @11 memoryHistory() -> (result memory_history.capnp:MemoryHistoryView p0)
            @12 memoryWatchers() -> (result memory_watcher.capnp:MemoryWatchers p0)
            @13 serverInfo() -> (result KavelServer.ServerInfo p0)
        )"},
        {S<g::KavelServer::ServerInfoTrace>(), 0x8bcf621c84f22e6c, "kavel.capnp:KavelServer.ServerInfoTrace", R"(
            struct 0/3
            version @0 Text p0
            project @1 Text p1
            tracePath @2 Text p2
        )"},
        {S<g::KavelServer::ServerInfoVmi>(), 0xb0ff924ba9677bb7, "kavel.capnp:KavelServer.ServerInfoVmi", R"(
            struct 0/1
            version @0 Text p0
        )"},
        {S<g::KavelServer::ServerInfo>(), 0x9be2b2e3e9fc9d41, "kavel.capnp:KavelServer.ServerInfo", R"(
            struct 1/1 union@0
            trace @0 KavelServer.ServerInfoTrace p0 tag=0
            vmi @1 KavelServer.ServerInfoVmi p0 tag=1
        )"},

        // classic_ns.capnp
        {S<g::NetworkService>(), 0xddc04b3db2d10e0f, "classic_ns.capnp:NetworkService", R"(
            interface
            @0 call(serviceId UInt16 d0, service Data p0) -> (result Data p0)
        )"},

        // trace.capnp
        {S<g::Trace>(), 0xddf3ee2a491cc54a, "trace.capnp:Trace", R"(
            interface
            @0 transitionCount() -> (transitionCount UInt64 d0)
            @1 transition(transitionId UInt64 d0) -> (transition trace/types.capnp:Transition p0)
            @2 contextBefore(transitionId UInt64 d0) -> (context trace/types.capnp:Context p0)
            @3 contextAfter(transitionId UInt64 d0) -> (context trace/types.capnp:Context p0)
            @4 contextAt(contextId UInt64 d0) -> (context trace/types.capnp:Context p0)
        )"},

        // trace/types.capnp
        {S<g::trace::VirtualAddress>(), 0xd7e006f9d31d2587, "trace/types.capnp:VirtualAddress", R"(
            struct 2/1 union@8
            linear @0 UInt64 d0 tag=0
            logical @1 LogicalAddress p0 tag=1
        )"},
        {S<g::trace::LogicalAddress>(), 0xc61887fc76e001a6, "trace/types.capnp:LogicalAddress", R"(
            struct 2/0
            segment group 0xe62eaf15078456b9 union@2
            segment.register @0 trace/registers.capnp:Register d0 tag=0
            segment.index @1 UInt16 d0 tag=1
            offset @2 UInt64 d64
        )"},
        {S<g::trace::MaybeVirtualAddress>(), 0xe8b9f8a72cbfc664, "trace/types.capnp:MaybeVirtualAddress", R"(
            struct 1/1 union@0
            some @0 VirtualAddress p0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::trace::Address>(), 0xdab7cb06b90b8620, "trace/types.capnp:Address", R"(
            struct 2/1 union@0
            virtual @0 VirtualAddress p0 tag=0
            physical @1 UInt64 d64 tag=1
        )"},
        {S<g::trace::TransitionRange>(), 0xf1d2266d326db21d, "trace/types.capnp:TransitionRange", R"(
            struct 2/0
            begin @0 UInt64 d0
            end @1 UInt64 d64
        )"},
        {S<g::trace::ContextRange>(), 0xe068e2b0377c860f, "trace/types.capnp:ContextRange", R"(
            struct 2/0
            begin @0 UInt64 d0
            end @1 UInt64 d64
        )"},
        {S<g::trace::PhysicalAddressRange>(), 0x93716115aabfcc4a, "trace/types.capnp:PhysicalAddressRange", R"(
            struct 2/0
            begin @0 UInt64 d0
            end @1 UInt64 d64
        )"},
        {S<g::trace::MemoryRange>(), 0xa183faa4c5298838, "trace/types.capnp:MemoryRange", R"(
            struct 2/1
            address @0 Address p0
            bitOffset @1 UInt64 d0
            sizeInBits @2 UInt64 d64
        )"},
        {S<g::trace::MaybeContextRange>(), 0xcdab050a68787f5b, "trace/types.capnp:MaybeContextRange", R"(
            struct 1/1 union@0
            none @0 Void tag=0
            some @1 ContextRange p0 tag=1
        )"},
        {S<g::trace::MaybeTransitionId>(), 0xf9c7db60087234fc, "trace/types.capnp:MaybeTransitionId", R"(
            struct 2/0 union@8
            some @0 UInt64 d0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::trace::MaybeContextId>(), 0x89e83897edcd3307, "trace/types.capnp:MaybeContextId", R"(
            struct 2/0 union@8
            some @0 UInt64 d0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::trace::Mode>(), 0xab4f722cf41fe899, "trace/types.capnp:Mode", R"(
            enum x8664 x8632 x8616 aarch64A64 aarch64A32 aarch64T32 aarch32A32 aarch32T32
        )"},
        {S<g::trace::Instruction>(), 0x8b0500b2486f91be, "trace/types.capnp:Instruction", R"(
            struct 0/2
            data @0 Data p0
            str @1 Text p1
        )"},
        {S<g::trace::MaybeInstruction>(), 0xd79d9575da0e9eaf, "trace/types.capnp:MaybeInstruction", R"(
            struct 1/1 union@0
            some @0 Instruction p0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::trace::Interrupt>(), 0xec80b08820004bbe, "trace/types.capnp:Interrupt", R"(
            struct 0/2
            relatedInstruction @0 MaybeInstruction p0
            str @1 Text p1
        )"},
        {S<g::trace::TransitionData>(), 0xeba0d3dd7ea17d35, "trace/types.capnp:TransitionData", R"(
            struct 1/2 union@2
            pc @0 VirtualAddress p0
            mode @1 Mode d0
            instruction @2 Instruction p1 tag=0
            interrupt @3 Interrupt p1 tag=1
        )"},
        {S<g::trace::RegisterValue>(), 0xcd4543677b69089f, "trace/types.capnp:RegisterValue", R"(
            struct 1/1
            register @0 trace/registers.capnp:Register d0
            value @1 Data p0
        )"},
        {S<g::trace::Context>(), 0xc0dacc29ad7f884d, "trace/types.capnp:Context", R"(
            interface
            @0 id() -> (id UInt64 d0)
            @1 transitionBefore() -> (transition Transition p0)
            @2 transitionAfter() -> (transition Transition p0)
            @3 readRegisterCategory(category trace/registers.capnp:Category d0) -> (values List(RegisterValue) p0)
            @4 readAllRegisters() -> (values List(RegisterValue) p0)
            @5 readRegisterCategories(categories List(trace/registers.capnp:Category) p0) -> (values List(RegisterValue) p0)
            @6 readLinear(address UInt64 d0, size UInt64 d64) -> (data Data p0)
            @7 readPhysical(address UInt64 d0, size UInt64 d64) -> (data Data p0)
            @8 ossi() -> (ossi ossi.capnp:OssiContext p0)
            @9 readVirtual(address VirtualAddress p0, size UInt64 d0) -> (data Data p0)
            @10 writePhysical(address UInt64 d0, buffer Data p0) -> (success Bool d0)
            @11 writeVirtual(address VirtualAddress p0, buffer Data p1) -> (success Bool d0)
        )"},
        {S<g::trace::Transition>(), 0xe5b1319113152077, "trace/types.capnp:Transition", R"(
            interface
            @0 id() -> (id UInt64 d0)
            @1 contextBefore() -> (context Context p0)
            @2 contextAfter() -> (context Context p0)
            @3 transitionData() -> (result TransitionData p0)
        )"},

        // trace/registers.capnp
        {S<g::trace::Category>(), 0xf4f39282fbdbe281, "trace/registers.capnp:Category", R"(
            enum generalPurpose(general_purpose) pc(pc) flags(flags)
                 condensedFlags(condensed_flags) controlRegister(control_register)
                 segmentRegister(segment_register) fpu(fpu) fpuFlags(fpu_flags) simd(simd)
                 simdFlags(simd_flags) debugRegister(debug_register) msrRegister(msr_register)
                 specialPurpose(special_purpose)
        )"},
        {S<g::trace::Register>(), 0xb441682a70922b7f, "trace/registers.capnp:Register",
         register_shape()},

        // ossi.capnp
        {S<g::Ossi>(), 0x8fc08d2c705e2a53, "ossi.capnp:Ossi", R"(
            interface
            @0 executedBinaries(hint Text p0) -> (executedBinaries List(Text) p0)
            @1 allExecutedBinaries() -> (executedBinaries List(Text) p0)
            @2 binary(path Text p0) -> (binary Ossi.Binary p0)
            @3 os() -> (os Ossi.MaybeOS p0)
        )"},
        {S<g::Ossi::OS>(), 0xc9a9bcbf85a19cd1, "ossi.capnp:Ossi.OS", R"(
            struct 1/2
            family @0 Ossi.OS.Family d0
            archi @1 Ossi.OS.Archi d16
            version @2 Ossi.OS.MaybeVersion p0
            kernelVersion @3 Ossi.OS.MaybeKernelVersion p1
        )"},
        {S<g::Ossi::OS::Family>(), 0xf18fad97c9e27f19, "ossi.capnp:Ossi.OS.Family", R"(
            enum windows linux android
        )"},
        {S<g::Ossi::OS::Archi>(), 0xa6d89dc51711945f, "ossi.capnp:Ossi.OS.Archi", R"(
            enum x64 x86 aarch64
        )"},
        {S<g::Ossi::OS::Version>(), 0xf4631817117d393c, "ossi.capnp:Ossi.OS.Version", R"(
            enum windows7 windows8 windows81 windows10 windows11
        )"},
        {S<g::Ossi::OS::MaybeVersion>(), 0xe2b56dc3167ec147, "ossi.capnp:Ossi.OS.MaybeVersion", R"(
            struct 1/0 union@2
            some @0 Ossi.OS.Version d0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::Ossi::OS::MaybeUInt64>(), 0xc768a33596375cf7, "ossi.capnp:Ossi.OS.MaybeUInt64", R"(
            struct 2/0 union@8
            some @0 UInt64 d0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::Ossi::OS::KernelVersion>(), 0xeaae972b3a77be4f, "ossi.capnp:Ossi.OS.KernelVersion", R"(
            struct 2/2
            major @0 UInt64 d0
            minor @1 UInt64 d64
            patch @2 Ossi.OS.MaybeUInt64 p0
            versionString @3 Text p1
        )"},
        {S<g::Ossi::OS::MaybeKernelVersion>(), 0x9125761c5b2f0e11, "ossi.capnp:Ossi.OS.MaybeKernelVersion", R"(
            struct 1/1 union@0
            some @0 Ossi.OS.KernelVersion p0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::Ossi::MaybeOS>(), 0x864e9b41d2c1678a, "ossi.capnp:Ossi.MaybeOS", R"(
            struct 1/1 union@0
            some @0 Ossi.OS p0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::Ossi::Process>(), 0xa01b0b7c8a8c8297, "ossi.capnp:Ossi.Process", R"(
            struct 3/1
            name @0 Text p0
            pid @1 UInt64 d0
            ppid @2 UInt64 d64
            asid @3 UInt64 d128
        )"},
        {S<g::Ossi::FunctionSymbol>(), 0x85a4010073042623, "ossi.capnp:Ossi.FunctionSymbol", R"(
            struct 1/3
            sourceName @0 Text p0
            rva @1 UInt64 d0
            name @2 Text p1
            prototype @3 Text p2
        )"},
        {S<g::Ossi::DataSymbol>(), 0xa1d9cb0c2a2309fb, "ossi.capnp:Ossi.DataSymbol", R"(
            struct 1/2
            sourceName @0 Text p0
            rva @1 UInt64 d0
            name @2 Text p1
        )"},
        {S<g::Ossi::Binary>(), 0xe06afe7e055d07b4, "ossi.capnp:Ossi.Binary", R"(
            interface
            @0 path() -> (path Text p0)
            @1 functionSymbols(hint Text p0, caseSensitive Bool d0, resumeIndex UInt64 d64 =0, fetchCount UInt64 d128 =18446744073709551615) -> (symbols List(Ossi.FunctionSymbol) p0)
            @2 allFunctionSymbols(resumeIndex UInt64 d0 =0, fetchCount UInt64 d64 =18446744073709551615) -> (symbols List(Ossi.FunctionSymbol) p0)
            @3 dataSymbols(hint Text p0, caseSensitive Bool d0, resumeIndex UInt64 d64 =0, fetchCount UInt64 d128 =18446744073709551615) -> (symbols List(Ossi.DataSymbol) p0)
            @4 allDataSymbols(resumeIndex UInt64 d0 =0, fetchCount UInt64 d64 =18446744073709551615) -> (symbols List(Ossi.DataSymbol) p0)
            @5 typeRegistry() -> (result typeinfo.capnp:BinaryTypeRegistry p0)
        )"},
        {S<g::OssiContext>(), 0x89b07f409f7d45ae, "ossi.capnp:OssiContext", R"(
            interface
            @0 mappedBinaries(hint Text p0) -> (binaries List(OssiContext.MappedBinary) p0)
            @1 currentThread() -> (thread Thread p0)
            @2 ownerProcessOfCurrentThread() -> (process Process p0)
        )"},
        {S<g::OssiContext::MappedBinary>(), 0xefa75f95ad7c94d8, "ossi.capnp:OssiContext.MappedBinary", R"(
            struct 1/1
            binary @0 Ossi.Binary p0
            baseAddress @1 UInt64 d0
        )"},
        {S<g::Process>(), 0xecb27ade170bfc32, "ossi.capnp:Process", R"(
            struct 3/1
            name @0 Text p0
            pid @1 UInt64 d0
            ppid @2 UInt64 d64
            asid @3 UInt64 d128
        )"},
        {S<g::Thread>(), 0xe8796304441309c8, "ossi.capnp:Thread", R"(
            struct 2/0
            tid @0 UInt64 d0
            pid @1 UInt64 d64
        )"},

        // typeinfo.capnp
        {S<g::typeinfo::BinaryTypeRegistry>(), 0xa83071dde05590d4, "typeinfo.capnp:BinaryTypeRegistry", R"(
            interface
            @0 parseTypes(timeout UInt64 d0) -> (result OpenTypeResult p0)
            @1 findNamed(name Text p0) -> (results List(MaybeTypeDescription) p0)
            @2 resolve(name Text p0) -> (result MaybeTypeDescription p0)
        )"},
        {S<g::typeinfo::OpenTypeResult>(), 0xf68c885e7058db92, "typeinfo.capnp:OpenTypeResult", R"(
            struct 1/1
            kind @0 OpenTypeResultKind d0
            errorMsg @1 Text p0
        )"},
        {S<g::typeinfo::OpenTypeResultKind>(), 0xe066375c66aaeaf6, "typeinfo.capnp:OpenTypeResultKind", R"(
            enum ok couldNotOpenFile couldNotParseFile timeout
        )"},
        {S<g::typeinfo::MaybeTypeDescription>(), 0xfe8326b87b67b9bd, "typeinfo.capnp:MaybeTypeDescription", R"(
            struct 2/4
            typeKind @0 TypeDescriptionKind d0
            size @1 UInt64 d64
            name @2 Data p0
            mangledName @3 Data p1
            fields @4 List(MaybeField) p2
            errorMsg @5 Text p3
        )"},
        {S<g::typeinfo::MaybeField>(), 0x99e98068adb766dc, "typeinfo.capnp:MaybeField", R"(
            struct 3/2
            type @0 MaybeTypeDescription p0
            name @1 Data p1
            offset @2 UInt64 d0
            bitfieldPosition @3 UInt8 d64
            bitfieldLength @4 UInt8 d72
            itemValue @5 UInt64 d128
        )"},
        {S<g::typeinfo::TypeDescriptionKind>(), 0xcbe01bd0850eedc2, "typeinfo.capnp:TypeDescriptionKind", R"(
            enum noneKind errorKind voidKind u8Kind u16Kind u32Kind u64Kind u128Kind
                 i8Kind i16Kind i32Kind i64Kind i128Kind f16Kind f32Kind f48Kind f64Kind
                 f80Kind f128Kind boolKind classKind structKind interfaceKind enumKind
                 unionKind pointerKind arrayKind classDeclarationKind structDeclarationKind
                 interfaceDeclarationKind unionDeclarationKind enumDeclarationKind
        )"},

        // prototypes.capnp
        {S<g::Proto>(), 0xb9a501ad0c441f39, "prototypes.capnp:Proto", R"(
            interface
            @0 parse(translationUnit Text p0) -> (functions List(Proto.Function) p0, unknownTypes List(Text) p1, diagnostics List(Text) p2)
        )"},
        {S<g::Proto::Type>(), 0x911e40936455176e, "prototypes.capnp:Proto.Type", R"(
            struct 1/2
            name @0 Text p0
            canonical @1 Text p1
            size @2 UInt64 d0
        )"},
        {S<g::Proto::Argument>(), 0xb08cb340787f06f4, "prototypes.capnp:Proto.Argument", R"(
            struct 0/2
            name @0 Text p0
            type @1 Proto.Type p1
        )"},
        {S<g::Proto::Function>(), 0xf86a9579778c6848, "prototypes.capnp:Proto.Function", R"(
            struct 0/3
            name @0 Text p0
            result @1 Proto.Type p1
            arguments @2 List(Proto.Argument) p2
        )"},

        // session.capnp
        {S<g::Sessions>(), 0xcf5fa68821536dbc, "session.capnp:Sessions", R"(
            interface
            @0 subscribe(session_name Text p0, subscriber Sessions.Subscriber p1) -> (subscription Sessions.Subscription p0)
            @1 publishTransition(session_name Text p0, transition UInt64 d0) -> (wasNotified Bool d0)
            @2 listSessions() -> (sessions List(Sessions.Session) p0)
            @3 pingSession(session_name Text p0) -> (subscriberCount UInt64 d0)
            @4 publishAddress(session_name Text p0, address trace/types.capnp:Address p1, size UInt64 d0, addressName Text p2) -> (wasNotified Bool d0)
        )"},
        {S<g::Sessions::Session>(), 0xde771ce7948966b9, "session.capnp:Sessions.Session", R"(
            struct 1/1
            name @0 Text p0
            subscriberCount @1 UInt64 d0
        )"},
        {S<g::Sessions::Subscription>(), 0x81636476e218e036, "session.capnp:Sessions.Subscription", R"(
            interface
        )"},
        {S<g::Sessions::Subscriber>(), 0xeb1e0e5928e98232, "session.capnp:Sessions.Subscriber", R"(
            interface
            @0 onPublishTransition(transition UInt64 d0) -> ()
            @1 onPublishAddress(address trace/types.capnp:Address p0, size UInt64 d0, addressName Text p1) -> ()
        )"},

        // bookmark.capnp
        {S<g::Bookmarks>(), 0x9a78088c822007db, "bookmark.capnp:Bookmarks", R"(
            interface
            @0 add(trId UInt64 d0, description Text p0) -> (bookmark Bookmarks.Bookmark p0)
            @1 bookmark(id UInt64 d0) -> (bookmark Bookmarks.Bookmark p0)
            @2 bookmarks() -> (bookmarks List(Bookmarks.Bookmark) p0)
            @3 count() -> (count UInt64 d0)
            @4 edit(id UInt64 d0) -> (editResult Bookmarks.EditResult p0)
            @5 subscribe(subscriber Bookmarks.Subscriber p0) -> (subscription Bookmarks.Subscription p0)
        )"},
        {S<g::Bookmarks::Bookmark>(), 0xa8060d189c69bfe2, "bookmark.capnp:Bookmarks.Bookmark", R"(
            struct 2/1
            id @0 UInt64 d0
            trId @1 UInt64 d64
            description @2 Text p0
        )"},
        {S<g::Bookmarks::EditLockError>(), 0x830055ef3dc5853b, "bookmark.capnp:Bookmarks.EditLockError", R"(
            struct 1/0 union@0
            alreadyLocked @0 Void tag=0
            doesNotExist @1 Void tag=1
        )"},
        {S<g::Bookmarks::EditingResult>(), 0xd8dd4b681af4b1d2, "bookmark.capnp:Bookmarks.EditingResult", R"(
            struct 1/0 union@0
            ok @0 Void tag=0
            alreadyDeleted @1 Void tag=1
        )"},
        {S<g::Bookmarks::Edit>(), 0xc62e180c026ae4f8, "bookmark.capnp:Bookmarks.Edit", R"(
            interface
            @0 editDescription(description Text p0) -> (result Bookmarks.EditingResult p0)
            @1 deleteBookmark() -> (result Bookmarks.EditingResult p0)
        )"},
        {S<g::Bookmarks::EditResult>(), 0xb7c5878fc7a41ce5, "bookmark.capnp:Bookmarks.EditResult", R"(
            struct 1/1 union@0
            ok @0 Bookmarks.Edit p0 tag=0
            err @1 Bookmarks.EditLockError p0 tag=1
        )"},
        {S<g::Bookmarks::Subscription>(), 0x80b6de796cbd10a9, "bookmark.capnp:Bookmarks.Subscription", R"(
            interface
        )"},
        {S<g::Bookmarks::Subscriber>(), 0xa692e1015f5a6fc5, "bookmark.capnp:Bookmarks.Subscriber", R"(
            interface
            @0 bookmarkAdded(bookmark Bookmarks.Bookmark p0) -> ()
            @1 descriptionEdited(id UInt64 d0, newDescription Text p0) -> ()
            @2 bookmarkDeleted(id UInt64 d0) -> ()
            @3 bookmarkLockReleased(id UInt64 d0) -> ()
        )"},

        // debugger.capnp
        {S<g::Debugger>(), 0xd2e0351d076105b3, "debugger.capnp:Debugger", R"(
            struct 1/1 union@0
            trace @0 TraceDebugger p0 tag=0
            vmi @1 VmiDebugger p0 tag=1
        )"},
        {S<g::DebuggerBase>(), 0xc16b03702f537223, "debugger.capnp:DebuggerBase", R"(
            interface
            @0 addBreakpoint(pc UInt64 d0) -> (breakpoint UInt64 d0)
            @1 delBreakpoint(breakpointId UInt64 d0) -> (deleted Bool d0)
            @2 breakpoints() -> (breakpoints List(DebuggerBase.Breakpoint) p0)
        )"},
        {S<g::DebuggerBase::Breakpoint>(), 0xffc4a56099d76c08, "debugger.capnp:DebuggerBase.Breakpoint", R"(
            struct 2/0
            id @0 UInt64 d0
            pc @1 UInt64 d64
        )"},
        {S<g::TraceDebugger>(), 0x94af8d0a5eb9e5dc, "debugger.capnp:TraceDebugger", R"(
            interface extends DebuggerBase
            @0 next(transition UInt64 d0) -> (result TraceDebugger.MaybeReachedBreakpoint p0)
            @1 previous(transition UInt64 d0) -> (result TraceDebugger.MaybeReachedBreakpoint p0)
            @2 stepOut(transition UInt64 d0) -> (result TraceDebugger.StepResult p0)
            @3 stepOver(transition UInt64 d0) -> (result TraceDebugger.StepResult p0)
            @4 reverseStepOut(transition UInt64 d0) -> (result TraceDebugger.StepResult p0)
            @5 reverseStepOver(transition UInt64 d0) -> (result TraceDebugger.StepResult p0)
        )"},
        {S<g::TraceDebugger::ReachedBreakpoint>(), 0xc93132519544564e, "debugger.capnp:TraceDebugger.ReachedBreakpoint", R"(
            struct 2/0
            context @0 UInt64 d0
            breakpoint @1 UInt64 d64
        )"},
        {S<g::TraceDebugger::MaybeReachedBreakpoint>(), 0x979de474a47c30a2, "debugger.capnp:TraceDebugger.MaybeReachedBreakpoint", R"(
            struct 1/1 union@0
            none @0 Void tag=0
            some @1 TraceDebugger.ReachedBreakpoint p0 tag=1
        )"},
        {S<g::TraceDebugger::StepResult>(), 0xdf95d516558570d0, "debugger.capnp:TraceDebugger.StepResult", R"(
            struct 2/0 union@8
            ok @0 UInt64 d0 tag=0
            notInTrace @1 Void tag=1
        )"},
        {S<g::VmiDebugger>(), 0xaf92d938aa6642e8, "debugger.capnp:VmiDebugger", R"(
            interface extends DebuggerBase
            @0 resume() -> ()
            @1 step() -> ()
            @2 status() -> (status VmiDebugger.Status d0)
            @3 pause() -> (result VmiDebugger.MaybeBreakpoint p0)
        )"},
        {S<g::VmiDebugger::Status>(), 0xd82bf703367bb1d4, "debugger.capnp:VmiDebugger.Status", R"(
            enum running breaking pausing unknown
        )"},
        {S<g::VmiDebugger::MaybeBreakpoint>(), 0xb8ba7fea9f8c7aa3, "debugger.capnp:VmiDebugger.MaybeBreakpoint", R"(
            struct 2/0 union@0
            none @0 Void tag=0
            some @1 UInt64 d64 tag=1
        )"},

        // stack_events.capnp
        {S<g::StackEvents>(), 0xfc0b3f138db73308, "stack_events.capnp:StackEvents", R"(
            interface
            @0 calltree() -> (calltree stack_events/calltree.capnp:CallTree p0)
            @1 framesAtCtx(context UInt64 d0, limit UInt64 d64) -> (frames List(stack_events/types.capnp:Frame) p0)
            @2 frameAncestors(event UInt64 d0, limit UInt64 d64) -> (frames List(stack_events/types.capnp:Frame) p0)
            @3 childrenFrames(parent UInt64 d0, cursor StackEvents.MaybeChildrenCursor p0, limit UInt64 d64, reversed Bool d128) -> (frames List(stack_events/types.capnp:Frame) p0, nextCursor StackEvents.MaybeChildrenCursor p1)
            @4 descendantEventsIterator(parent UInt64 d0) -> (iterator stack_events/events_iterator.capnp:EventsIterator p0)
        )"},
        {S<g::StackEvents::MaybeChildrenCursor>(), 0xff08bbf6bf5d5a3b, "stack_events.capnp:StackEvents.MaybeChildrenCursor", R"(
            struct 2/0 union@8
            some @0 UInt64 d0 tag=0
            none @1 Void tag=1
        )"},

        // stack_events/events_iterator.capnp
        {S<g::stack_events::EventsIterator>(), 0xc15f6249cc37d05d, "stack_events/events_iterator.capnp:EventsIterator", R"(
            interface
            @0 events(limit UInt64 d0) -> (events List(stack_events/types.capnp:Event) p0)
            @1 seekToEndOfFrame(parent stack_events/types.capnp:MaybeFrameStartId p0) -> ()
        )"},

        // stack_events/calltree.capnp
        {S<g::stack_events::CallTree>(), 0xb6ed99908f68b6d7, "stack_events/calltree.capnp:CallTree", R"(
            interface
            @0 tree(context UInt64 d0, maxSiblings UInt64 d64, maxAncestorsLevels UInt64 d128, maxAncestorsSiblings UInt64 d192) -> (tree CallTree.Tree p0)
            @1 allChildrenBetween(parent UInt64 d0, from UInt64 d64, to UInt64 d128) -> (children CallTree.Tree p0)
            @2 childrenBetween(parent UInt64 d0, from UInt64 d64, to UInt64 d128, maxChildren UInt64 d192, direction CallTree.Direction d256) -> (children CallTree.Tree p0)
            @3 children(parent UInt64 d0, maxChildren UInt64 d64) -> (children CallTree.Tree p0)
            @4 ancestors(id UInt64 d0, maxLevels UInt64 d64, maxSiblings UInt64 d128) -> (ancestors CallTree.Tree p0)
        )"},
        {S<g::stack_events::CallTree::FrameStartNode>(), 0xbce1e7eeb3e128e5, "stack_events/calltree.capnp:CallTree.FrameStartNode", R"(
            struct 5/0
            id @0 UInt64 d0
            parent @1 UInt64 d64
            context @2 UInt64 d128
            hasTrampoline @3 Bool d192
            trampolineContext @4 UInt64 d256
            type @5 stack_events/types.capnp:FrameStartType d208
            inBacktrace @6 Bool d193
        )"},
        {S<g::stack_events::CallTree::HoleNode>(), 0xda2cbf6424b0931b, "stack_events/calltree.capnp:CallTree.HoleNode", R"(
            struct 5/0
            from @0 UInt64 d0
            to @1 UInt64 d64
            parent @2 UInt64 d128
            count @3 UInt64 d192
            more @4 Bool d256
        )"},
        {S<g::stack_events::CallTree::Node>(), 0xe53501c0f35a88c5, "stack_events/calltree.capnp:CallTree.Node", R"(
            struct 1/1 union@0
            frameStart @0 CallTree.FrameStartNode p0 tag=0
            hole @1 CallTree.HoleNode p0 tag=1
        )"},
        {S<g::stack_events::CallTree::Tree>(), 0xbb37b45adcd83f28, "stack_events/calltree.capnp:CallTree.Tree", R"(
            struct 1/1
            nodes @0 List(CallTree.Node) p0
            stackId @1 UInt64 d0
        )"},
        {S<g::stack_events::CallTree::Direction>(), 0xcc9efd2e0072c756, "stack_events/calltree.capnp:CallTree.Direction", R"(
            enum forward backward
        )"},

        // stack_events/types.capnp
        {S<g::stack_events::Frame>(), 0xfb72c577cb2797b6, "stack_events/types.capnp:Frame", R"(
            struct 3/3
            firstContext @0 UInt64 d0
            lastContext @1 UInt64 d64
            firstExecutedContext @2 UInt64 d128
            start @3 FrameStart p0
            end @4 FrameEnd p1
            parent @5 MaybeFrameStartId p2
        )"},
        {S<g::stack_events::FrameStart>(), 0xc894f6cc7f3e8320, "stack_events/types.capnp:FrameStart", R"(
            struct 3/2
            id @0 UInt64 d0
            stack @1 UInt64 d64
            type @2 FrameStartType d128
            transition @3 trace/types.capnp:MaybeTransitionId p0
            trampoline @4 trace/types.capnp:MaybeTransitionId p1
        )"},
        {S<g::stack_events::FrameEnd>(), 0xf09a4d8e3a09b83e, "stack_events/types.capnp:FrameEnd", R"(
            struct 3/1
            frameStartId @0 UInt64 d0
            stack @1 UInt64 d64
            type @2 FrameEndType d128
            transition @3 trace/types.capnp:MaybeTransitionId p0
        )"},
        {S<g::stack_events::StackEnter>(), 0xee945c53b8db2b4f, "stack_events/types.capnp:StackEnter", R"(
            struct 3/0
            id @0 UInt64 d0
            stack @1 UInt64 d64
            transition @2 UInt64 d128
        )"},
        {S<g::stack_events::StackLeave>(), 0x8a72cd19412a75fc, "stack_events/types.capnp:StackLeave", R"(
            struct 3/0
            id @0 UInt64 d0
            stack @1 UInt64 d64
            transition @2 UInt64 d128
        )"},
        {S<g::stack_events::Event>(), 0xc564499493e2c87b, "stack_events/types.capnp:Event", R"(
            struct 1/1 union@0
            frameStart @0 Frame p0 tag=0
            frameEnd @1 Frame p0 tag=1
            stackEnter @2 StackEnter p0 tag=2
            stackLeave @3 StackLeave p0 tag=3
        )"},
        {S<g::stack_events::MaybeFrameStartId>(), 0xd72d3db9957ab433, "stack_events/types.capnp:MaybeFrameStartId", R"(
            struct 2/0 union@8
            some @0 UInt64 d0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::stack_events::FrameStartType>(), 0xf0c4219d563700d6, "stack_events/types.capnp:FrameStartType", R"(
            enum call interrupt manual damaged unknown
        )"},
        {S<g::stack_events::FrameEndType>(), 0xda83723e5df8034f, "stack_events/types.capnp:FrameEndType", R"(
            enum explicit manual afterTrace
        )"},

        // filter.capnp
        {S<g::filter::Filters>(), 0xbd1099b2369f5f81, "filter.capnp:Filters", R"(
            interface
            @0 all() -> (view View p0)
        )"},
        {S<g::filter::View>(), 0x874a4c04e65f6adf, "filter.capnp:View", R"(
            interface
            @0 filterByProcess(processes ProcessFilterPolicyList p0) -> (filteredView View p0)
            @1 filterByRing(ring RingFilterPolicy d0) -> (filteredView View p0)
            @2 processPolicies() -> (processPolicies ProcessFilterPolicyList p0)
            @3 ringPolicy() -> (ringPolicy RingFilterPolicy d0)
            @4 query() -> (query Query p0)
        )"},
        {S<g::filter::Query>(), 0xf1bd008a005aaa0b, "filter.capnp:Query", R"(
            interface
            @0 processPolicies() -> (processPolicies ProcessFilterPolicyList p0)
            @1 ringPolicy() -> (ringPolicy RingFilterPolicy d0)
            @2 range(contextId UInt64 d0) -> (range trace/types.capnp:MaybeContextRange p0)
            @3 nextRange(contextId UInt64 d0) -> (range trace/types.capnp:MaybeContextRange p0)
            @4 previousRange(contextId UInt64 d0) -> (range trace/types.capnp:MaybeContextRange p0)
            @5 view() -> (view View p0)
        )"},
        {S<g::filter::ProcessFilterPolicy>(), 0x833ea26489624cd1, "filter.capnp:ProcessFilterPolicy", R"(
            enum shown hidden
        )"},
        {S<g::filter::RingFilterPolicy>(), 0x9a402c541a5a83ff, "filter.capnp:RingFilterPolicy", R"(
            enum allRings r3Only r0Only
        )"},
        {S<g::filter::ProcessFilterPolicyList>(), 0xfb0aba0468e3271f, "filter.capnp:ProcessFilterPolicyList", R"(
            struct 0/1
            entries @0 List(ProcessFilterPolicyList.Entry) p0
        )"},
        {S<g::filter::ProcessFilterPolicyList::Entry>(), 0x8a70211d2b82076f, "filter.capnp:ProcessFilterPolicyList.Entry", R"(
            struct 2/1
            id @0 UInt64 d0
            process @1 ossi.capnp:Ossi.Process p0
            policy @2 ProcessFilterPolicy d64
        )"},

        // memory_history.capnp
        {S<g::memhist::MemoryHistoryView>(), 0xe1ef78885bb365c5, "memory_history.capnp:MemoryHistoryView", R"(
            interface
            @0 filterByTransition(range trace/types.capnp:TransitionRange p0) -> (filteredView MemoryHistoryView p0)
            @1 filterByPhysicalAddress(range trace/types.capnp:PhysicalAddressRange p0) -> (filteredView MemoryHistoryView p0)
            @2 filterByOperation(operations MemoryHistoryView.OperationFilter p0) -> (filteredView MemoryHistoryView p0)
            @3 orderByTransition(order Order d0) -> (orderedView MemoryHistoryView p0)
            @4 query() -> (query Query p0)
        )"},
        {S<g::memhist::MemoryHistoryView::OperationFilter>(), 0xa4da18748ebc368a, "memory_history.capnp:MemoryHistoryView.OperationFilter", R"(
            struct 1/0
            read @0 Bool d0
            write @1 Bool d1
            execute @2 Bool d2
        )"},
        {S<g::memhist::Query>(), 0x84bcb7aa1f8b0ff3, "memory_history.capnp:Query", R"(
            interface
            @0 next() -> (access MaybeMemoryAccess p0)
            @1 nextN(n UInt64 d0) -> (accesses List(MemoryAccess) p0)
        )"},
        {S<g::memhist::MemoryAccess>(), 0xdd8bbc2a3accc332, "memory_history.capnp:MemoryAccess", R"(
            struct 5/1
            rowid @0 UInt64 d0
            transition @1 UInt64 d64
            physicalAddress @2 UInt64 d128
            virtualAddress @3 trace/types.capnp:MaybeVirtualAddress p0
            size @4 UInt64 d192
            operation @5 MemoryAccess.Operation d256
        )"},
        {S<g::memhist::MemoryAccess::Operation>(), 0x80d3b713294be914, "memory_history.capnp:MemoryAccess.Operation", R"(
            enum unknown read write execute
        )"},
        {S<g::memhist::MaybeMemoryAccess>(), 0xcfe450c57f917669, "memory_history.capnp:MaybeMemoryAccess", R"(
            struct 1/1 union@0
            some @0 MemoryAccess p0 tag=0
            none @1 Void tag=1
        )"},
        {S<g::memhist::Order>(), 0xfe8a8ea21b39705d, "memory_history.capnp:Order", R"(
            enum unordered ascending descending
        )"},

        // search_in_memory.capnp
        {S<g::search_in_memory::SearchView>(), 0xef23cb9075111065, "search_in_memory.capnp:SearchView", R"(
            interface
            @0 filterByTransition(range trace/types.capnp:TransitionRange p0) -> (filteredView SearchView p0)
            @1 query(pattern Data p0) -> (query Query p0)
        )"},
        {S<g::search_in_memory::Query>(), 0xa651a8489d96fe89, "search_in_memory.capnp:Query", R"(
            interface
            @0 advance(onEvent OnEvent p0, milliseconds UInt64 d0) -> (finished Bool d0)
            @1 progress() -> (progress Progress p0)
        )"},
        {S<g::search_in_memory::OnEvent>(), 0xace741f398975640, "search_in_memory.capnp:OnEvent", R"(
            interface
            @0 onNew(newEvent NewEvent p0) -> ()
            @1 onFirstAccess(firstAccess FirstAccessEvent p0) -> ()
            @2 onAccess(access AccessEvent p0) -> ()
            @3 onDeletion(deletion DelEvent p0) -> ()
        )"},
        {S<g::search_in_memory::NewEvent>(), 0x88f6101e3461375a, "search_in_memory.capnp:NewEvent", R"(
            struct 3/1
            matchId @0 UInt64 d0
            transitionId @1 UInt64 d64
            startAddress @2 UInt64 d128
            virtualAddress @3 trace/types.capnp:MaybeVirtualAddress p0
        )"},
        {S<g::search_in_memory::FirstAccessEvent>(), 0xb2ce89cad3aaa547, "search_in_memory.capnp:FirstAccessEvent", R"(
            struct 3/1
            matchId @0 UInt64 d0
            transitionId @1 UInt64 d64
            startAddress @2 UInt64 d128
            virtualAddress @3 trace/types.capnp:MaybeVirtualAddress p0
        )"},
        {S<g::search_in_memory::AccessEvent>(), 0xd47ee1b770dfab86, "search_in_memory.capnp:AccessEvent", R"(
            struct 4/1
            matchId @0 UInt64 d0
            transitionId @1 UInt64 d64
            offset @2 UInt64 d128
            size @3 UInt64 d192
            virtualAddress @4 trace/types.capnp:MaybeVirtualAddress p0
        )"},
        {S<g::search_in_memory::DelEvent>(), 0xc8e00a780eda67a2, "search_in_memory.capnp:DelEvent", R"(
            struct 2/1
            matchId @0 UInt64 d0
            transitionId @1 UInt64 d64
            virtualAddress @2 trace/types.capnp:MaybeVirtualAddress p0
        )"},
        {S<g::search_in_memory::Progress>(), 0x89d33f33718a0a22, "search_in_memory.capnp:Progress", R"(
            struct 1/0
            currentTransitionId @0 UInt64 d0
        )"},

        // memory_watcher.capnp
        {S<g::watcher::MemoryWatchers>(), 0x9d113243c375fcfc, "memory_watcher.capnp:MemoryWatchers", R"(
            interface
            @0 add(data MemoryWatchers.MemoryWatcherData p0) -> (watcher MemoryWatchers.MemoryWatcher p0)
            @1 watcher(id UInt64 d0) -> (watcher MemoryWatchers.MemoryWatcher p0)
            @2 watchers() -> (watchers List(MemoryWatchers.MemoryWatcher) p0)
            @3 count() -> (count UInt64 d0)
            @4 edit(id UInt64 d0) -> (editResult MemoryWatchers.EditResult p0)
            @5 subscribe(subscriber MemoryWatchers.Subscriber p0) -> (subscription MemoryWatchers.Subscription p0)
        )"},
        {S<g::watcher::MemoryWatchers::Type>(), 0xd647ff9f8617351d, "memory_watcher.capnp:MemoryWatchers.Type", R"(
            struct 1/1 union@0
            int @0 MemoryWatchers.Type.Int p0 tag=0
            uint @1 MemoryWatchers.Type.UInt p0 tag=1
            buffer @2 MemoryWatchers.Type.Buffer p0 tag=2
            string @3 MemoryWatchers.Type.String p0 tag=3
        )"},
        {S<g::watcher::MemoryWatchers::Type::Grouping>(), 0xfdd0ba272e82474c, "memory_watcher.capnp:MemoryWatchers.Type.Grouping", R"(
            enum byte word dword qword
        )"},
        {S<g::watcher::MemoryWatchers::Type::Base>(), 0xd28094699387957f, "memory_watcher.capnp:MemoryWatchers.Type.Base", R"(
            enum bin oct dec hex
        )"},
        {S<g::watcher::MemoryWatchers::Type::Encoding>(), 0x9224bd52517b8b48, "memory_watcher.capnp:MemoryWatchers.Type.Encoding", R"(
            enum utf8 utf16
        )"},
        {S<g::watcher::MemoryWatchers::Type::Int>(), 0xedcb42ea283ed951, "memory_watcher.capnp:MemoryWatchers.Type.Int", R"(
            struct 1/0
            base @0 MemoryWatchers.Type.Base d0
        )"},
        {S<g::watcher::MemoryWatchers::Type::UInt>(), 0x84eb6306cc516a34, "memory_watcher.capnp:MemoryWatchers.Type.UInt", R"(
            struct 1/0
            base @0 MemoryWatchers.Type.Base d0
        )"},
        {S<g::watcher::MemoryWatchers::Type::Buffer>(), 0xe5aeeb9299cf390f, "memory_watcher.capnp:MemoryWatchers.Type.Buffer", R"(
            struct 1/0
            base @0 MemoryWatchers.Type.Base d0
            grouping @1 MemoryWatchers.Type.Grouping d16
        )"},
        {S<g::watcher::MemoryWatchers::Type::String>(), 0xf886719ed64d6a4c, "memory_watcher.capnp:MemoryWatchers.Type.String", R"(
            struct 1/0
            encoding @0 MemoryWatchers.Type.Encoding d0
        )"},
        {S<g::watcher::MemoryWatchers::MemoryWatcherData>(), 0xb4371db7524ef462, "memory_watcher.capnp:MemoryWatchers.MemoryWatcherData", R"(
            struct 0/4
            name @0 Text p0
            description @1 Text p1
            memoryRange @2 trace/types.capnp:MemoryRange p2
            type @3 MemoryWatchers.Type p3
        )"},
        {S<g::watcher::MemoryWatchers::MemoryWatcher>(), 0x9da4c6bac2ad5618, "memory_watcher.capnp:MemoryWatchers.MemoryWatcher", R"(
            struct 1/1
            id @0 UInt64 d0
            data @1 MemoryWatchers.MemoryWatcherData p0
        )"},
        {S<g::watcher::MemoryWatchers::EditLockError>(), 0xd7b129e6a1fdddfa, "memory_watcher.capnp:MemoryWatchers.EditLockError", R"(
            struct 1/0 union@0
            alreadyLocked @0 Void tag=0
            doesNotExist @1 Void tag=1
        )"},
        {S<g::watcher::MemoryWatchers::EditingResult>(), 0xed4f2b8584be1152, "memory_watcher.capnp:MemoryWatchers.EditingResult", R"(
            struct 1/0 union@0
            ok @0 Void tag=0
            alreadyDeleted @1 Void tag=1
        )"},
        {S<g::watcher::MemoryWatchers::Edit>(), 0x922adbeba3b1a1f4, "memory_watcher.capnp:MemoryWatchers.Edit", R"(
            interface
            @0 editName(name Text p0) -> (result MemoryWatchers.EditingResult p0)
            @1 editDescription(description Text p0) -> (result MemoryWatchers.EditingResult p0)
            @2 editMemoryRange(memoryRange trace/types.capnp:MemoryRange p0) -> (result MemoryWatchers.EditingResult p0)
            @3 editType(type MemoryWatchers.Type p0) -> (result MemoryWatchers.EditingResult p0)
            @4 editAllData(data MemoryWatchers.MemoryWatcherData p0) -> (result MemoryWatchers.EditingResult p0)
            @5 deleteWatcher() -> (result MemoryWatchers.EditingResult p0)
        )"},
        {S<g::watcher::MemoryWatchers::EditResult>(), 0xfb0cedb61797242e, "memory_watcher.capnp:MemoryWatchers.EditResult", R"(
            struct 1/1 union@0
            ok @0 MemoryWatchers.Edit p0 tag=0
            err @1 MemoryWatchers.EditLockError p0 tag=1
        )"},
        {S<g::watcher::MemoryWatchers::Subscription>(), 0xc28bd8515d32d381, "memory_watcher.capnp:MemoryWatchers.Subscription", R"(
            interface
        )"},
        {S<g::watcher::MemoryWatchers::Subscriber>(), 0xb35a41a9c33c6324, "memory_watcher.capnp:MemoryWatchers.Subscriber", R"(
            interface
            @0 watcherAdded(watcher MemoryWatchers.MemoryWatcher p0) -> ()
            @1 nameEdited(id UInt64 d0, newName Text p0) -> ()
            @2 descriptionEdited(id UInt64 d0, newDescription Text p0) -> ()
            @3 memoryRangeEdited(id UInt64 d0, newMemoryRange trace/types.capnp:MemoryRange p0) -> ()
            @4 typeEdited(id UInt64 d0, newType MemoryWatchers.Type p0) -> ()
            @5 allDataEdited(id UInt64 d0, newData MemoryWatchers.MemoryWatcherData p0) -> ()
            @6 watcherDeleted(id UInt64 d0) -> ()
            @7 watcherLockReleased(id UInt64 d0) -> ()
        )"},
    };
    // The returned reference stays valid for the rest of the program, since rows is a
    // function-local static.
    return rows;
}

}  // namespace kavel::test
