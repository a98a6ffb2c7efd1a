// The global error record through which library operations report failures.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace harvo {

inline constexpr int kErrMsgLen = 180;

// The texts are written through set_error and set_error_code, or together
// with the flag, the code or nl: clear_error relies on it to leave a record
// that is already clear untouched.
struct ErrorRecord {
    bool flag = false;                               // an error is pending
    int ierr = 0;                                    // 0 none, 1 error, -1 detector geometry, other codes as stored
    std::string msg = std::string(kErrMsgLen, ' ');  // always kErrMsgLen characters, blank-padded
    int nl = 0;                                      // extra message lines: only ever reset
    std::array<std::string, 5> txt{std::string(kErrMsgLen, ' '), std::string(kErrMsgLen, ' '),
                                   std::string(kErrMsgLen, ' '), std::string(kErrMsgLen, ' '),
                                   std::string(kErrMsgLen, ' ')};
    bool texts_blank = true;  // no setter has written msg since the last clearing; not part of the state
    bool operator==(const ErrorRecord& o) const {
        return flag == o.flag && ierr == o.ierr && msg == o.msg && nl == o.nl && txt == o.txt;
    }
};

// The one instance, alive for the whole run.
extern ErrorRecord err_vorn;
extern bool vorn_debug;

namespace detail {
void reset_error_record();
}
// Flag, code, nl and texts back to their blank state. Many operations clear
// the record on entry, some once per detector pixel: a clear record costs a
// few comparisons.
inline void clear_error() {
    if (err_vorn.flag || err_vorn.ierr != 0 || err_vorn.nl != 0 || !err_vorn.texts_blank) detail::reset_error_record();
}
// Code 0: as clear_error. Otherwise ierr = code, flag set, msg = text without
// leading and trailing blanks, blank-padded (cut) to 180 characters.
void set_error(int code, std::string_view text);
// Failure of an operation that does not set the flag: ierr and msg only
// (msg stored whole, blank-padded or cut to 180 characters).
void set_error_code(int code, std::string_view text);
// The message without trailing blanks.
std::string err_msg();
void set_vorn_debug(bool debug);
// Whether a directory of that name exists ("/" appended when missing; blank name: false).
bool directory_exists(std::string_view name);

}  // namespace harvo
