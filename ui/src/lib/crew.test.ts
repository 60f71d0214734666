import { describe, expect, it } from 'vitest';
import {
  GENERIC_PROFILE_LINE,
  allowed,
  cleanCode,
  clockLine,
  codeComplete,
  connectionText,
  controlsMovedText,
  creditLine,
  crewList,
  handover,
  linkSummary,
  parseInvites,
  pmdgCard,
  profileLine,
  roundTripText,
  stateBanner,
  syncRows,
  syncTag,
  weatherLine,
} from './crew';
import { crewStatus } from '../test/records';
import type { EngineStatus } from './types';

const HOST = { peerId: 0, seat: 'HOST' };
const COPILOT = { peerId: 1, seat: 'COPILOT' };
const OBSERVER = { peerId: 2, seat: 'OBSERVER' };

describe('the invite and code fields', () => {
  it.each([
    ['1002, 1003;1002 abc 0 -5', [1002, 1003]],
    ['  1002\n1003\t\t1004 ', [1002, 1003, 1004]],
    ['12ab,,;;7', [12, 7]],
    ['', []],
    ['0007 7', [7]],
    ['99999999999999999999', []],
  ])('%j gives %j', (text, want) => {
    expect(parseInvites(text)).toEqual(want);
  });

  it.each([
    ['ab-12c', 'AB12C', false],
    ['ab-12cd', 'AB12CD', true],
    ['k7q2px9', 'K7Q2PX', true],
    [' é k 7 ', 'K7', false],
    ['<b>x</b>', 'BXB', false],
  ])('typing %j leaves %j (complete: %s)', (typed, left, complete) => {
    expect(cleanCode(typed)).toBe(left);
    expect(codeComplete(cleanCode(typed))).toBe(complete);
  });
});

describe('what each seat may do', () => {
  const session = (me: typeof HOST, engine: Partial<EngineStatus>) => crewStatus({ me, engine });
  it.each([
    // seat, holds, offer, request, offerTo, take, seats, request controls, answer offer
    ['host holding', HOST, true, null, null, [1], false, true, false, false],
    ['host holding with an offer out', HOST, true, 1, null, [], false, true, false, false],
    ['host not holding', HOST, false, null, null, [], true, true, false, false],
    ['copilot', COPILOT, false, null, null, [], false, false, true, false],
    ['copilot offered the controls', COPILOT, false, 1, null, [], false, false, false, true],
    ['copilot offered to someone else', COPILOT, false, 3, null, [], false, false, true, false],
    ['copilot with a request pending', COPILOT, false, null, 1, [], false, false, false, false],
    ['copilot holding', COPILOT, true, null, null, [], false, false, false, false],
    ['observer', OBSERVER, false, 2, null, [], false, false, false, false],
  ] as const)('%s', (_, me, holds, offer, request, offerTo, take, seats, requestControls, answerOffer) => {
    const a = allowed(session(me, { i_am_authority: holds, session: { authority: holds ? me.peerId : 0, pending_offer: offer, pending_request: request } }));
    expect(a).toEqual({ offerTo, takeControls: take, changeSeats: seats, requestControls, answerOffer });
  });

  it('offers only to copilots that are online, never to this station', () => {
    const cs = crewStatus({
      engine: { i_am_authority: true },
      members: [
        { peerId: 0, name: 'Host', seat: 'HOST', online: true },
        { peerId: 1, name: 'Away copilot', seat: 'COPILOT', online: false },
        { peerId: 3, name: 'Online copilot', seat: 'COPILOT', online: true },
        { peerId: 4, name: 'Observer', seat: 'OBSERVER', online: true },
      ],
    });
    expect(allowed(cs).offerTo).toEqual([3]);
  });

  it('allows nothing once the runtime has ended, also while reconnecting', () => {
    for (const reconnecting of [false, true]) {
      const cs = crewStatus({ me: HOST, runtime: { ended: true }, reconnecting });
      expect(allowed(cs)).toEqual({ offerTo: [], takeControls: false, changeSeats: false, requestControls: false, answerOffer: false });
    }
  });
});

