// Antigravity's plan usage: the Antigravity CLI run once with its usage command, its JSON answer
// read as soon as it is complete.
#pragma once

#include <string_view>

#include "usage/fetch/cache.h"

namespace quorbelin::usage::antigravity {

Fetched usage(ProviderUsage base);

// The record the CLI's output gives (its standard output and standard error), the time now being
// `now_ms`.
Fetched from_answer(ProviderUsage base, std::string_view out, std::string_view err, uint64_t now_ms);

}  // namespace quorbelin::usage::antigravity
