"""OS-information methods of kavel_connection against the stand-in server: the thread, process,
mappings and symbols at a context, the OS, the executed binaries and processes, symbol pages,
debug types, and how each fails."""

import pytest

import kavel_api
from kavel_api import OpenTypeResultKind, OsArchi, OsFamily, TypeDescriptionKind, kavel_connection

from conftest import HOST
from method_helpers import NOT_ALLOWED, classic_payloads, methods_called, own_text, u64

DEMO = "/usr/bin/demo"
KERNEL = "/boot/vmlinuz"
ALL = 2**64 - 1

# (name, keywords as the signature shows them, docstring, suffix)
METHODS = [
    ("ossi_query_current_thread", "(kavel_connection)self, (int)ctx_id",
     "Resolve the current thread at a point in time.\n\n@param ctx_id Context ID where to resolve the current thread.\n",
     ""),
    ("ossi_query_owner_process_of_current_thread", "(kavel_connection)self, (int)ctx_id",
     "Resolve the owner process of the current thread at a point in time.\n\n"
     "@param ctx_id Context ID where to resolve the owner process.\n", ""),
    ("ossi_query_current_process", "(kavel_connection)self, (int)ctx_id",
     "Resolve the current process at a point in time.\n\n@param ctx_id Context ID where to resolve the current process.\n",
     NOT_ALLOWED),
    ("ossi_query_current_process_mapping", "(kavel_connection)self, (int)ctx_id",
     "Resolve the current process mapping at a point in time.\n\n"
     "@param ctx_id Context ID where to resolve the current process mapping.\n", NOT_ALLOWED),
    ("ossi_query_kernel_mapping", "(kavel_connection)self, (int)ctx_id",
     "Resolve the kernel mapping at a point in time.\n\n@param ctx_id Context ID where to resolve the kernel mapping.\n",
     NOT_ALLOWED),
    ("ossi_query_binary_info", "(kavel_connection)self, (str)binary_id",
     "Get binary information.\n\n@param binary_id The binary ID, currently is the exact guest path.\n", NOT_ALLOWED),
    ("ossi_query_executed_binaries", "(kavel_connection)self",
     "Get all the binaries that were executed during the trace.", ""),
    ("ossi_query_os", "(kavel_connection)self", "Get the OS of the trace.", ""),
    ("ossi_query_binary_function_symbols", "(kavel_connection)arg1, (str)binary_id, (int)resume_index, (int)fetch_count",
     "Get function symbols of a binary.\n\n@param binary_id The binary ID, currently is the exact guest path.\n"
     "@param resume_index The index where to resume the fetch.\n@param fetch_count The max number of symbols to fetch.\n",
     ""),
    ("ossi_query_binary_data_symbols", "(kavel_connection)arg1, (str)binary_id, (int)resume_index, (int)fetch_count",
     "Get data symbols of a binary.\n\n@param binary_id The binary ID, currently is the exact guest path.\n"
     "@param resume_index The index where to resume the fetch.\n@param fetch_count The max number of symbols to fetch.\n",
     ""),
    ("ossi_query_binary_parse_types", "(kavel_connection)arg1, (str)binary_id, (int)timeout",
     "Parse binary debug file to get types.\n\n@param binary_id The binary ID, currently is the exact guest path.\n"
     "@param timeout Timeout in MS.\n", ""),
    ("ossi_query_binary_find_named_types", "(kavel_connection)arg1, (str)binary_id, (str)name",
     "Get binary types that match the given name.\n\n@param binary_id The binary ID, currently is the exact guest path.\n"
     "@param name Name type to match.\n", ""),
    ("ossi_query_binary_resolve_type", "(kavel_connection)arg1, (str)binary_id, (str)name",
     "Get binary the resolve type that match name.\n\n"
     "@param binary_id The binary ID, currently is the exact guest path.\n@param name Name of the type to match.\n", ""),
    ("ossi_query_current_symbol_context", "(kavel_connection)self, (int)ctx_id",
     "Resolve the current symbol context. \n\nThe value stored in the PC register is used as the address.\n\n"
     "**warning:** Due to missing information server side, the returned `SymbolContext` object have the field "
     "`binary.memory_areas` uninitialized.\n@param ctx_id The context ID where to resolve the symbol context.\n",
     NOT_ALLOWED),
    ("ossi_query_symbol_context", "(kavel_connection)arg1, (int)ctx_id, (int)address",
     "Resolve the symbol context.\n\n"
     "**warning:** Due to missing information server side, the returned `SymbolContext` object have the field "
     "`binary.memory_areas` uninitialized.\n@param ctx_id The context ID where to resolve the symbol context.\n"
     "@param address The address to resolve.\n", NOT_ALLOWED),
    ("ossi_query_executed_processes", "(kavel_connection)self",
     "Get all the processes that were executed during the trace.", ""),
]


