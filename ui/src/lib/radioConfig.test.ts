// The radio's two addresses are configured twice: in the page's player and in the shell's
// content-security policy. A player address the policy does not name would be refused.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { NOW_PLAYING_URL, STREAM_URL } from './radio.svelte';

it.each([
  ['the shell', '../src/app/app_context.cpp'],
  ['the browser tests', 'e2e/policy.mjs'],
])('the policy of %s names the player’s two addresses', (_, path) => {
  const text = readFileSync(join(process.cwd(), path), 'utf8');
  // whole addresses, quoted: a longer address that merely starts with one would not do
  const quoted = (url: string) => new RegExp(`["']${url.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}["']`);
  expect(text).toMatch(quoted(STREAM_URL));
  expect(text).toMatch(quoted(NOW_PLAYING_URL));
});
