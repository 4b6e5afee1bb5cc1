// Reading a 60 KiB draft body: the project's typed reader against nlohmann's generic parse
// of the same bytes, in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "zq-common/json.hpp"
#include "zq-local-api/state/records.hpp"

namespace {

// Builds one draft body with the device fields and a provider, then appends whole gateways while
// the body is under 61,040 bytes (60 × 1024 − 400). Because each pass adds a complete gateway, the
// loop can overshoot that mark, and the closing "]}" then makes the JSON valid.
std::string draft_body() {
    std::string body = R"({"device_name":"kitchen-pi","timezone":"Europe/Berlin","llm_provider":{"kind":"open-ai",)"
                       R"("settings":{"model":"gpt-4o-mini","base_url":"https://api.openai.com/v1"},"secrets":{"api_key":"sk-test"}},)"
                       R"("gateways":[)";
    for (int g = 0; body.size() < 60 * 1024 - 400; ++g) {
        if (g) body += ',';
        body += R"({"id":"gateway-)" + std::to_string(g) + R"(","kind":"telegram","enabled":true,"settings":{)";
        for (int k = 0; k < 12; ++k) {
            if (k) body += ',';
            body += "\"setting_" + std::to_string(k) + "\":\"value with some text \\u00e9 " + std::to_string(g * k) + "\"";
        }
        body += R"(},"secrets":{"bot_token":"123456:ABCDEF-secret-)" + std::to_string(g) + R"("}})";
    }
    body += "]}";
    return body;
}

// The function-local static builds the body once, on the first call. Both benchmarks then read
// these same bytes, and later iterations never rebuild them.
const std::string& body() {
    static const std::string b = draft_body();
    return b;
}

void TypedReader(benchmark::State& state) {
    for (auto _ : state) {
        auto r = zq::json::read_body<zq::api::SetupDraftRequest>(body());
        // A body the reader rejects ends the run with an error, so no timing is reported for a
        // failed read.
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Iterations times body size lets the library report bytes per second, so the two readers
    // compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(body());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

}  // namespace

BENCHMARK(TypedReader);
BENCHMARK(NlohmannParse);
BENCHMARK_MAIN();
