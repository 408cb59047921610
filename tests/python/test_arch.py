import importlib
import inspect
import subprocess
import sys

import pytest

import kavel_api
from kavel_api import Register, RegisterCategory, RegisterNode
from kavel_api.arch import AArch32, AArch64, amd64, msr, sse2, x87

# Submodule, ids of its register attributes, functions it carries.
GROUPS = [
    ("amd64", range(0, 141), []),
    ("x87", range(141, 196), ["is_st", "is_r", "st_from_r", "r_from_st", "index_from_r_st"]),
    ("sse2", range(196, 317), []),
    ("msr", range(317, 573), ["get_id_from_msr", "get_msr_from_id"]),
    ("AArch64", range(595, 926), []),
    # The five cpsr flags (590-594) are not exported.
    ("AArch32", range(573, 590), []),
]


def registers_of(module):
    return {name: value for name, value in vars(module).items() if isinstance(value, Register)}


def identifier(name):
    name = name.replace("+", "_plus").replace("-", "_minus")
    return "if_" if name == "if" else name


@pytest.mark.parametrize("group, ids, functions", GROUPS)
def test_submodule_holds_its_group(group, ids, functions):
    full_name = "kavel_api.arch." + group
    module = importlib.import_module(full_name)
    assert sys.modules[full_name] is module
    assert getattr(kavel_api.arch, group) is module

    registers = registers_of(module)
    assert sorted(reg.id for reg in registers.values()) == list(ids)
    for attribute, reg in registers.items():
        assert attribute == identifier(reg.name)
    for function in functions:
        assert callable(getattr(module, function))


def test_arch_is_registered_and_reachable():
    assert sys.modules["kavel_api.arch"] is kavel_api.arch


def test_submodule_imports_by_name_in_a_fresh_interpreter():
    script = "import kavel_api.arch.x87 as m; print(m.st_from_r(m.x87r0, 1))"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60, check=True)
    assert result.stdout.strip() == "Register(st7)"


def test_names_that_are_not_identifiers():
    assert amd64.if_.name == "if"
    assert not hasattr(amd64, "if")
    assert sse2.sse2r_plus.name == "sse2r+"
    assert sse2.sse2r_minus.name == "sse2r-"
    for flag in ["nf", "zf", "cf", "vf", "thumb"]:
        assert not hasattr(AArch32, flag)
        assert hasattr(AArch64, flag)
    assert AArch32.r8 != amd64.r8


@pytest.mark.parametrize(
    "reg, reg_id, name, size_bits, size_bytes, category",
    [
        (amd64.rax, 0, "rax", 64, 8, RegisterCategory.general_purpose),
        (amd64.iopl, 133, "iopl", 2, 1, RegisterCategory.flags),
        (amd64.rflags, 85, "rflags", 64, 8, RegisterCategory.condensed_flags),
        (amd64.stackpush, 73, "stackpush", 0, 0, RegisterCategory.special_purpose),
        (x87.x87r3, 144, "x87r3", 80, 10, RegisterCategory.fpu),
        (x87.top, 182, "top", 3, 1, RegisterCategory.fpu_flags),
        (sse2.k0, 292, "k0", 64, 8, RegisterCategory.control_register),
        (msr.pmc_7, 572, "pmc_7", 64, 8, RegisterCategory.msr_register),
        (AArch32.pc, 589, "pc", 32, 4, RegisterCategory.pc),
        (AArch64.z0, 702, "z0", 2048, 256, RegisterCategory.simd),
        (AArch64.b31, 925, "b31", 8, 1, RegisterCategory.simd),
    ],
)
def test_register_properties(reg, reg_id, name, size_bits, size_bytes, category):
    assert (reg.id, reg.name, reg.size_bits, reg.size_bytes, reg.category) == (
        reg_id, name, size_bits, size_bytes, category)
    assert repr(reg) == str(reg) == "Register(%s)" % name
    assert hash(reg) == reg_id


def test_register_equality():
    assert amd64.rax == amd64.rax
    assert amd64.rax != amd64.eax
    assert Register._default_instance() == amd64.rax
    # Another type compares unequal without an exception.
    assert not (amd64.rax == 0)
    assert amd64.rax != 0
    assert amd64.rax != "rax"
    assert len({amd64.rax, Register._default_instance(), amd64.rbx}) == 2


def test_category_enum():
    assert list(RegisterCategory.names) == [
        "condensed_flags", "general_purpose", "pc", "flags", "control_register",
        "segment_register", "fpu", "fpu_flags", "simd", "simd_flags", "debug_register",
        "msr_register", "special_purpose"]
    assert int(RegisterCategory.flags) == 2
    assert int(RegisterCategory.condensed_flags) == 3
    assert int(RegisterCategory.special_purpose) == 12
    assert not hasattr(kavel_api, "general_purpose")


@pytest.mark.parametrize("cls", [Register, RegisterNode])
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(RuntimeError):
        cls()


