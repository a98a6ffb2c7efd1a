// A run stopped by a signal (Ctrl-C, kill, a closed terminal, a console pipe
// whose reader has gone) leaves no file cut short and no temporary file behind.
//
// Every output is written into a temporary file beside its name and renamed
// over it once complete (core/output_file.h); the temporary files of the run
// are made and given up through the three functions below, which the signal
// handler knows of. On SIGINT, SIGTERM, SIGHUP or SIGPIPE the handler removes
// those that exist, writes one line on the standard output (a write that
// fails, as it does on the closed pipe of a SIGPIPE, is left at that),
//   " => Interrupted by SIGINT in <what the run was doing>"
// and ends the process with status 128 + the signal's number. An output being
// written keeps the earlier file of its name (or none), every output completed
// before stays, and a file written line by line in place (harvo.log) keeps
// the lines written so far.
//
// The handler does only what may be done in one (unlink, write, _exit). It
// runs on the thread that installed it, the one that makes and renames the
// temporary files: another thread that receives the signal hands it on. That
// thread holds the signals back while it makes, renames or removes one, so
// that the handler never sees a temporary file half made or half given up.
#pragma once

#include <string>
#include <string_view>

namespace harvo {

// Installs the handling of SIGINT, SIGTERM, SIGHUP and SIGPIPE for the rest
// of the process, on the calling thread. A signal that the process was started
// with ignored (as nohup ignores SIGHUP) stays ignored: with SIGPIPE ignored,
// a write on a console that is a closed pipe fails and the run goes on.
void handle_interrupts();

// What the run is doing from now on, as the interrupt line names it after
// " in " ("the command of line 3: -ins k3n ..."); cut to 4000 characters.
void set_interrupted_task(std::string_view task);

// Makes a new file from the template, whose last six characters "XXXXXX" are
// replaced so that no other file has the name (as mkostemp does), open for
// writing (close-on-exec), and removed if the run is interrupted before it is
// renamed or removed below. The descriptor, or -1 with errno set (ENAMETOOLONG
// for a name too long to be kept, EMFILE when too many are in use).
int create_temporary_file(std::string& name_template);

// Renames the temporary file to `name`, after which an interrupt leaves it;
// the errno of a failure (the temporary file is then still there), or 0.
int rename_temporary_file(const std::string& temp, const std::string& name);

// Removes the temporary file.
void remove_temporary_file(const std::string& temp);

}  // namespace harvo
