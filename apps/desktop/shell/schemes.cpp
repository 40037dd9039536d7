#include "shell/schemes.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "config.h"
#include "shell/bridge.h"
#include "shell/main_loop.h"

namespace quorbelin::desktop::shell {

namespace {

struct Served {
  std::string body;
  std::string content_type;
  std::string policy;  // the content-security policy of a page, "" for other files
};

// Answers a request with the bytes, or with a not-found error. Main thread. The content type goes
// into the headers as well: a page's fetch() sees only those.
void finish_request(WebKitURISchemeRequest* request, std::optional<Served> served, const std::string& error) {
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* owned = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (!served->policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served->policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs `produce` on the pool and answers the request with its result on the main loop.
template <class Produce>
void answer_later(WebKitURISchemeRequest* request, ThreadPool& pool, std::string error, Produce produce) {
  g_object_ref(request);
  pool.submit([request, error = std::move(error), produce = std::move(produce)]() mutable {
    std::optional<Served> served = produce();
    invoke_on_main([request, served = std::move(served), error = std::move(error)]() mutable {
      finish_request(request, std::move(served), error);
      g_object_unref(request);
    });
  });
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* sources = static_cast<SchemeSources*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Decompressing happens on the pool, so that large files never hold up the window.
  answer_later(request, sources->pool, fmt::format("{} is not part of Quorbelin's interface", path),
               [path, provider = sources->assets, settings = sources->settings]() -> std::optional<Served> {
                 auto found = provider ? provider->serve(path) : std::nullopt;
                 if (!found) return std::nullopt;
                 std::string policy = assets::content_security_policy(*provider, found->key);
                 // The page's first frame can be the real screen only with the settings at hand. An
                 // artifact's frame is no page of ours and gets none of them.
                 if (found->content_type == "text/html" && settings && !bridge::is_artifact_frame_path(found->key)) {
                   if (std::optional<std::string> record = settings())
                     found->body = assets::with_settings(std::move(found->body), *record);
                 }
                 return Served{std::move(found->body), std::move(found->content_type), std::move(policy)};
               });
}

void serve_preview(WebKitURISchemeRequest* request, gpointer data) {
  auto* sources = static_cast<SchemeSources*>(data);
  std::string path = preview_path(webkit_uri_scheme_request_get_path(request));
  if (!sources->previews.allowed(path)) {
    finish_request(request, std::nullopt, fmt::format("{} is not allowed for preview", path));
    return;
  }
  answer_later(request, sources->pool, fmt::format("{} cannot be read", path), [path]() -> std::optional<Served> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string body(std::istreambuf_iterator<char>(in), {});
    std::string type = assets::content_type(path, body);
    return Served{std::move(body), std::move(type), ""};
  });
}

}  // namespace

void register_schemes(WebKitWebContext* context, SchemeSources& sources) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::string app_scheme(config::kAppScheme), preview_scheme(config::kPreviewScheme);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app, &sources, nullptr);
  webkit_web_context_register_uri_scheme(context, preview_scheme.c_str(), serve_preview, &sources, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, preview_scheme.c_str());
}

}  // namespace quorbelin::desktop::shell
