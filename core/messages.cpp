#include "core/messages.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/ftext.h"

namespace harvo {

namespace {
std::ostream& unit_or_console(std::ostream* unit) { return unit ? *unit : std::cout; }
}  // namespace

void error_message(std::string_view message, std::ostream* unit, std::optional<std::string_view> routine,
                   std::optional<bool> fatal) {
    std::ostream& os = unit_or_console(unit);
    if (routine) os << " => Error in: " << trim(*routine) << '\n';
    os << " => Message Error: " << trim(message) << '\n';
    if (fatal && *fatal) {
        os << " => Fatal error: the program stops here." << '\n';
        // The stop below leaves without unwinding: the caller's file would lose the line.
        os.flush();
        wait_enter_and_exit();
    }
}

void info_message(std::string_view message, std::ostream* unit) { unit_or_console(unit) << " => " << message << '\n'; }

void wait_enter_and_exit() {
    std::cout << '\n' << " => Press <enter> to finish " << '\n';
    std::cout.flush();
    std::string answer;
    std::getline(std::cin, answer);  // end of input or a read error also ends the wait
    std::exit(0);
}

void exit_process() {
    std::cout.flush();
    std::exit(0);
}

}  // namespace harvo
