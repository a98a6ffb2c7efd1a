// Error and progress messages on the console or into a file, and the process stops.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace harvo {

// " => Error in: <routine>" (when given), " => Message Error: <message>", and with
// fatal true " => Fatal error: the program stops here." followed by the wait for
// Enter and the end of the process (status 0). unit: the stream, or the console.
void error_message(std::string_view message, std::ostream* unit = nullptr,
                   std::optional<std::string_view> routine = std::nullopt, std::optional<bool> fatal = std::nullopt);
// " => " followed by the whole message (trailing blanks included).
void info_message(std::string_view message, std::ostream* unit = nullptr);

// A failure after which the program cannot go on. Library code does not end
// the process: it hands this back to its caller, and so up to the driver,
// which writes `console` on the console as it stands and ends the program
// without waiting.
struct ProgramStop {
    std::string console;  // the lines, each ended by a new line
};

// Every stop of the process goes through these two. Standard output is flushed
// and the static output streams are closed by the normal process exit.
// wait_enter_and_exit: an empty line and " => Press <enter> to finish " on the
// console, one line read from standard input (its end ends the wait), exit 0.
[[noreturn]] void wait_enter_and_exit();
// Exit with status 0 without waiting.
[[noreturn]] void exit_process();
// The stop of a program that has not the memory to start: " => Message
// Error: Not enough memory to start harvo ..." on the console, naming the
// limit of the address space (ulimit -v) when there is one, and then as
// wait_enter_and_exit. It takes no memory of the heap, which may have none
// to give, and may come before the program's objects of static storage are
// made.
[[noreturn]] void stop_without_memory_to_start();

}  // namespace harvo
