import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import Crew from './Crew.svelte';
import { setTransport } from '../lib/bridge';
import { EMPTY_SIM } from '../lib/frame';
import type { CrewSessionStatus, FlightView, SimView } from '../lib/types';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { crewStatus, flight } from '../test/records';

let core: FakeBridge;

beforeEach(() => {
  core = installFakeBridge();
});

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const TITLE = 'PMDG 777-300ER Trelon Vorurura';
const SIM: SimView = {
  ...EMPTY_SIM,
  active: 'MSFS',
  statuses: [{ sim: 'MSFS', state: 'connected', message: '' }],
  info: { aircraftIcao: 'B77W', tail: '', title: TITLE },
};

function open(over: { session?: CrewSessionStatus | null; flight?: FlightView | null; sim?: SimView } = {}) {
  const onsession = vi.fn<(s: CrewSessionStatus | null, mark: number) => void>();
  const props = { session: null, flight: null, sim: SIM, crewMark: () => 4, onsession, ...over };
  const view = render(Crew, props);
  return { view, onsession };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const actions = () => core.callsOf('crew_action').map((c) => c.args.action);

describe('without a session', () => {
  it('looks up the profile and the 777 data link for the loaded aircraft, and again when it changes', async () => {
    const { view } = open();
    expect(core.pending('crew_profile_info').args).toEqual({ title: TITLE });
    expect(core.pending('crew_pmdg_status').args).toEqual({ title: TITLE });
    core.pending('crew_profile_info').answer({ name: 'b77w', label: 'PMDG 777', version: 2, varCount: 1830, generic: false });
    core.pending('crew_pmdg_status').answer({ state: 'enabled', path: 'C:\\777_Options.ini' });
    await settle();
    screen.getByText('PMDG 777 profile, 1,830 variables');
    expect(screen.queryByText('PMDG 777 data link')).toBeNull();

    // Unloaded: both cleared and nothing asked; an answer for the old aircraft is dropped.
    await view.rerender({ sim: { ...SIM, info: { aircraftIcao: 'A320', tail: '', title: 'Airbus A320neo' } } });
    const late = core.pending('crew_profile_info');
    await view.rerender({ sim: EMPTY_SIM });
    late.answer({ name: 'a320', label: 'Airbus A320', version: 1, varCount: 9, generic: false });
    await settle();
    expect(screen.queryByText(/profile, /)).toBeNull();
    screen.getByText('Connect the simulator and load your aircraft first; the session is built around it.');
    screen.getByText('Connect the simulator first.');
    expect(button('Start session').disabled).toBe(true);
    expect(core.callsOf('crew_profile_info')).toHaveLength(2);
  });

  it('starts a session with the active flight and the invited pilots, and hands it to the frame', async () => {
    const { onsession } = open({ flight: flight({ ctx: { ...flight().ctx, pirepId: 'P-77', callsign: 'TVR77' } }) });
    screen.getByText('Crew credit goes on TVR77, your active flight.');
    await fireEvent.input(screen.getByLabelText('Invite pilot numbers'), { target: { value: '1002, 1003;1002 abc 0 -5' } });
    await fireEvent.click(button('Start session'));
    expect(core.pending('crew_create').args).toEqual({ pirepId: 'P-77', invitePilotNumbers: [1002, 1003] });
    expect(button('Starting…').disabled).toBe(true);
    expect(button('Join').disabled).toBe(true);
    core.pending('crew_create').fail('You already have an open crew session.');
    await settle();
    screen.getByText('You already have an open crew session.');
    await fireEvent.click(button('Start session'));
    expect(screen.queryByText('You already have an open crew session.')).toBeNull();
    const status = crewStatus();
    core.pending('crew_create').answer(status);
    await settle();
    expect(onsession).toHaveBeenCalledWith(status, 4);
  });

  it('joins only with a connected simulator and a whole code', async () => {
    const { onsession, view } = open();
    screen.getByText('Start a flight first if you want the crew credited on it; you can also start one later.');
    const field = screen.getByLabelText('Invite code') as HTMLInputElement;
    await fireEvent.input(field, { target: { value: 'ab-12c' } });
    expect(field.value).toBe('AB12C');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(button('Join').disabled).toBe(true);
    await fireEvent.input(field, { target: { value: 'AB12C9' } });
    expect(field.getAttribute('aria-invalid')).toBe('false');
    expect(button('Join').disabled).toBe(false);
    await view.rerender({ sim: { ...SIM, info: null } });
    expect(button('Join').disabled).toBe(true);
    await view.rerender({ sim: SIM });
    await fireEvent.click(button('Join'));
    expect(core.pending('crew_join').args).toEqual({ code: 'AB12C9' });
    expect(button('Joining…').disabled).toBe(true);
    // The answer reaches the frame after the area has closed.
    view.unmount();
    core.pending('crew_join').answer(crewStatus({ me: { peerId: 1, seat: 'COPILOT' } }));
    await settle();
    expect(onsession).toHaveBeenCalledTimes(1);
  });

  it('turns on the 777 data link after asking, and shows a failure with its lines', async () => {
    open();
    core.pending('crew_profile_info').answer({ name: 'b77w', label: 'PMDG 777', version: 2, varCount: 1830, generic: false });
    core.pending('crew_pmdg_status').answer({ state: 'disabled', path: 'C:\\PMDG\\777_Options.ini' });
    await settle();
    screen.getByText('The 777 shares its cockpit only when its SDK broadcast is on. A change takes effect the next time the 777 loads.');
    await fireEvent.click(button('Turn on the data link'));
    const dialog = screen.getByRole('dialog', { name: 'Turn on the 777 data link?' });
    within(dialog).getByText('Trelon ACARS edits C:\\PMDG\\777_Options.ini and saves a backup next to it. The 777 reads it the next time it loads.');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Turn it on' }));
    expect(core.pending('crew_pmdg_enable').args).toEqual({ title: TITLE });
    const failure = 'Could not write the 777 options file. Add these lines to its [SDK] section yourself:\nEnableDataBroadcast=1';
    core.pending('crew_pmdg_enable').fail(failure);
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe(failure);

    await fireEvent.click(button('Turn on the data link'));
    await fireEvent.click(button('Turn it on'));
    core.pending('crew_pmdg_enable').answer({ state: 'enabled', path: 'C:\\PMDG\\777_Options.ini' });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByText('PMDG 777 data link')).toBeNull();
  });

  it('lists the four lines when the 777 options file is missing', async () => {
    open();
    core.pending('crew_pmdg_status').answer({ state: 'notFound', path: null });
    await settle();
    screen.getByText('The options file was not found. Add these lines to the [SDK] section of 777_Options.ini:');
    expect(screen.getByText(/EnableDataBroadcast=1/).textContent).toBe(
      'EnableDataBroadcast=1\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.1=1\nEnableCDUBroadcast.2=1',
    );
  });
});

