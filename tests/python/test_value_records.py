"""Records of memory accesses, register values and CPU contexts, symbolic values, sequences and
instructions: constructors, properties, text forms, containers and their equality."""

import inspect

import pytest

import kavel_api
from kavel_api import (
    PhysicalAddress,
    SegmentRegister,
    VirtualAddress,
    float_register,
    instruction,
    memory_access,
    memory_page_chunk,
    mini_sequence,
    numeric_register,
    port_range,
    sequence_in_run,
    symbolic,
    symbolic_type,
    vector_register,
)
from kavel_api.arch import amd64

U64 = 2**64 - 1


def cls(name):
    return getattr(kavel_api, name)


def record(kind, **values):
    """A new record of class `kind` (or the record `kind` itself) with these properties set."""
    made = kind() if isinstance(kind, type) else kind
    for name, value in values.items():
        setattr(made, name, value)
    return made


def filled(vector_class, *elements):
    vector = vector_class()
    vector.extend(elements)
    return vector


def byte_buffer(data):
    return filled(kavel_api.vector_of_unsigned_char, *data)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("memory_range", "A memory range used by a device."),
        ("port_range", "A port range used by a device."),
        ("memory_access", "Represents a memory access."),
        ("register_category", "Represents the category of a register"),
        ("numeric_register", "Represents a register with a numeric value."),
        ("float_register", "Represents a register with a floating point value."),
        ("vector_register", "Represents a register with a floating point value."),
        ("memory_page_chunk", "Represents a part of or a full page of memory."),
        ("Context", "A context."),
        ("PhysicalMemoryRegion", "A physical memory region."),
        ("sequence_instructions", "Represents a sequence with its instructions."),
        ("mini_sequence", "Sequence of instructions."),
        ("instruction", "Represents an instruction."),
        ("sequence_in_run", "Represents a sequence inside a run."),
        ("symbolic_type", "Type of a symbolic variable. For registers, this also specifies the group of register."),
        ("symbolic", "Represents a symbolic value."),
    ],
)
def test_class_docstrings(name, doc):
    assert inspect.cleandoc(cls(name).__doc__) == doc


CONTAINERS = [
    "vector_of_memory_range",
    "vector_of_port_range",
    "vector_of_memory_access",
    "vector_of_memory_page_chunk",
    "map_std::string_to_numeric_register",
    "map_std::string_to_float_register",
    "map_std::string_to_vector_register",
    "map_arch::Register_to_std::vector<byte>",
    "vector_of_PhysicalMemoryRegion",
    "vector_of_sequence_instructions",
    "vector_of_mini_sequence",
    "vector_of_instruction",
    "vector_of_sequence_in_run",
    "map_machines::sequence_node_id_to_std::vector<sequence_in_run>",
    "vector_of_symbolic",
]


@pytest.mark.parametrize("name", CONTAINERS)
def test_containers_are_reached_by_their_names(name):
    container = cls(name)()
    assert type(container).__name__ == name and type(container).__module__ == "kavel_api" and len(container) == 0


