#include "zq-provisioner/validation/detail/curl_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace zq::provisioner {

namespace {

template <class F>
bool bind(void* lib, const char* name, F& out, std::string& error) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    if (!out && error.empty()) error = std::string("libcurl lacks ") + name;
    return out != nullptr;
}

void* open_libcurl(std::string& error) {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        error = why ? why : "libcurl.so.4 could not be loaded";
    }
    return lib;
}

// Fills `a` from a freshly opened library and initialises it; false with `error` set when
// either fails.
bool load(CurlApi& a, const CurlOpener& opener, std::string& error) {
    void* lib = opener ? opener(error) : open_libcurl(error);
    if (!lib) return false;
    std::string& e = error;
    bool ok = bind(lib, "curl_global_init", a.global_init, e) & bind(lib, "curl_easy_init", a.easy_init, e) &
              bind(lib, "curl_easy_setopt", a.easy_setopt, e) & bind(lib, "curl_easy_perform", a.easy_perform, e) &
              bind(lib, "curl_easy_getinfo", a.easy_getinfo, e) &
              bind(lib, "curl_easy_strerror", a.easy_strerror, e) &
              bind(lib, "curl_easy_cleanup", a.easy_cleanup, e) &
              bind(lib, "curl_slist_append", a.slist_append, e) &
              bind(lib, "curl_slist_free_all", a.slist_free_all, e) & bind(lib, "curl_url", a.url, e) &
              bind(lib, "curl_url_set", a.url_set, e) & bind(lib, "curl_url_get", a.url_get, e) &
              bind(lib, "curl_url_cleanup", a.url_cleanup, e) & bind(lib, "curl_free", a.free, e);
    if (ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        error = "curl_global_init failed";
        ok = false;
    }
    // A loaded library stays open for the life of the process; a failed one is let go, so
    // that the next try opens whatever is installed then.
    if (!ok) ::dlclose(lib);
    return ok;
}

struct State {
    std::mutex mutex;  // one load at a time
    CurlOpener opener;
    CurlApi api{};
    std::atomic<const CurlApi*> loaded{nullptr};
};

State& state() {
    static State s;
    return s;
}

}  // namespace

const CurlApi* curl_api(std::string* error) {
    State& s = state();
    if (const CurlApi* api = s.loaded.load(std::memory_order_acquire)) return api;
    std::lock_guard lock(s.mutex);
    if (const CurlApi* api = s.loaded.load(std::memory_order_relaxed)) return api;
    std::string why;
    if (!load(s.api, s.opener, why)) {
        if (error) *error = std::move(why);
        return nullptr;
    }
    s.loaded.store(&s.api, std::memory_order_release);
    return &s.api;
}

void set_curl_opener(CurlOpener opener) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.opener = std::move(opener);
}

}  // namespace zq::provisioner
