"""The records of the OS information and of the type registry: names, docstrings, enums, their
defaults, what compares, and properties that refer into their owner, down a type tree."""

import resource
import subprocess
import sys

import pytest

import kavel_api
from kavel_api import (
    MaybeField,
    MaybeTypeDescription,
    OpenTypeResultKind,
    Os,
    OsArchi,
    OsFamily,
    OsVersion,
    Process,
    Symbol,
    TypeDescriptionKind,
)

CLASSES = {
    "OsVersionStruct": ("Structure containing the version of an OS", {"version": "The version of an OS -> Version"}),
    "KernelVersion": ("Kernel version of an OS.", {
        "major": "The major of the kernel version -> integer",
        "minor": "The minor of the kernel version -> integer",
        "patch": "The patch of the kernel version -> Optional[integer]",
        "version_string": "The string representation of the kernel version -> str",
    }),
    "Os": ("An OS.", {
        "family": "The family of the OS -> OsFamily",
        "archi": "The archi of the OS -> OsArchi",
        "version": "The version of the OS -> Optional[OsVersionStruct]",
        "kernel_version": "The kernel version of the OS -> Optional[KernelVersion]",
    }),
    "Thread": ("A thread.", {
        "valid": "Whether the thread is valid or not -> bool",
        "tid": "Thread ID -> integer",
        "pid": "Process owner ID -> integer",
    }),
    "Process": ("A process.", {
        "valid": "Whether the process is valid or not -> bool",
        "asid": "Adress Space IDentifier -> integer",
        "ppid": "Parent Process ID -> integer",
        "pid": "Process ID -> integer",
        "name": "Process name -> string",
    }),
    "MappedMemoryArea": ("A mapped memory area.", {
        "begin": "Start address of the mapped memory -> integer",
        "size": "Size of the mapped memory -> integer",
    }),
    "MappedBinary": ("A binary mapped in memory.", {
        "binary_id": "The binary id -> BinaryId",
        "base_address": "The base address of mappped binary -> integer",
        "memory_areas": "The memory areas where the binary is mapped -> list(MappedMemoryArea)",
    }),
    "Binary": ("A binary.", {"path": "Binary's path -> string"}),
    "Symbol": ("A symbol in a binary.", {
        "valid": "Whether the symbol is valid or not -> bool",
        "source_name": "Symbol's source name -> string",
        "rva": "Symbol's rva -> integer",
        "name": "Symbol's name -> string",
        "prototype": "Symbol's prototype -> string",
    }),
    "SymbolContext": ("Contextual information about symbol, binary and position.", {
        "valid": "Whether the symbol context is valid or not -> bool",
        "binary": "the mapped binary -> MappedBinary",
        "symbol": "the symbol -> Symbol",
        "rva": "the rva in the binary -> integer",
    }),
    "OpenTypeResult": ("An open type result.", {
        "kind": "kind of the result -> OpenTypeResultKind",
        "error_msg": "error msg of the result -> string",
    }),
    "MaybeField": ("A maybe field.", {
        "type": "type of field -> MaybeTypeDescription",
        "name": "name of field -> string",
        "offset": "offset of field -> integer",
        "bitfield_position": "bitfield position of field -> integer",
        "bitfield_length": "bitfield length of field -> integer",
        "item_value": "item value of field -> integer",
    }),
    "MaybeTypeDescription": ("A maybe type description.", {
        "kind": "kind of type-> TypeDescriptionKind",
        "size": "size of type -> integer",
        "name": "name of type -> string",
        "mangled_name": "mangled name of type -> string",
        "fields": "fields of type -> vector of MaybeField",
        "error_msg": "error msg if kind is error -> string",
    }),
}

CONTAINERS = ["OptionalOs", "OptionalKernelVersion", "OptionalOsVersionStruct", "vector_of_Process",
              "vector_of_MappedMemoryArea", "vector_of_MappedBinary", "vector_of_Symbol", "vector_of_MaybeField",
              "vector_of_MaybeTypeDescription"]


@pytest.mark.parametrize("name", list(CLASSES) + CONTAINERS)
def test_every_class_is_made_without_arguments(name):
    cls = getattr(kavel_api, name)
    assert cls.__module__ == "kavel_api" and cls.__name__ == name
    cls()


