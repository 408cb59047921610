"""Helpers of the tests of kavel_connection's methods: the docstring as registered, the classic
byte form of the payloads the stand-in server records, and its call log read back."""

import inspect
import textwrap

NOT_ALLOWED = (
    "\n@throws ServiceNotAllowedDuringExecutionError If this service is called during the execution."
    "\n@throws RuntimeError: If the connection is lost, in case of bad input, or in case of internal service error."
)


def own_text(method):
    """The docstring as registered: without Boost.Python's signature line and indentation."""
    signature, body = inspect.cleandoc(method.__doc__).split(" :\n", 1)
    return signature, textwrap.dedent(body).rstrip()


def u8(value):
    return f"{value:02x}"


def u64(value, signed=False):
    return value.to_bytes(8, "little", signed=signed).hex()


def virtual_wire(address):
    """The classic byte form of a VirtualAddress: offset, segment index, segment register."""
    return u64(address.offset) + address.segment_index.to_bytes(2, "little").hex() + u8(int(address.segment_register))


def classic_payloads(server, service):
    """Payloads (hex) of the classic calls with this service id, in order."""
    return [call.split()[3] for call in server.calls() if call.split()[1:3] == ["NetworkService.call", str(service)]]


def methods_called(server):
    return [call.split()[1] for call in server.calls() if not call.split()[1].startswith("Connection.")]
