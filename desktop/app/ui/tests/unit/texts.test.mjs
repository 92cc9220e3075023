import assert from "node:assert/strict";
import { test } from "node:test";
import {
  englishTexts, fillTemplate, russianTexts, systemTexts, textsFor, windowsEnglishTexts, windowsRussianTexts,
} from "../../src/texts.js";

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test("both dictionaries hold the same 218 keys with the same placeholders, none empty", () => {
  const en = Object.keys(englishTexts);
  assert.equal(en.length, 218);
  assert.deepEqual(Object.keys(russianTexts), en);
  for (const key of en) {
    assert.ok(englishTexts[key].trim(), `en ${key} is empty`);
    assert.ok(russianTexts[key].trim(), `ru ${key} is empty`);
    assert.deepEqual(placeholders(russianTexts[key]), placeholders(englishTexts[key]), key);
    assert.doesNotMatch(englishTexts[key] + russianTexts[key], /[<>]/, `${key} holds markup`);
  }
});

test("the Windows overrides replace 18 existing keys in both languages", () => {
  assert.equal(Object.keys(windowsEnglishTexts).length, 18);
  assert.deepEqual(Object.keys(windowsRussianTexts), Object.keys(windowsEnglishTexts));
  for (const key of Object.keys(windowsEnglishTexts)) assert.ok(key in englishTexts, key);
});

test("the dictionary follows the language exactly and the platform's overrides", () => {
  const cases = [
    ["ru", "windows", "menuBar", "Значок:"],
    ["ru", "windows", "settings", "Настройки"],
    ["ru", "macos", "menuBar", "Строка меню:"],
    ["en", "windows", "menuBar", "Tray icon:"],
    ["ru-RU", "macos", "connected", "Velko is on"],
    ["", "macos", "connected", "Velko is on"],
    ["ru", "linux", "thisDevice", "Этот Mac:"],
  ];
  for (const [language, platform, key, expected] of cases) {
    assert.equal(textsFor(language, platform)[key], expected, `${language}/${platform}/${key}`);
  }
});

test("names of the system's panes follow the system language inside page sentences", () => {
  const state = { language: "ru", systemLanguage: "en" };
  const system = systemTexts(state, "macos");
  const step = fillTemplate(textsFor("ru", "macos").killSwitchApprovalStep1, { page: system.macOsLoginItems });
  assert.equal(step, "Откройте «Настройки системы» → «Login Items & Extensions» (или нажмите кнопку ниже).");
  assert.equal(systemTexts({ language: "ru" }, "macos").macOsDone, "Готово");
});

test("fillTemplate fills names, empties missing ones and leaves stray braces", () => {
  assert.equal(fillTemplate("{used} of {limit} devices.", { used: 2 }), "2 of  devices.");
  assert.equal(fillTemplate("{a}{b_1}", { a: 0, b_1: null }), "0");
  assert.equal(fillTemplate("{ x } {} {y", { x: 1 }), "{ x } {} {y");
  assert.equal(fillTemplate(textsFor("ru").endedOn, { date: "12 марта" }), "12 марта");
});
