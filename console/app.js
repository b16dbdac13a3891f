// The console's frame: texts, language switch, sign-in, the page list and the page in view.
import { call, keepKey, reachable, storedKey, ApiError } from "./api.js";
import { loadTexts, preferredLanguage, setLanguage, currentLanguage, t } from "./i18n.js";
import { pages } from "./pages/index.js";
import { element } from "./ui.js";

const main = document.getElementById("main");
let current = null;  // the page object in view
let access = "unknown";  // "open", "key", "signin", "refused"
let health = {};  // the last health answer: which pages this node shows

// Whether the operator routes answer: without keys from an adminFrom address, else with the
// key of this tab.
async function checkAccess() {
  try {
    await call("GET", "/v1/stats");
    access = storedKey() ? "key" : "open";
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    if (e.status === 401) {
      if (storedKey()) keepKey("");
      access = "signin";
    } else {
      access = "refused";
      return e.message;
    }
  }
  return "";
}

function signInForm(reason) {
  const key = element("input", { id: "key", type: "password", autocomplete: "current-password", required: "" });
  const error = element("p", { class: "error", role: "alert", id: "signin-error" });
  if (reason) error.textContent = reason;
  const form = element(
    "form",
    { class: "card signin", onsubmit: async (event) => {
      event.preventDefault();
      keepKey(key.value.trim());
      const refusal = await checkAccess();
      if (access === "signin") error.textContent = t("密钥不对,或者已经吊销了。");
      else if (access === "refused") error.textContent = refusal;
      else show(location.hash);
    } },
    element("h1", { text: t("登录") }),
    element("p", { text: t("这台服务设置了 API 密钥。请输入一个有 admin 权限的密钥;它只保存在这个标签页里。") }),
    element("label", { for: "key", text: t("API 密钥") }),
    key,
    error,
    element("button", { type: "submit", text: t("登录") }),
  );
  return form;
}

function drawFrame() {
  document.getElementById("language-label").textContent = t("语言");
  const nav = document.getElementById("pages");
  nav.replaceChildren();
  for (const page of shownPages()) {
    nav.append(element("a", { href: `#${page.id}`, "aria-current": current && current.id === page.id ? "page" : "false",
                              text: t(page.title) }));
  }
  const signOut = document.getElementById("sign-out");
  signOut.textContent = t("退出登录");
  signOut.hidden = access !== "key";
}

function shownPages() {
  return pages.filter((p) => !p.shownFor || p.shownFor(health));
}

async function show(hash) {
  const id = (hash || "").replace(/^#/, "") || pages[0].id;
  const page = shownPages().find((p) => p.id === id) || pages[0];
  if (current && current.leave) current.leave();
  current = page;
  drawFrame();
  if (access === "signin" || access === "refused") {
    main.replaceChildren(signInForm(access === "refused" ? t("这个地址或密钥不能用管理接口。") : ""));
    document.getElementById("key").focus();
    return;
  }
  main.replaceChildren(element("p", { class: "loading", text: t("正在加载...") }));
  try {
    const view = await page.render({ t, call });
    if (current === page) main.replaceChildren(view);
    else if (page.leave) page.leave();
  } catch (e) {
    if (current !== page) return;
    // A key revoked meanwhile: back to signing in.
    if (e instanceof ApiError && e.status === 401) {
      await checkAccess();
      if (access === "signin") return show(location.hash);
    }
    main.replaceChildren(element("section", { class: "page" }, element("h1", { text: t(page.title) }),
                                 element("p", { class: "error", role: "alert", text: e.message || String(e) }),
                                 element("button", { type: "button", text: t("重试"), onclick: () => show(location.hash) })));
  }
}

// The banner says what is so: retrying while a call retries; once the calls have given up, that
// the connection is lost, while the service's health is asked every few seconds so that the
// banner goes as soon as the service is back, on every page, polling or not.
const WATCH_MS = 3000;
let watching = 0;

function showConnection({ lost, retrying }) {
  const banner = document.getElementById("connection");
  banner.hidden = !lost;
  clearTimeout(watching);
  watching = 0;
  if (!lost) return;
  banner.textContent = retrying ? t("和服务的连接断了,正在重试...")
                                : t("和服务的连接断了。服务回来时这条提示会自己消失;之后按“重试”或重新打开这一页。");
  if (retrying) return;
  const watch = async () => {
    if (await reachable()) return showConnection({ lost: false });
    watching = setTimeout(watch, WATCH_MS);
  };
  watching = setTimeout(watch, WATCH_MS);
}

async function start() {
  await loadTexts();
  setLanguage(preferredLanguage());
  const select = document.getElementById("language");
  select.value = currentLanguage();
  select.addEventListener("change", () => {
    setLanguage(select.value);
    show(location.hash);
  });
  document.getElementById("sign-out").addEventListener("click", async () => {
    keepKey("");
    await checkAccess();
    show(location.hash);
  });
  window.addEventListener("hashchange", () => show(location.hash));
  window.addEventListener("kavro-connection", (event) => showConnection(event.detail));
  try {
    health = await call("GET", "/v1/health");
  } catch {
    health = {};
  }
  await checkAccess();
  await show(location.hash);
}

start();
