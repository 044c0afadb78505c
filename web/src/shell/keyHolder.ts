// Keys typed between the press on an action that opens an editor (marked `data-opens-editor`, its value the
// selector of that editor) and the editor taking the focus. The editor takes it in the same task as the press
// where it can; where it waits for the core (a project made first), the characters typed meanwhile are held,
// in order, and handed to the editor once it takes the focus. While they are held nothing else receives them: a Space neither scrolls the page
// nor presses the focused button again, a letter never picks an option of a select.

import { useEffect } from "react";

/** The attribute that marks an action opening an editor. */
export const OPENS_EDITOR = "data-opens-editor";

/** The fields the held characters go to. */
const TEXT_FIELDS = 'textarea, input:not([type]), input[type="text"], input[type="search"]';

const isTextField = (target: EventTarget | null): target is HTMLInputElement | HTMLTextAreaElement =>
  target instanceof HTMLElement && target.matches(TEXT_FIELDS) && !(target as HTMLInputElement).readOnly;

/** A key that types a character: no shortcut, no named key. */
const types = (event: KeyboardEvent) => event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;

const holder = {
  holding: false,
  text: "",
  /** The editor the characters belong to. */
  editor: "",
};

/** Ends the holding, dropping what was held: the action that was to open the editor failed. */
export function stopHolding() {
  holder.holding = false;
  holder.text = "";
}

const isEditor = (target: EventTarget | null): target is HTMLInputElement | HTMLTextAreaElement =>
  isTextField(target) && (holder.editor === "" || target.matches(holder.editor));

/** Hands what was held to the field that took the focus, as typing would (its input event and undo step). */
function handOver(field: HTMLInputElement | HTMLTextAreaElement) {
  const text = holder.text;
  stopHolding();
  if (text === "") return;
  if (!document.execCommand("insertText", false, text)) {
    // a browser without the command: the same text at the selection, announced as input
    field.setRangeText(text, field.selectionStart ?? field.value.length, field.selectionEnd ?? field.value.length, "end");
    field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
  }
}

/** Installs the holder for the page while the calling component (the root) is mounted. */
export function useKeyHolder() {
  useEffect(() => {
    const begin = (target: EventTarget | null) => {
      const action = target instanceof Element ? target.closest(`[${OPENS_EDITOR}]`) : null;
      if (!action) return;
      holder.holding = true;
      holder.text = "";
      holder.editor = action.getAttribute(OPENS_EDITOR) ?? "";
    };
    const onClick = (event: MouseEvent) => begin(event.target);
    const onKeyDown = (event: KeyboardEvent) => {
      if (!holder.holding) {
        // Enter or Space on the action itself presses it; its own click follows
        return;
      }
      if (isEditor(event.target)) {
        handOver(event.target);
        return;
      }
      if (types(event)) {
        holder.text += event.key;
      } else if (event.key === "Backspace") {
        holder.text = holder.text.slice(0, -1);
      } else if (event.key === "Enter" && holder.text === "") {
        // the press that started the action, repeated: nothing to type yet
        return;
      } else {
        // Tab, Escape, a shortcut: the user has gone elsewhere
        stopHolding();
        return;
      }
      event.preventDefault();
      event.stopPropagation();
    };
    // the Space's release would press a focused button
    const onKeyUp = (event: KeyboardEvent) => {
      if (holder.holding && types(event) && !isEditor(event.target)) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    const onFocusIn = (event: FocusEvent) => {
      if (holder.holding && isEditor(event.target)) handOver(event.target);
    };
    const onPointerDown = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(`[${OPENS_EDITOR}]`)) stopHolding();
    };
    window.addEventListener("click", onClick, true);
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("focusin", onFocusIn, true);
    window.addEventListener("pointerdown", onPointerDown, true);
    return () => {
      stopHolding();
      window.removeEventListener("click", onClick, true);
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("focusin", onFocusIn, true);
      window.removeEventListener("pointerdown", onPointerDown, true);
    };
  }, []);
}
