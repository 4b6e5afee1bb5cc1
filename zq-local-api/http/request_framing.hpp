#pragma once
// How a request's body is delimited, checked before any of it is read. Only one
// final "chunked" coding or a single Content-Length is understood; anything else
// could be read one way here and another way by a proxy in front, so such a request
// is answered and its connection closed.

#include <string>
#include <string_view>

#include "zq-local-api/http/http.hpp"

namespace zq::api {

// 0 when the framing is sound; else the status to answer with before closing: 501
// for a transfer coding other than chunked, 400 for every other fault.
unsigned framing_refusal(const Headers& headers, unsigned version);

// An absolute-form target ("http://host:port/path?query") as the origin form it
// stands for ("/path?query"); every other target unchanged.
std::string origin_form(std::string_view target);

}  // namespace zq::api
