"""Running contexts, their ranges and symbolic contexts: properties, the three lookups over the
memory pages, and the containers."""

import inspect

import pytest

import kavel_api
from kavel_api import (
    PhysicalAddress,
    SegmentRegister,
    VirtualAddress,
    memory_page_chunk,
    numeric_register,
    running_context,
    running_context_range,
    symbolic,
    symbolic_context,
)


def fs(offset, index):
    address = VirtualAddress(SegmentRegister.fs, offset)
    address.segment_index = index
    return address


def page(start, physical, data, paged=True, size=None):
    chunk = memory_page_chunk()
    chunk.logical_address = start
    chunk.physical_address = PhysicalAddress(physical)
    chunk.bytes.extend(data)
    chunk.paged = paged
    chunk.size = len(data) if size is None else size
    return chunk


@pytest.mark.parametrize(
    "cls, doc",
    [
        (running_context, "Represents the context of the machine at a point in time."),
        (running_context_range, "Represents the context of the machine between two points in time."),
        (symbolic_context,
         "Represents an aggregated delta context of the symbolic memories and registers between two points."),
    ],
)
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc


@pytest.mark.parametrize(
    "cls, name, doc",
    [
        (running_context, "numeric_registers", "Registers with a numeric value -> list(numeric_register)"),
        (running_context, "float_registers", "Registers with a float value -> list(float_register)"),
        (running_context, "vector_registers", "Registers with a vector value -> list(vector_register)"),
        (running_context, "register_ids", "All registers with their ids"),
        (running_context, "register_categories", "Registers categories"),
        (running_context, "memory_pages", "Memories -> list(memory_page)"),
        (running_context_range, "before", "Initial state -> running_context"),
        (running_context_range, "after", "Final state -> running_context"),
        (symbolic_context, "registers", "Registers -> list(symbolic)"),
        (symbolic_context, "memories", "Memories -> list(symbolic)"),
    ],
)
def test_property_docstrings(cls, name, doc):
    assert getattr(cls, name).__doc__ == doc


@pytest.mark.parametrize(
    "name, result, doc",
    [
        ("read_byte", "int", "Read a byte from an address -> int\n\n@param address Logical address to read"),
        ("is_paged", "bool", "Is the page mapped in physical memory? -> bool\n\n@param address Logical address to check"),
        ("physical_address", "PhysicalAddress",
         "Returns the physical address of an address -> PhysicalAddress\n\n@param address Logical address to translate"),
    ],
)
def test_lookup_docstrings_and_keyword(name, result, doc):
    signature, body = inspect.cleandoc(getattr(running_context, name).__doc__).split(" :\n", 1)
    assert signature == f"{name}( (running_context)arg1, (VirtualAddress)address) -> {result}"
    assert inspect.cleandoc(body) == doc


def test_container_properties_refer_into_the_context():
    context = running_context()
    assert [len(getattr(context, name)) for name in (
        "numeric_registers", "float_registers", "vector_registers", "register_ids", "register_categories",
        "memory_pages")] == [0] * 6
    registers = context.numeric_registers
    value = numeric_register()
    value.value = 42
    registers["rax"] = value
    context.register_ids["rax"] = 0
    context.register_categories["rax"] = kavel_api.register_category.general_purpose
    context.memory_pages.append(page(VirtualAddress(0x1000), 0x5000, b"\x07"))
    assert context.numeric_registers["rax"].value == 42 and context.register_ids["rax"] == 0
    assert context.read_byte(address=VirtualAddress(0x1000)) == 7

    states = running_context_range()
    before = states.before
    before.numeric_registers["rip"] = value
    states.after = context
    del states
    assert before.numeric_registers["rip"].value == 42


# One context with overlapping and segmented pages; each lookup takes the first page that covers
# the address (read_byte and physical_address among the paged pages only).
PAGES = [
    page(VirtualAddress(0x1000), 0xA000, b"\x01\x01\x01\x01", paged=False),
    page(VirtualAddress(0x1000), 0xB000, b"\x10\x11\x12\x13"),
    page(VirtualAddress(0x1000), 0xC000, b"\x20\x21\x22\x23"),  # hidden by the page before
    page(VirtualAddress(3, 0x2000), 0xD000, b"\x30\x31"),
    page(fs(0x3000, 9), 0xE000, b"\x40", size=8),
]


@pytest.mark.parametrize(
    "address, byte, paged, physical",
    [
        (VirtualAddress(0x1002), 0x12, False, (True, 0xB002)),
        (VirtualAddress(0x1004), 0, False, (False, 0)),  # the end is outside
        (VirtualAddress(0x0FFF), 0, False, (False, 0)),
        (VirtualAddress(SegmentRegister.ds, 0x1000), 0, False, (False, 0)),  # a linear page is no ds page
        (VirtualAddress(3, 0x2001), 0x31, True, (True, 0xD001)),
        (VirtualAddress(4, 0x2001), 0, False, (False, 0)),  # another selector
        (fs(0x3000, 1), 0x40, True, (True, 0xE000)),  # fs: any index
        (VirtualAddress(SegmentRegister.fs, 0x3005), 0, True, (True, 0xE005)),  # past the bytes held
    ],
)
def test_lookups(address, byte, paged, physical):
    context = running_context()
    context.memory_pages.extend(PAGES)
    found = context.physical_address(address)
    assert (context.read_byte(address), context.is_paged(address), (found.valid, found.offset)) == (byte, paged, physical)


def test_lookups_on_an_empty_context_and_wrong_arguments():
    context = running_context()
    found = context.physical_address(VirtualAddress(0))
    assert (context.read_byte(VirtualAddress(0)), context.is_paged(VirtualAddress(0))) == (0, False)
    assert (found.valid, found.offset) == (False, 0)
    with pytest.raises(TypeError):
        context.read_byte(0x1000)
    with pytest.raises(TypeError):
        context.memory_pages = [page(VirtualAddress(0), 0, b"x")]


def test_symbolic_context():
    context = symbolic_context()
    assert repr(context) == "symbolic_context(registers=[], memories=[])"
    context.registers.append(symbolic("rax", 8))
    context.memories.append(symbolic(PhysicalAddress(0x10), 4))
    assert repr(context) == (
        "symbolic_context(registers=[symbolic(name=rax, content=, type=All purpose, size=8)], "
        "memories=[symbolic(name=10, content=, type=Physical memory, size=4)])")

    contexts = kavel_api.vector_of_symbolic_context()
    contexts.append(context)
    contexts[0].registers[0].name = "rbx"  # changes the element, not the context appended
    assert [r.name for r in contexts[0].registers] == ["rbx"] and context.registers[0].name == "rax"
    assert context not in contexts and symbolic_context() not in contexts
    context.registers[0].name = "rbx"
    assert context in contexts
