import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import Setup from './Setup.svelte';
import { setTransport } from '../lib/bridge';
import { EMPTY_SIM } from '../lib/frame';
import { charterPlan, planFromBid } from '../lib/home';
import type { FlightPlan, SimView } from '../lib/types';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { aircraft, bid, flight, pilot } from '../test/records';

let core: FakeBridge;

beforeEach(() => {
  core = installFakeBridge();
});

afterEach(() => setTransport(null));

const SIM: SimView = { ...EMPTY_SIM, active: 'MSFS', statuses: [{ sim: 'MSFS', state: 'connected', message: 'Connected.' }], lat: 47.4, lon: -122.3, nearestIcao: 'KSEA', nearestNm: 0.2 };
const OK = { connected: true, ok: true, distanceNm: 0.2, message: 'At KSEA.' };
const FAR = { connected: true, ok: false, distanceNm: 80, message: 'Your aircraft is 80 nm from KSEA.' };

function open(plan: FlightPlan, sim: SimView = SIM) {
  const onstarted = vi.fn();
  const props = { plan, sim, flightMark: () => 0, onback: vi.fn(), onstarted };
  const view = render(Setup, props);
  core.pending('get_pilot').answer(pilot({ privateFlights: true }));
  return { view, onstarted, props };
}

const startButton = () => screen.getByRole('button', { name: /Start flight|Starting/ }) as HTMLButtonElement;

describe('flight setup', () => {
  it('asks the program to look for the simulator again when the simulator card opens', () => {
    open(planFromBid(bid(), null), EMPTY_SIM);
    expect(core.callsOf('look_for_simulator')).toHaveLength(1);
  });

  it('loads only the one eligible type, chooses the bid’s aircraft and starts once the check passes', async () => {
    const plan = planFromBid(bid({ aircraft: aircraft({ id: 7 }) }), null);
    const { view, onstarted } = open(plan, EMPTY_SIM);
    expect(core.pending('get_fleet').args).toEqual({ icaoType: 'A320' });
    expect(screen.queryByLabelText('Aircraft type')).toBeNull();
    expect(screen.queryByLabelText('Departure')).toBeNull();
    core.pending('get_fleet').answer([aircraft({ id: 3, registration: 'N1' }), aircraft({ id: 7 })]);
    core.pending('check_departure').answer({ connected: false, ok: false, distanceNm: null, message: 'Connect your simulator.' });
    await settle();
    expect((screen.getByLabelText('Aircraft') as HTMLSelectElement).value).toBe('7');
    expect(startButton()).toHaveProperty('disabled', true);
    screen.getByText('Connect your simulator to start.');

    // The aircraft moves: the check runs again and Start opens.
    await view.rerender({ sim: SIM });
    core.pending('check_departure').answer(OK);
    await settle();
    expect(startButton()).toHaveProperty('disabled', false);
    screen.getByText('Private flight');
    await fireEvent.submit(startButton().form!);
    expect(startButton().textContent).toBe('Starting');
    const req = core.pending('start_flight').args.req as Record<string, unknown>;
    expect([req.bidId, (req.aircraft as { id: number }).id, req.network]).toEqual([11, 7, 'OFFLINE']);
    core.pending('start_flight').answer(flight());
    await settle();
    expect(onstarted).toHaveBeenCalledWith(flight(), 0);
  });

  it('a late check answer never overwrites the newer one', async () => {
    const { view } = open(planFromBid(bid(), null));
    core.pending('get_fleet').answer([aircraft()]);
    const older = core.pending('check_departure');
    await view.rerender({ sim: { ...SIM, lat: 47.41 } });
    const newer = core.callsOf('check_departure')[1];
    newer.answer(OK);
    await settle();
    older.answer(FAR);
    await settle();
    screen.getByText('At KSEA.');
    expect(startButton()).toHaveProperty('disabled', false);
  });

  it('a failed start keeps every field and shows the core’s sentence', async () => {
    open({ ...charterPlan(pilot()), depIcao: 'KSEA' });
    core.pending('get_fleet').answer([aircraft()]);
    core.pending('check_departure').answer(OK);
    await settle();
    const arr = screen.getByLabelText('Arrival') as HTMLInputElement;
    await fireEvent.input(arr, { target: { value: 'kpdx' } });
    expect(arr.value).toBe('KPDX');
    await fireEvent.input(screen.getByLabelText('Flight number'), { target: { value: 'tvr12' } });
    await fireEvent.submit(arr.form!);
    core.pending('start_flight').fail('A flight is already in progress.');
    await settle();
    screen.getByText('A flight is already in progress.');
    expect([arr.value, (screen.getByLabelText('Flight number') as HTMLInputElement).value]).toEqual(['KPDX', 'TVR12']);
    expect(startButton()).toHaveProperty('disabled', false);
  });

  it('validates a charter’s route as typed and offers the simulator’s airport', async () => {
    open({ ...charterPlan(pilot()), depIcao: 'KSEA' }, { ...SIM, nearestIcao: 'KBFI', nearestNm: 2 });
    core.pending('get_fleet').answer([aircraft()]);
    core.pending('check_departure').answer(FAR);
    await settle();
    screen.getByText('Your simulator is at KBFI.');
    await fireEvent.click(screen.getByRole('button', { name: 'Depart from KBFI' }));
    expect(core.callsOf('check_departure').at(-1)!.args).toEqual({ depIcao: 'KBFI' });
    const arr = screen.getByLabelText('Arrival');
    await fireEvent.input(arr, { target: { value: 'KBFI' } });
    screen.getByText('Departure and arrival must be different airports.');
    await fireEvent.input(arr, { target: { value: 'K1' } });
    expect(arr.getAttribute('aria-invalid')).toBe('true');
    const dep = screen.getByLabelText('Departure');
    const before = core.callsOf('check_departure').length;
    await fireEvent.input(dep, { target: { value: 'KB' } });
    expect(core.callsOf('check_departure')).toHaveLength(before);
    expect(screen.queryByText('Your simulator is at KBFI.')).toBeNull();
  });

  it('shows the fleet failure and the simulator card without a simulator', async () => {
    open({ ...charterPlan(pilot()), depIcao: 'KSEA' }, EMPTY_SIM);
    core.pending('get_fleet').fail('Could not load the fleet.');
    await settle();
    screen.getByText('Could not load the fleet.');
    screen.getByText('Looking for a simulator');
    screen.getByText('Start your simulator and load an aircraft.');
    expect(screen.getByLabelText('Aircraft')).toHaveProperty('disabled', true);
  });
});
