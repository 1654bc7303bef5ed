// Small DOM helpers. Every text from items, the AI or servers goes in as
// text (textContent); the helpers refuse inline handlers, inline styles and
// HTML strings, which the page's content security policy would block anyway.

let nextId = 0;

export function uid(prefix = 'id') {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// Members set as properties rather than attributes.
const PROPERTIES = new Set(['value', 'checked', 'disabled', 'hidden', 'selected', 'multiple', 'required']);

// h('button', {type: 'button', class: 'link', on: {click}}, 'Text', child…)
export function h(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'style' || /HTML$/u.test(key) || /^on[a-z]/u.test(key))
      throw new Error(`h(): "${key}" is not allowed`);
    if (key === 'class') element.className = value;
    else if (key === 'text') element.textContent = String(value);
    else if (key === 'for') element.htmlFor = value;
    else if (key === 'on') for (const [event, handler] of Object.entries(value)) element.addEventListener(event, handler);
    else if (key === 'dataset') Object.assign(element.dataset, value);
    else if (PROPERTIES.has(key)) element[key] = value;
    else element.setAttribute(key, value === true ? '' : String(value));
  }
  append(element, children);
  return element;
}

// Replaces the element's children, skipping null, undefined and false
// (Element.replaceChildren would show them as the texts "null" and
// "undefined").
export function fill(parent, ...children) {
  parent.replaceChildren();
  return append(parent, children);
}

export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

// A labelled form control, with an optional hint tied to it by
// aria-describedby.
export function field(labelText, control, hint) {
  if (!control.id) control.id = uid('field');
  const wrap = h('div', { class: 'field' }, h('label', { for: control.id, text: labelText }), control);
  if (hint) {
    const hintId = uid('hint');
    wrap.append(h('p', { class: 'hint', id: hintId, text: hint }));
    describe(control, hintId);
  }
  return wrap;
}

export function checkboxField(labelText, control) {
  if (!control.id) control.id = uid('field');
  return h('div', { class: 'field field-check' }, control, h('label', { for: control.id, text: labelText }));
}

function describe(control, id) {
  const current = control.getAttribute('aria-describedby');
  control.setAttribute('aria-describedby', current ? `${current} ${id}` : id);
}

// A live "n / max" counter under a text control; it turns red past max.
export function lengthCounter(control, max) {
  const counter = h('p', { class: 'counter', id: uid('count') });
  const update = () => {
    const length = control.value.trim().length;
    counter.textContent = `${length} / ${max}`;
    counter.classList.toggle('over', length > max);
  };
  control.addEventListener('input', update);
  update();
  describe(control, counter.id);
  return counter;
}

// The error list of a form: role=alert, so new problems are announced.
export function formErrors() {
  const box = h('div', { class: 'form-errors', role: 'alert' });
  return {
    element: box,
    show(problems) {
      const list = Array.isArray(problems) ? problems : [problems];
      box.replaceChildren(...list.map((text) => h('p', { text })));
    },
    clear() {
      box.replaceChildren();
    },
  };
}

// Tags and keywords as a list of chips.
export function chipList(values, className = 'chips') {
  return h('ul', { class: className }, values.map((value) => h('li', { class: 'chip', text: value })));
}

// A pressed/unpressed toggle button for filter chips.
export function toggleChip(text, pressed, onClick) {
  return h('button', {
    type: 'button',
    class: 'chip chip-toggle',
    'aria-pressed': pressed ? 'true' : 'false',
    on: { click: onClick },
  }, text);
}

// A definition list from [term, value] pairs; rows with an empty value are left out.
export function definitionList(rows) {
  return h('dl', { class: 'facts' }, rows
    .filter(([, value]) => value !== undefined && value !== null && value !== '')
    .map(([term, value]) => [h('dt', { text: term }), h('dd', {}, value)]));
}

export function setBusy(button, busy, busyText) {
  if (!button.dataset.idleText) button.dataset.idleText = button.textContent;
  button.disabled = busy;
  button.textContent = busy && busyText ? busyText : button.dataset.idleText;
  if (busy) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
}
