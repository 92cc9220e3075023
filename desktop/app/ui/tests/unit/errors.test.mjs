import assert from "node:assert/strict";
import { test } from "node:test";
import {
  connectionFailureCodes, displayError, errorEntry, errorTable, isConnectionFailure, serviceErrorAliases,
} from "../../src/errors.js";

test("the table holds 97 entries, 31 retryable retries, and five aliases with their own texts", () => {
  const entries = Object.entries(errorTable);
  assert.equal(entries.length, 97);
  assert.equal(entries.filter(([, e]) => e.recovery === "retry" && e.retryable).length, 31);
  const aliases = Object.fromEntries(entries.filter(([key, e]) => key !== e.code).map(([key, e]) => [key, e.code]));
  assert.deepEqual(aliases, {
    promo_format: "invalid_request",
    promo_expired: "promo_invalid",
    promo_disabled: "promo_invalid",
    promo_exhausted: "promo_invalid",
    promo_unlimited_access: "promo_not_eligible",
  });
  for (const [key, entry] of entries) {
    assert.ok(entry.userMessage.en && entry.userMessage.ru, key);
    assert.ok(entry.statusCode === null || Number.isInteger(entry.statusCode), key);
  }
  assert.equal(errorTable.dnsUnavailable.message, "Dns unavailable");
  assert.equal(errorTable.api_unreachable.message, "Api unreachable");
  assert.equal(errorTable.team_full.message, "Team seat limit reached");
  assert.equal(Object.keys(serviceErrorAliases).length, 8);
  assert.equal(connectionFailureCodes.size, 31);
});

test("displayError by code, language and platform", () => {
  const dns = errorTable.dnsUnavailable.userMessage;
  const unknown = errorTable.unknown_error.userMessage;
  const cases = [
    ["promo_format", "en", "macos", "Enter 6–64 Latin letters, numbers, hyphens or underscores."],
    ["sessionExpired", "en", "macos", "Please sign in again."],
    ["randomUnavailable", "ru", "macos", errorTable.login_failed.userMessage.ru],
    ["enginePanic", "en", "macos", unknown.en],
    ["", "ru", "macos", unknown.ru],
    ["constructor", "en", "macos", unknown.en],
    ["dnsUnavailable", "en", "windows", "Couldn’t verify the VPN connection. Retry or try another network."],
    ["dnsUnavailable", "en", "macos", dns.en],
    ["dnsUnavailable", "ru-RU", "macos", dns.ru],
    ["dnsUnavailable", "ru-RU", "windows", "Couldn’t verify the VPN connection. Retry or try another network."],
    ["dnsUnavailable", "ru", "windows", "Не удалось проверить VPN-подключение. Попробуйте снова или подключитесь к другой сети."],
    // The host refuses a folder the user chose that is no app bundle.
    ["appNotFound", "en", "macos", "This isn’t an app. Choose an app."],
    ["appNotFound", "ru", "macos", "Это не приложение. Выберите приложение."],
  ];
  for (const [code, language, platform, expected] of cases) {
    assert.equal(displayError(code, language, platform), expected, `${code}/${language}/${platform}`);
  }
});

test("connection failures and entries are looked up as own keys only", () => {
  assert.ok(isConnectionFailure("enginePanic"));
  assert.ok(!isConnectionFailure(""));
  assert.ok(!isConnectionFailure("busy"));
  assert.equal(errorEntry("toString"), undefined);
  assert.equal(errorEntry("__proto__"), undefined);
});