def test_node_navigation():
    ah = amd64.ah.node()
    assert ah.reg == amd64.ah
    assert ah.bit_offset == 8
    assert ah.byte_offset == 1
    assert ah.root_bit_offset == 8
    assert ah.parent().reg == amd64.ax
    assert ah.root().reg == amd64.rax

    rax = amd64.rax.node()
    assert rax.parent() is None
    assert rax.root().reg == amd64.rax
    assert RegisterNode._default_instance().reg == amd64.rax
    assert [c.reg for c in rax.children()] == [amd64.eax]

    assert [c.reg.name for c in AArch32.cpsr.node().children()] == ["nf", "zf", "cf", "vf", "thumb"]
    assert [c.bit_offset for c in AArch32.cpsr.node().children()] == [31, 30, 29, 28, 5]
    assert [c.reg for c in AArch64.z0.node().children()] == [
        AArch64.v0, AArch64.q0, AArch64.d0, AArch64.s0, AArch64.h0, AArch64.b0]
    assert x87.top.node().root_bit_offset == 11

    assert msr.tsc.node() is None
    assert amd64.cs.node() is None
    assert list(kavel_api.iterator_of_RegisterNode()) == []


def test_nodes_are_new_objects_without_equality():
    first, second = amd64.eax.node(), amd64.eax.node()
    assert first is not second
    assert first != second
    assert first.reg == second.reg


def test_children_outlive_their_node_object():
    children = amd64.ax.node().children()
    assert [c.reg for c in children] == [amd64.ah, amd64.al]
    iterator = iter(amd64.flags.node().children())
    assert next(iterator).reg == amd64.cf


@pytest.mark.parametrize(
    "obj, text",
    [
        (Register, "A handle for a register"),
        (RegisterNode, "A node inside of a register tree"),
        (RegisterCategory, "Semantic category of registers"),
        (Register.name, "The human-readable name of this Register -> String"),
        (Register.id, "Unique id of the register -> int"),
        (Register.size_bytes, "The minimum number of bytes required to store this Register. -> int"),
        (Register.size_bits, "The exact size in bits of this Register. -> int"),
        (Register.category, "The register category"),
        (RegisterNode.reg, "The register"),
    ],
)
def test_docstrings(obj, text):
    assert inspect.cleandoc(obj.__doc__) == text


@pytest.mark.parametrize(
    "method, text",
    [
        (Register.node, "The node of the register"),
        (RegisterNode.parent, "The parent of this node"),
        (RegisterNode.root, "The root node of this node"),
        (RegisterNode.children, "The children of this node"),
    ],
)
def test_method_docstrings_end_with_their_text(method, text):
    assert inspect.cleandoc(method.__doc__).endswith(text)


def test_x87_conversions():
    assert x87.st_from_r(x87.x87r0, 0) == x87.st0
    assert x87.st_from_r(x87.x87r0, 1) == x87.st7
    assert x87.st_from_r(x87.x87r5, 3) == x87.st2
    assert x87.r_from_st(x87.st0, 7) == x87.x87r7
    assert x87.r_from_st(x87.st7, 1) == x87.x87r0
    assert x87.index_from_r_st(x87.x87r2, x87.st5) == 5
    assert x87.is_r(x87.x87r7) and not x87.is_r(x87.fp0) and not x87.is_r(x87.st0)
    assert x87.is_st(x87.st7) and not x87.is_st(x87.x87r0) and not x87.is_st(x87.top)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: x87.st_from_r(x87.x87r0, 8), RuntimeError,
         "Passed register is not a Rx register, or TOP value greater than 8."),
        (lambda: x87.st_from_r(x87.fp0, 0), RuntimeError,
         "Passed register is not a Rx register, or TOP value greater than 8."),
        (lambda: x87.r_from_st(x87.x87r0, 0), RuntimeError,
         "Passed register is not a STx register, or TOP value greater than 8."),
        (lambda: x87.index_from_r_st(x87.st7, x87.x87r0), RuntimeError,
         "Passed registers are not a (Rx, STy) pair."),
        (lambda: msr.get_msr_from_id(0x3A), IndexError, "bimap<>: invalid key"),
        (lambda: msr.get_id_from_msr(amd64.rax), IndexError, "bimap<>: invalid key"),
        # Refused by argument conversion before any look-up.
        (lambda: x87.st_from_r(x87.x87r0, -1), OverflowError, None),
        (lambda: msr.get_msr_from_id(2**32), OverflowError, None),
        (lambda: msr.get_msr_from_id("tsc"), TypeError, None),
        (lambda: x87.is_st(174), TypeError, None),
        (lambda: x87.st_from_r(r=x87.x87r0, top=1), TypeError, None),
    ],
)
def test_helper_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value).strip("'") == message


def test_msr_lookups():
    assert msr.get_msr_from_id(16) == msr.tsc
    assert msr.get_id_from_msr(msr.tsc) == 16
    assert msr.get_id_from_msr(msr.efer) == 0xC0000080
    assert msr.get_msr_from_id(0xC8) == msr.pmc_7
    for reg in registers_of(msr).values():
        assert msr.get_msr_from_id(msr.get_id_from_msr(reg)) == reg