describe('the handover dialogs', () => {
  it.each([
    ['an offer to this copilot', COPILOT, 1, null, false, 'Take the controls?', 'Tomas Reyes is handing you the aircraft. Your sim flies it from the moment you accept.', { kind: 'acceptControl' }],
    ['an offer from a holder not in the roster', COPILOT, 1, null, false, 'Take the controls?', 'Peer 7 is handing you the aircraft. Your sim flies it from the moment you accept.', { kind: 'acceptControl' }],
    ['an offer before the status names the holder', COPILOT, 1, null, false, 'Take the controls?', 'Tomas Reyes is handing you the aircraft. Your sim flies it from the moment you accept.', { kind: 'acceptControl' }],
    ['a request to the host', HOST, null, 1, false, 'Ana Lind asks for the controls', 'They take over as soon as they accept your offer.', { kind: 'offerControl', to: 1 }],
    ['a request from a peer not in the roster', HOST, null, 9, false, 'Peer 9 asks for the controls', 'They take over as soon as they accept your offer.', { kind: 'offerControl', to: 9 }],
  ] as const)('%s', (name, me, offer, request, _over, title, body, confirm) => {
    const authority = name.includes('not in the roster') && offer !== null ? 7 : name.includes('names the holder') ? null : 0;
    const d = handover(crewStatus({ me, engine: { session: { authority, pending_offer: offer, pending_request: request } } }));
    expect(d).toMatchObject({ title, body, confirm });
  });

  it.each([
    ['an offer to another copilot', COPILOT, 3, null, false, false],
    ['an offer while the host is this station', HOST, 0, null, false, false],
    ['a request seen by a copilot', COPILOT, null, 1, false, false],
    ['an offer in a session that is over', COPILOT, 1, null, true, false],
    ['a request in a session that is over', HOST, null, 1, true, false],
    ['an offer while reconnecting after an end', COPILOT, 1, null, true, true],
  ] as const)('%s: shown only when the session is not over', (_, me, offer, request, ended, reconnecting) => {
    const d = handover(
      crewStatus({ me, runtime: { ended }, reconnecting, engine: { session: { authority: 0, pending_offer: offer, pending_request: request } } }),
    );
    expect(d !== null).toBe(reconnecting && offer === me.peerId);
  });
});

describe('the link summary', () => {
  const links = (me: typeof HOST, list: { peer: number; kind: string; rttMs: number | null; open: boolean }[]) =>
    linkSummary(crewStatus({ me, runtime: { links: list } }));
  it.each([
    ['a guest whose link to the host is not open', COPILOT, [{ peer: 0, kind: 'direct', rttMs: 20, open: false }], 'Connecting…', '—'],
    ['a guest: only the link to the host counts', COPILOT, [{ peer: 0, kind: 'direct', rttMs: 20, open: true }, { peer: 2, kind: 'relayed', rttMs: 300, open: true }], 'Direct', '20 ms'],
    ['the host with a direct and a relayed link', HOST, [{ peer: 1, kind: 'direct', rttMs: 30, open: true }, { peer: 2, kind: 'relayed', rttMs: 140.4, open: true }], 'Relayed', '140 ms'],
    ['the host: an unknown link is worse than direct', HOST, [{ peer: 1, kind: 'direct', rttMs: null, open: true }, { peer: 2, kind: 'unknown', rttMs: null, open: true }], 'Checking…', '—'],
    ['the host with no link', HOST, [], 'Connecting…', '—'],
  ] as const)('%s', (_, me, list, connection, rtt) => {
    const s = links(me, [...list]);
    expect([connectionText(s), roundTripText(s)]).toEqual([connection, rtt]);
  });
});

