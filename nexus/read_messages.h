// The words of every problem met reading a file harvo is given (a run, a
// K7N scan, a calibration table), said in one place: whoever found it (the
// reader process, the checks of the values, the decoding) reports a
// ReadProblem, and the message is made here, naming the file. A memory
// problem is a failure of memory, which stops the run with the run's own
// words (core/memory_ledger.h: memory_stop_text).
#pragma once

#include <string>

#include "core/outcome.h"
#include "nexus/read_problem.h"

namespace harvo {

// The message of a run or scan that cannot be read, as read_nexus puts it in
// nexus_error: "read_nexus_zeb: the counts of FILE were never written (...)."
[[nodiscard]] Failure run_failure(const ReadProblem& problem, const std::string& file);

// The message of a calibration table that cannot be read, as
// read_calibration puts it in nexus_error: "read_calibration: wrong path. (file FILE)".
[[nodiscard]] Failure table_failure(const ReadProblem& problem, const std::string& file);

// A reader process that cannot serve at all (not beside harvo, not
// startable, of another build): the message that stops the run before it
// writes anything. (One that has no room is the run's memory stop.)
[[nodiscard]] std::string reader_unavailable(const ReadProblem& problem);

// A chunk's place: "(1, 0, 0)".
std::string place_text(const std::vector<std::uint64_t>& place);

}  // namespace harvo
