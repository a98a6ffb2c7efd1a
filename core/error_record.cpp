#include "core/error_record.h"

#include <filesystem>
#include <system_error>

#include "core/ftext.h"

namespace harvo {

ErrorRecord err_vorn;
bool vorn_debug = false;

void detail::reset_error_record() {
    // Reset in place: the texts keep their storage.
    err_vorn.flag = false;
    err_vorn.ierr = 0;
    err_vorn.msg.assign(kErrMsgLen, ' ');
    err_vorn.nl = 0;
    for (std::string& t : err_vorn.txt) t.assign(kErrMsgLen, ' ');
    err_vorn.texts_blank = true;
}

void set_error(int code, std::string_view text) {
    if (code == 0) {
        clear_error();
        return;
    }
    err_vorn.ierr = code;
    err_vorn.msg = fixlen(trim(trim_left(text)), kErrMsgLen);
    err_vorn.texts_blank = false;
    err_vorn.flag = true;
}

void set_error_code(int code, std::string_view text) {
    err_vorn.ierr = code;
    err_vorn.msg = fixlen(text, kErrMsgLen);
    err_vorn.texts_blank = false;
}

std::string err_msg() { return trim(err_vorn.msg); }

void set_vorn_debug(bool debug) { vorn_debug = debug; }

bool directory_exists(std::string_view name) {
    if (len_trim(name) == 0) return false;
    std::string dir = trim(trim_left(name));
    if (dir.back() != '/') dir += '/';
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace harvo