describe('the synchronisation state', () => {
  it('lists attention before the unavailable names not yet listed, reading any other health as converging', () => {
    const cs = crewStatus({
      engine: {
        attention: [
          { idx: 1, name: 'L:A', health: 'Ok' },
          { idx: 2, name: 'L:B', health: 'Desynced' },
          { idx: 3, name: 'L:C', health: { Converging: { tries: 2 } } },
          { idx: 4, name: 'L:D', health: 'Unavailable' },
        ],
        unavailable: ['L:D', 'L:E'],
      },
    });
    expect(syncRows(cs)).toEqual([
      { name: 'L:B', state: 'desynced' },
      { name: 'L:C', state: 'converging' },
      { name: 'L:D', state: 'unavailable' },
      { name: 'L:E', state: 'unavailable' },
    ]);
  });

  const desynced = [{ idx: 1, name: 'A', health: 'Desynced' }, { idx: 2, name: 'B', health: 'Desynced' }];
  it.each([
    ['holding the controls, whatever else', { i_am_authority: true, synced: false, attention: desynced }, 'Flying', 'accent'],
    ['not synced', { synced: false }, 'Syncing', 'warn'],
    ['two out of sync', { attention: desynced }, '2 out of sync', 'danger'],
    ['one catching up', { attention: [{ idx: 1, name: 'A', health: 'Converging' }] }, 'Catching up', 'warn'],
    ['only unavailable ones', { unavailable: ['A'] }, 'Synced', 'ok'],
    ['nothing to say', {}, 'Synced', 'ok'],
  ])('the tag: %s', (_, engine, text, tone) => {
    expect(syncTag(crewStatus({ engine }))).toEqual({ text, tone });
  });

  it.each([
    ['reconnecting', { reconnecting: true, runtime: { ended: true, error: 'Lost the host.' } }, 'Reconnecting to the host…', 'warn'],
    ['ended with an error', { runtime: { ended: true, error: 'The host ended the session.' } }, 'The host ended the session.', 'danger'],
    ['ended without one', { runtime: { ended: true } }, 'The crew session ended.', 'danger'],
    ['a simulator warning', { runtime: { simWarning: 'The simulator stopped sending data.' } }, 'The simulator stopped sending data.', 'warn'],
    ['not synced', { engine: { synced: false } }, 'Syncing with the host…', 'warn'],
  ] as const)('the banner: %s', (_, over, text, tone) => {
    expect(stateBanner(crewStatus(over))).toEqual({ text, tone });
  });

  it('has no banner when synced, or when not synced but flying', () => {
    expect(stateBanner(crewStatus())).toBeNull();
    expect(stateBanner(crewStatus({ engine: { synced: false, i_am_authority: true } }))).toBeNull();
  });

  it.each([
    [null, null],
    ['Match', 'Weather matches'],
    ['PeerStatic', 'Your weather looks frozen'],
    [{ Mismatch: ['Wind', 'Pressure', 'Visibility', 'Precip'] }, 'Weather differs: wind, pressure, visibility, precipitation'],
  ])('weather %j', (wx, want) => {
    expect(weatherLine(wx)).toBe(want);
  });

  it.each([
    [30, 'Sim clock is 30 s behind the host.'],
    [-30, 'Sim clock is 30 s ahead of the host.'],
    [0, null],
    [null, null],
    [Number.NaN, null],
  ])('clock drift %s', (drift, want) => {
    expect(clockLine(drift)).toBe(want);
  });
});

