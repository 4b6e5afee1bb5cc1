#pragma once
// The daemon's log lines on standard output:
//   2026-01-02T03:04:05.123456Z  INFO zq_local_api: message key=value
// Level filter from SPDLOG_LEVEL ("info", "warn", "zq_local_api=debug,warn"); colours
// unless NO_COLOR is set. Every line is flushed, because supervisors and tests wait on it;
// a line that standard output does not take (closed, read-only, a reader gone) is dropped.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zq::log {

enum class Level { trace, debug, info, warn, error };

inline constexpr std::string_view default_target = "zq_local_api";

using Field = std::pair<std::string_view, std::string_view>;

// Reads SPDLOG_LEVEL and NO_COLOR once. Safe to call again (tests).
void init();
// `directives` as in SPDLOG_LEVEL; false when they do not parse (the filter is then "info").
bool set_filter(std::string_view directives);
void set_colour(bool on);

bool enabled(Level level, std::string_view target = default_target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The line as written, without the final line feed; for tests of the layout.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::info, default_target, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::warn, default_target, message, fields);
}
inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::error, default_target, message, fields);
}
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::debug, default_target, message, fields);
}

}  // namespace zq::log
