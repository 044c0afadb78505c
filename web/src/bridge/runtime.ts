// The page's one door to the core: the bridge object, command calls, event subscriptions and asset URLs.
// The window puts `window.__TALIVEN__` into the page before it loads; in serve mode the page builds the same
// object itself over the loopback HTTP bridge (POST /ipc/<command>, server-sent events on /events), and
// answers the core's file dialogs and links itself (`serveShellOf`): each page names itself with an id of its
// own on its event stream and its calls, so a dialog comes to the tab that asked for it and to no other.
//
//   installServeBridge();                       // once at start, before anything calls the core
//   const answer = await invokeCommand("bootstrap_app");
//   const stop = await listenEvent("job-progress", (event) => use(event.payload));
//   const url = toAssetUrl("/abs/path/file.wav");

/** What a delivered event carries. */
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

/** The bridge object that the window and serve mode both provide. */
export interface TalivenBridge {
  /** Runs a core command; resolves with its JSON answer, rejects with the core's error value unchanged. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers a callback under a fresh identifier. */
  registerCallback(callback: (event: BridgeEvent) => void): number;
  /** Drops a registered callback; deliveries to it stop at once. */
  unregisterCallback(id: number): void;
  /** Subscribes the registered handler to an event; resolves to the subscription's event id. */
  subscribe(args: { event: string; target: { kind: "Any" }; handler: number }): Promise<number>;
  /** Ends a subscription. */
  unsubscribe(args: { event: string; eventId: number }): Promise<void>;
  /** Turns an absolute file path into a URL of the asset route. */
  assetUrl(path: string): string;
  /** Serve mode only: what the page needs to answer the core's dialogs itself. */
  serveShell?: ServeShell;
}

/** A save, open or folder request of the core, to be answered by the page's own chooser. */
export interface DialogRequest {
  id: string;
  kind: "open" | "save" | "folder";
  title: string;
  suggestedName: string;
  startFolder: string | null;
  filters: { name: string; extensions: string[] }[];
  places: { place: "home" | "documents" | "music" | "downloads"; path: string }[];
}

/** One folder as the core reads it for the chooser. */
export interface FolderListing {
  path: string;
  parent: string | null;
  entries: { name: string; kind: "folder" | "file" | "link"; target?: "folder" | "file"; size?: number }[];
  truncated: boolean;
  /** How many entries the cut left out (files first: every sub-folder is offered); 0 when none. */
  omitted: number;
}

/** The page's side of serve mode's dialogs: the folder listing and the answer of a waiting dialog. */
export interface ServeShell {
  listFolder(path: string, extensions: string[]): Promise<FolderListing>;
  /** Answers the dialog with an absolute path, or null for cancelled; rejects when the core refuses it. */
  answerDialog(id: string, path: string | null): Promise<void>;
  /** Calls back when the event stream breaks: the core has then cancelled what it asked of this page. */
  onStreamLost(callback: () => void): () => void;
}

declare global {
  interface Window {
    __TALIVEN__?: TalivenBridge;
  }
}

function bridge(): TalivenBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TALIVEN__;
}

/** True when a bridge object is in the page; read on every call, never cached. */
export function isDesktopRuntime(): boolean {
  return bridge() !== undefined;
}

function requireBridge(): TalivenBridge {
  const found = bridge();
  if (!found) throw new Error("The Taliven desktop bridge is not available.");
  return found;
}

/** Runs a command with its named arguments; adds nothing and catches nothing. */
export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return requireBridge().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Subscribes to a core event; resolves to the function that ends the subscription. */
export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<() => Promise<void>> {
  const target = requireBridge();
  const handlerId = target.registerCallback(handler as (event: BridgeEvent) => void);
  let eventId: number;
  try {
    eventId = await target.subscribe({ event, target: { kind: "Any" }, handler: handlerId });
  } catch (error) {
    target.unregisterCallback(handlerId);
    throw error;
  }
  return async () => {
    target.unregisterCallback(handlerId);
    await target.unsubscribe({ event, eventId });
  };
}

