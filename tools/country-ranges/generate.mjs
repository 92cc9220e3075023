#!/usr/bin/env node
// Builds the embedded Belarus and Russia address list from the
// geo-whois-asn-country data set at the pinned version below.
//
//   node tools/country-ranges/generate.mjs [--source DIR] [--out FILE]
//
// Without --source it installs the pinned package with npm into a temporary
// folder. The output is the C++ fragment that Brisko/CountryRanges.cpp
// embeds; it is committed, so building the project needs no network.
//
// Every range of the two countries is merged with its neighbours per family
// and cut into the fewest CIDR blocks, so the list is sorted by network
// address, has no overlaps, no repeats and no two blocks that could be joined.

import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGE = '@ip-location-db/geo-whois-asn-country';
const VERSION = '2.3.2026061719';
const COUNTRIES = ['BY', 'RU'];

const here = dirname(fileURLToPath(import.meta.url));
let source = null;
let out = resolve(here, '../../Brisko/CountryRangesData.inc');
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--source') source = process.argv[++i];
  else if (arg === '--out') out = process.argv[++i];
  else {
    console.error(`unknown argument: ${arg}`);
    process.exit(2);
  }
}

let scratch = null;
if (source === null) {
  scratch = mkdtempSync(join(tmpdir(), 'country-ranges-'));
  execFileSync('npm', ['install', '--no-save', '--ignore-scripts', '--no-audit', '--no-fund',
    '--prefix', scratch, `${PACKAGE}@${VERSION}`], { stdio: 'inherit' });
  source = join(scratch, 'node_modules', PACKAGE);
}

const installed = JSON.parse(readFileSync(join(source, 'package.json'), 'utf8')).version;
if (installed !== VERSION) {
  console.error(`expected ${PACKAGE} ${VERSION}, found ${installed}`);
  process.exit(1);
}

// The package version ends in the data date, YYYYMMDDHH.
const stamp = VERSION.split('.').pop();
if (!/^\d{10}$/.test(stamp)) throw new Error(`unexpected version form ${VERSION}`);
const release = `${stamp.slice(0, 4)}-${stamp.slice(4, 6)}`;

function parseIPv4(text) {
  const parts = text.split('.');
  if (parts.length !== 4) throw new Error(`bad IPv4 address ${text}`);
  let value = 0n;
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part) || Number(part) > 255) throw new Error(`bad IPv4 address ${text}`);
    value = (value << 8n) | BigInt(part);
  }
  return value;
}

function parseIPv6(text) {
  let head = text;
  let tail = [];
  const lastColon = text.lastIndexOf(':');
  if (text.slice(lastColon + 1).includes('.')) {
    const v4 = parseIPv4(text.slice(lastColon + 1));
    tail = [Number(v4 >> 16n), Number(v4 & 0xffffn)].map((n) => n.toString(16));
    head = text.slice(0, lastColon + 1) + (text.endsWith('::') ? '' : '0');
    head = head.endsWith(':0') ? head.slice(0, -2) : head;
    if (head.endsWith(':') && !head.endsWith('::')) head = head.slice(0, -1);
  }
  const halves = head.split('::');
  if (halves.length > 2) throw new Error(`bad IPv6 address ${text}`);
  const left = halves[0] ? halves[0].split(':') : [];
  const right = (halves.length === 2 && halves[1] ? halves[1].split(':') : []).concat(tail);
  const missing = 8 - left.length - right.length;
  if (halves.length === 1 ? missing !== 0 : missing < 1) throw new Error(`bad IPv6 address ${text}`);
  const groups = left.concat(Array(halves.length === 2 ? missing : 0).fill('0'), right);
  let value = 0n;
  for (const group of groups) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(group)) throw new Error(`bad IPv6 address ${text}`);
    value = (value << 16n) | BigInt(parseInt(group, 16));
  }
  return value;
}

function formatIPv4(value) {
  return [24n, 16n, 8n, 0n].map((s) => ((value >> s) & 0xffn).toString()).join('.');
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first of equal runs) written as "::".
function formatIPv6(value) {
  const groups = [];
  for (let s = 112n; s >= 0n; s -= 16n) groups.push(Number((value >> s) & 0xffffn));
  let best = -1;
  let bestLength = 1;
  for (let i = 0; i < 8;) {
    if (groups[i] !== 0) { i++; continue; }
    let j = i;
    while (j < 8 && groups[j] === 0) j++;
    if (j - i > bestLength) { best = i; bestLength = j - i; }
    i = j;
  }
  const hex = groups.map((g) => g.toString(16));
  if (best < 0) return hex.join(':');
  return `${hex.slice(0, best).join(':')}::${hex.slice(best + bestLength).join(':')}`;
}

function blocks(ranges, bits) {
  ranges.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const merged = [];
  for (const [start, end] of ranges) {
    const last = merged[merged.length - 1];
    if (last && start <= last[1] + 1n) {
      if (end > last[1]) last[1] = end;
    } else {
      merged.push([start, end]);
    }
  }
  const result = [];
  const width = BigInt(bits);
  for (let [start, end] of merged) {
    while (start <= end) {
      // The widest block that starts at `start` and stays inside the range.
      let size = 0n;
      while (size < width) {
        const next = size + 1n;
        const span = 1n << next;
        if ((start & (span - 1n)) !== 0n || start + span - 1n > end) break;
        size = next;
      }
      result.push([start, Number(width - size)]);
      start += 1n << size;
    }
  }
  return result;
}

const hash = createHash('sha256');
function keptRanges(file, parse) {
  const ranges = [];
  for (const line of readFileSync(join(source, file), 'utf8').split('\n')) {
    if (line === '') continue;
    const [first, last, country] = line.split(',');
    if (!COUNTRIES.includes(country)) continue;
    hash.update(`${line}\n`);
    const start = parse(first);
    const end = parse(last);
    if (end < start) throw new Error(`reversed range ${line}`);
    ranges.push([start, end]);
  }
  return ranges;
}

const v4 = blocks(keptRanges('geo-whois-asn-country-ipv4.csv', parseIPv4), 32)
  .map(([a, p]) => `${formatIPv4(a)}/${p}`);
const v6 = blocks(keptRanges('geo-whois-asn-country-ipv6.csv', parseIPv6), 128)
  .map(([a, p]) => `${formatIPv6(a)}/${p}`);
const subsetSHA256 = hash.digest('hex');
const text = v4.concat(v6).join('\n');

const fragment = `// Generated by tools/country-ranges/generate.mjs; do not edit.
// Source: npm package ${PACKAGE} ${VERSION}, rows of ${COUNTRIES.join(' and ')}.
// Data: Number Resource Organization (nro.net) statistics, CC BY 4.0, as
// combined by the package's authors.
// ${v4.length} IPv4 and ${v6.length} IPv6 ranges, ${Buffer.byteLength(text)} bytes.
inline constexpr std::string_view countryRangesRelease = "${release}";
inline constexpr std::string_view countryRangesSubsetSHA256 = "${subsetSHA256}";
inline constexpr std::size_t countryRangesIPv4Count = ${v4.length};
inline constexpr std::size_t countryRangesIPv6Count = ${v6.length};
// An array, not a string_view: its length is known without a scan.
inline constexpr char countryRangesText[] = R"cidrs(${text})cidrs";
`;
writeFileSync(out, fragment);
if (scratch !== null) rmSync(scratch, { recursive: true, force: true });
console.log(`wrote ${out}: release ${release}, ${v4.length} IPv4 + ${v6.length} IPv6 ranges`);
