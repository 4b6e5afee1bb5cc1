#pragma once
// The static setup UI: files under one directory, "index.html" for a directory and for
// every path that names no file, content types by extension, Last-Modified with the
// conditional headers, and single byte ranges. Files are streamed, never read whole.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zq-local-api/http/http.hpp"

namespace zq::api {

// Open descriptors kept for recently served files, all threads together; each thread
// may go one over it while its own cache is empty.
inline constexpr std::size_t static_file_cache_budget = 64;

Response serve_static(const std::filesystem::path& root, const Request& req);

// The path below the root that a request path names: percent-decoded, "." and empty
// segments dropped; none when it cannot be decoded or tries to leave the root ("..").
std::optional<std::string> static_relative_path(std::string_view request_path);

std::string_view content_type_for(std::string_view file_name);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
// IMF-fixdate, the obsolete RFC 850 form and asctime; none when none fits.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace zq::api
