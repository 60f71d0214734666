import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import Finder from './Finder.svelte';
import { setTransport } from '../lib/bridge';
import type { FinderView } from '../lib/types';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';

let core: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeBridge();
});

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const running = (rows: FinderView['rows'], over: Partial<FinderView> = {}): FinderView => ({
  running: true,
  health: null,
  total: 12345,
  nowMs: 60_000,
  overflow: false,
  capped: false,
  rows,
  ...over,
});

const polls = () => core.callsOf('finder_poll');
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const names = () => [...document.querySelectorAll('tbody tr td:first-child')].map((td) => td.textContent);

describe('the variable finder', () => {
  it('polls at once and every 500 ms, and stops the finder when the view closes', async () => {
    const view = render(Finder, { onback: vi.fn() });
    expect(polls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(polls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(501);
    expect(polls()).toHaveLength(3);
    view.unmount();
    expect(core.names().filter((n) => n === 'finder_stop')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toHaveLength(3);
  });

  it('starts, shows the variables in the core’s order, and stops', async () => {
    render(Finder, { onback: vi.fn() });
    polls()[0].answer(running([], { running: false, total: 0 }));
    await settle();
    screen.getByText('Not scanning');
    screen.getByText('Press Start, then move a switch in the cockpit.');
    await fireEvent.click(button('Start'));
    core.pending('finder_start').answer(null);
    await settle();
    expect(polls()).toHaveLength(2);
    polls()[1].answer(
      running([
        { name: 'L:OLD', value: 0, previous: null, changes: 1, lastChangedMs: 1_000 },
        { name: 'L:NEW', value: 1, previous: 0, changes: 3, lastChangedMs: 59_500 },
      ]),
    );
    await settle();
    screen.getByText('12,345 variables in this aircraft');
    expect(names()).toEqual(['L:OLD', 'L:NEW']);
    const old = within(screen.getByText('L:OLD').closest('tr') as HTMLElement);
    old.getByText('—');
    old.getByText('59 s ago');
    within(screen.getByText('L:NEW').closest('tr') as HTMLElement).getByText('just now');
    await fireEvent.click(button('Stop'));
    core.pending('finder_stop').answer(null);
    await settle();
    screen.getByText('Not scanning');
    button('Start');
  });

  it('shows a failed start and a failed stop', async () => {
    render(Finder, { onback: vi.fn() });
    await fireEvent.click(button('Start'));
    core.pending('finder_start').fail('No simulator is connected.');
    await settle();
    screen.getByText('No simulator is connected.');
    polls()[0].answer(running([]));
    await settle();
    screen.getByText('Nothing has changed yet. Move a switch.');
    await fireEvent.click(button('Stop'));
    core.pending('finder_stop').fail('The finder did not stop.');
    await settle();
    screen.getByText('The finder did not stop.');
  });

  it('stops a finder whose start answered after the view had closed', async () => {
    const view = render(Finder, { onback: vi.fn() });
    await fireEvent.click(button('Start'));
    view.unmount();
    const stopsBefore = core.callsOf('finder_stop').length;
    core.pending('finder_start').answer(null);
    await settle();
    expect(core.callsOf('finder_stop').length).toBe(stopsBefore + 1);
    expect(polls()).toHaveLength(1);
  });

  it('keeps pinned rows after they leave the answer and copies them as profile lines', async () => {
    const writeText = vi.fn((_: string) => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    render(Finder, { onback: vi.fn() });
    expect(button('Copy 0 pinned as TOML').disabled).toBe(true);
    polls()[0].answer(
      running([
        { name: 'L:B "x"', value: 1, previous: 0, changes: 1, lastChangedMs: 50_000 },
        { name: 'L:A', value: 1, previous: 0, changes: 1, lastChangedMs: 40_000 },
      ]),
    );
    await settle();
    await fireEvent.click(within(screen.getByText('L:A').closest('tr') as HTMLElement).getByRole('button', { name: 'Pin' }));
    await fireEvent.click(within(screen.getByText('L:B "x"').closest('tr') as HTMLElement).getByRole('button', { name: 'Pin' }));
    await vi.advanceTimersByTimeAsync(500);
    polls()[1].answer(running([{ name: 'L:C', value: 4, previous: 3, changes: 9, lastChangedMs: 59_000 }]));
    await settle();
    expect(names()).toEqual(['L:C', 'L:A', 'L:B "x"']);
    await fireEvent.input(screen.getByLabelText('Filter variables'), { target: { value: ' l:b ' } });
    expect(names()).toEqual(['L:B "x"']);
    await fireEvent.click(button('Copy 2 pinned as TOML'));
    await settle();
    expect(writeText).toHaveBeenCalledWith('[[var]]\nget = "L:A"\nclass = "state"\n\n[[var]]\nget = "L:B \\"x\\""\nclass = "state"\n');
    button('Copied');
    await vi.advanceTimersByTimeAsync(1500);
    button('Copy 2 pinned as TOML');
    // unpinning
    await fireEvent.click(button('Pinned'));
    button('Copy 1 pinned as TOML');
  });

  it('says so when the clipboard cannot be reached', async () => {
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: () => Promise.reject(new Error('denied')) } });
    render(Finder, { onback: vi.fn() });
    polls()[0].answer(running([{ name: 'L:A', value: 1, previous: 0, changes: 1, lastChangedMs: 1 }]));
    await settle();
    await fireEvent.click(button('Pin'));
    await fireEvent.click(button('Copy 1 pinned as TOML'));
    await settle();
    screen.getByText('Could not reach the clipboard.');
  });

  it('goes back to Settings', async () => {
    const onback = vi.fn();
    render(Finder, { onback });
    await fireEvent.click(button('Back to settings'));
    expect(onback).toHaveBeenCalled();
  });
});
