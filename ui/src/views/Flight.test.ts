import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import Live from './Live.svelte';
import Summary from './Summary.svelte';
import { setTransport } from '../lib/bridge';
import { REPORT_QUEUED } from '../lib/flight';
import type { FlightView } from '../lib/types';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { flight } from '../test/records';

let core: FakeBridge;

beforeEach(() => {
  core = installFakeBridge();
});

afterEach(() => setTransport(null));

const landed = (over: Partial<FlightView> = {}) =>
  flight({
    phase: 'ON_BLOCK',
    phaseLabel: 'On block',
    on: { at: '2025-03-05T16:02:00Z' },
    in: { at: '2025-03-05T16:09:00Z' },
    canFile: true,
    delayMinutes: 16,
    score: 91,
    ...over,
  });

describe('a store that cannot be written', () => {
  const said = 'The disk that holds the flight store (/data/acars.db) is full: keep Trelon ACARS running.';
  it('is named in both views of the flight, and the notice goes once it writes again', async () => {
    const live = render(Live, { flight: flight({ storeError: said }), units: 'kg', onreview: vi.fn() });
    expect(screen.getByRole('alert').textContent).toBe(said);
    await live.rerender({ flight: flight({ storeError: null }) });
    expect(screen.queryByRole('alert')).toBeNull();
    live.unmount();
    render(Summary, { flight: landed({ storeError: said }), units: 'kg', onback: vi.fn(), onfiled: vi.fn() });
    expect(screen.getByRole('alert').textContent).toBe(said);
  });
});

