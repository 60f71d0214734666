// The content-security policy the desktop shell serves the page under. The hosts and the radio's
// two addresses are deployment configuration; the shell adds the recorded hash of the page's
// script to script-src.

export const EXAMPLE_HOSTS = {
  airline: 'https://crew.trelon.example',
  second: 'https://api.trelon.example',
  // the page's radio player uses exactly these two (src/lib/radio.svelte.ts)
  radioStream: 'https://radio.trelonvorurura.com/listen/virerero_duriv/radio.mp3',
  radioNowPlaying: 'https://radio.trelonvorurura.com/api/nowplaying/virerero_duriv',
};

export function shippedPolicy({ airline, second, radioStream, radioNowPlaying }, scriptHash) {
  const directives = [
    ['default-src', "'self'"],
    ['base-uri', "'none'"],
    ['connect-src', `'self' ipc: http://ipc.localhost ${airline} ${second} ${radioNowPlaying} http://localhost:8086 ws://localhost:8086`],
    ['font-src', "'self'"],
    ['form-action', "'none'"],
    ['frame-ancestors', "'none'"],
    ['img-src', "'self' data:"],
    ['media-src', radioStream],
    ['object-src', "'none'"],
    ['script-src', scriptHash ? `'self' '${scriptHash}'` : "'self'"],
    ['style-src', "'self'"],
  ];
  return directives.map(([name, sources]) => `${name} ${sources}`).join('; ');
}
