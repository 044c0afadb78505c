// Serve mode's file dialogs and links, answered in the page: the core's save, open and folder requests arrive
// as "shell-dialog" events and are shown one at a time as the page's own chooser (one folder at a time, read
// by the core), and "shell-open-url" opens the address in a new tab. In the window the desktop does both, so
// the host renders nothing there.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { listenEvent, serveShellOf, type DialogRequest, type FolderListing, type ServeShell } from "../bridge/runtime";
import { useI18n } from "../i18n/I18nProvider";
import { errorMessage } from "../state/errors";
import { Icon } from "./Icon";
import { Modal } from "./Modal";
import "./fileChooser.css";

/** Schemes a tab is opened for; the core decides which addresses, this only refuses anything else. */
const OPENABLE = /^(https?:|mailto:|tel:)/i;

/** Joins a folder and a name the way the core reads paths. */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? `${folder}${name}` : `${folder}/${name}`;
}

type Entry = FolderListing["entries"][number];
const isFolder = (entry: Entry) => entry.kind === "folder" || (entry.kind === "link" && entry.target === "folder");

const PLACE_KEYS = { home: "chooser.home", documents: "chooser.documents", music: "chooser.music", downloads: "chooser.downloads" } as const;
const TITLE_KEYS = { open: "chooser.titleOpen", save: "chooser.titleSave", folder: "chooser.titleFolder" } as const;
const ACTION_KEYS = { open: "chooser.open", save: "chooser.save", folder: "chooser.chooseFolder" } as const;

