// The error line of each chat. An error belongs to the chat whose action failed: it stays there when the
// person moves to another chat before the answer comes.

import { useCallback, useState } from "react";
import { errorText } from "../shared/format";

export interface ChatErrors {
  /** The shown chat's error. */
  error: string | null;
  setError: (key: string, error: string | null) => void;
  /** Runs an action for the shown chat, clearing its error first and showing the failure there. */
  attempt: (action: () => Promise<unknown>) => void;
}

export function useChatErrors(chatKey: string): ChatErrors {
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const setError = useCallback((key: string, error: string | null) => setErrors((held) => ({ ...held, [key]: error })), []);
  const attempt = useCallback(
    (action: () => Promise<unknown>) => {
      const key = chatKey;
      setError(key, null);
      action().catch((failure: unknown) => setError(key, errorText(failure)));
    },
    [chatKey, setError],
  );
  return { error: errors[chatKey] ?? null, setError, attempt };
}
