#pragma once
// The route table. Paths match exactly; a GET route answers HEAD too; a listed path asked
// with another method answers 405 with "allow"; everything else goes to the fallback
// (the static setup UI when configured, else 404).
//
// Registering, in the order of the route table (see routes.cpp):
//
//     router.add(Method::get, "/api/v1/install/progress",
//                [svc](const Request&) -> Reply { return Response::json(...); });
//     router.add_json<SetupDraftRequest>(Method::put, "/api/v1/setup/draft",
//                [svc](const Request& req, SetupDraftRequest body) -> Reply { ... });
//
// Handlers return a Reply (a Response or an ApiError) or, when they must wait without
// holding a thread, boost::asio::awaitable<Reply>. A JSON-body route reads its body before
// the handler runs and refuses it with the plain-text answers (415, 413, 400, 422), so the
// handler (and its write guard) never sees a bad body. `add_optional_json` hands the
// handler none instead of refusing. Each returns its route, so that a pure read can be
// marked `cancellable`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zq-common/json.hpp"
#include "zq-local-api/http/http.hpp"

namespace zq::api {

inline constexpr std::size_t body_limit = 65536;

enum class BodyRule { none, json, optional_json };

struct Route {
    Method method;
    std::string path;
    BodyRule body;
    std::function<boost::asio::awaitable<Response>(Request&)> invoke;
    // Whether the handler's waits are cut when its client goes away. Only a route without
    // side effects may be; any other runs to its end, with nobody to answer.
    bool cancellable = false;
    // Whether the handler may wait (it gives an awaitable): only then is its client watched
    // while it runs.
    bool waits = true;
    // Whether a client that ends its input while the handler runs is taken for gone, as a
    // proxy gives up a client that closes: only for a pure read that waits on work others
    // share. Any other client may still read its answer after shutting down its sending side.
    bool gone_at_end_of_input = false;
};

// The plain-text refusals of a request body.
namespace body_refusal {
inline constexpr std::string_view content_type = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view too_large = "Failed to buffer the request body: length limit exceeded";
Response unsupported_media_type();
Response payload_too_large();
Response buffer_failed(std::string_view cause);
Response parse_failed(const json::Error& error);
}  // namespace body_refusal

// A "content-type" of application/json or application/*+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value);

class Router {
public:
    struct Match {
        const Route* route = nullptr;
        std::string allow;  // set when the path is listed but not for this method
    };

    template <class F>
    Route& add(Method method, std::string path, F handler) {
        Route& route = add_route(method, std::move(path), BodyRule::none,
                                 [h = std::move(handler)](Request& req) -> boost::asio::awaitable<Response> {
                                     co_return finish(co_await call(h, std::as_const(req)));
                                 });
        route.waits = !returns_reply<F, const Request&>;
        return route;
    }

    template <class Body, class F>
    Route& add_json(Method method, std::string path, F handler) {
        return add_route(method, std::move(path), BodyRule::json,
                  [h = std::move(handler)](Request& req) -> boost::asio::awaitable<Response> {
                      auto body = json::read_body<Body>(req.body ? *req.body : std::string_view{});
                      // A handler that waits keeps what it was sent only once.
                      req.body.reset();
                      if (!body) co_return body_refusal::parse_failed(body.error());
                      co_return finish(co_await call(h, std::as_const(req), std::move(*body)));
                  });
    }

    template <class Body, class F>
    Route& add_optional_json(Method method, std::string path, F handler) {
        return add_route(method, std::move(path), BodyRule::optional_json,
                  [h = std::move(handler)](Request& req) -> boost::asio::awaitable<Response> {
                      std::optional<Body> body;
                      if (req.body) {
                          if (auto parsed = json::read_body<Body>(*req.body)) body = std::move(*parsed);
                          req.body.reset();
                      }
                      co_return finish(co_await call(h, std::as_const(req), std::move(body)));
                  });
    }

    void set_static_dir(std::optional<std::filesystem::path> dir) { static_dir_ = std::move(dir); }

    Match find(Method method, std::string_view path) const;
    // Unlisted paths: the static setup UI, or 404.
    Response fallback(const Request& req) const;

private:
    Route& add_route(Method method, std::string path, BodyRule body,
                     std::function<boost::asio::awaitable<Response>(Request&)> invoke);

    template <class F, class... Args>
    static constexpr bool returns_reply = std::is_same_v<std::invoke_result_t<const F&, Args...>, Reply>;

    template <class F, class... Args>
    static boost::asio::awaitable<Reply> call(const F& f, Args&&... args) {
        if constexpr (returns_reply<F, Args...>) {
            co_return f(std::forward<Args>(args)...);
        } else {
            co_return co_await f(std::forward<Args>(args)...);
        }
    }
    static Response finish(Reply reply) {
        return reply ? std::move(*reply) : reply.error().to_response();
    }

    std::vector<Route> routes_;
    std::optional<std::filesystem::path> static_dir_;
};

// Sets the seven security headers last, replacing any of the same name.
void apply_security_headers(Response& res);

}  // namespace zq::api