export function FileChooser({ request, shell, onDone }: { request: DialogRequest; shell: ServeShell; onDone: () => void }) {
  const { t, formatFileSize } = useI18n();
  const extensions = useMemo(() => request.filters.flatMap((filter) => filter.extensions), [request.filters]);
  const home = request.places.find((place) => place.place === "home")?.path ?? "/";
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [location, setLocation] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState(request.suggestedName);
  const [failure, setFailure] = useState<unknown>(null);
  const [showHidden, setShowHidden] = useState(false);
  const answered = useRef(false);
  // only the latest listing asked for is shown: a slow folder answering late must not replace a later one
  const latest = useRef(0);
  // the listing asked for last, once it has answered (null: it failed): a save waits for it, so the file goes
  // into the folder the user went to, never into the one still shown while the new one loads
  const arriving = useRef<Promise<FolderListing | null>>(Promise.resolve(null));

  const open = useCallback(
    (path: string) => {
      const asked = ++latest.current;
      const answer = shell.listFolder(path, extensions).then(
        (next) => {
          if (asked !== latest.current) return next;
          setListing(next);
          setLocation(next.path);
          setSelected(null);
          setFailure(null);
          return next;
        },
        (error: unknown) => {
          if (asked === latest.current) setFailure(error);
          return null;
        },
      );
      arriving.current = answer;
      return answer;
    },
    [shell, extensions],
  );

  useEffect(() => {
    void open(request.startFolder ?? home);
  }, [open, request.startFolder, home]);

  const answer = async (path: string | null) => {
    if (answered.current) return;
    try {
      await shell.answerDialog(request.id, path);
    } catch (error) {
      // a refused path keeps the chooser open; a dialog the core no longer waits for is over anyway
      if (path !== null && !(typeof error === "string" && error.startsWith("no such dialog"))) {
        setFailure(error);
        return;
      }
    }
    answered.current = true;
    onDone();
  };

  const pick = async () => {
    if (!listing) return;
    // an entry picked belongs to the folder shown (a folder arriving clears the pick)
    if (request.kind === "open") return void (selected && answer(joinPath(listing.path, selected)));
    if (request.kind === "folder" && selected) return void answer(joinPath(listing.path, selected));
    const trimmed = name.trim();
    if (request.kind === "save" && (trimmed === "" || trimmed.includes("/") || trimmed === "." || trimmed === "..")) {
      setFailure(new Error(t("chooser.badName")));
      return;
    }
    // the folder the user went to last; when it could not be read its failure is on screen, and nothing is answered
    const folder = await arriving.current;
    if (!folder) return;
    void answer(request.kind === "folder" ? folder.path : joinPath(folder.path, trimmed));
  };

  const choose = (entry: Entry) => {
    if (isFolder(entry) && request.kind !== "folder") return void open(joinPath(listing!.path, entry.name));
    if (isFolder(entry)) return setSelected(entry.name === selected ? null : entry.name);
    if (request.kind === "save") setName(entry.name);
    setSelected(entry.name);
  };

  // names beginning with a dot are the system's and the programs' own: hidden, as the desktop's dialogs do
  const isHidden = (entryName: string) => entryName.startsWith(".");
  const entries = (listing?.entries ?? []).filter((entry) => showHidden || !isHidden(entry.name));

  // the answer is always an entry on screen: hiding the hidden entries drops a pick among them, and the name a
  // save took from that pick goes back to the one suggested
  const toggleHidden = (show: boolean) => {
    setShowHidden(show);
    if (show || selected === null || !isHidden(selected)) return;
    if (request.kind === "save" && name === selected) setName(request.suggestedName);
    setSelected(null);
  };
  const canPick = request.kind === "save" ? name.trim() !== "" : request.kind === "open" ? selected !== null : listing !== null;
  const filterText = request.filters.map((filter) => `${filter.name} (${filter.extensions.map((ext) => `*.${ext}`).join(", ")})`).join("; ");

  return (
    <Modal title={request.title || t(TITLE_KEYS[request.kind])} onClose={() => void answer(null)}>
      <div className="file-chooser">
        <div className="file-chooser__places" role="group" aria-label={t("chooser.places")}>
          <button
            type="button"
            className="secondary-button"
            disabled={!listing?.parent}
            onClick={() => listing?.parent && void open(listing.parent)}
          >
            <Icon name="chevronUp" size={16} />
            {t("chooser.up")}
          </button>
          {request.places.map((place) => (
            <button key={place.place} type="button" className="secondary-button" onClick={() => void open(place.path)}>
              {t(PLACE_KEYS[place.place])}
            </button>
          ))}
        </div>
        <form
          className="file-chooser__location"
          onSubmit={(event) => {
            event.preventDefault();
            void open(location);
          }}
        >
          <label>
            <span>{t("chooser.location")}</span>
            <input type="text" value={location} spellCheck={false} onChange={(event) => setLocation(event.target.value)} />
          </label>
          <button type="submit" className="secondary-button">
            {t("chooser.go")}
          </button>
        </form>
        {filterText ? (
          <p className="file-chooser__filter">
            {t("chooser.filter")}: {filterText}
          </p>
        ) : null}
        <ul className="file-chooser__entries" aria-label={t("chooser.contents")}>
          {entries.length === 0 && listing ? <li className="file-chooser__empty">{t("chooser.empty")}</li> : null}
          {entries.map((entry) => (
            <li key={entry.name}>
              <button
                type="button"
                className="file-chooser__entry"
                aria-pressed={entry.name === selected}
                onClick={() => choose(entry)}
                onDoubleClick={() => {
                  if (!isFolder(entry) && request.kind !== "folder") void answer(joinPath(listing!.path, entry.name));
                  else if (isFolder(entry) && request.kind === "folder") void open(joinPath(listing!.path, entry.name));
                }}
              >
                <Icon name={isFolder(entry) ? "folder" : "fileText"} size={16} />
                <span className="file-chooser__name">{entry.name}</span>
                {entry.kind === "link" ? <span className="file-chooser__tag">{t("chooser.link")}</span> : null}
                {entry.size !== undefined ? <span className="file-chooser__size">{formatFileSize(entry.size)}</span> : null}
              </button>
            </li>
          ))}
        </ul>
        <label className="checkbox-row file-chooser__hidden">
          <input type="checkbox" checked={showHidden} onChange={(event) => toggleHidden(event.target.checked)} />
          {t("chooser.showHidden")}
        </label>
        {listing?.truncated ? (
          <p className="file-chooser__filter">{t("chooser.truncated", { count: listing.omitted })}</p>
        ) : null}
        {request.kind === "save" ? (
          <label className="file-chooser__name-field">
            <span>{t("chooser.fileName")}</span>
            <input
              type="text"
              value={name}
              spellCheck={false}
              onChange={(event) => setName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") void pick();
              }}
            />
          </label>
        ) : null}
        {failure ? (
          <p className="file-chooser__error" role="alert">
            {errorMessage(failure, t)}
          </p>
        ) : null}
      </div>
      <div className="modal-actions">
        <button type="button" className="secondary-button" onClick={() => void answer(null)}>
          {t("common.cancel")}
        </button>
        <button type="button" className="primary-button" disabled={!canPick} onClick={() => void pick()}>
          {t(ACTION_KEYS[request.kind])}
        </button>
      </div>
    </Modal>
  );
}

/** Takes the core's dialog requests and link openings for this page; renders the chooser of the oldest. */
export function ServeDialogHost() {
  const shell = serveShellOf();
  const [requests, setRequests] = useState<DialogRequest[]>([]);

  useEffect(() => {
    if (!shell) return;
    let stops: (() => Promise<void>)[] = [];
    let gone = false;
    void Promise.all([
      listenEvent<DialogRequest>("shell-dialog", (event) => setRequests((list) => [...list, event.payload])),
      listenEvent<{ url: string }>("shell-open-url", (event) => {
        const url = event.payload.url;
        if (typeof url === "string" && OPENABLE.test(url)) window.open(url, "_blank", "noopener,noreferrer");
      }),
    ]).then((found) => {
      if (gone) for (const stop of found) void stop();
      else stops = found;
    });
    // a broken stream has had its dialogs cancelled by the core: nothing shown may still answer them
    const stopLost = shell.onStreamLost(() => setRequests([]));
    return () => {
      gone = true;
      stopLost();
      for (const stop of stops) void stop();
    };
  }, [shell]);

  if (!shell || requests.length === 0) return null;
  const current = requests[0];
  return (
    <FileChooser
      key={current.id}
      request={current}
      shell={shell}
      onDone={() => setRequests((list) => list.filter((entry) => entry.id !== current.id))}
    />
  );
}