def test_methods_are_registered_in_order():
    registered = [name for name in vars(kavel_connection) if name.startswith("ossi_query_")]
    assert registered == [name for name, *_ in METHODS]


@pytest.mark.parametrize("name, parameters, doc, suffix", METHODS, ids=[m[0] for m in METHODS])
def test_docstrings_and_keywords(name, parameters, doc, suffix):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == (doc + suffix).strip()


# --- at a context ---------------------------------------------------------------------------

# init runs first, then demo from context 93 and worker from 303.
@pytest.mark.parametrize(
    "context, tid, pid, ppid, asid, name",
    [(0, 1001, 1, 0, 0x1000, "init"), (150, 1042, 42, 1, 0x2000, "demo"), (400, 1043, 43, 42, 0x3000, "worker")],
)
def test_thread_and_processes_at_a_context(connection, context, tid, pid, ppid, asid, name):
    thread = connection.ossi_query_current_thread(context)
    assert (thread.valid, thread.tid, thread.pid) == (True, tid, pid)
    for process in (connection.ossi_query_owner_process_of_current_thread(ctx_id=context),
                    connection.ossi_query_current_process(context)):
        assert (process.valid, process.pid, process.ppid, process.asid, process.name) == (True, pid, ppid, asid, name)


def test_answers_without_thread_or_process_are_not_valid(start_server):
    server = start_server("--fault", "OssiContext.currentThread=null",
                          "--fault", "OssiContext.ownerProcessOfCurrentThread=null")
    opened = kavel_connection(HOST, server.port)
    thread = opened.ossi_query_current_thread(150)
    process = opened.ossi_query_owner_process_of_current_thread(150)
    assert (thread.valid, thread.tid, thread.pid) == (False, 0, 0)
    assert (process.valid, process.pid, process.ppid, process.asid, process.name) == (False, 0, 0, 0, "")
    opened.disconnect()


def test_mappings_and_symbol_contexts(connection, server):
    user = connection.ossi_query_current_process_mapping(5)
    kernel = connection.ossi_query_kernel_mapping(ctx_id=5)
    assert [(b.binary_id, b.base_address) for b in user] == [(DEMO, 0x400000), ("/lib/libc.so.6", 0x7F0000000000)]
    assert [(b.binary_id, b.base_address) for b in kernel] == [(KERNEL, 0xFFFFFFFF81000000)]

    # Transition 5 runs compute (0x401080); the address goes after the context id.
    current = connection.ossi_query_current_symbol_context(5)
    at = connection.ossi_query_symbol_context(5, 0x4010C4)
    assert (current.valid, current.binary.binary_id, current.symbol.name, current.rva) == (True, DEMO, "compute", 0x1080)
    assert (at.symbol.name, at.symbol.prototype, at.rva) == ("fill", "void fill(long)", 0x10C4)
    assert classic_payloads(server, 45990) == [u64(5) + u64(0x4010C4)]
    assert classic_payloads(server, 48348) == [u64(5)]
    assert not connection.ossi_query_symbol_context(5, 0x10).valid


def test_the_os(connection):
    os = connection.ossi_query_os()
    assert isinstance(os, kavel_api.OptionalOs)
    kernel = os.value.kernel_version.value
    assert (os.value.family, os.value.archi, os.value.version.value) == (OsFamily.Linux, OsArchi.x64, None)
    assert (kernel.major, kernel.minor, kernel.patch.value, kernel.version_string) == (6, 1, 55, "6.1.55-demo")


def test_an_os_answer_without_record_is_no_os(start_server):
    server = start_server("--fault", "Ossi.os=null")
    opened = kavel_connection(HOST, server.port)
    assert opened.ossi_query_os().value is None
    opened.disconnect()


# --- binaries -------------------------------------------------------------------------------


def test_executed_binaries_in_the_servers_order(connection):
    assert list(connection.ossi_query_executed_binaries()) == [DEMO, KERNEL, DEMO, DEMO]


def test_binary_paths_travel_whole(connection):
    assert connection.ossi_query_binary_info(binary_id=DEMO).path == DEMO
    odd = DEMO + "\0.old"
    assert connection.ossi_query_binary_info(odd).path == odd


