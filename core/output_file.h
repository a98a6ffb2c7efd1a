// Text outputs written so that what stands on disk is never a part taken for
// the whole.
//
// ReplacementFile: an output written whole (a pattern, a list, a NeXus
// image). The text goes into a temporary file beside the target and is
// renamed over it once complete, written and closed, so that the name holds
// either its earlier content (or nothing) or the complete new text, never a
// part of it; a run interrupted meanwhile removes the temporary file
// (core/interrupts.h). A symbolic link keeps pointing to the replaced file,
// and a replaced file keeps its permissions; a file the user may not write
// is not replaced. A name that stands for something else than a regular file
// (a device) is written in place.
//
// OutputFile: a text file written record by record in place while the run
// goes on (the log), for the user to read as it grows. Every line reaches the
// file as soon as its end is written.
//
// Both check every write. The first write that fails hands its message to the
// failure handler once and drops everything written after it: a replacement
// removes its temporary file (the earlier file stays as it was), a file
// written in place is removed (a regular file only: a device named by the
// user is left alone).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace harvo {

class OutputBuffer;

// Called with "Problems writing the file: <name> (<reason>)".
using FailureHandler = std::function<void(const std::string& message)>;

// What both kinds of output tell of their file. Writes to a file that is not
// open go nowhere and report nothing.
class OutputStream : public std::ostream {
  public:
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    bool is_open() const;
    // False once a write has failed.
    bool ok() const;
    const std::string& name() const;
    // Why the file could not be opened or written.
    const std::string& error() const;
    // The reason alone: the system's text for the error of the call that
    // failed ("No space left on device"); empty while none has.
    const std::string& reason() const;

  protected:
    OutputStream();
    ~OutputStream() override;
    OutputBuffer& buffer() { return *buf_; }
    // The stream's state after an open or a close that succeeded or not.
    bool opened(bool success);
    bool closed(bool whole);

  private:
    std::unique_ptr<OutputBuffer> buf_;
};

class ReplacementFile : public OutputStream {
  public:
    ReplacementFile() = default;
    // A file not committed is discarded.
    ~ReplacementFile() override;

    // Starts the text of the named file. False when it cannot be started;
    // error() then says why ("Problems opening the file: <name> (<reason>)").
    [[nodiscard]] bool open(const std::string& name, FailureHandler on_failure = {});
    // The complete text takes the name; with to_disk only once it is on disk
    // (it then outlasts a crash of the machine). False when some write failed
    // (the handler has been told, the earlier file is as it was and no
    // temporary file is left).
    bool commit(bool to_disk = false);
    // Drops the text: the earlier file stays as it was.
    void discard();
};

class OutputFile : public OutputStream {
  public:
    OutputFile() = default;
    ~OutputFile() override;

    // Creates the named file, or empties it when it exists. False when it
    // cannot be opened; error() then says why.
    [[nodiscard]] bool open(const std::string& name, FailureHandler on_failure = {});
    // Writes what is left and closes the file. False when some write failed
    // (the partial file is gone and the handler has been told).
    bool close();
};

// Why an output could not be written.
struct OutputProblem {
    // "Problems opening the file: <name> (<reason>)" or "Problems writing the
    // file: <name> (<reason>)".
    std::string message;
    // The reason alone, for a caller that words the failure its own way.
    std::string reason;
};

// Writes the bytes as the named file, as a ReplacementFile does, on disk
// before it takes the name. False, with the problem, when they could not be
// written; the earlier file is then as it was and no temporary file is left.
[[nodiscard]] bool replace_file(const std::string& name, std::string_view bytes, OutputProblem* problem = nullptr);

// The message with the reason after it, as the outputs' messages give it:
// "<message> (<reason>)"; the message alone when the reason is not known.
std::string with_reason(std::string message, std::string_view reason);

}  // namespace harvo
