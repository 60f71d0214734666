import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import MapArea from './MapArea.svelte';
import { setTransport } from '../lib/bridge';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { pilot } from '../test/records';

let core: FakeBridge;

function setHidden(hidden: boolean) {
  Object.defineProperty(document, 'visibilityState', { value: hidden ? 'hidden' : 'visible', configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeBridge();
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
});

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
});

const flightAt = (id: number, callsign: string, over: Record<string, unknown> = {}) => ({
  id,
  callsign,
  lat: 40,
  lon: -100,
  headingDeg: 90,
  groundSpeedKt: 420,
  altitudeFt: 35000,
  phase: 'CRUISE',
  network: 'VATSIM',
  pilot: `Pilot of ${callsign}`,
  crew: [],
  aircraft: 'B738',
  private: false,
  dep: { icao: 'KSEA', lat: 47.45, lon: -122.31 },
  arr: { icao: 'KJFK', lat: 40.64, lon: -73.78 },
  ...over,
});

const mapCalls = () => core.callsOf('get_live_map');

describe('polling', () => {
  it('asks at once and every 15 s, again with all flights once the pilot may see private ones', async () => {
    render(MapArea, { callsign: null });
    expect(mapCalls().map((c) => c.args)).toEqual([{ all: false }]);
    core.pending('get_pilot').answer(pilot({ privateFlights: true }));
    await settle();
    expect(mapCalls().map((c) => c.args)).toEqual([{ all: false }, { all: true }]);
    // the first, older question is answered last: its answer is dropped
    mapCalls()[1].answer([flightAt(1, 'TVR1')]);
    mapCalls()[0].answer([flightAt(1, 'TVR1'), flightAt(2, 'TVR2')]);
    await settle();
    screen.getByText('1 flight in progress.');
    await vi.advanceTimersByTimeAsync(14_999);
    expect(mapCalls()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(mapCalls().map((c) => c.args)).toEqual([{ all: false }, { all: true }, { all: true }]);
  });

  it('makes no calls while the page is hidden and one as soon as it shows again', async () => {
    render(MapArea, { callsign: null });
    core.pending('get_pilot').answer(pilot({ privateFlights: false }));
    setHidden(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(mapCalls()).toHaveLength(1);
    setHidden(false);
    expect(mapCalls()).toHaveLength(2);
    // the schedule starts again from there
    await vi.advanceTimersByTimeAsync(14_999);
    expect(mapCalls()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(mapCalls()).toHaveLength(3);
  });

  it('stops when the area closes', async () => {
    const view = render(MapArea, { callsign: null });
    view.unmount();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(mapCalls()).toHaveLength(1);
  });

  it('keeps the last positions after a failed poll and says so', async () => {
    render(MapArea, { callsign: null });
    screen.getByText('Loading flights…');
    core.pending('get_live_map').answer([flightAt(1, 'TVR1'), flightAt(2, 'TVR2')]);
    await settle();
    screen.getByText('2 flights in progress.');
    await vi.advanceTimersByTimeAsync(15_000);
    core.pending('get_live_map').fail('Could not reach Trelon Vorurura. Check your connection and try again.');
    await settle();
    screen.getByText('Could not reach Trelon Vorurura. Check your connection and try again. Showing the last positions received.');
    screen.getByRole('button', { name: /TVR2/ });
    await vi.advanceTimersByTimeAsync(15_000);
    core.pending('get_live_map').answer([]);
    await settle();
    expect(screen.queryByText(/Showing the last positions/)).toBeNull();
    screen.getByText('No Trelon flights in the air right now.');
    screen.getByText('Nobody is flying at the moment.');
    expect((screen.getByRole('button', { name: 'Fit all' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('the side panel', () => {
  it('lists the own flight first with its tag, and shows a chosen flight’s details as text', async () => {
    const view = render(MapArea, { callsign: 'TVR9' });
    core.pending('get_live_map').answer([
      flightAt(1, 'TVR1', { private: true, pilot: '<b>Mara</b>', crew: ['<i>Kai</i>', 'Mo'] }),
      flightAt(9, 'TVR9', { lat: null, lon: Number.NaN, headingDeg: null }),
      flightAt(3, 'ABC3'),
    ]);
    await settle();
    const items = screen.getAllByRole('listitem').map((li) => li.querySelector('.callsign')?.textContent);
    expect(items).toEqual(['TVR9', 'ABC3', 'TVR1']);
    within(screen.getAllByRole('listitem')[0]).getByText('You');
    within(screen.getAllByRole('listitem')[2]).getByText('Private');
    await fireEvent.click(screen.getByRole('button', { name: /TVR1/ }));
    screen.getByRole('heading', { name: 'TVR1' });
    screen.getByText('KSEA to KJFK');
    screen.getByText('<b>Mara</b>');
    screen.getByText('<i>Kai</i>, Mo');
    screen.getByText('35,000 ft');
    screen.getByText('420 kt');
    screen.getByText('VATSIM');
    expect(view.container.querySelector('aside b, aside i')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'All flights' }));
    expect(screen.getAllByRole('listitem')).toHaveLength(3);
  });

  it('drops the choice when the chosen flight leaves the list', async () => {
    render(MapArea, { callsign: null });
    core.pending('get_live_map').answer([flightAt(1, 'TVR1'), flightAt(2, 'TVR2')]);
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: /TVR1/ }));
    await vi.advanceTimersByTimeAsync(15_000);
    core.pending('get_live_map').answer([flightAt(2, 'TVR2')]);
    await settle();
    expect(screen.queryByRole('heading', { name: 'TVR1' })).toBeNull();
    screen.getByRole('button', { name: /TVR2/ });
  });
});