@pytest.mark.parametrize(
    "resume_index, fetch_count, functions, data",
    [
        (0, ALL, ["main", "compute", "fill"], ["greeting", "counter", "buffer"]),
        (1, 1, ["compute"], ["counter"]),
        (0, 0, [], []),
        (ALL, ALL, [], []),
    ],
)
def test_symbol_pages(connection, resume_index, fetch_count, functions, data):
    function_page = connection.ossi_query_binary_function_symbols(DEMO, resume_index, fetch_count)
    data_page = connection.ossi_query_binary_data_symbols(binary_id=DEMO, resume_index=resume_index,
                                                          fetch_count=fetch_count)
    assert isinstance(function_page, kavel_api.vector_of_Symbol)
    assert [s.name for s in function_page] == functions and [s.name for s in data_page] == data
    assert all(s.valid and s.source_name == s.name for s in list(function_page) + list(data_page))
    assert all(s.prototype for s in function_page) and all(s.prototype == "" for s in data_page)


def test_symbols_carry_rva_and_prototype(connection):
    kernel = connection.ossi_query_binary_function_symbols(KERNEL, 2, 1)[0]
    assert (kernel.name, kernel.rva, kernel.prototype) == ("entry_syscall", 0x3000, "void entry_syscall(void)")


@pytest.mark.parametrize(
    "binary, timeout, kind, message",
    [
        (KERNEL, 1000, OpenTypeResultKind.ok, ""),
        (KERNEL, 0, OpenTypeResultKind.timeout, "Parsing the debug file of /boot/vmlinuz timed out after 0 ms"),
        ("/lib/libc.so.6", 1000, OpenTypeResultKind.could_not_open_file, "No debug file for /lib/libc.so.6"),
    ],
)
def test_parsing_types_answers_its_outcome(connection, binary, timeout, kind, message):
    result = connection.ossi_query_binary_parse_types(binary, timeout)
    assert (result.kind, result.error_msg) == (kind, message)


def test_a_type_tree_three_levels_deep(connection):
    task = connection.ossi_query_binary_resolve_type(KERNEL, "task")
    assert (task.kind, task.size, task.name, task.mangled_name) == (TypeDescriptionKind.struct_kind, 0x40, "task", "4task")
    assert [(f.name, f.offset) for f in task.fields] == [
        ("saved_rsp", 0), ("next", 8), ("kernel_stack_top", 0x10), ("cr3", 0x18), ("pid", 0x20)]
    cr3 = task.fields[3].type
    assert [(f.name, f.bitfield_position, f.bitfield_length, f.type.kind) for f in cr3.fields] == [
        ("pcid", 0, 12, TypeDescriptionKind.u64_kind), ("base", 12, 40, TypeDescriptionKind.u64_kind)]
    pointee = task.fields[1].type.fields[0].type
    assert (pointee.kind, pointee.name, len(pointee.fields)) == (TypeDescriptionKind.struct_declaration_kind,
                                                                 "struct task", 0)
    # The tree is the script's own: a change deep inside shows from the root.
    cr3.fields[1].type.name = "phys_addr"
    assert task.fields[3].type.fields[1].type.name == "phys_addr"


def test_finding_and_resolving_names(connection):
    found = connection.ossi_query_binary_find_named_types(KERNEL, "task")
    assert isinstance(found, kavel_api.vector_of_MaybeTypeDescription)
    assert [t.name for t in found] == ["struct task", "task *", "task", "task_state"]
    assert [(f.name, f.item_value) for f in found[3].fields] == [("running", 0), ("waiting", 1)]
    assert len(connection.ossi_query_binary_find_named_types(name="inode", binary_id=KERNEL)) == 0
    unknown = connection.ossi_query_binary_resolve_type(KERNEL, "inode")
    assert (unknown.kind, unknown.error_msg) == (TypeDescriptionKind.error_kind, "Unknown type inode")


def test_executed_processes(connection):
    processes = connection.ossi_query_executed_processes()
    assert isinstance(processes, kavel_api.vector_of_Process)
    assert [(p.valid, p.name, p.pid, p.ppid, p.asid) for p in processes] == [
        (True, "init", 1, 0, 0x1000), (True, "demo", 42, 1, 0x2000), (True, "worker", 43, 42, 0x3000)]


# --- failures -------------------------------------------------------------------------------

