// For tests: one parsed item as a short text to compare in tables (provider/test_items.h).
#pragma once

#include "provider/test_items.h"

namespace quorbelin::provider::opencode::testing {

using provider::testing::describe;

}  // namespace quorbelin::provider::opencode::testing
