// The text effects of the open document as the view edits them: adding and removing effects, the
// selection menu (where it opens, its detail panel, what closes it) and playing a selection with its
// effects. The list itself lives in the workspace's state; these rules are in effects.ts.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import {
  addTextEffect,
  codePointLength,
  effectTargetRange,
  effectValueFor,
  menuPlacement,
  removeEffectAt,
  removeEffectKind,
  removeRangeEffects,
  type EffectRange,
  type TextEffectKind,
} from "./effects";
import type { TtsWorkspaceModel } from "./useTtsWorkspace";

export interface SelectionMenuState extends EffectRange {
  text: string;
  x: number;
  y: number;
  detailSide: "left" | "right";
}

export type DetailPanel = "engine" | "effect" | null;

/** How far inside the document's corner a menu opened from the keyboard sits. */
const KEYBOARD_MENU_INSET = 24;

export function useTextEffects(model: TtsWorkspaceModel) {
  const { text, textEffects, setTextEffects, say, textareaRef, preparing } = model;
  const [menu, setMenu] = useState<SelectionMenuState | null>(null);
  const [detail, setDetail] = useState<DetailPanel>(null);
  const latest = useRef({ text, textEffects });
  latest.current = { text, textEffects };

  const closeMenu = useCallback(() => {
    setMenu(null);
    setDetail(null);
  }, []);

  // any change of the text closes the menu: its range may no longer be what it covered
  const shownText = useRef(text);
  useEffect(() => {
    if (shownText.current !== text) closeMenu();
    shownText.current = text;
  }, [text, closeMenu]);

  // a selection preview that starts playing closes the menu
  const wasPreparing = useRef(preparing);
  useEffect(() => {
    if (wasPreparing.current === "selection" && preparing === null) closeMenu();
    wasPreparing.current = preparing;
  }, [preparing, closeMenu]);

  const addEffect = useCallback(
    (kind: TextEffectKind, value: string | null = null, range?: EffectRange | null, voiceLocale: string | null = null) => {
      const area = textareaRef.current;
      const selection = area ? { start: area.selectionStart, end: area.selectionEnd } : null;
      const target = effectTargetRange(latest.current.text, selection, range);
      const result = addTextEffect(latest.current.textEffects, target, kind, value, voiceLocale);
      if ("refused" in result) return say(result.refused);
      setTextEffects(result.effects);
      say("tts.effectAdded");
    },
    [textareaRef, say, setTextEffects],
  );

  const removeEffect = useCallback(
    (index: number) => setTextEffects(removeEffectAt(latest.current.textEffects, index)),
    [setTextEffects],
  );

  const removeKindOnMenu = useCallback(
    (kind: string) => {
      if (menu) setTextEffects(removeEffectKind(latest.current.textEffects, menu, kind));
    },
    [menu, setTextEffects],
  );

  const clearMenuRange = useCallback(() => {
    if (!menu) return;
    setTextEffects(removeRangeEffects(latest.current.textEffects, menu));
    closeMenu();
  }, [menu, setTextEffects, closeMenu]);

  /** Opens the menu for a range in code points at a pointer position. */
  const openMenu = useCallback(
    (start: number, end: number, x: number, y: number) => {
      const points = Array.from(latest.current.text);
      const from = Math.max(0, Math.min(start, points.length));
      const to = Math.max(from, Math.min(end, points.length));
      if (from === to) return closeMenu();
      const placed = menuPlacement(x, y, window.innerWidth, window.innerHeight);
      setDetail(null);
      setMenu({ start: from, end: to, text: points.slice(from, to).join(""), ...placed });
    },
    [closeMenu],
  );

  /** The textarea's context menu: with a selection it opens ours, without one the browser's. */
  const onDocumentContextMenu = useCallback(
    (event: MouseEvent<HTMLTextAreaElement>) => {
      const area = event.currentTarget;
      if (area.selectionEnd <= area.selectionStart) return closeMenu();
      event.preventDefault();
      const start = codePointLength(area.value.slice(0, area.selectionStart));
      openMenu(start, start + codePointLength(area.value.slice(area.selectionStart, area.selectionEnd)), event.clientX, event.clientY);
    },
    [openMenu, closeMenu],
  );

  /**
   * Shift+F10 and the context-menu key on a selection open the menu from the keyboard: at the top left of the
   * document's visible part rather than where the browser would put it, so it stays over the document and
   * clear of the inspector.
   */
  const onDocumentMenuKey = useCallback(
    (event: KeyboardEvent<HTMLTextAreaElement>) => {
      const menuKey = event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey);
      if (!menuKey) return;
      const area = event.currentTarget;
      if (area.selectionEnd <= area.selectionStart) return;
      event.preventDefault();
      const frame = area.getBoundingClientRect();
      const start = codePointLength(area.value.slice(0, area.selectionStart));
      const end = start + codePointLength(area.value.slice(area.selectionStart, area.selectionEnd));
      openMenu(start, end, frame.left + KEYBOARD_MENU_INSET, Math.max(frame.top, 0) + KEYBOARD_MENU_INSET);
    },
    [openMenu],
  );

  const valueFor = useCallback(
    (kind: string, fallback: string | null) => effectValueFor(latest.current.textEffects, menu, kind, fallback),
    [menu],
  );

  /** Speaks the menu's range with the effects wholly inside it, moved onto the piece. */
  const playSelection = useCallback(() => {
    if (!menu) return;
    const effects = latest.current.textEffects
      .filter((effect) => effect.start >= menu.start && effect.end <= menu.end)
      .map((effect) => ({ ...effect, start: effect.start - menu.start, end: effect.end - menu.start }));
    model.requestSelectionPreview({ text: menu.text, effects });
  }, [menu, model]);

  return {
    menu, detail, setDetail, openMenu, closeMenu, onDocumentContextMenu, onDocumentMenuKey, addEffect, removeEffect, removeKindOnMenu,
    clearMenuRange, valueFor, playSelection,
  };
}

export type TextEffectsModel = ReturnType<typeof useTextEffects>;
