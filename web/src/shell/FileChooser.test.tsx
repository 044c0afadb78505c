// @vitest-environment jsdom
// The page's file chooser against a scripted core: what each kind of dialog answers with, a name that cannot
// be a file name refused before anything is answered, a path the core refuses keeping the chooser open with
// the reason, and the failure of an unreadable folder shown in words.

import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DialogRequest, FolderListing, ServeShell } from "../bridge/runtime";
import { I18nProvider } from "../i18n/I18nProvider";
import { FileChooser } from "./FileChooser";

afterEach(() => cleanup());

const folders: Record<string, FolderListing> = {
  "/home/me": {
    path: "/home/me",
    parent: "/home",
    entries: [
      { name: "Music", kind: "folder" },
      { name: "take one.wav", kind: "file", size: 2048 },
      { name: ".config", kind: "folder" },
      { name: ".draft.wav", kind: "file", size: 18 },
      { name: "note.wav", kind: "file", size: 18 },
    ],
    truncated: false,
    omitted: 0,
  },
  "/home/me/Music": { path: "/home/me/Music", parent: "/home/me", entries: [{ name: "to old", kind: "link", target: "folder" }], truncated: false, omitted: 0 },
  "/home/me/Big": { path: "/home/me/Big", parent: "/home/me", entries: [{ name: "take one.wav", kind: "file", size: 1 }], truncated: true, omitted: 12345 },
};

function scriptedShell(answer: (id: string, path: string | null) => Promise<void> = async () => undefined) {
  const shell: ServeShell = {
    listFolder: vi.fn(async (path: string) => {
      if (folders[path]) return folders[path];
      throw { code: "folder_unreadable", messageKey: "chooser.folderUnreadable", retryable: true, safeDetails: null, remediation: null };
    }),
    answerDialog: vi.fn(answer),
    onStreamLost: () => () => undefined,
  };
  return shell;
}

function request(kind: DialogRequest["kind"], extra: Partial<DialogRequest> = {}): DialogRequest {
  return { id: "d1", kind, title: "", suggestedName: "", startFolder: null, filters: [], places: [{ place: "home", path: "/home/me" }], ...extra };
}

async function show(dialog: DialogRequest, shell: ServeShell) {
  const done = vi.fn();
  render(
    <I18nProvider locale="en">
      <FileChooser request={dialog} shell={shell} onDone={done} />
    </I18nProvider>,
  );
  await screen.findByRole("button", { name: /take one\.wav/ });
  return done;
}

