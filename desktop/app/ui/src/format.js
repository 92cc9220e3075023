// Dates, counts, byte totals and durations for the page language. "ru" is Russian;
// every other language reads as English.

import { fillTemplate } from "./texts.js";

const dayMs = 86_400_000;

export function dateLocale(language) {
  return language === "ru" ? "ru" : "en-GB";
}

export function formatLongDate(seconds, language, withYear = false) {
  const options = { day: "numeric", month: "long" };
  if (withYear) options.year = "numeric";
  return new Intl.DateTimeFormat(dateLocale(language), options).format(new Date(seconds * 1000));
}

/** Whole days left until the time; a started day counts, never below 0. */
export function daysLeft(seconds, now = Date.now()) {
  return Math.max(0, Math.ceil((seconds * 1000 - now) / dayMs));
}

export function pluralForm(language, n, forms) {
  if (language !== "ru") return n === 1 ? forms[0] : forms[1];
  const r = n % 100;
  const i = n % 10;
  if (r >= 11 && r <= 19) return forms[2];
  if (i === 1) return forms[0];
  if (i >= 2 && i <= 4) return forms[1];
  return forms[2];
}

export function daysLeftText(days, language) {
  if (language === "ru") {
    if (days === 0) return "последний день";
    return `ещё ${days} ${pluralForm("ru", days, ["день", "дня", "дней"])}`;
  }
  if (days === 0) return "Ends today";
  return `${days} ${days === 1 ? "day" : "days"} left`;
}

const numberFormats = new Map();

/** The locale's decimal format with the given minimum fraction digits and at most one. */
export function formatNumber(value, language, minimumFractionDigits = 0) {
  const locale = dateLocale(language);
  const key = `${locale}:${minimumFractionDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, {
      minimumFractionDigits,
      maximumFractionDigits: Math.max(1, minimumFractionDigits),
    });
    numberFormats.set(key, format);
  }
  return format.format(value);
}

export function formatBytes(bytes, language) {
  const units = language === "ru" ? ["КБ", "МБ", "ГБ"] : ["KB", "MB", "GB"];
  let value = Number(bytes) / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${formatNumber(value, language, 1)} ${units[unit]}`;
}

export function formatDuration(sinceSeconds, now = Date.now()) {
  const elapsed = Math.max(0, Math.floor(now / 1000 - sinceSeconds));
  const hours = Math.floor(elapsed / 3600);
  const minutes = Math.floor((elapsed % 3600) / 60);
  const seconds = elapsed % 60;
  const two = (n) => String(n).padStart(2, "0");
  return `${hours}:${two(minutes)}:${two(seconds)}`;
}

export function formatRelativeDay(seconds, language, texts, now = Date.now()) {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const startOfToday = midnight.getTime() / 1000;
  if (seconds >= startOfToday) {
    const time = new Date(seconds * 1000);
    const two = (n) => String(n).padStart(2, "0");
    return fillTemplate(texts.today, { time: `${two(time.getHours())}:${two(time.getMinutes())}` });
  }
  if (seconds >= startOfToday - 86_400) return texts.yesterday;
  return formatLongDate(seconds, language, false);
}