describe('lines of the area', () => {
  it.each([
    [{ label: 'Airbus A320', varCount: 1412, generic: false }, 'Airbus A320 profile, 1,412 variables'],
    [{ label: 'Generic', varCount: 40, generic: true }, GENERIC_PROFILE_LINE],
    [null, null],
  ])('profile %j', (profile, want) => {
    expect(profileLine(profile)).toBe(want);
  });

  it.each([
    [{ state: 'enabled', path: 'C:\\777_Options.ini' }, null],
    [{ state: 'notPmdg', path: null }, null],
    [{ state: 'disabled', path: 'C:\\777_Options.ini' }, { kind: 'disabled', path: 'C:\\777_Options.ini' }],
    [
      { state: 'notFound', path: null },
      { kind: 'notFound', lead: 'The options file was not found. Add these lines to the [SDK] section of 777_Options.ini:' },
    ],
    [
      { state: 'notFound', path: 'PMDG\\PMDG 777X' },
      {
        kind: 'notFound',
        lead: "The options file was not found. Add these lines to the [SDK] section of the file under the sim's PMDG\\PMDG 777X folder:",
      },
    ],
  ])('the PMDG card for %j', (status, want) => {
    const card = pmdgCard(status);
    if (want === null) expect(card).toBeNull();
    else expect(card).toMatchObject(want);
    if (card?.kind === 'notFound') {
      expect(card.lines).toEqual(['EnableDataBroadcast=1', 'EnableCDUBroadcast.0=1', 'EnableCDUBroadcast.1=1', 'EnableCDUBroadcast.2=1']);
    }
  });

  const active = { ctx: { pirepId: 'P-9', callsign: 'TVR9' } };
  it.each([
    ['the session carries the active flight', { pirepId: 'P-9' }, active, 'Crew credit on TVR9'],
    ['a host without a credited flight', { pirepId: 'P-1' }, active, 'Start a flight to credit the crew on it'],
    ['a host without any flight', {}, null, 'Start a flight to credit the crew on it'],
    ['a guest without a credited flight', { me: COPILOT }, null, null],
    ['a host whose session is over', { runtime: { ended: true } }, null, null],
  ] as const)('credit: %s', (_, over, flight, want) => {
    expect(creditLine(crewStatus(over), flight)).toBe(want);
  });
});

describe('when the controls move', () => {
  const seats = (...s: [number, string][]) => ({ seats: s });
  it.each([
    // The copilot's link was given up: the host took the controls back.
    ['the host, the holder dropped out', HOST, 1, { authority: 0, ...seats([0, 'Host'], [2, 'Observer']) }, 'Ana Lind dropped out of the crew. You have the controls now.'],
    ['an observer, the holder demoted', OBSERVER, 1, { authority: 0, ...seats([0, 'Host'], [1, 'Observer'], [2, 'Observer']) }, 'Ana Lind is an observer now. Tomas Reyes has the controls now.'],
    ['an observer, a handover', OBSERVER, 0, { authority: 1, ...seats([0, 'Host'], [1, 'Copilot'], [2, 'Observer']) }, 'Ana Lind has the controls now.'],
    // The station they were taken from hears why, as the others do.
    ['the copilot, the host took them', COPILOT, 1, { authority: 0, ...seats([0, 'Host'], [1, 'Copilot']) }, 'The host took the controls back. Tomas Reyes has the controls now.'],
    ['the copilot, demoted', COPILOT, 1, { authority: 0, ...seats([0, 'Host'], [1, 'Observer']) }, 'You are an observer now. Tomas Reyes has the controls now.'],
    ['the copilot, handed to the host', COPILOT, 1, { authority: 0, ...seats([0, 'Host'], [1, 'Copilot']) }, 'Tomas Reyes has the controls now.', 0],
  ] as const)('%s', (_, me, before, session, want, offeredTo?: number) => {
    const cs = crewStatus({ me, engine: { session: { pending_offer: null, pending_request: null, ...session } } });
    expect(controlsMovedText(cs, before, offeredTo ?? null)).toBe(want);
  });

  it('the crew list follows the roster once it can say, without a member given up', () => {
    const roster = { authority: 0, pending_offer: null, pending_request: null, seats: [[0, 'Host'], [2, 'Copilot']] as [number, string][] };
    expect(crewList(crewStatus({ engine: { session: roster } })).map((m) => [m.peerId, m.seat])).toEqual([
      [0, 'HOST'],
      [2, 'COPILOT'],
    ]);
    // Not in step with the host yet: the session's own list.
    const early = crewStatus({ me: OBSERVER, engine: { synced: false, session: roster } });
    expect(crewList(early)).toHaveLength(3);
  });
});
