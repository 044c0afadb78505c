// The page's one dialog: drawn at the end of the body over a backdrop, it takes the focus when it opens,
// keeps Tab and Shift+Tab inside, closes on Escape, the backdrop and its close button, and gives the focus
// back when it goes (to the control it was opened from, by the page's focus rule). What the dialog says and
// does is the caller's content.

import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useI18n } from "../i18n/I18nProvider";
import { enterDialog, leaveDialog } from "./focusLanding";
import { Icon } from "./Icon";

/** What can take the focus inside the dialog, in document order. */
const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "a[href]",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) => element !== root);
}

export function Modal({ title, children, onClose }: { title: string; children: ReactNode; onClose: () => void }) {
  const { t } = useI18n();
  const headingId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  // the latest close action, so a caller's fresh closure is the one that runs
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    // the opener may be a button its own action has disabled meanwhile: the focus rule still knows it
    const opener = enterDialog(dialog);
    // the page behind the dialog is out of reach for pointer, keyboard and assistive technology alike
    const behind = Array.from(document.body.children).filter(
      (element) => !element.contains(dialog) && !element.hasAttribute("inert"),
    );
    for (const element of behind) element.setAttribute("inert", "");
    (focusableIn(dialog)[0] ?? dialog).focus();

    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        closeRef.current();
        return;
      }
      if (event.key !== "Tab") return;
      // taken anew at each press: the content may have changed since the dialog opened
      const focusable = focusableIn(dialog);
      if (focusable.length === 0) {
        event.preventDefault();
        dialog.focus();
        return;
      }
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      const active = document.activeElement;
      const outside = !(active instanceof Node) || !dialog.contains(active) || active === dialog;
      if (event.shiftKey && (active === first || outside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || outside)) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      for (const element of behind) element.removeAttribute("inert");
      leaveDialog(dialog, opener);
    };
  }, []);

  return createPortal(
    <div
      className="modal-backdrop"
      role="presentation"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) closeRef.current();
      }}
    >
      <div ref={dialogRef} className="modal" role="dialog" aria-modal="true" aria-labelledby={headingId} tabIndex={-1}>
        <header className="modal__header">
          <h2 id={headingId}>{title}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close")} onClick={() => closeRef.current()}>
            <Icon name="close" size={18} />
          </button>
        </header>
        {children}
      </div>
    </div>,
    document.body,
  );
}
