/*
 * Keeps the program's single error record private to this file and hands it out only as the const
 * reference err_vorn, so the functions here are its only writers. set_error strips leading and
 * trailing blanks and turns code 0 into a clear, while the verbatim and code-only setters store
 * the text as given. ErrorRecordKeeper snapshots the record when built and restores it when
 * destroyed.
 */
#include "core/error_record.h"

#include <filesystem>
#include <system_error>

#include "core/ftext.h"

namespace harvo {

namespace {
ErrorRecord program_record;
}  // namespace

const ErrorRecord& err_vorn = program_record;

std::string ErrorRecord::fitted(std::string_view text) const {
    return msg_width_ == 0 ? std::string(text) : fixlen(text, msg_width_);
}

void ErrorRecord::clear() {
    // Reset in place: the message keeps its storage.
    flag = false;
    ierr = 0;
    // For a whole-messages record msg_width_ is 0, so msg becomes empty.
    msg.assign(msg_width_, ' ');
    msg_blank_ = true;
}

void ErrorRecord::raise(int code, std::string_view text) {
    set_code(code, text);
    flag = true;
}

void ErrorRecord::set_code(int code, std::string_view text) {
    ierr = code;
    msg = fitted(text);
    // Without this the inline clear_error would skip the reset when flag and ierr are both zero.
    msg_blank_ = false;
}

void ErrorRecord::restore(const ErrorRecord& saved) { *this = saved; }

void detail::reset_error_record() { program_record.clear(); }

void set_error(int code, std::string_view text) {
    if (code == 0) {
        clear_error();
        return;
    }
    program_record.raise(code, trim(trim_left(text)));
}

void set_error_verbatim(int code, std::string_view text) { program_record.raise(code, text); }

void set_code_and_message(int code, std::string_view text) { program_record.set_code(code, text); }

ErrorRecordKeeper::ErrorRecordKeeper() : saved_(program_record) {}
ErrorRecordKeeper::~ErrorRecordKeeper() { program_record.restore(saved_); }

std::string err_msg() { return trim(err_vorn.msg); }

bool directory_exists(std::string_view name) {
    if (len_trim(name) == 0) return false;
    std::string dir = trim(trim_left(name));
    if (dir.back() != '/') dir += '/';
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace harvo
