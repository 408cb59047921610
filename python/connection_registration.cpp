// The connection class kavel_connection, the records of the connection layer, and the order in
// which the method groups are registered.
#include "python/pch.hpp"

#include <boost/python/object/find_instance.hpp>
#include <boost/python/object/instance.hpp>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "extracted/address.hpp"
#include "python/enums.hpp"
#include "python/exceptions.hpp"
#include "python/integers.hpp"
#include "python/interpreter_exit.hpp"
#include "python/method_registration.hpp"
#include "python/optional.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::python {

namespace {

using network::Bookmark;
using network::Session;
using Status = KavelConnection::BookmarkEditResultStatus;

// The connection that the Python object holds (the one its last __init__ made), or null before
// any __init__ succeeded.
KavelConnection* held_connection(PyObject* self)
{
    return static_cast<KavelConnection*>(bp::objects::find_instance_impl(self, bp::type_id<KavelConnection>()));
}

const char* const opening_at_thread_end_message = "Attempt to open a connection while its thread ends";

// The thread state, by its id (never reused in the process, unlike its address), whose end is
// closing the thread's connections (ThreadConnections::close_all); 0 for none. What that end runs
// afterwards (the finalisers of what the connections held, of the thread's threading.local
// objects) may not open a connection: nothing would close it. A later thread state of the same OS
// thread (C code that enters Python again) opens them as before.
thread_local std::uint64_t ending_thread_state = 0;

std::uint64_t current_thread_state() { return PyThreadState_GetID(PyThreadState_Get()); }

// Returns `host` once the connection that `self` holds already, if any, is closed. Refused from
// code that the closing of that connection runs: the object would be open again once its
// disconnect() returned. Refused too while the thread's end closes its connections.
const std::string& closing_the_previous_one(PyObject* self, const std::string& host)
{
    if (ending_thread_state != 0 && ending_thread_state == current_thread_state()) {
        throw std::runtime_error(opening_at_thread_end_message);
    }
    if (KavelConnection* previous = held_connection(self)) {
        if (previous->closing()) {
            throw std::runtime_error(network::disconnected_client_message);
        }
        previous->disconnect();
    }
    return host;
}

// The collector's view of a connection object: its attribute dictionary and what its searches
// hold of Python. Boost.Python's instances traverse nothing themselves.
int traverse_connection(PyObject* self, visitproc visit, void* arg)
{
    // Boost.Python tracks the object again while its holders are destroyed: they may be half
    // gone, and the object holds nothing for the collector any more.
    if (Py_REFCNT(self) == 0) {
        return 0;
    }
    Py_VISIT(reinterpret_cast<bp::objects::instance<>*>(self)->dict);
    if (const KavelConnection* connection = held_connection(self)) {
        return visit_search_objects(*connection, visit, arg);
    }
    return 0;
}

void drop_python_objects(PyObject* self)
{
    if (KavelConnection* connection = held_connection(self)) {
        try {
            drop_search_objects(*connection);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Out of memory: the objects stay until the connection goes.
        }
    }
}

// Breaks a cycle that the collector found through the connection object.
int clear_connection(PyObject* self)
{
    drop_python_objects(self);
    PyObject*& dict = reinterpret_cast<bp::objects::instance<>*>(self)->dict;
    release_references({std::exchange(dict, nullptr)});
    return 0;
}

// Runs before the object goes, while it is still whole: the Python objects of its searches go
// here, where Python code may run, rather than in the destructor of its holder.
void finalize_connection(PyObject* self)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    drop_python_objects(self);
    PyErr_Restore(type, value, traceback);
}

// One round trip, however many functions the text declares.
network::prototypes::extracted::ParsedTranslationUnit prototypes_parse(const KavelConnection& connection,
                                                                       const std::string& translation_unit)
{
    return network::prototypes::parse_translation_unit(connection.prototypes(), translation_unit);
}

