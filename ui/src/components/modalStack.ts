// The open modal dialogs, newest last: only the newest answers Escape.

const stack: symbol[] = [];

export function pushModal(): symbol {
  const id = Symbol('modal');
  stack.push(id);
  return id;
}

export function popModal(id: symbol): void {
  const i = stack.indexOf(id);
  if (i >= 0) stack.splice(i, 1);
}

export function isTopModal(id: symbol): boolean {
  return stack.length > 0 && stack[stack.length - 1] === id;
}