THROUGH_OSSI = [
    lambda c: c.ossi_query_binary_info(DEMO),
    lambda c: c.ossi_query_executed_binaries(),
    lambda c: c.ossi_query_os(),
    lambda c: c.ossi_query_binary_function_symbols(DEMO, 0, ALL),
    lambda c: c.ossi_query_binary_data_symbols(DEMO, 0, ALL),
    lambda c: c.ossi_query_binary_parse_types(DEMO, 1),
    lambda c: c.ossi_query_binary_find_named_types(DEMO, "long"),
    lambda c: c.ossi_query_binary_resolve_type(DEMO, "long"),
]
CLASSIC = [
    lambda c: c.ossi_query_current_process(1),
    lambda c: c.ossi_query_current_process_mapping(1),
    lambda c: c.ossi_query_kernel_mapping(1),
    lambda c: c.ossi_query_current_symbol_context(1),
    lambda c: c.ossi_query_symbol_context(1, 0x401000),
]
THROUGH_THE_TRACE = [
    lambda c: c.ossi_query_current_thread(1),
    lambda c: c.ossi_query_owner_process_of_current_thread(1),
]
EXECUTED_PROCESSES = lambda c: c.ossi_query_executed_processes()  # noqa: E731


def test_without_the_ossi_service(start_server):
    server = start_server("--fault", "KavelServer.ossi=null")
    opened = kavel_connection(HOST, server.port)
    for call in THROUGH_OSSI:
        with pytest.raises(RuntimeError, match="^OSSI feature not available$"):
            call(opened)
    # The other roads do not need it.
    for call in CLASSIC + THROUGH_THE_TRACE:
        call(opened)
    assert len(EXECUTED_PROCESSES(opened)) == 3
    opened.disconnect()


def test_executed_processes_without_filters(start_server):
    server = start_server("--fault", "KavelServer.filters=null")
    opened = kavel_connection(HOST, server.port)
    with pytest.raises(RuntimeError, match="^OSSI range feature not available$"):
        EXECUTED_PROCESSES(opened)
    opened.disconnect()


@pytest.mark.parametrize(
    "call, message",
    [(call, "^OSSI feature not available$") for call in THROUGH_OSSI]
    + [(call, "^Attempt to call service on disconnected client$") for call in CLASSIC + [EXECUTED_PROCESSES]]
    + [(call, "^bad optional access$") for call in THROUGH_THE_TRACE],
)
def test_after_disconnect(server, call, message):
    opened = kavel_connection(HOST, server.port)
    opened.disconnect()
    with pytest.raises(RuntimeError, match=message):
        call(opened)


@pytest.mark.parametrize(
    "call, fault",
    [(THROUGH_OSSI[0], "Ossi.binary"), (THROUGH_OSSI[6], "BinaryTypeRegistry.findNamed"),
     (THROUGH_OSSI[2], "Ossi.os"), (THROUGH_THE_TRACE[0], "Context.ossi"), (EXECUTED_PROCESSES, "View.processPolicies")],
)
def test_remote_failures_pass_unchanged(start_server, call, fault):
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    server.command(f"fault {fault} error std::exception: boom")
    # Cap'n Proto's own text, not shortened like the classic channel's.
    with pytest.raises(RuntimeError, match="failed: remote exception: std::exception: boom"):
        call(opened)
    server.command("clear")
    call(opened)  # the connection still works
    opened.disconnect()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.ossi_query_current_thread(-1), OverflowError),
        (lambda c: c.ossi_query_symbol_context(1, 2**64), OverflowError),
        (lambda c: c.ossi_query_binary_function_symbols(DEMO, 0, 2**64), OverflowError),
        (lambda c: c.ossi_query_binary_info(7), TypeError),
        (lambda c: c.ossi_query_binary_function_symbols(DEMO, 0), TypeError),
        # A path that is not UTF-8 names no binary the server could list.
        (lambda c: c.ossi_query_binary_info(b"/usr/bin/d\xe9mo"), ValueError),
        (lambda c: c.ossi_query_binary_function_symbols(b"\xff", 0, 1), ValueError),
        (lambda c: c.ossi_query_binary_data_symbols(b"\xff", 0, 1), ValueError),
        (lambda c: c.ossi_query_binary_parse_types(b"\xff", 10), ValueError),
        (lambda c: c.ossi_query_binary_find_named_types(b"\xff", "task"), ValueError),
        (lambda c: c.ossi_query_binary_resolve_type(b"\xff", "task"), ValueError),
    ],
)
def test_wrong_arguments_send_nothing(connection, server, call, error):
    with pytest.raises(error) as raised:
        call(connection)
    assert methods_called(server) == []
    if error is ValueError:
        assert str(raised.value) == "A binary path must be valid UTF-8"
