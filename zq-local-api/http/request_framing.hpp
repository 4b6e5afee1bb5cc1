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

// Watches a request head as it arrives for a field line folded onto a further line
// (obs-fold: a line that starts with a space or a tab). A parser unfolds it into the field
// above, while a front end may trim the indent and read the line as a field of its own,
// so the two would frame the request differently: a folded head is refused. Each line is
// looked at once, however the head arrives.
class FoldScan {
public:
    // `input` is the head's unparsed bytes from their start; true once a line is seen to
    // be folded. Lines after the empty line that ends the head are not looked at.
    bool folded(std::string_view input);
    // The parser has taken `n` bytes from the front of the input: whole lines only.
    void taken(std::size_t n);

private:
    std::size_t checked_ = 0;  // the complete lines looked at, from the input's start
    bool head_ended_ = false;
};

// An absolute-form target ("http://host:port/path?query") as the origin form it
// stands for ("/path?query"); every other target unchanged.
std::string origin_form(std::string_view target);

}  // namespace zq::api
