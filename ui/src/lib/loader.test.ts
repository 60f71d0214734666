import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from './bridge';
import { invoke } from './bridge';
import { Loader } from './loader.svelte';
import { installFakeBridge, settle } from '../test/fakeBridge';

afterEach(() => setTransport(null));

describe('data loader', () => {
  it('keeps the last data while loading and after a failure', async () => {
    const core = installFakeBridge();
    const bids = new Loader(() => invoke<number[]>('get_bids'));
    void bids.load();
    expect(bids.firstLoad).toBe(true);
    core.pending('get_bids').answer([1, 2]);
    await settle();
    expect(bids).toMatchObject({ data: [1, 2], error: null, loading: false, firstLoad: false });

    void bids.load();
    expect(bids).toMatchObject({ data: [1, 2], loading: true, firstLoad: false });
    core.pending('get_bids').fail('Not found.');
    await settle();
    expect(bids).toMatchObject({ data: [1, 2], error: 'Not found.', loading: false });

    void bids.load();
    expect(bids.error).toBeNull();
    core.pending('get_bids').answer([3]);
    await settle();
    expect(bids).toMatchObject({ data: [3], error: null });
  });

  it('drops the late answer of a superseded request', async () => {
    const core = installFakeBridge();
    const pilot = new Loader(() => invoke<string>('get_pilot'));
    void pilot.load();
    void pilot.load();
    const [first, second] = core.callsOf('get_pilot');
    second.answer('fresh');
    await settle();
    first.answer('stale');
    await settle();
    expect(pilot.data).toBe('fresh');

    void pilot.load();
    void pilot.load();
    const [, , third, fourth] = core.callsOf('get_pilot');
    fourth.answer('newest');
    await settle();
    third.fail('Could not reach Trelon Vorurura. Check your connection and try again.');
    await settle();
    expect(pilot).toMatchObject({ data: 'newest', error: null, loading: false });
  });

  it('data put in directly wins over an answer still on its way', async () => {
    const core = installFakeBridge();
    const pilot = new Loader(() => invoke<string>('get_pilot'));
    void pilot.load();
    pilot.set('direct');
    expect(pilot.loading).toBe(false);
    core.pending('get_pilot').answer('older');
    await settle();
    expect(pilot.data).toBe('direct');
  });

  it('applies nothing once the view has gone', async () => {
    const core = installFakeBridge();
    const ofp = new Loader(() => invoke<string | null>('get_latest_ofp'));
    void ofp.load();
    ofp.close();
    core.pending('get_latest_ofp').answer('plan');
    await settle();
    expect(ofp.data).toBeNull();
    void ofp.load();
    expect(core.callsOf('get_latest_ofp')).toHaveLength(1);
  });
});
