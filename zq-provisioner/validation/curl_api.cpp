#include "zq-provisioner/validation/detail/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace zq::provisioner {

namespace {

struct Loaded {
    CurlApi api{};
    bool ok = false;
    std::string error;
};

template <class F>
bool bind(void* lib, const char* name, F& out, std::string& error) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    if (!out && error.empty()) error = std::string("libcurl lacks ") + name;
    return out != nullptr;
}

Loaded load() {
    Loaded l;
    // Kept open for the life of the process.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        l.error = why ? why : "libcurl.so.4 could not be loaded";
        return l;
    }
    CurlApi& a = l.api;
    std::string& e = l.error;
    bool ok = bind(lib, "curl_global_init", a.global_init, e) & bind(lib, "curl_easy_init", a.easy_init, e) &
              bind(lib, "curl_easy_setopt", a.easy_setopt, e) & bind(lib, "curl_easy_perform", a.easy_perform, e) &
              bind(lib, "curl_easy_getinfo", a.easy_getinfo, e) &
              bind(lib, "curl_easy_strerror", a.easy_strerror, e) &
              bind(lib, "curl_easy_cleanup", a.easy_cleanup, e) &
              bind(lib, "curl_slist_append", a.slist_append, e) &
              bind(lib, "curl_slist_free_all", a.slist_free_all, e) & bind(lib, "curl_url", a.url, e) &
              bind(lib, "curl_url_set", a.url_set, e) & bind(lib, "curl_url_get", a.url_get, e) &
              bind(lib, "curl_url_cleanup", a.url_cleanup, e) & bind(lib, "curl_free", a.free, e);
    if (!ok) return l;
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.error = "curl_global_init failed";
        return l;
    }
    l.ok = true;
    return l;
}

const Loaded& loaded() {
    static const Loaded l = load();
    return l;
}

}  // namespace

const CurlApi* curl_api() {
    const Loaded& l = loaded();
    return l.ok ? &l.api : nullptr;
}

std::string curl_load_error() { return loaded().error; }

}  // namespace zq::provisioner
