// Text outputs written so that what stands on disk is never a part taken for
// the whole.
//
// OutputFile: a text file written record by record while the run goes on (the
// log, lists that grow). Every line reaches the file as soon as its end is
// written, and every write is checked. The first write that fails removes the
// partial file (a regular file only: a device named by the user is left
// alone), hands its message to the failure handler once, and drops everything
// written after it.
//
// replace_text_file: a file written whole at once. The text goes into a new
// file beside the target and is renamed over it, so that the name holds either
// its earlier content or the complete new text, never a part of it.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace harvo {

class OutputFile : public std::ostream {
  public:
    // Called with "Problems writing the file: <name> (<reason>)".
    using FailureHandler = std::function<void(const std::string& message)>;

    OutputFile();
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the named file, or empties it when it exists. False when it
    // cannot be opened; error() then says why. Writes to a file that is not
    // open go nowhere and report nothing.
    [[nodiscard]] bool open(const std::string& name, FailureHandler on_failure = {});
    bool is_open() const;
    // Writes what is left and closes the file. False when some write failed
    // (the partial file is gone and the handler has been told).
    bool close();
    // False once a write has failed.
    bool ok() const;
    const std::string& name() const;
    // Why the file could not be opened or written.
    const std::string& error() const;

  private:
    class LineBuffer;
    std::unique_ptr<LineBuffer> buf_;
};

// Writes the text as the named file, replacing it. A regular file (or a name
// that does not exist yet) is replaced through a temporary file in the same
// directory, renamed into place once the text is completely on disk; the
// earlier file keeps its permissions, and a symbolic link keeps pointing to
// the replaced file. Anything else (a device) is written in place. False, with
// "Problems writing the file: <name> (<reason>)" in message, when the text
// could not be written; the earlier file is then as it was and no temporary
// file is left.
[[nodiscard]] bool replace_text_file(const std::string& name, std::string_view text, std::string* message = nullptr);

}  // namespace harvo
