#pragma once
// The plain request and response that handlers see. The HTTP/1.1 connection code
// (server.cpp, response_writer.cpp, listener.cpp) is the only place that knows Beast.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zq-common/expected.hpp"
#include "zq-common/unique_fd.hpp"

namespace zq::api {

enum class Method { get, head, put, post, other };

class ClientPresence;

// Header names as received; lookups ignore case.
using Headers = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);
// The first value of a header, or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
    Method method = Method::get;
    std::string target;  // as sent, query included
    std::string path;    // the target without its query
    Headers headers;
    // The body, for routes that read one; none when the route reads no body, or (for a
    // route whose body is optional) when the body was refused.
    std::optional<std::string> body;
    // Whether the client still waits for the answer, for a handler that may wait; none when
    // nobody watches the client (its answer is given at once).
    std::shared_ptr<ClientPresence> presence;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// An open file sent from `offset`, `length` bytes, without reading it whole. The
// descriptor may be shared (an open-file cache); it closes with its last holder.
class FileBody {
public:
    FileBody(std::shared_ptr<const common::UniqueFd> fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), length_(length) {}
    FileBody(FileBody&&) noexcept = default;
    FileBody& operator=(FileBody&&) noexcept = default;
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    int fd() const { return fd_ ? fd_->get() : -1; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t length() const { return length_; }
    // The same file from `offset`, `length` bytes.
    FileBody slice(std::uint64_t offset, std::uint64_t length) && {
        FileBody out(std::move(*this));
        out.offset_ = offset;
        out.length_ = length;
        return out;
    }

private:
    std::shared_ptr<const common::UniqueFd> fd_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
};

// A body sent chunk by chunk as it is produced (chunked): each call gives the next chunk;
// none ends the body. Runs on the connection's executor; it may wait.
using StreamBody = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;  // replaces `body` when set
    StreamBody stream;             // replaces `body` when set

    // Replaces every header of that name.
    void set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    // `json` is already serialized compact JSON.
    static Response json(std::string json, unsigned status = 200);
};

// The error of every handler: a message and a status, answered as {"error":message}.
struct ApiError {
    unsigned status = 500;
    std::string message;

    static ApiError bad_request(std::string message) { return {400, std::move(message)}; }
    static ApiError unauthorized(std::string message) { return {401, std::move(message)}; }
    static ApiError conflict(std::string message) { return {409, std::move(message)}; }
    static ApiError internal(std::string message) { return {500, std::move(message)}; }

    Response to_response() const;
    bool operator==(const ApiError&) const = default;
};

// What a handler returns.
using Reply = Expected<Response, ApiError>;

}  // namespace zq::api
