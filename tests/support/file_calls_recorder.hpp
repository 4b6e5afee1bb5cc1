#pragma once
// Test helpers around the writer's file-system calls: a recorder that logs each call in
// order (and can make one fsync fail), and a watchdog that frees a writer stuck on a FIFO
// so a regression fails instead of hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zq-common/atomic_file.hpp"

namespace zq::testing {

// While alive, the writer's calls go through here. Names are the paths given to open and
// the names given to openat; each fd is logged under the name it was opened with.
class FileCallRecorder {
public:
    FileCallRecorder() {
        std::lock_guard lock(state().m);
        state().reset();
        previous_ = zq::common::set_file_calls_for_testing(&table);
    }
    FileCallRecorder(const FileCallRecorder&) = delete;
    FileCallRecorder& operator=(const FileCallRecorder&) = delete;
    ~FileCallRecorder() { zq::common::set_file_calls_for_testing(previous_); }

    // fsync of the fd opened under `name` fails with `err` from now on.
    void fail_fsync_of(std::string name, int err = EIO) {
        std::lock_guard lock(state().m);
        state().fail_fsync = std::move(name);
        state().fail_errno = err;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(state().m);
        return state().events;
    }
    // Only the events that start with one of `kinds` ("fsync", "rename", ...).
    std::vector<std::string> events_of(std::initializer_list<std::string_view> kinds) const {
        std::vector<std::string> out;
        for (const auto& e : events())
            for (auto k : kinds)
                if (e.rfind(std::string(k) + " ", 0) == 0) out.push_back(e);
        return out;
    }
    // The permission bits of the file under `name` when its first byte was written.
    std::optional<mode_t> mode_at_first_write(const std::string& name) const {
        std::lock_guard lock(state().m);
        auto it = state().first_write_mode.find(name);
        if (it == state().first_write_mode.end()) return std::nullopt;
        return it->second;
    }

private:
    struct State {
        std::mutex m;
        std::vector<std::string> events;
        std::map<int, std::string> names;
        std::map<int, bool> written;
        std::map<std::string, mode_t> first_write_mode;
        std::string fail_fsync;
        int fail_errno = EIO;
        void reset() {
            events.clear();
            names.clear();
            written.clear();
            first_write_mode.clear();
            fail_fsync.clear();
            fail_errno = EIO;
        }
    };
    static State& state() {
        static State s;
        return s;
    }
    static void log(std::string e) {
        std::lock_guard lock(state().m);
        state().events.push_back(std::move(e));
    }
    static std::string name_of(int fd) {
        std::lock_guard lock(state().m);
        auto it = state().names.find(fd);
        return it == state().names.end() ? "fd" + std::to_string(fd) : it->second;
    }
    static int opened(int fd, const std::string& name) {
        if (fd >= 0) {
            std::lock_guard lock(state().m);
            state().names[fd] = name;
            state().written[fd] = false;
        }
        return fd;
    }
    static std::string octal(mode_t m) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m));
        return buf;
    }

    static int rec_open(const char* path, int flags, mode_t mode) {
        log(std::string("open ") + path);
        return opened(::open(path, flags, mode), path);
    }
    static int rec_openat(int dirfd, const char* name, int flags, mode_t mode) {
        log(std::string("create ") + name);
        return opened(::openat(dirfd, name, flags, mode), name);
    }
    static int rec_unlinkat(int dirfd, const char* name, int flags) {
        log(std::string("unlink ") + name);
        return ::unlinkat(dirfd, name, flags);
    }
    static int rec_fchmod(int fd, mode_t mode) {
        log("fchmod " + name_of(fd) + " " + octal(mode));
        return ::fchmod(fd, mode);
    }
    static int rec_fchown(int fd, uid_t uid, gid_t gid) {
        log("fchown " + name_of(fd) + " " + std::to_string(uid) + ":" + std::to_string(gid));
        return ::fchown(fd, uid, gid);
    }
    static ssize_t rec_write(int fd, const void* data, size_t size) {
        bool first = false;
        std::string name = name_of(fd);
        {
            std::lock_guard lock(state().m);
            first = !state().written[fd];
            state().written[fd] = true;
        }
        if (first) {
            struct stat st {};
            ::fstat(fd, &st);
            std::lock_guard lock(state().m);
            state().first_write_mode[name] = st.st_mode & 07777;
            state().events.push_back("write " + name);
        }
        return ::write(fd, data, size);
    }
    static int rec_fsync(int fd) {
        std::string name = name_of(fd);
        log("fsync " + name);
        int err = 0;
        {
            std::lock_guard lock(state().m);
            if (!state().fail_fsync.empty() && state().fail_fsync == name) err = state().fail_errno;
        }
        if (err) {
            errno = err;
            return -1;
        }
        return ::fsync(fd);
    }
    static int rec_renameat(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
        log(std::string("rename ") + oldname + " " + newname);
        return ::renameat(olddirfd, oldname, newdirfd, newname);
    }
    static int rec_close(int fd) {
        log("close " + name_of(fd));
        {
            std::lock_guard lock(state().m);
            state().names.erase(fd);
            state().written.erase(fd);
        }
        return ::close(fd);
    }

    static inline const zq::common::FileCalls table{rec_open,  rec_openat, rec_unlinkat, rec_fchmod, rec_fchown,
                                                    rec_write, rec_fsync,  rec_renameat, rec_close};
    const zq::common::FileCalls* previous_ = nullptr;
};

// Frees a writer blocked on a FIFO at `path` (by opening its read end) when the write has
// not ended within `limit`; the test then fails on what it sees instead of hanging.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::filesystem::path path, std::chrono::seconds limit = std::chrono::seconds(20))
        : thread_([this, path = std::move(path), limit] {
              std::unique_lock lock(m_);
              if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
              fired_ = true;
              reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          }) {}
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;
    ~FifoWatchdog() { stop(); }
    // Ends the watch; true when it had to free a blocked writer.
    bool stop() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
        return fired_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    int reader_ = -1;
    std::thread thread_;
};

}  // namespace zq::testing
