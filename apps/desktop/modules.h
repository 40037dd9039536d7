// The parts of the application that ship as modules beside the executable and are loaded only on
// the road that needs them. The executable itself holds the entry point and the helpers that agent
// programs start before every tool call; those must start as fast as a small program, so the engine,
// the desktop commands and the window toolkit, with the shared libraries they bring (SQLite, curl,
// ICU, GTK, WebKit …), stay out of it.
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace quorbelin::desktop::modules {

// The desktop application: the engine and the desktop core. Its one entry point runs the desktop
// application until it exits: int quorbelin_desktop_main(int argc, const char* const* argv,
// const char* program_name), program_name being null when the entry point leaves it alone.
inline constexpr const char* kDesktop = "libquorbelin-desktop.so";
inline constexpr const char* kDesktopEntry = "quorbelin_desktop_main";
using DesktopEntry = int (*)(int, const char* const*, const char*);

// Loads `file` from the folder of the running executable (links resolved, so a link to the
// executable elsewhere finds its modules too) and returns the address of its symbol `entry`. The
// module stays loaded until the process ends: its threads and callbacks may outlive the entry.
// `flags` are dlopen's; the error is the loader's sentence.
Result<void*> load_entry(const char* file, const char* entry, int flags);

// Says on standard error that a module could not be loaded and returns the process status for it.
int load_failed(const std::string& error);

// The shared libraries that the shell module and the application module need, each after the
// libraries it needs itself, the shell's first; written at build time from the built modules
// (tools/load_order.cmake). Only the executable holds the list.
std::span<const char* const> library_order();

// Loads `libraries` one by one, each in a scope of its own, before the modules are loaded: the
// loader then binds each library against the few it needs instead of against every library of
// both modules, which was most of the processor time of the start before the window. A library
// that does not load here is left to the module's own load, which reports what is wrong.
void preload(std::span<const char* const> libraries);

}  // namespace quorbelin::desktop::modules
