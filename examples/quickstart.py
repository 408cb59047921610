"""A first look at a recorded trace with kavel_api.

Connects to an analysis server, then shows what a script usually wants first: how long the trace
is, the first sequences of the run with their instructions, the registers and some memory at one
point, where the value that a register points to was last written and is next written, and where
the first sequence's code runs again. Transitions are numbered as in the listing (#N); a point
of the trace is also named by its sequence and its instruction in that sequence.

    python3 examples/quickstart.py                      # a server on localhost:13370
    python3 examples/quickstart.py --host 10.0.0.5 --port 13370

The module must be importable (for example PYTHONPATH=build/python after a build).
"""

import argparse
import sys

import kavel_api
from kavel_api import VirtualAddress, execution_point, execution_range

SEQUENCES_SHOWN = 2
REGISTERS_SHOWN = ("rip", "rax", "rbx", "rcx", "rdx", "rsp", "rflags")
WHOLE_RUN = execution_range(0, 0xFFFFFFFF)


def hex_bytes(data):
    return " ".join(f"{byte:02x}" for byte in data)


def text_of(instruction):
    return f"{instruction.mnemonic} {', '.join(instruction.operands)}".strip()


def where(point):
    return f"sequence {point.sequence_identifier}, instruction {point.instruction_index}"


def at_address(address, max_results=0):
    """A sequence search for the sequences that start at `address`."""
    criterion = kavel_api.criterion()
    criterion.type = kavel_api.criterion_type.address
    criterion.address = address
    request = kavel_api.search_request(criterion)
    request.max_results = max_results
    return request


def locate(connection, point):
    """The transition number of a point and the text of its instruction: the sequence's first
    transition is where a search for its address finds it within the sequence."""
    block = connection.run_get_instructions_range(execution_range(point.sequence_identifier, 1))[0]
    found = connection.run_search_sequences(execution_range(point.sequence_identifier, 1),
                                            at_address(block.sequence.sequence.address.offset))
    transition = found.content[0].transition_id + point.instruction_index
    return transition, text_of(block.instructions[point.instruction_index])


def describe(connection, point):
    if not point.valid():
        return "nowhere (not found)", None
    transition, text = locate(connection, point)
    return f"#{transition} ({where(point)}): {text}", transition


def show_sequences(connection):
    """Prints the first sequences with their instructions, numbered by transition; returns the
    point where the last one starts and its transition number."""
    print(f"\nThe first {SEQUENCES_SHOWN} sequences of the run:")
    transition = 0
    chosen = None
    for block in connection.run_get_instructions_range(execution_range(0, SEQUENCES_SHOWN)):
        sequence = block.sequence
        notes = f"  [{', '.join(sequence.sequence.annotations)}]" if len(sequence.sequence.annotations) else ""
        print(f"  sequence {sequence.index} at {sequence.sequence.address}{notes}")
        for index, instruction in enumerate(block.instructions):
            code = hex_bytes(instruction.raw_instruction)
            print(f"    #{transition:<6} {instruction.offset:#014x}  {code:<24} {text_of(instruction)}")
            if index == 0:
                chosen = (execution_point(sequence.index, index), transition)
            transition += 1
    return chosen


def show_registers(context):
    registers = context.numeric_registers
    shown = [name for name in REGISTERS_SHOWN if name in registers]
    shown += [entry.key() for entry in registers if entry.key() not in shown][: 8 - len(shown)]
    for name in shown:
        print(f"    {name:<7} {registers[name].value:#x}")


def main():
    parser = argparse.ArgumentParser(description="A first look at a recorded trace.")
    parser.add_argument("--host", default="localhost", help="analysis server host (default localhost)")
    parser.add_argument("--port", type=int, default=13370, help="analysis server port (default 13370)")
    arguments = parser.parse_args()

    try:
        connection = kavel_api.kavel_connection(arguments.host, arguments.port)
    except RuntimeError as error:
        reason = str(error).splitlines()[0] if str(error) else "no reason given"
        print(f"Cannot connect to {arguments.host}:{arguments.port}: {reason}", file=sys.stderr)
        return 1
    try:
        print(f"Connected to {arguments.host}:{arguments.port}.")
        print(f"The trace holds {connection.run_get_transition_count()} transitions.")

        point, transition = show_sequences(connection)

        print(f"\nAt transition #{transition} ({where(point)}):")
        context = connection.run_get_running_context(point)
        show_registers(context)

        # Context ids count transitions: context N is the machine just before transition N.
        registers = context.numeric_registers
        for name in ("rip", "rsp", "rbx"):
            if name in registers:
                address = VirtualAddress(registers[name].value)
                data = connection.replay_read_partial_virtual_buffer(transition, address, 16)
                shown = hex_bytes(data) if len(data) else "(not mapped)"
                print(f"    memory at {name} ({address}): {shown}")

        if "rbx" in registers:
            address = VirtualAddress(registers["rbx"].value)
            before = connection.run_search_next_memory_use(point, False, False, True, address, 8)
            after = connection.run_search_next_memory_use(point, True, False, True, address, 8)
            last, _ = describe(connection, before)
            following, written_at = describe(connection, after)
            print(f"\nThe 8 bytes at rbx ({address}):")
            print(f"    last written at {last}")
            print(f"    next written at {following}")
            if written_at is not None:
                data = connection.replay_read_partial_virtual_buffer(written_at + 1, address, 8)
                print(f"    after #{written_at} they hold {hex_bytes(data)}")

        first = connection.run_get_sequence_range(execution_range(0, 1))[0].sequence.address
        request = at_address(first.offset, max_results=5)
        found = connection.run_search_sequences(WHOLE_RUN, request)
        transitions = ", ".join(f"#{item.transition_id}" for item in found.content)
        print(f"The code of sequence 0 ({first}) runs at transitions {transitions or 'none'}"
              f"{' ...' if len(found.content) == request.max_results else ''}")
    finally:
        connection.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
