#include "core/messages.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/ftext.h"

namespace harvo {

namespace {

constexpr std::string_view kPrompt = "\n => Press <enter> to finish \n";

std::ostream& unit_or_console(std::ostream* unit) { return unit ? *unit : std::cout; }

// Writes the text on the standard output through the system alone, as far
// as it goes.
void write_console(std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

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
    std::cout << kPrompt;
    std::cout.flush();
    std::string answer;
    std::getline(std::cin, answer);  // end of input or a read error also ends the wait
    std::exit(0);
}

void exit_process() {
    std::cout.flush();
    std::exit(0);
}

void stop_without_memory_to_start() {
    rlimit space{};
    const bool limited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    std::fflush(stdout);  // the lines written so far come first
    write_console(limited ? " => Message Error: Not enough memory to start harvo within the address space the "
                            "process may map (ulimit -v): raise that limit.\n"
                          : " => Message Error: Not enough memory to start harvo: the system refuses the memory "
                            "it asks for.\n");
    write_console(kPrompt);
    // One line of standard input, a character at a time (its end or a read error also ends the wait).
    for (char c = 0; c != '\n';) {
        const ssize_t r = ::read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
    }
    std::exit(0);
}

}  // namespace harvo
