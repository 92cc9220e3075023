// The page's own product analytics: a small client that fetches its configuration
// from the VPN control service, keeps only allow-listed event names, keys and values,
// queues in memory and uploads batches of 20. It runs only inside the app; the
// preview never sends anything. Every network failure is silent.

import { inShell, readStorage, writeStorage } from "./shell.js";

/* global __VELKO_ORIGINS__ */
const origins =
  typeof __VELKO_ORIGINS__ === "object" && __VELKO_ORIGINS__ !== null
    ? __VELKO_ORIGINS__
    : { service: "https://api.velkovpn.com", analytics: "https://insights.velkovpn.com", website: "https://www.velkovpn.com" };

export const settings = Object.freeze({
  configurationUrl: `${origins.service}/analytics/config`,
  ingestionOrigin: origins.analytics,
  uploadPath: "/batch/",
  base: { service: "vpn", service_kind: "product", component: "desktop" },
  library: "velko-page",
  libraryVersion: "1",
  currentUrl: `${origins.website}/desktop`,
  configurationTimeoutMs: 5_000,
  uploadTimeoutMs: 3_000,
  batchSize: 20,
  flushDelayMs: 5_000,
  queueCap: 200,
  bufferCap: 30,
  routeCap: 160,
});

export const allowedEventNames = new Set([
  "$pageview", "$pageleave", "interaction performed", "screen viewed", "application opened", "application backgrounded",
  "desktop action completed", "desktop state changed", "client error observed", "download clicked", "support opened",
  "painted door opened", "changelog clicked", "sign in started", "sign in completed", "sign out completed",
  "bucket created", "bucket deleted", "object uploaded", "object deleted", "objects deleted", "folder created",
  "lifecycle updated",
]);
export const allowedPropertyKeys = new Set([
  "route_key", "control", "surface", "operation", "entity", "outcome", "phase", "platform", "guest", "count",
  "duration_ms", "version", "feature",
]);
export const allowedPropertyValues = new Set(
  ("a button form input select textarea click submit change success failure cancelled foreground background ios " +
    "windows macos main settings welcome weight sleep workout workout_set exercise preset food meal spending connect " +
    "disconnect signIn signOut redeemPromo update rules filtering autoConnect launchAtLogin language theme cancelSignIn " +
    "reopenSignIn dismiss-error loading signedOut signingIn access setup disconnected connecting connected disconnecting " +
    "updating restarting uninstalled location dedicated_ip more_devices router other popover_location changelog").split(" "),
);
const keptPathSegments = new Set(
  ("admin users user projects project settings account login callback oauth groups group apikeys keys buckets bucket " +
    "databases database connections connection repositories repository repos runs jobs workflows deployments " +
    "environments hosts resources sessions session tasks spaces views inbox promos audit redeem billing support privacy " +
    "terms workouts workout weight weights sleep food nutrition spending today history library exercises presets en ru " +
    "de fr es pt zh").split(" "),
);

export function routeKey(path) {
  const route = String(path)
    .split("/")
    .map((segment) => (segment === "" || keptPathSegments.has(segment) ? segment : ":id"))
    .join("/")
    .slice(0, settings.routeCap);
  return route || "/";
}

