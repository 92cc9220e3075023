// The page's own files by key. The build replaces __VELKO_ASSETS__ with the table of
// tagged paths ("/assets/walking-AbCdEfGh.png"); each becomes an absolute address on
// the page's origin. Outside a build (unit tests) the table is empty.

/* global __VELKO_ASSETS__ */
const table = typeof __VELKO_ASSETS__ === "object" && __VELKO_ASSETS__ !== null ? __VELKO_ASSETS__ : {};

export function assetPath(key) {
  return table[key] ?? "";
}

export function assetUrl(key) {
  const path = assetPath(key);
  if (!path || typeof location === "undefined") return path;
  return new URL(path, location.origin === "null" ? location.href : location.origin).href;
}