@pytest.mark.parametrize("name", CLASSES)
def test_docstrings(name):
    doc, properties = CLASSES[name]
    cls = getattr(kavel_api, name)
    assert cls.__doc__ == doc
    assert {key: getattr(cls, key).__doc__ for key in properties} == properties
    assert not hasattr(cls(), "symbol_kind")


@pytest.mark.parametrize(
    "enum, doc, values",
    [
        (OsFamily, "Family of an OS", {"Windows": 0, "Linux": 1, "Android": 2}),
        (OsArchi, "Archi of an OS", {"x86": 0, "x64": 1, "AArch64": 2}),
        (OsVersion, "Version of an OS",
         {"Windows7": 0, "Windows8": 1, "Windows8_1": 2, "Windows10": 3, "Windows11": 4}),
        (OpenTypeResultKind, "kind of an open type result",
         {"ok": 0, "could_not_open_file": 1, "could_not_parse_file": 2, "timeout": 3}),
    ],
)
def test_enums(enum, doc, values):
    assert enum.__doc__ == doc
    assert {name: int(value) for name, value in enum.names.items()} == values


def test_type_description_kinds():
    names = ["none_kind", "error_kind", "void_kind", "u8_kind", "u16_kind", "u32_kind", "u64_kind", "u128_kind",
             "i8_kind", "i16_kind", "i32_kind", "i64_kind", "i128_kind", "f16_kind", "f32_kind", "f48_kind",
             "f64_kind", "f80_kind", "f128_kind", "bool_kind", "class_kind", "struct_kind", "interface_kind",
             "enum_kind", "union_kind", "pointer_kind", "array_kind", "class_declaration_kind",
             "struct_declaration_kind", "interface_declaration_kind", "union_declaration_kind",
             "enum_declaration_kind"]
    assert TypeDescriptionKind.__doc__ == "kind of a type description"
    assert {name: int(value) for name, value in TypeDescriptionKind.names.items()} == {
        name: number for number, name in enumerate(names)}
    # 16 bits, like the wire's.
    with pytest.raises(OverflowError):
        TypeDescriptionKind(2**16)


def test_defaults():
    os = Os()
    assert (os.family, os.archi, os.version.value, os.kernel_version.value) == (OsFamily.Windows, OsArchi.x86, None, None)
    assert kavel_api.OsVersionStruct().version == OsVersion.Windows7
    assert kavel_api.KernelVersion().patch.value is None
    field = MaybeField()
    assert field.type.kind == TypeDescriptionKind.none_kind and len(field.type.fields) == 0
    assert kavel_api.OpenTypeResult().kind == OpenTypeResultKind.ok


def test_optional_members_refer_into_their_owner():
    kernel = kavel_api.KernelVersion()
    kernel.patch.value = 3
    assert kernel.patch.value == 3
    os = Os()
    os.kernel_version.value = kernel
    os.kernel_version.value.major = 6
    os.version.value = kavel_api.OsVersionStruct()
    os.version.value.version = OsVersion.Windows8_1
    assert os.kernel_version.value.major == 6 and os.kernel_version.value.patch.value == 3
    assert os.version.value.version == OsVersion.Windows8_1
    assert kernel.major == 0  # the Os holds its own copy


def record(value, **fields):
    for name, field in fields.items():
        setattr(value, name, field)
    return value


def test_what_compares():
    # Process has no __eq__, but `in` on its vector compares the five fields.
    processes = kavel_api.vector_of_Process()
    processes.append(Process())
    assert Process() in processes and Process() != Process()
    assert record(Process(), name="init") not in processes
    # Symbols compare validity, source name and rva only, and hash alike.
    symbol = record(Symbol(), valid=True, source_name="main", rva=0x1000, name="a", prototype="int main(void)")
    same = record(Symbol(), valid=True, source_name="main", rva=0x1000, name="b")
    assert symbol == same and hash(symbol) == hash(same)
    assert symbol != record(Symbol(), valid=True, source_name="main", rva=0x1001)
    area = record(kavel_api.MappedMemoryArea(), begin=0x1000, size=16)
    binary = record(kavel_api.MappedBinary(), binary_id="/bin/a", base_address=0x1000)
    other = record(kavel_api.MappedBinary(), binary_id="/bin/a", base_address=0x1000)
    binary.memory_areas.append(area)
    assert binary != other and len({binary, other}) == 2
    other.memory_areas.append(record(kavel_api.MappedMemoryArea(), begin=0x1000, size=16))
    assert binary == other and hash(binary) == hash(other)


