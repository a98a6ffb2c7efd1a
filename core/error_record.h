// The error records through which library operations report failures.
//
// A failing operation writes its record through one of the setters below and
// returns; its caller tests the record. The records are handed out read-only:
// the setters are the only way to write them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harvo {

inline constexpr int kErrMsgLen = 180;

// A pending error: flag, code and message. The message of the program's
// record is kept blank-padded (and cut) to kErrMsgLen characters; a record
// built with whole_messages() keeps each message as written.
struct ErrorRecord {
    bool flag = false;                               // an error is pending
    int ierr = 0;                                    // 0 none, 1 error, -1 detector geometry, other codes as stored
    std::string msg = std::string(kErrMsgLen, ' ');  // the message

    static ErrorRecord whole_messages() {
        ErrorRecord r;
        r.msg_width_ = 0;
        r.msg.clear();
        return r;
    }
    bool operator==(const ErrorRecord& o) const { return flag == o.flag && ierr == o.ierr && msg == o.msg; }

    // The writers, for the owner of a record. Every other part of the
    // program reads a record through a const reference.
    void clear();
    // Flag, code and message together; the message as written.
    void raise(int code, std::string_view text);
    // Code and message; the flag is left as it was.
    void set_code(int code, std::string_view text);
    // Back in the state that `saved` holds (a copy taken earlier).
    void restore(const ErrorRecord& saved);

  private:
    std::string fitted(std::string_view text) const;
    std::size_t msg_width_ = kErrMsgLen;  // 0: messages kept whole
    bool msg_blank_ = true;               // msg untouched since the last clearing; not part of the state
    friend void clear_error();
};

// The program's one record, alive for the whole run.
extern const ErrorRecord& err_vorn;

namespace detail {
void reset_error_record();
}
// Flag, code and message back to their blank state. Many operations clear
// the record on entry, some once per detector pixel: a clear record costs a
// few comparisons.
inline void clear_error() {
    if (err_vorn.flag || err_vorn.ierr != 0 || !err_vorn.msg_blank_) detail::reset_error_record();
}
// The failure of an operation, flag set. Code 0: as clear_error. Otherwise
// ierr = code and msg = text without leading and trailing blanks.
void set_error(int code, std::string_view text);
// The failure of an operation that keeps its message as written (leading
// blanks included): flag set, ierr = code (0 too), msg = text.
void set_error_verbatim(int code, std::string_view text);
// The failure of an operation that reports through the code alone: ierr =
// code and msg = text as written; the flag is left as it was.
void set_code_and_message(int code, std::string_view text);

// Keeps err_vorn as it is across a computation whose failures are of no
// concern to the caller: on leaving the scope the record is put back.
class ErrorRecordKeeper {
  public:
    ErrorRecordKeeper();
    ~ErrorRecordKeeper();
    ErrorRecordKeeper(const ErrorRecordKeeper&) = delete;
    ErrorRecordKeeper& operator=(const ErrorRecordKeeper&) = delete;

  private:
    ErrorRecord saved_;
};

// The message without trailing blanks.
std::string err_msg();
// Whether a directory of that name exists ("/" appended when missing; blank name: false).
bool directory_exists(std::string_view name);

}  // namespace harvo