/** The URL under which the page may play a file the core wrote. */
export function toAssetUrl(path: string): string {
  const found = bridge();
  if (found) return found.assetUrl(path);
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// ---- serve mode -------------------------------------------------------------------------------------

/** Header that carries the serve-mode token on every command call. */
const TOKEN_HEADER = "X-Taliven-Token";
/** The serve-mode token: 64 lower-case hexadecimal characters. */
const TOKEN_PATTERN = /^[0-9a-f]{64}$/;

/**
 * Finds the serve-mode token in the page address. It is kept nowhere else: a reload keeps the address,
 * and the HttpOnly cookie that serve mode sets is out of the script's reach.
 */
export function findServeToken(location: Pick<Location, "search">): string | null {
  const fromUrl = new URLSearchParams(location.search).get("token");
  return fromUrl && TOKEN_PATTERN.test(fromUrl) ? fromUrl : null;
}

/** Reads a failed answer of /ipc: the core's error value (an AppError object or a text) unchanged. */
async function failureOf(response: Response): Promise<unknown> {
  const body = await response.text();
  if (response.status === 400) {
    try {
      return JSON.parse(body);
    } catch {
      return body;
    }
  }
  if (response.status === 404 && body) return body;
  return new Error(body || `The core answered ${response.status}.`);
}

/** Header that names the calling page on every call. */
const PAGE_HEADER = "X-Taliven-Page";

/** The serve shell's own routes (listing, dialog answers): same checks as the commands. */
async function shellCall(fetchImpl: typeof fetch, token: string, page: string, route: string, body: unknown): Promise<unknown> {
  const response = await fetchImpl(`/shell/${route}`, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token, [PAGE_HEADER]: page },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  let value: unknown = text;
  try {
    value = text === "" ? null : JSON.parse(text);
  } catch {
    // a refusal without a JSON body stays its text
  }
  if (!response.ok) throw value ?? new Error(`The core answered ${response.status}.`);
  return value;
}

/** Builds the bridge object over the loopback HTTP bridge of serve mode. */
export function createServeBridge(
  token: string,
  fetchImpl: typeof fetch = fetch.bind(globalThis),
  page: string = crypto.randomUUID(),
): TalivenBridge {
  const callbacks = new Map<number, (event: BridgeEvent) => void>();
  const subscriptions = new Map<number, { event: string; handler: number; listener: (message: MessageEvent) => void }>();
  const lostCallbacks = new Set<() => void>();
  let nextId = 1;
  let source: EventSource | null = null;

  const events = () => {
    if (!source) {
      source = new EventSource(`/events?page=${encodeURIComponent(page)}`, { withCredentials: true });
      source.addEventListener("error", () => {
        for (const callback of lostCallbacks) callback();
      });
    }
    return source;
  };

  return {
    async invoke(command, args) {
      const response = await fetchImpl(`/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token, [PAGE_HEADER]: page },
        body: JSON.stringify(args ?? {}),
      });
      if (!response.ok) throw await failureOf(response);
      const body = await response.text();
      return body === "" ? null : JSON.parse(body);
    },
    registerCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    async subscribe({ event, handler }) {
      const eventId = nextId++;
      const listener = (message: MessageEvent) => {
        const callback = callbacks.get(handler);
        if (!callback) return;
        let payload: unknown;
        try {
          payload = JSON.parse(message.data);
        } catch {
          return;
        }
        callback({ event, payload });
      };
      subscriptions.set(eventId, { event, handler, listener });
      events().addEventListener(event, listener as EventListener);
      return eventId;
    },
    async unsubscribe({ eventId }) {
      const found = subscriptions.get(eventId);
      if (!found) return;
      subscriptions.delete(eventId);
      source?.removeEventListener(found.event, found.listener as EventListener);
      if (subscriptions.size === 0 && source) {
        source.close();
        source = null;
      }
    },
    assetUrl(path) {
      return `/asset?path=${encodeURIComponent(path)}`;
    },
    serveShell: {
      async listFolder(path, extensions) {
        return (await shellCall(fetchImpl, token, page, "list-folder", { path, extensions })) as FolderListing;
      },
      async answerDialog(id, path) {
        await shellCall(fetchImpl, token, page, "answer-dialog", { id, path });
      },
      onStreamLost(callback) {
        lostCallbacks.add(callback);
        return () => lostCallbacks.delete(callback);
      },
    },
  };
}

/** The serve-mode side of the bridge, or null in the window (its dialogs are the desktop's). */
export function serveShellOf(): ServeShell | null {
  return bridge()?.serveShell ?? null;
}

/** In serve mode (no window bridge, a token in the address), puts the loopback bridge into the page. */
export function installServeBridge(): void {
  if (typeof window === "undefined" || window.__TALIVEN__) return;
  const token = findServeToken(window.location);
  if (token) window.__TALIVEN__ = createServeBridge(token);
}
