// The reading of the screenshot portal's "Response" body: (response code, results), from which the
// picture's local file is taken.
#pragma once

#include <string>

#include "base/result.h"

typedef struct _GVariant GVariant;

// GNU C++ still predefines the old macro `linux` (1); the platform namespace needs the word.
#undef linux

namespace quorbelin::computer::linux {

// The local path the answer names, or the sentence for the answer ("The screenshot was not
// allowed", "The screenshot portal named no local file: …", …).
Result<std::string> portal_answer(GVariant* body);

}  // namespace quorbelin::computer::linux
