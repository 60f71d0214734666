import { env } from 'node:process';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { landOutlinePlugin } from './build/land-outline';

// The shell embeds dist/ as it is and serves it under a policy that refuses inline script and
// style and anything but its own files: one script, one style sheet, font files, nothing inlined.
export default defineConfig({
  plugins: [svelte(), svelteTesting(), landOutlinePlugin()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: 'happy-dom',
    // Each file still gets a fresh context of its own, but in a worker's VM rather than a new
    // process with a new DOM: a third of the CPU of the default pool for the same tests.
    pool: 'vmThreads',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    // The test command reads which tests ran, skipped or were left to do from a JSON record
    // written beside the usual output (TRELON_UNIT_RECORD); a skip passes here.
    reporters: env.TRELON_UNIT_RECORD ? ['default', 'json'] : ['default'],
    outputFile: env.TRELON_UNIT_RECORD ? { json: env.TRELON_UNIT_RECORD } : undefined,
  },
});
