import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Components rendered by one test must not keep listening during the next.
afterEach(() => cleanup());

// Waiting is for a busy machine's sake; nothing here is timed.
configure({ asyncUtilTimeout: 5000 });
