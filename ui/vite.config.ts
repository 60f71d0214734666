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
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
