// Running an external program without a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace harvo {

struct CapturedRun {
    std::string file;     // the file that received the output; empty when none could be made
    int status = -1;      // the program's exit status; -1 when it did not start or did not exit normally
    int start_error = 0;  // errno of a program that could not be started (ENOENT: not found)
    int signal = 0;       // the signal that ended the program, 0 when none did
};

// Whether a run exited with status 0; else what went wrong with it, in a few
// words naming the program ("gunzip not found", "gunzip ended with exit
// status 1").
[[nodiscard]] Outcome check_run(const CapturedRun& run, std::string_view program);

// The blank-separated words of a command text.
std::vector<std::string> command_words(std::string_view text);

// Runs args[0] (searched in PATH) with the arguments args, no shell involved,
// its standard output going into a new file named after name_template, whose
// last six characters "XXXXXX" are replaced so that no other file has the
// name. Waits for the program to end. Nothing is run for an empty argument list.
// The file is a temporary file of the run (core/interrupts.h): the caller
// removes it with remove_temporary_file, or keeps it with
// rename_temporary_file to its own name.
CapturedRun run_into_new_file(std::vector<std::string> args, std::string name_template);

}  // namespace harvo
