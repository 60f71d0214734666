import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { render } from '@testing-library/svelte';
import BrandMark from './BrandMark.svelte';

describe('brand mark', () => {
  it('draws the same artwork as the standalone icon file', () => {
    const { container } = render(BrandMark, { size: 40 });
    const file = readFileSync(join(process.cwd(), 'brand-mark.svg'), 'utf8');
    const shapes = (svg: string) => [...svg.matchAll(/\sd="([^"]+)"/g)].map((m) => m[1]);
    expect(shapes(container.innerHTML)).toEqual(shapes(file));
    expect(shapes(file)).toHaveLength(2);
    expect(container.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
  });
});