// The connections opened on a thread, closed on that thread as it ends. Python clears a thread's
// state dictionary, where this list lives, on the thread, holding the interpreter lock, before
// join() returns; the thread's event loop can only go there and then, with the connections that
// use it (what they hold of Python needs the lock too). The list is the dictionary's first item,
// released before the others (the thread's threading.local objects): from then on, the thread
// opens no connection.
class ThreadConnections {
public:
    static constexpr const char* key = "kavel_api.thread_connections";

    // Adds the connection object `self` to the calling thread's list.
    static void add(PyObject* self)
    {
        PyObject* state = PyThreadState_GetDict();
        if (state == nullptr) {
            throw std::runtime_error("No thread state to close the connection at the thread's end");
        }
        PyObject* capsule = PyDict_GetItemString(state, key);
        if (capsule == nullptr) {
            auto list = std::make_unique<ThreadConnections>();
            const bp::object made(bp::handle<>(PyCapsule_New(list.get(), key, &close_all)));
            list.release();
            put_first(state, made.ptr());
            capsule = made.ptr();
        }
        static_cast<ThreadConnections*>(PyCapsule_GetPointer(capsule, key))->add_reference(self);
    }

private:
    void add_reference(PyObject* self)
    {
        // Those of connections gone are dropped once the list doubled since it was last tidied.
        if (references_.size() >= tidy_at_) {
            std::vector<bp::object> alive;
            for (bp::object& reference : references_) {
                if (PyWeakref_GetObject(reference.ptr()) != Py_None) {
                    alive.push_back(std::move(reference));
                }
            }
            references_ = std::move(alive);
            tidy_at_ = std::max<std::size_t>(16, 2 * references_.size());
        }
        references_.emplace_back(bp::handle<>(PyWeakref_NewRef(self, nullptr)));
    }

    // Makes `capsule` the first item of the thread's dictionary `state`, whose items are released
    // in order as the thread ends.
    static void put_first(PyObject* state, PyObject* capsule)
    {
        const bp::object items(bp::handle<>(PyDict_Items(state)));
        PyDict_Clear(state);
        if (PyDict_SetItemString(state, key, capsule) != 0) {
            bp::throw_error_already_set();
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            if (PyDict_SetItem(state, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) != 0) {
                bp::throw_error_already_set();
            }
        }
    }

    // The capsule's destructor, as the thread ends: disconnects every connection of the list
    // still alive and opened here (__init__ again on another thread may have replaced it). What
    // that releases may run any Python code, where the interpreter may end the thread at its exit
    // (interpreter_exit.hpp).
    static void close_all(PyObject* capsule)
    {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        const std::unique_ptr<ThreadConnections> list(
            static_cast<ThreadConnections*>(PyCapsule_GetPointer(capsule, key)));
        // Python also clears the states of other threads on this one (after a fork, at exit):
        // those end, not this one.
        if (list && list->state_ == current_thread_state()) {
            ending_thread_state = list->state_;
        }
        if (list) {
            for (const bp::object& reference : list->references_) {
                // Held while it closes: code that closing runs may drop its last other reference.
                PyObject* object = PyWeakref_GetObject(reference.ptr());
                if (object == Py_None) {
                    continue;
                }
                Py_INCREF(object);
                KavelConnection* connection = held_connection(object);
                if (connection != nullptr && connection->on_owner_thread()) {
                    parking_at_exit([connection] {
                        try {
                            connection->disconnect();
                        } catch (abi::__forced_unwind&) {
                            throw;
                        } catch (...) {
                            // Refused only inside one of its waits, which a thread's end is not.
                        }
                    });
                }
                release_references({object});
            }
        }
        PyErr_Restore(type, value, traceback);
    }

    // The thread state whose dictionary holds the list.
    const std::uint64_t state_ = current_thread_state();
    std::vector<bp::object> references_;  // weak references to the connection objects
    std::size_t tidy_at_ = 16;
};

