/*
 * Serves GET and HEAD requests from files under one root directory. The request path is first
 * decoded into a relative path that cannot climb out of the root. The target is then looked up,
 * using a per-thread cache of open descriptors that is checked against a fresh stat on every
 * request. A response is built with Last-Modified, the conditional headers and at most one byte
 * range, and its body is a FileBody over the shared descriptor. A directory named without a
 * trailing slash is redirected, any other directory serves its index.html, and everything that
 * names nothing falls back to the root's index.html, or to 404 when that is missing.
 */
#include "zq-local-api/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "zq-common/text.hpp"
#include "zq-common/unique_fd.hpp"

namespace zq::api {
namespace {

// Shared by the cache and the responses being sent from it.
using SharedFd = std::shared_ptr<const common::UniqueFd>;

// For a directory, fd is null and st comes from stat. For a file, st describes the opened
// descriptor itself, or it is the cached stat that matched.
struct OpenFile {
    SharedFd fd;
    struct stat st {};
};

// Descriptors of recently served files, per thread: a request costs a stat instead of
// an open and a close, which in a threaded process contend on the descriptor table. An
// entry is used only while the path still names the same unchanged file.
struct CachedFile {
    std::string path;
    struct stat st {};
    SharedFd fd;
};
// Upper bound on the entries in each thread's list; the global budget can make a thread evict
// sooner.
constexpr std::size_t file_cache_size = 16;
// All threads together keep about `static_file_cache_budget` of them, so that the
// descriptors the cache holds do not grow with the number of threads.
std::atomic<std::size_t> cached_files{0};
// The destructor runs when a thread exits and removes that thread's entries from the global count,
// so the count matches the entries that are still live.
struct FileCache {
    std::vector<CachedFile> entries;
    ~FileCache() { cached_files -= entries.size(); }
};
thread_local FileCache file_cache;

// Device and inode catch a file that was replaced. Size, mtime and ctime down to the nanosecond
// catch one rewritten in place. Either case is a cache miss.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Regular files and directories only; a FIFO or a device is never opened.
std::optional<OpenFile> open_entry(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is served as that file.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return OpenFile{nullptr, st};
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    for (auto& entry : file_cache.entries) {
        if (entry.path == path && same_file(entry.st, st)) return OpenFile{entry.fd, entry.st};
    }
    // O_NONBLOCK keeps the open from waiting if the path became a FIFO after the stat. The fstat
    // below rejects anything that is not a regular file.
    common::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.ok()) return std::nullopt;
    OpenFile f{std::make_shared<const common::UniqueFd>(std::move(opened)), {}};
    // Taking st from fstat ties the cached stat to exactly the descriptor being cached, not to
    // whatever the path named at the earlier stat.
    if (::fstat(f.fd->get(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) return std::nullopt;
    auto& entries = file_cache.entries;
    // Any older entry for the same path is dropped before the new one is added. erase_if returns
    // how many it removed, and that is taken off the global count.
    cached_files -= std::erase_if(entries, [&](const CachedFile& e) { return e.path == path; });
    // At most one entry, the oldest at the front, is evicted, and none when the list is empty.
    // Example: the budget of 64 is reached and this thread holds 3 entries; it drops one and adds
    // one, so the total stays 64.
    if (!entries.empty() && (entries.size() >= file_cache_size || cached_files >= static_file_cache_budget)) {
        entries.erase(entries.begin());
        --cached_files;
    }
    entries.push_back({path, f.st, f.fd});
    ++cached_files;
    return f;
}

// Both ends are inclusive byte offsets.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;
};

// none means the full file is sent with 200, single means 206, and unsatisfiable means 416.
enum class RangeResult { none, single, unsatisfiable };

// One "bytes=" range; several ranges or a malformed header are ignored (full answer).
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    constexpr std::string_view unit = "bytes=";
    // The unit is matched case-insensitively, so "Bytes=" is accepted.
    if (header.size() < unit.size() || !iequals(header.substr(0, unit.size()), unit)) return RangeResult::none;
    std::string_view spec = header.substr(unit.size());
    while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
    while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
    // A list of ranges is not served in parts; the whole file goes out instead.
    if (spec.find(',') != std::string_view::npos) return RangeResult::none;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::none;
    auto number = [](std::string_view digits, std::uint64_t& value) {
        // At most 19 digits, so the value stays below 10^19, which fits in 64 bits.
        if (digits.empty() || digits.size() > 19) return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::uint64_t first = 0, last = 0;
    // A suffix range "-N" means the last N bytes. With size 1000, "bytes=-200" gives 800-999,
    // "-5000" gives 0-999, and "-0" or an empty file gives 416.
    if (a.empty()) {
        if (!number(b, last)) return RangeResult::none;
        if (last == 0 || size == 0) return RangeResult::unsatisfiable;
        out = {last >= size ? 0 : size - last, size - 1};
        return RangeResult::single;
    }
    if (!number(a, first)) return RangeResult::none;
    // An open end "N-" runs to the last byte. With size 0, last is set to 0, but the first >= size
    // check below still returns unsatisfiable.
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!number(b, last) || last < first) {
        return RangeResult::none;
    }
    // A start past the end gives 416, and the end is clamped. With size 1000, "bytes=500-5000"
    // gives 500-999.
    if (first >= size) return RangeResult::unsatisfiable;
    out = {first, std::min(last, size - 1)};
    return RangeResult::single;
}

// Checks are applied in this order: If-Unmodified-Since (412), If-Modified-Since (304), Range (416
// or 206), otherwise 200 with the whole file.
Response file_response(const Request& req, OpenFile file, std::string_view name) {
    const std::uint64_t size = static_cast<std::uint64_t>(file.st.st_size);
    // Only whole seconds are compared, matching the one-second resolution of HTTP dates.
    const std::time_t mtime = file.st.st_mtim.tv_sec;
    std::string last_modified = http_date(mtime);
    FileBody whole(file.fd, 0, size);

    // If-Unmodified-Since before If-Modified-Since; dates that do not parse are ignored.
    if (auto h = req.header("if-unmodified-since")) {
        // The file changed after the client's date, so the precondition fails with 412.
        if (auto since = parse_http_date(*h); since && mtime > *since) {
            Response refused = Response::empty(412);
            refused.headers.emplace_back("last-modified", last_modified);
            return refused;
        }
    }
    // If-Modified-Since is skipped whenever an If-None-Match header is present. Example: a file
    // modified at the client's exact date gets 304.
    if (auto h = req.header("if-modified-since"); h && !req.header("if-none-match")) {
        if (auto since = parse_http_date(*h); since && mtime <= *since) {
            Response unchanged = Response::empty(304);
            unchanged.headers.emplace_back("last-modified", last_modified);
            return unchanged;
        }
    }

    auto range_header = req.header("range");
    // If-Range must equal the Last-Modified text exactly. Any other value, an entity tag included,
    // drops the Range, and the whole file is sent.
    if (auto if_range = req.header("if-range"); if_range && *if_range != last_modified) range_header.reset();
    ByteRange range{};
    RangeResult kind = range_header ? parse_range(*range_header, size, range) : RangeResult::none;
    if (kind == RangeResult::unsatisfiable) {
        Response refused = Response::empty(416);
        refused.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
        return refused;
    }

    Response res;
    res.headers.emplace_back("content-type", std::string(content_type_for(name)));
    res.headers.emplace_back("last-modified", std::move(last_modified));
    res.headers.emplace_back("accept-ranges", "bytes");
    if (kind == RangeResult::single) {
        res.status = 206;
        res.headers.emplace_back("content-range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(size));
        // The slice length counts both ends: 500-999 is 500 bytes.
        res.file = std::move(whole).slice(range.first, range.last - range.first + 1);
    } else {
        res.file = std::move(whole);
    }
    return res;
}

// A directory's "index.html", opened; none when missing.
std::optional<OpenFile> open_index(const std::string& dir) {
    // open_entry also accepts a directory, so a directory named index.html is rejected on the next
    // line.
    auto f = open_entry(dir + "/index.html");
    if (f && !S_ISREG(f->st.st_mode)) return std::nullopt;
    return f;
}

}  // namespace

// Decoding happens before the split on slashes, so "%2F" acts as a separator and "%2e%2e" becomes
// a ".." segment that is refused. "/a//./b/" gives "a/b", and "/" gives the empty root path.
std::optional<std::string> static_relative_path(std::string_view request_path) {
    std::string decoded;
    decoded.reserve(request_path.size());
    for (std::size_t i = 0; i < request_path.size(); ++i) {
        char c = request_path[i];
        if (c == '%') {
            // Two characters must follow each '%', so a trailing "%4" or "%" fails.
            if (i + 2 >= request_path.size()) return std::nullopt;
            int hi = text::hex_digit(request_path[i + 1]), lo = text::hex_digit(request_path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Any byte may be decoded here, "%00" included; the segment check below refuses NUL.
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    std::string out;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty segments come from leading, doubled or trailing slashes.
        if (segment.empty() || segment == ".") continue;
        // ".." would leave the root; a NUL or a backslash has no business in a UI path.
        if (segment == ".." || segment.find('\0') != std::string_view::npos ||
            segment.find('\\') != std::string_view::npos)
            return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(segment);
    }
    return out;
}

// The extension is whatever follows the last dot of the base name, matched case-insensitively, so
// "APP.JS" is JavaScript. A name with no dot, or whose only dot comes first such as ".env", gets
// octet-stream.
std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "application/xml"},
        {"pdf", "application/pdf"},
    };
    std::size_t slash = file_name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        std::string_view ext = base.substr(dot + 1);
        for (const auto& [e, type] : types) {
            if (iequals(e, ext)) return type;
        }
    }
    return "application/octet-stream";
}

