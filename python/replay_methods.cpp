// Replay methods: the machine's physical memory map, and the CPU context and memory of one
// context of the trace, read and written.
//
// The full reads and the memory map go through the classic channel; the partial read and the
// writes open the context through the trace service for the one call. Every read or write is
// one request whatever its size: nothing is split here.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
using extracted::PhysicalAddress;
using extracted::VirtualAddress;
using Bytes = std::vector<unsigned char>;

std::vector<extracted::PhysicalMemoryRegion> replay_available_physical_memory(const KavelConnection& connection)
{
    return connection.client().call<id::replay_available_physical_memory>();
}

extracted::Context replay_read_cpu_context(const KavelConnection& connection, const std::uint64_t& ctx_id)
{
    return connection.client().call<id::replay_read_cpu_context>(ctx_id);
}

// The address travels whole: a logical address with its segment part.
Bytes replay_read_virtual_buffer(const KavelConnection& connection, const std::uint64_t& ctx_id,
                                 const VirtualAddress& addr, std::uint64_t size)
{
    return connection.client().call<id::replay_read_virtual_buffer>(ctx_id, addr, size);
}

Bytes replay_read_physical_buffer(const KavelConnection& connection, const std::uint64_t& ctx_id,
                                  const PhysicalAddress& addr, std::uint64_t size)
{
    return connection.client().call<id::replay_read_physical_buffer>(ctx_id, addr, size);
}

// The leading mapped bytes, as many as the server sends; none when the answer holds no data.
Bytes replay_read_partial_virtual_buffer(const KavelConnection& connection, const std::uint64_t& ctx_id,
                                         const VirtualAddress& addr, std::uint64_t size)
{
    const network::trace::Context context = connection.trace().context(ctx_id);
    const auto answer = context.read_virtual(addr, size);
    if (!answer.hasData()) {
        return {};
    }
    const auto data = answer.getData();
    return Bytes(data.begin(), data.end());
}

// An address whose translation failed designates no byte of memory: refused, nothing is sent.
// (Only the offset travels, so the server could not tell it from a valid one.)
bool replay_write_physical_buffer(const KavelConnection& connection, const std::uint64_t& ctx_id,
                                  const PhysicalAddress& addr, const Bytes& buffer)
{
    if (!addr.valid) {
        throw std::invalid_argument("Cannot write at a physical address that is not valid");
    }
    const network::trace::Context context = connection.trace().context(ctx_id);
    return context.write_physical(addr.offset, buffer).getSuccess();
}

// Written where replay_read_virtual_buffer reads: at the address given, segment part included.
bool replay_write_virtual_buffer(const KavelConnection& connection, const std::uint64_t& ctx_id,
                                 const VirtualAddress& addr, const Bytes& buffer)
{
    const network::trace::Context context = connection.trace().context(ctx_id);
    return context.write_virtual(addr, buffer).getSuccess();
}

}  // namespace

void register_replay_methods(ConnectionClass& cls)
{
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    def_service_method(cls, "replay_available_physical_memory", "Get the physical memory mapping.\n\n",
                       &replay_available_physical_memory, not_allowed);
    def_service_method(cls, "replay_read_cpu_context",
                       "Read a cpu context.\n"
                       "\n"
                       "@param ctx_id ID of the context to read.\n",
                       &replay_read_cpu_context, "ctx_id", not_allowed);
    def_service_method(cls, "replay_read_virtual_buffer",
                       "Read a virtual buffer in a context.\n"
                       "\n"
                       "@param ctx_id ID of the context where to read the virtual buffer.\n"
                       "@param addr Virtual address of the buffer to read.\n"
                       "@param size Size of the buffer to read.\n",
                       &replay_read_virtual_buffer, "ctx_id", "addr", "size", not_allowed);
    def_method(cls, "replay_read_partial_virtual_buffer",
               "Read a virtual buffer in a context.\n"
               "\n"
               "If the whole buffer is not totally mapped, read only the first mapped bytes.\n"
               "\n"
               "@param ctx_id ID of the context where to read the virtual buffer.\n"
               "@param addr Virtual address of the buffer to read.\n"
               "@param size Size of the buffer to read.\n",
               &replay_read_partial_virtual_buffer, "ctx_id", "addr", "size");
    def_service_method(cls, "replay_read_physical_buffer",
                       "Read a physical buffer in a context.\n"
                       "\n"
                       "@param ctx_id ID of the context where to read the physical buffer.\n"
                       "@param addr Physical address of the buffer to read.\n"
                       "@param size Size of the buffer to read.\n",
                       &replay_read_physical_buffer, "ctx_id", "addr", "size", not_allowed);
    def_method(cls, "replay_write_physical_buffer", "Write a buffer in a physical location.\n",
               &replay_write_physical_buffer, "ctx_id", "addr", "buffer");
    def_method(cls, "replay_write_virtual_buffer", "Write a buffer in a virtual location.\n",
               &replay_write_virtual_buffer, "ctx_id", "addr", "buffer");
}

}  // namespace kavel::python