@pytest.mark.parametrize(
    "make, text",
    [
        (memory_access,
         "memory_access(run_id=0, timestamp=0, instruction_index=0, logical=lin:0, physical=phy:0, size=0, "
         "type=read, content=0)"),
        (lambda: record(memory_access, run_id=1, timestamp=2, instruction_index=3, size=4, content=255, tsc=9,
                        logical=VirtualAddress(SegmentRegister.gs, 0x30), physical=PhysicalAddress(0x400)),
         "memory_access(run_id=1, timestamp=2, instruction_index=3, logical=gs:0x30, physical=phy:0x400, size=4, "
         "type=read, content=0xff)"),
        (port_range, "port_range(description=, port=0x0, length=0)"),
        (lambda: record(port_range, description="com1", port=0x3F8, length=8),
         "port_range(description=com1, port=0x3f8, length=8)"),
        (kavel_api.memory_range, "memory_range(description=, physical_address=phy:0, length=0x0)"),
        (numeric_register, "numeric_register(undefined)"),
        (lambda: record(numeric_register, value=255, defined=True), "numeric_register(value=ff)"),
        (float_register, "float_register(undefined)"),
        (lambda: record(float_register, value=b"\x00\x00\x80\x3f", defined=True), "float_register(value=0x3f800000)"),
        (vector_register, "vector_register(undefined)"),
        (lambda: record(vector_register, value=b"\x01\0\0\0\x02\0\0\0\x03", defined=True),
         "vector_register(value=[1=0x00000002, 0=0x00000001])"),
        (lambda: record(vector_register, defined=True), "vector_register(value=[])"),
        (memory_page_chunk, "memory_page(logical=lin:0, physical=phy:0, bytes=<string of 0 bytes>, paged=0, size=0)"),
        (lambda: record(memory_page_chunk, bytes=byte_buffer(b"abc"), paged=True, size=4096),
         "memory_page(logical=lin:0, physical=phy:0, bytes=<string of 3 bytes>, paged=1, size=4096)"),
        (symbolic, "symbolic(name=, content=, type=Unknown, size=0)"),
        (lambda: symbolic("rax", 8), "symbolic(name=rax, content=, type=All purpose, size=8)"),
        (lambda: record(symbolic, type=symbolic_type.register_flag), "symbolic(name=, content=, type=Flag, size=0)"),
        (mini_sequence, "mini_sequence(address=lin:0, size=0, annotations=[])"),
        (sequence_in_run,
         "sequence_in_run(run_id=0, index=0, sequence=mini_sequence(address=lin:0, size=0, annotations=[]), "
         "trace_info: [])"),
        (kavel_api.sequence_instructions,
         "sequence_instructions(sequence=sequence_in_run(run_id=0, index=0, sequence=mini_sequence(address=lin:0, "
         "size=0, annotations=[]), trace_info: []))"),
    ],
)
def test_text_forms(make, text):
    value = make()
    assert repr(value) == str(value) == text


@pytest.mark.parametrize(
    "make, expected",
    [
        (memory_access, {"read": True, "write": False, "allocation": False, "free": False, "execution": False,
                         "run_id": 0, "tsc": 0, "content": 0}),
        (port_range, {"description": "", "port": 0, "length": 0}),
        (numeric_register, {"type": symbolic_type.unknown, "value": 0, "str_format": "", "defined": False}),
        (float_register, {"value": "", "str_format": "", "defined": False}),
        (memory_page_chunk, {"paged": False, "size": 0}),
        (kavel_api.Context, {"asid": 0}),
        (kavel_api.PhysicalMemoryRegion, {"begin": 0, "size": 0}),
        (instruction, {"exception": "", "offset": 0, "prefixes": "", "mnemonic": ""}),
        (sequence_in_run, {"run_id": 0, "index": 0, "has_bug": False, "children_have_bugs": False}),
        (symbolic, {"name": "", "content": "", "type": symbolic_type.unknown, "read_only": False, "size": 0}),
    ],
)
def test_defaults(make, expected):
    value = make()
    assert {name: getattr(value, name) for name in expected} == expected


@pytest.mark.parametrize(
    "args, kwargs, name, type_, size, address",
    [
        (("rax",), {}, "rax", symbolic_type.register_all_purpose, 0, None),
        ((), {"name": "xmm0", "size": 16}, "xmm0", symbolic_type.register_all_purpose, 16, None),
        ((PhysicalAddress(0xDEADBEEF), 4), {}, "deadbeef", symbolic_type.memory_physical, 4, 0xDEADBEEF),
        ((), {"address": PhysicalAddress(0), "size": 1}, "0", symbolic_type.memory_physical, 1, 0),
    ],
)
def test_symbolic_constructors(args, kwargs, name, type_, size, address):
    value = symbolic(*args, **kwargs)
    assert (value.name, value.type, value.size, value.content) == (name, type_, size, "")
    assert value.physical_address.offset == (address or 0) and value.physical_address.valid == (address is not None)


def test_memory_access_flags_follow_a_code_they_cannot_set():
    access = memory_access()
    with pytest.raises(AttributeError):
        access.write = True
    access.logical.offset = 0x10  # a reference into the access
    access.physical += 0x20
    assert (access.logical.offset, access.physical.offset) == (0x10, 0x20)


