#pragma once
// libcurl, loaded on first use. Linking it pulls some twenty libraries (Kerberos, LDAP,
// GnuTLS, SSH, ...) into every start of the daemon, a third of its idle memory, although
// only the install's validation steps make HTTP requests.

#include <curl/curl.h>

#include <functional>
#include <string>

namespace zq::provisioner {

struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    void (*easy_cleanup)(CURL* handle);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** out, unsigned int flags);
    void (*url_cleanup)(CURLU* handle);
    void (*free)(void* p);
};

// The loaded library, with curl_global_init done once. A load that failed is tried again
// on the next call (the package may have been installed since); one that succeeded is
// kept for the life of the process. Null when it cannot be loaded, and then `error`, when
// given, says why.
const CurlApi* curl_api(std::string* error = nullptr);

// Test seam: how the library is opened, dlopen of "libcurl.so.4" unless set; an opener
// gives the handle, or null with the reason in `error`. An empty one restores dlopen.
using CurlOpener = std::function<void*(std::string& error)>;
void set_curl_opener(CurlOpener opener);

}  // namespace zq::provisioner
