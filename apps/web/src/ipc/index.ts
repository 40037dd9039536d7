// How the interface reaches native code: the command call, every command wrapper, the window events and
// the shared caches.

export * from "./agents";
export * from "./call";
export * from "./commands";
export * from "./events";
export * from "./models";
export * from "./state";
export type * from "./types";
