// The global error record through which library operations report failures.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace harvo {

inline constexpr int kErrMsgLen = 180;

struct err_type {
    bool flag = false;                       // an error is pending
    int ierr = 0;                            // 0 none, 1 error, -1 detector geometry, other codes as stored
    std::string msg = std::string(kErrMsgLen, ' ');  // always kErrMsgLen characters, blank-padded
    int nl = 0;                              // extra message lines: only ever reset
    std::array<std::string, 5> txt{std::string(kErrMsgLen, ' '), std::string(kErrMsgLen, ' '),
                                   std::string(kErrMsgLen, ' '), std::string(kErrMsgLen, ' '),
                                   std::string(kErrMsgLen, ' ')};
    bool operator==(const err_type&) const = default;
};

// The one instance, alive for the whole run.
extern err_type err_vorn;
extern bool vorn_debug;

void clear_error();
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