describe('the live view', () => {
  it('shows the log and inbox newest first with their tags, and the paused line', () => {
    render(Live, {
      flight: flight({
        live: { altitudeFt: 12000, flightLevel: 120, gsKt: 300, vsFpm: 1500, fuelKg: 6000, onGround: false, paused: true },
        events: [
          { at: '2025-03-05T14:10:00Z', code: 'OUT', message: 'Pushed back' },
          { at: '2025-03-05T14:22:00Z', code: 'OFF', message: 'Took off' },
        ],
        inbox: [
          { id: 1, kind: 'LOADSHEET', from: 'TVRDSP', at: '2025-03-05T14:00:00Z', body: 'ZFW 58.0\n<b>TOW</b> 65.2' },
          { id: 2, kind: 'PDC', from: 'KSEA', at: '2025-03-05T14:05:00Z', body: 'CLEARED' },
        ],
        queued: 1,
      }),
      units: 'kg',
      onreview: vi.fn(),
    });
    screen.getByText('Simulator paused. Tracking resumes when you unpause.');
    screen.getByText('2 entries');
    const log = screen.getAllByRole('list')[0];
    expect(within(log).getAllByRole('listitem').map((li) => li.textContent?.trim())).toEqual(['14:22Z Took off', '14:10Z Pushed back']);
    screen.getByText('2 received');
    const inbox = screen.getAllByRole('list')[1].querySelectorAll('li');
    expect(inbox[0].querySelector('.tag')).toBeNull();
    expect(inbox[1].querySelector('.tag')?.textContent).toBe('Loadsheet');
    expect(inbox[1].querySelector('pre')?.textContent).toBe('ZFW 58.0\n<b>TOW</b> 65.2');
    screen.getByText('12,000 ft');
    screen.getByText('+1,500 fpm');
    screen.getByText('1 update waiting to send');
  });

  it('puts "Reporting paused" above the figures and the log, where the pilot looks', () => {
    render(Live, { flight: flight({ lastError: 'Could not reach Trelon Vorurura.' }), units: 'kg', onreview: vi.fn() });
    const line = screen.getByText('Reporting paused: Could not reach Trelon Vorurura.');
    const log = screen.getByRole('heading', { name: 'Flight log' });
    const figures = screen.getByRole('region', { name: 'Live figures' });
    expect(line.compareDocumentPosition(figures) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(line.compareDocumentPosition(log) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('names a refused report as the refusal, with the airline’s text, while reports go on', () => {
    render(Live, {
      flight: landed({ filingError: 'Fuel-figures-look-wrong.', lastError: null, queued: 0, lastReportOkAt: '2025-03-05T16:20:00Z' }),
      units: 'kg',
      onreview: vi.fn(),
    });
    screen.getByText('Trelon Vorurura did not accept your report: Fuel-figures-look-wrong.');
    screen.getByText('Last report sent 16:20Z');
    expect(screen.queryByText(/Reporting paused/)).toBeNull();
  });

  it('the empty forms before anything happened', () => {
    render(Live, { flight: flight({ live: null, events: [], inbox: [], distanceNm: 0 }), units: 'kg', onreview: vi.fn() });
    screen.getByText('Events appear here as the flight progresses.');
    screen.getByText('No messages yet. Dispatch uplinks such as loadsheets and weather show up here.');
    screen.getByText('Waiting for the first report');
    expect(screen.getAllByText('—')).toHaveLength(4);
    screen.getByText('0 nm');
  });

  it('offers the report once on block, with the diverted arrival', async () => {
    const onreview = vi.fn();
    render(Live, { flight: landed({ diverted: true, actualArrIcao: 'KOAK' }), units: 'kg', onreview });
    screen.getByText('On block at KOAK. Review your report and file it.');
    await fireEvent.click(screen.getByRole('button', { name: 'Review and file' }));
    expect(onreview).toHaveBeenCalled();
  });

  it('cancel asks first, shows a failure in the dialog and closes on success', async () => {
    render(Live, { flight: flight(), units: 'kg', onreview: vi.fn() });
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel flight' }));
    const dialog = screen.getByRole('dialog', { name: 'Cancel TVR214?' });
    within(dialog).getByText('The flight is closed on the crew site and nothing is filed. This cannot be undone.');
    const confirm = within(dialog).getByRole('button', { name: 'Cancel flight' });
    await fireEvent.click(confirm);
    expect(confirm).toHaveProperty('disabled', true);
    core.pending('cancel_flight').fail('The crew site is not answering.');
    await settle();
    within(dialog).getByText('The crew site is not answering.');
    expect(confirm).toHaveProperty('disabled', false);
    await fireEvent.click(confirm);
    core.pending('cancel_flight').answer(null);
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('the report', () => {
  function open(f: FlightView) {
    const onfiled = vi.fn();
    const view = render(Summary, { flight: f, units: 'kg', onback: vi.fn(), onfiled });
    return { onfiled, view };
  }

  it('files notes and the delay code after a late departure and hands the answer over', async () => {
    const { onfiled } = open(landed());
    screen.getByText('Out was 16 minutes after schedule. Pick the main reason using the IATA delay code.');
    const code = screen.getByLabelText('Delay code') as HTMLSelectElement;
    code.querySelector<HTMLOptionElement>('option[value="93"]')!.selected = true;
    await fireEvent.change(code);
    await fireEvent.input(screen.getByLabelText('Notes'), { target: { value: 'Late inbound.' } });
    await fireEvent.submit(screen.getByLabelText('Notes').closest('form')!);
    expect(screen.getByRole('button', { name: 'Filing' })).toHaveProperty('disabled', true);
    expect(core.pending('file_flight').args).toEqual({ notes: 'Late inbound.', delayCode: '93' });
    const answer = { result: { pirepId: 'P-1', state: 'ACCEPTED', score: 91 }, callsign: 'TVR214' };
    core.pending('file_flight').answer(answer);
    await settle();
    expect(onfiled).toHaveBeenCalledWith(answer);
  });

  it('hands the answer over even when the ended flight closed the view first', async () => {
    const { onfiled, view } = open(landed());
    await fireEvent.submit(screen.getByLabelText('Notes').closest('form')!);
    view.unmount();
    const answer = { result: { pirepId: 'P-1', state: 'ACCEPTED', score: 91 }, callsign: 'TVR214' };
    core.pending('file_flight').answer(answer);
    await settle();
    expect(onfiled).toHaveBeenCalledWith(answer);
  });

  it('15 minutes late asks no code; empty notes are null; a failure shows and filing ends', async () => {
    open(landed({ delayMinutes: 15 }));
    expect(screen.queryByLabelText('Delay code')).toBeNull();
    await fireEvent.submit(screen.getByLabelText('Notes').closest('form')!);
    expect(core.pending('file_flight').args).toEqual({ notes: null, delayCode: null });
    core.pending('file_flight').fail('The report was refused: block time too short.');
    await settle();
    screen.getByText('The report was refused: block time too short.');
    expect(screen.getByRole('button', { name: 'File report' })).toHaveProperty('disabled', false);
  });

  it('a filing held by the core, or a flight not on block, keeps the button disabled', async () => {
    const { view } = open(landed({ filing: true, lastError: 'Filing will be retried.' }));
    expect(screen.getByRole('button', { name: 'Filing' })).toHaveProperty('disabled', true);
    screen.getByText('Filing will be retried.');
    await view.rerender({ flight: landed({ canFile: false, in: { at: null } }) });
    expect(screen.getByRole('button', { name: 'File report' })).toHaveProperty('disabled', true);
    screen.getByText('Set the parking brake and shut down the engines to finish the flight.');
  });

  it('a report queued and then refused shows the refusal, not that it will be filed', async () => {
    const { view } = open(landed());
    await fireEvent.submit(screen.getByLabelText('Notes').closest('form')!);
    core.pending('file_flight').fail(REPORT_QUEUED);
    await view.rerender({ flight: landed({ filing: true }) });
    await settle();
    screen.getByText(REPORT_QUEUED);
    // The uploader filed it later and the airline refused; the next acknowledged upload has
    // already cleared lastError, but the refusal stands until the pilot files again.
    await view.rerender({ flight: landed({ filing: false, lastError: null, filingError: 'Block time too short.' }) });
    screen.getByText('Block time too short.');
    expect(screen.queryByText(REPORT_QUEUED)).toBeNull();
    expect(screen.getByRole('button', { name: 'File report' })).toHaveProperty('disabled', false);
  });

  it('a diverted flight names both airports; the score is tagged', () => {
    open(landed({ diverted: true, actualArrIcao: 'KOAK', score: 72, bounces: 1 }));
    screen.getByText('Diverted to KOAK. Planned arrival was KSFO.');
    screen.getByText('Fair');
    screen.getByText('Bounces');
  });
});
