// The taint analyses of the stand-in server. Markers follow the data flow of the synthetic
// trace's transitions, forward or backward over the builder's transition range:
//
// - what a transition reads taints what it writes: forward, every register and memory byte it
//   writes takes the union of the markers of what it reads (none: the taint is overwritten);
//   backward, what it reads gains the markers of what it writes, which loses them;
// - registers that serve only as addresses (memory operands' base and index, rsp moved by push,
//   pop, call and ret, and rip) take no part, unless the instruction names them as operands;
// - registers are tainted whole, or by the byte slices the builder names; an alias names a slice
//   of its root register (eax is bytes 0 to 3 of rax). Memory is physical, by byte.
//
// Results. State s is the taint at context s; the states run from the initial one (context
// begin forward, end backward) through every context of the range. The change at transition t is
// what t changed, one entry per register slice or memory range whose markers differ. Warnings:
// the trace's warning codes over the whole range, then lifting warnings where a transition cannot
// be lifted (syscall, sysretq, iretq: 7; an interrupt: 8). The results are complete as soon as
// the analysis starts; only the progress that it reports moves, a quarter of the range on every
// query of it. The granularity is not applied: every result is per instruction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extracted/taint.hpp"
#include "testserver/trace_data.hpp"

namespace kavel::testserver {

class TaintAnalysis {
public:
    // Throws std::runtime_error when the builder names no direction, a range outside the trace,
    // a register slice outside its register or a memory range that ends before it begins.
    TaintAnalysis(const SyntheticTrace& trace, const extracted::TaintBuilder& builder);

    // The marker names; a marker's number in the results is its position here.
    std::vector<std::string> marker_names() const;

    // The results that `query` keeps (its range, markers and tainted data), from its resume point
    // on, in its order, at most take_n of them (100 when absent; 0: no limit). The range, the
    // resume point and the order apply to state ids, transition ids, and warning ranges' first
    // transitions.
    std::vector<extracted::TaintState> states(const SyntheticTrace& trace, const extracted::TaintQuery& query) const;
    std::vector<extracted::TaintChange> changes(const SyntheticTrace& trace, const extracted::TaintQuery& query) const;
    std::vector<extracted::TaintWarningState> warnings(const SyntheticTrace& trace,
                                                       const extracted::TaintQuery& query) const;

    // Moves a running analysis a quarter of its range further (finished at its last state), then
    // reports it.
    extracted::TaintProgress progress();
    // A running analysis stops where it is; a finished one stays finished.
    void cancel();

private:
    extracted::TaintBuilder builder_;  // register slices on their root registers
    extracted::TaintProgress progress_;
};

}  // namespace kavel::testserver
