// The text forms of faults and of the standard-input commands of kavel_test_server
// (see README.md), parsed here so that C++ tests can check them without a process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testserver/control.hpp"

namespace kavel::testserver {

// "Interface.method=kind[:text]", the form of --fault. Throws std::invalid_argument.
Fault parse_fault_option(std::string_view option);

// "calls[:bytes]", the form of --call-log-limit (bytes left out: the default). Throws
// std::invalid_argument.
CallLogLimit parse_call_log_limit(std::string_view option);

// Runs one command line against `control` and returns the reply lines; the last one is "OK"
// or "ERR <reason>". Commands:
//   fault Interface.method kind [text]   set a behaviour (text: the rest of the line)
//   reply <service id> <hex bytes or ->  the classic service answers exactly these bytes
//   results Interface.method <hex>       the method answers exactly this results struct (an
//                                        unpacked Cap'n Proto message)
//   clear                                every method answers normally again (canned
//                                        classic replies and results are dropped too)
//   calls                                one "CALL ..." line per recorded call, then OK
//   clear-calls                          empty the call log
//   push Interface.method <hex or -> [session]
//                                        sends a notification to the subscribers of the
//                                        server's stores (Control::push): the parameters as
//                                        an unpacked message ("-": defaults), and for
//                                        Sessions.Subscriber the session (the rest of the
//                                        line); "PUSHED <subscribers>", then OK
//   releases Interface [count]           "RELEASES <n>": the served objects of the interface
//                                        released so far, once there are `count` of them (or
//                                        after 20 s), then OK
std::vector<std::string> run_command(Control& control, std::string_view line);

// The "CALL ..." line of a recorded call:
// "CALL <connection> <Interface>.<method>", then " <detail>" when the call has one (the session
// methods), and for the classic channel " <service id> <payload in lower-case hex, '-' when
// empty>".
std::string call_line(const RecordedCall& call);

}  // namespace kavel::testserver
