// The public HTTP API, called with the operator's key and in the console's language. The key
// lives in this tab's session storage only: never in a URL, never in a cookie.
import { currentLanguage, t } from "./i18n.js";

const KEY = "kavro.key";

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message || code || String(status));
    this.status = status;
    this.code = code;
  }
}

export function storedKey() {
  return sessionStorage.getItem(KEY) || "";
}

export function keepKey(key) {
  if (key) sessionStorage.setItem(KEY, key);
  else sessionStorage.removeItem(KEY);
}

// Lost connections are retried this often before the call fails.
const RETRIES = 3;

export async function call(method, path, body, { raw = false, signal } = {}) {
  // The service words its errors in the language asked for.
  const headers = { "Accept-Language": currentLanguage() };
  const key = storedKey();
  if (key) headers.Authorization = `Bearer ${key}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let lastError;
  for (let attempt = 0; attempt < RETRIES; ++attempt) {
    let answer;
    try {
      answer = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal });
    } catch (e) {
      if (signal && signal.aborted) throw e;
      lastError = e;
      const last = attempt + 1 === RETRIES;
      window.dispatchEvent(new CustomEvent("kavro-connection", { detail: { lost: true, retrying: !last } }));
      if (!last) await new Promise((done) => setTimeout(done, 1000 * (attempt + 1)));
      continue;
    }
    window.dispatchEvent(new CustomEvent("kavro-connection", { detail: { lost: false } }));
    if (answer.ok) return raw ? answer : answer.status === 204 ? null : answer.json();
    let code = "", message = "";
    try {
      const doc = await answer.json();
      code = doc.error && typeof doc.error === "object" ? doc.error.code : doc.error;
      message = doc.error && typeof doc.error === "object" ? doc.error.message : doc.message;
    } catch {
      message = answer.statusText;
    }
    throw new ApiError(answer.status, code, message);
  }
  // The browser's own words ("Failed to fetch") are English whatever the console speaks.
  throw new ApiError(0, "connection", t("连不上服务:它可能停了,或者网络断了。"));
}

// Whether the service answers at all: its health, which needs no key.
export async function reachable() {
  try {
    return (await fetch("/v1/health", { cache: "no-store" })).ok;
  } catch {
    return false;
  }
}
