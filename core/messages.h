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

}  // namespace harvo
