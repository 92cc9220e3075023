import assert from "node:assert/strict";
import { test } from "node:test";
import { daysLeft, daysLeftText, formatBytes, formatDuration, formatRelativeDay, pluralForm } from "../../src/format.js";
import { textsFor } from "../../src/texts.js";

test("formatBytes in both languages", () => {
  const cases = [
    [0, "en", "0.0 KB"],
    [0, "ru", "0,0 КБ"],
    [1023, "en", "1.0 KB"],
    [432_642_458, "en", "412.6 MB"],
    [5 * 1024 ** 3, "en", "5.0 GB"],
    [5 * 1024 ** 4, "en", "5,120.0 GB"],
  ];
  for (const [bytes, language, expected] of cases) assert.equal(formatBytes(bytes, language), expected);
});

test("days left and their words", () => {
  const now = Date.UTC(2026, 0, 1);
  assert.equal(daysLeft(now / 1000 + 1, now), 1);
  assert.equal(daysLeft(now / 1000 - 100, now), 0);
  assert.equal(daysLeft(now / 1000 + 45 * 86400, now), 45);
  const cases = [
    [0, "en", "Ends today"], [1, "en", "1 day left"], [2, "en", "2 days left"],
    [0, "ru", "последний день"], [21, "ru", "ещё 21 день"], [12, "ru", "ещё 12 дней"], [3, "ru", "ещё 3 дня"],
    [111, "ru", "ещё 111 дней"],
  ];
  for (const [days, language, expected] of cases) assert.equal(daysLeftText(days, language), expected);
  assert.equal(pluralForm("en", 0, ["a", "b"]), "b");
});

test("durations and relative days", () => {
  const now = 1_000_000_000_000;
  assert.equal(formatDuration(now / 1000 - (2 * 3600 + 14 * 60 + 8), now), "2:14:08");
  assert.equal(formatDuration(now / 1000 - (27 * 3600 + 3 * 60 + 59), now), "27:03:59");
  assert.equal(formatDuration(now / 1000 + 60, now), "0:00:00");
  const texts = textsFor("en");
  const afternoon = new Date(2026, 5, 10, 15, 0, 0).getTime();
  const morning = new Date(2026, 5, 10, 9, 5, 0).getTime() / 1000;
  assert.equal(formatRelativeDay(morning, "en", texts, afternoon), "today, 09:05");
  assert.equal(formatRelativeDay(morning, "ru", textsFor("ru"), afternoon), "сегодня в 09:05");
  assert.equal(formatRelativeDay(morning - 5 * 86400, "en", texts, afternoon), "5 June");
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  assert.equal(formatRelativeDay(midnight.getTime() / 1000 - 10, "en", texts, now), "yesterday");
});
