import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// Components rendered by one test must not keep listening during the next.
afterEach(() => cleanup());
