// Runs in the page before its scripts: a scripted core behind the shell's bridge object.
// `scenario.answers` maps a command name to its answer (a value) or {fail: text}.
// The test drives events with window.__fakeCore.emit(name, payload).
export function installFakeCore(scenario) {
  const listeners = new Map();
  const calls = [];
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const core = {
    calls,
    violations,
    emit(name, payload) {
      const text = JSON.stringify(payload === undefined ? null : payload);
      for (const cb of listeners.get(name) ?? []) cb(text);
    },
    /** Changes what a command answers from now on. */
    answer(name, value) {
      scenario.answers[name] = value;
    },
    listening(name) {
      return (listeners.get(name) ?? []).length;
    },
  };
  Object.defineProperty(window, '__fakeCore', { value: core });
  Object.defineProperty(window, 'trelon', {
    value: Object.freeze({
      invoke(name, argsJson) {
        calls.push([name, JSON.parse(argsJson)]);
        const answers = scenario.answers;
        if (!Object.prototype.hasOwnProperty.call(answers, name)) {
          return Promise.reject(JSON.stringify(`Command ${name} not found`));
        }
        const a = answers[name];
        if (a && typeof a === 'object' && !Array.isArray(a) && 'fail' in a) {
          return Promise.reject(JSON.stringify(a.fail));
        }
        return Promise.resolve(JSON.stringify(a === undefined ? null : a));
      },
      listen(name, cb) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(cb);
      },
      unlisten(name, cb) {
        const list = listeners.get(name) ?? [];
        const i = list.indexOf(cb);
        if (i >= 0) list.splice(i, 1);
      },
    }),
  });
}
