// The e-mail code sign-in shared by the cloud account card and the onboarding
// dialog: two fields, a code-sent flag, one request at a time, and a message
// that carries the outcome.

import { useState } from "react";
import { api } from "../shared/api";

export interface Message {
  ok: boolean;
  text: string;
}

export interface EmailSignIn {
  email: string;
  setEmail: (v: string) => void;
  code: string;
  setCode: (v: string) => void;
  codeSent: boolean;
  setCodeSent: (v: boolean) => void;
  running: boolean;
  message: Message | null;
  setMessage: (m: Message | null) => void;
  sendCode: () => Promise<void>;
  verify: () => Promise<void>;
}

/** The plain text of a command's failure. */
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * `emptyEmailText` is the error for a blank e-mail; `onVerified` runs after a
 * successful verification (its own failure is left to the program's banner).
 */
export function useEmailSignIn(emptyEmailText: string, onVerified: () => Promise<void> | void): EmailSignIn {
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);

  const sendCode = async () => {
    const address = email.trim();
    if (!address) {
      setMessage({ ok: false, text: emptyEmailText });
      return;
    }
    setRunning(true);
    setMessage(null);
    try {
      const text = await api.cloudSendEmailCode(address);
      setCodeSent(true);
      setMessage({ ok: true, text });
    } catch (e) {
      setMessage({ ok: false, text: errorText(e) });
    } finally {
      setRunning(false);
    }
  };

  const verify = async () => {
    setRunning(true);
    setMessage(null);
    let verified = false;
    try {
      await api.cloudVerifyEmailCode(email.trim(), code.trim());
      verified = true;
    } catch (e) {
      setMessage({ ok: false, text: errorText(e) });
    } finally {
      setRunning(false);
    }
    if (!verified) return;
    setCode("");
    setCodeSent(false);
    await onVerified();
  };

  return { email, setEmail, code, setCode, codeSent, setCodeSent, running, message, setMessage, sendCode, verify };
}