describe('with a session', () => {
  it('shows the crew, the link and the sync state, with names from outside as text', async () => {
    const cs = crewStatus({
      members: [
        { peerId: 0, name: '<img src=x onerror=alert(1)>', seat: 'HOST', online: true },
        { peerId: 1, name: 'Ana <b>Lind</b>', seat: 'COPILOT', online: false },
        { peerId: 2, name: 'Kai Moana', seat: 'OBSERVER', online: true },
      ],
      engine: {
        i_am_authority: true,
        attention: [{ idx: 1, name: 'L:<i>GEAR</i>', health: 'Desynced' }],
        wx: { Mismatch: ['Wind'] },
        zulu_drift_secs: 30,
        link: { rx_packets: 12345, tx_packets: 6789 },
      },
    });
    const { view } = open({ session: cs });
    const crew = screen.getByRole('region', { name: /Crew/ });
    within(crew).getByText('<img src=x onerror=alert(1)> (you)');
    within(crew).getByText('Ana <b>Lind</b>');
    expect(view.container.querySelector('img, b, i')).toBeNull();
    expect(within(crew).getAllByText('Online')).toHaveLength(2);
    within(crew).getByText('Away');
    within(crew).getByText('Controls');
    screen.getByText('12,345 in, 6,789 out');
    screen.getByText('42 ms');
    screen.getByText('Flying');
    screen.getByText('L:<i>GEAR</i>');
    screen.getByText('Out of sync');
    screen.getByText('Weather differs: wind');
    screen.getByText('Sim clock is 30 s behind the host.');
    // Flying: no resync; the away copilot gets no offer.
    expect(screen.queryByRole('button', { name: 'Resync' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Offer controls' })).toBeNull();
  });

  it('sends the host’s requests for each member', async () => {
    open({ session: crewStatus({ engine: { i_am_authority: true } }) });
    const row = (name: string) => within(screen.getByText(name).closest('li') as HTMLElement);
    await fireEvent.click(row('Ana Lind').getByRole('button', { name: 'Offer controls' }));
    await fireEvent.click(row('Ana Lind').getByRole('button', { name: 'Make observer' }));
    await fireEvent.click(row('Kai Moana').getByRole('button', { name: 'Make copilot' }));
    expect(row('Tomas Reyes (you)').queryAllByRole('button')).toHaveLength(0);
    expect(actions()).toEqual([
      { kind: 'offerControl', to: 1 },
      { kind: 'setSeat', who: 1, seat: 'OBSERVER' },
      { kind: 'setSeat', who: 2, seat: 'COPILOT' },
    ]);
    core.pending('crew_action').fail('The crew session is busy; try again.');
    await settle();
    screen.getByText('The crew session is busy; try again.');
    screen.getByRole('button', { name: 'End session' });
  });

  it('lets a copilot that is out of sync request the controls and resync', async () => {
    open({
      session: crewStatus({ me: { peerId: 1, seat: 'COPILOT' }, engine: { attention: [{ idx: 1, name: 'A', health: 'Desynced' }] } }),
    });
    expect(screen.queryByRole('button', { name: 'Take controls' })).toBeNull();
    await fireEvent.click(button('Request controls'));
    await fireEvent.click(button('Resync'));
    expect(actions()).toEqual([{ kind: 'requestControl' }, { kind: 'resync' }]);
    screen.getByRole('button', { name: 'Leave' });
  });

  it('closes an ended session with Close only, and hands null to the frame', async () => {
    const { onsession } = open({
      session: crewStatus({ runtime: { ended: true, error: 'The host ended the session.' }, engine: { i_am_authority: false } }),
    });
    screen.getByText('The host ended the session.');
    expect(screen.queryByText(/Last request failed/)).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['Copy code', 'Close']);
    await fireEvent.click(button('Close'));
    expect(button('Close').disabled).toBe(true);
    core.pending('crew_leave').answer(null);
    await settle();
    expect(onsession).toHaveBeenCalledWith(null, 4);
  });

  it('shows a failed request of a running session below the banner', () => {
    open({ session: crewStatus({ runtime: { error: 'The host refused the seat change.' } }) });
    screen.getByText('Last request failed: The host refused the seat change.');
  });

  it('copies the code and reads Copied for 1.5 s', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    open({ session: crewStatus() });
    await fireEvent.click(button('Copy code'));
    await settle();
    expect(writeText).toHaveBeenCalledWith('K7Q2PX');
    button('Copied');
    await vi.advanceTimersByTimeAsync(1499);
    button('Copied');
    await vi.advanceTimersByTimeAsync(1);
    button('Copy code');
  });
});

describe('the handover dialogs', () => {
  const offered = (offer: number | null) =>
    crewStatus({ me: { peerId: 1, seat: 'COPILOT' }, engine: { session: { authority: 0, pending_offer: offer, pending_request: null } } });

  it('accepts an offer with Take controls', async () => {
    open({ session: offered(1) });
    const dialog = screen.getByRole('dialog', { name: 'Take the controls?' });
    within(dialog).getByText('Tomas Reyes is handing you the aircraft. Your sim flies it from the moment you accept.');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Take controls' }));
    expect(actions()).toEqual([{ kind: 'acceptControl' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['Not now', (d: HTMLElement) => fireEvent.click(within(d).getByRole('button', { name: 'Not now' }))],
    ['Escape', (d: HTMLElement) => fireEvent.keyDown(d, { key: 'Escape' })],
  ])('declines an offer with %s and stays away until the next offer', async (_, dismiss) => {
    const { view } = open({ session: offered(1) });
    await dismiss(screen.getByRole('dialog'));
    expect(actions()).toEqual([{ kind: 'declineControl' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    // The core still reports the offer for a moment: no second dialog.
    await view.rerender({ session: offered(1) });
    expect(screen.queryByRole('dialog')).toBeNull();
    await view.rerender({ session: offered(null) });
    await view.rerender({ session: offered(1) });
    screen.getByRole('dialog', { name: 'Take the controls?' });
  });

  it('closes by itself when the offer is withdrawn, sending nothing', async () => {
    const { view } = open({ session: offered(1) });
    screen.getByRole('dialog');
    await view.rerender({ session: offered(null) });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(actions()).toEqual([]);
  });

  it('lets the host hand over to the member who asked, or keep the controls', async () => {
    const asked = crewStatus({ engine: { i_am_authority: true, session: { authority: 0, pending_offer: null, pending_request: 1 } } });
    const { view } = open({ session: asked });
    const dialog = screen.getByRole('dialog', { name: 'Ana Lind asks for the controls' });
    within(dialog).getByText('They take over as soon as they accept your offer.');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Hand over' }));
    await view.rerender({ session: crewStatus({ engine: { i_am_authority: true } }) });
    await view.rerender({ session: asked });
    await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Keep them' }));
    expect(actions()).toEqual([{ kind: 'offerControl', to: 1 }, { kind: 'declineControl' }]);
  });
});
