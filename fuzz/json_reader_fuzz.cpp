// Any bytes, as a request body and as a file: the reader never crashes, and whatever it
// accepts is written back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zq-common/json.hpp"
#include "zq-local-api/state/records.hpp"

namespace json = zq::json;

template <class T>
static void check(std::string_view bytes) {
    auto body = json::read_body<T>(bytes);
    if (!body) {
        (void)body.error().to_string();
    } else {
        std::string written = json::write_compact(*body);
        auto again = json::read_document<T>(written);
        if (!again || json::write_compact(*again) != written) std::abort();
    }
    auto doc = json::read_document<T>(bytes);
    if (doc && !body) std::abort();  // a whole document is also a valid body
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check<zq::api::SetupDraftRequest>(bytes);
    check<zq::api::FactoryResetRequest>(bytes);
    check<json::Value>(bytes);
    return 0;
}
