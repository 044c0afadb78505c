// @vitest-environment jsdom
// The page's focus rule over plain markup: a control disabled or removed by its own action, a dialog closed
// while its opener is still busy, and a focus the user put on the body on purpose.

import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { enterDialog, leaveDialog, useFocusKeeper } from "./focusLanding";

function Keeper() {
  useFocusKeeper();
  return null;
}

const PAGE = `
  <main tabindex="-1">
    <section aria-label="tools">
      <button id="first">First</button>
      <button id="act">Act</button>
      <input id="field" aria-label="Field" />
      <button id="next">Next</button>
    </section>
    <section id="lone-area" aria-label="lone" tabindex="-1"><button id="lone">Lone</button></section>
    <section aria-label="bare"><button id="bare">Bare</button></section>
    <aside><button id="aside">Aside</button></aside>
  </main>`;

const byId = (id: string) => document.getElementById(id)!;
const focused = () => (document.activeElement === document.body ? "body" : document.activeElement?.id || document.activeElement?.tagName.toLowerCase());

/** Lets the mutation observer and the focus events' microtasks run. */
async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

async function setUp() {
  document.body.insertAdjacentHTML("beforeend", `<div id="page">${PAGE}</div>`);
  render(<Keeper />);
  await flush();
}

afterEach(() => {
  cleanup();
  document.getElementById("page")?.remove();
  document.querySelector('[role="dialog"]')?.remove();
});

type Step = { change: () => void; focus: string };

describe("focus rule", () => {
  it("keeps the focus off the body when the focused control is disabled or removed", async () => {
    const disable = (id: string, off = true) => () => ((byId(id) as HTMLButtonElement).disabled = off);
    const remove = (id: string) => () => byId(id).remove();
    const cases: { name: string; start: string; steps: Step[] }[] = [
      {
        name: "disabled while its action runs: the next control past the text field, then back",
        start: "act",
        steps: [
          { change: disable("act"), focus: "next" },
          { change: disable("act", false), focus: "act" },
        ],
      },
      {
        name: "disabled with no other control in its area: the area, if it takes the focus, then back",
        start: "lone",
        steps: [
          { change: disable("lone"), focus: "lone-area" },
          { change: disable("lone", false), focus: "lone" },
        ],
      },
      { name: "removed: the next control of its region, a field too", start: "act", steps: [{ change: remove("act"), focus: "field" }] },
      { name: "removed, nothing after it: the one before", start: "next", steps: [{ change: remove("next"), focus: "field" }] },
      { name: "the region left empty takes the focus itself", start: "lone", steps: [{ change: remove("lone"), focus: "lone-area" }] },
      { name: "the region left empty without a focus of its own: the enclosing one", start: "bare", steps: [{ change: remove("bare"), focus: "aside" }] },
      {
        name: "removed while the focus waits for it: it stays with the next control",
        start: "act",
        steps: [
          { change: disable("act"), focus: "next" },
          { change: remove("act"), focus: "next" },
          { change: () => byId("next").remove(), focus: "field" },
        ],
      },
    ];
    for (const c of cases) {
      await setUp();
      byId(c.start).focus();
      for (const [index, step] of c.steps.entries()) {
        step.change();
        await flush();
        expect(focused(), `${c.name}, step ${index + 1}`).toBe(step.focus);
      }
      cleanup();
      document.getElementById("page")?.remove();
    }
  });

  it("moved on by the user while it waits, the focus stays where the user put it", async () => {
    await setUp();
    byId("act").focus();
    (byId("act") as HTMLButtonElement).disabled = true;
    await flush();
    expect(focused()).toBe("next");
    byId("aside").focus();
    (byId("act") as HTMLButtonElement).disabled = false;
    await flush();
    expect(focused()).toBe("aside");
  });

  it("leaves a focus put on the body on purpose there", async () => {
    await setUp();
    byId("act").focus();
    // a press on plain text: the browser puts the focus on the body
    document.querySelector("main")!.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    byId("act").blur();
    (byId("act") as HTMLButtonElement).disabled = true;
    await flush();
    expect(focused()).toBe("body");
  });

  it("gives the focus back from a closed dialog to the control it was opened from, once that one is usable", async () => {
    await setUp();
    const act = byId("act") as HTMLButtonElement;
    act.focus();
    // the action disables its button, then asks through a dialog
    act.disabled = true;
    await flush();
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.innerHTML = '<button id="inside">Inside</button>';
    document.body.append(dialog);
    const opener = enterDialog(dialog);
    byId("inside").focus();
    dialog.remove();
    leaveDialog(dialog, opener);
    await flush();
    expect(focused(), "while the action still runs").toBe("next");
    act.disabled = false;
    await flush();
    expect(focused(), "once it is done").toBe("act");
  });
});
