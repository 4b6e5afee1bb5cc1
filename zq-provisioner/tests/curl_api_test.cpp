#include "zq-provisioner/validation/detail/curl_api.hpp"

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zq::provisioner {
namespace {

// One test, in order: the loaded library is process-wide state.
TEST(CurlApi, AFailedLoadIsTriedAgainAndASuccessfulOneIsKept) {
    int opened = 0;
    auto opener = [&](const char* name, const char* fails_with) {
        return [&opened, name, fails_with](std::string& error) -> void* {
            ++opened;
            void* lib = name ? ::dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
            if (!lib) error = name ? ::dlerror() : fails_with;
            return lib;
        };
    };
    const char* missing = "libcurl.so.4: cannot open shared object file: No such file or directory";

    // Not installed: every use tries again, and says why it failed.
    set_curl_opener(opener(nullptr, missing));
    for (int use = 1; use <= 2; ++use) {
        std::string why;
        EXPECT_EQ(curl_api(&why), nullptr);
        EXPECT_EQ(why, missing);
        EXPECT_EQ(opened, use);
    }
    EXPECT_EQ(curl_api(), nullptr);
    EXPECT_EQ(opened, 3);

    // A library that is not libcurl (the C library) is let go as well.
    set_curl_opener(opener("libc.so.6", nullptr));
    std::string why;
    EXPECT_EQ(curl_api(&why), nullptr);
    EXPECT_EQ(why, "libcurl lacks curl_global_init");
    EXPECT_EQ(opened, 4);

    // The package is installed now; uses at the same time load it once.
    set_curl_opener(opener("libcurl.so.4", nullptr));
    std::vector<const CurlApi*> seen(8);
    {
        std::vector<std::jthread> uses;
        for (auto& api : seen) uses.emplace_back([&api] { api = curl_api(); });
    }
    const CurlApi* api = seen.front();
    ASSERT_NE(api, nullptr);
    for (const CurlApi* other : seen) EXPECT_EQ(other, api);
    EXPECT_EQ(opened, 5);
    EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");

    // Kept: no further load, whatever the opener would say.
    set_curl_opener(opener(nullptr, missing));
    EXPECT_EQ(curl_api(), api);
    EXPECT_EQ(curl_api(&why), api);
    EXPECT_EQ(opened, 5);
    set_curl_opener(nullptr);
}

}  // namespace
}  // namespace zq::provisioner