export function newEventId() {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function analyticsAllowed() {
  if (typeof navigator === "undefined") return false;
  if (navigator.doNotTrack === "1" || navigator.globalPrivacyControl === true) return false;
  return true;
}

export function filterProperties(properties) {
  const kept = {};
  for (const [key, value] of Object.entries(properties ?? {})) {
    if (!allowedPropertyKeys.has(key)) continue;
    if (key === "route_key" && typeof value === "string") kept[key] = routeKey(value);
    else if (typeof value === "boolean") kept[key] = value;
    else if (typeof value === "number" && Number.isFinite(value)) kept[key] = Math.min(1_000_000, Math.max(0, value));
    else if (typeof value === "string" && allowedPropertyValues.has(value)) kept[key] = value;
  }
  return kept;
}

const client = {
  started: false,
  configuration: undefined,
  buffer: [],
  queue: [],
  uploading: false,
  timer: undefined,
  distinctId: "",
  sessionId: "",
};

function disable() {
  client.configuration = { enabled: false };
  client.buffer = [];
}

function currentPath() {
  return typeof location === "undefined" ? "/" : location.pathname;
}

function prepare(name, properties) {
  const route = routeKey(currentPath());
  return {
    event: name,
    timestamp: new Date().toISOString(),
    properties: {
      ...filterProperties(properties),
      ...settings.base,
      environment: client.configuration.environment ?? "production",
      analytics_schema_version: 1,
      $geoip_disable: true,
      $process_person_profile: false,
      distinct_id: client.distinctId,
      $session_id: client.sessionId,
      $insert_id: newEventId(),
      $lib: settings.library,
      $lib_version: settings.libraryVersion,
      $current_url: settings.currentUrl,
      $pathname: route,
      route_key: route,
    },
  };
}

export function captureEvent(name, properties = {}) {
  if (!inShell || !analyticsAllowed() || !allowedEventNames.has(name)) return;
  if (client.configuration === undefined) {
    if (client.buffer.length < settings.bufferCap) client.buffer.push([name, properties]);
    return;
  }
  const c = client.configuration;
  if (c.enabled !== true || !c.token || client.queue.length >= settings.queueCap) return;
  client.queue.push(prepare(name, properties));
  if (client.queue.length >= settings.batchSize) flushEvents();
  else if (client.timer === undefined) client.timer = setTimeout(flushEvents, settings.flushDelayMs);
}

function ingestionOrigin() {
  return String(client.configuration?.host ?? settings.ingestionOrigin).replace(/\/$/, "");
}

export async function flushEvents() {
  clearTimeout(client.timer);
  client.timer = undefined;
  const c = client.configuration;
  if (client.uploading || client.queue.length === 0 || !c?.token || !analyticsAllowed()) return;
  const batch = client.queue.splice(0, settings.batchSize);
  client.uploading = true;
  try {
    await fetch(`${ingestionOrigin()}${settings.uploadPath}`, {
      method: "POST",
      credentials: "omit",
      keepalive: true,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ api_key: c.token, batch }),
      signal: AbortSignal.timeout(settings.uploadTimeoutMs),
    });
  } catch {
    // A lost batch is not retried.
  }
  client.uploading = false;
  if (client.queue.length > 0 && client.timer === undefined) client.timer = setTimeout(flushEvents, settings.flushDelayMs);
}

function installPageHooks() {
  let lastPath = currentPath();
  const pageview = () => {
    if (currentPath() === lastPath) return;
    lastPath = currentPath();
    captureEvent("$pageview");
  };
  for (const method of ["pushState", "replaceState"]) {
    const original = history[method].bind(history);
    history[method] = (...args) => {
      const result = original(...args);
      pageview();
      return result;
    };
  }
  window.addEventListener("popstate", () => captureEvent("$pageview"));
  window.addEventListener("pagehide", () => {
    captureEvent("$pageleave");
    flushEvents();
  });
  for (const type of ["click", "submit", "change"]) {
    document.addEventListener(
      type,
      (event) => {
        const control = event.target?.closest?.("a, button, form, input, select, textarea");
        if (control) captureEvent("interaction performed", { operation: type, control: control.tagName.toLowerCase() });
      },
      true,
    );
  }
}

export async function startAnalytics() {
  if (client.started || !inShell) return;
  client.started = true;
  client.distinctId = readStorage("product-analytics-id") || newEventId();
  client.sessionId = newEventId();
  installPageHooks();
  let configuration;
  try {
    const response = await fetch(settings.configurationUrl, {
      credentials: "omit",
      signal: AbortSignal.timeout(settings.configurationTimeoutMs),
    });
    if (!response.ok) throw new Error("status");
    configuration = await response.json();
    if (typeof configuration !== "object" || configuration === null) throw new Error("body");
    if (configuration.host !== undefined && configuration.host !== settings.ingestionOrigin) {
      throw new Error("Unexpected analytics host");
    }
  } catch {
    disable();
    return;
  }
  client.configuration = {
    enabled: configuration.enabled === true,
    token: typeof configuration.token === "string" ? configuration.token : undefined,
    host: configuration.host,
    environment: typeof configuration.environment === "string" ? configuration.environment : undefined,
  };
  if (client.configuration.enabled && analyticsAllowed()) writeStorage("product-analytics-id", client.distinctId);
  const buffered = client.buffer;
  client.buffer = [];
  for (const [name, properties] of buffered) captureEvent(name, properties);
  captureEvent("$pageview");
}
