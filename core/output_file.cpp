#include "core/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <system_error>

namespace harvo {

namespace {

namespace fs = std::filesystem;

std::string problem(std::string_view what, const std::string& name, int err) {
    return std::string(what) + name + " (" + std::strerror(err) + ")";
}

std::string writing_problem(const std::string& name, int err) {
    return problem("Problems writing the file: ", name, err);
}

// Writes all n bytes; the errno of the failure, or 0.
int write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// The permissions a newly created file gets.
mode_t default_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Closes fd; the errno of a failure, or 0.
int close_fd(int fd) { return ::close(fd) == 0 ? 0 : errno; }

}  // namespace

// Keeps the text after the last end of line until its own end of line comes
// (or the file is flushed), and writes everything before it at once.
class OutputFile::LineBuffer : public std::streambuf {
  public:
    bool open(const std::string& name, FailureHandler on_failure) {
        close();
        name_ = name;
        error_.clear();
        failed_ = false;
        pending_.clear();
        handler_ = std::move(on_failure);
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error_ = problem("Problems opening the file: ", name, errno);
            return false;
        }
        struct stat st {};
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        return true;
    }

    bool close() {
        if (fd_ < 0) return !failed_;
        if (write_pending(pending_.size())) {
            const int fd = fd_;
            fd_ = -1;
            if (const int err = close_fd(fd); err != 0) fail(err);
        }
        return !failed_;
    }

    bool is_open() const { return fd_ >= 0; }
    bool ok() const { return !failed_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

  protected:
    int_type overflow(int_type c) override {
        if (fd_ < 0) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_.push_back(traits_type::to_char_type(c));
        if (c == '\n' && !write_pending(pending_.size())) return traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (fd_ < 0) return 0;
        pending_.append(s, static_cast<std::size_t>(n));
        // Only the text just added can hold an end of line: earlier ones are written.
        const std::size_t end = pending_.rfind('\n');
        if (end != std::string::npos && !write_pending(end + 1)) return 0;
        return n;
    }

    int sync() override {
        if (fd_ < 0) return failed_ ? -1 : 0;
        return write_pending(pending_.size()) ? 0 : -1;
    }

  private:
    // Writes the first n pending characters.
    bool write_pending(std::size_t n) {
        if (const int err = write_all(fd_, pending_.data(), n); err != 0) {
            fail(err);
            return false;
        }
        pending_.erase(0, n);
        return true;
    }

    void fail(int err) {
        failed_ = true;
        error_ = writing_problem(name_, err);
        pending_.clear();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        std::error_code ec;
        if (regular_) fs::remove(name_, ec);
        if (handler_) handler_(error_);
    }

    int fd_ = -1;
    bool regular_ = false;
    bool failed_ = false;
    std::string name_;
    std::string error_;
    std::string pending_;
    FailureHandler handler_;
};

OutputFile::OutputFile() : std::ostream(nullptr), buf_(std::make_unique<LineBuffer>()) { rdbuf(buf_.get()); }

OutputFile::~OutputFile() { buf_->close(); }

bool OutputFile::open(const std::string& name, FailureHandler on_failure) {
    const bool opened = buf_->open(name, std::move(on_failure));
    clear(opened ? std::ios::goodbit : std::ios::badbit);
    return opened;
}

bool OutputFile::is_open() const { return buf_->is_open(); }

bool OutputFile::close() {
    const bool whole = buf_->close();
    if (!whole) setstate(std::ios::badbit);
    return whole;
}

bool OutputFile::ok() const { return buf_->ok(); }

const std::string& OutputFile::name() const { return buf_->name(); }

const std::string& OutputFile::error() const { return buf_->error(); }

namespace {

// Writes the text into an existing file that is not a regular one (a device).
// The errno of the failure, or 0.
int write_in_place(const fs::path& target, std::string_view text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = write_all(fd, text.data(), text.size());
    const int closed = close_fd(fd);
    return err != 0 ? err : closed;
}

// The errno of the failure, or 0.
int replace_file(const std::string& name, std::string_view text) {
    std::error_code ec;
    fs::path target = name;
    // A link keeps pointing to the file it names, which is the one replaced.
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, text);

    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fchmod(fd, exists ? (st.st_mode & 07777) : default_mode()) == 0 ? 0 : errno;
    if (err == 0) err = write_all(fd, text.data(), text.size());
    // On disk before it takes the name; a file system that cannot sync has nothing to wait for.
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
    if (const int closed = close_fd(fd); err == 0) err = closed;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) fs::remove(temp, ec);
    return err;
}

}  // namespace

bool replace_text_file(const std::string& name, std::string_view text, std::string* message) {
    const int err = replace_file(name, text);
    if (err != 0 && message) *message = writing_problem(name, err);
    return err == 0;
}

}  // namespace harvo
