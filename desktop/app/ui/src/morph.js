// Merges freshly built markup into the live document, keeping every live node that
// still matches: focus, caret, typed text, scroll position and running animations
// survive a redraw. Matching is forward-only; elements match by tag, namespace, id and
// data-key, so unkeyed siblings of one tag match by position. Only what differs is
// written, so markup that matches the document leaves it untouched (no restyle, no
// layout, no paint), and each merge says whether it wrote anything.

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
  let value;
  if (tag === "INPUT") value = source.value;
  else if (tag === "TEXTAREA") value = source.textContent;
  else if (tag === "SELECT") {
    const chosen = source.querySelector("option[selected]") ?? source.querySelector("option");
    value = chosen ? chosen.getAttribute("value") ?? chosen.textContent : "";
  } else return false;
  if (live.value === value) return false;
  live.value = value;
  return true;
}

function morphAttributes(live, source) {
  let changed = false;
  for (const { name } of [...live.attributes]) {
    if (!source.hasAttribute(name)) {
      live.removeAttribute(name);
      changed = true;
    }
  }
  for (const { name, value } of [...source.attributes]) {
    if (live.getAttribute(name) !== value) {
      live.setAttribute(name, value);
      changed = true;
    }
  }
  return changed;
}

/** Reconciles the live children with the source's; true when it wrote anything. */
export function morphChildren(target, source) {
  let changed = false;
  let cursor = target.firstChild;
  for (const child of [...source.childNodes]) {
    let match = cursor;
    while (match && !sameNode(match, child)) match = match.nextSibling;
    if (!match) {
      target.insertBefore(child.cloneNode(true), cursor);
      changed = true;
      continue;
    }
    if (match !== cursor) {
      target.insertBefore(match, cursor);
      changed = true;
    }
    if (match.nodeType === Node.ELEMENT_NODE) {
      if (morphAttributes(match, child)) changed = true;
      // A select's chosen option is set after its options exist.
      if (match.tagName !== "SELECT" && syncValue(match, child)) changed = true;
      if (morphChildren(match, child)) changed = true;
      if (match.tagName === "SELECT" && syncValue(match, child)) changed = true;
    } else if (match.nodeValue !== child.nodeValue) {
      match.nodeValue = child.nodeValue;
      changed = true;
    }
    cursor = match.nextSibling;
  }
  while (cursor) {
    const next = cursor.nextSibling;
    target.removeChild(cursor);
    changed = true;
    cursor = next;
  }
  return changed;
}

/** Merges the markup into the container; true when the document changed. */
export function morphInto(container, html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  return morphChildren(container, template.content);
}
