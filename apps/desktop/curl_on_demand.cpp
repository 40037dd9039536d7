// libcurl for the executable, loaded on first use. The helpers reach a few curl calls (URL rules
// of the permission decision, the OpenCode bridge's HTTP), but most helper runs never make one,
// and linking libcurl would load it with its thirty-odd libraries (TLS, Kerberos, LDAP …) at
// every start of every helper. These definitions stand in for libcurl's own in the executable
// only; the application module links the real library.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

struct Curl {
  void* handle = nullptr;
  template <class F>
  F get(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

// The library, loaded once; a process that cannot load it has no way on and ends with the reason.
const Curl& curl() {
  static const Curl loaded = [] {
    Curl c{dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)};
    if (c.handle == nullptr) {
      std::fprintf(stderr, "quorbelin: cannot load libcurl: %s\n", dlerror());
      std::exit(1);
    }
    return c;
  }();
  return loaded;
}

template <class F>
F fn(const char* name) {
  F f = curl().get<F>(name);
  if (f == nullptr) {
    std::fprintf(stderr, "quorbelin: libcurl has no %s\n", name);
    std::exit(1);
  }
  return f;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  static auto f = fn<CURLcode (*)(long)>("curl_global_init");
  return f(flags);
}

CURL* curl_easy_init() {
  static auto f = fn<CURL* (*)()>("curl_easy_init");
  return f();
}

void curl_easy_cleanup(CURL* handle) {
  static auto f = fn<void (*)(CURL*)>("curl_easy_cleanup");
  f(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  static auto f = fn<CURLcode (*)(CURL*)>("curl_easy_perform");
  return f(handle);
}

// The one value after the option has the type the option's number range gives it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    static auto f = fn<CURLcode (*)(CURL*, CURLoption, long)>("curl_easy_setopt");
    code = f(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
    static auto f = fn<CURLcode (*)(CURL*, CURLoption, void*)>("curl_easy_setopt");
    code = f(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    static auto f = fn<CURLcode (*)(CURL*, CURLoption, Callback)>("curl_easy_setopt");
    code = f(handle, option, va_arg(args, Callback));
  } else {
    static auto f = fn<CURLcode (*)(CURL*, CURLoption, curl_off_t)>("curl_easy_setopt");
    code = f(handle, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return code;
}

// Every value asked for is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  static auto f = fn<CURLcode (*)(CURL*, CURLINFO, void*)>("curl_easy_getinfo");
  CURLcode code = f(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  static auto f = fn<const char* (*)(CURLcode)>("curl_easy_strerror");
  return f(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  static auto f = fn<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
  return f(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  static auto f = fn<void (*)(curl_slist*)>("curl_slist_free_all");
  f(list);
}

void curl_free(void* p) {
  static auto f = fn<void (*)(void*)>("curl_free");
  f(p);
}

time_t curl_getdate(const char* text, const time_t* unused) {
  static auto f = fn<time_t (*)(const char*, const time_t*)>("curl_getdate");
  return f(text, unused);
}

CURLU* curl_url() {
  static auto f = fn<CURLU* (*)()>("curl_url");
  return f();
}

void curl_url_cleanup(CURLU* handle) {
  static auto f = fn<void (*)(CURLU*)>("curl_url_cleanup");
  f(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  static auto f = fn<CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int)>("curl_url_get");
  return f(handle, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  static auto f = fn<const char* (*)(CURLUcode)>("curl_url_strerror");
  return f(code);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  static auto f = fn<CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int)>("curl_url_set");
  return f(handle, what, part, flags);
}

}  // extern "C"
