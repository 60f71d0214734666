// The content-security policy the desktop shell serves the page under. The three hosts are
// deployment configuration; the shell adds the recorded hash of the page's script to script-src.

export const EXAMPLE_HOSTS = {
  airline: 'https://crew.trelon.example',
  second: 'https://api.trelon.example',
  radio: 'https://radio.trelon.example',
};

export function shippedPolicy({ airline, second, radio }, scriptHash) {
  const directives = [
    ['default-src', "'self'"],
    ['base-uri', "'none'"],
    ['connect-src', `'self' ipc: http://ipc.localhost ${airline} ${second} ${radio} http://localhost:8086 ws://localhost:8086`],
    ['font-src', "'self'"],
    ['form-action', "'none'"],
    ['frame-ancestors', "'none'"],
    ['img-src', "'self' data:"],
    ['media-src', radio],
    ['object-src', "'none'"],
    ['script-src', scriptHash ? `'self' '${scriptHash}'` : "'self'"],
    ['style-src', "'self'"],
  ];
  return directives.map(([name, sources]) => `${name} ${sources}`).join('; ');
}