@pytest.mark.parametrize(
    "action, error",
    [
        (lambda: setattr(port_range(), "port", 65536), OverflowError),
        (lambda: setattr(port_range(), "length", -1), OverflowError),
        (lambda: setattr(symbolic(), "size", 65536), OverflowError),
        (lambda: symbolic("rax", 65536), OverflowError),
        (lambda: symbolic(PhysicalAddress(0), "4"), TypeError),
        (lambda: setattr(symbolic(), "type", 5), TypeError),
        (lambda: setattr(numeric_register(), "type", 0), TypeError),
        (lambda: setattr(instruction(), "offset", 2**64), OverflowError),
        (lambda: setattr(mini_sequence(), "size", -1), OverflowError),
        (lambda: setattr(mini_sequence(), "annotations", ["a"]), TypeError),
        (lambda: setattr(kavel_api.Context(), "asid", -1), OverflowError),
    ],
)
def test_wrong_values_are_refused(action, error):
    with pytest.raises(error):
        action()


def test_register_category_values():
    category = kavel_api.register_category
    assert (int(category.flags), int(category.condensed_flags), int(category.unknown)) == (3, 2, 13)
    assert [int(v) for _, v in sorted(category.names.items(), key=lambda kv: int(kv[1]))] == list(range(14))


def test_symbolic_type_values():
    names = {int(value): name for name, value in symbolic_type.names.items()}
    assert names[0] == "unknown" and names[5] == "memory_physical" and names[16] == "register_debug"
    assert len(names) == 17


def test_byte_registers_hold_raw_bytes():
    register = float_register()
    register.value = "é"  # a str is stored as its UTF-8 bytes
    assert register.value == "é"
    register.value = b"\xff"
    register.defined = True
    assert repr(register) == "float_register(value=0xff)"
    with pytest.raises(UnicodeDecodeError):
        register.value


def test_context_registers_map():
    context = kavel_api.Context()
    with pytest.raises(KeyError, match="Invalid key"):
        context.registers[amd64.rax]
    context.registers[amd64.rbx] = byte_buffer(b"\x02")
    context.registers[amd64.rax] = byte_buffer(b"\x01")
    context.registers[amd64.rax].append(7)  # a reference into the map
    assert [(entry.key(), list(entry.data())) for entry in context.registers] == [(amd64.rax, [1, 7]), (amd64.rbx, [2])]
    with pytest.raises(TypeError):
        context.registers[0]


def test_sequence_members_refer_into_their_owner():
    sequence = sequence_in_run()
    sequence.sequence.size = 12
    sequence.sequence.annotations.append("head")
    sequence.trace_infos[5] = "five"
    assert sequence.sequence.size == 12 and "annotations=[head]" in repr(sequence) and "5:five," in repr(sequence)
    with pytest.raises(OverflowError):
        sequence.trace_infos[2**31] = "x"
    assert instruction().raw_instruction.to_bytearray == bytearray()
    chunk = memory_page_chunk()
    chunk.bytes.extend(b"ab")
    assert chunk.bytes.to_string == "ab"


def test_map_of_sequences_reached_by_getattr():
    sequences = cls("map_machines::sequence_node_id_to_std::vector<sequence_in_run>")()
    sequences[U64] = filled(kavel_api.vector_of_sequence_in_run, record(sequence_in_run, index=3))
    sequences[U64][0].index = 4  # element of a vector inside the map, in place
    assert [entry.data()[0].index for entry in sequences] == [4]


