#include "core/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <system_error>

#include "core/interrupts.h"

namespace harvo {

namespace {

namespace fs = std::filesystem;

// A replacement's text goes to its file in blocks of this size.
constexpr std::size_t kBlock = std::size_t{1} << 16;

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

}  // namespace

// The text of one output on its way to disk: each line at its end (in place),
// or in blocks into a temporary file that takes the name at the close.
class OutputBuffer : public std::streambuf {
  public:
    bool open_in_place(const std::string& name, FailureHandler on_failure) {
        start(name, std::move(on_failure));
        by_line_ = true;
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return opening_failed(errno);
        struct stat st {};
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        return true;
    }

    bool open_replacing(const std::string& name, FailureHandler on_failure) {
        start(name, std::move(on_failure));
        by_line_ = false;
        std::error_code ec;
        fs::path target = name;
        // A link keeps pointing to the file it names, which is the one replaced.
        if (fs::is_symlink(target, ec)) {
            const fs::path resolved = fs::weakly_canonical(target, ec);
            if (!ec) target = resolved;
        }
        struct stat st {};
        const bool exists = ::stat(target.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            fd_ = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            return fd_ >= 0 || opening_failed(errno);
        }
        // A file the user may not write stays as it is, as it would when written in place.
        if (exists && ::access(target.c_str(), W_OK) != 0) return opening_failed(errno);
        const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
        target_ = target.string();
        temp_ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = create_temporary_file(temp_);
        if (fd_ < 0) {
            const int err = errno;
            temp_.clear();
            return opening_failed(err);
        }
        if (::fchmod(fd_, exists ? (st.st_mode & 07777) : default_mode()) != 0) {
            const int err = errno;
            drop();
            return opening_failed(err);
        }
        return true;
    }

    // Writes what is left and closes the file; a replacement then takes its
    // name, with to_disk once it is on disk. False when some write failed
    // (reported).
    bool close(bool to_disk = false) {
        if (fd_ < 0) return !failed_;
        if (!write_pending(pending_.size())) return false;
        int err = 0;
        // A file system that cannot sync has nothing to wait for.
        if (to_disk && !temp_.empty() && ::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && !temp_.empty()) err = rename_temporary_file(temp_, target_);
        if (err != 0) {
            fail(err);
            return false;
        }
        temp_.clear();
        return true;
    }

    // Closes the file without writing what is left; a temporary file is removed.
    void drop() {
        pending_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!temp_.empty()) remove_temporary_file(temp_);
        temp_.clear();
    }

    bool is_open() const { return fd_ >= 0; }
    bool ok() const { return !failed_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }
    const std::string& reason() const { return reason_; }

  protected:
    int_type overflow(int_type c) override {
        if (fd_ < 0) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_.push_back(traits_type::to_char_type(c));
        if ((by_line_ ? c == '\n' : pending_.size() >= kBlock) && !write_pending(pending_.size()))
            return traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (fd_ < 0) return 0;
        const std::size_t count = static_cast<std::size_t>(n);
        if (by_line_) {
            pending_.append(s, count);
            // Only the text just added can hold an end of line: earlier ones are written.
            const std::size_t end = pending_.rfind('\n');
            if (end != std::string::npos && !write_pending(end + 1)) return 0;
        } else if (pending_.size() + count < kBlock) {
            pending_.append(s, count);
        } else {
            // A large piece goes to the file as it is, after what was gathered.
            if (!write_pending(pending_.size())) return 0;
            if (const int err = write_all(fd_, s, count); err != 0) {
                fail(err);
                return 0;
            }
        }
        return n;
    }

    int sync() override {
        if (fd_ < 0) return failed_ ? -1 : 0;
        return write_pending(pending_.size()) ? 0 : -1;
    }

  private:
    // An earlier file still open is finished: a line-by-line one closed, a
    // replacement not committed dropped.
    void start(const std::string& name, FailureHandler on_failure) {
        if (by_line_) close();
        drop();
        name_ = name;
        error_.clear();
        reason_.clear();
        failed_ = false;
        regular_ = false;
        handler_ = std::move(on_failure);
    }

    bool opening_failed(int err) {
        reason_ = std::strerror(err);
        error_ = with_reason("Problems opening the file: " + name_, reason_);
        return false;
    }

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
        reason_ = std::strerror(err);
        error_ = with_reason("Problems writing the file: " + name_, reason_);
        drop();
        std::error_code ec;
        if (regular_) fs::remove(name_, ec);
        if (handler_) handler_(error_);
    }

    int fd_ = -1;
    bool by_line_ = true;
    bool regular_ = false;  // written in place into a regular file: removed when cut short
    bool failed_ = false;
    std::string name_;    // the name the user gave
    std::string target_;  // the file a replacement takes the place of
    std::string temp_;    // the replacement's temporary file; empty when written in place
    std::string error_;
    std::string reason_;  // the system's text for the errno of the call that failed
    std::string pending_;
    FailureHandler handler_;
};

OutputStream::OutputStream() : std::ostream(nullptr), buf_(std::make_unique<OutputBuffer>()) { rdbuf(buf_.get()); }

OutputStream::~OutputStream() = default;

bool OutputStream::is_open() const { return buf_->is_open(); }

bool OutputStream::ok() const { return buf_->ok(); }

const std::string& OutputStream::name() const { return buf_->name(); }

const std::string& OutputStream::error() const { return buf_->error(); }

const std::string& OutputStream::reason() const { return buf_->reason(); }

bool OutputStream::opened(bool success) {
    clear(success ? std::ios::goodbit : std::ios::badbit);
    return success;
}

bool OutputStream::closed(bool whole) {
    if (!whole) setstate(std::ios::badbit);
    return whole;
}

ReplacementFile::~ReplacementFile() { buffer().drop(); }

bool ReplacementFile::open(const std::string& name, FailureHandler on_failure) {
    return opened(buffer().open_replacing(name, std::move(on_failure)));
}

bool ReplacementFile::commit(bool to_disk) { return closed(buffer().close(to_disk)); }

void ReplacementFile::discard() { buffer().drop(); }

OutputFile::~OutputFile() { buffer().close(); }

bool OutputFile::open(const std::string& name, FailureHandler on_failure) {
    return opened(buffer().open_in_place(name, std::move(on_failure)));
}

bool OutputFile::close() { return closed(buffer().close()); }

bool replace_file(const std::string& name, std::string_view bytes, OutputProblem* problem) {
    ReplacementFile file;
    if (file.open(name)) {
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (file.commit(true)) return true;
    }
    if (problem) *problem = {file.error(), file.reason()};
    return false;
}

std::string with_reason(std::string message, std::string_view reason) {
    if (!reason.empty()) message.append(" (").append(reason).append(")");
    return message;
}

}  // namespace harvo
