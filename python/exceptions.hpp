// How native failures reach Python.
#pragma once

#include <exception>
#include <string>

namespace kavel::python {

// Registers, once per process, the translator of std::runtime_error and every type derived from
// it (ConnectionError, the byte-format errors, the fixed-text errors of the connection) into a
// Python RuntimeError carrying what(). Other exceptions keep Boost.Python's translation
// (std::out_of_range -> IndexError, std::invalid_argument -> ValueError, bad_numeric_cast ->
// OverflowError, std::bad_alloc -> MemoryError, other std::exception -> RuntimeError). First of
// all, the translator that parks a thread which the interpreter ends at its exit inside a bound
// function (interpreter_exit.hpp).
void registerExceptions();

// The interrupt check of the module's connections: raises the interrupt kept by keep_interrupt(),
// or runs Python's signal handlers (on the main thread, as the interpreter does between
// bytecodes), and, when one raised, throws
// boost::python::error_already_set, which cancels the waiting call and lets that very exception
// (KeyboardInterrupt, or the handler's own) leave the method. Needs the interpreter lock, which
// every call holds while it waits.
void run_signal_handlers();

// For a search's callable, which runs inside the wait of a call and must not leave an error
// behind: takes the interpreter's error (the exception of a signal handler run just before the
// callable, or a KeyboardInterrupt raised inside it) and keeps it for the call that waits on this
// thread, whose interrupt check raises it right after the current turn of the event loop (so
// that it leaves that call, as it would have without the callable). Only one is kept: a second
// one meanwhile is dropped. Needs the interpreter lock.
void keep_interrupt() noexcept;
// True while keep_interrupt() holds an exception that no check raised yet.
bool interrupt_kept() noexcept;

// Failure classes kept for callers that name them. Nothing raises them and no translator
// exists for them: every failure of the module is a std::runtime_error or one of the types
// listed above.
class ServiceException : public std::exception {
public:
    explicit ServiceException(std::string message) : message_(std::move(message)) {}
    std::string message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class ConnectionException : public std::exception {
public:
    explicit ConnectionException(std::string message) : message_(std::move(message)) {}
    std::string message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace kavel::python
