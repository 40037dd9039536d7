// Feeds arbitrary bytes, as a D-Bus body of the screenshot portal's "Response" (ua{sv}) in GVariant
// form, to its reading. Nothing may crash; an answer is either a local path or a sentence, and a
// path is only ever taken from an answer with code 0.
#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "computer/linux/portal_answer.h"
#include "fault.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* body = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(ua{sv})"), bytes, FALSE));
  g_bytes_unref(bytes);
  auto path = computer::linux::portal_answer(body);
  if (path) {
    guint32 code = 1;
    g_variant_get_child(body, 0, "u", &code);
    if (code != 0) fault("a path from a refusal", *path);
    if (path->empty() || (*path)[0] != '/') fault("a path that is not absolute", *path);
  } else if (path.error().empty()) {
    fault("empty sentence", "");
  }
  g_variant_unref(body);
  return 0;
}