namespace {
constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// The fixed day and month tables keep the names in English whatever the locale.
std::string http_date(std::time_t t) {
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[40];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[utc.tm_wday], utc.tm_mday,
             month_names[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

// A format matches only when it consumes the whole text. timegm then reads the parsed fields as
// UTC.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::string s(text);
    static constexpr const char* formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    for (const char* format : formats) {
        tm parsed{};
        const char* end = strptime(s.c_str(), format, &parsed);
        if (end && *end == '\0') return timegm(&parsed);
    }
    return std::nullopt;
}

// The method is checked before the path, so a POST to any path gets 405 with Allow.
Response serve_static(const std::filesystem::path& root, const Request& req) {
    if (req.method != Method::get && req.method != Method::head) {
        Response res = Response::empty(405);
        res.headers.emplace_back("allow", "GET,HEAD");
        return res;
    }
    const std::string base = root.string();
    // The fallback goes through file_response, so conditional and Range headers still apply to the
    // root's index.html.
    auto not_found = [&]() -> Response {
        if (auto index = open_index(base)) return file_response(req, *index, "index.html");
        return Response::empty(404);
    };
    auto relative = static_relative_path(req.path);
    if (!relative) return not_found();
    // An empty relative path names the root itself, which then takes the directory branch.
    std::string full = relative->empty() ? base : base + "/" + *relative;
    auto entry = open_entry(full);
    if (!entry) return not_found();
    if (S_ISDIR(entry->st.st_mode)) {
        // A directory named without its slash: send the browser to it, so relative links work.
        if (!req.path.empty() && req.path.back() != '/') {
            Response res = Response::empty(307);
            // Built from the cleaned path, so "//host" can never become an off-site redirect.
            res.headers.emplace_back("location", relative->empty() ? "/" : "/" + *relative + "/");
            return res;
        }
        // A directory without index.html is not listed; it falls back to the root's index.
        auto index = open_index(full);
        if (!index) return not_found();
        return file_response(req, *index, "index.html");
    }
    // The content type comes from the relative path's extension.
    return file_response(req, *entry, *relative);
}

}  // namespace zq::api
