// ICU for the executable, loaded on first use (see on_demand.h): the helpers reach ICU's character
// classes only when they shorten a text to a title, and libicuuc would otherwise map its 30 MB of
// data at every start. ICU's names carry its major version, as the headers spell them.
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include "on_demand.h"

#define QUORBELIN_ICU_NAME(name) QUORBELIN_ICU_SPELLED(name)
#define QUORBELIN_ICU_SPELLED(name) #name

namespace {

constexpr const char* kLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;

template <class F>
F fn(const char* name) {
  return quorbelin::desktop::on_demand::function<F>(kLibrary, name);
}

}  // namespace

U_CAPI UBool U_EXPORT2 u_hasBinaryProperty(UChar32 c, UProperty which) {
  static auto f = fn<UBool (*)(UChar32, UProperty)>(QUORBELIN_ICU_NAME(u_hasBinaryProperty));
  return f(c, which);
}

U_CAPI int8_t U_EXPORT2 u_charType(UChar32 c) {
  static auto f = fn<int8_t (*)(UChar32)>(QUORBELIN_ICU_NAME(u_charType));
  return f(c);
}
