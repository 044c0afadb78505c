// @vitest-environment jsdom
// The shared dialog's focus rules: where the focus goes on opening, Tab and Shift+Tab wrapping inside it,
// the focus given back on closing, and that Escape, the backdrop and the close button run the latest close
// action while a press inside the dialog does not.

import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { Modal } from "./Modal";

afterEach(() => cleanup());

function Harness({ content, onClose }: { content: ReactNode; onClose: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <I18nProvider locale="en">
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      {open ? (
        <Modal
          title="Title"
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          {content}
        </Modal>
      ) : null}
    </I18nProvider>
  );
}

function openWith(content: ReactNode, onClose = vi.fn()) {
  render(<Harness content={content} onClose={onClose} />);
  const opener = screen.getByRole("button", { name: "Open" });
  opener.focus();
  fireEvent.click(opener);
  return { opener, onClose, dialog: screen.getByRole("dialog", { name: "Title" }) };
}

const tab = (shift = false) => fireEvent.keyDown(window, { key: "Tab", shiftKey: shift });
const focused = () => document.activeElement as HTMLElement;

describe("Modal", () => {
  it("is drawn at the end of the body, labelled by its heading", () => {
    const { dialog } = openWith(<p>Text</p>);
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.body.lastElementChild?.contains(dialog)).toBe(true);
    expect(dialog.parentElement?.getAttribute("role")).toBe("presentation");
  });

  it("keeps the focus inside, wrapping at both ends and taking the list anew at each press", () => {
    const cases: { name: string; content: ReactNode; order: string[] }[] = [
      // the close button is the one focusable element of a dialog with plain text
      { name: "no focusable child", content: <p>Text</p>, order: ["Close"] },
      {
        name: "first and last element",
        content: (
          <>
            <button type="button" disabled>
              Off
            </button>
            <input aria-label="Field" />
            <span tabIndex={-1}>Skipped</span>
            <a href="#x">Link</a>
          </>
        ),
        order: ["Close", "Field", "Link"],
      },
    ];
    for (const c of cases) {
      const { dialog } = openWith(c.content);
      const name = (element: HTMLElement) => element.getAttribute("aria-label") ?? element.textContent;
      expect(name(focused()), c.name).toBe(c.order[0]);
      const last = c.order.length - 1;
      // Shift+Tab on the first moves to the last; Tab on the last moves to the first
      tab(true);
      expect(name(focused()), c.name).toBe(c.order[last]);
      tab();
      expect(name(focused()), c.name).toBe(c.order[0]);
      // focus that strayed outside comes back in
      screen.getByRole("button", { name: "Open", hidden: true }).focus();
      tab();
      expect(dialog.contains(focused()), c.name).toBe(true);
      cleanup();
    }
  });

  it("gives the focus back and runs the latest close action from Escape, the backdrop and the close button", () => {
    const ways: { name: string; close: (dialog: HTMLElement) => void }[] = [
      { name: "Escape", close: () => fireEvent.keyDown(window, { key: "Escape" }) },
      { name: "backdrop", close: (dialog) => fireEvent.mouseDown(dialog.parentElement!) },
      { name: "close button", close: () => fireEvent.click(screen.getByRole("button", { name: "Close" })) },
    ];
    for (const way of ways) {
      const { opener, onClose, dialog } = openWith(<p>Text</p>);
      fireEvent.mouseDown(dialog);
      expect(onClose, way.name).not.toHaveBeenCalled();
      way.close(dialog);
      expect(onClose, way.name).toHaveBeenCalledTimes(1);
      expect(screen.queryByRole("dialog"), way.name).toBeNull();
      expect(focused(), way.name).toBe(opener);
      cleanup();
    }
  });

  it("calls the close action of the latest render", () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(
      <I18nProvider locale="en">
        <Modal title="Title" onClose={first}>
          <p>Text</p>
        </Modal>
      </I18nProvider>,
    );
    view.rerender(
      <I18nProvider locale="en">
        <Modal title="Title" onClose={second}>
          <p>Text</p>
        </Modal>
      </I18nProvider>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1]);
  });
});