def type_tree():
    """A struct whose field's type has a field whose type has a field: three levels."""
    leaf = record(MaybeField(), name="pcid", bitfield_length=12)
    leaf.type.kind = TypeDescriptionKind.u64_kind
    middle = record(MaybeTypeDescription(), kind=TypeDescriptionKind.struct_kind, name="cr3_bits")
    middle.fields.append(leaf)
    outer = record(MaybeTypeDescription(), kind=TypeDescriptionKind.struct_kind, name="task")
    outer.fields.append(record(MaybeField(), name="cr3", type=middle))
    return outer


def test_a_type_tree_is_changed_in_place_from_its_root():
    outer = type_tree()
    innermost = outer.fields[0].type.fields[0].type
    innermost.name = "u64"
    assert outer.fields[0].type.fields[0].type.name == "u64"
    outer.fields[0].type.fields[0].item_value = 7
    assert outer.fields[0].type.fields[0].item_value == 7


def describe(value):
    """A type tree as nested tuples."""
    if isinstance(value, MaybeField):
        return ("field", value.name, value.offset, value.bitfield_length, describe(value.type))
    if isinstance(value, MaybeTypeDescription):
        return ("type", value.kind, value.name, value.error_msg, describe(value.fields))
    return [describe(item) for item in value]


@pytest.mark.parametrize(
    "owner, member, inside",
    [
        (lambda tree: tree.fields[0], "type", lambda tree: tree.fields[0].type.fields[0].type),
        (lambda tree: tree, "fields", lambda tree: tree.fields[0].type.fields),
    ],
    ids=["f.type = f.type.fields[0].type", "t.fields = t.fields[0].type.fields"],
)
def test_a_member_takes_a_value_from_inside_itself(owner, member, inside):
    tree = type_tree()
    leaf = tree.fields[0].type.fields[0]
    leaf.name = "a field name long enough to live on the heap"
    leaf.type.error_msg = "an error message long enough to live on the heap"
    expected = describe(inside(tree))
    setattr(owner(tree), member, inside(tree))
    assert describe(getattr(owner(tree), member)) == expected


# Walks down a deep tree, copies it (appended to a vector, assigned to a property), compares
# the copies with it, then tears everything down as the interpreter ends.
DEEP_WALK = """
import kavel_api
top = kavel_api.MaybeTypeDescription()
here = top
for _ in range(DEPTH):
    here.fields.append(kavel_api.MaybeField())
    here = here.fields[0].type
here.name = "bottom"
here = top
for _ in range(DEPTH):
    here = here.fields[0].type
print(here.name, flush=True)
copies = kavel_api.vector_of_MaybeTypeDescription()
copies.append(top)
field = kavel_api.MaybeField()
field.type = top
here.name = "changed at the bottom"
print(field.type in copies, top in copies, flush=True)
"""


def test_a_deep_chain_of_objects_takes_no_native_stack_per_level():
    """Each object down the walk refers into the one above it; using it must not recurse up the
    chain, nor must copying, comparing or destroying the tree recurse down it. Run in a child
    whose stack (1 MiB) holds far fewer levels of such recursion."""

    def small_stack():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        soft = 1 << 20 if hard == resource.RLIM_INFINITY else min(1 << 20, hard)
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))

    child = subprocess.run([sys.executable, "-c", DEEP_WALK.replace("DEPTH", "100000")], preexec_fn=small_stack,
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "bottom\nTrue False\n"), child.stderr[-2000:]


def test_membership_compares_whole_trees():
    descriptions = kavel_api.vector_of_MaybeTypeDescription()
    descriptions.append(type_tree())
    assert type_tree() in descriptions
    deeper = type_tree()
    deeper.fields[0].type.fields[0].item_value = 1
    assert deeper not in descriptions
    fields = kavel_api.vector_of_MaybeField()
    fields.extend(type_tree().fields)
    changed = type_tree().fields[0]
    changed.type.fields[0].bitfield_length = 13
    assert type_tree().fields[0] in fields and changed not in fields
    # No Python comparison of their own: identity.
    assert type_tree() != type_tree()