@pytest.mark.parametrize(
    "vector, stored, same, different",
    [
        ("vector_of_mini_sequence", record(mini_sequence, address=VirtualAddress(0x1000), size=4),
         record(mini_sequence, address=VirtualAddress(0x1000), size=8),
         record(mini_sequence, address=VirtualAddress(SegmentRegister.cs, 0x1000))),
        ("vector_of_instruction", record(instruction, mnemonic="nop", raw_instruction=byte_buffer(b"\x90")),
         record(instruction, mnemonic="nop"), record(instruction, mnemonic="nop", offset=1)),
        ("vector_of_sequence_in_run", record(sequence_in_run, index=1, has_bug=True),
         record(sequence_in_run, index=1), record(sequence_in_run, index=2)),
        ("vector_of_symbolic", symbolic("rax", 8), symbolic("rax", 4),
         record(symbolic("rax"), type=symbolic_type.memory_physical)),
        ("vector_of_memory_access", record(memory_access, tsc=5), memory_access(), record(memory_access, size=1)),
        ("vector_of_port_range", record(port_range, port=1), record(port_range, port=1), port_range()),
        ("vector_of_PhysicalMemoryRegion", record(kavel_api.PhysicalMemoryRegion, begin=1, size=2),
         record(kavel_api.PhysicalMemoryRegion, begin=1, size=2), record(kavel_api.PhysicalMemoryRegion, begin=1)),
        ("vector_of_memory_page_chunk", record(memory_page_chunk, size=1), record(memory_page_chunk, size=1),
         record(memory_page_chunk, size=1, paged=True)),
    ],
)
def test_vector_membership_uses_the_records_equality(vector, stored, same, different):
    elements = filled(cls(vector), stored)
    assert same in elements and different not in elements and 5 not in elements


def test_an_element_of_a_nested_vector_survives_its_owner_leaving():
    outer = filled(kavel_api.vector_of_sequence_instructions, *[kavel_api.sequence_instructions() for _ in range(3)])
    outer[0].instructions.extend([instruction() for _ in range(3)])
    inner = outer[0].instructions
    element = inner[1]
    element.mnemonic = "kept"
    del outer[0]  # the owner takes its own copy elsewhere
    outer.extend([kavel_api.sequence_instructions() for _ in range(100)])
    assert element.mnemonic == "kept" and len(inner) == 3
    del element, inner
    # Vectors allocated where the old one lay are not disturbed by what it left behind.
    for _ in range(100):
        fresh = filled(kavel_api.vector_of_instruction, instruction(), instruction())
        kept = fresh[1]
        del fresh[0]
        assert kept.mnemonic == ""


def sequences(count, width):
    """`count` sequences of `width` instructions, each instruction named "<sequence>.<instruction>"."""
    return filled(kavel_api.vector_of_sequence_instructions, *[
        record(kavel_api.sequence_instructions, instructions=filled(
            kavel_api.vector_of_instruction, *[record(instruction, mnemonic=f"{s}.{i}") for i in range(width)]))
        for s in range(count)])


@pytest.mark.parametrize(
    "owner, disturb",
    [
        (0, lambda outer: None),
        (0, lambda outer: outer.extend([kavel_api.sequence_instructions() for _ in range(100)])),  # reallocates
        (0, lambda outer: outer.__delitem__(0)),  # the owner leaves with its own copy
        (1, lambda outer: outer.__delitem__(0)),  # the owner moves down
        (1, lambda outer: outer.__setitem__(slice(0, 0), sequences(2, 1))),  # the owner moves up
    ],
    ids=["still", "outer grows", "owner leaves", "owner moves down", "owner moves up"],
)
@pytest.mark.parametrize("again", [False, True], ids=["same inner object", "inner reached again"])
def test_an_element_of_a_nested_vector_stays_with_its_element(owner, disturb, again):
    outer = sequences(3, 3)
    owner_object = outer[owner]
    inner = owner_object.instructions
    first, element = inner[0], inner[1]
    disturb(outer)
    inner = owner_object.instructions if again else inner

    del inner[0]  # the element moves to index 0 and is still the same object
    assert inner[0] is element and element.mnemonic == f"{owner}.1" and first.mnemonic == f"{owner}.0"
    element.mnemonic = "changed"
    assert inner[0].mnemonic == "changed"

    del inner[0]  # the element leaves: it keeps its last value and no longer follows the vector
    element.mnemonic = "gone"
    assert element.mnemonic == "gone" and [each.mnemonic for each in inner] == [f"{owner}.2"]


def test_an_element_of_a_vector_in_a_map_is_one_object_however_reached():
    runs = cls("map_machines::sequence_node_id_to_std::vector<sequence_in_run>")()
    runs[7] = filled(kavel_api.vector_of_sequence_in_run, *[record(sequence_in_run, index=i) for i in range(3)])
    element = runs[7][1]
    (entry,) = list(runs)
    del entry.data()[0]
    assert entry.data()[0] is element and runs[7][0] is element
    del runs[7][0]
    element.index = 9
    assert [each.index for each in runs[7]] == [2]
