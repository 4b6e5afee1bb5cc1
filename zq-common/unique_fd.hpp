#pragma once
// A descriptor closed with its holder. The closing call may be given, so that the file-call
// table tests put in place sees each close in its order.

#include <unistd.h>

#include <utility>

namespace zq::common {

class UniqueFd {
public:
    using Close = int (*)(int);

    UniqueFd() = default;
    explicit UniqueFd(int fd, Close close = ::close) : fd_(fd), close_(close) {}
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), close_(other.close_) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            close_ = other.close_;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) close_(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    Close close_ = ::close;
};

}  // namespace zq::common
