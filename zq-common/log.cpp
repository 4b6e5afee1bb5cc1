/*
 * Writes level-filtered log lines to stdout, with a filter that follows spdlog's SPDLOG_LEVEL
 * syntax. init reads the environment; set_filter parses the directives into a fresh Filter and
 * swaps it in under an exclusive lock. write checks enabled under a shared lock, formats the line
 * outside any lock, and then takes output_mutex so lines from different threads never interleave.
 */
#include "zq-common/log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace zq::log {
namespace {

// spdlog's levels: ours plus "critical" (shows none of ours but nothing below) and "off".
constexpr int level_critical = 5;
// Levels 0..4 index level_text, so a threshold of 5 or 6 lets none of them pass.
constexpr int level_off = 6;

struct Filter {
    int global = static_cast<int>(Level::info);
    // std::less<> allows enabled to look up a string_view target without building a string.
    std::map<std::string, int, std::less<>> targets;
};

std::shared_mutex filter_mutex;
Filter filter;
std::atomic<bool> colour{true};
std::mutex output_mutex;

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int level_from_name(std::string_view raw) {
    std::string name(raw);
    // ASCII-only lower-casing, so "WARN" and "Warn" both match "warn".
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (name == "trace") return 0;
    if (name == "debug") return 1;
    if (name == "info") return 2;
    if (name == "warn" || name == "warning") return 3;
    if (name == "err" || name == "error") return 4;
    if (name == "critical") return level_critical;
    if (name == "off") return level_off;
    return -1;
}

constexpr std::string_view level_text[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view level_colour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked, so the loop resumes after the n bytes written.
        // EINTR is retried, and any other error drops the rest of the line.
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed stdout must not stop the daemon
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool set_filter(std::string_view directives) {
    // spdlog's syntax: comma-separated entries, "name=level" for one target and a bare
    // level for all; entries that do not name a level are skipped.
    Filter next;
    bool any = false;
    while (!directives.empty()) {
        std::size_t comma = directives.find(',');
        std::string_view entry = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        std::size_t eq = entry.find('=');
        // An entry with no '=' is a bare level for all targets, and so is one with an empty name
        // such as "=debug"; "net=debug,warn" sets net to debug and every other target to warn.
        std::string_view target = eq == std::string_view::npos ? std::string_view{} : trim_spaces(entry.substr(0, eq));
        std::string_view value = trim_spaces(eq == std::string_view::npos ? entry : entry.substr(eq + 1));
        int level = level_from_name(value);
        // When no entry names a level, the filter is still replaced by a default one (info for
        // all, no targets), and false is returned.
        if (level < 0) continue;
        any = true;
        if (target.empty()) {
            next.global = level;
        } else {
            next.targets.insert_or_assign(std::string(target), level);
        }
    }
    // The new filter is built without the lock, so readers wait only for the move.
    std::unique_lock lock(filter_mutex);
    filter = std::move(next);
    return any;
}

void set_colour(bool on) { colour.store(on); }

void init() {
    const char* directives = std::getenv("SPDLOG_LEVEL");
    set_filter(directives ? directives : "info");
    // Any value of NO_COLOR, even an empty one, turns colour off.
    set_colour(std::getenv("NO_COLOR") == nullptr);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(filter_mutex);
    int threshold = filter.global;
    // A target's own level replaces the global one in both directions: with "net=trace,error", net
    // logs trace while the others need error.
    if (auto it = filter.targets.find(target); it != filter.targets.end()) threshold = it->second;
    return static_cast<int>(level) >= threshold;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool with_colour) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    // The date and time take 19 characters, and ".%06ldZ" adds 9 more (microseconds), so 28
    // characters fit in the 40-byte buffer.
    std::size_t stamp_len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    stamp_len += static_cast<std::size_t>(
        snprintf(stamp + stamp_len, sizeof stamp - stamp_len, ".%06ldZ", now.tv_nsec / 1000));

    auto index = static_cast<std::size_t>(level);
    std::string line;
    line.reserve(96 + message.size());
    line.append(stamp, stamp_len).push_back(' ');
    // Only the level text and the field keys get colour codes, each followed by a reset.
    if (with_colour) line.append(level_colour[index]);
    line.append(level_text[index]);
    if (with_colour) line.append("\x1b[0m");
    line.push_back(' ');
    line.append(target).append(": ").append(message);
    for (const auto& [key, value] : fields) {
        line.push_back(' ');
        if (with_colour) line.append("\x1b[3m");
        line.append(key);
        if (with_colour) line.append("\x1b[0m");
        line.push_back('=');
        line.append(value);
    }
    return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    std::string line = format_line(level, target, message, fields, colour.load());
    // format_line returns the line without a line feed, so it is added here before the single
    // locked write.
    line.push_back('\n');
    std::lock_guard lock(output_mutex);
    write_all(line);
}

}  // namespace zq::log
