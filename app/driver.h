// The program: start-up, instruction sources, the command loop and its stops.
//
// A command is one option line. After process_cmdline has accepted it, its
// numors are read (app/numor_loop.h) and turned into pattern files
// (app/pattern_output.h). The steps of a command report whether the run goes
// on; only the driver ends the process, once, when the run is over.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_identity.h"
#include "core/memory_ledger.h"
#include "core/output_file.h"

namespace harvo {

// Runs harvo on the process's arguments (args[0] is the program name). Ends
// the process with status 0, after the prompt " => Press <enter> to finish "
// and one line of standard input (its end ends the wait as well), or, for a
// stop that the K7N run hands back, after its text without waiting. An
// interrupt (SIGINT, SIGTERM, SIGHUP) ends it at once with status 128 + the
// signal, naming the command it stopped in (core/interrupts.h).
[[noreturn]] void run_harvo(const std::vector<std::string>& args);

// What a step of a command tells the driver: the run goes on, or it ends
// here (with the prompt and the wait for Enter).
enum class [[nodiscard]] RunFlow{go_on, stop};

// What the commands of a run share about its files: the files it reads, so
// that no output is opened over one of them, and the pattern files written so
// far, each with the command that wrote it first, so that a pattern written
// again under one of those names, by a later command or by the same one, is
// told.
class RunFiles {
  public:
    RunInputs inputs;

    // The command now running, as the warnings name it.
    void start_command(std::string description) { command_ = std::move(description); }
    // The command that wrote the pattern file under this name before; empty
    // when none did.
    std::string earlier_writer(const std::string& name) const;
    // The pattern file under this name has been written by the current command.
    void note_pattern(const std::string& name);
    // What the run keeps of the pattern files written, booked in its ledger.
    MemoryLedger::Booking names_held;

  private:
    std::string command_;
    std::map<std::string, std::string> patterns_;  // by the entry each file replaces (its path, links resolved)
};

// Starts an output of the run other than the log (`what` it is, as "buffer
// file"), with its failures reported on the console and in the log. False
// when it cannot be started (reported as well), and when it is a file that
// the run reads: nothing is written to it then. The file takes its name when
// committed, whole; until then, and for good when it cannot be written
// whole (reported), the earlier file of that name stays as it was.
[[nodiscard]] bool open_run_output(ReplacementFile& file, const std::string& name, std::string_view what,
                                   const RunFiles& files, std::ostream& log);

}  // namespace harvo