// The main thread's end is the process's, and Python clears its state only in the last steps of
// finalisation: its connections close as their objects go, before that.
bool on_main_thread() { return ::getpid() == ::gettid(); }

}  // namespace

HeldConnection::HeldConnection(PyObject* self) : HeldConnection(self, "localhost", 13370) {}

HeldConnection::HeldConnection(PyObject* self, const std::string& host, std::uint16_t port)
    : KavelConnection(closing_the_previous_one(self, host), port)
{
    if (!on_main_thread()) {
        ThreadConnections::add(self);
    }
}

std::string service_docstring(const char* doc, DuringExecution during)
{
    std::string text = doc;
    text += during == DuringExecution::allowed ? docstring_suffix::allowed : docstring_suffix::not_allowed;
    text += docstring_suffix::runtime_error;
    return text;
}

void register_connection_methods(ConnectionClass& cls)
{
    register_run_methods(cls);
    register_memory_methods(cls);
    register_replay_methods(cls);
    register_ossi_methods(cls);
    register_stack_events_methods(cls);
    register_taint_methods(cls);
    register_string_methods(cls);
    register_server_methods(cls);
    register_search_in_memory_methods(cls);
    register_memory_history_methods(cls);
    register_trace_debugger_methods(cls);
    register_vmi_debugger_methods(cls);
    register_breakpoint_methods(cls);
    register_filter_methods(cls);
    def_method(cls, "prototypes_parse",
               "Parse a translation unit\n"
               "\n"
               "@param translation_unit: Translation unit as a string.\n"
               "@returns the parsed translation unit as a ParsedTranslationUnit.\n"
               "@throws RuntimeError: if the prototypes interface is not available.\n",
               &prototypes_parse, "translation_unit");
}

void register_connection()
{
    // vector_of_std_string is registered here only, although classes registered earlier hold
    // such vectors: a class is looked up when a value converts, not when a class is made.
    register_vector<StringVector>("vector_of_std_string");
    register_vector<UInt32Vector>("vector_of_std_uint32_t");
    register_vector<std::vector<Session>>("vector_of_network::Session");
    register_vector<std::vector<Bookmark>>("vector_of_network::Bookmark");

    register_optional<Bookmark>("OptionalBookmark");
    register_optional<extracted::VirtualAddress>("OptionalVirtualAddress");

    bp::class_<Session>("Session", "A session on the server")
        .def(read_write("name", &Session::name))
        .def(read_write("subscriber_count", &Session::subscriber_count));

    bp::class_<Bookmark>("Bookmark", "A bookmark on the server")
        .def(read_write("transition_id", &Bookmark::transition_id))
        .def(read_only("id", &Bookmark::id))
        .def(read_write("description", &Bookmark::description));

    checked_enum<Status>("BookmarkEditResultStatus", "Status of an edit/delete operation")
        .value("CouldEdit", Status::CouldEdit)
        .value("DoesNotExist", Status::DoesNotExist)
        .value("AlreadyLocked", Status::AlreadyLocked)
        .value("OutOfDate", Status::OutOfDate);

    ConnectionClass cls("kavel_connection", "Handles the connection to a Kavel server.", bp::init<>());
    cls.def(constructor<std::string, std::uint16_t>((bp::arg("host") = "localhost", bp::arg("port") = 13370),
                                                    "Create a Kavel connection with the specified host and port.\n"
                                                    "\n"
                                                    "@param host Host to connect\n"
                                                    "@param port Port to connect\n"));
    def_method(cls, "disconnect", "Immediately close the connection.\n", &KavelConnection::disconnect);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_traverse = &traverse_connection;
    type->tp_clear = &clear_connection;
    type->tp_finalize = &finalize_connection;

    registerExceptions();
    KavelConnection::set_interrupt_check(&run_signal_handlers);
    register_connection_methods(cls);
}

}  // namespace kavel::python