describe("file chooser", () => {
  it("answers each kind with the absolute path it names", async () => {
    const cases: [DialogRequest["kind"], (shell: ServeShell) => Promise<void>, string][] = [
      ["open", async () => {
        fireEvent.click(screen.getByRole("button", { name: /take one\.wav/ }));
        fireEvent.click(screen.getByRole("button", { name: "Open" }));
      }, "/home/me/take one.wav"],
      ["save", async () => {
        const name = screen.getByRole("textbox", { name: "File name" });
        fireEvent.change(name, { target: { value: " Report final.wav " } });
        fireEvent.keyDown(name, { key: "Enter" });
      }, "/home/me/Report final.wav"],
      ["folder", async () => {
        // a folder entry is chosen, not entered, when the dialog asks for a folder
        fireEvent.click(screen.getByRole("button", { name: "Music" }));
        fireEvent.click(screen.getByRole("button", { name: "Choose this folder" }));
      }, "/home/me/Music"],
    ];
    for (const [kind, steps, expected] of cases) {
      const shell = scriptedShell();
      const done = await show(request(kind), shell);
      await steps(shell);
      await waitFor(() => expect(done, kind).toHaveBeenCalled());
      expect(shell.answerDialog).toHaveBeenCalledWith("d1", expected);
      cleanup();
    }
  });

  it("enters a folder on open and save, showing a link as a link, and Up goes back", async () => {
    const shell = scriptedShell();
    await show(request("open"), shell);
    fireEvent.click(screen.getByRole("button", { name: "Music" }));
    const link = await screen.findByRole("button", { name: /to old/ });
    expect(link.textContent).toContain("Link");
    fireEvent.click(screen.getByRole("button", { name: "Up" }));
    await screen.findByRole("button", { name: /take one\.wav/ });
    expect(shell.listFolder).toHaveBeenLastCalledWith("/home/me", []);
  });

  it("hides names beginning with a dot until asked, and gives sizes under a kilobyte in bytes", async () => {
    await show(request("open"), scriptedShell());
    const names = () => [...document.querySelectorAll(".file-chooser__name")].map((entry) => entry.textContent);
    const sizes = () => [...document.querySelectorAll(".file-chooser__size")].map((entry) => entry.textContent);
    expect(names()).toEqual(["Music", "take one.wav", "note.wav"]);
    expect(sizes()).toEqual(["2 kB", "18 bytes"]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Show hidden files" }));
    expect(names()).toEqual(["Music", "take one.wav", ".config", ".draft.wav", "note.wav"]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Show hidden files" }));
    expect(names()).toEqual(["Music", "take one.wav", "note.wav"]);
  });

  it("answers only with what it shows: hiding the hidden entries again drops a pick among them", async () => {
    // each case: the dialog, the entry picked with hidden entries shown, then what the chooser answers once
    // they are hidden again (null: the action button is disabled, there being nothing to answer)
    const cases: [DialogRequest, string, string | null][] = [
      [request("folder"), ".config", "/home/me"],
      [request("open"), ".draft.wav", null],
      [request("save", { suggestedName: "Notes.wav" }), ".draft.wav", "/home/me/Notes.wav"],
      // a pick that stays shown stays picked
      [request("open"), "note.wav", "/home/me/note.wav"],
    ];
    const hidden = () => screen.getByRole("checkbox", { name: "Show hidden files" });
    const action = { open: "Open", save: "Save", folder: "Choose this folder" } as const;
    for (const [dialog, picked, expected] of cases) {
      const label = `${dialog.kind} ${picked}`;
      const shell = scriptedShell();
      const done = await show(dialog, shell);
      fireEvent.click(hidden());
      fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${picked.replace(".", "\\.")}`) }));
      fireEvent.click(hidden());
      expect(document.querySelectorAll(".file-chooser__entry[aria-pressed=true]").length, label).toBe(expected === null || picked.startsWith(".") ? 0 : 1);
      const button = screen.getByRole("button", { name: action[dialog.kind] }) as HTMLButtonElement;
      if (expected === null) {
        expect(button.disabled, label).toBe(true);
      } else {
        fireEvent.click(button);
        await waitFor(() => expect(done, label).toHaveBeenCalled());
        expect(shell.answerDialog, label).toHaveBeenCalledWith("d1", expected);
      }
      cleanup();
    }
  });

  it("saves into the folder gone to last, even while its listing is still on its way, and never into a folder that failed", async () => {
    let release: (listing: FolderListing) => void = () => undefined;
    const shell = scriptedShell();
    const list = shell.listFolder;
    shell.listFolder = vi.fn((path: string, extensions: string[]) =>
      path === "/home/me/Music" ? new Promise<FolderListing>((done) => (release = done)) : list(path, extensions),
    );
    const done = await show(request("save", { suggestedName: "Notes.vtt" }), shell);
    const location = screen.getByRole("textbox", { name: "Location" });
    const go = (path: string) => {
      fireEvent.change(location, { target: { value: path } });
      fireEvent.click(screen.getByRole("button", { name: "Go" }));
    };
    // a folder that cannot be read: its failure shows, and the save goes nowhere
    go("/root");
    await screen.findByRole("alert");
    fireEvent.keyDown(screen.getByRole("textbox", { name: "File name" }), { key: "Enter" });
    await new Promise((wait) => setTimeout(wait, 20));
    expect(shell.answerDialog).not.toHaveBeenCalled();
    // Enter in the name before the folder gone to has answered: the file goes there once it has
    go("/home/me/Music");
    fireEvent.keyDown(screen.getByRole("textbox", { name: "File name" }), { key: "Enter" });
    await new Promise((wait) => setTimeout(wait, 20));
    expect(shell.answerDialog).not.toHaveBeenCalled();
    release(folders["/home/me/Music"]);
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(shell.answerDialog).toHaveBeenCalledWith("d1", "/home/me/Music/Notes.vtt");
  });

  it("says how many files a cut listing left out, and nothing of the kind for a whole one", async () => {
    const cases: [string, string | null][] = [
      ["/home/me/Big", "12,345 more files in this folder are not shown; type a path to reach them."],
      ["/home/me", null],
    ];
    for (const [folder, notice] of cases) {
      await show(request("open", { startFolder: folder }), scriptedShell());
      expect(screen.queryByText(/not shown/)?.textContent ?? null, folder).toBe(notice);
      cleanup();
    }
  });

  it("refuses a name that cannot be a file's, and keeps the chooser open when the core refuses the path", async () => {
    let refuse = true;
    const shell = scriptedShell(async () => {
      if (refuse) throw "the path is not one the dialog can answer with";
    });
    const done = await show(request("save", { suggestedName: "a/b.wav" }), shell);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect((await screen.findByRole("alert")).textContent).toContain("slash");
    expect(shell.answerDialog).not.toHaveBeenCalled();

    fireEvent.change(screen.getByRole("textbox", { name: "File name" }), { target: { value: "b.wav" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("the path is not one the dialog can answer with"));
    expect(done).not.toHaveBeenCalled();

    // closing answers cancelled, and a dialog the core no longer waits for closes all the same
    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(shell.answerDialog).toHaveBeenLastCalledWith("d1", null);
  });

  it("shows the folder asked for last when an earlier one answers late", async () => {
    let release: (listing: FolderListing) => void = () => undefined;
    const shell = scriptedShell();
    shell.listFolder = vi.fn((path: string) =>
      path === "/home/me" ? new Promise<FolderListing>((done) => (release = done)) : Promise.resolve(folders[path]),
    );
    render(
      <I18nProvider locale="en">
        <FileChooser request={request("open")} shell={shell} onDone={vi.fn()} />
      </I18nProvider>,
    );
    fireEvent.change(screen.getByRole("textbox", { name: "Location" }), { target: { value: "/home/me/Music" } });
    fireEvent.click(screen.getByRole("button", { name: "Go" }));
    await screen.findByRole("button", { name: /to old/ });
    release(folders["/home/me"]);
    await new Promise((done) => setTimeout(done, 20));
    expect((screen.getByRole("textbox", { name: "Location" }) as HTMLInputElement).value).toBe("/home/me/Music");
    expect(screen.queryByRole("button", { name: /take one\.wav/ })).toBeNull();
  });

  it("says when a folder cannot be read", async () => {
    const shell = scriptedShell();
    await show(request("open"), shell);
    fireEvent.change(screen.getByRole("textbox", { name: "Location" }), { target: { value: "/root" } });
    fireEvent.click(screen.getByRole("button", { name: "Go" }));
    expect((await screen.findByRole("alert")).textContent).toBe("This folder cannot be read. Check its permissions.");
    // what was shown stays
    expect(screen.getByRole("button", { name: /take one\.wav/ })).toBeTruthy();
  });
});
