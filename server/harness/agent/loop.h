// The built-in agent's turn loop (the steps are methods of the agent record, turn.h; defined in
// loop.cpp). Here is what it offers besides: how many read-only calls it runs ahead at once, and a
// way for tests to watch those calls start.
#pragma once

#include <cstddef>
#include <functional>

#include "harness/agent/request.h"

namespace quorbelin::harness::agent::loop {

// How many calls of a reply run ahead side by side: one thread each, at most 8 and at most the
// machine's hardware threads. A model that asks for a hundred reads at once gets them on a few
// threads, not a hundred.
size_t prefetch_bound();

// Called on a prefetch thread just before it runs `call`; unset outside tests. A test holds calls
// here to see which run at the same time.
using PrefetchProbe = std::function<void(const request::Call& call)>;
void set_prefetch_probe(PrefetchProbe probe);

}  // namespace quorbelin::harness::agent::loop
