// Merges freshly built markup into the live document, keeping every live node that
// still matches: focus, caret, typed text, scroll position and running animations
// survive a redraw. Matching is forward-only; elements match by tag, namespace, id and
// data-key, so unkeyed siblings of one tag match by position.

export function sameNode(live, source) {
  if (live.nodeType !== source.nodeType) return false;
  if (live.nodeType !== Node.ELEMENT_NODE) return true;
  return (
    live.tagName === source.tagName &&
    live.namespaceURI === source.namespaceURI &&
    live.getAttribute("id") === source.getAttribute("id") &&
    live.getAttribute("data-key") === source.getAttribute("data-key")
  );
}

// Form controls whose shown value lives in a property, not only in the markup. A text
// area's or select's typed or chosen value would otherwise never follow a new render.
function syncValue(live, source) {
  const tag = live.tagName;
  if (tag === "INPUT") {
    if (live.value !== source.value) live.value = source.value;
  } else if (tag === "TEXTAREA") {
    const value = source.textContent;
    if (live.value !== value) live.value = value;
  } else if (tag === "SELECT") {
    const chosen = source.querySelector("option[selected]") ?? source.querySelector("option");
    const value = chosen ? chosen.getAttribute("value") ?? chosen.textContent : "";
    if (live.value !== value) live.value = value;
  }
}

function morphAttributes(live, source) {
  for (const { name } of [...live.attributes]) {
    if (!source.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const { name, value } of [...source.attributes]) {
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
}

export function morphChildren(target, source) {
  let cursor = target.firstChild;
  for (const child of [...source.childNodes]) {
    let match = cursor;
    while (match && !sameNode(match, child)) match = match.nextSibling;
    if (!match) {
      target.insertBefore(child.cloneNode(true), cursor);
      continue;
    }
    if (match !== cursor) target.insertBefore(match, cursor);
    if (match.nodeType === Node.ELEMENT_NODE) {
      morphAttributes(match, child);
      // A select's chosen option is set after its options exist.
      if (match.tagName !== "SELECT") syncValue(match, child);
      morphChildren(match, child);
      if (match.tagName === "SELECT") syncValue(match, child);
    } else if (match.nodeValue !== child.nodeValue) {
      match.nodeValue = child.nodeValue;
    }
    cursor = match.nextSibling;
  }
  while (cursor) {
    const next = cursor.nextSibling;
    target.removeChild(cursor);
    cursor = next;
  }
}

export function morphInto(container, html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  morphChildren(container, template.content);
}
