/*
 * Parses the text commands and option strings that steer a test server, and turns its recorded
 * calls into reply lines. run_command reads the first word of a line as the command, parses the
 * remaining words with the helpers in the anonymous namespace, and calls the matching Control
 * method. The helpers report bad input by throwing std::invalid_argument, which run_command
 * catches once at its end and turns into a single "ERR" line; a command that succeeds ends its
 * reply with "OK". parse_fault_option and parse_call_log_limit read option text of the forms
 * Interface.method=kind[:text] and calls[:bytes].
 */
#include "testserver/command.hpp"

#include <optional>
#include <stdexcept>

namespace kavel::testserver {

namespace {

// Splits "Interface.method" at its last point: interfaces may be nested ("Bookmarks.Edit").
std::pair<std::string, std::string> split_method(std::string_view name)
{
    const auto point = name.rfind('.');
    // Rejects a name with no point, a leading point (".open") or a trailing point ("Edit."), so
    // both halves are never empty.
    if (point == std::string_view::npos || point == 0 || point + 1 == name.size()) {
        throw std::invalid_argument("Expected Interface.method, got '" + std::string(name) +
                                    "'");
    }
    // Splitting at the last point gives "Bookmarks.Edit.open" the interface "Bookmarks.Edit" and
    // the method "open".
    return {std::string(name.substr(0, point)), std::string(name.substr(point + 1))};
}

// The strings are copied into the Fault because the views usually point into the caller's command
// line.
Fault make_fault(std::string_view name, std::string_view kind, std::string_view text)
{
    auto [interface, method] = split_method(name);
    return Fault{std::move(interface), std::move(method),
                 Behaviour{reply_from_name(kind), std::string(text)}};
}

// The next space-separated word of `rest`, which is advanced past it.
std::string_view next_word(std::string_view& rest)
{
    // Only spaces separate words. If nothing but spaces remain, `rest` is cleared and an empty
    // word is returned, which callers treat as a missing argument.
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    // Only the single space after the word is consumed, so for "a  b" the word is "a" and `rest`
    // is " b"; the next call skips that leading space.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

// Lower- or upper-case hexadecimal digits, two per byte; "-" is no byte at all.
std::vector<std::uint8_t> parse_hex_bytes(std::string_view text)
{
    if (text == "-") {
        return {};
    }
    const auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        throw std::invalid_argument("Expected hexadecimal bytes or -, got '" + std::string(text) + "'");
    };
    // An empty or odd-length string such as "abc" cannot be whole bytes. The digit lambda rejects
    // any character that is not hexadecimal.
    if (text.empty() || text.size() % 2 != 0) {
        throw std::invalid_argument("Expected hexadecimal bytes or -, got '" + std::string(text) + "'");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Each pair becomes one byte, so "0aFF" gives {0x0a, 0xff}.
        bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return bytes;
}

// The decimal number `text` holds, of 1 to `max_digits` digits; nothing for anything else.
std::optional<std::size_t> decimal(std::string_view text, std::size_t max_digits)
{
    // Signs, spaces and empty text are rejected. The length cap bounds the value: nine digits stay
    // below 10^9.
    if (text.empty() || text.size() > max_digits || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

std::size_t parse_count(std::string_view text)
{
    // Accepts counts from 0 up to 999999999.
    const std::optional<std::size_t> value = decimal(text, 9);
    if (!value) {
        throw std::invalid_argument("Expected a count, got '" + std::string(text) + "'");
    }
    return *value;
}

std::uint16_t parse_service_id(std::string_view text)
{
    unsigned long value = 0;
    // With at most five digits the value is at most 99999 before the range check below.
    if (text.empty() || text.size() > 5) {
        throw std::invalid_argument("Expected a service id, got '" + std::string(text) + "'");
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            throw std::invalid_argument("Expected a service id, got '" + std::string(text) + "'");
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // "65535" passes, while "65536" fails here.
    if (value > 65535) {
        throw std::invalid_argument("Expected a service id, got '" + std::string(text) + "'");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Fault parse_fault_option(std::string_view option)
{
    // The name ends at the first '='. The kind then ends at the first ':', so the text may hold
    // further colons: "Notes.get=error:a:b" gives kind "error" and text "a:b". Without a colon the
    // text stays empty.
    const auto equals = option.find('=');
    if (equals == std::string_view::npos) {
        throw std::invalid_argument("Expected Interface.method=kind[:text], got '" +
                                    std::string(option) + "'");
    }
    const std::string_view name = option.substr(0, equals);
    std::string_view kind = option.substr(equals + 1);
    std::string_view text;
    const auto colon = kind.find(':');
    if (colon != std::string_view::npos) {
        text = kind.substr(colon + 1);
        kind = kind.substr(0, colon);
    }
    return make_fault(name, kind, text);
}

CallLogLimit parse_call_log_limit(std::string_view option)
{
    // Both numbers allow up to 18 digits; any bad part reports the whole option.
    const auto number = [&](std::string_view text) {
        const std::optional<std::size_t> value = decimal(text, 18);
        if (!value) {
            throw std::invalid_argument("Expected calls[:bytes], got '" + std::string(option) + "'");
        }
        return *value;
    };
    CallLogLimit limit;
    // With no colon only calls is set and bytes keeps its default. "5:" and ":5" both throw,
    // because one part is empty.
    const auto colon = option.find(':');
    limit.calls = number(option.substr(0, colon));
    if (colon != std::string_view::npos) {
        limit.bytes = number(option.substr(colon + 1));
    }
    return limit;
}

std::string call_line(const RecordedCall& call)
{
    // The payload is written in lower-case hex, two digits per byte, in the same form that
    // parse_hex_bytes accepts.
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = "CALL " + std::to_string(call.connection) + " " + call.interface + "." +
                       call.method;
    // The line reads "CALL <connection> Interface.method", followed by the detail if there is one,
    // then the service id and the payload if a service id was recorded.
    if (!call.detail.empty()) {
        line += " " + call.detail;
    }
    if (call.service_id) {
        line += " " + std::to_string(*call.service_id) + " ";
        if (call.payload.empty()) {
            // An empty payload prints "-", so the field is never blank.
            line += "-";
        }
        for (const std::uint8_t byte : call.payload) {
            line += digits[byte >> 4];
            line += digits[byte & 0xf];
        }
    }
    return line;
}

std::vector<std::string> run_command(Control& control, std::string_view line)
{
    // Drops a trailing carriage return so that CRLF-terminated lines compare equal to the command
    // names.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::string_view rest = line;
    const std::string_view command = next_word(rest);
    try {
        if (command == "fault") {
            const std::string_view name = next_word(rest);
            const std::string_view kind = next_word(rest);
            // An empty kind covers both a missing kind and a bare "fault"; the fault text is the
            // unsplit remainder of the line.
            if (kind.empty()) {
                throw std::invalid_argument("Expected: fault Interface.method kind [text]");
            }
            Fault fault = make_fault(name, kind, rest);
            control.set_behaviour(std::move(fault.interface), std::move(fault.method),
                                  std::move(fault.behaviour));
            return {"OK"};
        }
        if (command == "reply") {
            const std::uint16_t service_id = parse_service_id(next_word(rest));
            std::vector<std::uint8_t> bytes = parse_hex_bytes(next_word(rest));
            // Extra words after the byte list are an error rather than being ignored.
            if (rest.find_first_not_of(' ') != std::string_view::npos) {
                throw std::invalid_argument("Expected: reply <service id> <hex bytes or ->");
            }
            control.set_classic_reply(service_id, std::move(bytes));
            return {"OK"};
        }
        if (command == "results") {
            auto [interface, method] = split_method(next_word(rest));
            std::vector<std::uint8_t> message = parse_hex_bytes(next_word(rest));
            // Unlike reply, results does not accept "-": the message must have at least one byte.
            if (message.empty() || rest.find_first_not_of(' ') != std::string_view::npos) {
                throw std::invalid_argument("Expected: results Interface.method <hex message>");
            }
            control.set_canned_results(std::move(interface), std::move(method), std::move(message));
            return {"OK"};
        }
        // "clear" takes no arguments; "clear x" falls through to the unknown-command error.
        if (command == "clear" && rest.find_first_not_of(' ') == std::string_view::npos) {
            control.clear_behaviours();
            return {"OK"};
        }
        // Lists one CALL line per recorded call, then "OK"; any trailing words are ignored.
        if (command == "calls") {
            std::vector<std::string> lines;
            for (const RecordedCall& call : control.calls()) {
                lines.push_back(call_line(call));
            }
            lines.push_back("OK");
            return lines;
        }
        if (command == "clear-calls") {
            control.clear_calls();
            return {"OK"};
        }
        if (command == "push") {
            auto [interface, method] = split_method(next_word(rest));
            const std::string_view params = next_word(rest);
            if (params.empty()) {
                throw std::invalid_argument("Expected: push Interface.method <hex message or -> [session]");
            }
            // The session is the rest of the line, spaces included.
            const auto session_start = rest.find_first_not_of(' ');
            Notification notification{std::move(interface), std::move(method), parse_hex_bytes(params),
                                      std::string(session_start == std::string_view::npos ? std::string_view()
                                                                                          : rest.substr(session_start))};
            // A runtime_error from push is rethrown as invalid_argument so that it becomes an
            // "ERR" reply instead of leaving run_command.
            try {
                return {"PUSHED " + std::to_string(control.push(notification)), "OK"};
            } catch (const std::runtime_error& error) {
                throw std::invalid_argument(error.what());
            }
        }
        if (command == "releases") {
            const std::string interface(next_word(rest));
            const std::string_view least = next_word(rest);
            if (interface.empty() || rest.find_first_not_of(' ') != std::string_view::npos) {
                throw std::invalid_argument("Expected: releases Interface [count to wait for]");
            }
            // When a count is given, the reply waits until that many releases are reported and
            // only then prints the count.
            if (!least.empty()) {
                control.wait_for_releases(interface, parse_count(least));
            }
            return {"RELEASES " + std::to_string(control.releases(interface)), "OK"};
        }
        // The error echoes the whole line, with any carriage return already removed.
        throw std::invalid_argument("Unknown command '" + std::string(line) + "'");
    } catch (const std::invalid_argument& error) {
        // Only invalid_argument is caught here; any other exception propagates to the caller.
        return {std::string("ERR ") + error.what()};
    }
}

}  // namespace kavel::testserver
